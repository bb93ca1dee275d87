# Reads a SPARQL JSON results file with Python's json module and prints the canonical text the
# decoding test compares against: "boolean: true|false", or "vars:" and the variable names, then
# one "row:" line per binding with name=term pairs sorted by name, terms in N-Triples form.
import json
import sys


def escaped(value):
    return (value.replace('\\', '\\\\').replace('"', '\\"').replace('\n', '\\n')
            .replace('\r', '\\r'))


def term_text(term):
    kind = term['type']
    if kind == 'uri':
        return '<' + term['value'] + '>'
    if kind == 'bnode':
        return '_:' + term['value']
    if kind == 'literal':
        text = '"' + escaped(term['value']) + '"'
        if 'xml:lang' in term:
            return text + '@' + term['xml:lang']
        if 'datatype' in term:
            return text + '^^<' + term['datatype'] + '>'
        return text
    raise SystemExit('unknown term type ' + kind)


with open(sys.argv[1], encoding='utf-8') as f:
    doc = json.load(f)
if 'boolean' in doc:
    print('boolean: ' + ('true' if doc['boolean'] else 'false'))
else:
    print(' '.join(['vars:'] + doc['head'].get('vars', [])))
    for binding in doc.get('results', {}).get('bindings', []):
        pairs = sorted(binding.items())
        print(' '.join(['row:'] + [name + '=' + term_text(term) for name, term in pairs]))
