// A Turtle shapes document on the road an uploaded one takes to the shape loader: streamed by
// the Turtle reader into the importer, which encodes each triple into a quad of the shapes graph
// as it comes (IRIs and scoped blank nodes interned into a dictionary, literals through the
// literal codec); then the quads, all stored, are turned back into the loader's terms by a
// `TripleReader`, as the shapes service reads a stored graph. Only the pages between the two
// are left out. Shared by the benchmark and the oracle tools, so both measure and check what
// the node does.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zinq/blockstore/term_id.hpp>
#include <zinq/executor/quad_loader.hpp>
#include <zinq/host/schema_services.hpp>
#include <zinq/host/shacl_loader.hpp>
#include <zinq/rdf_model/byte_source.hpp>
#include <zinq/rdf_turtle/turtle_reader.hpp>
#include <zinq/storage/dictionary.hpp>

namespace zinq::host::test {

// The triples, or the first failure's text.
inline std::expected<std::vector<Triple>, std::string> stored_shape_triples(
    std::string_view turtle, std::string blank_scope = "upload") {
  storage::Dictionary dictionary;
  executor::TripleEncoder encoder(dictionary, std::move(blank_scope));
  const blockstore::TermId graph = blockstore::iri_id128(kShapesGraph);
  // Each triple is encoded as the reader completes it, as an upload's triples are, and the
  // stored quads are read back afterwards, as a shapes request reads them. They are kept in
  // chunks of a page's size or so, as pages keep them, not in one list that grows by copying.
  constexpr std::size_t kChunk = 1024;
  std::vector<std::vector<blockstore::EncodedQuad>> chunks;
  std::size_t count = 0;
  std::optional<std::string> failure;
  const auto encode = [&](const rdf_model::RdfTriple& triple) {
    auto quad = encoder.quad(triple, graph);
    if (!quad) {
      failure = std::move(quad.error());
      return false;
    }
    if (chunks.empty() || chunks.back().size() == kChunk) chunks.emplace_back().reserve(kChunk);
    chunks.back().push_back(std::move(*quad));
    ++count;
    return true;
  };
  rdf_model::StringSource source(turtle);
  auto read = rdf_turtle::read_turtle(source, encode);
  if (failure) return std::unexpected(std::move(*failure));
  if (!read) return std::unexpected(read.error().to_string());
  std::vector<Triple> out;
  out.reserve(count);
  TripleReader reader(dictionary);
  for (const auto& chunk : chunks) {
    for (const blockstore::EncodedQuad& quad : chunk) {
      if (!reader.append(quad, out)) {
        return std::unexpected("the loader cannot read the document's triple " +
                               std::to_string(out.size() + 1));
      }
    }
  }
  return out;
}

}  // namespace zinq::host::test
