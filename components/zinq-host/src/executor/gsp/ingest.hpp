// The ingest of a graph-store write: the payload's document, in one of three syntaxes, read as
// it arrives and staged as quads of one graph through the write's bulk loader.
//
// "application/n-triples" is read line by line (a line is the bytes up to its line feed; a
// carriage return before it, blank lines and "#" comment lines are nothing; lines count from 1,
// every line read); "text/turtle" and "application/rdf+xml" go through their streaming
// readers. No syntax holds the document whole: the readers run on the blocking pool, pulling
// the payload's pieces from its bounded channel, and hand the triples back in batches to the
// writer's task, which encodes and stages them, so memory stays bounded by a few batches and
// the loader's buffers. The content type is compared byte for byte; any other is "unsupported
// media type: {content type}" and nothing is read.
//
// Terms: IRIs are interned (an invalid IRI, or a relative one, since no base is given, fails
// as "RDF parse error: line N: <text>: ..."); a blank node labelled L becomes
// "urn:zinq:bnode:{scope}:L" with scope rhi_hex(graph text, `source`, else a fresh v4 UUID);
// literals keep datatype and language through the literal codec; quoted triples become triple
// terms. The first failure ends the ingest: "RDF parse error: ..." for the document, "stream
// read: ..." (N-Triples) or "read stream: ..." (the others) for the stream, "invalid UTF-8:
// ..." for a Turtle or RDF/XML document that is not UTF-8, "page write: ..." for staging. The
// payload is bounded (`max_payload_bytes`) and so is an N-Triples line (`max_line_bytes`).
// Nothing is committed here: the caller commits the loader or drops it.
#pragma once

#include <cstdint>
#include <memory>
#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include <zinq/blockstore/term_id.hpp>
#include <zinq/network/service_executors.hpp>
#include <zinq/runtime/blocking.hpp>
#include <zinq/storage/bulk_loader.hpp>

#include "executor/gsp/ingest_statistics.hpp"

namespace zinq::host::gsp {

inline constexpr std::string_view kNTriplesMediaType = "application/n-triples";
inline constexpr std::string_view kTurtleMediaType = "text/turtle";
inline constexpr std::string_view kRdfXmlMediaType = "application/rdf+xml";
inline constexpr std::uint64_t kProgressEveryQuads = 100'000;
inline constexpr std::size_t kBatchTriples = 1'000;

struct IngestInput {
  std::optional<std::string> source;
  std::string content_type;
  std::string graph_text;
  blockstore::TermId graph_id;
  std::uint64_t max_payload_bytes = 0;  // 0: unbounded
  std::size_t max_line_bytes = 0;       // 0: unbounded
  // Where the reader runs; the process's blocking pool when none.
  std::shared_ptr<runtime::BlockingPool> pool = nullptr;
};

[[nodiscard]] asio::awaitable<std::expected<IngestStatistics, std::string>> ingest_rdf(
    IngestInput input, network::GraphStorePayload payload, storage::BulkLoader& loader);

// The blank-node scope of one ingest: 16 hexadecimal digits.
[[nodiscard]] std::string blank_node_scope(std::string_view graph_text,
                                           const std::optional<std::string>& source);

}  // namespace zinq::host::gsp
