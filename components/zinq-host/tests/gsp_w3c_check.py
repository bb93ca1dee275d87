#!/usr/bin/python3
"""Every test of the W3C RDF 1.1 N-Triples, Turtle and RDF/XML suites PUT through the
graph-store executor (the probe program), checked against rapper and rdflib:

- a positive test whose document rapper reads the same under two different base IRIs must
  succeed, with rapper's triple count as its quad count and a stored graph (the TriG dump)
  isomorphic to rapper's N-Triples under rdflib, datatypes and language tags included;
- a positive test whose document needs a base (relative references: a PUT has none) and every
  negative syntax test must fail with main's head and the branches as they were.

usage: gsp_w3c_check.py <probe> memory|packfile <rdf11 suites dir>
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

probe, client, suites = sys.argv[1:4]
if subprocess.run(["sh", "-c", "command -v rapper"], capture_output=True).returncode != 0:
    print("rapper is not installed (raptor2-utils)")
    sys.exit(77)

MF = Namespace("http://www.w3.org/2001/sw/DataAccess/tests/test-manifest#")
SUITES = {
    "rdf-n-triples": ("application/n-triples", "ntriples"),
    "rdf-turtle": ("text/turtle", "turtle"),
    "rdf-xml": ("application/rdf+xml", "rdfxml"),
}
KINDS = {
    "TestNTriplesPositiveSyntax", "TestNTriplesNegativeSyntax", "TestTurtleEval",
    "TestTurtlePositiveSyntax", "TestTurtleNegativeSyntax", "TestTurtleNegativeEval",
    "TestXMLEval", "TestXMLNegativeSyntax",
}
OTHER_BASE = "http://other.example/elsewhere/doc"

# Tests where the landed readers and rapper disagree on what a document says; each says why.
KNOWN = {
}


def rapper(path, syntax, base):
    r = subprocess.run(["rapper", "-q", "-i", syntax, "-o", "ntriples", path, base],
                       capture_output=True, text=True)
    if r.returncode != 0:
        return None
    return r.stdout


XSD_STRING = rdflib.URIRef("http://www.w3.org/2001/XMLSchema#string")


# RDF 1.1 terms as RDF compares them: language tags in lower case, xsd:string literals plain.
def normalized(graph):
    out = Graph()
    for s, p, o in graph:
        if isinstance(o, Literal) and o.language:
            o = Literal(str(o), lang=o.language.lower())
        elif isinstance(o, Literal) and o.datatype == XSD_STRING:
            o = Literal(str(o))
        out.add((s, p, o))
    return out


# The W3C suite's own answer, where rapper departs from it: the expected result of an
# evaluation test, or an N-Triples document itself (read by rdflib).
def w3c_answer(result, path, syntax):
    try:
        if result:
            return Graph().parse(result, format="nt")
        if syntax == "ntriples":
            return Graph().parse(path, format="nt")
    except Exception:  # noqa: BLE001 - no second oracle
        return None
    return None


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
        kind = str(kind).split("#")[-1]
        if kind not in KINDS:
            continue
        action = str(g.value(test, MF.action))
        if not action.startswith(base):
            continue
        path = os.path.join(directory, action[len(base):])
        name = suite + "/" + str(test).split("#")[-1]
        result = g.value(test, MF.result)
        result_path = os.path.join(directory, str(result)[len(base):]) if result else None
        cases.append((name, path, ctype, syntax, "Negative" not in kind, action, result_path))
cases.sort()

with tempfile.TemporaryDirectory() as out_dir:
    feed = "".join(f"{path}\t{ctype}\n" for _, path, ctype, _, _, _, _ in cases)
    run = subprocess.run([probe, client, out_dir], input=feed, capture_output=True, text=True)
    if run.returncode != 0:
        print("probe failed:", run.stderr)
        sys.exit(1)
    outcomes = [json.loads(line) for line in run.stdout.splitlines()]
    if len(outcomes) != len(cases):
        print(f"probe answered {len(outcomes)} of {len(cases)} documents:", run.stderr[-2000:])
        sys.exit(1)
    faults = []
    checked = {"isomorphic": 0, "rapper departs, W3C answer": 0, "needs a base": 0, "negative": 0, "no oracle": 0}
    for (name, path, ctype, syntax, positive, action, result), got in zip(cases, outcomes):
        short = name.split("/")[-1]
        if short in KNOWN:
            continue
        if not positive:
            checked["negative"] += 1
            if got["success"]:
                faults.append(f"{name}: a negative test was accepted ({got['quad_count']} quads)")
            elif not got["untouched"]:
                faults.append(f"{name}: a refused PUT changed main or left a branch: {got['error']}")
            continue
        expected = rapper(path, syntax, action)
        if expected is None:
            checked["no oracle"] += 1
            continue
        if rapper(path, syntax, OTHER_BASE) != expected:
            checked["needs a base"] += 1
            if got["success"]:
                faults.append(f"{name}: a document with relative references was stored without a base")
            elif not got["error"].startswith("RDF parse error: ") or not got["untouched"]:
                faults.append(f"{name}: refused as {got['error']!r}, untouched {got['untouched']}")
            continue
        if not got["success"]:
            faults.append(f"{name}: {got['error']}")
            continue
        count = sum(1 for line in expected.splitlines() if line.strip())
        ours = Graph()
        try:
            ds = rdflib.Dataset()
            ds.parse(got["trig"], format="trig")
            for s, p, o, _ in ds.quads((None, None, None, None)):
                ours.add((s, p, o))
        except Exception as error:  # noqa: BLE001 - any parse failure is the fault reported
            faults.append(f"{name}: the TriG dump does not parse: {error}")
            continue
        try:
            theirs = Graph().parse(data=expected, format="nt")
        except Exception:  # noqa: BLE001 - rdflib cannot read rapper's text: no oracle here
            checked["no oracle"] += 1
            continue
        if got["quad_count"] == count and isomorphic(normalized(ours), normalized(theirs)):
            checked["isomorphic"] += 1
            continue
        answer = w3c_answer(result, path, syntax)
        if answer is not None and isomorphic(normalized(ours), normalized(answer)):
            checked["rapper departs, W3C answer"] += 1
            continue
        if got["quad_count"] != count:
            faults.append(f"{name}: quad_count {got['quad_count']}, rapper {count}")
            continue
        faults.append(f"{name}: stored graph not isomorphic to rapper's\n--- ours\n"
                      + normalized(ours).serialize(format="nt") + "--- rapper\n" + expected)
    print(f"{client}: {len(cases)} documents; " + ", ".join(f"{k} {v}" for k, v in checked.items()))
    for fault in faults:
        print("FAULT", fault)
    sys.exit(1 if faults else 0)
