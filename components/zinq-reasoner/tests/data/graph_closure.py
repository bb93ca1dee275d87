# The closure of a dataset as the inferred workspaces must hold it, computed with rdflib apart
# from the node. Reads N-Quads (every quad with its graph) on standard input and writes one JSON
# object: graph IRI -> the N-Triples lines of that graph's closure.
#
# The schema (sub-class, sub-property, domain and range statements with IRI objects) is read
# from every graph at once; the rules then run in each graph on its own, naively, pass after
# pass to a fixpoint: rdfs9 for type statements, rdfs7, rdfs2 and, unless the object is a
# literal, rdfs3 for the others. With "owl" as argument the property rules (inverse both ways,
# symmetric, transitive; axioms from every graph) follow in each graph over its triples with
# IRI objects, and what they conclude only over the union of the graphs goes to the default
# graph <urn:zinq:graph:default>.
import json
import sys

from rdflib import Dataset, Literal, URIRef

RDF = "http://www.w3.org/1999/02/22-rdf-syntax-ns#"
RDFS = "http://www.w3.org/2000/01/rdf-schema#"
OWL = "http://www.w3.org/2002/07/owl#"
TYPE = RDF + "type"
DEFAULT = "urn:zinq:graph:default"

owl = len(sys.argv) > 1 and sys.argv[1] == "owl"

dataset = Dataset()
dataset.parse(data=sys.stdin.read(), format="nquads")


def text(term):
    return term.n3() if isinstance(term, Literal) else str(term)


def is_literal(term):
    return term.startswith('"')


graphs = {}
for s, p, o, g in dataset.quads((None, None, None, None)):
    if not isinstance(s, URIRef) or not isinstance(p, URIRef):
        continue
    name = str(getattr(g, "identifier", g))
    graphs.setdefault(name, set()).add((str(s), str(p), text(o)))
everything = set().union(*graphs.values()) if graphs else set()


def pairs(predicate):
    out = {}
    for s, p, o in everything:
        if p == predicate and not is_literal(o):
            out.setdefault(s, set()).add(o)
    return out


super_classes = pairs(RDFS + "subClassOf")
super_properties = pairs(RDFS + "subPropertyOf")
domains = pairs(RDFS + "domain")
ranges = pairs(RDFS + "range")


def rdfs(triples):
    known = set(triples)
    while True:
        new = set()
        for s, p, o in known:
            if p == TYPE:
                new |= {(s, TYPE, c) for c in super_classes.get(o, ())}
                continue
            new |= {(s, q, o) for q in super_properties.get(p, ())}
            new |= {(s, TYPE, c) for c in domains.get(p, ())}
            if not is_literal(o):
                new |= {(o, TYPE, c) for c in ranges.get(p, ())}
        if new <= known:
            return known
        known |= new


inverse = {}
for s, o in ((s, o) for s, p, o in everything if p == OWL + "inverseOf" and not is_literal(o)):
    inverse.setdefault(s, set()).add(o)
    inverse.setdefault(o, set()).add(s)
symmetric = {s for s, p, o in everything if p == TYPE and o == OWL + "SymmetricProperty"}
transitive = {s for s, p, o in everything if p == TYPE and o == OWL + "TransitiveProperty"}


def properties(triples):
    known = {t for t in triples if not is_literal(t[2])}
    while True:
        new = set()
        for s, p, o in known:
            new |= {(o, q, s) for q in inverse.get(p, ())}
            if p in symmetric:
                new.add((o, p, s))
            if p in transitive:
                new |= {(s, p, z) for x, q, z in known if q == p and x == o}
        if new <= known:
            return triples | known
        known |= new


closed = {g: rdfs(t) for g, t in graphs.items()}
if owl:
    closed = {g: properties(t) for g, t in closed.items()}
    held = set().union(*closed.values()) if closed else set()
    across = properties(held) - held
    if across:
        closed.setdefault(DEFAULT, set()).update(across)


def line(t):
    s, p, o = t
    return "<%s> <%s> %s ." % (s, p, o if is_literal(o) else "<" + o + ">")


json.dump({g: [line(t) for t in sorted(triples)] for g, triples in closed.items()}, sys.stdout)
