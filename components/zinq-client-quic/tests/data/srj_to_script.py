# Turns a SPARQL results JSON document into the answer frames a node sends for it: result
# batches of term texts (two rows a batch), written as stub-node script steps. Term texts
# escape as the node's writer does (backslash, quotation mark, line feed, carriage return,
# tab) and, to exercise the reader, every character above U+007F as \uXXXX or \UXXXXXXXX.
import json, sys
import cbor2

def lexical(v):
    out = []
    for ch in v:
        c = ord(ch)
        if ch == '\\': out.append('\\\\')
        elif ch == '"': out.append('\\"')
        elif ch == '\n': out.append('\\n')
        elif ch == '\r': out.append('\\r')
        elif ch == '\t': out.append('\\t')
        elif c > 0xFFFF: out.append('\\U%08X' % c)
        elif c > 0x7F: out.append('\\u%04X' % c)
        else: out.append(ch)
    return ''.join(out)

def term(t):
    if t['type'] == 'uri': return '<' + t['value'] + '>'
    if t['type'] == 'bnode': return '_:' + t['value']
    text = '"' + lexical(t['value']) + '"'
    if 'xml:lang' in t: return text + '@' + t['xml:lang']
    if 'datatype' in t: return text + '^^<' + t['datatype'] + '>'
    return text

def step(variables, rows, more):
    payload = cbor2.dumps({'variables': variables, 'rows': rows, 'has_more': more})
    return {'frame': {'kind': 11, 'cbor_hex': payload.hex()}}

doc = json.load(open(sys.argv[1], encoding='utf-8'))
if 'boolean' in doc:
    steps = [step(['result'], [['true' if doc['boolean'] else 'false']], False)]
else:
    variables = doc['head']['vars']
    rows = [[term(b[v]) if v in b else None for v in variables] for b in doc['results']['bindings']]
    steps = [step(variables if i == 0 else [], rows[i:i + 2], True) for i in range(0, len(rows), 2)]
    steps.append(step([] if rows else variables, [], False))
json.dump(steps, open(sys.argv[2], 'w'))
