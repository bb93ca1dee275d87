#!/usr/bin/python3
"""Every positive test of the W3C RDF 1.1 N-Triples, Turtle and RDF/XML suites PUT through the
graph-store executor and read back through its GET (the probe program with --reads):

- the default graph as N-Triples is read by `serdi -i ntriples`, every graph as N-Quads by
  `rapper -i nquads -c` and as TriG by `rapper -i trig -c`;
- each reading is isomorphic under rdflib to rapper's N-Triples of the document (or to the
  W3C answer where rapper departs from it), datatypes and language tags included;
- each reading reports the media type it is written in (every graph: N-Quads or TriG).

usage: gsp_w3c_read_check.py <probe> <rdf11 suites dir>
"""
import json
import os
import subprocess
import sys
import tempfile

try:
    import rdflib
    from rdflib import Graph, Literal, Namespace, RDF
    from rdflib.compare import isomorphic
except ImportError:
    print("python3-rdflib is not installed")
    sys.exit(77)

probe, suites = sys.argv[1:3]
for tool in ("rapper", "serdi"):
    if subprocess.run(["sh", "-c", "command -v " + tool], capture_output=True).returncode != 0:
        print(tool + " is not installed")
        sys.exit(77)

MF = Namespace("http://www.w3.org/2001/sw/DataAccess/tests/test-manifest#")
SUITES = {
    "rdf-n-triples": ("application/n-triples", "ntriples"),
    "rdf-turtle": ("text/turtle", "turtle"),
    "rdf-xml": ("application/rdf+xml", "rdfxml"),
}
POSITIVE = {"TestNTriplesPositiveSyntax", "TestTurtleEval", "TestTurtlePositiveSyntax",
            "TestXMLEval"}
OTHER_BASE = "http://other.example/elsewhere/doc"
XSD_STRING = rdflib.URIRef("http://www.w3.org/2001/XMLSchema#string")


def rapper(path, syntax, base):
    r = subprocess.run(["rapper", "-q", "-i", syntax, "-o", "ntriples", path, base],
                       capture_output=True, text=True)
    return r.stdout if r.returncode == 0 else None


def accepted(command, path):
    return subprocess.run(command + [path], capture_output=True).returncode == 0


def normalized(triples):
    out = Graph()
    for s, p, o in triples:
        if isinstance(o, Literal) and o.language:
            o = Literal(str(o), lang=o.language.lower())
        elif isinstance(o, Literal) and o.datatype == XSD_STRING:
            o = Literal(str(o))
        out.add((s, p, o))
    return out


# The store's default graph: named when its IRI was written to the dictionary, else unnamed
# (rdflib then files its triples under a graph of its own choosing). Every other graph of
# the workspace is one of its system graphs.
def is_default_graph(g):
    g = str(getattr(g, "identifier", g))
    return g == "urn:zinq:graph:default" or not g.startswith("urn:zinq:")


# The quads of the store's default graph (the PUT's graph): the owner's read of every graph
# also holds the workspace's own system graphs.
def dataset_triples(path, fmt):
    ds = rdflib.Dataset()
    ds.parse(path, format=fmt)
    return [(s, p, o) for s, p, o, g in ds.quads((None, None, None, None)) if is_default_graph(g)]


cases = []
for suite, (ctype, syntax) in SUITES.items():
    directory = os.path.join(suites, suite)
    manifest = os.path.join(directory, "manifest.ttl")
    if not os.path.exists(manifest):
        print("W3C suite not found: " + manifest)
        sys.exit(77)
    base = "https://w3c.github.io/rdf-tests/rdf/rdf11/" + suite + "/"
    g = Graph().parse(manifest, format="turtle", publicID=base + "manifest.ttl")
    for test, kind in g.subject_objects(RDF.type):
        if str(kind).split("#")[-1] not in POSITIVE:
            continue
        action = str(g.value(test, MF.action))
        if not action.startswith(base):
            continue
        result = g.value(test, MF.result)
        cases.append((suite + "/" + str(test).split("#")[-1],
                      os.path.join(directory, action[len(base):]),
                      ctype, syntax, action,
                      os.path.join(directory, str(result)[len(base):]) if result else None))
cases.sort()

with tempfile.TemporaryDirectory() as out_dir:
    feed = "".join(f"{path}\t{ctype}\n" for _, path, ctype, _, _, _ in cases)
    run = subprocess.run([probe, "memory", out_dir, "--reads"], input=feed,
                         capture_output=True, text=True)
    if run.returncode != 0:
        print("probe failed:", run.stderr[-2000:])
        sys.exit(1)
    outcomes = [json.loads(line) for line in run.stdout.splitlines()]
    if len(outcomes) != len(cases):
        print(f"probe answered {len(outcomes)} of {len(cases)} documents")
        sys.exit(1)
    faults = []
    checked = 0
    for (name, path, ctype, syntax, action, result), got in zip(cases, outcomes):
        expected = rapper(path, syntax, action)
        if expected is None or rapper(path, syntax, OTHER_BASE) != expected or not got["success"]:
            continue  # no oracle, or a document that needs a base (the PUT check covers both)
        checked += 1
        if not got["nt_found"] and not expected.strip():
            got["nt_error"], got["nt_type"] = "", "application/n-triples"  # nothing to find
            open(got["nt"], "w").close()
        for key, media in (("nt", "application/n-triples"), ("nq", "application/n-quads"),
                           ("get_trig", "application/trig")):
            if got[key + "_error"]:
                faults.append(f"{name}: {key} body failed: {got[key + '_error']}")
            if got[key + "_type"] != media:
                faults.append(f"{name}: {key} reported {got[key + '_type']!r}, wrote {media}")
        if not accepted(["serdi", "-i", "ntriples", "-o", "ntriples"], got["nt"]):
            faults.append(f"{name}: serdi refuses the N-Triples:\n" + open(got["nt"]).read())
        if not accepted(["rapper", "-q", "-i", "nquads", "-c"], got["nq"]):
            faults.append(f"{name}: rapper refuses the N-Quads:\n" + open(got["nq"]).read())
        if not accepted(["rapper", "-q", "-i", "trig", "-c"], got["get_trig"]):
            faults.append(f"{name}: rapper refuses the TriG:\n" + open(got["get_trig"]).read())
        try:
            theirs = normalized(Graph().parse(data=expected, format="nt"))
        except Exception:  # noqa: BLE001 - rdflib cannot read rapper's text: no oracle here
            continue
        answer = None
        if result:
            answer = normalized(Graph().parse(result, format="nt"))
        elif syntax == "ntriples":
            answer = normalized(Graph().parse(path, format="nt"))
        readings = {}
        try:
            readings["nt"] = normalized(Graph().parse(got["nt"], format="nt"))
            readings["nq"] = normalized(dataset_triples(got["nq"], "nquads"))
            readings["get_trig"] = normalized(dataset_triples(got["get_trig"], "trig"))
        except Exception as error:  # noqa: BLE001 - any parse failure is the fault reported
            faults.append(f"{name}: rdflib cannot read a reading: {error}")
            continue
        for key, ours in readings.items():
            if isomorphic(ours, theirs) or (answer is not None and isomorphic(ours, answer)):
                continue
            faults.append(f"{name}: {key} reading not isomorphic to rapper's\n--- ours\n"
                          + ours.serialize(format="nt") + "--- rapper\n" + expected)
    print(f"{len(cases)} positive documents, {checked} read back and checked")
    for fault in faults:
        print("FAULT", fault)
    sys.exit(1 if faults or checked == 0 else 0)
