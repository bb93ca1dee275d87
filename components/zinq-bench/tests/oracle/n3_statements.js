// Reads a Turtle-star file with the npm package n3 and prints each distinct statement once, one
// line each, in a plain canonical form: <iri>, _:label, "text" with @lang or ^^<datatype>
// (none for xsd:string), quoted triples as << s p o >>. Usage: node n3_statements.js FILE
'use strict';
const fs = require('fs');
const N3 = require('n3');

const XSD_STRING = 'http://www.w3.org/2001/XMLSchema#string';

function term(t) {
  switch (t.termType) {
    case 'NamedNode': return '<' + t.value + '>';
    case 'BlankNode': return '_:' + t.value;
    case 'Literal': {
      const text = JSON.stringify(t.value);
      if (t.language) return text + '@' + t.language;
      if (t.datatype.value !== XSD_STRING) return text + '^^<' + t.datatype.value + '>';
      return text;
    }
    case 'Quad':
      return '<< ' + term(t.subject) + ' ' + term(t.predicate) + ' ' + term(t.object) + ' >>';
    default:
      throw new Error('unexpected term type ' + t.termType);
  }
}

const parser = new N3.Parser({ format: 'Turtle*' });
const seen = new Set();
for (const quad of parser.parse(fs.readFileSync(process.argv[2], 'utf8'))) {
  seen.add(term(quad.subject) + ' ' + term(quad.predicate) + ' ' + term(quad.object));
}
process.stdout.write([...seen].join('\n') + '\n');
