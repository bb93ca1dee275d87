// The term-index look-ups that narrow a pattern to candidate subjects, shared by the pattern
// evaluation, its shortcuts and the path evaluation. The lists returned belong to the storage
// context's indexes: read them before the context changes.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <zinq/executor/execute.hpp>

namespace zinq::executor {

// The key's subjects when the index knows them completely; none when it cannot tell (the index
// is not read into memory, the key's list has ids added since it was read, or a lazily opened
// index does not hold the key's list). An index that is not lazy holds every stored list, so a
// key it lacks has no subject when the branch's profile keeps the index up to date
// (`maintained`): then the answer is an empty list.
[[nodiscard]] const storage::PostingIds* index_subjects(const storage::RhiIndex& index,
                                                        const TermId& key, bool maintained);

// The keys the index look-ups of some patterns will ask, gathered so that a lazily opened
// index reads their stored lists once, before the look-ups (which never read): without them a
// state loaded from its commit would scan every block for each pattern.
struct IndexListKeys {
  std::vector<std::pair<TermId, TermId>> predicate_objects;
  std::vector<TermId> predicates;
  std::vector<TermId> objects;

  // The look-ups of a pattern whose predicate and object have these ids (either may be unknown).
  void add(const std::optional<TermId>& predicate, const std::optional<TermId>& object);
  [[nodiscard]] bool empty() const {
    return predicate_objects.empty() && predicates.empty() && objects.empty();
  }
};

// Reads into the lazily opened indexes of `storage` the stored lists the keys' look-ups need
// (a predicate-object pair first; the predicate's and the object's only where the pair cannot
// answer). Does nothing for indexes held whole in memory. `keys` is emptied.
[[nodiscard]] asio::awaitable<ExecResult<void>> load_index_lists(const storage::StorageContext& storage,
                                                                 IndexListKeys& keys);

// How many subjects `candidate_subjects` would list, or none when it would list none, without
// copying them.
[[nodiscard]] std::optional<std::size_t> candidate_subject_count(
    const algebra::TriplePattern& pattern, const Solution& solution,
    const storage::StorageContext& storage);

// Empties a batch of solutions by handing each on, or fails.
using BatchDrain = std::function<ExecResult<void>(SolutionList&)>;

// evaluate_pattern_over_candidates, handing `out` to `drain` after each candidate's page (and
// after each match of a full scan), so that it never holds more than two runs of pages'
// solutions (many candidates are matched on a few threads a run at a time, the next run while
// the current one is handed on).
[[nodiscard]] asio::awaitable<ExecResult<void>> evaluate_pattern_over_candidates_drained(
    const algebra::TriplePattern& pattern, const Solution& solution,
    const ExecutionContext& context, const SubjectQuadMap& pages, SolutionList& out,
    const BatchDrain& drain);

}  // namespace zinq::executor
