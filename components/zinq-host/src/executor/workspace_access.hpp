// The caller checks the workspace executor's operations share, and their common texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include <zinq/core/workspace_id.hpp>
#include <zinq/host/node_state.hpp>
#include <zinq/host/workspace_executor.hpp>
#include <zinq/workspaces/capabilities/membership_rules.hpp>

namespace zinq::host::detail {

[[nodiscard]] inline std::string workspace_not_found(const core::WorkspaceId& id) {
  return "workspace not found: " + id.urn();
}

// None when `did` stands Active in the workspace with at least `role`, or is an owner that the
// host's description names (those count as Owner); otherwise the refusal to answer:
// "UNAUTHORIZED" "{what} requires an authenticated caller" without a DID, "NOT_FOUND"
// "workspace not found: {}" when the workspace cannot be opened, "UNAUTHORIZED" "{did} has no
// {role} membership in {workspace}" otherwise. Opens the workspace through the registry when
// the description does not already decide.
[[nodiscard]] asio::awaitable<std::optional<WorkspaceResponse>> require_role(
    NodeState& state, const core::WorkspaceId& id, const std::optional<std::string>& did,
    workspaces::MemberRole role, std::string_view what, std::uint32_t version);

// The host's description of the workspace when it decides the profile alone (it exists, and is
// not a bare one while the workspace is open); null when the workspace's own metadata must be
// read.
[[nodiscard]] const protocol::WorkspaceProfile* deciding_description(
    const HostMetadata& host_metadata, const core::WorkspaceId& id, bool open);
// The same description, for a caller that takes it out of its own copy of the descriptions.
[[nodiscard]] protocol::WorkspaceProfile* deciding_description(HostMetadata& host_metadata,
                                                               const core::WorkspaceId& id,
                                                               bool open);

// workspace_profile_for with the registry's look-up done: `open` is the workspace's live
// handle, or null when it is not open.
[[nodiscard]] asio::awaitable<std::optional<protocol::WorkspaceProfile>> profile_with_handle(
    const HostMetadata& host_metadata, const core::WorkspaceId& id, WorkspaceHandlePtr open);

// The open workspace's own description of itself, for when the host's does not decide; none
// when it has none.
[[nodiscard]] asio::awaitable<std::optional<protocol::WorkspaceProfile>> own_description(
    core::WorkspaceId id, WorkspaceHandlePtr open);

// The wallet id a did:key text derives to; none for a text that is no Ed25519 did:key.
[[nodiscard]] std::optional<core::WorkspaceId> wallet_id_of_did(std::string_view did_text);

// Whether `did` is among the owners the host's description names for the workspace.
[[nodiscard]] bool named_owner(const HostMetadata& metadata, const core::WorkspaceId& id,
                               std::string_view did);

// Whether the caller owns the workspace: its DID is among the owners the host's description
// names, or stands Active as Owner in the open workspace `handle`. False without a DID, and for
// a text that is no did:key and that the description does not name. The refusal is the
// caller's to word.
[[nodiscard]] asio::awaitable<bool> caller_is_owner(NodeState& state, const core::WorkspaceId& id,
                                                    const workspaces::WorkspaceHandle& handle,
                                                    const std::optional<std::string>& did);

// None when `wallet_id` is the wallet of the caller's DID; otherwise "UNAUTHORIZED" ("{what}
// requires an authenticated caller", "wallet {} is not the caller's wallet").
[[nodiscard]] std::optional<WorkspaceResponse> require_own_wallet(const std::optional<std::string>& did,
                                                                  const core::WorkspaceId& wallet_id,
                                                                  std::string_view what,
                                                                  std::uint32_t version);

// None when the wallet or the child is not hosted here (the mount operation gives its own
// answer) or the caller may read the child; otherwise require_role's refusal.
[[nodiscard]] asio::awaitable<std::optional<WorkspaceResponse>> require_mount_child(
    NodeState& state, const std::optional<std::string>& did, const core::WorkspaceId& wallet,
    const core::WorkspaceId& child, std::uint32_t version);

}  // namespace zinq::host::detail
