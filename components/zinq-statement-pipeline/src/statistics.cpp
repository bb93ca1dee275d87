/*
 * Turns the sizes of a storage context's index lists into cardinality figures, keyed by predicate
 * IRI text. The one-argument collector fills the totals from the lists in memory, and its overload
 * adds the predicates that the given patterns name when the predicate index is lazy. The result
 * holds a pointer to the context, and constant_object_subjects reads the indexes through it at
 * call time, so the context must outlive the statistics. An empty optional means unknown, which
 * differs from a count of 0.
 */
#include <limits>

#include <zinq/executor/execute.hpp>
#include <zinq/statement_pipeline/statistics.hpp>
#include <zinq/storage/dictionary.hpp>
#include <zinq/storage/storage_context.hpp>

namespace zinq::statement_pipeline {

// On overflow the sum sticks at the largest 64-bit value instead of wrapping to a small one: the
// maximum less 1, plus 5, gives the maximum, where plain addition would give 3.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// A second insert for the same predicate replaces the first, so the pattern overload can add a
// predicate again without harm.
void QueryStatistics::insert(std::string predicate, PredicateStatistics statistics) {
  predicates.insert_or_assign(std::move(predicate), statistics);
}

// The early return spares building a string key when nothing was collected. The pointer leads into
// the map itself, so it must not outlive these statistics.
const PredicateStatistics* QueryStatistics::find(std::string_view predicate) const {
  if (predicates.empty()) return nullptr;
  const auto it = predicates.find(std::string(predicate));
  return it == predicates.end() ? nullptr : &it->second;
}

std::optional<std::uint64_t> QueryStatistics::predicate_triples(std::string_view predicate) const {
  const auto* found = find(predicate);
  return found ? std::optional(found->triples) : std::nullopt;
}

// The collectors below store one list length in all the fields, so for a predicate with 40 listed
// ids this answers 40, the same as the triple count.
std::optional<std::uint64_t> QueryStatistics::predicate_distinct_subjects(
    std::string_view predicate) const {
  const auto* found = find(predicate);
  return found ? std::optional(found->distinct_subjects) : std::nullopt;
}

std::optional<std::uint64_t> QueryStatistics::predicate_distinct_objects(
    std::string_view predicate) const {
  const auto* found = find(predicate);
  return found ? std::optional(found->distinct_objects) : std::nullopt;
}

namespace {

// The length of the key's list where the index knows it: none for an index without lists in
// memory, for a list with changes waiting to be merged, and for a key a lazily opened or
// unmaintained index lacks (its list may be stored but unread). A lazily opened index knows
// the lists it has read (executor::load_planning_lists) and the keys it found no list for.
std::optional<std::uint64_t> listed_subjects(const storage::RhiIndex& index,
                                             const blockstore::TermId& key, bool maintained) {
  // This test comes first because a list with pending changes may be found below, but its length
  // would be out of date.
  if (index.awaits_merge(key)) return std::nullopt;
  if (index.lazy()) {
    if (const storage::PostingList* list = index.get_posting_list(key)) return list->ids.size();
    // Zero is claimed just when the index is maintained and the key is known to have no stored
    // list; a list merely unread stays unknown.
    if (maintained && index.stored_list_absent(key)) return 0;
    return std::nullopt;
  }
  if (index.postings().empty()) return std::nullopt;
  const storage::PostingList* list = index.get_posting_list(key);
  if (list == nullptr) {
    // An index the profile does not maintain may lack a key that has quads, so a missing list
    // proves nothing there; in a maintained one it means no subjects.
    if (!maintained) return std::nullopt;
    return 0;
  }
  return list->ids.size();
}

}  // namespace

// Estimates how many subjects match a pattern with a written object. With a constant predicate it
// reads the list under the combined predicate and object id, so a pair with 12 listed ids gives
// 12; otherwise it reads the object's own list, which is not narrowed by predicate.
std::optional<std::uint64_t> QueryStatistics::constant_object_subjects(
    const algebra::TriplePattern& pattern) const {
  if (indexes == nullptr) return std::nullopt;
  // The empty solution offers no bindings, so an id can come just from a term written in the
  // pattern.
  const executor::Solution none;
  const auto object = executor::pattern_term_id(pattern.object, none);
  if (!object) return std::nullopt;
  const bool constant_predicate = std::holds_alternative<algebra::IriRef>(pattern.predicate) ||
                                  std::holds_alternative<algebra::RdfType>(pattern.predicate);
  if (constant_predicate) {
    const auto predicate = executor::pattern_term_id(pattern.predicate, none);
    if (!predicate) return std::nullopt;
    return listed_subjects(indexes->po_index, blockstore::pair_id128(*predicate, *object),
                           indexes->profile.po_index);
  }
  return listed_subjects(indexes->object_index, *object, indexes->profile.object_index);
}

QueryStatistics collect_query_statistics(const storage::StorageContext& context) {
  QueryStatistics out;
  out.indexes = &context;
  const auto& predicate_lists = context.predicate_index.postings();
  const std::uint64_t subjects = context.page_table.entry_count();
  const std::uint64_t terms = context.dictionary().iri_count();
  // With lists of 3 and 5 ids in memory, the total becomes 8 and the predicate count 2.
  if (!predicate_lists.empty()) {
    std::uint64_t total = 0;
    for (const auto& [id, list] : predicate_lists) {
      const std::uint64_t count = list.ids.size();
      total = saturating_add(total, count);
      // An id the dictionary cannot name still counts towards the total.
      if (const iri::Iri* iri = storage::graph_entry_get(context.dictionary(), id)) {
        out.insert(std::string(iri->text()), PredicateStatistics{count, count, count});
      }
    }
    out.total = total;
    out.subjects = subjects;
    out.predicate_count = predicate_lists.size();
    const std::uint64_t objects = context.object_index.postings().size();
    // When the object index has no lists in memory, the dictionary's IRI count stands in for the
    // number of objects.
    out.objects = objects != 0 ? objects : terms;
    const std::uint64_t graphs = context.graph_manifest.postings().size();
    out.graph_count = graphs != 0 ? graphs : 1;
    return out;
  }
  // Without predicate lists the total and predicate count are left unset here, and just rough
  // figures from the page table and dictionary are given. An empty page table leaves these out
  // too.
  if (subjects != 0) {
    out.subjects = subjects;
    out.objects = terms;
    out.graph_count = 1;
  }
  return out;
}

QueryStatistics collect_query_statistics(const storage::StorageContext& context,
                                         const std::vector<const algebra::TriplePattern*>& patterns) {
  QueryStatistics out = collect_query_statistics(context);
  const storage::RhiIndex& index = context.predicate_index;
  // An index that is not lazy has already given its lists to the first collector.
  if (!index.lazy()) return out;
  const executor::Solution none;
  for (const algebra::TriplePattern* pattern : patterns) {
    if (std::holds_alternative<algebra::PatternVariable>(pattern->predicate)) continue;
    const auto predicate = executor::pattern_term_id(pattern->predicate, none);
    if (!predicate || index.awaits_merge(*predicate)) continue;
    const storage::PostingList* list = index.get_posting_list(*predicate);
    // No list in memory leaves the predicate unknown rather than recording zero, since its list
    // may be stored but unread.
    if (list == nullptr) continue;
    if (const iri::Iri* iri = storage::graph_entry_get(context.dictionary(), *predicate)) {
      const std::uint64_t count = list->ids.size();
      // The total is left alone: a list already counted by the first collector would otherwise be
      // added twice.
      out.insert(std::string(iri->text()), PredicateStatistics{count, count, count});
    }
  }
  return out;
}

}  // namespace zinq::statement_pipeline
