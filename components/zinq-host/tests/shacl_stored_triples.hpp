// A Turtle shapes document on the road an uploaded one takes to the shape loader: streamed by
// the Turtle reader, each triple copied into a batch of an upload's size, and each full batch
// encoded by the importer into quads of the shapes graph (IRIs and scoped blank nodes interned
// into a dictionary, literals through the literal codec); then the quads, all stored, are read
// back: by `stored_shape_graph` into a ShapeGraph, as the shapes service reads a stored graph,
// or by `stored_shape_triples` into the loader's terms through a `TripleReader`. Only the
// payload's checks, the hand-off between threads, the upload's statistics and the pages are
// left out. Shared by the benchmark and the oracle tools, so both measure and check what the
// node does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zinq/blockstore/term_id.hpp>
#include <zinq/executor/quad_loader.hpp>
#include <zinq/host/schema_services.hpp>
#include <zinq/host/shacl_loader.hpp>
#include <zinq/rdf_model/byte_source.hpp>
#include <zinq/rdf_turtle/turtle_reader.hpp>
#include <zinq/storage/dictionary.hpp>

namespace zinq::host::test {

// A document stored: the dictionary its terms went into, and its quads in read order.
struct StoredQuads {
  std::unique_ptr<storage::Dictionary> dictionary;
  std::vector<std::vector<blockstore::EncodedQuad>> chunks;
  std::size_t count = 0;
};

inline std::expected<StoredQuads, std::string> stored_shape_quads(std::string_view turtle,
                                                                  std::string blank_scope) {
  auto owned = std::make_unique<storage::Dictionary>();
  storage::Dictionary& dictionary = *owned;
  executor::TripleEncoder encoder(dictionary, std::move(blank_scope));
  const blockstore::TermId graph = blockstore::iri_id128(kShapesGraph);
  // An upload's reader copies each triple, with the line it ends on, into a batch of this many
  // and hands the full batch on, keeping a fresh one for what follows; its writer encodes a
  // batch at a time. The stored quads are read back afterwards, as a shapes request reads
  // them, kept in chunks of a page's size or so, as pages keep them, not in one list that
  // grows by copying.
  constexpr std::size_t kBatchTriples = 1'000;
  constexpr std::size_t kChunk = 1024;
  struct Batch {
    std::vector<rdf_model::RdfTriple> triples;
    std::vector<std::uint64_t> lines;
  };
  Batch batch;
  batch.triples.reserve(kBatchTriples);
  batch.lines.reserve(kBatchTriples);
  std::vector<std::vector<blockstore::EncodedQuad>> chunks;
  std::size_t count = 0;
  std::optional<std::string> failure;
  const auto encode_batch = [&] {
    Batch full = std::exchange(batch, Batch{});
    batch.triples.reserve(kBatchTriples);
    batch.lines.reserve(kBatchTriples);
    for (std::size_t i = 0; i < full.triples.size(); ++i) {
      auto quad = encoder.quad(full.triples[i], graph);
      if (!quad) {
        failure = "line " + std::to_string(full.lines[i]) + ": " + quad.error();
        return false;
      }
      if (chunks.empty() || chunks.back().size() == kChunk) chunks.emplace_back().reserve(kChunk);
      chunks.back().push_back(std::move(*quad));
      ++count;
    }
    return true;
  };
  std::uint64_t line = 0;
  rdf_turtle::TurtleOptions options;
  options.on_triple_end = [&](const tokenizer::SourcePosition& end) { line = end.line; };
  const auto add = [&](const rdf_model::RdfTriple& triple) {
    batch.triples.push_back(triple);
    batch.lines.push_back(line);
    return batch.triples.size() < kBatchTriples || encode_batch();
  };
  rdf_model::StringSource source(turtle);
  auto read = rdf_turtle::read_turtle(source, add, options);
  if (failure) return std::unexpected(std::move(*failure));
  if (!read) return std::unexpected(read.error().to_string());
  if (!batch.triples.empty() && !encode_batch()) return std::unexpected(std::move(*failure));
  return StoredQuads{std::move(owned), std::move(chunks), count};
}

// The triples, or the first failure's text.
inline std::expected<std::vector<Triple>, std::string> stored_shape_triples(
    std::string_view turtle, std::string blank_scope = "upload") {
  auto stored = stored_shape_quads(turtle, std::move(blank_scope));
  if (!stored) return std::unexpected(std::move(stored.error()));
  std::vector<Triple> out;
  out.reserve(stored->count);
  TripleReader reader(*stored->dictionary);
  std::size_t quad_number = 0;
  for (const auto& chunk : stored->chunks) {
    for (const blockstore::EncodedQuad& quad : chunk) {
      ++quad_number;
      if (!reader.append(quad, out)) {
        return std::unexpected("the loader cannot read quad " + std::to_string(quad_number) +
                               " in read order");
      }
    }
  }
  return out;
}

// The same quads read into a ShapeGraph as a shapes request reads them, with the dictionary its
// terms are views of.
struct StoredShapeGraph {
  std::unique_ptr<storage::Dictionary> dictionary;
  ShapeGraph graph;
};

inline std::expected<StoredShapeGraph, std::string> stored_shape_graph(
    std::string_view turtle, std::string blank_scope = "upload") {
  auto stored = stored_shape_quads(turtle, std::move(blank_scope));
  if (!stored) return std::unexpected(std::move(stored.error()));
  StoredShapeGraph out{std::move(stored->dictionary), {}};
  out.graph.reserve_triples(stored->count);
  ShapeGraphReader reader(*out.dictionary, out.graph);
  std::size_t quad_number = 0;
  for (const auto& chunk : stored->chunks) {
    for (const blockstore::EncodedQuad& quad : chunk) {
      ++quad_number;
      if (!reader.append(quad)) {
        return std::unexpected("the loader cannot read quad " + std::to_string(quad_number) +
                               " in read order");
      }
    }
  }
  return out;
}

}  // namespace zinq::host::test
