// Recording a workspace that came into being on this node (created for a client, a user's
// wallet, a copy pulled from a peer): in the node state's workspace list and in the host
// workspace's system graphs: its description (name, owner, the class of a wallet or host
// root) in "urn:zinq:workspaces", its mount under its parent, and its hosted-workspace record
// in "urn:zinq:host-workspaces". Each graph write is one system update of its own.
//
// Registration is best effort: a failed write is logged as a warning and the next step runs;
// nothing is retried or undone. The description replaces the one a workspace had (a second
// registration leaves one name and one owner), and the mount table is rebuilt at the end, so
// the new workspace can be opened at once.
//
// The owner is the caller's verified identity (the session's did:key), never a text a request
// carries. The wallet's master key is written only to the host keyring and every copy is wiped;
// no key reaches a log event or an error text. Safe to run from any task; registrations of
// different workspaces may interleave.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/blockstore/cid.hpp>
#include <zinq/core/did_key.hpp>
#include <zinq/core/node_id.hpp>
#include <zinq/core/workspace_id.hpp>
#include <zinq/host/node_state.hpp>
#include <zinq/protocol/records/workspace.hpp>
#include <zinq/workspaces/master_key.hpp>

namespace zinq::host {

inline constexpr std::string_view kRegistrationTarget = "zinq_host::state::registration";

// Enters a local workspace's profile into the node's workspace catalog: waits for room in the
// catalog's command channel, drops the entry when the catalog has stopped.
using WorkspaceCatalogRegister = std::function<asio::awaitable<void>(protocol::WorkspaceProfile)>;

// Warnings (each with `workspace_id`): "failed to write workspace metadata: {}", "failed to
// write workspace type triple: {}" (+ `workspace_type`), "failed to mount workspace under
// parent: {}" (+ `parent`; the record then says "unmounted"), "failed to update hosted
// workspace registry: {}" (+ `mount_state`).
asio::awaitable<void> register_workspace_metadata(NodeState& state, const core::DidKey& owner,
                                                  core::WorkspaceId workspace_id, std::string name,
                                                  core::WorkspaceId parent,
                                                  core::WorkspaceKind kind);
// The same registration of a workspace made here, with its key stored in the host's keyring,
// as one update of the host workspace: the key and the records land together or not at all.
// False when the update fails: nothing of it is written, and the caller stores the key and
// registers one step after the other.
[[nodiscard]] asio::awaitable<bool> register_workspace_with_key(
    NodeState& state, const core::DidKey& owner, core::WorkspaceId workspace_id, std::string name,
    core::WorkspaceId parent, core::WorkspaceKind kind, const workspaces::WorkspaceMasterKey& key);

// A copy of a workspace that came from another node: its hosted-workspace record names that
// node as a peer source. The record is what tells a replica from a workspace that began here,
// whose record names none; only a replica may be deleted by another host of it. The update's
// error text on failure ("record workspace peer source").
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> record_workspace_peer_source(
    const workspaces::WorkspaceHandle& host, const core::WorkspaceId& workspace,
    const core::NodeId& source);

// A pulled workspace whose blocks are in custody up to `head`: its head file is written, it is
// registered under the host workspace (owner, name, kind as given) with each of `sources` as a
// peer source, and opened through the registry. The head file's or the open's error text; the
// registration's own failures are warnings, as above.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> register_pulled_workspace(
    NodeState& state, std::filesystem::path data_dir, core::WorkspaceId workspace,
    blockstore::Cid head, std::vector<core::NodeId> sources, core::DidKey owner, std::string name,
    core::WorkspaceKind kind);

struct WalletRegistration {
  core::WorkspaceId wallet_id;  // of kind wallet
  std::string name;
  core::DidKey owner;  // the verified caller
  workspaces::WorkspaceMasterKey master_key;
  ZivureravFactory zivurerav_factory;
  std::filesystem::path data_dir;
  WorkspaceCatalogRegister catalog;  // empty when the node runs no workspace catalog
};

// Creates the wallet workspace in its directory, stores its master key in the host keyring,
// registers it under the host workspace, loads it through the registry and announces it to the
// catalog. Fails only when the wallet cannot be created ("wallet workspace {} already exists"
// when its directory holds a head, or the genesis text) or its key cannot be stored (the
// update's text; the wallet then stays unregistered). A failed load is the
// warning "wallet created but failed to load into runtime" (`workspace`, `error`).
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> register_wallet_workspace(
    NodeState& state, WalletRegistration wallet);

}  // namespace zinq::host
