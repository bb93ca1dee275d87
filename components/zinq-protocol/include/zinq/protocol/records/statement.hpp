#pragma once
// The statement request: one SPARQL, Cypher or GQL statement sent to a node's query service,
// with its branch, reasoning, result form and the caller's session and trace context.
//
// `workspace_id` stays text here; the context resolver parses it. A statement text longer than
// kMaxInlineStatementBytes does not travel in `query`: the client sends `query` empty and
// writes the text on the stream right after the request frame. `session_token` and
// `forwarded_api_key` are credentials: diagnostic texts leave them out. The record names no
// sender; the services take the caller from the session.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "zinq/protocol/records/results.hpp"
#include "zinq/protocol/records/values.hpp"

namespace zinq::protocol {

// The longest statement text a writer puts inside the request.
inline constexpr std::size_t kMaxInlineStatementBytes = 1'048'576;

// A W3C trace context: 3 entries, 4 with `trace_state`. Only the CBOR types are checked.
struct TraceContext {
  std::string trace_id;
  std::string span_id;
  std::uint8_t trace_flags = 0;
  std::optional<std::string> trace_state;

  friend bool operator==(const TraceContext&, const TraceContext&) = default;
  static constexpr auto wire() {
    using T = TraceContext;
    return record("TraceContext", required("trace_id", &T::trace_id),
                  required("span_id", &T::span_id), required("trace_flags", &T::trace_flags),
                  optional("trace_state", &T::trace_state).omit_when_absent());
  }
};

// 6 to 11 entries: `branch` always (null when none), `include_metadata` always, the other
// optional fields only when present.
struct StatementRequest {
  StatementLanguage language = StatementLanguage::Sparql;
  std::string query;
  std::optional<core::BranchRef> branch;
  std::set<ReasoningProfile> reasoning;
  std::uint64_t limit = 0;
  std::optional<std::string> session_token;
  std::optional<std::string> forwarded_api_key;
  std::optional<ResultFormat> format;
  bool include_metadata = false;
  std::optional<std::string> workspace_id;
  std::optional<TraceContext> trace_context;

  friend bool operator==(const StatementRequest&, const StatementRequest&) = default;
  static constexpr auto wire() {
    using S = StatementRequest;
    return record("StatementRequest", required("language", &S::language),
                  required("query", &S::query), optional("branch", &S::branch),
                  required("reasoning", &S::reasoning), required("limit", &S::limit),
                  optional("session_token", &S::session_token).omit_when_absent().secret(),
                  optional("forwarded_api_key", &S::forwarded_api_key).omit_when_absent().secret(),
                  optional("format", &S::format).omit_when_absent(),
                  defaulted("include_metadata", &S::include_metadata),
                  optional("workspace_id", &S::workspace_id).omit_when_absent(),
                  optional("trace_context", &S::trace_context).omit_when_absent());
  }
};

// Whether a statement text goes after the request frame instead of into `query`.
[[nodiscard]] constexpr bool statement_text_follows(std::size_t text_bytes) {
  return text_bytes > kMaxInlineStatementBytes;
}

[[nodiscard]] std::vector<std::uint8_t> encode_statement_request(const StatementRequest& request);
[[nodiscard]] Decoded<StatementRequest> decode_statement_request(
    std::span<const std::uint8_t> payload);
// The one-line text for logs; the credentials left out.
[[nodiscard]] std::string statement_request_text(const StatementRequest& request);

// Their codecs are compiled once, in the protocol library.
ZINQ_PROTOCOL_EXTERN_CODEC(TraceContext);
ZINQ_PROTOCOL_EXTERN_CODEC(StatementRequest);

}  // namespace zinq::protocol
