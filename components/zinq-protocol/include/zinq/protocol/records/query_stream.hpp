#pragma once
// The workspace query stream: the request a node sends to ask its peers for workspaces that
// match its criteria, and each item of the answer (a workspace profile under the request's
// id). A criterion this reader does not know reads as `Unknown` (its value, if any, skipped
// whole) and is written back as "Unknown".
//
// `session_token` and `forwarded_api_key` are credentials: diagnostic texts leave them out.

#include <array>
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
  using HostedOn = Newtype<"HostedOn", std::string>;
  using IsPublic = workspace_criterion::IsPublic;
  using MinPageCount = Newtype<"MinPageCount", std::uint64_t>;
  using HasMember = Newtype<"HasMember", std::string>;
  using MountedIn = Newtype<"MountedIn", std::string>;
  using HasId = Newtype<"HasId", std::string>;
  using Unknown = workspace_criterion::Unknown;

  std::variant<HasKind, OwnedBy, NamePrefix, HostedOn, IsPublic, MinPageCount, HasMember,
               MountedIn, HasId, Unknown>
      value;

  friend bool operator==(const WorkspaceCriterion&, const WorkspaceCriterion&) = default;
  static constexpr auto wire() {
    return enumeration("WorkspaceCriterion", &WorkspaceCriterion::value).catch_all("Unknown");
  }
};

using RequestId = std::array<std::uint8_t, 16>;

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

[[nodiscard]] inline Decoded<WorkspaceQueryStreamRequest> decode_workspace_query_stream_request(
    std::span<const std::uint8_t> payload) {
  return decode<WorkspaceQueryStreamRequest>(payload);
}
[[nodiscard]] inline Decoded<WorkspaceQueryStreamItem> decode_workspace_query_stream_item(
    std::span<const std::uint8_t> payload) {
  return decode<WorkspaceQueryStreamItem>(payload);
}

}  // namespace zinq::protocol
