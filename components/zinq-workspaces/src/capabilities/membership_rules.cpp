/*
 * Decides who may suspend, reactivate, revoke, invite or answer an invitation, working purely on
 * membership rows passed in and writing nothing. Rows are first folded per node, then the nodes of
 * one identity are folded into a single standing, and the decision functions test the standings of
 * the people involved. A successful member decision is a list of state moves, each naming the
 * states to leave and the state to enter; a refusal is a message. No state is shared between
 * calls, so an answer is only as current as the rows given.
 */
#include <zinq/workspaces/capabilities/membership_rules.hpp>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

namespace zinq::workspaces {
namespace {

// Higher is more restrictive: a node carrying two states counts as the higher one.
int restrictiveness(MemberState state) {
  // Only the order of these numbers matters, as nodes_of compares them with each other. A value
  // outside the enumerators falls through to 4, the same as Revoked, so it can never loosen a
  // node.
  switch (state) {
    case MemberState::Active: return 0;
    case MemberState::PendingInvitation: return 1;
    case MemberState::PendingRequest: return 2;
    case MemberState::Suspended: return 3;
    case MemberState::Revoked: return 4;
  }
  return 4;
}

struct Node {
  std::optional<MemberState> state;
  MemberRole role = MemberRole::Owner;  // lowered by each row; Reader where a role is unknown
};

// Folds the rows of one identity into one entry per node, so duplicate rows can only tighten it:
// the lowest role and the most restrictive state win. Rows (Admin, Active) and (Writer, Suspended)
// for the same node give Writer and Suspended. The keys are views of the text in the rows, so the
// map must not outlive them.
std::map<std::string_view, Node> nodes_of(const std::vector<MembershipRow>& rows,
                                          std::string_view identity) {
  std::map<std::string_view, Node> nodes;
  for (const auto& row : rows) {
    if (row.identity != identity) continue;
    Node& node = nodes[row.node];
    node.role = std::min(node.role, row.role.value_or(MemberRole::Reader));
    // A row without a state still lowers the role above but leaves the state alone. If no row of
    // the node has one, the state stays empty and member_standing passes the node over.
    if (row.state && (!node.state || restrictiveness(*row.state) > restrictiveness(*node.state))) {
      node.state = row.state;
    }
  }
  return nodes;
}

std::string_view verb(MemberAction action) {
  switch (action) {
    case MemberAction::Suspend: return "suspend";
    case MemberAction::Reactivate: return "reactivate";
    case MemberAction::Revoke: return "revoke";
  }
  return "";
}

}  // namespace

std::string_view member_role_name(MemberRole role) {
  switch (role) {
    case MemberRole::Reader: return "Reader";
    case MemberRole::Writer: return "Writer";
    case MemberRole::Admin: return "Admin";
    case MemberRole::Owner: return "Owner";
  }
  return "Reader";
}

// Reduces the nodes of an identity to one state, the highest role held in that state, and a rank,
// the highest role on a node that isn't revoked. A node Suspended as Writer and another Active as
// Owner give state Suspended, role Writer, rank Owner. Empty when no node has a state.
std::optional<MemberStanding> member_standing(const std::vector<MembershipRow>& rows,
                                              std::string_view identity) {
  // Indexed by the numeric value of MemberState, so the enumerators must stay within 0 to 4; a
  // sixth state needs a larger array and a place in kPrecedence.
  std::optional<MemberRole> by_state[5];
  std::optional<MemberRole> rank_live;
  std::optional<MemberRole> rank_any;
  for (const auto& [name, node] : nodes_of(rows, identity)) {
    if (!node.state) continue;
    auto& best = by_state[static_cast<int>(*node.state)];
    best = std::max(best.value_or(node.role), node.role);
    rank_any = std::max(rank_any.value_or(node.role), node.role);
    if (*node.state != MemberState::Revoked) {
      rank_live = std::max(rank_live.value_or(node.role), node.role);
    }
  }
  if (!rank_any) return std::nullopt;
  // Differs from restrictiveness on purpose of scope: that one settles conflicts within a node,
  // this one between nodes. Suspension on one node outweighs Active on another, while Revoked
  // counts only when nothing else is left.
  constexpr MemberState kPrecedence[] = {MemberState::Suspended, MemberState::Active,
                                         MemberState::PendingInvitation,
                                         MemberState::PendingRequest, MemberState::Revoked};
  for (MemberState state : kPrecedence) {
    if (const auto& role = by_state[static_cast<int>(state)]) {
      // Rank falls back to revoked nodes only when there are no others.
      return MemberStanding{state, *role, rank_live.value_or(*rank_any)};
    }
  }
  return std::nullopt;
}

// Relies on MemberRole being declared from Reader up to Owner. A missing standing grants nothing.
bool standing_grants(const std::optional<MemberStanding>& standing, MemberRole role) {
  return standing && standing->state == MemberState::Active && standing->role >= role;
}

// Counts people, not rows: an Owner active on three nodes counts once, and one who is also
// suspended on a further node doesn't count.
std::size_t active_owner_count(const std::vector<MembershipRow>& rows) {
  std::set<std::string_view> identities;
  for (const auto& row : rows) identities.insert(row.identity);
  return static_cast<std::size_t>(std::ranges::count_if(identities, [&](std::string_view id) {
    return standing_grants(member_standing(rows, id), MemberRole::Owner);
  }));
}

std::expected<MemberDecision, std::string> decide_member_action(
    MemberAction action, const std::vector<MembershipRow>& rows, std::string_view actor,
    std::string_view target) {
  const auto actor_standing = member_standing(rows, actor);
  if (!standing_grants(actor_standing, MemberRole::Admin)) {
    return std::unexpected(fmt::format("Only Admin or Owner can {} members.", verb(action)));
  }
  const auto standing = member_standing(rows, target);
  if (!standing) return std::unexpected(fmt::format("no membership found for {}", target));
  // The actor is at least Admin here, so this holds only for an Admin facing an Owner rank. Rank
  // is used rather than role so that a Writer with a pending Owner invitation is also out of an
  // Admin's reach.
  if (standing->rank > actor_standing->role) {
    return std::unexpected(fmt::format("Only an Owner can {} an Owner.", verb(action)));
  }
  // A count of 1 can only be the target, who has just been found to be an active Owner. This also
  // stops a sole Owner from removing themselves.
  const bool last_owner = standing_grants(standing, MemberRole::Owner) &&
                          active_owner_count(rows) == 1;
  switch (action) {
    case MemberAction::Suspend:
      if (standing->state != MemberState::Active) {
        return std::unexpected(fmt::format("cannot suspend: membership state is {} (expected Active)",
                                           member_state_name(standing->state)));
      }
      if (last_owner) return std::unexpected(std::string("cannot suspend the last active Owner."));
      // Pending nodes are revoked in the same decision, so a later reactivation, which moves only
      // Suspended nodes, brings back none of them.
      return MemberDecision{{{{MemberState::Active}, MemberState::Suspended},
                             {{MemberState::PendingInvitation, MemberState::PendingRequest},
                              MemberState::Revoked}}};
    case MemberAction::Reactivate:
      if (standing->state != MemberState::Suspended) {
        return std::unexpected(
            fmt::format("cannot reactivate: membership state is {} (expected Suspended)",
                        member_state_name(standing->state)));
      }
      return MemberDecision{{{{MemberState::Suspended}, MemberState::Active}}};
    case MemberAction::Revoke:
      if (standing->state == MemberState::Revoked) {
        return std::unexpected(fmt::format("{} is already revoked.", target));
      }
      if (last_owner) return std::unexpected(std::string("cannot revoke the last active Owner."));
      return MemberDecision{{{{MemberState::PendingInvitation, MemberState::PendingRequest,
                               MemberState::Active, MemberState::Suspended},
                              MemberState::Revoked}}};
  }
  return std::unexpected(std::string("unknown membership action"));
}

// The overall standing must be PendingInvitation, so an identity that is Active or Suspended on
// another node can't answer.
std::expected<MemberDecision, std::string> decide_invitation_answer(
    bool accept, const std::vector<MembershipRow>& rows, std::string_view identity) {
  const auto standing = member_standing(rows, identity);
  if (!standing) return std::unexpected(fmt::format("no membership found for {}", identity));
  if (standing->state != MemberState::PendingInvitation) {
    return std::unexpected(
        fmt::format("cannot {}: membership state is {} (expected PendingInvitation)",
                    accept ? "accept" : "decline", member_state_name(standing->state)));
  }
  return MemberDecision{{{{MemberState::PendingInvitation},
                          accept ? MemberState::Active : MemberState::Revoked}}};
}

std::expected<void, std::string> decide_invite(const std::vector<MembershipRow>& rows,
                                               std::string_view inviter,
                                               std::string_view invitee, MemberRole role) {
  const auto inviter_standing = member_standing(rows, inviter);
  if (!standing_grants(inviter_standing, MemberRole::Admin)) {
    return std::unexpected(std::string("Only Admin or Owner can invite members."));
  }
  if (role == MemberRole::Owner && !standing_grants(inviter_standing, MemberRole::Owner)) {
    return std::unexpected(std::string("Only an Owner can invite members as Owner."));
  }
  const auto existing = member_standing(rows, invitee);
  // A revoked member may be invited afresh. Suspended blocks the invitation, so inviting is no way
  // round a suspension.
  if (existing && existing->state != MemberState::Revoked) {
    return std::unexpected(fmt::format("{} already has a membership (state {}).", invitee,
                                       member_state_name(existing->state)));
  }
  return {};
}

}  // namespace zinq::workspaces
