#!/usr/bin/env bash
# `zinq install --user --no-start --custodian-only` then `--node-only`, each as a whole process,
# beside the two inits that install runs (`zinq-zivurerav init` and `zinq-host init`, with its
# arguments, working directories and environment) started by hand. Every run is in a fresh
# HOME with a stand-in `systemctl` first on PATH; between the two steps of either side the
# custodian is started (untimed) on 127.0.0.1, as the node's init needs it. The programs lie
# side by side in one directory, as install expects to find them beside the client. Median of
# several runs of each side, the two sides alternating. Goal: install within 1.3x the inits.
# Beside, untimed for either side: the three programs copied and forced to disk by hand (cp, then
# sync of the files and their directory), the share of the install's extra time that is only the
# disk's.
# Usage: install_compare.sh BENCH_BUILD_DIR
set -euo pipefail
build_dir=$(realpath "${1:-build-bench}")
runs=${INSTALL_COMPARE_RUNS:-7}
declare -A built=([zinq]=zinq-cli/zinq [zinq-host]=zinq-host/zinq-host
                  [zinq-zivurerav]=zinq-zivurerav/zinq-zivurerav)
for program in "${!built[@]}"; do
  if [[ ! -x $build_dir/components/${built[$program]} ]]; then
    echo "missing $build_dir/components/${built[$program]} (build the zinq, zinq-host and" \
         "zinq-zivurerav targets in the bench build)" >&2
    exit 1
  fi
done

tmp=$(mktemp -d)
export XDG_RUNTIME_DIR
XDG_RUNTIME_DIR=$(mktemp -d /tmp/zr.XXXXXX)
custodian_pid=
cleanup() {
  if [[ -n $custodian_pid ]]; then
    kill -INT "$custodian_pid" 2> /dev/null || true
    wait "$custodian_pid" 2> /dev/null || true
  fi
  rm -rf "$tmp" "$XDG_RUNTIME_DIR"
}
trap cleanup EXIT
unset ZINQ_CONFIG_DIR XDG_CONFIG_HOME XDG_DATA_HOME ZINQ_DATA_DIR ZINQ_NODE_SECRET ZINQ_NODE_ID \
      ZINQ_NODE_NAME ZINQ_NODE ZINQ_AGE_IDENTITY_FILE ZINQ_SERVICE ZINQ_LOG_DIR ZINQ_QUIC_PORT \
      ZINQ_ZIVURERAV_ENDPOINT ZINQ_ZIVURERAV_DATA_DIR ZINQ_GATEWAY_DATA_DIR FLY_REGION \
      FLY_APP_NAME FLY_ALLOC_ID FLY_MACHINE_ID FLY_PRIVATE_IP ZINQ_REGION ZINQ_LOG ZINQ_WALLET \
      ZINQ_SEED_PHRASE ZINQ_WORKSPACE ZINQ_TICKET SUDO_USER
bin="$tmp/bin"
mkdir -p "$bin" "$tmp/fake"
for program in "${!built[@]}"; do
  cp "$build_dir/components/${built[$program]}" "$bin/$program"
done
# What systemd would answer for units that do not exist yet; a user call is all it accepts.
cat > "$tmp/fake/systemctl" << 'FAKE'
#!/bin/sh
[ "$1" = --user ] || { echo "not a user call" >&2; exit 9; }
# (One property's bare value with --value, else the properties asked as name=value lines.)
if [ "$2" = show ]; then
  if [ "$5" = --value ]; then echo not-found
  else printf 'LoadState=not-found\nActiveState=inactive\n'; fi
fi
exit 0
FAKE
chmod 755 "$tmp/fake/systemctl"
export PATH="$tmp/fake:$PATH"

free_port() {
  python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
time_us() {  # time_us DIR COMMAND...: the command's wall time in DIR, its output kept in $run
  local start end
  start=$EPOCHREALTIME
  (cd "$1" && shift && "$@") > "$run/step.out" 2> "$run/step.err" || {
    echo "failed: ${*:2}: $(tail -n 5 "$run/step.err")" >&2
    exit 1
  }
  end=$EPOCHREALTIME
  echo $(( 10#${end//[.,]/} - 10#${start//[.,]/} ))
}
# A fresh HOME for one run; the defaults of a user install under it.
fresh_home() {
  run="$tmp/run.$1"
  rm -rf "$run"
  mkdir -p "$run/home" "$run/cwd"
  # Short: the discovery sockets' paths must fit a socket address.
  rm -rf "$XDG_RUNTIME_DIR" && mkdir -m 700 "$XDG_RUNTIME_DIR"
  export HOME="$run/home"
  config="$HOME/.config/zinq" base="$HOME/.local/share/zinq"
}
# The custodian of this HOME serving on 127.0.0.1, as its unit runs it, until it is discoverable.
start_custodian() {
  local dir="$base/zivurerav" i
  : > "$run/custodian.log"
  (cd "$dir" && exec env ZINQ_DATA_DIR="$base" "$1" serve --data-dir "$dir" \
     --quic-port "$(free_port)" --bind-addr 127.0.0.1) > "$run/custodian.log" 2>&1 &
  custodian_pid=$!
  for ((i = 0; i < 300; i++)); do
    if grep -q "zivurerav ready" "$run/custodian.log" &&
       compgen -G "$XDG_RUNTIME_DIR/zinq/*.zivurerav" > /dev/null; then
      return 0
    fi
    kill -0 "$custodian_pid" 2> /dev/null || break
    sleep 0.05
  done
  echo "the custodian did not come up: $(tail -n 5 "$run/custodian.log")" >&2
  exit 1
}
stop_custodian() {
  kill -INT "$custodian_pid"
  wait "$custodian_pid" || true
  custodian_pid=
}
# What both sides must leave: the manifest with both identities and each one's env file. Prints
# the custodian's and the node's key ids.
check_inits() {
  python3 - "$config/identities.toml" << 'PY' || { echo "$1: bad manifest" >&2; exit 1; }
import sys, tomllib
m = tomllib.load(open(sys.argv[1], "rb"))
# (The custodian's serve records the port it serves on in place of the init's 4243.)
assert m["zivurerav"]["node_id"] and [h["quic_port"] for h in m["host"]] == [4244]
print(m["zivurerav"]["node_id"].removeprefix("did:key:"),
      m["host"][0]["node_id"].removeprefix("did:key:"))
PY
  for file in "$base/zivurerav/.env.zivurerav" "$base/.env.node1"; do
    [[ -f $file ]] || { echo "$1: no $file" >&2; exit 1; }
  done
}
# And what only the install leaves: its programs, both units and the env files the services read.
check_install() {
  local units="$HOME/.config/systemd/user" program
  for program in zinq zinq-host zinq-zivurerav; do
    [[ -x $HOME/.local/lib/zinq/$program ]] ||
      { echo "install: no $program installed" >&2; exit 1; }
  done
  [[ -f $units/zinq-zivurerav-$1.service && -f $units/zinq-host-$2.service ]] ||
    { echo "install: units: $(ls "$units" 2> /dev/null)" >&2; exit 1; }
  [[ $(stat -c %a "$base/host/$2/.env.node1") == 600 ]] ||
    { echo "install: the node's env file was not copied for its service" >&2; exit 1; }
}

install_run() {
  fresh_home "install$1"
  local a b
  a=$(time_us "$run/cwd" "$bin/zinq" install --user --no-start --custodian-only)
  start_custodian "$HOME/.local/lib/zinq/zinq-zivurerav"
  b=$(time_us "$run/cwd" "$bin/zinq" install --user --no-start --node-only)
  stop_custodian
  local keys
  keys=$(check_inits install)
  check_install $keys
  echo "$a $b"
}
# The same two inits: the arguments, directories and environment install gives them.
hand_run() {
  fresh_home "hand$1"
  local a b
  mkdir -p -m 700 "$base/zivurerav"
  a=$(time_us "$base/zivurerav" env ZINQ_DATA_DIR="$base" "$bin/zinq-zivurerav" init \
        --quic-port 4243 --config-dir "$config" --env-file-name .env.zivurerav --output json)
  start_custodian "$bin/zinq-zivurerav"
  b=$(time_us "$base" env ZINQ_DATA_DIR="$base" "$bin/zinq-host" init \
        --port 4244 --config-dir "$config" --env-file-name .env.node1 --output json)
  stop_custodian
  check_inits "by hand" > /dev/null
  local copied="$run/copied" c
  mkdir "$copied"
  c=$(time_us "$bin" sh -c 'cp zinq zinq-host zinq-zivurerav "$1" &&
    sync "$1/zinq" "$1/zinq-host" "$1/zinq-zivurerav" "$1"' sh "$copied")
  echo "$a $b $c"
}

: > "$tmp/install.times"
: > "$tmp/hand.times"
# Which side goes first alternates, so neither gains from the other's warm caches.
for ((i = 0; i < runs; i++)); do
  for side in $( ((i % 2)) && echo "hand install" || echo "install hand"); do
    "${side}_run" "$i" >> "$tmp/$side.times"
    rm -rf "$run"
  done
done
median() {  # median COLUMN FILE: of the column, or of the rows' sums for column 0
  awk -v c="$1" '{ print c ? $c : $1 + $2 }' "$2" | sort -n |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
awk -v n="$runs" -v ic="$(median 1 "$tmp/install.times")" -v ib="$(median 2 "$tmp/install.times")" \
    -v it="$(median 0 "$tmp/install.times")" -v hc="$(median 1 "$tmp/hand.times")" \
    -v hb="$(median 2 "$tmp/hand.times")" -v ht="$(median 0 "$tmp/hand.times")" \
    -v cs="$(median 3 "$tmp/hand.times")" 'BEGIN {
  printf "install --user --no-start beside its two inits by hand, median of %d runs (us):\n", n
  printf "  %-16s %12s %12s %7s\n", "", "install", "by hand", "ratio"
  printf "  %-16s %12d %12d %7.2f\n", "custodian-only", ic, hc, ic / hc
  printf "  %-16s %12d %12d %7.2f\n", "node-only", ib, hb, ib / hb
  printf "  %-16s %12d %12d %7.2f  (goal: at most 1.30)\n", "both", it, ht, it / ht
  printf "  the programs copied and synced by hand (cp; sync): %d us", cs
  printf " of the install'"'"'s extra %d us\n", it - ht
}'
