// Whether two lists of triples state the same RDF graph: equal up to a renaming of blank nodes,
// as sets (a triple stated twice counts once). Literals compare as RDF 1.1 does: a literal typed
// xsd:string equals the plain literal, and language tags compare without regard to case.
// Meant for tests and conformance checks: blank nodes are matched by colour refinement and then
// by a search over the nodes that refinement cannot tell apart, which is quick for graphs of
// the size of test documents but can be exponential for large symmetric graphs.
#pragma once

#include <vector>

#include <zinq/rdf_model/rdf_triple.hpp>

namespace zinq::rdf_model {

[[nodiscard]] bool isomorphic(const std::vector<RdfTriple>& a, const std::vector<RdfTriple>& b);

}  // namespace zinq::rdf_model
