#!/usr/bin/env node
// An outside oracle for the Cypher front end: the npm package @neo4j-cypher/antlr4, a parser
// generated from a Cypher grammar. Reads the lines of scripts/lpg_corpus.cpp on standard input
// ("accept\t<query>" for queries parse_cypher accepts, "refuse\t<text>" for texts it refuses)
// and checks that the oracle parses every accepted query without a syntax error and reports one
// for every refused text. Prints the disagreements and a closing count; exits 1 on any.
//
// Not part of `make test`. The package is found through NODE_PATH: install it outside the tree
// (npm install --prefix /tmp/cypher-oracle @neo4j-cypher/antlr4) and run
//   /tmp/lpg_corpus | NODE_PATH=/tmp/cypher-oracle/node_modules node cypher_antlr4_oracle.js
// Without node or the package the script says so and exits 0.
'use strict';

let antlr4;
let CypherLexer;
let CypherParser;
try {
  antlr4 = require('@neo4j-cypher/antlr4-browser').default;
  ({ CypherLexer, CypherParser } = require('@neo4j-cypher/antlr4'));
} catch (e) {
  console.log('skipped: @neo4j-cypher/antlr4 is not installed');
  process.exit(0);
}

function syntaxErrors(text) {
  const errors = [];
  const listener = {
    syntaxError: (recognizer, symbol, line, column, message) =>
      errors.push(`${line}:${column} ${message}`),
    reportAmbiguity() {},
    reportAttemptingFullContext() {},
    reportContextSensitivity() {},
  };
  const lexer = new CypherLexer(new antlr4.InputStream(text));
  lexer.removeErrorListeners();
  lexer.addErrorListener(listener);
  const parser = new CypherParser(new antlr4.CommonTokenStream(lexer));
  parser.removeErrorListeners();
  parser.addErrorListener(listener);
  parser.cypher();
  return errors;
}

const lines = require('fs').readFileSync(0, 'utf8').split('\n').filter((l) => l.length > 0);
let agreed = 0;
let disagreed = 0;
const started = process.hrtime.bigint();
for (const line of lines) {
  const tab = line.indexOf('\t');
  const verdict = line.slice(0, tab);
  const text = line.slice(tab + 1);
  const errors = syntaxErrors(text);
  const oracleAccepts = errors.length === 0;
  if (oracleAccepts === (verdict === 'accept')) {
    ++agreed;
  } else {
    ++disagreed;
    console.log(`${verdict} but the oracle ${oracleAccepts ? 'accepts' : 'refuses'}: ${text}`);
    if (errors.length > 0) console.log(`  ${errors[0]}`);
  }
}
const seconds = Number(process.hrtime.bigint() - started) / 1e9;
console.log(`oracle: ${lines.length} texts in ${seconds.toFixed(3)} s ` +
            `(${(lines.length / seconds).toFixed(0)} texts/s)`);
console.log(`${agreed} passed, ${disagreed} failed`);
process.exit(disagreed === 0 ? 0 : 1);
