// shacl-engine's road for the shape loader's benchmark document: the same 10,000 shapes as
// BM_ReadAndLoadShapes, parsed by n3 and compiled by `new Validator`. Prints the best time of
// RUNS runs in milliseconds. Usage: NODE_PATH=... node shacl_engine_load.mjs SHAPES RUNS
import { createRequire } from 'node:module'

const require = createRequire(process.env.NODE_PATH + '/')
const N3 = require('n3')
const { Validator } = await import(process.env.NODE_PATH + '/shacl-engine/index.js')

const shapes = Number(process.argv[2] || 10000)
const runs = Number(process.argv[3] || 5)
let text = '@prefix sh: <http://www.w3.org/ns/shacl#> .\n' +
  '@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .\n' +
  '@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n' +
  '@prefix ex: <http://bench.example/s/> .\n'
for (let i = 0; i < shapes; i += 2) {
  const n = i
  const p = i + 1
  text += `ex:N${n} a sh:NodeShape ; sh:targetClass ex:C${n} ; sh:property ex:P${p}` +
    ' ; sh:closed true ; sh:ignoredProperties ( rdf:type ) .\n'
  text += `ex:P${p} a sh:PropertyShape ; sh:path [ sh:inversePath ex:p${p}` +
    ` ] ; sh:minCount 1 ; sh:maxCount 5 ; sh:datatype xsd:string ; sh:pattern "^v${p}` +
    `" ; sh:in ( "a" "b"@en 3 ) ; sh:name "p${p}" .\n`
}
const factory = { ...N3.DataFactory, dataset: (quads) => new N3.Store(quads || []) }
let best = Infinity
for (let r = 0; r < runs; r++) {
  const start = process.hrtime.bigint()
  const store = new N3.Store(new N3.Parser().parse(text))
  const validator = new Validator(store, { factory })
  if (!validator) throw new Error('no validator')
  best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e6)
}
console.log(best.toFixed(3))
