#!/usr/bin/env node
// The sparqljs side of compare.sh: parse and generate (sparqljs Parser then Generator) over the
// files of a list, in this one process.
//   --filter LIST   prints the listed files that sparqljs parses and generates
//   --time LIST     prints "us_per_statement <x> statements <n>", best of several passes
'use strict';

const fs = require('fs');
const { Parser, Generator } = require('sparqljs');

const [mode, listFile] = process.argv.slice(2);
const files = fs.readFileSync(listFile, 'utf8').split('\n').filter((line) => line.length > 0);
// One parser and one generator for every text: building a parser costs more than a parse.
const parser = new Parser();
const generator = new Generator();

function parseAndGenerate(text) {
  try {
    return generator.stringify(parser.parse(text)).length;
  } catch (e) {
    return -1;
  }
}

if (mode === '--filter') {
  for (const file of files) {
    if (parseAndGenerate(fs.readFileSync(file, 'utf8')) >= 0) process.stdout.write(`${file}\n`);
  }
} else if (mode === '--time') {
  const texts = files.map((file) => fs.readFileSync(file, 'utf8'));
  let sink = 0;
  for (let round = 0; round < 5; ++round) {
    for (const text of texts) sink += parseAndGenerate(text);  // warm up the JIT
  }
  let best = Infinity;
  for (let pass = 0; pass < 7; ++pass) {
    const start = process.hrtime.bigint();
    for (let round = 0; round < 20; ++round) {
      for (const text of texts) sink += parseAndGenerate(text);
    }
    const micros = Number(process.hrtime.bigint() - start) / 1000;
    best = Math.min(best, micros / (20 * texts.length));
  }
  if (sink === 0) process.stderr.write('nothing generated\n');
  process.stdout.write(`us_per_statement ${best.toFixed(3)} statements ${texts.length}\n`);
} else {
  process.stderr.write('usage: sparqljs_time.js --filter|--time LIST\n');
  process.exit(2);
}
