#!/usr/bin/env bash
# The forced-exit watcher: a second SIGINT during the graceful shutdown ends the process with
# status 1 and the warning; one SIGINT lets the shutdown finish with status 0.
# Usage: forced_exit_test.sh <watcher-probe>
set -u
probe=$1
tmp=$(mktemp -d)
pid=
cleanup() { [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

wait_for() {  # wait_for <word> <file>
  for _ in $(seq 200); do grep -qx "$1" "$2" && return 0; sleep 0.05; done
  fail "no '$1' in $(cat "$2")"
}

for interrupts in 2 1; do
  mkfifo "$tmp/in.$interrupts"
  "$probe" <"$tmp/in.$interrupts" >"$tmp/out.$interrupts" 2>"$tmp/err.$interrupts" &
  pid=$!
  exec 3>"$tmp/in.$interrupts"
  wait_for ready "$tmp/out.$interrupts"
  kill -INT "$pid"
  wait_for watching "$tmp/out.$interrupts"
  if [ "$interrupts" = 2 ]; then
    kill -INT "$pid"
    for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  fi
  exec 3>&-
  wait "$pid"
  status=$?
  pid=
  if [ "$interrupts" = 2 ]; then
    [ "$status" = 1 ] || fail "two interrupts: status $status"
    grep -q "hard shutdown — forcing exit" "$tmp/err.2" || fail "no warning: $(cat "$tmp/err.2")"
    ! grep -q "graceful shutdown complete" "$tmp/out.2" || fail "the shutdown went on"
  else
    [ "$status" = 0 ] || fail "one interrupt: status $status"
    grep -qx "graceful shutdown complete" "$tmp/out.1" || fail "no graceful end"
  fi
done
echo ok
