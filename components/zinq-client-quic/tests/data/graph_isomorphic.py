# Whether a graph answer of the query command is the expected graph, read by rdflib.
# Usage: graph_isomorphic.py ANSWER FORM EXPECTED
#   FORM nt: ANSWER is an N-Triples document; FORM json: one JSON object a line whose
#   subject, predicate and object are N-Triples term texts. EXPECTED is an N-Triples document.
# Prints the difference and exits 1 when the graphs are not isomorphic (blank nodes included).
import json
import sys

import rdflib
from rdflib.compare import isomorphic, to_isomorphic, graph_diff

answer, form, expected = sys.argv[1:4]
text = open(answer, encoding="utf-8").read()
if form == "json":
    lines = []
    for line in text.splitlines():
        row = json.loads(line)
        assert set(row) == {"subject", "predicate", "object"}, row
        lines.append(f"{row['subject']} {row['predicate']} {row['object']} .")
    text = "\n".join(lines) + "\n"
got = rdflib.Graph().parse(data=text, format="nt")
want = rdflib.Graph().parse(expected, format="nt")
if not isomorphic(got, want):
    _, only_got, only_want = graph_diff(to_isomorphic(got), to_isomorphic(want))
    for t in sorted(only_got):
        print("only in the answer:", t)
    for t in sorted(only_want):
        print("only expected:     ", t)
    sys.exit(1)
print(f"isomorphic: {len(got)} triples")
