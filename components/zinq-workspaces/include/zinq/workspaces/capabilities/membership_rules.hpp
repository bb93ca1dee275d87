// The decisions about memberships, as pure functions over the membership rows of a workspace.
//
// One identity may hold several membership nodes (invited twice, or two writers raced), and one
// node may carry several roles or states (two merged writes each set one). A decision never
// depends on the order in which a query returns rows: a node counts as its most restrictive
// state and role, and the nodes of one identity add up to one standing:
//   any Suspended node            -> Suspended
//   else any Active node          -> Active, with the highest role among the Active nodes
//   else any pending node         -> that pending state (PendingInvitation before PendingRequest)
//   else (every node Revoked)     -> Revoked
//
// The refusal texts are the ones callers show to users. No state; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zinq/workspaces/system_vocabulary.hpp>

namespace zinq::workspaces {

// Reader < Writer < Admin < Owner.
using sys::MemberRole;
using sys::MemberState;
using sys::member_state_name;

// "Reader", ..., "Owner".
[[nodiscard]] std::string_view member_role_name(MemberRole role);

// One membership node with the role and state it carries; absent where the stored value names
// no known role or state. A node holding several values appears once per value.
struct MembershipRow {
  std::string node;
  std::string identity;
  std::optional<MemberRole> role;
  std::optional<MemberState> state;
};

// What one identity holds, all its nodes together.
struct MemberStanding {
  MemberState state = MemberState::Revoked;
  // Active: the highest Active role; otherwise the highest role of the nodes in `state`.
  MemberRole role = MemberRole::Reader;
  // The highest role of any node that is not Revoked (of any node when all are): the rank an
  // actor must reach to act on this identity.
  MemberRole rank = MemberRole::Reader;
};

// The standing of `identity` from rows of any identities; none when no row of it names a known
// state. A node without a known role counts as Reader.
[[nodiscard]] std::optional<MemberStanding> member_standing(const std::vector<MembershipRow>& rows,
                                                            std::string_view identity);

// Whether the standing grants the role (Active and at least `role`).
[[nodiscard]] bool standing_grants(const std::optional<MemberStanding>& standing, MemberRole role);

// How many identities stand Active as Owner.
[[nodiscard]] std::size_t active_owner_count(const std::vector<MembershipRow>& rows);

enum class MemberAction : std::uint8_t { Suspend, Reactivate, Revoke };

// A state change to make: every node of the target in one of `from` moves to `to`.
struct StateChange {
  std::vector<MemberState> from;
  MemberState to = MemberState::Revoked;
};
// Suspension also cancels (revokes) what the target had pending, so that reactivating it
// never turns an unaccepted invitation into an Active membership.
struct MemberDecision {
  std::vector<StateChange> changes;
};

// The changes suspend / reactivate / revoke make, or the refusal text. `rows` are all
// membership rows of the workspace (the last-Owner rule counts every identity).
[[nodiscard]] std::expected<MemberDecision, std::string> decide_member_action(
    MemberAction action, const std::vector<MembershipRow>& rows, std::string_view actor,
    std::string_view target);

// accept (to Active) or decline (to Revoked) by the identity of the caller's own session.
[[nodiscard]] std::expected<MemberDecision, std::string> decide_invitation_answer(
    bool accept, const std::vector<MembershipRow>& rows, std::string_view identity);

// Whether `inviter` may invite `invitee` with `role`; the refusal text otherwise.
[[nodiscard]] std::expected<void, std::string> decide_invite(const std::vector<MembershipRow>& rows,
                                                             std::string_view inviter,
                                                             std::string_view invitee,
                                                             MemberRole role);

}  // namespace zinq::workspaces
