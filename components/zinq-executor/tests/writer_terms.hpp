// Terms for the result-writer tests: short builders, including the forms the value builders do
// not make (prefixed names with any text, blank nodes with any label, triple terms, lists).
#pragma once

#include <string>
#include <vector>

#include <zinq/algebra/term.hpp>
#include <zinq/executor/result_writers.hpp>
#include <zinq/executor/solution.hpp>

#include "builders.hpp"

namespace zinq::executor::testing {

inline TermPattern blank(std::string label) { return TermPattern(algebra::BlankNodeLabel{std::move(label)}); }
inline TermPattern triple(TermPattern s, TermPattern p, TermPattern o) {
  return TermPattern(algebra::TripleTerm{algebra::Box<TermPattern>(std::move(s)),
                                         algebra::Box<TermPattern>(std::move(p)),
                                         algebra::Box<TermPattern>(std::move(o))});
}
inline TermPattern list(std::vector<TermPattern> items) {
  return TermPattern(algebra::TermList{std::move(items)});
}
inline TermPattern variable(std::string name) { return TermPattern(algebra::PatternVariable{std::move(name)}); }
// A literal with a language tag and a datatype at once.
inline TermPattern tagged_typed(std::string value, std::string tag, std::string_view datatype) {
  algebra::PatternLiteral literal;
  literal.value = std::move(value);
  literal.lang = std::move(tag);
  literal.datatype = algebra::IriRef(iri::Iri::known(datatype));
  return TermPattern(std::move(literal));
}

inline std::string written(std::span<const std::string> variables, std::span<const Solution> rows,
                           ResultFormat format) {
  auto text = write_select_results(variables, rows, format);
  return text ? *text : "ERROR: " + text.error().to_string();
}

inline std::string nt(const TermPattern& term) {
  auto text = term_ntriples(term);
  return text ? *text : "ERROR: " + text.error().to_string();
}

}  // namespace zinq::executor::testing
