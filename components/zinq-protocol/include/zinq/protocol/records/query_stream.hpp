#pragma once
// The workspace query stream: the request a node or client sends to ask for workspaces that
// match its criteria, each item of the answer (a workspace profile under the request's id)
// and the end of the answer. A criterion this reader does not know reads as `Unknown` (its
// value, if any, skipped whole) and is written back as "Unknown". A criterion that carries a
// value must come as a one-entry map; a bare name of such a criterion is refused.
//
// Request ids are byte strings of exactly 16 bytes. `HostedOn` holds a node (read from
// did:key or 64 hexadecimal digits, written as did:key); `MountedIn` and `HasId` hold
// workspace ids; both are parsed on read.
//
// `session_token` and `forwarded_api_key` are credentials: diagnostic texts leave them out.

#include <array>
#include <functional>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zinq/protocol/records/workspace.hpp"

namespace zinq::protocol {

namespace workspace_criterion {
struct IsPublic {
  friend bool operator==(const IsPublic&, const IsPublic&) = default;
  static constexpr auto wire() { return unit_variant("IsPublic"); }
};
struct Unknown {
  friend bool operator==(const Unknown&, const Unknown&) = default;
  static constexpr auto wire() { return unit_variant("Unknown"); }
};
}  // namespace workspace_criterion

struct WorkspaceCriterion {
  using HasKind = Newtype<"HasKind", WorkspaceKind>;
  using OwnedBy = Newtype<"OwnedBy", std::string>;
  using NamePrefix = Newtype<"NamePrefix", std::string>;
  using HostedOn = Newtype<"HostedOn", NodeDid>;
  using IsPublic = workspace_criterion::IsPublic;
  using MinPageCount = Newtype<"MinPageCount", std::uint64_t>;
  using HasMember = Newtype<"HasMember", std::string>;
  using MountedIn = Newtype<"MountedIn", core::WorkspaceId>;
  using HasId = Newtype<"HasId", core::WorkspaceId>;
  using Unknown = workspace_criterion::Unknown;

  std::variant<HasKind, OwnedBy, NamePrefix, HostedOn, IsPublic, MinPageCount, HasMember,
               MountedIn, HasId, Unknown>
      value;

  friend bool operator==(const WorkspaceCriterion&, const WorkspaceCriterion&) = default;
  static constexpr auto wire() {
    return enumeration("WorkspaceCriterion", &WorkspaceCriterion::value).catch_all("Unknown");
  }
};

// The 16 bytes of a question's UUID.
struct RequestId : std::array<std::uint8_t, 16> {
  friend bool operator==(const RequestId& a, const RequestId& b) {
    return static_cast<const std::array<std::uint8_t, 16>&>(a) ==
           static_cast<const std::array<std::uint8_t, 16>&>(b);
  }
};

// A byte string of exactly 16 bytes: "UUID parsing failed: invalid length: expected 16 bytes,
// found {}" for another length, "invalid type: {}, expected bytes" for any other item.
template <>
struct WireCodec<RequestId> {
  static constexpr std::string_view expecting = "bytes";
  static void write(CborWriter& w, const RequestId& v, WriteStyle) {
    w.bytes(std::span<const std::uint8_t>(v.data(), v.size()));
  }
  static Decoded<void> read(CborReader& r, RequestId& out);
  static void diagnose(std::string& out, const RequestId& v);
};

// 4 to 7 entries: `criteria` left out when empty, the credentials when absent.
struct WorkspaceQueryStreamRequest {
  std::uint32_t version = 1;
  RequestId request_id{};
  std::vector<WorkspaceCriterion> criteria;
  std::uint8_t ttl = 0;
  std::uint16_t max_results = 0;
  std::optional<std::string> session_token;
  std::optional<std::string> forwarded_api_key;

  friend bool operator==(const WorkspaceQueryStreamRequest&,
                         const WorkspaceQueryStreamRequest&) = default;
  static constexpr auto wire() {
    using R = WorkspaceQueryStreamRequest;
    return record("WorkspaceQueryStreamRequest", required("version", &R::version),
                  required("request_id", &R::request_id),
                  defaulted("criteria", &R::criteria).omit_when_empty(),
                  required("ttl", &R::ttl), required("max_results", &R::max_results),
                  optional("session_token", &R::session_token).omit_when_absent().secret(),
                  optional("forwarded_api_key", &R::forwarded_api_key).omit_when_absent().secret());
  }
};

struct WorkspaceQueryStreamItem {
  RequestId request_id{};
  WorkspaceProfile profile;

  friend bool operator==(const WorkspaceQueryStreamItem&, const WorkspaceQueryStreamItem&) = default;
  static constexpr auto wire() {
    return record("WorkspaceQueryStreamItem",
                  required("request_id", &WorkspaceQueryStreamItem::request_id),
                  required("profile", &WorkspaceQueryStreamItem::profile));
  }
};

// The end of an answer: the request's id and the number of items sent before it.
struct WorkspaceQueryStreamEnd {
  RequestId request_id{};
  std::uint32_t count = 0;

  friend bool operator==(const WorkspaceQueryStreamEnd&, const WorkspaceQueryStreamEnd&) = default;
  static constexpr auto wire() {
    return record("WorkspaceQueryStreamEnd",
                  required("request_id", &WorkspaceQueryStreamEnd::request_id),
                  required("count", &WorkspaceQueryStreamEnd::count));
  }
};

// What the caller of a criteria test knows beyond the profile. `is_member` tells whether a
// user (by DID text) is a member of the profile's workspace; without it only owners count.
struct CriterionFacts {
  std::function<bool(const WorkspaceProfile&, std::string_view did)> is_member;
};

// Whether `profile` satisfies `criterion`. `HostedOn` and `Unknown` pass here: hosting is the
// workspace catalog's record, not the profile's. `MountedIn` holds when `parent_id` is the
// value; `HasMember` when the DID is an owner or `facts` says it is a member.
[[nodiscard]] bool matches_criterion(const WorkspaceCriterion& criterion,
                                     const WorkspaceProfile& profile,
                                     const CriterionFacts* facts = nullptr);
// Every criterion in order, stopping at the first that fails; an empty list accepts all.
[[nodiscard]] bool matches_all_criteria(std::span<const WorkspaceCriterion> criteria,
                                        const WorkspaceProfile& profile,
                                        const CriterionFacts* facts = nullptr);
// Folds a second description of the same workspace into `kept`: `source` becomes local when
// the other's is; the four counters take the larger value; `owner_dids` (when empty),
// `caller_role`, `parent_id`, `last_seen` and `last_verified` (when none) take the other's;
// every other field stays.
void merge_workspace_profile(WorkspaceProfile& kept, const WorkspaceProfile& other);

// The field index of a request key ("version" 0 ... "forwarded_api_key" 6), none to skip.
[[nodiscard]] constexpr std::optional<std::size_t> workspace_query_request_field_from_name(
    std::string_view key) {
  constexpr std::array<std::string_view, 7> keys = {"version",     "request_id",    "criteria",
                                                    "ttl",         "max_results",   "session_token",
                                                    "forwarded_api_key"};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return i;
  }
  return std::nullopt;
}

[[nodiscard]] std::vector<std::uint8_t> encode_workspace_query_stream_request(
    const WorkspaceQueryStreamRequest& request);
[[nodiscard]] std::vector<std::uint8_t> encode_workspace_query_stream_item(
    const WorkspaceQueryStreamItem& item);
[[nodiscard]] std::vector<std::uint8_t> encode_workspace_query_stream_end(
    const WorkspaceQueryStreamEnd& end);
[[nodiscard]] Decoded<WorkspaceQueryStreamRequest> decode_workspace_query_stream_request(
    std::span<const std::uint8_t> payload);
[[nodiscard]] Decoded<WorkspaceQueryStreamItem> decode_workspace_query_stream_item(
    std::span<const std::uint8_t> payload);
[[nodiscard]] Decoded<WorkspaceQueryStreamEnd> decode_workspace_query_stream_end(
    std::span<const std::uint8_t> payload);

// Their codecs are compiled once, in the protocol library.
ZINQ_PROTOCOL_EXTERN_CODEC(WorkspaceCriterion);
ZINQ_PROTOCOL_EXTERN_CODEC(WorkspaceQueryStreamRequest);
ZINQ_PROTOCOL_EXTERN_CODEC(WorkspaceQueryStreamItem);
ZINQ_PROTOCOL_EXTERN_CODEC(WorkspaceQueryStreamEnd);

}  // namespace zinq::protocol
