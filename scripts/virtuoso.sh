# shellcheck shell=bash
# Virtuoso beside zinq, for the bench comparisons that source this file: a fresh database in a
# directory of the caller's, both listeners on 127.0.0.1 only, queries sent to its SPARQL
# endpoint over HTTP (CSV results), the server stopped by its process id.
#
# start_virtuoso DIR: writes DIR/virtuoso.ini, starts virtuoso-t in the foreground of a child
# and waits for "Server online"; sets virtuoso_pid, virtuoso_sql_port, virtuoso_endpoint and
# virtuoso_password (VIRTUOSO_DBA_PASSWORD, else the fresh database's "dba"). stop_virtuoso
# stops it by its pid (callers' EXIT traps kill "$virtuoso_pid" too). virtuoso_sql SQL runs SQL
# as the administrator. virtuoso_query_runs W R OUT QUERY... appends one line per query to OUT,
# "query <name> <median seconds> <rows> <min seconds>", from W untimed and R timed runs.
# run_virtuoso DOC W R OUT DIR QUERY...: DOC loaded by the bulk loader and checkpointed, then
# the queries; OUT also gets "load <seconds> <quads>" first and "rss <peak MiB>" last.
# virtuoso_insert_batches DATA OUT DIR: the N-Triples file DATA posted as SPARQL INSERT DATA
# updates of 10,000 triples (fewer when Virtuoso refuses that size) by its "SPARQL" user,
# granted SPARQL_UPDATE for this, the batch files kept in DIR; OUT gets
# "insert <seconds> <triples sent> <triples stored> <batch size>".
# virtuoso_statements DIR DATA W R OUT QUERY...: a fresh instance in DIR, DATA posted by
# virtuoso_insert_batches, then virtuoso_query_runs of the queries, all into OUT (left empty,
# with a line saying so, when Virtuoso is not installed).
# virtuoso_bulk_load DIR DATA PARTS OUT: a fresh instance in DIR, the N-Triples file DATA (cut
# in PARTS at line ends) loaded by PARTS bulk loaders side by side into <urn:zinq:bench:lubm>,
# then checkpointed; OUT gets "bulk <seconds> <CPU seconds> <peak RSS MiB> <triples stored>
# <database bytes>" ("-" for a count it did not answer), the seconds from the loaders' start
# to the checkpoint's end. The instance is stopped and DIR removed after.

virtuoso_pid=${virtuoso_pid:-}

seconds_of() {  # command... : wall seconds of one run, its output dropped
  local start end
  start=$(date +%s.%N)
  "$@" > /dev/null
  end=$(date +%s.%N)
  LC_ALL=C awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }'
}

median_of() {  # seconds... -> the median
  printf '%s\n' "$@" | sort -g | LC_ALL=C awk '{ t[NR] = $1 } END {
    if (NR % 2) m = t[(NR + 1) / 2]; else m = (t[NR / 2] + t[NR / 2 + 1]) / 2; printf "%.6f %.6f", m, t[1] }'
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start_virtuoso() {  # dir
  local dir=$1 http_port
  rm -rf "$dir"; mkdir -p "$dir"
  virtuoso_sql_port=$(free_port); http_port=$(free_port)
  # A fresh database starts with the administrator password "dba"; the instance listens on
  # 127.0.0.1 only and lives as long as this run. Set VIRTUOSO_DBA_PASSWORD for another one.
  virtuoso_password=${VIRTUOSO_DBA_PASSWORD:-dba}
  cat > "$dir/virtuoso.ini" <<INI
[Database]
DatabaseFile = $dir/virtuoso.db
ErrorLogFile = $dir/virtuoso.log
LockFile = $dir/virtuoso.lck
TransactionFile = $dir/virtuoso.trx
xa_persistent_file = $dir/virtuoso.pxa
FileExtend = 200
Striping = 0
TempStorage = TempDatabase
[TempDatabase]
DatabaseFile = $dir/virtuoso-temp.db
TransactionFile = $dir/virtuoso-temp.trx
Striping = 0
[Parameters]
ServerPort = 127.0.0.1:$virtuoso_sql_port
DirsAllowed = $dir
NumberOfBuffers = 340000
MaxDirtyBuffers = 250000
CheckpointInterval = 0
[HTTPServer]
ServerPort = 127.0.0.1:$http_port
ServerRoot = $dir
MaxClientConnections = 4
[SPARQL]
ResultSetMaxRows = 100000000
MaxQueryExecutionTime = 600
MaxQueryCostEstimationTime = 0
INI
  virtuoso-t +foreground +configfile "$dir/virtuoso.ini" > "$dir/server.out" 2>&1 &
  virtuoso_pid=$!
  local tries=0
  until grep -q "Server online" "$dir/server.out" 2> /dev/null; do
    sleep 0.5; tries=$((tries + 1))
    if [ "$tries" -gt 240 ] || ! kill -0 "$virtuoso_pid" 2> /dev/null; then
      echo "virtuoso did not start:"; tail -5 "$dir/server.out"; stop_virtuoso; return 1
    fi
  done
  virtuoso_endpoint="http://127.0.0.1:$http_port/sparql"
}

stop_virtuoso() {
  [ -n "$virtuoso_pid" ] || return 0
  kill "$virtuoso_pid" 2> /dev/null || true
  wait "$virtuoso_pid" 2> /dev/null || true
  virtuoso_pid=""
}

virtuoso_sql() {  # sql
  isql-vt "127.0.0.1:$virtuoso_sql_port" dba "$virtuoso_password" exec="$1"
}

virtuoso_query_runs() {  # warmups runs out query...
  local w=$1 r=$2 out=$3; shift 3
  local q
  for q in "$@"; do
    local rows times=()
    rows=$(curl -s -H 'Accept: text/csv' --data-urlencode "query@$q" "$virtuoso_endpoint" | wc -l)
    for i in $(seq 1 $((w + r))); do
      local t
      t=$(curl -s -o /dev/null -w '%{time_total}' -H 'Accept: text/csv' --data-urlencode "query@$q" "$virtuoso_endpoint")
      [ "$i" -gt "$w" ] && times+=("$t")
    done
    echo "query $(basename "$q" .rq) $(median_of "${times[@]}" | awk '{ print $1 }') $((rows - 1)) $(median_of "${times[@]}" | awk '{ print $2 }')" >> "$out"
  done
}

run_virtuoso() {  # doc warmups runs out dir query...
  local doc=$1 w=$2 r=$3 out=$4 dir=$5; shift 5
  start_virtuoso "$dir" || return 1
  ln "$doc" "$dir/data.nt" 2> /dev/null || cp "$doc" "$dir/data.nt"
  local load_s quads
  # The bulk loader reads the file, then the checkpoint makes the load durable.
  load_s=$(seconds_of virtuoso_sql "ld_dir('$dir', 'data.nt', 'urn:zinq:bench:lubm'); rdf_loader_run(); checkpoint;")
  quads=$(curl -s -H 'Accept: text/csv' --data-urlencode \
    'query=SELECT (COUNT(*) AS ?n) WHERE { GRAPH <urn:zinq:bench:lubm> { ?s ?p ?o } }' "$virtuoso_endpoint" | tail -1)
  echo "load $load_s $quads" > "$out"
  virtuoso_query_runs "$w" "$r" "$out" "$@"
  echo "rss $(awk '/VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$virtuoso_pid/status")" >> "$out"
  stop_virtuoso
}

virtuoso_insert_batches() {  # data out dir
  local data=$1 out=$2 dir=$3
  local triples batch refused start end status stored b u
  virtuoso_sql 'grant SPARQL_UPDATE to "SPARQL";' > /dev/null
  # Virtuoso's SPARQL compiler runs out of memory on INSERT DATA texts of 10,000 triples
  # ("SP030 ... memory exhausted"): the batch is halved until it takes them, and the size it
  # took is printed beside its rate.
  triples=$(grep -v '^#' "$data" | grep -cv '^$')
  batch=10000
  while :; do
    virtuoso_sql 'SPARQL CLEAR GRAPH <urn:zinq:bench:lubm>;' > /dev/null
    rm -rf "$dir"; mkdir -p "$dir"
    grep -v '^#' "$data" | grep -v '^$' | split -l "$batch" -d -a 5 - "$dir/b"
    for b in "$dir"/b*; do
      { echo 'INSERT DATA { GRAPH <urn:zinq:bench:lubm> {'; cat "$b"; echo '} }'; } > "$b.ru"
      rm "$b"
    done
    refused=""
    start=$(date +%s.%N)
    for u in "$dir"/b*.ru; do
      status=$(curl -s -o "$dir/update.out" -w '%{http_code}' --data-urlencode "update@$u" "$virtuoso_endpoint")
      if [ "$status" != 200 ]; then refused="HTTP $status: $(head -c 200 "$dir/update.out" | tr '\n' ' ')"; break; fi
    done
    end=$(date +%s.%N)
    [ -n "$refused" ] || break
    echo "virtuoso refused a batch of $batch triples ($refused)"
    batch=$((batch / 2))
    if [ "$batch" -lt 500 ]; then echo "virtuoso took no batch size tried"; break; fi
  done
  stored=$(curl -s -H 'Accept: text/csv' --data-urlencode \
    'query=SELECT (COUNT(*) AS ?n) WHERE { GRAPH <urn:zinq:bench:lubm> { ?s ?p ?o } }' "$virtuoso_endpoint" | tail -1)
  echo "insert $(LC_ALL=C awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }') $triples $stored $batch" >> "$out"
}

virtuoso_statements() {  # dir data warmups runs out query...
  local dir=$1 data=$2 w=$3 r=$4 out=$5; shift 5
  : > "$out"
  if ! command -v virtuoso-t > /dev/null || ! command -v isql-vt > /dev/null || ! command -v curl > /dev/null; then
    echo "virtuoso not installed (Debian package virtuoso-opensource)"
    return 0
  fi
  start_virtuoso "$dir" || return 0
  virtuoso_insert_batches "$data" "$out" "$dir-batches"
  virtuoso_query_runs "$w" "$r" "$out" "$@"
  stop_virtuoso
}

virtuoso_bulk_load() {  # dir data parts out
  local dir=$1 data=$2 parts=$3 out=$4
  start_virtuoso "$dir" || return 1
  mkdir -p "$dir/data"
  if [ "$parts" -gt 1 ]; then
    split -n "l/$parts" -d "$data" "$dir/data/part"
    local f
    for f in "$dir/data/part"*; do mv "$f" "$f.nt"; done
  else
    ln -s "$(realpath "$data")" "$dir/data/part0.nt"
  fi
  virtuoso_sql "ld_dir('$dir/data', '*.nt', 'urn:zinq:bench:lubm');" > /dev/null
  local cpu0 start end pids=() _i
  cpu0=$(awk '{ print $14 + $15 }' "/proc/$virtuoso_pid/stat")
  start=$(date +%s.%N)
  for _i in $(seq 1 "$parts"); do
    virtuoso_sql "rdf_loader_run();" > /dev/null &
    pids+=($!)
  done
  wait "${pids[@]}"
  virtuoso_sql "checkpoint;" > /dev/null
  end=$(date +%s.%N)
  local cpu rss count
  cpu=$(awk -v c0="$cpu0" -v hz="$(getconf CLK_TCK)" '{ printf "%.1f", ($14 + $15 - c0) / hz }' \
    "/proc/$virtuoso_pid/stat")
  rss=$(awk '/VmHWM/ { printf "%.0f", $2 / 1024 }' "/proc/$virtuoso_pid/status")
  count=$(virtuoso_sql "SPARQL SELECT COUNT(*) FROM <urn:zinq:bench:lubm> WHERE { ?s ?p ?o };" \
    2> /dev/null | awk '/^[0-9]+ *$/ { print $1; exit }')
  echo "bulk $(LC_ALL=C awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }')" \
    "$cpu $rss ${count:--} $(stat -c %s "$dir/virtuoso.db")" > "$out"
  stop_virtuoso
  rm -rf "$dir"
}
