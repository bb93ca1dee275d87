#!/usr/bin/env node
// Differential check of accept/reject against the npm package sparqljs, an outside oracle.
//
// Usage: node sparqljs_differential.js <parse_sparql_files tool> <dir>...
//   The tool (built from scripts/parse_sparql_files.cpp) prints "OK\t<file>" or
//   "ERR\t<file>\t<error>" per file; this script parses the same .rq/.ru files with sparqljs
//   and prints every file on which the two disagree, then the counts.
// sparqljs is found through NODE_PATH or a node_modules folder above the working directory;
// install it outside the tree (npm install --prefix /tmp/sparqljs-oracle sparqljs). Not part of
// `make test`.
'use strict';

const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { Parser } = require('sparqljs');

function sparqlFiles(dir) {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...sparqlFiles(full));
    else if (/\.(rq|ru)$/.test(entry.name)) out.push(full);
  }
  return out;
}

const [tool, ...dirs] = process.argv.slice(2);
if (!tool || dirs.length === 0) {
  console.error('usage: sparqljs_differential.js <parse_sparql_files> <dir>...');
  process.exit(2);
}
const files = dirs.flatMap(sparqlFiles).sort();
const ours = new Map();
for (const line of execFileSync(tool, files, { maxBuffer: 1 << 28 }).toString().split('\n')) {
  if (!line) continue;
  const [verdict, file, error] = line.split('\t');
  ours.set(file, { accepted: verdict === 'OK', error: error || '' });
}

const counts = { agree: 0, onlyOurs: 0, onlySparqljs: 0 };
for (const file of files) {
  let theirs = true;
  let theirError = '';
  try {
    // A fresh parser per file (sparqljs keeps prefixes and blank-node labels between calls),
    // with the file's own IRI as the base the suites' relative IRIs need.
    new Parser({ sparqlStar: true, baseIRI: 'file://' + path.resolve(file) }).parse(fs.readFileSync(file, 'utf8'));
  } catch (e) {
    theirs = false;
    theirError = String(e.message).split('\n')[0];
  }
  const mine = ours.get(file);
  if (mine.accepted === theirs) {
    counts.agree++;
  } else if (mine.accepted) {
    counts.onlyOurs++;
    console.log(`accepted by zinq only\t${file}\t${theirError}`);
  } else {
    counts.onlySparqljs++;
    console.log(`accepted by sparqljs only\t${file}\t${mine.error}`);
  }
}
console.log(`agree: ${counts.agree}, accepted by zinq only: ${counts.onlyOurs}, ` +
            `accepted by sparqljs only: ${counts.onlySparqljs}`);
