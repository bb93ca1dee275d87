# shellcheck shell=bash
# What the main road's fault and error tests share, sourced after they set `build` and `root`:
# the tools they need (skipping without them), the road set up in a temporary directory (the
# programs stopped and the directory removed on exit), and their helpers: fail (with what ran
# and the programs' logs), ok, count, rapper_count and expect_error.
PY=/usr/bin/python3
command -v rapper >/dev/null || { echo "skipped: rapper is not installed"; exit 77; }
"$PY" -c 'import rdflib' 2>/dev/null || { echo "skipped: python3-rdflib is missing"; exit 77; }
source "$root/scripts/demo/main_road.sh"

tmp=$(mktemp -d)
upid=
trap '[ -n "$upid" ] && { kill -9 "$upid" 2>/dev/null; wait "$upid" 2>/dev/null; }; road_cleanup; rm -rf "$tmp"' EXIT
road_init "$build" "$tmp/road" >/dev/null || { echo "FAIL: setting up"; exit 1; }
(( ${#ROAD_MISSING[@]} == 0 )) || { echo "FAIL: not built: ${ROAD_MISSING[*]}"; exit 1; }
sample=$root/scripts/demo/data/campus.ttl
queries=$root/scripts/demo/queries
steps=$ROAD_DIR/steps
log=$tmp/log
fail() {
  echo "FAIL: $*"
  echo "--- what ran"; sed 's/\x1b\[[0-9;]*m//g' "$log" | tail -60
  for f in "$ROAD_DIR"/logs/*; do [ -f "$f" ] && { echo "--- $f"; tail -15 "$f" | sed 's/\x1b\[[0-9;]*m//g'; }; done
  exit 1
}
ok() { road_run "$@" >>"$log" 2>&1 || fail "$2 ${3:-} exited with $(cat "$steps/$1.status")"; }
count() {  # count LABEL [FILTER]: the triples the active workspace holds
  ok "$1" zinq client query --format tsv "SELECT (COUNT(*) AS ?n) WHERE { ?s ?p ?o ${2:-} }"
  sed -n 2p "$steps/$1.out"
}
# The large file's own triples: its subjects are all departments' (the upload's statistics are
# triples of the workspace too).
of_large='FILTER(STRSTARTS(STR(?s), "http://www.Department"))'

rapper_count() { rapper -i "$(road_syntax "$1")" -c "$1" 2>&1 | sed -n 's/^rapper: Parsing returned \([0-9]*\) triples$/\1/p'; }
# expect_error LABEL FRAGMENT WORDS...: a non-zero exit whose last line holds FRAGMENT (an
# upload: any line of its report) and whose output has no other line unless the command is an
# upload (its progress lines) or the node (its log).
expect_error() {
  local label=$1 fragment=$2; shift 2
  road_run "$label" "$@" >>"$log" 2>&1 && fail "$label: $* succeeded"
  cat "$steps/$label.err" "$steps/$label.out" | road_plain /dev/stdin | grep -v '^$' >"$tmp/$label.lines"
  if [[ $label == upload* ]]; then  # the file's own line of the upload's report names the reason
    grep -qF -- "$fragment" "$tmp/$label.lines" || fail "$label: no line is about \"$fragment\": $(cat "$tmp/$label.lines")"
  else
    grep -qF -- "$fragment" <(tail -1 "$tmp/$label.lines") || fail "$label: the last line is not about \"$fragment\": $(cat "$tmp/$label.lines")"
  fi
  [[ $label == upload* || $label == serve* || $label == query-no-node ]] || [ "$(wc -l <"$tmp/$label.lines")" = 1 ] || fail "$label: more than one line: $(cat "$tmp/$label.lines")"
  echo "$label: $(tail -1 "$tmp/$label.lines")"
}
