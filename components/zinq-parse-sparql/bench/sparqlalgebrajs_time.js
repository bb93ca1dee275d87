#!/usr/bin/env node
// The sparqlalgebrajs side of compare.sh: parse + translate (sparqljs parser and the algebra
// translation) over the files of a list.
//   --filter LIST   prints the listed files that sparqlalgebrajs translates
//   --time LIST     prints "us_per_statement <x> statements <n>", best of several passes
'use strict';

const fs = require('fs');
const { translate } = require('sparqlalgebrajs');

const [mode, listFile] = process.argv.slice(2);
const files = fs.readFileSync(listFile, 'utf8').split('\n').filter((line) => line.length > 0);

function translates(text) {
  try {
    translate(text, { quads: false });
    return true;
  } catch (e) {
    return false;
  }
}

if (mode === '--filter') {
  for (const file of files) {
    if (translates(fs.readFileSync(file, 'utf8'))) process.stdout.write(`${file}\n`);
  }
} else if (mode === '--time') {
  const texts = files.map((file) => fs.readFileSync(file, 'utf8'));
  for (const text of texts) translates(text);  // warm up the JIT
  let best = Infinity;
  for (let pass = 0; pass < 7; ++pass) {
    const start = process.hrtime.bigint();
    for (let round = 0; round < 20; ++round) {
      for (const text of texts) translates(text);
    }
    const micros = Number(process.hrtime.bigint() - start) / 1000;
    best = Math.min(best, micros / (20 * texts.length));
  }
  process.stdout.write(`us_per_statement ${best.toFixed(3)} statements ${texts.length}\n`);
} else {
  process.stderr.write('usage: sparqlalgebrajs_time.js --filter|--time LIST\n');
  process.exit(2);
}
