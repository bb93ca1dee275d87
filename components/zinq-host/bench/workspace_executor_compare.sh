#!/usr/bin/env bash
# The workspace executor's two goals from one run of zinq-host-bench, each against its reference
# measured in the same run: Create beside genesis alone (goal: at most 2x its time, i.e. at least
# half its rate) and List of 1,000 workspaces for a member beside the host's metadata SELECT
# (goal: at most 3x). The keyring write into a wallet of 0 and of 1,000 keys is shown beside.
# Create and genesis are also taken in turns within one benchmark (BM_CreateBesideGenesis), so
# that a drift of the disk's sync latency between the two rows weighs on both alike.
# Usage: workspace_executor_compare.sh [BUILD_DIR or path of zinq-host-bench]
set -euo pipefail
target=${1:-build-bench}
if [[ -d $target ]]; then bench=$target/components/zinq-host/zinq-host-bench; else bench=$target; fi
[[ -x $bench ]] || { echo "missing $bench" >&2; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# The console rows (each printed as its benchmark ends) are read, whatever the exit status.
filter='BM_CreateWorkspace|BM_BuildWorkspaceHandle|BM_ListForMember|BM_HostMetadataSelect'
filter+='|BM_WalletKeyringStore|BM_CreateBesideGenesis'
"$bench" --benchmark_filter="$filter" >"$out" 2>/dev/null || true
# Every row must be there with a time in ms; a row that failed prints none and fails the run,
# as does a List that listed other than all 1,000 workspaces and the member's own wallet
# (1,001 rows) or a SELECT that did not answer.
awk '
  # A counter as printed: a number, or one with the suffix k, m or u that Google Benchmark gives
  # past 1,000 or below 1 ("850m", "1.2k"); "" for anything else, a missing counter among them.
  function si(text,   unit, value) {
    if (text ~ /^[0-9]+([.][0-9]+)?$/) return text + 0
    if (text !~ /^[0-9]+([.][0-9]+)?[kmu]$/) return ""
    unit = substr(text, length(text)); value = substr(text, 1, length(text) - 1) + 0
    return unit == "k" ? value * 1000 : unit == "m" ? value / 1000 : value / 1000000
  }
  function need(key) {
    if (!(key in ms)) { print "no figure for " key > "/dev/stderr"; bad = 1; return 0 }
    return ms[key]
  }
  /^BM_/ {
    name = $1; sub(/\/iterations.*/, "", name); sub(/\/real_time$/, "", name)
    if ($2 ~ /^[0-9]+([.][0-9]+)?$/ && $3 == "ms" && $2 > 0) ms[name] = $2
    for (i = 4; i <= NF; ++i) if (split($i, kv, "=") == 2) counter[name, kv[1]] = kv[2]
  }
  END {
    create = need("BM_CreateWorkspace"); genesis = need("BM_BuildWorkspaceHandle")
    list = need("BM_ListForMember"); select_ = need("BM_HostMetadataSelect")
    empty = need("BM_WalletKeyringStore/0"); full = need("BM_WalletKeyringStore/1000")
    listed = counter["BM_ListForMember", "listed"]
    if (listed != "1001" && listed != "1.001k") {
      print "List listed " listed " rows, not 1001" > "/dev/stderr"; bad = 1
    }
    if (counter["BM_HostMetadataSelect", "ok"] != "1") {
      print "the metadata SELECT failed" > "/dev/stderr"; bad = 1
    }
    turns = si(counter["BM_CreateBesideGenesis", "ratio"])
    turn_create = si(counter["BM_CreateBesideGenesis", "create_ms"])
    turn_genesis = si(counter["BM_CreateBesideGenesis", "genesis_ms"])
    if (turns == "" || turn_create == "" || turn_genesis == "") {
      print "no figures for BM_CreateBesideGenesis" > "/dev/stderr"; bad = 1
    }
    if (bad) exit 1
    printf "Create %.2f ms, genesis %.2f ms: %.2fx (goal <= 2x)\n", create, genesis,
           create / genesis
    printf "in turns: Create %.2f ms, genesis %.2f ms: %.2fx (goal <= 2x)\n", turn_create,
           turn_genesis, turns
    printf "List %.2f ms, metadata SELECT %.2f ms: %.2fx (goal <= 3x)\n", list, select_,
           list / select_
    printf "wallet keyring write: %.2f ms with 0 keys, %.2f ms with 1,000\n", empty, full
  }' "$out"
