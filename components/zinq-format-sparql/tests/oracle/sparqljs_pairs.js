#!/usr/bin/env node
// Reads pairs of SPARQL texts, one pair per line as two hex strings of their UTF-8 bytes (the
// original and its formatted text), parses both with the npm package sparqljs (an outside
// parser) and prints one line per pair: "same" when both parse to equal JSON, "skip <message>"
// when sparqljs refuses the original, and otherwise "differ" or "refused <message>" followed by
// the two JSON texts (or the message) on lines of their own.
'use strict';

const fs = require('fs');
const { Parser } = require('sparqljs');

// The parse as JSON, the blank nodes that sparqljs names from one process-wide counter renamed
// in order of first appearance, so that two parses of one text compare equal.
function parse(text) {
  const names = new Map();
  return JSON.stringify(new Parser().parse(text), (key, value) => {
    if (value && value.termType === 'BlankNode') {
      if (!names.has(value.value)) names.set(value.value, 'b' + names.size);
      return { termType: 'BlankNode', value: names.get(value.value) };
    }
    return value;
  });
}

for (const line of fs.readFileSync(process.argv[2], 'utf8').split('\n')) {
  if (line === '') continue;
  const [original, formatted] = line.split(' ').map((hex) => Buffer.from(hex, 'hex').toString('utf8'));
  let expected;
  try {
    expected = parse(original);
  } catch (error) {
    console.log('skip ' + String(error.message).split('\n')[0]);
    continue;
  }
  try {
    const actual = parse(formatted);
    if (actual === expected) {
      console.log('same');
    } else {
      console.log('differ');
      console.log(expected);
      console.log(actual);
    }
  } catch (error) {
    console.log('refused ' + String(error.message).split('\n')[0]);
  }
}
