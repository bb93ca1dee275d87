# One uploaded graph as the node gives it back, against the file it was uploaded from.
#
# The node's PUT of a named graph also stores the graph's description in that graph: the graph
# node typed as a VoID dataset and a DCAT distribution with its media type, counts, vocabularies
# and issue time, the PROV activity that generated it (and that activity's software agent),
# and one property partition per property. Those are the triples whose subject is the graph
# node, an object of it (the activity, the partitions) or the activity's agent; they are
# checked (the count and the media type) and left out. What remains must be isomorphic to the
# file as rdflib reads it, blank nodes included.
#
# Usage: upload_graph_check.py ANSWER GRAPH MEDIA_TYPE FORMAT:FILE... [--story-query SUBJECT FILE]
#   ANSWER: the N-Triples the client printed for CONSTRUCT { ?s ?p ?o } over GRAPH.
#   FORMAT:FILE: the files whose triples the graph must hold (turtle or nt).
#   --story-query: one more triple, SUBJECT and the story query property with FILE's text.
import sys

import rdflib
from rdflib.compare import graph_diff, isomorphic, to_isomorphic
from rdflib.namespace import PROV, RDF, VOID, DCAT

STORY_QUERY = rdflib.URIRef("https://zinq.dev/ontology/story-impl-sparql#sparql")

args = sys.argv[1:]
answer_path, graph_iri, media_type = args[:3]
rest = args[3:]
want = rdflib.Graph()
while rest:
    if rest[0] == "--story-query":
        subject, path = rest[1], rest[2]
        want.add((rdflib.URIRef(subject), STORY_QUERY,
                  rdflib.Literal(open(path, encoding="utf-8", newline="").read())))
        rest = rest[3:]
        continue
    form, path = rest[0].split(":", 1)
    want.parse(path, format=form)
    rest = rest[1:]

got = rdflib.Graph().parse(answer_path, format="nt")
node = rdflib.URIRef(graph_iri)
faults = []
activities = set(got.objects(node, PROV.wasGeneratedBy))
described = {node} | activities | set(got.objects(node, VOID.propertyPartition))
for activity in activities:
    described |= set(got.objects(activity, PROV.wasAssociatedWith))
description = [t for t in got if t[0] in described]

counts = [int(o) for o in got.objects(node, VOID.triples)]
if counts != [len(want)]:
    faults.append(f"void:triples of the graph {counts}, want [{len(want)}]")
types = set(got.objects(node, DCAT.mediaType))
if {str(t) for t in types} != {media_type}:
    faults.append(f"dcat:mediaType {sorted(map(str, types))}, want {media_type}")
if (node, RDF.type, VOID.Dataset) not in got or not activities:
    faults.append("no VoID dataset or PROV activity for the graph")

own = rdflib.Graph()
for t in got:
    if t[0] not in described:
        own.add(t)
if not isomorphic(own, want):
    _, only_got, only_want = graph_diff(to_isomorphic(own), to_isomorphic(want))
    faults += [f"only in the node's graph: {t}" for t in sorted(only_got)]
    faults += [f"only in the file: {t}" for t in sorted(only_want)]
for fault in faults:
    print(f"{graph_iri}: {fault}")
if faults:
    sys.exit(1)
print(f"{graph_iri}: {len(own)} triples as the file, {len(description)} of its description")
