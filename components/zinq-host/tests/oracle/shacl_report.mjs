// Validates a data graph against a shapes graph with the npm package shacl-engine and prints
// the report in a form two runs can be compared by: "conforms true|false", then one line per
// result (severity, focus node, source shape, component, path, value), sorted.
// Usage: node shacl_report.mjs SHAPES.ttl DATA.ttl
import { readFileSync } from 'node:fs'
import { createRequire } from 'node:module'

const require = createRequire(process.env.NODE_PATH + '/')
const N3 = require('n3')
const { Validator } = await import(process.env.NODE_PATH + '/shacl-engine/index.js')

const factory = { ...N3.DataFactory, dataset: (quads) => new N3.Store(quads || []) }
const read = (file) => new N3.Store(new N3.Parser().parse(readFileSync(file, 'utf8')))
const nt = (term) => {
  if (!term) return '-'
  if (term.termType === 'NamedNode') return `<${term.value}>`
  if (term.termType === 'BlankNode') return '_:'
  if (term.termType === 'Literal') {
    return JSON.stringify(term.value) + (term.language ? `@${term.language}` : `^^<${term.datatype.value}>`)
  }
  return term.value
}
const path = (steps) => JSON.stringify((steps || []).map((s) => [s.quantifier, s.start,
  s.predicates.map((p) => p.value)]))

const validator = new Validator(read(process.argv[2]), { factory })
const report = await validator.validate({ dataset: read(process.argv[3]) })
const lines = report.results.map((r) => [nt(r.severity), nt(r.focusNode && r.focusNode.term),
  nt(r.shape && r.shape.ptr.term), nt(r.constraintComponent), path(r.path),
  nt(r.value && r.value.term)].join(' '))
lines.sort()
console.log(`conforms ${report.conforms}`)
for (const line of lines) console.log(line)
