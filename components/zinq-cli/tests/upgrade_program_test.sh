#!/usr/bin/env bash
# zinq upgrade as a user runs it: the program copied into a temporary install directory, a
# release server on 127.0.0.1 (python3's http.server), the manifest signed by openssl, the
# archive made by tar czf and its digest taken by sha256sum. Checks --check, --dry-run, an
# upgrade, --rollback from the upgraded program, --version, and refusals that change nothing.
#
#   upgrade_program_test.sh ZINQ
set -u
zinq=$(realpath "$1")
work=$(mktemp -d)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
for tool in openssl sha256sum tar python3 strip; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/home/.config"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset ZINQ_TICKET ZINQ_WORKSPACE ZINQ_LOG
cd "$work" || exit 1
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The installation: the client under test (without its debug sections, to keep archives small)
# and two programs of its release.
install="$work/install"
mkdir -p "$install"
strip -g -o "$install/zinq" "$zinq"
printf 'old host\n' >"$install/zinq-host"
printf 'old custodian\n' >"$install/zinq-zivurerav"
chmod 0750 "$install/zinq-host"
original=$(cd "$install" && sha256sum zinq zinq-host zinq-zivurerav)

# The new release: the same client with bytes appended (it still runs), and new programs.
www="$work/www"
mkdir -p "$work/stage/bin" "$www/builds/0.12.4"
cp "$install/zinq" "$work/stage/bin/zinq"
printf '\nnew build\n' >>"$work/stage/bin/zinq"
printf 'new host\n' >"$work/stage/bin/zinq-host"
printf 'new gateway\n' >"$work/stage/bin/zinq-gateway"
printf 'new custodian\n' >"$work/stage/bin/zinq-zivurerav"
(cd "$work/stage" && tar czf "$www/builds/0.12.4/zinq.tar.gz" bin)
archive="$www/builds/0.12.4/zinq.tar.gz"
sha=$(sha256sum "$archive" | cut -c1-64)
size=$(stat -c %s "$archive")
cp "$archive" "$www/flipped.tgz"
printf '\x00' | dd of="$www/flipped.tgz" bs=1 seek=$((size / 2)) conv=notrunc status=none
flipped_sha=$(sha256sum "$www/flipped.tgz" | cut -c1-64)

openssl genpkey -algorithm ed25519 -out "$work/release.pem" 2>/dev/null
openssl genpkey -algorithm ed25519 -out "$work/other.pem" 2>/dev/null
key=$(openssl pkey -in "$work/release.pem" -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \n')

python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$www" >"$work/server.out" 2>/dev/null &
server_pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/.* port \([0-9]*\) .*/\1/p' "$work/server.out")
  [[ -n $port ]] && break
  sleep 0.1
done
[[ -n $port ]] || { echo "FAIL: the release server did not start"; exit 1; }
base="http://127.0.0.1:$port"
export ZINQ_RELEASE_URL="$base" ZINQ_RELEASE_KEY="$key"

# publish PATH URL SHA [KEY]: a manifest for 0.12.4 build 300 at PATH, signed.
publish() {
  local path=$1 url=$2 digest=$3 signer=${4:-release.pem}
  mkdir -p "$(dirname "$www/$path")"
  printf '{"version":"0.12.4","binary_version":"0.12.4","build_number":300,"artifacts":[{"platform":"linux","arch":"x86_64","url":"%s","sha256":"%s","size":%s}]}' \
    "$url" "$digest" "$size" >"$www/$path"
  openssl pkeyutl -sign -rawin -inkey "$work/$signer" -in "$www/$path" -out "$www/$path.sig"
}

# expect STATUS STDOUT STDERR ARGS...: runs the installed client; exact texts.
expect() {
  local status=$1 want_out=$2 want_err=$3
  shift 3
  "$install/zinq" upgrade "$@" >"$work/out" 2>"$work/err"
  local rc=$?
  local out err
  out=$(cat "$work/out")
  err=$(cat "$work/err")
  [[ $rc == "$status" ]] || fail "upgrade $*: status $rc, wanted $status (stderr: $err)"
  [[ $out == "$want_out" ]] || fail "upgrade $*: stdout '$out', wanted '$want_out'"
  [[ $err == "$want_err" ]] || fail "upgrade $*: stderr '$err', wanted '$want_err'"
}
unchanged() {
  local now
  now=$(cd "$install" && sha256sum zinq zinq-host zinq-zivurerav)
  [[ $now == "$original" ]] || fail "$1 changed the installation"
  [[ -z $(find "$install" -name '*.prev' -o -name '*.tmp') ]] || fail "$1 left files behind"
}

url="$base/builds/0.12.4/zinq.tar.gz"
publish latest.json "$url" "$sha"
publish builds/0.12.4/manifest.json "$url" "$sha"
arrow=$'\u2192'

expect 1 "" "Error: upgrade available: 0.12.3.282 $arrow 0.12.4.300" --check
expect 0 "Would upgrade 0.12.3.282 $arrow 0.12.4.300 ($size bytes)
$url" "" --dry-run
expect 1 "" "Error: version 9.9.9 not found (HTTP 404 Not Found)" --version 9.9.9
unchanged "--check and --dry-run"

# Refusals: a flipped byte, a manifest signed by another key, a download from elsewhere.
publish latest.json "$base/flipped.tgz" "$sha"
expect 1 "" "Error: SHA-256 mismatch: expected $sha, got $flipped_sha"
unchanged "a flipped byte"
publish latest.json "$url" "$sha" other.pem
expect 1 "" "Error: release manifest signature is not valid"
unchanged "a foreign signature"
publish latest.json "http://downloads.example/zinq.tar.gz" "$sha"
expect 1 "" "Error: download refused: refusing plain http to downloads.example: https is required"
unchanged "a download from another host"
publish latest.json "$url" "$sha"
ZINQ_RELEASE_KEY= expect 1 "" "Error: ZINQ_RELEASE_KEY is not an Ed25519 public key (64 hex digits)" --check

# The upgrade by name: every program replaced, the old ones kept as .prev; the gateway, not
# installed here, stays out.
expect 0 "Upgraded 0.12.3.282 $arrow 0.12.4.300.
All binaries replaced." "" --version 0.12.4
for name in zinq zinq-host zinq-zivurerav; do
  cmp -s "$install/$name" "$work/stage/bin/$name" || fail "$name was not replaced"
done
[[ ! -e $install/zinq-gateway ]] || fail "the gateway was installed where none was"
[[ $(stat -c %a "$install/zinq-host") == 750 ]] || fail "zinq-host lost its mode"
backups=$(cd "$install" && sha256sum zinq.prev zinq-host.prev zinq-zivurerav.prev | sed 's/\.prev$//')
[[ $backups == "$original" ]] || fail "the backups are not the old programs"

# The upgraded client puts the old programs back.
expect 0 "Rolled back: zinq, zinq-host, zinq-zivurerav" "" --rollback --check
unchanged "--rollback"
expect 1 "" "Error: No previous binaries found in $install" --rollback

if ((failures > 0)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "upgrade program: all checks passed"
