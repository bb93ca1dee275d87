#pragma once
// Two records of the workspace protocol: `WorkspaceHosting` (one node hosts one workspace;
// the elements of the `Hosts` result and the rows of the catalog's hosting table) and
// `WorkspaceFilter` (the one field of the workspace operation `List`).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zinq/core/workspace_id.hpp"
#include "zinq/protocol/instant.hpp"
#include "zinq/protocol/records/values.hpp"

namespace zinq::protocol {

// {"workspace_id", "node_id", "node_name"?, "last_replicated"?, "is_loaded"}: the name and the
// time are left out when absent; `is_loaded` is always written and false when absent. The node
// id is read from did:key or 64 hex digits and written as did:key.
struct WorkspaceHosting {
  core::WorkspaceId workspace_id = unset_workspace_id();
  core::NodeId node_id = core::zero_node_id();
  std::optional<core::NodeName> node_name;
  std::optional<Instant> last_replicated;
  bool is_loaded = false;

  friend bool operator==(const WorkspaceHosting&, const WorkspaceHosting&) = default;
  static constexpr auto wire() {
    using H = WorkspaceHosting;
    return record("WorkspaceHosting", required("workspace_id", &H::workspace_id),
                  required("node_id", &H::node_id).did_text(),
                  optional("node_name", &H::node_name).omit_when_absent(),
                  optional("last_replicated", &H::last_replicated).omit_when_absent(),
                  defaulted("is_loaded", &H::is_loaded));
  }
};

// Which workspaces a list covers: "All" or "Mine".
enum class WorkspaceFilterScope : std::uint8_t { All, Mine };
constexpr auto wire_variants(WorkspaceFilterScope) {
  return variant_table("WorkspaceFilterScope", "All", "Mine");
}

// The kinds of workspace as the filter names them; the same order as core::WorkspaceKind.
enum class WorkspaceKind : std::uint8_t { Workspace, Wallet, System, HostRoot, Derived };
constexpr auto wire_variants(WorkspaceKind) {
  return variant_table("WorkspaceKind", "workspace", "wallet", "system", "host_root", "derived")
      .with_display("Workspace", "Wallet", "System", "HostRoot", "Derived");
}
[[nodiscard]] constexpr core::WorkspaceKind to_core(WorkspaceKind kind) {
  return static_cast<core::WorkspaceKind>(kind);
}

// {"caller_did", "scope", "kinds"?}: `kinds` left out when empty. An absent scope is All and
// absent kinds the empty list.
//
// `caller_did` is what the client says about itself and proves nothing. The workspace
// service takes the caller from the session (or the verified peer of the connection) and
// never from this field; where the two differ it goes by the session.
struct WorkspaceFilter {
  std::string caller_did = "did:key:anonymous";
  WorkspaceFilterScope scope = WorkspaceFilterScope::All;
  std::vector<WorkspaceKind> kinds;

  friend bool operator==(const WorkspaceFilter&, const WorkspaceFilter&) = default;
  static constexpr auto wire() {
    using F = WorkspaceFilter;
    return record("WorkspaceFilter", required("caller_did", &F::caller_did),
                  defaulted("scope", &F::scope), defaulted("kinds", &F::kinds).omit_when_empty());
  }
};

// The filter of a `List` operation that names none: "did:key:anonymous", All, no kinds.
[[nodiscard]] inline WorkspaceFilter default_workspace_filter() { return {}; }

[[nodiscard]] inline Decoded<WorkspaceHosting> decode_workspace_hosting(CborReader& reader) {
  return decode_at<WorkspaceHosting>(reader);
}
[[nodiscard]] inline Decoded<WorkspaceFilter> decode_workspace_list_filter(CborReader& reader) {
  return decode_at<WorkspaceFilter>(reader);
}

// Their codecs are compiled once, in the protocol library.
ZINQ_PROTOCOL_EXTERN_CODEC(WorkspaceHosting);
ZINQ_PROTOCOL_EXTERN_CODEC(WorkspaceFilter);

}  // namespace zinq::protocol
