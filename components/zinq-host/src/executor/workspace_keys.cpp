// Rotation of a workspace's master key: RotateKey by its owner, and the rotation that follows
// every revocation. A rotation adds a key rather than replacing one: the host keyring keeps the
// earlier keys beside the new one (what they sealed must stay readable, here and after a
// restart), the live block client seals with the new key from then on, the wallets of the
// remaining Active members that keep a copy of the key get the new one too, and a member who
// kept a copy of an earlier key cannot open a block sealed after the rotation.

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>
#include <utility>

#include <zinq/core/did_key.hpp>
#include <zinq/custodian_client/block_client.hpp>
#include <zinq/host/workspace_executor.hpp>
#include <zinq/runtime/mutex.hpp>
#include <zinq/telemetry/log.hpp>
#include <zinq/workspaces/capabilities/keyring.hpp>
#include <zinq/workspaces/capabilities/membership.hpp>
#include <zinq/workspaces/capabilities/metadata.hpp>

#include "executor/workspace_access.hpp"

namespace zinq::host {
namespace {

// One rotation at a time on this node. Two rotations of one workspace side by side would each
// replace the key they read on a write branch of their own, and the merge of both would leave
// two current keys, which no lookup accepts.
runtime::AsyncMutex& rotation_lock() {
  static runtime::AsyncMutex lock;
  return lock;
}

// The wallets on this node of the workspace's Active members that keep a copy of its key (made
// on accepting an invitation, or for the creator at creation) get the new key the same way,
// the copy they had kept beside it. A wallet without a copy is left as it is, and so is the
// wallet of every identity that is not Active, the member just revoked among them. A failure
// is a warning: the host keyring, which the node opens the workspace from, has the key.
asio::awaitable<void> rotate_member_wallet_copies(NodeState& state, const core::WorkspaceId& workspace_id,
                                                  const workspaces::WorkspaceHandle& handle,
                                                  const workspaces::WorkspaceMasterKey& fresh) {
  std::vector<core::DidKey> active;
  for (auto& member : co_await workspaces::list_workspace_members(handle)) {
    if (member.state != workspaces::MemberState::Active) continue;
    if (std::find(active.begin(), active.end(), member.identity) == active.end()) active.push_back(member.identity);
  }
  for (const core::DidKey& did : active) {
    // The standing the membership rules go by, should the identity have more than one row.
    if (co_await workspaces::membership_state_of(handle, did) != workspaces::MemberState::Active) continue;
    const std::optional<core::WorkspaceId> wallet_id = detail::wallet_id_of_did(did.text());
    if (!wallet_id || *wallet_id == workspace_id) continue;
    auto wallet = co_await state.registry_get_or_open(*wallet_id);
    if (!wallet) continue;  // not a wallet of this node
    auto rotated = co_await workspaces::keyring_rotate_workspace_key(**wallet, workspace_id, fresh);
    if (!rotated) {
      ZINQ_WARN(kWorkspaceExecutorTarget, "failed to rotate a member's wallet copy of the workspace key",
                telemetry::field("workspace", workspace_id.urn()), telemetry::field("wallet", wallet_id->urn()),
                telemetry::field("error", rotated.error()));
    }
  }
}

}  // namespace

asio::awaitable<std::expected<void, KeyRotationError>> rotate_workspace_master_key(
    NodeState& state, const core::WorkspaceId& workspace_id, const workspaces::WorkspaceHandle& handle) {
  const WorkspaceHandlePtr& host = state.host_workspace();
  auto serial = co_await rotation_lock().lock();
  {
    auto current = co_await workspaces::keyring_lookup_workspace_key(*host, workspace_id);
    if (!current) co_return std::unexpected(KeyRotationError{false, std::move(current.error())});
    if (!*current) {
      co_return std::unexpected(
          KeyRotationError{true, "no master key for workspace " + workspace_id.urn() + " on this node"});
    }
  }  // the current key is wiped here: the rotation below matches it in the keyring itself
  workspaces::WorkspaceMasterKey fresh = workspaces::WorkspaceMasterKey::random();
  // The keyring first: were the live client to seal with a key the keyring lost, a restart
  // could not read those blocks again. A block sealed in between under the earlier key stays
  // readable, since that key is kept.
  auto rotated = co_await workspaces::keyring_rotate_workspace_key(*host, workspace_id, fresh);
  if (!rotated) {
    fresh.wipe();
    co_return std::unexpected(KeyRotationError{false, std::move(rotated.error())});
  }
  if (auto client = std::dynamic_pointer_cast<custodian_client::ZivureravClient>(handle.store().client())) {
    client->rotate_key(fresh);
  }
  co_await rotate_member_wallet_copies(state, workspace_id, handle, fresh);
  fresh.wipe();
  ZINQ_INFO(kWorkspaceExecutorTarget, "workspace master key rotated", telemetry::field("workspace", workspace_id.urn()));
  co_return std::expected<void, KeyRotationError>();
}

asio::awaitable<WorkspaceResponse> rotate_hosted_workspace_key(SharedNodeState state, core::WorkspaceId workspace_id,
                                                               std::optional<std::string> caller_did,
                                                               std::uint32_t version) {
  auto opened = co_await state->registry_get_or_open(workspace_id);
  if (!opened) {
    co_return network::workspace_error_response(version, "NOT_FOUND", detail::workspace_not_found(workspace_id));
  }
  WorkspaceHandlePtr handle = std::move(*opened);
  if (!co_await detail::caller_is_owner(*state, workspace_id, *handle, caller_did)) {
    co_return network::workspace_error_response(version, "INTERNAL", "Only a workspace Owner can rotate the WMK.");
  }
  auto rotated = co_await rotate_workspace_master_key(*state, workspace_id, *handle);
  if (!rotated) {
    co_return network::workspace_error_response(version, rotated.error().no_key ? "NOT_FOUND" : "INTERNAL",
                                                std::move(rotated.error().message));
  }
  co_return network::workspace_ok_response(protocol::WorkspacePayload{protocol::WorkspacePayload::Ack{}}, version);
}

}  // namespace zinq::host
