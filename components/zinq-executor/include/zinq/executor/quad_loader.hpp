// Loading RDF triples into a storage context: each triple becomes a stored quad (IRIs and
// blank nodes through the dictionary, literals through the literal codec, quoted triples as
// triple terms), written by the bulk loader and committed. Tests, benchmarks and tools share
// it, so every fixture is stored the way the database stores data.
//
// Blank nodes are scoped per import: the label "b" of an import with scope "s" becomes the
// dictionary text "urn:zinq:bnode:s:b", so two imports never share a blank node.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/blockstore/cid.hpp>
#include <zinq/blockstore/encoded_quad.hpp>
#include <zinq/executor/execute.hpp>
#include <zinq/rdf_model/rdf_triple.hpp>
#include <zinq/storage/bulk_loader.hpp>

namespace zinq::executor {

// Triples into quads one at a time, for a reader that streams: IRIs interned into the
// dictionary as met (a text that is not an IRI is refused: a relative reference without a
// base is one), blank nodes as "urn:zinq:bnode:{scope}:{label}", literals through the literal
// codec (datatype and language kept), quoted triples as triple terms registered in the
// dictionary. The last subject and every predicate met are remembered, so the runs of one
// subject and the few predicates of a document cost one hash each. A refusal is its reason,
// "<text>: ..." for a bad IRI; the dictionary may then hold the triple's earlier terms.
class TripleEncoder {
 public:
  TripleEncoder(storage::Dictionary& dictionary, std::string blank_scope);

  [[nodiscard]] std::expected<blockstore::EncodedQuad, std::string> quad(
      const rdf_model::RdfTriple& triple, const TermId& graph);

  [[nodiscard]] std::expected<TermId, std::string> iri(std::string_view text);
  [[nodiscard]] std::expected<TermId, std::string> blank(std::string_view label);
  [[nodiscard]] std::expected<TermId, std::string> subject(const rdf_model::RdfSubject& s);
  [[nodiscard]] std::expected<blockstore::EncodedObject, std::string> object(
      const rdf_model::RdfObject& o);

 private:
  [[nodiscard]] std::expected<blockstore::TripleIds, std::string> triple_ids(
      const rdf_model::RdfTriple& triple);

  storage::Dictionary& dictionary_;
  std::string scope_;
  std::string blank_text_;
  std::string last_subject_;
  TermId last_subject_id_{};
  bool have_subject_ = false;
  std::unordered_map<std::string, TermId> predicates_;
};

// Encodes triples into quads of `graph` (the default graph when absent), interning their IRIs
// and blank nodes into the dictionary. Fails on a text that is not an IRI or a literal the codec
// refuses ("cannot import triple: ..."); the dictionary may then hold some of the terms.
[[nodiscard]] ExecResult<std::vector<blockstore::EncodedQuad>> encode_triples(
    std::span<const rdf_model::RdfTriple> triples, storage::Dictionary& dictionary,
    std::string_view blank_scope, std::optional<std::string_view> graph = std::nullopt);

// Writes the quads through a bulk loader and commits them into the context; returns the commit.
// Readers see each distinct quad of a page once. On a failure the context is unchanged (its
// dictionary may hold terms interned for the quads).
[[nodiscard]] asio::awaitable<ExecResult<blockstore::Cid>> import_quads(
    storage::StorageContext& context, std::vector<blockstore::EncodedQuad> quads,
    std::string_view message, storage::BulkLoadLimits limits = {});

}  // namespace zinq::executor
