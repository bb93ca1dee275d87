// What an ingest counts over the quads it stages: the triple count (duplicates included), the
// distinct subjects, objects, properties and classes, the vocabularies of the predicates, and
// one partition per property with its own counts. Every figure is counted over 16-byte term
// ids, never over texts, so "42"^^xsd:integer, "42"@en and "42" are three objects, and an IRI
// and a literal of the same text are two. The figures are the ones a PUT of a named graph
// describes the graph with.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <zinq/blockstore/encoded_quad.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/statement_pipeline/gsp_description.hpp>
#include <zinq/storage/flat_key_set.hpp>

namespace zinq::host::gsp {

using IngestStatistics = statement_pipeline::GspGraphStatistics;

class IngestStatsCollector {
 public:
  IngestStatsCollector();

  // The predicate's namespace joins the vocabularies and its text is kept under its id, the
  // id its quads carry (the id of its text, which the encoder has worked out already).
  void record_predicate(const blockstore::TermId& id, std::string_view iri);
  void record_quad(const blockstore::EncodedQuad& quad);
  [[nodiscard]] IngestStatistics finish() &&;

 private:
  struct Partition {
    std::uint64_t triples = 0;
    storage::detail::FlatKeySet subjects;
    storage::detail::FlatKeySet objects;
  };

  blockstore::TermId type_id_;
  std::uint64_t triples_ = 0;
  storage::detail::FlatKeySet subjects_;
  storage::detail::FlatKeySet predicates_;
  storage::detail::FlatKeySet objects_;
  storage::detail::FlatKeySet classes_;
  std::unordered_set<std::string> vocabulary_;
  std::unordered_map<blockstore::TermId, Partition, blockstore::TermIdHash> partitions_;
  std::unordered_map<blockstore::TermId, std::string, blockstore::TermIdHash> names_;
  // The partition of the last quad's predicate: runs of one predicate skip the look-up.
  blockstore::TermId last_predicate_{};
  Partition* last_partition_ = nullptr;
};

// The IRI up to and including its last "#", else its last "/"; none without either.
[[nodiscard]] std::string_view iri_namespace(std::string_view iri);

}  // namespace zinq::host::gsp
