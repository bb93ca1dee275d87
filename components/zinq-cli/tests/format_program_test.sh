#!/usr/bin/env bash
# `zinq format` as a user runs it: the SPARQL text as the argument, in a file, piped on standard
# input, and no input at all on a terminal (which must fail at once instead of waiting); the
# error texts of a text that does not parse, a directory, a file that is not UTF-8, a file
# whose read fails.
#
#   format_program_test.sh ZINQ
set -u
zinq=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
mkdir -p "$HOME"
unset ZINQ_TICKET ZINQ_WORKSPACE ZINQ_LOG
cd "$work" || exit 1
failures=0
python=/usr/bin/python3

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# check NAME STATUS EXPECTED-STDOUT-FILE EXPECTED-STDERR: after a run that wrote out, err, rc.
check() {
  local name=$1 status=$2 stdout_file=$3 stderr_text=$4
  [[ $(cat rc) == "$status" ]] || fail "$name: status $(cat rc), wanted $status (stderr: $(cat err))"
  cmp -s out "$stdout_file" || fail "$name: stdout differs: $(od -c out | head -20)"
  [[ $(cat err) == "$stderr_text" ]] || fail "$name: stderr '$(cat err)', wanted '$stderr_text'"
}

printf '%s' "prefix foaf: <urn:ex:foaf#> prefix ex: <urn:ex:> select distinct ?name ?mbox where { ?p a foaf:Person ; foaf:name ?name , ?alt . optional { ?p foaf:mbox ?mbox } filter(?name != 'x') } order by desc(?name) limit 10" >query.rq
cat >expected <<'TEXT'
PREFIX foaf: <urn:ex:foaf#>
PREFIX ex:   <urn:ex:>

SELECT DISTINCT ?name ?mbox WHERE {
  ?p a foaf:Person ;
    foaf:name ?name , ?alt .
  OPTIONAL {
    ?p foaf:mbox ?mbox .
  }
  FILTER(?name != 'x')
}
ORDER BY DESC(?name)
LIMIT 10
TEXT
: >empty

# The three sources give the same bytes.
"$zinq" format "$(cat query.rq)" >out 2>err </dev/null; echo $? >rc
check "argument" 0 expected ""
"$zinq" format query.rq >out 2>err </dev/null; echo $? >rc
check "file" 0 expected ""
cat query.rq | "$zinq" format >out 2>err; echo $? >rc
check "stdin" 0 expected ""

# Errors: status 1, nothing on stdout, the one error text.
"$zinq" format 'SELECT * WHERE { ?s ?p ?o } LIMIT' >out 2>err </dev/null; echo $? >rc
check "parse error" 1 empty "Error: unexpected end of input at line 1, column 34: expected integer"
mkdir some.rq
"$zinq" format some.rq >out 2>err </dev/null; echo $? >rc
[[ $(cat rc) == 1 && ! -s out && $(cat err) == "Error: unexpected "*"at line 1, column 1"* ]] ||
  fail "a directory is taken as SPARQL text: status $(cat rc), stderr '$(cat err)'"
printf 'SELECT * { ?s ?p "\xff" }' >latin.rq
"$zinq" format latin.rq >out 2>err </dev/null; echo $? >rc
check "file not UTF-8" 1 empty "Error: Failed to read latin.rq: the text is not valid UTF-8"
"$zinq" format <latin.rq >out 2>err; echo $? >rc
check "stdin not UTF-8" 1 empty "Error: Failed to read stdin: the text is not valid UTF-8"
"$zinq" format >out 2>err </dev/null; echo $? >rc
check "empty stdin" 1 empty "Error: unexpected end of input at line 1, column 1: expected query or update keyword"
if [[ $(id -u) != 0 ]]; then
  cp query.rq locked.rq && chmod 000 locked.rq
  "$zinq" format locked.rq >out 2>err </dev/null; echo $? >rc
  check "unreadable file" 1 empty "Error: Failed to read locked.rq: Permission denied"
fi
# A file that opens but fails when read: /proc/self/mem is a regular file whose first page is
# never mapped, so its first read fails with EIO: a read error like any other.
if [[ -f /proc/self/mem ]]; then
  "$zinq" format /proc/self/mem >out 2>err </dev/null; echo $? >rc
  check "read error" 1 empty "Error: Failed to read /proc/self/mem: Input/output error"
fi

# No argument with a terminal on standard input: the no-input error at once. The terminal is a
# pseudo-terminal held open by the parent, so a command that waited for input would never end;
# the parent gives up after a minute (a hang guard, not a timing check) and kills it by its PID.
"$python" - "$zinq" >tty_out <<'PY'
import os, pty, select, signal, sys
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], [sys.argv[1], "format"])
data = b""
while True:
    ready, _, _ = select.select([fd], [], [], 60)
    if not ready:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        print("hung")
        sys.exit(0)
    try:
        chunk = os.read(fd, 4096)
    except OSError:
        break
    if not chunk:
        break
    data += chunk
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status))
print(data.decode().replace("\r\n", "\n").strip())
PY
[[ $(cat tty_out) == $'1\nError: No input provided. Pass a SPARQL string, file path, or pipe via stdin.' ]] ||
  fail "no input on a terminal: $(cat tty_out)"

if ((failures > 0)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "all format program checks passed"
