// Property paths. A path has no span of its own; its IRIs carry theirs.
#pragma once

#include <variant>
#include <vector>

#include <zinq/parse_sparql/model/box.hpp>
#include <zinq/parse_sparql/model/term.hpp>

namespace zinq::parse_sparql::model {

struct InversePath;
struct SequencePath;
struct AlternativePath;
struct ZeroOrMorePath;
struct OneOrMorePath;
struct ZeroOrOnePath;
// One member of a negated property set: an IRI, and whether it was written inverted («^iri»).
struct NegatedSetMember {
  SpannedIri iri;
  bool inverse = false;
};

// !iri, !^iri and !(iri | ^iri | ...): the members in the order written.
struct NegatedSetPath {
  std::vector<NegatedSetMember> members;
};

using SparqlPath = std::variant<SpannedIri, InversePath, SequencePath, AlternativePath,
                                ZeroOrMorePath, OneOrMorePath, ZeroOrOnePath, NegatedSetPath>;

struct InversePath {
  Box<SparqlPath> path;
};
struct SequencePath {
  Box<SparqlPath> first;
  Box<SparqlPath> second;
};
struct AlternativePath {
  Box<SparqlPath> first;
  Box<SparqlPath> second;
};
struct ZeroOrMorePath {
  Box<SparqlPath> path;
};
struct OneOrMorePath {
  Box<SparqlPath> path;
};
struct ZeroOrOnePath {
  Box<SparqlPath> path;
};

}  // namespace zinq::parse_sparql::model
