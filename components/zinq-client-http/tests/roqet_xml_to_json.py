#!/usr/bin/python3
"""Rewrites a SPARQL XML results document (roqet's answer) as SPARQL JSON results.

usage: roqet_xml_to_json.py < answer.srx > answer.srj
Standard library only: the JSON text is Python's own writer's, pretty-printed.
"""
import json
import sys
import xml.etree.ElementTree as ET

NS = "{http://www.w3.org/2005/sparql-results#}"
XML_LANG = "{http://www.w3.org/XML/1998/namespace}lang"


def term(element):
    if element.tag == NS + "uri":
        return {"type": "uri", "value": element.text or ""}
    if element.tag == NS + "bnode":
        return {"type": "bnode", "value": element.text or ""}
    out = {"type": "literal", "value": element.text or ""}
    if XML_LANG in element.attrib:
        out["xml:lang"] = element.attrib[XML_LANG]
    elif "datatype" in element.attrib:
        out["datatype"] = element.attrib["datatype"]
    return out


def main():
    root = ET.fromstring(sys.stdin.buffer.read())
    head = root.find(NS + "head")
    names = [v.attrib["name"] for v in head.findall(NS + "variable")]
    boolean = root.find(NS + "boolean")
    if boolean is not None:
        doc = {"head": {}, "boolean": boolean.text.strip() == "true"}
    else:
        rows = []
        for result in root.find(NS + "results").findall(NS + "result"):
            row = {}
            for binding in result.findall(NS + "binding"):
                value = list(binding)[0]
                if value.tag == NS + "unbound":  # roqet's mark of an unbound variable
                    continue
                row[binding.attrib["name"]] = term(value)
            rows.append(row)
        doc = {"head": {"vars": names}, "results": {"bindings": rows}}
    json.dump(doc, sys.stdout, indent=2, ensure_ascii=False)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
