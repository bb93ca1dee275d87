#!/usr/bin/env node
// Reads update texts, one per line as hex of their UTF-8 bytes, parses each with the npm
// package sparqljs (an outside parser) and prints, per text, "case <n>" and then one line per
// data or template quad: "+" (inserted) or "-" (deleted) and the four terms, an IRI as
// "I<text>", a literal as "L<hex of its bytes>" with "^<datatype>" (none for xsd:string) or
// "@<language>", a variable as "V<name>", the default graph as "-". A text sparqljs refuses
// prints "error <message>" instead.
'use strict';

const fs = require('fs');
const { Parser } = require('sparqljs');

const XSD_STRING = 'http://www.w3.org/2001/XMLSchema#string';

function term(t) {
  switch (t.termType) {
    case 'NamedNode':
      return 'I' + t.value;
    case 'Variable':
      return 'V' + t.value;
    case 'BlankNode':
      return 'B' + t.value;
    case 'Literal': {
      let out = 'L' + Buffer.from(t.value, 'utf8').toString('hex');
      if (t.language) out += '@' + t.language;
      else if (t.datatype && t.datatype.value !== XSD_STRING) out += '^' + t.datatype.value;
      return out;
    }
    default:
      return '?' + JSON.stringify(t);
  }
}

function quads(sign, groups, out) {
  for (const group of groups || []) {
    const graph = group.type === 'graph' ? 'I' + group.name.value : '-';
    for (const t of group.triples) {
      out.push([sign, term(t.subject), term(t.predicate), term(t.object), graph].join(' '));
    }
  }
}

const lines = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.length > 0);
lines.forEach((hex, n) => {
  console.log('case ' + n);
  let parsed;
  try {
    parsed = new Parser().parse(Buffer.from(hex, 'hex').toString('utf8'));
  } catch (e) {
    console.log('error ' + String(e.message).split('\n')[0]);
    return;
  }
  const out = [];
  for (const u of parsed.updates || []) {
    quads('-', u.delete, out);
    quads('+', u.insert, out);
  }
  out.sort();
  for (const line of out) console.log(line);
});
