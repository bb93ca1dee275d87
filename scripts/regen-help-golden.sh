#!/usr/bin/env bash
# Rewrites the golden help files of every command group of `zinq` (and of their subcommands)
# from a built program; the test cli.help_golden compares them.
#   scripts/regen-help-golden.sh [ZINQ]     (default: build/components/zinq-cli/zinq)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
zinq=$(realpath "${1:-$root/build/components/zinq-cli/zinq}")
ZINQ_UPDATE_GOLDEN=1 bash "$root/components/zinq-cli/tests/help_golden.sh" "$zinq" \
  "$root/components/zinq-cli/tests/golden/help"
