#!/usr/bin/env bash
# The most complete flow the system can run today. It grows as the programs do.
set -euo pipefail
build_dir=${1:-build}
echo "zinq demo: the programs are not built yet; the core libraries build and their tests run."
cd "$build_dir" && ctest -j "$(nproc)" | tail -n 3
