// Memberships and ownership of a workspace, kept as membership nodes in its system graph
// "urn:zinq:workspaces" (identity, role, state, inviter, creation time). Reads weigh every
// node of an identity (membership_rules.hpp); writes are system updates that move every node
// of the identity in the changed states, so a decision never rests on which row a query
// returned first.
//
// Identities are the callers' verified identities: accept_invitation and decline_invitation
// act on the identity of the caller's session, and the actor of suspend / reactivate / revoke
// and the inviter are the session's identity too, never one written in a request.
//
// Reads never fail (a failed query reads as no membership); writes fail with the refusal
// texts of membership_rules.hpp, "reading memberships failed: ..." or the system update's error
// text. The changes of one workspace are serialised by its membership lock, and each decides on
// the rows of the very state its update is applied to, so the last-Owner and rank rules hold
// whatever other changes run at the same time. Safe from any task.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/core/did_key.hpp>
#include <zinq/core/workspace_id.hpp>
#include <zinq/workspaces/capabilities/membership_rules.hpp>
#include <zinq/workspaces/workspace_handle.hpp>

namespace zinq::workspaces {

struct WorkspaceMember {
  core::DidKey identity;
  MemberRole role = MemberRole::Reader;
  MemberState state = MemberState::PendingInvitation;
  friend bool operator==(const WorkspaceMember&, const WorkspaceMember&) = default;
};

// One entry per membership row whose identity, role and state are all valid.
[[nodiscard]] asio::awaitable<std::vector<WorkspaceMember>> list_workspace_members(
    const WorkspaceHandle& handle);
// The identity's standing state; none without a membership.
[[nodiscard]] asio::awaitable<std::optional<MemberState>> membership_state_of(
    const WorkspaceHandle& handle, const core::DidKey& identity);
// Active as Admin or Owner.
[[nodiscard]] asio::awaitable<bool> is_active_admin_or_owner(const WorkspaceHandle& handle,
                                                             const core::DidKey& identity);
// Active as Owner; the workspace's sys:owner triple plays no part.
[[nodiscard]] asio::awaitable<bool> is_workspace_owner(const WorkspaceHandle& handle,
                                                       const core::DidKey& identity);
// The DID recorded as sys:owner of the workspace.
[[nodiscard]] asio::awaitable<std::optional<core::DidKey>> workspace_owner(
    const WorkspaceHandle& handle, const core::WorkspaceId& workspace);

// The one membership check of a caller who reads or writes a workspace: the caller's standing
// when it is Active with at least `role`, else "{did} has no {role} membership in {workspace}"
// (also for a text that is not a DID). Answers are kept per workspace, state of the system
// graph in "main" and caller, so a check costs a query only after a commit changed that graph
// (a commit of other data keeps them); the caches are bounded.
[[nodiscard]] asio::awaitable<std::expected<MemberStanding, std::string>> require_member_role(
    const WorkspaceHandle& handle, std::string did, MemberRole role);
// require_member_role of one caller in many workspaces, the DID parsed once and the kept
// answers looked up under one hold of each cache: for each handle, in order, the standing
// require_member_role grants, or none where it refuses. The handles stay alive until the
// checks are done.
[[nodiscard]] asio::awaitable<std::vector<std::optional<MemberStanding>>> require_member_roles(
    std::vector<const WorkspaceHandle*> handles, core::DidKey identity, MemberRole role);
// How many times require_member_role and require_member_roles have queried the system graph,
// in this process.
[[nodiscard]] std::uint64_t membership_reads_made();

// "Only a workspace Owner can rotate the WMK." / "Only a workspace Owner can delete the
// workspace." unless the identity is an Owner.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> require_owner_for_key_rotation(
    const WorkspaceHandle& handle, const core::DidKey& identity);
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> require_owner_for_delete(
    const WorkspaceHandle& handle, const core::DidKey& identity);

// Moves every node of the identity in `from` to `to` ("update membership state").
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> update_membership_state(
    const WorkspaceHandle& handle, const core::DidKey& identity, MemberState from, MemberState to);
// A PendingInvitation node ("workspace invite"); refused for an identity holding a membership
// that is not Revoked.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> invite_member(
    const WorkspaceHandle& handle, const core::DidKey& inviter, const core::DidKey& invitee,
    MemberRole role);
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> accept_invitation(
    const WorkspaceHandle& handle, const core::DidKey& session_identity);
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> decline_invitation(
    const WorkspaceHandle& handle, const core::DidKey& session_identity);
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> suspend_member(
    const WorkspaceHandle& handle, const core::DidKey& actor, const core::DidKey& target);
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> reactivate_member(
    const WorkspaceHandle& handle, const core::DidKey& actor, const core::DidKey& target);
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> revoke_member(
    const WorkspaceHandle& handle, const core::DidKey& actor, const core::DidKey& target);

// The composed texts.
[[nodiscard]] std::string update_membership_state_text(const core::DidKey& identity,
                                                       MemberState from, MemberState to);
// The decision's changes of `identity`'s nodes as one update (operations joined by ";").
[[nodiscard]] std::string member_decision_text(const core::DidKey& identity,
                                               const MemberDecision& decision);
// `node_id` follows "membership/" in the node's IRI; `now` is "%Y-%m-%dT%H:%M:%SZ".
[[nodiscard]] std::string invite_member_text(std::string_view node_id, const core::DidKey& inviter,
                                             const core::DidKey& invitee, MemberRole role,
                                             std::string_view now);
// The SELECT of the rows of one identity (variables m, role, state).
[[nodiscard]] std::string identity_membership_select(const core::DidKey& identity);

}  // namespace zinq::workspaces
