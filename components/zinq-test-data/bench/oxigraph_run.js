// Loads an N-Triples file into an in-memory oxigraph Store and runs the query files the way
// lubm_bench --run does (warm-ups untimed, then timed runs; the median reported), printing the
// same lines: "load <seconds> <quads>", "query <name> <median seconds> <rows> <min seconds>",
// "rss <peak MiB>". Usage: node oxigraph_run.js DATA WARMUPS RUNS QUERY_FILE...
'use strict';
const fs = require('fs');
const path = require('path');
const oxigraph = require('oxigraph');

const [data, warmups, runs, ...queries] = process.argv.slice(2);
const seconds = (start) => Number(process.hrtime.bigint() - start) / 1e9;

const store = new oxigraph.Store();
const start = process.hrtime.bigint();
const text = fs.readFileSync(data, 'utf8');
try {
  store.load(text, { format: 'application/n-triples' });
} catch (error) {
  // Older releases take the media type as the second argument.
  store.load(text, 'application/n-triples');
}
console.log(`load ${seconds(start).toFixed(6)} ${store.size}`);

for (const file of queries) {
  const query = fs.readFileSync(file, 'utf8');
  const times = [];
  let rows = 0;
  for (let i = 0; i < Number(warmups) + Number(runs); ++i) {
    const runStart = process.hrtime.bigint();
    rows = store.query(query).length;
    if (i >= Number(warmups)) times.push(seconds(runStart));
  }
  times.sort((a, b) => a - b);
  const mid = times.length >> 1;
  const median = times.length % 2 ? times[mid] : (times[mid - 1] + times[mid]) / 2;
  console.log(`query ${path.basename(file, '.rq')} ${median.toFixed(6)} ${rows} ${times[0].toFixed(6)}`);
}
console.log(`rss ${(process.resourceUsage().maxRSS / 1024).toFixed(1)}`);
