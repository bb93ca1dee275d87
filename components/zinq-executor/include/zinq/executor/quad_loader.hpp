// Loading RDF triples into a storage context: each triple becomes a stored quad (IRIs and
// blank nodes through the dictionary, literals through the literal codec, quoted triples as
// triple terms), written by the bulk loader and committed. Tests, benchmarks and tools share
// it, so every fixture is stored the way the database stores data.
//
// Blank nodes are scoped per import: the label "b" of an import with scope "s" becomes the
// dictionary text "urn:zinq:bnode:s:b", so two imports never share a blank node.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/blockstore/cid.hpp>
#include <zinq/blockstore/encoded_quad.hpp>
#include <zinq/executor/execute.hpp>
#include <zinq/rdf_model/rdf_triple.hpp>
#include <zinq/storage/bulk_loader.hpp>

namespace zinq::executor {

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
