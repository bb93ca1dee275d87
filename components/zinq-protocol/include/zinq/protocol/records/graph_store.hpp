#pragma once
// The graph-store request: read, probe, replace, merge into or remove one graph of a
// workspace. The document of a Put or Post is `triples` when present; otherwise the client
// writes the document's bytes on the stream after the request frame, in pieces of at most
// kGraphStoreBodyChunkBytes, and finishes its side.
//
// `workspace_id` stays text; the executor resolves it. `session_token` and
// `forwarded_api_key` are credentials: diagnostic texts leave them out.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zinq/protocol/records/values.hpp"

namespace zinq::protocol {

// The largest piece of a document streamed after the request.
inline constexpr std::size_t kGraphStoreBodyChunkBytes = 65'536;

enum class GraphStoreOperation : std::uint8_t { Get, Head, Put, Post, Delete };
constexpr auto wire_variants(GraphStoreOperation) {
  return variant_table("GraphStoreOperation", "Get", "Head", "Put", "Post", "Delete");
}

// 6 to 12 entries: `graph_iri`, `content_type` and `triples` always (null when none), the two
// flags always, the other optional fields only when present. An absent `sync` reads as true.
struct GraphStoreRequest {
  GraphStoreOperation operation = GraphStoreOperation::Get;
  std::optional<std::string> graph_iri;
  std::optional<std::string> content_type;
  std::optional<std::string> triples;
  std::optional<std::string> session_token;
  std::optional<std::string> workspace_id;
  std::optional<std::string> source;
  std::optional<core::BranchRef> target_branch;
  bool async_mode = false;
  std::optional<std::string> operation_id;
  std::optional<std::string> forwarded_api_key;
  bool sync = true;

  friend bool operator==(const GraphStoreRequest&, const GraphStoreRequest&) = default;
  static constexpr auto wire() {
    using G = GraphStoreRequest;
    return record("GraphStoreRequest", required("operation", &G::operation),
                  optional("graph_iri", &G::graph_iri), optional("content_type", &G::content_type),
                  optional("triples", &G::triples),
                  optional("session_token", &G::session_token).omit_when_absent().secret(),
                  optional("workspace_id", &G::workspace_id).omit_when_absent(),
                  optional("source", &G::source).omit_when_absent(),
                  optional("target_branch", &G::target_branch).omit_when_absent(),
                  defaulted("async_mode", &G::async_mode),
                  optional("operation_id", &G::operation_id).omit_when_absent(),
                  optional("forwarded_api_key", &G::forwarded_api_key).omit_when_absent().secret(),
                  defaulted("sync", &G::sync));
  }
};

[[nodiscard]] std::vector<std::uint8_t> encode_graph_store_request(const GraphStoreRequest& request);
[[nodiscard]] Decoded<GraphStoreRequest> decode_graph_store_request(
    std::span<const std::uint8_t> payload);
// The one-line text for logs; the credentials left out.
[[nodiscard]] std::string graph_store_request_text(const GraphStoreRequest& request);

// Their codecs are compiled once, in the protocol library.
ZINQ_PROTOCOL_EXTERN_CODEC(GraphStoreRequest);

}  // namespace zinq::protocol
