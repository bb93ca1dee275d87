# The closure that an inferred workspace holds, computed independently of the node: the RDFS
# rules rdfs2, rdfs3, rdfs7 and rdfs9 to their fixpoint, then with "owl" the property rules
# (inverse both ways, symmetric, transitive) with axioms from the asserted triples. Reads
# N-Triples on standard input and writes the closure the same way. Objects may be literals,
# kept as written: sub-properties and domains apply to their triples, while a range, an inverse
# or a symmetric property would put the literal in subject position, which RDF cannot hold.
import re
import sys

RDF = "http://www.w3.org/1999/02/22-rdf-syntax-ns#"
RDFS = "http://www.w3.org/2000/01/rdf-schema#"
OWL = "http://www.w3.org/2002/07/owl#"
TYPE = RDF + "type"

owl = len(sys.argv) > 1 and sys.argv[1] == "owl"
line_re = re.compile(r'^<([^>]*)>\s+<([^>]*)>\s+(<[^>]*>|".*)\s*\.\s*$')
asserted = set()
for line in sys.stdin:
    line = line.strip()
    if not line or line.startswith("#"):
        continue
    m = line_re.match(line)
    if not m:
        sys.exit("not a triple of IRIs or with a literal object: " + line)
    s, p, o = m.groups()
    # IRIs are held bare, literals with their quotes (and datatype or language) as written.
    asserted.add((s, p, o[1:-1] if o.startswith("<") else o.rstrip()))


def is_literal(term):
    return term.startswith('"')


def rdfs_closure(triples):
    g = set(triples)
    while True:
        new = set()
        dom = [(s, o) for s, p, o in g if p == RDFS + "domain"]
        rng = [(s, o) for s, p, o in g if p == RDFS + "range"]
        sub_p = [(s, o) for s, p, o in g if p == RDFS + "subPropertyOf"]
        sub_c = [(s, o) for s, p, o in g if p == RDFS + "subClassOf"]
        for s, p, o in g:
            for q, c in dom:
                if p == q:
                    new.add((s, TYPE, c))
            for q, c in rng:
                if p == q and not is_literal(o):
                    new.add((o, TYPE, c))
            for q, r in sub_p:
                if p == q:
                    new.add((s, r, o))
            if p == TYPE:
                for c, d in sub_c:
                    if o == c:
                        new.add((s, TYPE, d))
        if new <= g:
            return g
        g |= new


def owl_closure(g, axioms_from):
    inverse = {}
    for s, p, o in axioms_from:
        if p == OWL + "inverseOf":
            inverse.setdefault(s, set()).add(o)
            inverse.setdefault(o, set()).add(s)
    symmetric = {s for s, p, o in axioms_from if p == TYPE and o == OWL + "SymmetricProperty"}
    transitive = {s for s, p, o in axioms_from if p == TYPE and o == OWL + "TransitiveProperty"}
    g = set(g)
    while True:
        new = set()
        by_subject = {}
        for s, p, o in g:
            by_subject.setdefault((p, s), []).append(o)
        for s, p, o in g:
            if is_literal(o):
                continue
            for q in inverse.get(p, ()):
                new.add((o, q, s))
            if p in symmetric:
                new.add((o, p, s))
            if p in transitive:
                for z in by_subject.get((p, o), ()):
                    new.add((s, p, z))
        if new <= g:
            return g
        g |= new


closure = rdfs_closure(asserted)
if owl:
    closure = owl_closure(closure, asserted)
for s, p, o in sorted(closure):
    print("<%s> <%s> %s ." % (s, p, o if is_literal(o) else "<" + o + ">"))
