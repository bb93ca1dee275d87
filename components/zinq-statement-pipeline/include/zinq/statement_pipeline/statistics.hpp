// The statistics snapshot a query is optimised with: counts of the state the query will read,
// taken once per statement and read only afterwards. Every count is an estimate for planning;
// sums saturate at the largest 64-bit value instead of wrapping.
//
// The counts come from what the storage context holds in memory: the posting lists of its
// predicate, object and graph indexes, its page table (one entry per subject) and its
// dictionary. A predicate's posting list names the subjects that use it, so its triple count,
// distinct subjects and distinct objects are all that list's length (a lower bound of the
// triples). An index opened lazily whose lists are not in memory counts as empty, but for the
// lists it has read (the query's own, read before planning); a context with subjects but no
// predicate lists in memory gets the subject and term counts alone.
//
// A pattern with a constant object is counted exactly where the indexes hold its list: the
// predicate-object index gives the subjects with both (for rdf:type, the class's instances),
// the object index those with the object under any predicate. Those counts are read from the
// context's lists when the optimiser asks, so the snapshot must not outlive the context it
// was collected from (it is used within the one statement).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <zinq/algebra/rewrite_rules.hpp>

namespace zinq::storage {
class StorageContext;
}

namespace zinq::statement_pipeline {

struct PredicateStatistics {
  std::uint64_t triples = 0;
  std::uint64_t distinct_subjects = 0;
  std::uint64_t distinct_objects = 0;
  friend bool operator==(const PredicateStatistics&, const PredicateStatistics&) = default;
};

class QueryStatistics final : public algebra::StatisticsSource {
 public:
  // By the predicate's full IRI text.
  std::unordered_map<std::string, PredicateStatistics> predicates;
  std::uint64_t total = 0;
  std::uint64_t subjects = 0;
  std::uint64_t predicate_count = 0;
  std::uint64_t objects = 0;
  // Graphs whose counts were summed; 1 when estimated without per-graph counts, 0 when empty.
  std::uint64_t graph_count = 0;

  // A later insert for the same IRI replaces the earlier one.
  void insert(std::string predicate, PredicateStatistics statistics);

  [[nodiscard]] std::uint64_t total_triples() const override { return total; }
  [[nodiscard]] std::uint64_t distinct_subjects() const override { return subjects; }
  [[nodiscard]] std::uint64_t distinct_predicates() const override { return predicate_count; }
  [[nodiscard]] std::uint64_t distinct_objects() const override { return objects; }
  [[nodiscard]] std::optional<std::uint64_t> predicate_triples(
      std::string_view predicate) const override;
  [[nodiscard]] std::optional<std::uint64_t> predicate_distinct_subjects(
      std::string_view predicate) const override;
  [[nodiscard]] std::optional<std::uint64_t> predicate_distinct_objects(
      std::string_view predicate) const override;
  [[nodiscard]] std::optional<std::uint64_t> constant_object_subjects(
      const algebra::TriplePattern& pattern) const override;

  // The context whose term indexes answer constant_object_subjects; none answers nothing.
  const storage::StorageContext* indexes = nullptr;

 private:
  [[nodiscard]] const PredicateStatistics* find(std::string_view predicate) const;
};

[[nodiscard]] QueryStatistics collect_query_statistics(const storage::StorageContext& context);
// The same, with the counts of the patterns' constant predicates that a lazily opened
// predicate index has read (executor::load_planning_lists) beside what memory holds.
[[nodiscard]] QueryStatistics collect_query_statistics(
    const storage::StorageContext& context, const std::vector<const algebra::TriplePattern*>& patterns);

// a + b, or the largest value when that overflows.
[[nodiscard]] std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

}  // namespace zinq::statement_pipeline
