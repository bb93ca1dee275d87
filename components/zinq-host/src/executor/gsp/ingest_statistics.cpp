/*
 * Counts quads one at a time into sets of term ids and one partition per predicate, then turns the
 * sizes of those sets into the final figures. Predicate texts arrive through a call of their own
 * and meet the counts only at the end, joined by id, so a predicate's name may come before or
 * after its quads, as long as both come before the finish.
 */
#include "executor/gsp/ingest_statistics.hpp"

#include <algorithm>

namespace zinq::host::gsp {

namespace {
constexpr std::string_view kRdfType = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type";
}

std::string_view iri_namespace(std::string_view iri) {
  std::size_t cut = iri.rfind('#');
  if (cut == std::string_view::npos) cut = iri.rfind('/');
  if (cut == std::string_view::npos) return {};
  return iri.substr(0, cut + 1);
}

IngestStatsCollector::IngestStatsCollector() : type_id_(blockstore::iri_id128(kRdfType)) {}

void IngestStatsCollector::record_predicate(const blockstore::TermId& id, std::string_view iri) {
  if (names_.contains(id)) return;  // its namespace is in already
  names_.emplace(id, std::string(iri));
  const std::string_view ns = iri_namespace(iri);
  if (!ns.empty()) vocabulary_.emplace(ns);
}

void IngestStatsCollector::record_quad(const blockstore::EncodedQuad& quad) {
  ++triples_;
  const blockstore::TermId object = blockstore::term_id128(quad.object);
  subjects_.insert(quad.subject);
  predicates_.insert(quad.predicate);
  objects_.insert(object);
  if (quad.predicate == type_id_) classes_.insert(object);
  // The kept pointer outlives later insertions because an unordered_map does not move its elements
  // when it rehashes. Predicates p, p, q, p cost three look-ups, not four.
  if (last_partition_ == nullptr || !(last_predicate_ == quad.predicate)) {
    last_partition_ = &partitions_[quad.predicate];
    last_predicate_ = quad.predicate;
  }
  ++last_partition_->triples;
  last_partition_->subjects.insert(quad.subject);
  last_partition_->objects.insert(object);
}

IngestStatistics IngestStatsCollector::finish() && {
  IngestStatistics out;
  out.triples = triples_;
  out.distinct_subjects = subjects_.size();
  out.distinct_objects = objects_.size();
  out.properties = predicates_.size();
  out.classes = classes_.size();
  out.vocabulary.assign(vocabulary_.begin(), vocabulary_.end());
  // The set iterates in no fixed order; sorting makes the output repeatable.
  std::sort(out.vocabulary.begin(), out.vocabulary.end());
  out.property_partitions.reserve(partitions_.size());
  for (const auto& [id, partition] : partitions_) {
    // A predicate counted but never named keeps its partition, under an empty property text.
    auto name = names_.find(id);
    out.property_partitions.push_back({name == names_.end() ? std::string() : name->second,
                                       partition.triples, partition.subjects.size(),
                                       partition.objects.size()});
  }
  std::stable_sort(out.property_partitions.begin(), out.property_partitions.end(),
                   [](const auto& a, const auto& b) { return a.property < b.property; });
  return out;
}

}  // namespace zinq::host::gsp
