# What the rdfs and owl-rl inferred workspaces of a set of triples must hold, computed with
# rdflib apart from the node. Objects may be literals, held in their N-Triples form: the
# sub-property and domain rules apply to their triples; a range, an inverse or a symmetric
# property would put the literal in subject position, so those conclude nothing from them, and
# the property rules (a transitive chain included) take only triples with IRI objects. The RDFS rules rdfs2, rdfs3, rdfs7 and rdfs9 run with the schema
# read once from the asserted triples, pass after pass over every known triple in triple order;
# a triple keeps the rule and premise of its first derivation (earliest pass, first premise,
# rule order). The OWL property rules (inverse both ways, symmetric, transitive, axioms from the
# asserted triples) then run over that closure to their fixpoint. Reads N-Triples on standard
# input and writes one JSON object.
import json
import sys

from rdflib import Graph, Literal, URIRef
from rdflib.namespace import OWL, RDF, RDFS

graph = Graph()
graph.parse(data=sys.stdin.read(), format="nt")
asserted = {(str(s), str(p), o.n3() if isinstance(o, Literal) else str(o)) for s, p, o in graph
            if isinstance(s, URIRef) and isinstance(p, URIRef) and isinstance(o, (URIRef, Literal))}


def is_literal(term):
    return term.startswith('"')
TYPE = str(RDF.type)


def relation(predicate):
    out = {}
    for s, o in graph.subject_objects(predicate):
        out.setdefault(str(s), set()).add(str(o))
    return out


sub_class = relation(RDFS.subClassOf)  # child -> parents
sub_property = relation(RDFS.subPropertyOf)
domain = relation(RDFS.domain)
range_ = relation(RDFS.range)


def ancestors(parents, start):
    seen, queue = [], [start]
    while queue:
        for parent in sorted(parents.get(queue.pop(0), ())):
            if parent not in seen:
                seen.append(parent)
                queue.append(parent)
    return seen


def classes(p, rel):
    out = []
    for q in [p] + ancestors(sub_property, p):
        for c in sorted(rel.get(q, ())):
            if c not in out:
                out.append(c)
    return out


def conclusions(t):
    s, p, o = t
    if p == TYPE:
        return [((s, TYPE, c), "rdfs9") for c in ancestors(sub_class, o)]
    return ([((s, q, o), "rdfs7") for q in ancestors(sub_property, p)]
            + [((s, TYPE, d), "rdfs2") for d in classes(p, domain)]
            + ([] if is_literal(o) else [((o, TYPE, r), "rdfs3") for r in classes(p, range_)]))


known = set(asserted)
records = {}
rdfs_passes = 0
while True:
    delta = set()
    for t in sorted(known):
        for c, rule in conclusions(t):
            if c in known:
                continue
            delta.add(c)
            records.setdefault(c, rule)
    if not delta:
        break
    rdfs_passes += 1
    known |= delta
rdfs_inferred = sorted(known - asserted)

inverse = {}
for s, o in graph.subject_objects(OWL.inverseOf):
    inverse.setdefault(str(s), set()).add(str(o))
    inverse.setdefault(str(o), set()).add(str(s))
symmetric = {str(s) for s in graph.subjects(RDF.type, OWL.SymmetricProperty)}
transitive = {str(s) for s in graph.subjects(RDF.type, OWL.TransitiveProperty)}
closure = set(known)
owl_passes = 0
while True:
    objects = {}
    for s, p, o in closure:
        if p in transitive and not is_literal(o):
            objects.setdefault((p, s), []).append(o)
    new = set()
    for s, p, o in closure:
        if is_literal(o):
            continue
        for q in inverse.get(p, ()):
            new.add((o, q, s))
        if p in symmetric:
            new.add((o, p, s))
        if p in transitive:
            for z in objects.get((p, o), ()):
                new.add((s, p, z))
    new -= closure
    if not new:
        break
    owl_passes += 1
    closure |= new

json.dump({
    "rdfs": {
        "asserted_triples": len(asserted),
        "total_triples": len(known),
        "inferred_triples": len(rdfs_inferred),
        "iterations": rdfs_passes,
        "inferred": [list(t) for t in rdfs_inferred],
        "provenance": [[records[t]] + list(t) for t in rdfs_inferred],
    },
    "owl": {
        "rdfs_base_triples": len(known),
        "total_triples": len(closure),
        "inferred_triples": len(closure) - len(known),
        "iterations": owl_passes,
        "inferred": [list(t) for t in sorted(closure - known)],
    },
}, sys.stdout)
