// A Turtle shapes document on the road an uploaded one takes to the shape loader: read by the
// Turtle reader, encoded into quads of the shapes graph by the importer (IRIs and scoped blank
// nodes interned into a dictionary, literals through the literal codec), and each quad turned
// back into the loader's terms by a `TripleReader`, as the shapes service reads a stored
// graph. Only the pages between the two are left out. Shared by the benchmark and the oracle
// tools, so both measure and check what the node does.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <zinq/blockstore/term_id.hpp>
#include <zinq/executor/quad_loader.hpp>
#include <zinq/host/schema_services.hpp>
#include <zinq/host/shacl_loader.hpp>
#include <zinq/rdf_turtle/turtle_reader.hpp>
#include <zinq/storage/dictionary.hpp>

namespace zinq::host::test {

// The triples, or the first failure's text.
inline std::expected<std::vector<Triple>, std::string> stored_shape_triples(
    std::string_view turtle, std::string blank_scope = "upload") {
  auto parsed = rdf_turtle::parse_turtle(turtle);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  storage::Dictionary dictionary;
  executor::TripleEncoder encoder(dictionary, std::move(blank_scope));
  const blockstore::TermId graph = blockstore::iri_id128(kShapesGraph);
  std::vector<Triple> out;
  out.reserve(parsed->size());
  TripleReader reader(dictionary);
  for (const auto& triple : *parsed) {
    auto quad = encoder.quad(triple, graph);
    if (!quad) return std::unexpected(std::move(quad.error()));
    if (!reader.append(*quad, out)) {
      return std::unexpected("a quad the loader cannot read: " + to_ntriples(triple));
    }
  }
  return out;
}

}  // namespace zinq::host::test
