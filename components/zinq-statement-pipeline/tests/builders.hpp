// Short forms for operator trees in the optimiser's tests: "?x" is a variable, "<...>" an IRI,
// "a" rdf:type, "_:b" a blank node, a number an xsd:integer, anything else a plain literal.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zinq/algebra/algebra.hpp>
#include <zinq/algebra/rewrite_rules.hpp>

namespace zinq::statement_pipeline::testing {

namespace alg = algebra;

// Turns short texts into terms, and those into triple patterns and larger operators that tests
// nest as plain calls. Every text passes through term, whose checks run in order, so a text that
// matches no earlier form falls through to the literal at its end. The operator builders take
// their inputs by value and move them into the new node, which then owns its subtree.
// TableStatistics is the other half: a test fills its table, and cost estimates can read from it
// through the StatisticsSource interface.
inline alg::TermPattern term(std::string_view text) {
  if (text.starts_with("?")) return alg::variable_term(std::string(text.substr(1)));
  if (text.starts_with("<")) return alg::iri_term(text.substr(1, text.size() - 2));
  if (text == "a") return alg::RdfType{};
  if (text.starts_with("_:")) return alg::BlankNodeLabel{std::string(text.substr(2))};
  alg::PatternLiteral literal;
  literal.value = std::string(text);
  // The empty text needs its own check: find_first_not_of also returns npos for it, so "" would
  // otherwise be typed as an integer. "42" and "-5" get the datatype, while "4a" stays plain.
  if (!text.empty() && text.find_first_not_of("-0123456789") == std::string_view::npos) {
    literal.datatype = alg::IriRef{iri::Iri::known("http://www.w3.org/2001/XMLSchema#integer")};
  }
  return literal;
}

inline alg::TriplePattern triple(std::string_view s, std::string_view p, std::string_view o,
                                 std::optional<std::string_view> g = std::nullopt) {
  // The graph starts out absent and is filled only when g is given, so a pattern without a graph
  // differs from one whose graph is a variable such as "?g".
  alg::TriplePattern out{term(s), term(p), term(o), std::nullopt};
  if (g) out.graph = term(*g);
  return out;
}

inline alg::AlgebraOp bgp(std::initializer_list<alg::TriplePattern> patterns) {
  return alg::Bgp{std::vector<alg::TriplePattern>(patterns)};
}
inline alg::AlgebraOp join(alg::AlgebraOp l, alg::AlgebraOp r) {
  return alg::Join{std::move(l), std::move(r)};
}
// Takes a vector so that a caller can collect any number of branches first; the name avoids the
// keyword union.
inline alg::AlgebraOp union_of(std::vector<alg::AlgebraOp> branches) {
  return alg::Union{std::move(branches)};
}
inline alg::AlgebraOp filter(alg::AlgebraOp input, alg::Expression e) {
  return alg::Filter{std::move(input), std::move(e)};
}

inline alg::Expression leaf(std::string_view text) { return alg::Leaf{term(text)}; }
inline alg::Expression boolean(bool value) { return alg::boolean_literal(value); }
inline alg::Expression binary(alg::BinaryOperator op, alg::Expression l, alg::Expression r) {
  return alg::Binary{op, std::move(l), std::move(r)};
}

// Statistics from a table: predicate IRI text to (triples, distinct subjects, distinct
// objects), each optional.
struct TableStatistics final : alg::StatisticsSource {
  struct Entry {
    std::optional<std::uint64_t> triples, subjects, objects;
  };
  // The transparent comparator std::less<> lets find look up a string_view without building a
  // std::string.
  std::map<std::string, Entry, std::less<>> entries;
  // These totals are set by the test on their own and are not summed from entries; only the number
  // of distinct predicates is taken from the table.
  std::uint64_t total = 0, subjects = 0, objects = 0;
  std::uint64_t total_triples() const override { return total; }
  std::uint64_t distinct_subjects() const override { return subjects; }
  std::uint64_t distinct_predicates() const override { return entries.size(); }
  std::uint64_t distinct_objects() const override { return objects; }
  const Entry* find(std::string_view p) const {
    auto it = entries.find(p);
    return it == entries.end() ? nullptr : &it->second;
  }
  std::optional<std::uint64_t> predicate_triples(std::string_view p) const override {
    const auto* e = find(p);
    // Absent means unknown, and it arises in two ways: the predicate has no entry, or its entry
    // leaves this count unset. A stored 0 is a known count and is returned as such.
    return e ? e->triples : std::nullopt;
  }
  std::optional<std::uint64_t> predicate_distinct_subjects(std::string_view p) const override {
    const auto* e = find(p);
    return e ? e->subjects : std::nullopt;
  }
  std::optional<std::uint64_t> predicate_distinct_objects(std::string_view p) const override {
    const auto* e = find(p);
    return e ? e->objects : std::nullopt;
  }
};

}  // namespace zinq::statement_pipeline::testing
