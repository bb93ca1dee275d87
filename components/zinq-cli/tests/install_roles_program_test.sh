#!/usr/bin/env bash
# `zinq install --user --no-start` for each role selection, under a temporary HOME with a
# stand-in `systemctl` first on PATH (it records its calls) and stand-in programs that keep the
# init contract (tests/data/init_standin.py): identities.toml read back with python3's tomllib,
# the ports of each selection, the identity env files' modes, and a rerun that makes no new node.
#
#   install_roles_program_test.sh ZINQ INIT_STANDIN_PY
set -u
zinq=$(realpath "$1")
standin=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/xdg" XDG_RUNTIME_DIR="$work/run"
export ZINQ_CONFIG_DIR="$work/config" ZINQ_DATA_DIR="$work/data" STANDIN_LOG="$work/standin.log"
unset ZINQ_TICKET ZINQ_WORKSPACE ZINQ_LOG ZINQ_NODE ZINQ_NODE_SECRET
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$work/fake" "$work/bin" "$work/cwd"
chmod 700 "$XDG_RUNTIME_DIR"
: > "$STANDIN_LOG"
py=/usr/bin/python3
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
cat > "$work/fake/systemctl" << FAKE
#!/usr/bin/env bash
echo "\$*" >> "$work/systemctl.log"
[[ \$1 == --user ]] || { echo "not a user call" >&2; exit 9; }
case "\$2" in
  show) printf 'LoadState=not-found\nActiveState=inactive\n' ;;
esac
exit 0
FAKE
chmod 755 "$work/fake/systemctl"
# The client copied is never run here: a small stand-in keeps each install's copying cheap.
printf '#!/bin/sh\necho "zinq 0.12.3"\n' > "$work/bin/zinq"
chmod 755 "$work/bin/zinq"
for program in zinq-host zinq-zivurerav zinq-gateway; do
  cp "$standin" "$work/bin/$program"
  chmod 755 "$work/bin/$program"
done
cd "$work/cwd" || exit 1

install() {
  : > "$work/systemctl.log"
  PATH="$work/fake:$PATH" "$zinq" "$@" --binaries "$work/bin" > "$work/out" 2> "$work/err"
  rc=$?
  [[ $rc == 0 ]] || fail "install $*: status $rc: $(cat "$work/err")"
}
# "role port" lines of the manifest, in file order.
ports() {
  "$py" - "$ZINQ_CONFIG_DIR/identities.toml" << 'PY'
import sys, tomllib
m = tomllib.load(open(sys.argv[1], "rb"))
if "zivurerav" in m:
    print("zivurerav", m["zivurerav"]["quic_port"])
for h in m.get("host", []):
    print("host", h["quic_port"])
if "gateway" in m:
    print("gateway", m["gateway"]["http_port"])
PY
}
inits() { grep -c '"args": \[[^]]*"init"' "$STANDIN_LOG"; }

install install --user --no-start --custodian-only
[[ $(ports) == "zivurerav 4243" ]] || fail "custodian-only: $(ports)"
grep -q -- '--user enable zinq-zivurerav-' "$work/systemctl.log" ||
  fail "no enable: $(cat "$work/systemctl.log")"
grep -q -- ' start ' "$work/systemctl.log" &&
  fail "--no-start started: $(cat "$work/systemctl.log")"
install install --user --no-start --node-only --nodes 2
[[ $(ports) == $'zivurerav 4243\nhost 4244\nhost 4245' ]] || fail "node-only: $(ports)"
grep -q '"--env-file-name", ".env.node2"' "$STANDIN_LOG" ||
  fail "no .env.node2: $(cat "$STANDIN_LOG")"
# --all with the gateway: the nodes exist, so no zinq-host init runs again.
install install --user --no-start --all --nodes 2
[[ $(ports) == $'zivurerav 4243\nhost 4244\nhost 4245\ngateway 4242' ]] || fail "all: $(ports)"
[[ $(grep -c '"program": "zinq-host", "args": \["init"' "$STANDIN_LOG") == 2 ]] ||
  fail "the rerun made another node: $(grep zinq-host "$STANDIN_LOG")"
[[ -x $HOME/.local/lib/zinq/zinq-gateway ]] || fail "the gateway program was not installed"
units=$(ls "$XDG_CONFIG_HOME/systemd/user" | sort | tr '\n' ' ')
[[ $(ls "$XDG_CONFIG_HOME/systemd/user" | grep -c '^zinq-host-') == 2 &&
   $(ls "$XDG_CONFIG_HOME/systemd/user" | grep -c '^zinq-gateway-') == 1 &&
   $(ls "$XDG_CONFIG_HOME/systemd/user" | grep -c '^zinq-zivurerav-') == 1 ]] ||
     fail "units: $units"
# Every identity env file, where the inits wrote it and where the services read it, is 0600.
count=0
while IFS= read -r file; do
  count=$((count + 1))
  [[ $(stat -c %a "$file") == 600 ]] || fail "mode of $file: $(stat -c %a "$file")"
done < <(find "$work" -name '.env.*' -type f)
((count >= 4)) || fail "only $count identity env files: $(find "$work" -name '.env.*')"
"$py" -c 'import json, sys; sys.exit(any(json.loads(l)["secret"] for l in open(sys.argv[1])))' \
  "$STANDIN_LOG" || fail "an init saw ZINQ_NODE_SECRET"

# With the services started: the start check reads each program's journal (a stand-in that
# prints what the programs log once up, for the identities of the manifest).
cat > "$work/fake/journalctl" << FAKE
#!/usr/bin/python3
import sys, tomllib
print(" ".join(sys.argv[1:]), file=open("$work/journalctl.log", "a"))
m = tomllib.load(open("$ZINQ_CONFIG_DIR/identities.toml", "rb"))
for h in m.get("host", []):
    print("INFO zinq_host: node daemon started (QUIC transport only) node_did=" + h["node_id"])
if "zivurerav" in m:
    print("INFO zinq_zivurerav: zivurerav ready — listening on zinq/custody/1 node_id="
          + m["zivurerav"]["node_id"])
FAKE
chmod 755 "$work/fake/journalctl"
install install --user --node-only --nodes 2
grep -q "^Verifying services started...$" "$work/out" || fail "no start check: $(cat "$work/out")"
[[ $(grep -c '^  zinq-host-[0-9] (zinq-host): healthy$' "$work/out") == 2 ]] ||
  fail "start check: $(cat "$work/out")"
grep -qx -- "--user -u zinq-host-\* --since=-6s -o cat --no-pager" "$work/journalctl.log" ||
  fail "journalctl was asked: $(cat "$work/journalctl.log")"
grep -q -- '--user start zinq-host-' "$work/systemctl.log" ||
  fail "not started: $(cat "$work/systemctl.log")"

# Another machine: two nodes from port 5000.
rm -rf "$ZINQ_CONFIG_DIR" "$ZINQ_DATA_DIR" "$HOME/.local" "$XDG_CONFIG_HOME"
install --port 5000 install --user --no-start --node-only --nodes 2
[[ $(ports) == $'host 5000\nhost 5001' ]] || fail "--port 5000 --nodes 2: $(ports)"

# Nodes from 5000 beside a node on 4244: no new node is handed the 4244 node's env file (whose
# identity its init would take); each node's file names that node, and no two nodes share one.
rm -rf "$ZINQ_CONFIG_DIR" "$ZINQ_DATA_DIR" "$HOME/.local" "$XDG_CONFIG_HOME"
: > "$STANDIN_LOG"
install install --user --no-start --node-only
install --port 5000 install --user --no-start --node-only --nodes 2
[[ $(ports) == $'host 4244\nhost 5000\nhost 5001' ]] || fail "4244 then 5000: $(ports)"
grep -o '"--env-file-name", "[^"]*"' "$STANDIN_LOG" | cut -d'"' -f4 > "$work/env_names"
[[ $(sort -u "$work/env_names" | wc -l) == 3 ]] ||
  fail "env file names given to the inits: $(tr '\n' ' ' < "$work/env_names")"
"$py" - "$ZINQ_CONFIG_DIR/identities.toml" "$ZINQ_DATA_DIR" << 'PY' || fail "identities differ"
import os, sys, tomllib
m = tomllib.load(open(sys.argv[1], "rb"))
ids = [h["node_id"] for h in m["host"]]
if len(set(ids)) != 3:
    sys.exit(f"hosts share an identity: {ids}")
files = {}
for name in os.listdir(sys.argv[2]):
    if name.startswith(".env.node"):
        for line in open(os.path.join(sys.argv[2], name)):
            if line.startswith("ZINQ_NODE_ID="):
                files[name] = line.strip().split("=", 1)[1]
if sorted(files.values()) != sorted(ids):
    sys.exit(f"env files {files} do not name the hosts {ids}")
PY
# A rerun reinstalls the three with the files their identities are in; no init runs.
: > "$STANDIN_LOG"
install install --user --no-start --node-only
install --port 5000 install --user --no-start --node-only --nodes 2
[[ $(inits) == 0 ]] || fail "a rerun ran init: $(cat "$STANDIN_LOG")"
[[ $(ports) == $'host 4244\nhost 5000\nhost 5001' ]] || fail "rerun: $(ports)"

# A rerun leaves an installed program that already is its source (bytes, mode) as it is, and
# replaces one whose bytes (same size) or mode differ: each case's file, and what it must become.
lib="$HOME/.local/lib/zinq"
inode() { stat -c %i "$lib/$1"; }
kept=$(inode zinq-host)
printf '#!/bin/sh\necho "zinq 0.12.4"\n' > "$work/bin/zinq"
chmod 700 "$lib/zinq-zivurerav"
changed_client=$(inode zinq) changed_custodian=$(inode zinq-zivurerav)
install install --user --no-start --node-only
[[ $(inode zinq-host) == "$kept" ]] || fail "the unchanged zinq-host was written again"
[[ $(inode zinq) != "$changed_client" ]] && cmp -s "$work/bin/zinq" "$lib/zinq" ||
  fail "a client of other bytes was not replaced"
[[ $(inode zinq-zivurerav) != "$changed_custodian" &&
   $(stat -c %a "$lib/zinq-zivurerav") == 755 ]] ||
  fail "a custodian program of another mode was not replaced"

if ((failures > 0)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "install roles: all cases passed"
