#!/usr/bin/env bash
# `zinq install --user` as a user runs it (user services, also under root), under a temporary HOME with a
# stand-in `systemctl` first on PATH that records its calls and keeps unit state in files; the
# programs it installs are stand-ins whose `init` prints an identity. The real systemctl is never
# reached. The unit written is checked with `systemd-analyze verify` where that is installed.
#
#   install_program_test.sh ZINQ
set -u
zinq=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/xdg" XDG_RUNTIME_DIR="$work/run"
export ZINQ_CONFIG_DIR="$work/config" ZINQ_DATA_DIR="$work/data"
unset ZINQ_TICKET ZINQ_WORKSPACE ZINQ_LOG ZINQ_NODE ZINQ_NODE_SECRET
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$work/fake" "$work/bin" "$work/state" "$work/cwd"
chmod 700 "$XDG_RUNTIME_DIR"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

cat >"$work/fake/systemctl" <<FAKE
#!/usr/bin/env bash
echo "\$*" >>"$work/systemctl.log"
[[ \$1 == --user ]] || { echo "not a user call" >&2; exit 9; }
shift
state="$work/state"
case "\$1" in
  daemon-reload) exit 0 ;;
  show)
    unit=\${@: -1}
    load=not-found active=inactive
    [[ -e \$state/\$unit ]] && load=loaded
    [[ -e \$state/\$unit.active ]] && active=active
    if [[ \$4 == --value ]]; then
      [[ \$3 == LoadState ]] && echo \$load || echo \$active
    else
      printf 'LoadState=%s\nActiveState=%s\n' \$load \$active
    fi ;;
  enable) touch "\$state/\$2" ;;
  start)
    [[ -e \$state/\$2 ]] || { echo "Unit \$2 not found." >&2; exit 5; }
    touch "\$state/\$2.active"
    # The custodian, once up, serves its discovery socket (a moment after the start).
    if [[ \$2 == zinq-zivurerav-* ]]; then
      mkdir -p -m 700 "$XDG_RUNTIME_DIR/zinq"
      sock="$XDG_RUNTIME_DIR/zinq/zinq.\${2#zinq-zivurerav-}"
      bind='import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])'
      ( sleep 0.6; /usr/bin/python3 -c "\$bind" "\${sock%.service}.zivurerav" ) >/dev/null 2>&1 &
    fi ;;
  stop) rm -f "\$state/\$2.active" ;;
  disable) rm -f "\$state/\$2" ;;
  *) echo "unexpected: \$*" >&2; exit 1 ;;
esac
FAKE
chmod 755 "$work/fake/systemctl"

did="did:key:z6MkkQLV92bJ9Frad3fq3yWJzQqc6dpbE4rJWVaRjKCC2wRf"
key=${did#did:key:}
# The journal of the started custodian: the line it logs once it serves.
cat >"$work/fake/journalctl" <<FAKE
#!/bin/sh
echo "INFO zivurerav ready \xE2\x80\x94 listening on zinq/custody/1 node_id=$did"
FAKE
chmod 755 "$work/fake/journalctl"
cp "$zinq" "$work/bin/zinq"
for program in zinq-host zinq-zivurerav; do
  cat >"$work/bin/$program" <<PROGRAM
#!/bin/sh
# A stand-in: its init reports the identity and where it ran.
if [ "\$1" = init ]; then
  pwd >"$work/$program.cwd"
  printf '%s\n' "\${ZINQ_NODE_SECRET-none}" >"$work/$program.secret"
  printf '{"node_id":"$did","key_id":"$key","name":"calm-otter"}\n'
  exit 0
fi
echo "binary version: 0.12.3"; echo "build number: 282"
PROGRAM
  chmod 755 "$work/bin/$program"
done

cd "$work/cwd" || exit 1
PATH="$work/fake:$PATH" ZINQ_NODE_SECRET=leaked "$zinq" install --user --custodian-only \
  --binaries "$work/bin" >"$work/out" 2>"$work/err"
rc=$?
out=$(cat "$work/out")
[[ $rc == 0 ]] || fail "install: status $rc: $(cat "$work/err")"
[[ $out == *$'\nInstalled systemd zivurerav service (user mode):'* ]] || fail "install said: $out"
# The install waits for the custodian's discovery socket before it goes on.
checked=$'Verifying services started...\n  calm-otter (zinq-zivurerav): healthy\n'
[[ $out == "Waiting for custodian to start..."*$' ready.\n'"$checked"* ]] ||
  fail "socket wait and start check: $out"
[[ -S $XDG_RUNTIME_DIR/zinq/zinq.$key.zivurerav ]] || fail "the stand-in made no socket"
[[ $out == *"zinq-zivurerav-$key"* ]] || fail "no service name in: $out"

unit="$XDG_CONFIG_HOME/systemd/user/zinq-zivurerav-$key.service"
[[ -f $unit ]] || fail "no unit file at $unit"
installed="$HOME/.local/lib/zinq/zinq-zivurerav"
[[ -x $installed ]] || fail "not installed: $installed"
[[ $(stat -c %a "$installed") == 755 ]] || fail "mode of $installed: $(stat -c %a "$installed")"
[[ -e $HOME/.local/lib/zinq/zinq ]] || fail "the client was not installed"
grep -qx "ExecStart=$installed serve --data-dir $work/data/zivurerav" "$unit" ||
  fail "ExecStart in $unit: $(grep ExecStart "$unit")"
grep -qxF "Environment=\"ZINQ_DATA_DIR=$work/data\"" "$unit" ||
  fail "the unit does not say where the data lies: $(grep Environment "$unit")"
[[ $(cat "$work/zinq-zivurerav.cwd") == "$work/data/zivurerav" ]] ||
  fail "init ran in $(cat "$work/zinq-zivurerav.cwd")"
[[ $(cat "$work/zinq-zivurerav.secret") == none ]] || fail "init saw the shell's node secret"
for call in "--user enable zinq-zivurerav-$key.service" \
  "--user start zinq-zivurerav-$key.service"; do
  grep -qxF -- "$call" "$work/systemctl.log" || fail "systemctl never ran: $call"
done
# enable has systemd reload its units itself: a daemon-reload of the install's own is one
# process (and one reload of the whole manager) too many.
grep -q -- "daemon-reload" "$work/systemctl.log" &&
  fail "a daemon-reload beside enable: $(cat "$work/systemctl.log")"
# The unit is asked about once, before anything is written for it.
asked="--user show -p LoadState -p ActiveState zinq-zivurerav-$key.service"
[[ $(grep -c -- " show " "$work/systemctl.log") == 1 &&
   $(head -n 1 "$work/systemctl.log") == "$asked" ]] ||
  fail "systemctl calls: $(cat "$work/systemctl.log")"
[[ -e $work/state/zinq-zivurerav-$key.service.active ]] || fail "the service was not started"

if command -v systemd-analyze >/dev/null; then
  verify=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $verify"
  [[ -z $verify ]] || fail "systemd-analyze verify warned: $verify"
else
  echo "note: systemd-analyze is not installed; the unit file is not verified"
fi

# Again: the service exists, the summary is still given and nothing new is started.
PATH="$work/fake:$PATH" "$zinq" install --user --custodian-only --binaries "$work/bin" >"$work/out" 2>&1 ||
  fail "second install: $(cat "$work/out")"
# The socket is there already: nothing is waited for.
grep -q "Waiting for custodian" "$work/out" && fail "second install waited: $(cat "$work/out")"

[[ $failures == 0 ]] || exit 1
echo "ok"
