#!/usr/bin/env bash
# The program zinq as a user runs it, under a temporary HOME: exit statuses and texts, the early
# -C, the env files of the working directory (a foreign or world-writable one ignored), the
# active workspace across directories, the help texts against their golden files, and the
# completion scripts checked by the shells that are installed.
#
#   program_test.sh ZINQ GOLDEN_DIR       (ZINQ_UPDATE_GOLDEN=1 rewrites the golden files)
set -u
zinq=$(realpath "$1")
golden=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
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

# run ARGS...: sets $out, $err and $rc.
run() {
  "$zinq" "$@" >"$work/out" 2>"$work/err"
  rc=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

# expect STATUS STDOUT-PATTERN STDERR-PATTERN ARGS...: patterns are bash globs ("" = empty).
expect() {
  local status=$1 out_pattern=$2 err_pattern=$3
  shift 3
  run "$@"
  [[ $rc == "$status" ]] || fail "zinq $*: status $rc, wanted $status (stderr: $err)"
  # shellcheck disable=SC2053
  [[ $out == $out_pattern ]] || fail "zinq $*: stdout '$out' does not match '$out_pattern'"
  # shellcheck disable=SC2053
  [[ $err == $err_pattern ]] || fail "zinq $*: stderr '$err' does not match '$err_pattern'"
}

golden_check() {
  local name=$1 text=$2
  if [[ ${ZINQ_UPDATE_GOLDEN:-0} == 1 ]]; then
    printf '%s' "$text" >"$golden/$name"
    return
  fi
  diff <(printf '%s' "$text") "$golden/$name" >"$work/diff" || { fail "$name differs:"; cat "$work/diff"; }
}

urn=urn:zinq:workspace:6f0c2d7e-1b3a-4c5d-8e9f-0a1b2c3d4e5f
urn2=urn:zinq:workspace:11111111-2222-4333-8444-555555555555

# --- Statuses and texts ---------------------------------------------------------------------
expect 2 "" "*Usage: zinq [[]OPTIONS] SUBCOMMAND*"
expect 0 "*Usage: zinq*Getting started*zinq-host serve*zinq client query*" "" --help
expect 0 "zinq 0.12.3" "" --version
expect 0 "zinq 0.12.3" "" -V
expect 2 "" "*Usage: zinq workspace*create*revoke*" workspace
expect 2 "" "*Usage: zinq client branch*" client branch
expect 2 "" "*Usage: zinq node*" node
expect 2 "" "*70000*" --port 70000 version
expect 2 "" "*--port*" --port five version
expect 2 "" "*--node excludes --host*" --node a --host b version
expect 2 "" "*--verbose excludes --debug*" -v -d version
expect 2 "" "*unrecognized command 'frobnicate'*" frobnicate
expect 0 "No nodes found — nothing to destroy." "" node destroy
bad_ticket="Error: discovery failed: invalid ticket: parse error: invalid ticket: expected value"
bad_ticket+=" at line 1 column 1"
expect 1 "" "$bad_ticket" --ticket "not a ticket" hosts status
# The gateway, custody, host and node groups parse whole lines before their bodies.
expect 0 "No identity manifest found. Run \`zinq install\` first." "" hosts keys
expect 1 "" "$bad_ticket" --ticket "not a ticket" gateways logs -f --tail +5
expect 1 "" "Error: unknown node kind \"router\" (expected \"host\", \"gateway\", or \"zivurerav\")" \
  node list --kind router
expect 2 "" "*Usage: zinq gateway*uninstall*logs*" gateway
expect 2 "" "*Usage: zinq custody*status*gc*offer*" custody
expect 2 "" "*Usage: zinq host*default*logs*" host
expect 2 "" "*--tail: invalid value '-1' for '<TAIL>'*" gateway logs --tail -1
expect 2 "" "*--tail: invalid value '18446744073709551616'*" host logs --tail 18446744073709551616
expect 2 "" "*--user*" gateway status --user
expect 2 "" "*--workspace: invalid value 'myname'*" custody gc --workspace myname
expect 2 "" "*--workspace is required*" custody gc
expect 2 "" "*--name excludes --node-id*" host recover --name a --node-id b
expect 2 "" "*--owner excludes --mine*" node list --owner did:key:z6Mk --mine
# An option's value that looks like -C does not move the directory (there is no directory "x").
expect 1 "" "Error: unknown capability \"-cx\" (expected sparql, cypher, gql, delegation, or branch)" \
  node list --capability -Cx
expect 1 "" "Error: No identity manifest found. Nothing to recover from." host recover --node-id -Cx
expect 0 "*--graph-base <GRAPH_BASE>*--no-stage*" "" upload --help
expect 2 "" "*--workspace: invalid workspace ID: *" upload --workspace urn:zinq:workspace:nope
expect 2 "" "*Usage: zinq install*" install
# After `upgrade`, --version is the upgrade's own option, not the program's version flag.
expect 1 "" "Error: invalid version '1.2.3/x': only letters, digits, '.', '+' and '-' are allowed" upgrade --version 1.2.3/x
expect 0 "No active session." "" logoff
expect 2 "" "*excludes*" install --all --node-only
expect 1 "" "Error: --nodes must be at least 1" install --all --nodes 0
expect 2 "" "*" workspace create positional-name
expect 2 "" "*" workspace set-retention "$urn" On-Demand
expect 2 "" "*" workspace set-retention "$urn" on-demand --idle-ttl -1
expect 2 "" "*" workspace set-retention "$urn" on-demand --idle-ttl 10s
expect 2 "" "*" workspace set-retention "$urn" on-demand --idle-ttl 18446744073709551616
expect 2 "" "*" workspace info urn:zinq:workspace:not-a-uuid
expect 2 "" "*" workspace current extra
expect 2 "" "*" client explain --format json 'ASK {}'
expect 2 "" "*" client query --branch urn:zinq:branch:nope 'ASK {}'
expect 2 "" "*" completions tcsh

# The version text, byte for byte (the program adds the final line break).
"$zinq" version >"$work/version.txt"
printf 'zinq 0.12.3\n  binary version:    0.12.3\n  build number:      282\n  protocol versions: zinq/sparql/1, zinq/cypher/1, zinq/gql/1, zinq/delegation/1, zinq/branch/1, zinq/branch-replication/1, zinq/graph-store/1, zinq/admin/1\n' >"$work/version.want"
cmp -s "$work/version.txt" "$work/version.want" || fail "version text differs: $(cat "$work/version.txt")"
"$zinq" --json --long --node somewhere version >"$work/version2.txt"
cmp -s "$work/version2.txt" "$work/version.want" || fail "version text changes with --json --long --node"

# The hidden aliases are accepted and shown nowhere.
run --help
for alias in hosts gateways nodes tasks workspaces; do
  grep -qE "^ +$alias( |$)" "$work/out" && fail "alias $alias shown in the help"
done
expect 0 "No active workspace." "" workspaces current
# Global options at any depth, after the command's own words.
expect 0 "No active workspace." "" workspace current --json --long -v
expect 2 "" "*--verbose excludes --trace*" -v workspace current -t

# Help texts against their golden files.
run -h
golden_check help_short.txt "$out"
run --help
golden_check help_long.txt "$out"
run workspace --help
golden_check help_workspace.txt "$out"
run client query -h
golden_check help_client_query.txt "$out"
run install --help
golden_check help_install.txt "$out"

# --- The early -C and the env files ---------------------------------------------------------
mkdir -p sub a b
printf 'ZINQ_WORKSPACE=%s\n' "$urn" >sub/.env.local
printf 'ZINQ_WORKSPACE=%s\n' "$urn2" >.env.local
chmod 600 sub/.env.local .env.local
expect 0 "$urn" "" -C sub workspace current
expect 0 "$urn" "" -Csub workspace current
expect 0 "$urn2" "" workspace current
# -vC sub: the early walk finds nothing, so the env files come from here; the command runs in sub.
expect 0 "$urn2" "" -vC sub workspace current
expect 1 "" "Error: Cannot change to directory nowhere: No such file or directory" -C nowhere version
expect 1 "" "Error: Cannot change to directory nowhere: No such file or directory" -vC nowhere version
expect 2 "" "*" version -C
# -C a -C b: b, relative to the start directory.
printf 'ZINQ_WORKSPACE=%s\n' "$urn" >b/.env.local
chmod 600 b/.env.local
expect 0 "$urn" "" -C a -C b workspace current
# After "--", or as an option's value, a "-C..." word is data: the query text never moves the
# directory (there is no directory "x"), and the command goes on to its own refusal.
rm -f .env.local
expect 1 "" "Error: no workspace selected — pass --workspace or run \`zinq workspace use <workspace>\`" client query -- -Cx
expect 1 "" "Error: no workspace selected*" client import --graph -Cx data.nt
# Set variables win over the files.
ZINQ_WORKSPACE=$urn2 "$zinq" -C sub workspace current >"$work/out"
[[ $(cat "$work/out") == "$urn2" ]] || fail "a set ZINQ_WORKSPACE lost to sub/.env.local"
# .env then .env.local: the first file that sets a variable wins.
mkdir -p both
printf 'ZINQ_WORKSPACE=%s\n' "$urn" >both/.env
printf 'ZINQ_WORKSPACE=%s\n' "$urn2" >both/.env.local
chmod 600 both/.env both/.env.local
expect 0 "$urn" "" -C both workspace current

# A file others may write, or one of another user, is skipped with a warning naming it.
mkdir -p open
printf 'ZINQ_WORKSPACE=%s\nZINQ_TICKET=planted\n' "$urn" >open/.env.local
chmod 666 open/.env.local
expect 0 "No active workspace." "warning: ignoring $work/open/.env.local: writable by group or others" -C open workspace current
if [[ $(id -u) == 0 ]]; then
  mkdir -p foreign
  printf 'ZINQ_WORKSPACE=%s\n' "$urn" >foreign/.env.local
  chmod 600 foreign/.env.local
  chown 65534:65534 foreign/.env.local
  expect 0 "No active workspace." "warning: ignoring $work/foreign/.env.local: owned by another user" -C foreign workspace current
else
  echo "skip: the foreign-owner case needs root"
fi

# A value encrypted by the age tool itself is decrypted at start with the user's age identity.
if command -v age >/dev/null && command -v age-keygen >/dev/null; then
  mkdir -p -m 700 "$XDG_CONFIG_HOME/zinq" "$XDG_CONFIG_HOME/zinq/age" sealed
  age-keygen -o "$XDG_CONFIG_HOME/zinq/age/identity.txt" 2>/dev/null
  chmod 600 "$XDG_CONFIG_HOME/zinq/age/identity.txt"
  recipient=$(age-keygen -y "$XDG_CONFIG_HOME/zinq/age/identity.txt")
  printf 'ZINQ_WORKSPACE=ENC[AGE:b64:%s]\n' "$(printf %s "$urn" | age -r "$recipient" | base64 -w0)" >sealed/.env.local
  chmod 600 sealed/.env.local
  expect 0 "$urn" "" -C sealed workspace current
  # A secret's value is decrypted only when a command reads it: one sealed to another key leaves
  # the file's other values in force, and a command that reads no secret never notices it.
  mkdir -p stale
  other=$(age-keygen 2>/dev/null | age-keygen -y)
  printf 'ZINQ_WORKSPACE=%s\nZINQ_STALE_SECRET=ENC[AGE:b64:%s]\n' "$urn" \
    "$(printf x | age -r "$other" | base64 -w0)" >stale/.env.local
  chmod 600 stale/.env.local
  expect 0 "$urn" "" -C stale workspace current
  expect 0 "zinq 0.12.3*" "" -C stale version
else
  echo "skip: age not installed"
fi

# A symbolic link is judged by the file it names: the user's own 0600 file is read.
mkdir -p linked
ln -s "$work/sub/.env.local" linked/.env.local
expect 0 "$urn" "" -C linked workspace current

# --- The active workspace across two directories --------------------------------------------
mkdir -p d1 d2
printf 'OTHER=kept\n' >d1/.env.local
chmod 600 d1/.env.local
expect 0 "Active workspace set to $urn" "" -C d1 workspace use "$urn"
expect 0 "Active workspace set to $urn2" "" -C d1 workspace use "$urn2"
expect 0 "$urn2" "" -C d1 workspace current
expect 0 "No active workspace." "" -C d2 workspace current
[[ $(grep -c '^ZINQ_WORKSPACE=' d1/.env.local) == 1 ]] || fail "d1/.env.local holds ZINQ_WORKSPACE more than once"
grep -q '^OTHER=kept$' d1/.env.local || fail "d1/.env.local lost its other entry"
[[ $(stat -c %a d1/.env.local) == 600 ]] || fail "d1/.env.local is not 0600"
# An empty value counts as none.
mkdir -p d3
printf 'ZINQ_WORKSPACE=\n' >d3/.env.local
chmod 600 d3/.env.local
expect 0 "No active workspace." "" -C d3 workspace current

# --- Completions ----------------------------------------------------------------------------
for shell in bash zsh fish elvish powershell; do
  run completions "$shell"
  [[ $rc == 0 && -n $out && -z $err ]] || fail "completions $shell: status $rc, stderr '$err'"
  printf '%s\n' "$out" >"$work/completion.$shell"
done
bash -n "$work/completion.bash" || fail "bash -n rejects the bash script"
if command -v zsh >/dev/null; then zsh -n "$work/completion.zsh" || fail "zsh -n rejects the zsh script"; else echo "skip: zsh not installed"; fi
if command -v fish >/dev/null; then fish --no-execute "$work/completion.fish" || fail "fish rejects its script"; else echo "skip: fish not installed"; fi
if command -v elvish >/dev/null; then elvish -compileonly "$work/completion.elvish" || fail "elvish rejects its script"; else echo "skip: elvish not installed"; fi
if command -v pwsh >/dev/null; then
  pwsh -NoProfile -Command "\$null = [System.Management.Automation.Language.Parser]::ParseFile('$work/completion.powershell', [ref]\$null, [ref]\$e); if (\$e.Count) { exit 1 }" \
    || fail "pwsh rejects its script"
else
  echo "skip: pwsh not installed"
fi
# Sourced, bash completes as a user would.
complete_words() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _zinq; printf "%s\n" "${COMPREPLY[@]}"' _ "$work/completion.bash" "$@"
}
[[ $(complete_words zinq works) == workspace ]] || fail "bash completes 'zinq works' to '$(complete_words zinq works)'"
[[ $(complete_words zinq workspace set-) == set-retention ]] || fail "bash: 'zinq workspace set-' gave '$(complete_words zinq workspace set-)'"
[[ $(complete_words zinq workspaces ren) == rename ]] || fail "bash: the alias path 'zinq workspaces ren' gave '$(complete_words zinq workspaces ren)'"
[[ $(complete_words zinq client query --form) == --format ]] || fail "bash: 'zinq client query --form' gave '$(complete_words zinq client query --form)'"
[[ $(complete_words zinq workspace list --js) == --json ]] || fail "bash: globals at depth: '$(complete_words zinq workspace list --js)'"

if ((failures > 0)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "all program checks passed"
