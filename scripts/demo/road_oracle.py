#!/usr/bin/python3
"""What the queries of the main road should answer, computed by rdflib over the same file, and
whether the client's answers (kept by scripts/demo.sh in its steps directory) are the same:
a SELECT's tsv lines as a multiset of rows under the same header (values as the client prints
them: IRIs bare, literals by their lexical form, blank nodes by any label); an ASK's true or
false; a CONSTRUCT, which the client prints as N-Triples, as a graph isomorphic to rdflib's
(blank nodes, language tags and datatypes included).

Usage: road_oracle.py DATA QUERIES_DIR STEPS_DIR
Prints one verdict line per query; exits 1 when any answer differs or is missing.
"""
import collections
import pathlib
import sys

import rdflib
from rdflib.compare import isomorphic

FORMATS = {".ttl": "turtle", ".nt": "nt", ".rdf": "xml"}


def text(term):
    if term is None:
        return ""
    if isinstance(term, rdflib.BNode):
        return "_:b"  # labels are the store's own; only that it is a blank node counts
    return str(term)


def tsv_rows(out):
    lines = out.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    if not lines:
        return None, collections.Counter()
    header = lines[0].split("\t")
    rows = collections.Counter()
    for line in lines[1:]:
        cells = line.split("\t")
        cells += [""] * (len(header) - len(cells))
        rows[tuple("_:b" if c.startswith("_:") else c for c in cells)] += 1
    return header, rows


def main():
    data, queries, steps = (pathlib.Path(a) for a in sys.argv[1:4])
    graph = rdflib.Graph()
    graph.parse(data, format=FORMATS[data.suffix])
    faults = 0
    for query in sorted(queries.glob("*.rq")):
        stem = query.stem
        out_path = steps / f"query-{stem}.out"
        if not out_path.exists():
            print(f"{stem}: no answer kept")
            faults += 1
            continue
        ours = out_path.read_text(encoding="utf-8")
        theirs = graph.query(query.read_text(encoding="utf-8"))
        if theirs.type == "SELECT":
            header, rows = tsv_rows(ours)
            want_header = [str(v) for v in theirs.vars]
            # tsv prints a blank node's label bare; a label is never told from an IRI here,
            # so the sample's SELECT binds none.
            want = collections.Counter(tuple(text(row[v]) for v in theirs.vars) for row in theirs)
            same = header == want_header and rows == want
            print(f"{stem}: SELECT {'same' if same else 'differ'}: {sum(rows.values())} rows, rdflib {sum(want.values())}")
            if not same:
                print(f"  header {header} / rdflib {want_header}")
                for row in sorted((rows - want).elements()):
                    print(f"  only in ours:   {row}")
                for row in sorted((want - rows).elements()):
                    print(f"  only in rdflib: {row}")
        elif theirs.type == "ASK":
            want = "true" if theirs.askAnswer else "false"
            same = ours.strip() == want
            print(f"{stem}: ASK {'same' if same else 'differ'}: {ours.strip()!r}, rdflib {want}")
        else:
            want = rdflib.Graph()
            for triple in theirs:
                want.add(triple)
            got = rdflib.Graph()
            try:
                got.parse(data=ours, format="nt")
            except Exception as error:  # noqa: BLE001 - any reader error is a differing answer
                print(f"{stem}: CONSTRUCT differ: the answer is no N-Triples ({error})")
                faults += 1
                continue
            same = isomorphic(got, want)
            print(f"{stem}: CONSTRUCT {'same' if same else 'differ'}: {len(got)} triples, rdflib {len(want)}")
            if not same:
                for t in sorted(set(got) - set(want))[:10]:
                    print(f"  only in ours:   {t}")
                for t in sorted(set(want) - set(got))[:10]:
                    print(f"  only in rdflib: {t}")
        if not same:
            faults += 1
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
