#pragma once
// RoleState: which kind of program a node profile describes, with the status figures of that
// kind: a host's storage, workspace and memory figures, a gateway's HTTP port, a custodian's
// block count and bytes; each may carry disk metrics.
//
// On the wire a role state is a map tagged by its "kind" entry ("host", "gateway",
// "zivurerav"). The tag may stand anywhere in the map, so the reader first locates it and then
// reads the other entries as the fields of that variant, by name or by position; an array
// whose first element is the tag and whose other elements are the fields in order is read as
// well. No field is required: an absent one takes its default. Absent optional fields are left
// out by the writer, never written as null.
//
// Plain values; stateless functions.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "zinq/core/workspace_id.hpp"
#include "zinq/protocol/records/daemon_state.hpp"
#include "zinq/protocol/records/storage_pressure.hpp"

namespace zinq::protocol {

struct HostRoleState {
  StoragePressure storage_pressure = StoragePressure::Low;
  std::uint64_t page_count = 0;
  std::uint64_t dictionary_size = 0;
  std::optional<core::WorkspaceId> host_workspace_id;
  std::optional<std::string> host_workspace_name;  // any text
  std::uint32_t hosted_workspace_count = 0;
  std::uint32_t loaded_workspace_count = 0;
  std::uint64_t estimated_memory_bytes = 0;
  std::optional<std::uint64_t> memory_budget_bytes;  // 0 is a budget; absent is none
  std::optional<StorageMetrics> storage_metrics;
  friend bool operator==(const HostRoleState&, const HostRoleState&) = default;
};
struct GatewayRoleState {
  std::uint16_t http_port = 0;
  std::optional<StorageMetrics> storage_metrics;
  friend bool operator==(const GatewayRoleState&, const GatewayRoleState&) = default;
};
struct ZivureravRoleState {
  std::uint64_t block_count = 0;
  std::uint64_t total_bytes = 0;
  std::optional<StorageMetrics> storage_metrics;
  friend bool operator==(const ZivureravRoleState&, const ZivureravRoleState&) = default;
};

struct RoleState {
  using Host = HostRoleState;
  using Gateway = GatewayRoleState;
  using Zivurerav = ZivureravRoleState;

  // The default is a host with every figure 0 and every optional part absent.
  std::variant<Host, Gateway, Zivurerav> value;

  // The NodeKind whose name tags this variant.
  [[nodiscard]] NodeKind kind() const { return static_cast<NodeKind>(value.index()); }
  [[nodiscard]] const Host* host() const { return std::get_if<Host>(&value); }
  friend bool operator==(const RoleState&, const RoleState&) = default;
};

// A definite-length map: "kind" first, then the variant's fields in declaration order.
void encode_role_state(CborWriter& writer, const RoleState& state);
// One role state from the next item: a map (tag anywhere) or an array (tag first). Errors:
// "invalid type: {}, expected internally tagged enum RoleState", "missing field `kind`",
// "duplicate field `{}`", the tag's "unknown variant" or "expected str or bytes" errors, and
// the errors of each field's value.
[[nodiscard]] Decoded<RoleState> decode_role_state(CborReader& reader);

}  // namespace zinq::protocol
