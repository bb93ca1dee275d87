// The hosted-workspace registry: which workspaces a node hosts, kept in the system graph
// "urn:zinq:host-workspaces" of its host workspace, one sys:RegisteredWorkspace record each:
// its mount state, the peers it came from, when it was registered and when last accessed.
//
// The listing never fails (a failed query lists nothing; records with a bad id or mount state
// are left out; bad peers and times are ignored). The upsert keeps the first registration time
// and the peers and access time already there; writes are system updates, landed on "main"
// before the call returns, and return the update's error text unchanged. Stateless; safe from
// any task.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/core/node_id.hpp>
#include <zinq/core/workspace_id.hpp>
#include <zinq/workspaces/rfc3339.hpp>
#include <zinq/workspaces/workspace_handle.hpp>

namespace zinq::workspaces {

// Written as the plain literals "mounted" and "unmounted".
enum class MountState : std::uint8_t { Mounted = 0, Unmounted = 1 };

struct RegisteredWorkspace {
  MountState mount_state = MountState::Unmounted;
  std::vector<core::NodeId> peer_sources;  // each once, in the order first seen
  std::optional<UtcTime> registered_at;
  std::optional<UtcTime> last_accessed_at;
  friend bool operator==(const RegisteredWorkspace&, const RegisteredWorkspace&) = default;
};

[[nodiscard]] asio::awaitable<std::map<core::WorkspaceId, RegisteredWorkspace>>
list_hosted_workspaces(const WorkspaceHandle& host);

// The ids list_hosted_workspaces gives, read without the peers and times: the check of which
// workspaces a node hosts asks no more than this.
[[nodiscard]] asio::awaitable<std::set<core::WorkspaceId>> list_hosted_workspace_ids(
    const WorkspaceHandle& host);

// Creates or replaces the workspace's record ("hosted workspace upsert").
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> hosted_workspace_upsert(
    const WorkspaceHandle& host, const core::WorkspaceId& workspace, MountState state);

// Removes every triple of the workspace from the registry ("delete hosted workspace").
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> delete_hosted_workspace(
    const WorkspaceHandle& host, const core::WorkspaceId& workspace);

// The upsert's text with `now` ("%Y-%m-%dT%H:%M:%SZ") as the registration time of a new record.
[[nodiscard]] std::string hosted_workspace_upsert_text(const core::WorkspaceId& workspace,
                                                       MountState state, std::string_view now);
[[nodiscard]] std::string delete_hosted_workspace_text(const core::WorkspaceId& workspace);

}  // namespace zinq::workspaces
