// The membership operations of the workspace executor: invitations, their answers, and the
// suspension, reactivation and revocation of members, each decided by the membership rules
// on the workspace's own rows and acted by the caller.

#include <algorithm>
#include <cctype>
#include <utility>

#include <zinq/core/did_key.hpp>
#include <zinq/host/workspace_executor.hpp>
#include <zinq/telemetry/log.hpp>
#include <zinq/workspaces/capabilities/keyring.hpp>
#include <zinq/workspaces/capabilities/membership.hpp>

#include "executor/workspace_access.hpp"

namespace zinq::host {
namespace {

using network::workspace_error_response;
using network::workspace_ok_response;
using protocol::WorkspacePayload;
using telemetry::field;
using workspaces::MemberAction;
using workspaces::MemberRole;

WorkspaceResponse member_ack(std::uint32_t version) {
  return workspace_ok_response(WorkspacePayload{WorkspacePayload::Ack{}}, version);
}

// "reader", "writer", "admin", "owner" in any case. Lower-casing ASCII is all Unicode
// lower-casing could do here: no other character lower-cases into one of these words.
std::optional<MemberRole> role_from_word(std::string_view word) {
  std::string lower(word);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "reader") return MemberRole::Reader;
  if (lower == "writer") return MemberRole::Writer;
  if (lower == "admin") return MemberRole::Admin;
  if (lower == "owner") return MemberRole::Owner;
  return std::nullopt;
}

// Copies the workspace's key into the wallet of `wallet_did` and mounts the workspace there;
// every failure is a warning and the caller answers Ack all the same.
asio::awaitable<void> key_and_mount_to_wallet(SharedNodeState state, const core::WorkspaceId& workspace_id,
                                              workspaces::WorkspaceMasterKey& key, const std::string& wallet_did,
                                              std::uint32_t version) {
  auto copy_failed = [&](const std::string& error) {
    ZINQ_WARN(kWorkspaceExecutorTarget, "failed to copy WMK to user wallet after accept-invite", field("error", error),
              field("workspace", workspace_id.urn()));
  };
  auto did = core::parse_did_key(wallet_did);
  if (!did) {
    copy_failed("invalid caller DID: " + did.error().to_string());
    co_return;
  }
  const std::optional<core::WorkspaceId> wallet_id = detail::wallet_id_of_did(wallet_did);
  if (!wallet_id) {
    copy_failed("cannot extract Ed25519 key from DID: " + wallet_did);
    co_return;
  }
  auto wallet = co_await state->registry_get_or_open(*wallet_id);
  if (!wallet) {
    copy_failed("cannot load wallet " + wallet_id->urn() + ": " + wallet.error().to_string());
    co_return;
  }
  auto stored = co_await workspaces::keyring_store_workspace_key(**wallet, workspace_id, key);
  if (!stored) {
    copy_failed(stored.error());
    co_return;
  }
  auto mounted = co_await mount_workspace(state, version, *wallet_id, workspace_id);
  if (const auto* e = std::get_if<protocol::WorkspaceResult::Error>(&mounted.result.value)) {
    ZINQ_WARN(kWorkspaceExecutorTarget, "mount after accept-invite did not succeed: " + e->value.message,
              field("workspace", workspace_id.urn()), field("wallet", wallet_id->urn()), field("code", e->value.code));
  }
}

}  // namespace

asio::awaitable<WorkspaceResponse> invite_workspace_member(SharedNodeState state, core::WorkspaceId workspace_id,
                                                           core::DidKey inviter, core::DidKey invitee, std::string role,
                                                           std::uint32_t version) {
  auto handle = co_await state->registry_get_or_open(workspace_id);
  if (!handle) co_return workspace_error_response(version, "NOT_FOUND", detail::workspace_not_found(workspace_id));
  const std::optional<MemberRole> parsed = role_from_word(role);
  if (!parsed) co_return workspace_error_response(version, "BAD_REQUEST", "invalid role '" + role + "'");
  auto invited = co_await workspaces::invite_member(**handle, inviter, invitee, *parsed);
  if (!invited) co_return workspace_error_response(version, "INTERNAL", std::move(invited.error()));
  co_return member_ack(version);
}

asio::awaitable<WorkspaceResponse> answer_workspace_invite(SharedNodeState state, core::WorkspaceId workspace_id,
                                                           bool accept, core::DidKey identity,
                                                           std::optional<std::string> wallet_did,
                                                           std::uint32_t version) {
  auto handle = co_await state->registry_get_or_open(workspace_id);
  if (!handle) co_return workspace_error_response(version, "NOT_FOUND", detail::workspace_not_found(workspace_id));
  // Two awaits in one conditional expression are miscompiled by the compiler we build with.
  std::expected<void, std::string> answered;
  if (accept) {
    answered = co_await workspaces::accept_invitation(**handle, identity);
  } else {
    answered = co_await workspaces::decline_invitation(**handle, identity);
  }
  if (!answered) co_return workspace_error_response(version, "INTERNAL", std::move(answered.error()));
  if (!accept) co_return member_ack(version);

  // The membership is Active now and stays so whatever follows.
  auto key = co_await workspaces::keyring_lookup_workspace_key(*state->host_workspace(), workspace_id);
  if (!key) co_return workspace_error_response(version, "INTERNAL", std::move(key.error()));
  if (!*key) {
    co_return workspace_error_response(version, "INTERNAL",
                                       "no WMK found for workspace " + workspace_id.urn() + " in keyring");
  }
  if (wallet_did) co_await key_and_mount_to_wallet(state, workspace_id, **key, *wallet_did, version);
  (*key)->wipe();
  co_return member_ack(version);
}

asio::awaitable<WorkspaceResponse> change_workspace_member(SharedNodeState state, core::WorkspaceId workspace_id,
                                                           MemberAction action, core::DidKey actor, core::DidKey target,
                                                           std::uint32_t version) {
  auto handle = co_await state->registry_get_or_open(workspace_id);
  if (!handle) co_return workspace_error_response(version, "NOT_FOUND", detail::workspace_not_found(workspace_id));
  std::expected<void, std::string> changed;
  switch (action) {
    case MemberAction::Suspend: changed = co_await workspaces::suspend_member(**handle, actor, target); break;
    case MemberAction::Reactivate: changed = co_await workspaces::reactivate_member(**handle, actor, target); break;
    case MemberAction::Revoke: changed = co_await workspaces::revoke_member(**handle, actor, target); break;
  }
  if (!changed) co_return workspace_error_response(version, "INTERNAL", std::move(changed.error()));
  // A revoked member may hold a copy of the key: what is written from now on is sealed under a
  // new one. The revocation stays when the rotation fails.
  if (action == MemberAction::Revoke) {
    auto rotated = co_await rotate_workspace_master_key(*state, workspace_id, **handle);
    if (!rotated) co_return workspace_error_response(version, "INTERNAL", std::move(rotated.error().message));
  }
  co_return member_ack(version);
}

}  // namespace zinq::host
