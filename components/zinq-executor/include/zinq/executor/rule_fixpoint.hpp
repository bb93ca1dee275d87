// The closure of a set of IRI triples under three property rules: inverse properties,
// symmetric properties and transitive properties, as the OWL-RL inferred workspace needs it;
// and the look-up of an IRI's set in an IRI relation that the fixpoint and the query rewrite
// share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <zinq/core/system_error.hpp>

namespace zinq::executor {

// Hash containers keyed by IRI text, byte for byte.
struct IriTextHash {
  using is_transparent = void;
  [[nodiscard]] std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};
using IriSet = std::unordered_set<std::string, IriTextHash, std::equal_to<>>;
// An IRI to a non-empty set of IRIs.
using IriRelation = std::unordered_map<std::string, IriSet, IriTextHash, std::equal_to<>>;

// The set `relation` holds for `iri`, or one process-wide empty set when it holds none.
[[nodiscard]] const IriSet& closure_get_or_empty(const IriRelation& relation,
                                                 std::string_view iri);

// Equal when the three texts are; ordered by subject, predicate, object text, bytewise.
struct IriTriple {
  std::string subject;
  std::string predicate;
  std::string object;
  friend bool operator==(const IriTriple&, const IriTriple&) = default;
  friend auto operator<=>(const IriTriple&, const IriTriple&) = default;
};

struct PropertyRuleSet {
  // Used as given: a pair meant to work both ways must be present both ways.
  IriRelation inverse_of;
  IriSet symmetric;
  IriSet transitive;
};

struct FixpointResult {
  // Ascending.
  std::vector<IriTriple> all_triples;
  // The closure minus the input, ascending.
  std::vector<IriTriple> inferred_triples;
  // Iterations that added at least one triple.
  std::uint64_t iterations = 0;
};

struct FixpointLimits {
  // The closure may hold at most this many distinct triples; past it the call fails with an
  // execution error instead of growing without bound (a transitive property over a long chain
  // squares its size).
  std::size_t max_triples = 50'000'000;
};

// Each iteration applies the rules to what the previous iterations hold and adds what is new;
// only triples that the last iteration added are joined again, so the cost follows the new
// triples, while results and iteration counts are those of re-reading the whole closure each
// time. Input may hold duplicates and come in any order.
[[nodiscard]] std::expected<FixpointResult, core::SystemError> materialise_rule_fixpoint(
    const std::vector<IriTriple>& input, const PropertyRuleSet& rules,
    const FixpointLimits& limits = {});

}  // namespace zinq::executor
