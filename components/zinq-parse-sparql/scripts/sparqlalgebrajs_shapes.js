#!/usr/bin/env node
// Writes the operator shapes that the npm package sparqlalgebrajs (an outside oracle) gives a
// fixed list of queries, for the ctest that compares them with our translation
// (tests/translate_shapes_test.cpp). Only constructs where our algebra follows SPARQL's are
// listed: basic graph patterns, OPTIONAL, UNION, MINUS, GRAPH, BIND, FILTER, VALUES,
// sub-selects, grouping and the stacking of the solution modifiers.
//
// Usage: node sparqlalgebrajs_shapes.js > ../tests/data/sparqlalgebrajs_shapes.txt
// sparqlalgebrajs is found through NODE_PATH: install it outside the tree (npm install --prefix
// /tmp/algebra-oracle sparqlalgebrajs) and run with NODE_PATH=/tmp/algebra-oracle/node_modules.
// Not part of `make test`: the ctest reads the checked-in output.
//
// A shape is the operator tree written as kind(children), with the fields that tell shapes
// apart: bgpN (N patterns), extend[var], project[vars], slice[offset,limit], group[keys],
// leftjoin+ for an OPTIONAL with a condition. Normalised on both sides: joins and unions are
// n-ary and flat, neighbouring basic graph patterns of a join are one (a FILTER between triples
// does not split them in SPARQL's algebra), a chain of filters is one filter, an empty basic
// graph pattern is "empty", and an extend that only renames an aggregate's variable
// (sparqlalgebrajs computes every aggregate under a variable of its own and renames it) is
// left out.
'use strict';

const { translate } = require('sparqlalgebrajs');

const QUERIES = [
  'SELECT ?s WHERE { ?s ?p ?o }',
  'SELECT ?s WHERE { ?s ?p ?o . ?o ?q ?r . ?r ?x ?y }',
  'SELECT ?s WHERE { ?s ?p ?o OPTIONAL { ?o ?q ?r } }',
  'SELECT ?s WHERE { ?s ?p ?o OPTIONAL { ?o ?q ?r FILTER(?r > ?o) } }',
  'SELECT ?s WHERE { ?s ?p ?o OPTIONAL { ?o ?q ?r } OPTIONAL { ?r ?x ?y } }',
  'SELECT ?s WHERE { { ?s ?p ?o } UNION { ?s ?q ?o } }',
  'SELECT ?s WHERE { { ?s ?p ?o } UNION { ?s ?q ?o } UNION { ?s ?r ?o } }',
  'SELECT ?s WHERE { ?s ?p ?o MINUS { ?s ?q ?x } }',
  'SELECT ?s WHERE { GRAPH ?g { ?s ?p ?o } }',
  'SELECT ?s WHERE { ?s ?p ?o GRAPH <urn:g> { ?s ?q ?x } }',
  'SELECT ?s ?x WHERE { ?s ?p ?o BIND(?o AS ?x) }',
  'SELECT ?s ?x WHERE { BIND(1 AS ?x) ?s ?p ?o }',
  'SELECT ?s ?x WHERE { ?s ?p ?o BIND(?o AS ?x) ?x ?q ?y }',
  'SELECT ?s WHERE { ?s ?p ?o FILTER(?o > 1) }',
  'SELECT ?s WHERE { ?s ?p ?o FILTER(?o > 1) ?o ?q ?r }',
  'SELECT ?s WHERE { ?s ?p ?o } VALUES ?s { <urn:a> <urn:b> }',
  'SELECT ?s WHERE { ?s ?p ?o { SELECT ?o WHERE { ?o ?q ?r } } }',
  'SELECT ?s WHERE { ?s ?p ?o { SELECT DISTINCT ?o WHERE { ?o ?q ?r } ORDER BY ?r LIMIT 2 } }',
  'SELECT DISTINCT ?s WHERE { ?s ?p ?o } ORDER BY ?o LIMIT 10 OFFSET 5',
  'SELECT REDUCED ?s WHERE { ?s ?p ?o } LIMIT 1',
  'SELECT ?s WHERE { ?s ?p ?o } OFFSET 3',
  'SELECT ?s WHERE { ?s ?p ?o } ORDER BY DESC(?o) ?s',
  'SELECT ?s (COUNT(?o) AS ?n) WHERE { ?s ?p ?o } GROUP BY ?s',
  'SELECT (COUNT(*) AS ?n) WHERE { ?s ?p ?o }',
  'SELECT ?s (SUM(?o) AS ?t) WHERE { ?s ?p ?o } GROUP BY ?s HAVING (SUM(?o) > 10) ORDER BY ?t LIMIT 5',
  'SELECT ?s (?o + 1 AS ?x) WHERE { ?s ?p ?o }',
  'SELECT ?s WHERE { ?s ?p ?o FILTER NOT EXISTS { ?s ?q ?x } }',
  'SELECT ?s WHERE { ?s ?p ?o MINUS { ?s ?q ?x OPTIONAL { ?x ?r ?y } } }',
  'SELECT ?s WHERE { { ?s ?p ?o } UNION { GRAPH ?g { ?s ?p ?o } } }',
  'ASK { ?s ?p ?o }',
];

function flat(kind, ops) {
  return ops.flatMap((op) => (op.type === kind ? flat(kind, op.input) : [op]));
}

// The shapes of a join's operands with neighbouring basic graph patterns merged.
function joinShape(ops) {
  const parts = [];
  let patterns = 0;
  for (const op of flat('join', ops)) {
    if (op.type === 'bgp') {
      patterns += op.patterns.length;
      continue;
    }
    if (patterns > 0) parts.push(`bgp${patterns}`);
    patterns = 0;
    parts.push(shape(op));
  }
  if (patterns > 0) parts.push(`bgp${patterns}`);
  if (parts.length === 0) return 'empty';
  return parts.length === 1 ? parts[0] : `join(${parts.join(',')})`;
}

function shape(op) {
  switch (op.type) {
    case 'bgp':
      return op.patterns.length === 0 ? 'empty' : `bgp${op.patterns.length}`;
    case 'path':
      return 'path';
    case 'join':
      return joinShape(op.input);
    case 'union':
      return `union(${flat('union', op.input).map(shape).join(',')})`;
    case 'leftjoin':
      return `leftjoin${op.expression ? '+' : ''}(${op.input.map(shape).join(',')})`;
    case 'minus':
      return `minus(${op.input.map(shape).join(',')})`;
    case 'graph':
      return `graph(${shape(op.input)})`;
    case 'filter': {
      let inner = op.input;
      while (inner.type === 'filter') inner = inner.input;
      return `filter(${shape(inner)})`;
    }
    case 'extend':
      if (op.expression.expressionType === 'term' && op.expression.term.termType === 'Variable' &&
          /^var\d+$/.test(op.expression.term.value)) {
        return shape(op.input);
      }
      return `extend[${op.variable.value}](${shape(op.input)})`;
    case 'project':
      return `project[${op.variables.map((v) => v.value).join(',')}](${shape(op.input)})`;
    case 'distinct':
    case 'reduced':
    case 'orderby':
    case 'ask':
      return `${op.type}(${shape(op.input)})`;
    case 'slice':
      return `slice[${op.start},${op.length === undefined ? '' : op.length}](${shape(op.input)})`;
    case 'group':
      return `group[${op.variables.map((v) => v.value).join(',')}](${shape(op.input)})`;
    case 'values':
      return 'values';
    default:
      throw new Error(`no shape for ${op.type}`);
  }
}

for (const query of QUERIES) {
  process.stdout.write(`${query}\t${shape(translate(query))}\n`);
}
