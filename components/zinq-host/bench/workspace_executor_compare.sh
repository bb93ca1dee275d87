#!/usr/bin/env bash
# The workspace executor's two goals from one run of zinq-host-bench, each against its reference
# measured in the same run: Create beside genesis alone (goal: at most 2x its time, i.e. at least
# half its rate) and List of 1,000 workspaces for a member beside the host's metadata SELECT
# (goal: at most 3x). The keyring write into a wallet of 0 and of 1,000 keys is shown beside.
# Usage: workspace_executor_compare.sh [BUILD_DIR or path of zinq-host-bench]
set -euo pipefail
target=${1:-build-bench}
if [[ -d $target ]]; then bench=$target/components/zinq-host/zinq-host-bench; else bench=$target; fi
[[ -x $bench ]] || { echo "missing $bench" >&2; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# The console rows (each printed as its benchmark ends) are read, whatever the exit status.
"$bench" --benchmark_filter='BM_CreateWorkspace|BM_BuildWorkspaceHandle|BM_ListForMember|BM_HostMetadataSelect|BM_WalletKeyringStore' \
  >"$out" 2>/dev/null || true
[[ $(grep -c '^BM_' "$out") -ge 6 ]] || { echo "the benchmark run gave no figures" >&2; exit 1; }
awk '
  /^BM_/ { name = $1; sub(/\/iterations.*/, "", name); ms[name] = $2 }
  END {
    printf "Create %.2f ms, genesis %.2f ms: %.2fx (goal <= 2x)\n", ms["BM_CreateWorkspace"],
           ms["BM_BuildWorkspaceHandle"], ms["BM_CreateWorkspace"] / ms["BM_BuildWorkspaceHandle"]
    printf "List %.2f ms, metadata SELECT %.2f ms: %.2fx (goal <= 3x)\n", ms["BM_ListForMember"],
           ms["BM_HostMetadataSelect"], ms["BM_ListForMember"] / ms["BM_HostMetadataSelect"]
    printf "wallet keyring write: %.2f ms with 0 keys, %.2f ms with 1,000\n",
           ms["BM_WalletKeyringStore/0"], ms["BM_WalletKeyringStore/1000"]
  }' "$out"
