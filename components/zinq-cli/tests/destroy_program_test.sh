#!/usr/bin/env bash
# `zinq node destroy` as a user runs it: the confirmation on a terminal (util-linux `script`),
# --yes with standard input from a file, the PID file's cases, a running node (the scripted
# stub node on its discovery socket) that accepts the request with --purge, and --all. Node ids
# are made with python3-nacl, the manifest is read back with tomllib, the admin request the stub
# received with cbor2.
#
#   destroy_program_test.sh ZINQ STUB_NODE
set -u
zinq=$(realpath "$1")
stub=$(realpath "$2")
work=$(mktemp -d)
stub_pid=""
cleanup() {
  if [[ -n $stub_pid ]]; then
    kill "$stub_pid" 2> /dev/null
    wait "$stub_pid" 2> /dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/home/.config"
export ZINQ_CONFIG_DIR="$work/config" ZINQ_DATA_DIR="$work/data"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR/zinq" "$ZINQ_CONFIG_DIR"
chmod 700 "$XDG_RUNTIME_DIR" "$XDG_RUNTIME_DIR/zinq"
unset ZINQ_TICKET ZINQ_NODE ZINQ_LOG
cd "$work" || exit 1
py=/usr/bin/python3
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# A fresh node key id ("z6Mk..."): base58btc of the Ed25519 multicodec and a real public key.
new_key_id() {
  "$py" - << 'PY'
import nacl.signing
key = bytes([0xED, 0x01]) + bytes(nacl.signing.SigningKey.generate().verify_key)
alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
n = int.from_bytes(key, "big")
text = ""
while n:
    n, r = divmod(n, 58)
    text = alphabet[r] + text
print("z" + text)
PY
}
# The manifest with one host entry per key id given.
write_manifest() {
  {
    printf '[meta]\nversion = 1\n'
    local port=4244 key
    for key in "$@"; do
      printf '\n[[host]]\nname = "n%s"\nnode_id = "%s"\nquic_port = %s\ncreated = "2026-01-01T00:00:00Z"\n' \
        "$port" "$key" "$port"
      port=$((port + 1))
    done
  } > "$ZINQ_CONFIG_DIR/identities.toml"
}
manifest_hosts() {
  "$py" -c 'import sys, tomllib; print(" ".join(h["node_id"] for h in tomllib.load(open(sys.argv[1], "rb")).get("host", [])))' \
    "$ZINQ_CONFIG_DIR/identities.toml"
}
credential_file() {
  printf '%s\n' "$ZINQ_CONFIG_DIR/credentials/$(printf '%s' "did:key:$1.zinq" | xxd -p | tr -d '\n')"
}
plant_credential() {
  mkdir -p -m 700 "$ZINQ_CONFIG_DIR/credentials"
  (umask 077 && printf 'secret' > "$(credential_file "$1")")
}
new_node() {
  rm -rf "$ZINQ_DATA_DIR"
  key=$(new_key_id)
  dir="$ZINQ_DATA_DIR/host/$key"
  mkdir -p "$dir/blocks"
  echo data > "$dir/blocks/one"
  write_manifest "$key"
}
run() {
  "$zinq" "$@" > out 2> err
  rc=$?
}
# Runs zinq on a terminal with `answer` typed; everything it wrote is in `tty.out`.
run_tty() {
  local answer=$1
  shift
  printf '%s' "$answer" | script -qec "$(printf '%q ' "$zinq" "$@")" /dev/null > tty.out 2>&1
  rc=$?
}

run node destroy --yes
[[ $rc == 0 && $(cat out) == "No nodes found — nothing to destroy." ]] ||
  fail "no nodes: $rc $(cat out err)"

new_node
run node destroy < /dev/null
[[ $rc == 1 &&
  $(cat err) == "Error: Refusing to destroy without confirmation. Pass --yes to skip the interactive prompt." && -d $dir ]] ||
  fail "no terminal: $rc $(cat err)"

# What is typed at the prompt.
for answer in $'Destroy\n' $'\n' '' $'destroyed\n' $'yes\n'; do
  run_tty "$answer" node destroy
  grep -q "Error: Aborted." tty.out && [[ -d $dir ]] ||
    fail "answer '$answer' did not abort: $(cat tty.out)"
done
grep -q 'This will permanently destroy all data in:' tty.out || fail "warning: $(cat tty.out)"
grep -qF "  $dir" tty.out || fail "warning names no directory: $(cat tty.out)"
grep -qF 'Type "destroy" to confirm: ' tty.out || fail "prompt: $(cat tty.out)"
for answer in $'destroy\n' $'  destroy \t\n'; do
  new_node
  run_tty "$answer" node destroy
  grep -qF "Destroyed $dir." tty.out && [[ ! -e $dir ]] || fail "answer '$answer': $(cat tty.out)"
  grep -q "Identity preserved in credential store" tty.out || fail "preserved line: $(cat tty.out)"
  [[ $(manifest_hosts) == "$key" ]] ||
    fail "without --purge the manifest changed: $(manifest_hosts)"
done
new_node
run_tty $'destroy\n' node destroy --purge
grep -q 'AND remove the identity from' tty.out || fail "purge warning: $(cat tty.out)"

# --yes never reads standard input: the file's "no" does not matter.
new_node
echo no > answer.txt
run node destroy --yes < answer.txt
[[ $rc == 0 && ! -e $dir ]] || fail "--yes with a file: $rc $(cat out err)"
run node destroy --yes --node "did:key:$key"
[[ $rc == 1 ]] || fail "a removed node's directory: $rc $(cat out err)"

# The PID file: a number stops the deletion, anything else does not.
for content in $'4242\n' '+17' ' 99 '; do
  new_node
  printf '%s' "$content" > "$dir/zinq.pid"
  pid=$(printf '%s' "$content" | tr -d ' +\n')
  run node destroy --yes
  [[ $rc == 1 && -d $dir &&
    $(cat err) == "Error: A zinq server (PID $pid) is still running on $dir. Stop it first with Ctrl-C or \`kill $pid\`." ]] ||
    fail "PID file '$content': $rc $(cat err)"
done
for content in 'abc' '-5' '' '99999999999'; do
  new_node
  printf '%s' "$content" > "$dir/zinq.pid"
  run node destroy --yes
  [[ $rc == 0 && ! -e $dir ]] || fail "PID file '$content' stopped the deletion: $rc $(cat err)"
done

# Direct deletion with --purge: the manifest entry and the credential go too.
new_node
plant_credential "$key"
run node destroy --yes --purge
[[ $rc == 0 && $(cat out) == "$(printf '\nDestroyed %s and purged identity.' "$dir")" ]] ||
  fail "purge: $rc $(cat out err)"
[[ -z $(manifest_hosts) && ! -e $(credential_file "$key") ]] ||
  fail "purge left: $(manifest_hosts) $(ls "$ZINQ_CONFIG_DIR/credentials")"

# A running node that accepts: with --purge its identity goes now, its data it removes itself.
accepted=$("$py" -c 'import cbor2; print(cbor2.dumps("Accepted").hex())')
mkdir -p records
cat > script.json << JSON
{"discovery_dir": "$XDG_RUNTIME_DIR/zinq", "record_dir": "$work/records",
 "alpns": {"zinq/admin/1": [{"frame": {"kind": 81, "cbor_hex": "$accepted"}}]}}
JSON
"$stub" script.json > ready.txt &
stub_pid=$!
for _ in $(seq 200); do
  [[ -s ready.txt ]] && break
  sleep 0.05
done
did=$("$py" -c 'import json, sys; print(json.loads(open("ready.txt").readline())["did"])')
[[ $did == did:key:z6Mk* ]] || fail "the stub node did not start: $(cat ready.txt)"
key=${did#did:key:}
rm -rf "$ZINQ_DATA_DIR"
dir="$ZINQ_DATA_DIR/host/$key"
mkdir -p "$dir"
other=$(new_key_id)
write_manifest "$key" "$other"
plant_credential "$key"
run node destroy --yes --purge
[[ $rc == 0 &&
  $(cat out) == "$(printf 'Destroy accepted by node %s — it will self-destruct after shutdown.\nPurged identity.' "$did")" ]] ||
  fail "accepted: $rc $(cat out err)"
[[ $(manifest_hosts) == "$other" ]] || fail "accepted --purge left hosts '$(manifest_hosts)'"
[[ ! -e $(credential_file "$key") ]] || fail "accepted --purge left the credential"
[[ -d $dir ]] || fail "the client removed the directory of a node that accepted"
request=$(ls records/*.80.cbor 2> /dev/null | head -n1)
[[ -n $request &&
  $("$py" -c 'import cbor2, sys; print(cbor2.loads(open(sys.argv[1], "rb").read()))' "$request") == Destroy ]] ||
  fail "the stub got no Destroy request: $(ls records)"
kill "$stub_pid"
wait "$stub_pid" 2> /dev/null
stub_pid=""

# --all: every listed node's entry purged, the whole data root removed; no data root is fine.
rm -rf "$ZINQ_DATA_DIR"
first=$(new_key_id)
second=$(new_key_id)
mkdir -p "$ZINQ_DATA_DIR/host/$first" "$ZINQ_DATA_DIR/host/$second"
write_manifest "$first" "$second" "$other"
run node destroy --all --yes --purge
[[ $rc == 0 &&
  $(cat out) == "$(printf '\nDestroyed %s and purged all identities.' "$ZINQ_DATA_DIR")" &&
    ! -e $ZINQ_DATA_DIR ]] ||
  fail "--all --purge: $rc $(cat out err)"
[[ $(manifest_hosts) == "$other" ]] || fail "--all --purge left hosts: $(manifest_hosts)"
run node destroy --all --yes
[[ $rc == 0 &&
  $(cat out) == "$(printf '\nDestroyed %s.\n  Identities preserved in credential store (use --purge to remove permanently).' "$ZINQ_DATA_DIR")" ]] ||
  fail "--all without a data root: $rc $(cat out err)"
run_tty $'no\n' node destroy --all
grep -qF "This will permanently destroy ALL node data in:" tty.out &&
  grep -q "Error: Aborted." tty.out ||
  fail "--all prompt: $(cat tty.out)"

if ((failures > 0)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "node destroy: all cases passed"
