// Reading the reasoning schema from a storage context's stored triples. A scan that cannot read
// the store gives what it read so far (possibly nothing): the query then goes on with a partial
// or empty schema, and an empty schema disables the rewrite. The graphs the node reserves for itself are never read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/blockstore/term_id.hpp>
#include <zinq/reasoner/schema.hpp>

namespace zinq::storage {
class StorageContext;
}

namespace zinq::reasoner {

// (subject, object) IRI pairs of the predicate's quads, in every graph but the system ones; a
// pair stored twice is listed twice. Objects that are literals or quoted triples are skipped.
[[nodiscard]] asio::awaitable<std::vector<std::pair<std::string, std::string>>>
scan_predicate_pairs(const storage::StorageContext& context, blockstore::TermId predicate);

// Subjects typed with the class.
[[nodiscard]] asio::awaitable<std::vector<std::string>> scan_typed_subjects(
    const storage::StorageContext& context, std::string_view class_iri);

[[nodiscard]] asio::awaitable<RewriteSchema> load_rdfs_schema(const storage::StorageContext& context);
[[nodiscard]] asio::awaitable<void> load_owl_equivalences(const storage::StorageContext& context,
                                                          RewriteSchema& schema);
[[nodiscard]] asio::awaitable<OwlPropertyAxioms> load_owl_property_axioms(
    const storage::StorageContext& context);

// What a rewrite reads: the RDFS schema, and with `owl` the equivalences added to it and the
// property axioms.
struct ReasoningSchema {
  RewriteSchema schema;
  std::optional<OwlPropertyAxioms> axioms;
  // False when a read of the store failed and the schema may lack part of what is stored.
  bool complete = true;
};
[[nodiscard]] asio::awaitable<ReasoningSchema> load_reasoning_schema(
    const storage::StorageContext& context, bool owl);

}  // namespace zinq::reasoner
