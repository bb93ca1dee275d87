#!/usr/bin/env bash
# `zinq login` and `zinq logoff` as a user runs them: the sign-in service is a python3
# http.server stub on 127.0.0.1 answering the polls from a list, the browser a script that
# records its arguments, the seed phrase typed on standard input. Wallet ids come from the
# program's own mismatch message, the session token's file name from b3sum.
#
#   login_program_test.sh ZINQ LOGIN_STUB_PY
set -u
zinq=$(realpath "$1")
stub=$(realpath "$2")
work=$(mktemp -d)
stub_pid=""
stop_stub() {
  if [[ -n $stub_pid ]]; then
    kill "$stub_pid" 2> /dev/null
    wait "$stub_pid" 2> /dev/null
    stub_pid=""
  fi
}
cleanup() {
  stop_stub
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/home/.config"
export ZINQ_CONFIG_DIR="$work/config"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$work/dir"
chmod 700 "$XDG_RUNTIME_DIR"
unset ZINQ_TICKET ZINQ_WORKSPACE ZINQ_LOG ZINQ_WALLET ZINQ_SEED_PHRASE
cat > "$work/browser" << 'SH'
#!/bin/sh
printf '%s\n' "$#" "$@" > "$BROWSER_LOG"
SH
chmod +x "$work/browser"
export BROWSER="$work/browser" BROWSER_LOG="$work/browser.log"
cd "$work/dir" || exit 1
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
phrase="abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about"
other="legal winner thank year wave sausage worth useful legal winner thank yellow"

# Starts the stub with the answers given as JSON; sets ZINQ_WEB_URL to it.
start_stub() {
  stop_stub
  printf '%s' "$1" > "$work/answers.json"
  : > "$work/requests.txt"
  rm -f "$work/port.txt"
  /usr/bin/python3 "$stub" "$work/answers.json" "$work/requests.txt" > "$work/port.txt" &
  stub_pid=$!
  for _ in $(seq 200); do
    [[ -s $work/port.txt ]] && break
    sleep 0.05
  done
  port=$(head -n1 "$work/port.txt")
  [[ -n $port ]] || { echo "FAIL: the stub did not start"; exit 1; }
  export ZINQ_WEB_URL="http://127.0.0.1:$port"
}
login() {
  rm -f "$BROWSER_LOG"
  printf '%s\n' "$1" | "$zinq" login > out 2> err
  rc=$?
}
expect_rc() {
  [[ $rc == "$1" ]] || fail "$2: exit $rc, expected $1 (stderr: $(cat err))"
}

# A wallet this phrase does not belong to: the mismatch names the derived id, stores nothing.
stranger="urn:zinq:wallet:00000000-0000-4000-8000-000000000001"
start_stub '[[202, ""], [202, ""], [202, ""], [200, "{\"walletId\": \"'$stranger'\", \"walletName\": \"calm-otter\"}"]]'
login "$phrase"
expect_rc 1 "mismatched phrase"
grep -q "^Error: seed phrase does not match wallet $stranger (derived wallet ID: urn:zinq:wallet:" err ||
  fail "mismatch text: $(cat err)"
wallet=$(sed -n 's/.*(derived wallet ID: \(urn:zinq:wallet:[0-9a-f-]*\)).*/\1/p' err)
[[ -n $wallet ]] || fail "no derived wallet id"
[[ ! -e .env.local && ! -e $HOME/.local/state/zinq/wallets.toml ]] ||
  fail "a mismatched phrase stored something"
# The waiting line, then one dot per 202 answer and a line break.
waiting=$(printf 'Waiting for browser authentication (timeout: 5 minutes)\xe2\x80\xa6')
grep -qxF "$waiting" err || fail "no waiting line: $(cat err)"
grep -qx '\.\.\.' err || fail "three 202 answers did not leave '...': $(cat err)"
url=$(sed -n 2p err | sed 's/^  //')
[[ $url =~ ^http://127\.0\.0\.1:$port/cli/auth\?session_id=[0-9a-f]{32}$ ]] ||
  fail "sign-in address without a wallet: $url"
session_id=${url##*=}
[[ $(sort -u "$work/requests.txt") == "/api/cli/auth/poll/$session_id" ]] ||
  fail "polls went to $(sort -u "$work/requests.txt")"
[[ $(wc -l < "$work/requests.txt") == 4 ]] || fail "expected 4 polls: $(cat "$work/requests.txt")"
[[ $(cat "$BROWSER_LOG") == "$(printf '1\n%s' "$url")" ]] ||
  fail "browser arguments: $(cat "$BROWSER_LOG")"

# The phrase of another wallet is refused as well; then the right one is stored and activated.
start_stub '[[200, "{\"walletId\": \"'$wallet'\", \"walletName\": \"calm-otter\"}"]]'
login "$other"
expect_rc 1 "another wallet's phrase"
grep -q "does not match wallet $wallet" err || fail "other phrase: $(cat err)"
login "$phrase"
expect_rc 0 "typed phrase"
did=$(sed -n 's/^DID:     //p' out)
[[ $(head -n2 out) == "$(printf 'Logged in.\nWallet:  calm-otter (%s)' "$wallet")" &&
  $did == did:key:z6Mk* ]] ||
  fail "login outcome: $(cat out)"
grep -q "^Wallet 'calm-otter' selected. Enter the 12-word seed phrase for this wallet:" err ||
  fail "no prompt line: $(cat err)"
grep -q "session establishment after login failed (non-fatal)" err ||
  fail "no warning for the failed session: $(cat err)"
grep -q "^ZINQ_WALLET=$wallet" .env.local || fail ".env.local: $(cat .env.local)"
grep -qF "$phrase" "$HOME/.local/state/zinq/wallets.toml" && fail "seed phrase stored in the clear"

# Again: the phrase comes from the store, and the address carries the active wallet's did, the
# "&" inside the one argument the browser gets.
login ""
expect_rc 0 "stored phrase"
grep -q "^Wallet 'calm-otter' authenticated (seed phrase from local store)." err ||
  fail "stored phrase line: $(cat err)"
grep -q "Enter the 12-word" err && fail "prompted although the store holds the phrase"
url=$(sed -n 2p err | sed 's/^  //')
[[ $url == "$ZINQ_WEB_URL/cli/auth?session_id="*"&did=$did" ]] || fail "address with did: $url"
[[ $(cat "$BROWSER_LOG") == "$(printf '1\n%s' "$url")" ]] ||
  fail "the address with & did not reach the browser as one argument: $(cat "$BROWSER_LOG")"

# Answers that end the wait.
cases=(
  '[[202, ""], [410, ""]]|authentication session expired — run `zinq login` again'
  '[[500, "boom"]]|unexpected poll response 500: boom'
  '[[200, "{\"walletId\": 5}"]]|failed to parse auth response: '
  '[[200, "not json"]]|failed to parse auth response: '
  '[[200, "{\"walletId\": \"urn:zinq:wallet:nope\", \"walletName\": \"x\"}"]]|invalid wallet ID from auth server: '
)
for row in "${cases[@]}"; do
  start_stub "${row%%|*}"
  login "$phrase"
  expect_rc 1 "answer ${row%%|*}"
  [[ $(tail -n1 err) == "Error: ${row#*|}"* ]] || fail "answer ${row%%|*}: $(tail -n1 err)"
done
stop_stub

# A sign-in base that is not http(s) is printed but no program is started for it.
ZINQ_WEB_URL="file://$work/nowhere" login "$phrase"
expect_rc 1 "file: base"
[[ -e $BROWSER_LOG ]] && fail "a file: address was handed to the browser"
grep -q "^Error: poll request failed: " err || fail "file: base: $(tail -n1 err)"

# logoff: without a session, with one, and --purge with and without the credential entry.
"$zinq" logoff > out 2> err
rc=$?
expect_rc 0 "logoff without a session"
[[ $(cat out) == "No active session." ]] || fail "logoff without a session: $(cat out)"
token_file=".zinq/session/tok-$(printf 'zinq-session-v1' | b3sum --no-names | cut -c1-16)"
mkdir -p .zinq/session
echo "token-1" > "$token_file"
"$zinq" logoff > out 2> err
rc=$?
expect_rc 0 "logoff"
[[ $(cat out) == "Session token removed: $PWD/$token_file" && ! -e $token_file ]] ||
  fail "logoff with a session: $(cat out)"
grep -q "^ZINQ_WALLET=" .env.local || fail "logoff without --purge touched .env.local"
# The wallet's credential-store entry, as the store names it.
credential="$ZINQ_CONFIG_DIR/credentials/$(printf '%s' "$wallet.zinq-wallet" | xxd -p | tr -d '\n')"
mkdir -p -m 700 "$ZINQ_CONFIG_DIR/credentials"
(umask 077 && printf '%s' "$phrase" > "$credential")
echo "token-2" > "$token_file"
"$zinq" logoff --purge > out 2> err
rc=$?
expect_rc 0 "logoff --purge"
[[ $(cat out) == "$(printf 'Session token removed: %s\nSeed phrase removed from OS keychain.\nZINQ_WALLET cleared from .env.local.' "$PWD/$token_file")" ]] ||
  fail "logoff --purge: $(cat out)"
[[ ! -e $credential ]] || fail "the credential entry is still there"
grep -q "ZINQ_WALLET" .env.local && fail "ZINQ_WALLET is still in .env.local"
[[ -s $HOME/.local/state/zinq/wallets.toml ]] || fail "the wallet store lost the wallet"
# No entry: a warning line, and .env.local still cleared.
ZINQ_WALLET="$wallet" "$zinq" logoff --purge > out 2> err
rc=$?
expect_rc 0 "logoff --purge without an entry"
[[ $(sed -n 2p out) == "Warning: "* &&
  $(sed -n 3p out) == "ZINQ_WALLET cleared from .env.local." ]] ||
  fail "no entry: $(cat out)"
ZINQ_WALLET="not-a-urn" "$zinq" logoff --purge > out 2> err
rc=$?
expect_rc 0 "logoff --purge with a bad ZINQ_WALLET"
[[ $(cat out) == "$(printf 'No active session.\nZINQ_WALLET cleared from .env.local.')" ]] ||
  fail "bad ZINQ_WALLET: $(cat out)"
grep -q "invalid ZINQ_WALLET in env during purge" err || fail "no warning: $(cat err)"

if ((failures > 0)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "login and logoff: all cases passed"
