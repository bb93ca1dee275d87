// GroupPattern: the elements of one braced block, in source order. Declared apart from the
// elements (pattern_element.hpp) because expressions hold groups (EXISTS) and groups hold
// expressions (FILTER, BIND).
#pragma once

#include <vector>

#include <zinq/parse_sparql/model/term.hpp>

namespace zinq::parse_sparql::model {

struct PatternElement;

struct GroupPattern {
  std::vector<PatternElement> elements;
  TextSpan span;
};

}  // namespace zinq::parse_sparql::model
