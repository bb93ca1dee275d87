// Property paths of the algebra. The translation maps a path operator for operator; nothing
// here expands a path into patterns.
#pragma once

#include <variant>
#include <vector>

#include <zinq/algebra/box.hpp>
#include <zinq/algebra/term.hpp>

namespace zinq::algebra {

struct PathExpression;

struct PathPredicate {
  IriRef iri;
  friend bool operator==(const PathPredicate&, const PathPredicate&) = default;
};
struct PathInverse {
  Box<PathExpression> path;
  friend bool operator==(const PathInverse&, const PathInverse&) = default;
};
struct PathSequence {
  Box<PathExpression> first;
  Box<PathExpression> second;
  friend bool operator==(const PathSequence&, const PathSequence&) = default;
};
struct PathAlternative {
  Box<PathExpression> first;
  Box<PathExpression> second;
  friend bool operator==(const PathAlternative&, const PathAlternative&) = default;
};
struct PathZeroOrMore {
  Box<PathExpression> path;
  friend bool operator==(const PathZeroOrMore&, const PathZeroOrMore&) = default;
};
struct PathOneOrMore {
  Box<PathExpression> path;
  friend bool operator==(const PathOneOrMore&, const PathOneOrMore&) = default;
};
struct PathZeroOrOne {
  Box<PathExpression> path;
  friend bool operator==(const PathZeroOrOne&, const PathZeroOrOne&) = default;
};
// !(iri | ...): any predicate but these, forwards. An inverse member of the written set is
// carried by an Inverse over a set of its own.
struct NegatedPropertySet {
  std::vector<IriRef> iris;
  friend bool operator==(const NegatedPropertySet&, const NegatedPropertySet&) = default;
};

// The kinds in their fixed order: Predicate, Inverse, Sequence, Alternative, ZeroOrMore,
// OneOrMore, ZeroOrOne, NegatedPropertySet.
struct PathExpression
    : std::variant<PathPredicate, PathInverse, PathSequence, PathAlternative, PathZeroOrMore,
                   PathOneOrMore, PathZeroOrOne, NegatedPropertySet> {
  using variant::variant;
  friend bool operator==(const PathExpression&, const PathExpression&) = default;
};

// subject path object, with the graph that GRAPH scoping gives it.
struct PathPattern {
  TermPattern subject;
  PathExpression path;
  TermPattern object;
  std::optional<TermPattern> graph;
  friend bool operator==(const PathPattern&, const PathPattern&) = default;
};

}  // namespace zinq::algebra
