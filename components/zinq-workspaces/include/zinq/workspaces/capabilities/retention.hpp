// A workspace's retention policy in the system graph "urn:zinq:workspaces": at most one
// sys:retentionPolicy triple naming AlwaysLoaded or OnDemand. The graph keeps only the
// variant, so a policy read back always has the default idle time (300 s).
//
// Reading never fails: anything but a first row naming AlwaysLoaded exactly reads as the
// default. Stateless; safe from any task.
#pragma once

#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include <zinq/core/workspace_id.hpp>
#include <zinq/protocol/records/workspace.hpp>
#include <zinq/workspaces/workspace_handle.hpp>

namespace zinq::workspaces {

using protocol::RetentionPolicy;

[[nodiscard]] asio::awaitable<RetentionPolicy> read_retention_policy(
    const WorkspaceHandle& handle, const core::WorkspaceId& workspace);

// Replaces every earlier policy triple of the workspace ("set retention policy"); fails with
// the system update's error text.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> write_retention_policy(
    const WorkspaceHandle& handle, const core::WorkspaceId& workspace,
    const RetentionPolicy& policy);

[[nodiscard]] std::string write_retention_policy_text(const core::WorkspaceId& workspace,
                                                      const RetentionPolicy& policy);

}  // namespace zinq::workspaces
