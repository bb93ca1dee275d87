// The entries of the W3C RDF 1.1 RDF/XML manifest, shared by the conformance run and the
// differential check against rapper. Empty when the suite folder is absent.
#pragma once

#include <string>
#include <vector>

namespace zinq::rdf_xml::test {

struct W3cCase {
  std::string name;    // the fragment of the entry's IRI
  bool negative = false;
  std::string action;  // path of the document
  std::string result;  // path of the expected N-Triples, evaluation tests only
  std::string base;    // the document's published address
};

std::vector<W3cCase> load_w3c_rdfxml_cases();

}  // namespace zinq::rdf_xml::test
