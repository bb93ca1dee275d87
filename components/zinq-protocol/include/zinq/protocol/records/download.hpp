#pragma once
// The download protocol ("zinq/download/1"): `DownloadRequest` (frame type 200) in,
// `DownloadResponse` (frame type 201) out, then the body's bytes with no framing until the
// node finishes its side. A body that fails midway is not finished but reset, so that a cut
// body never looks complete.
//
// `workspace_id` is the text as the client sent it (the executor parses it). `scope` is
// "Workspace" or {"Branch": branch reference} (a text starting with "urn:zinq:branch:" is a
// branch id, any other a branch name, ASCII capitals lower-cased). `format` is one of "Trig",
// "NQuads", "Turtle", "NTriples". `session_token` names the caller's session; writers leave
// it out when there is none.
//
// The answer leaves `error` out when there is none (2 entries instead of 3).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "zinq/protocol/records/values.hpp"

namespace zinq::protocol {

enum class RdfFormat : std::uint8_t { Trig = 0, NQuads = 1, Turtle = 2, NTriples = 3 };
constexpr auto wire_variants(RdfFormat) {
  return variant_table("RdfFormat", "Trig", "NQuads", "Turtle", "NTriples");
}

// Written as the name's text; read from a text or a byte string of the name.
template <>
struct WireCodec<RdfFormat> {
  static constexpr auto table = wire_variants(RdfFormat{});
  static constexpr std::string_view expecting = "enum";
  static void write(CborWriter& w, RdfFormat v, WriteStyle) { w.text(table.wire[static_cast<std::size_t>(v)]); }
  static Decoded<void> read(CborReader& r, RdfFormat& out) {
    auto index = read_variant_name(r, table.wire);
    if (!index) return std::unexpected(index.error());
    out = static_cast<RdfFormat>(*index);
    return {};
  }
  static void diagnose(std::string& out, RdfFormat v) { out += table.wire[static_cast<std::size_t>(v)]; }
};

namespace download_scope {
struct Workspace {
  friend bool operator==(const Workspace&, const Workspace&) = default;
  static constexpr auto wire() { return unit_variant("Workspace"); }
};
struct Branch {
  core::BranchRef branch = core::default_branch_name();
  friend bool operator==(const Branch&, const Branch&) = default;
  static constexpr auto wire() { return newtype_variant("Branch", &Branch::branch); }
};
}  // namespace download_scope

struct DownloadScope {
  using Workspace = download_scope::Workspace;
  using Branch = download_scope::Branch;

  std::variant<Workspace, Branch> value;

  friend bool operator==(const DownloadScope&, const DownloadScope&) = default;
  static constexpr auto wire() { return enumeration("DownloadScope", &DownloadScope::value); }
};

struct DownloadRequest {
  std::string workspace_id;
  DownloadScope scope;
  RdfFormat format = RdfFormat::Trig;
  std::optional<std::string> session_token;

  friend bool operator==(const DownloadRequest&, const DownloadRequest&) = default;
  static constexpr auto wire() {
    return record("DownloadRequest", required("workspace_id", &DownloadRequest::workspace_id),
                  required("scope", &DownloadRequest::scope),
                  required("format", &DownloadRequest::format),
                  optional("session_token", &DownloadRequest::session_token).omit_when_absent().secret());
  }
};

struct DownloadResponse {
  bool success = false;
  std::string content_type;  // empty in the service's own refusals
  std::optional<std::string> error;

  friend bool operator==(const DownloadResponse&, const DownloadResponse&) = default;
  static constexpr auto wire() {
    return record("DownloadResponse", required("success", &DownloadResponse::success),
                  required("content_type", &DownloadResponse::content_type),
                  optional("error", &DownloadResponse::error).omit_when_absent());
  }
};

[[nodiscard]] inline Decoded<DownloadRequest> decode_download_request(
    std::span<const std::uint8_t> payload) {
  return decode<DownloadRequest>(payload);
}
[[nodiscard]] inline Decoded<DownloadResponse> decode_download_response(
    std::span<const std::uint8_t> payload) {
  return decode<DownloadResponse>(payload);
}

// The debug forms the download service logs: "Workspace" or "Branch(\"main\")", "NTriples".
[[nodiscard]] std::string download_scope_text(const DownloadScope& scope);
[[nodiscard]] std::string rdf_format_text(RdfFormat format);

ZINQ_PROTOCOL_EXTERN_CODEC(DownloadScope);
ZINQ_PROTOCOL_EXTERN_CODEC(DownloadRequest);
ZINQ_PROTOCOL_EXTERN_CODEC(DownloadResponse);

}  // namespace zinq::protocol
