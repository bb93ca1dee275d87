// The mounts of workspaces in the system graph "urn:zinq:workspaces": a mounting workspace
// links a mount node "urn:zinq:mount:<ws>:<source>" (each id without its
// "urn:zinq:workspace:" prefix) that names the source, its branch, order, type and an
// optional alias and pinned commit. One node per (mounting workspace, source): an upsert
// replaces the earlier mount. The manager stores and lists; it neither checks sources nor
// sorts (callers sort by mount_order, keeping listing order among equals).
//
// The listing is lenient: a failed query lists nothing and malformed rows are dropped.
// Stateless; safe from any task.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/core/name.hpp>
#include <zinq/core/workspace_id.hpp>
#include <zinq/protocol/records/listing.hpp>
#include <zinq/workspaces/workspace_handle.hpp>

namespace zinq::workspaces {

using protocol::MountType;

struct WorkspaceMount {
  core::WorkspaceId source;
  // Never empty or only white space; kept as given.
  std::string branch;
  // A commit id text, not validated.
  std::optional<std::string> pinned_commit;
  std::optional<core::WorkspaceName> alias;
  std::uint32_t mount_order = 0;
  MountType mount_type = MountType::Content;
  friend bool operator==(const WorkspaceMount&, const WorkspaceMount&) = default;
};

// Every maker of a mount goes through it: "workspace mount branch cannot be empty" for a branch
// that is empty once Unicode white space is trimmed from both ends.
[[nodiscard]] std::expected<WorkspaceMount, std::string> validate_mount_spec(
    core::WorkspaceId source, std::string branch, std::uint32_t mount_order, MountType mount_type,
    std::optional<core::WorkspaceName> alias, std::optional<std::string> pinned_commit);

[[nodiscard]] std::string mount_iri(const core::WorkspaceId& mounting,
                                    const WorkspaceMount& mount);

// The type whose IRI equals `iri` exactly; else "invalid workspace mount type IRI: {}".
[[nodiscard]] std::expected<MountType, std::string> mount_type_of_iri(std::string_view iri);

// An optional "+" and one or more ASCII digits, at most 4294967295.
[[nodiscard]] std::optional<std::uint32_t> parse_mount_order(std::string_view text);

// Writes ("workspace mount upsert", "remove workspace mount"); removing a mount that does not
// exist succeeds. Both fail with the system update's error text.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> upsert_workspace_mount(
    const WorkspaceHandle& handle, const core::WorkspaceId& mounting, const WorkspaceMount& mount);
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> remove_workspace_mount(
    const WorkspaceHandle& handle, const core::WorkspaceId& mounting,
    const core::WorkspaceId& source);

// Every mount of every workspace in the graph, by mounting workspace, in listing order.
[[nodiscard]] asio::awaitable<std::map<core::WorkspaceId, std::vector<WorkspaceMount>>>
list_workspace_mounts(const WorkspaceHandle& handle);

[[nodiscard]] std::string upsert_workspace_mount_text(const core::WorkspaceId& mounting,
                                                      const WorkspaceMount& mount);
[[nodiscard]] std::string remove_workspace_mount_text(const core::WorkspaceId& mounting,
                                                      const core::WorkspaceId& source);

}  // namespace zinq::workspaces
