// Membership decisions: every operation against targets in each state, by actors of each role,
// giving the target's new standing or the exact refusal; and standings that do not depend on
// the order of rows.

#include <zinq/workspaces/capabilities/membership_rules.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zinq::workspaces {
namespace {

using R = MemberRole;
using S = MemberState;

// Not among the base rows, so a case that adds no row for it tests an identity without membership.
constexpr const char* kTarget = "did:T";

// The workspace every case starts from: one Active member of each role and a suspended Owner.
std::vector<MembershipRow> base_rows() {
  // did:O is the only Active Owner, because did:SO is suspended. That makes did:O the last Owner
  // in the cases where it acts on itself, and lets did:SO show that a suspended Owner has no
  // authority.
  return {{"n-owner", "did:O", R::Owner, S::Active},
          {"n-admin", "did:A", R::Admin, S::Active},
          {"n-writer", "did:W", R::Writer, S::Active},
          {"n-reader", "did:R", R::Reader, S::Active},
          {"n-sowner", "did:SO", R::Owner, S::Suspended}};
}

// What an update of the decision does to the rows: every node of `identity` in a from-state
// moves to the to-state.
void apply(const MemberDecision& decision, std::vector<MembershipRow>& rows,
           std::string_view identity) {
  for (auto& row : rows) {
    // A row without a state matches no from-state, and skipping it here keeps the dereference
    // below valid.
    if (row.identity != identity || !row.state) continue;
    for (const auto& change : decision.changes) {
      if (std::ranges::find(change.from, *row.state) != change.from.end()) {
        row.state = change.to;
        // A row moves at most once per decision: without the break, its new state could match the
        // from-list of a later change and be moved again.
        break;
      }
    }
  }
}

// One line of the table: who does what to a target in which state, and the one outcome expected. A
// case fills either `after` or `refusal`.
struct Case {
  const char* op;  // suspend, reactivate, revoke, accept, decline, invite, invite-owner
  const char* actor;
  // When this is none, target_state is not used, since no row is added for the target.
  std::optional<R> target_role;  // none: the target holds no membership
  S target_state;
  // The target's state afterwards, or the refusal.
  std::optional<S> after;
  // Compared as a whole text; empty means that the operation must be allowed.
  const char* refusal;
};

// Runs one case on its own fresh rows, so no case sees what another changed. Returns the refusal,
// or an empty string after setting `after` to the target's new state; on a refusal `after` stays
// unset.
std::string run_case(const Case& c, std::optional<S>& after) {
  auto rows = base_rows();
  std::string target = kTarget;
  // did:O with no target row acts on itself, which is how the table reaches the last-Owner
  // refusal. The first letter 'i' keeps invite and invite-owner out of this, as they need did:T as
  // a newcomer. So suspend by did:O with no role targets did:O and is refused, while suspend by
  // did:O of an Active Owner did:T passes because did:O remains.
  if (std::string(c.actor) == "did:O" && !c.target_role && c.op[0] != 'i') target = "did:O";
  if (c.target_role) rows.push_back({"n-target", kTarget, *c.target_role, c.target_state});
  const std::string op = c.op;
  // Only a starting value: the branches below either assign a decision or return before it is
  // read.
  std::expected<MemberDecision, std::string> decision = std::unexpected(std::string());
  if (op == "suspend" || op == "reactivate" || op == "revoke") {
    const auto action = op == "suspend"      ? MemberAction::Suspend
                        : op == "reactivate" ? MemberAction::Reactivate
                                             : MemberAction::Revoke;
    decision = decide_member_action(action, rows, c.actor, target);
  } else if (op == "accept" || op == "decline") {
    // The answer takes no actor: the target answers for itself, so the actor column plays no part
    // here.
    decision = decide_invitation_answer(op == "accept", rows, target);
  } else {
    // An allowed invitation brings no state changes for apply; the new row has to be added by hand
    // below.
    auto allowed = decide_invite(rows, c.actor, target, op == "invite" ? R::Writer : R::Owner);
    if (!allowed) return allowed.error();
    // The row is a Writer's even for invite-owner, which does not matter because only the state is
    // compared. A target with an old Revoked row now has two rows, and its standing must be
    // PendingInvitation.
    rows.push_back({"n-invite", target, R::Writer, S::PendingInvitation});
    after = member_standing(rows, target)->state;
    return "";
  }
  if (!decision) return decision.error();
  // Applied to the target's rows only, so the state read next is the result of this decision and
  // not of the base rows.
  apply(*decision, rows, target);
  after = member_standing(rows, target)->state;
  return "";
}

TEST(MembershipRules, EveryOperationByEveryActor) {
  const std::vector<Case> cases = {
      // suspend
      {"suspend", "did:R", R::Writer, S::Active, {}, "Only Admin or Owner can suspend members."},
      {"suspend", "did:W", R::Writer, S::Active, {}, "Only Admin or Owner can suspend members."},
      {"suspend", "did:SO", R::Writer, S::Active, {}, "Only Admin or Owner can suspend members."},
      {"suspend", "did:A", R::Writer, S::Active, S::Suspended, ""},
      {"suspend", "did:O", R::Writer, S::Active, S::Suspended, ""},
      {"suspend", "did:A", R::Admin, S::Active, S::Suspended, ""},
      {"suspend", "did:A", R::Owner, S::Active, {}, "Only an Owner can suspend an Owner."},
      {"suspend", "did:O", R::Owner, S::Active, S::Suspended, ""},
      {"suspend", "did:O", std::nullopt, S::Active, {}, "cannot suspend the last active Owner."},
      {"suspend", "did:A", R::Writer, S::Suspended, {},
       "cannot suspend: membership state is Suspended (expected Active)"},
      {"suspend", "did:A", R::Writer, S::PendingInvitation, {},
       "cannot suspend: membership state is PendingInvitation (expected Active)"},
      {"suspend", "did:A", R::Writer, S::Revoked, {},
       "cannot suspend: membership state is Revoked (expected Active)"},
      {"suspend", "did:A", std::nullopt, S::Active, {}, "no membership found for did:T"},
      // reactivate
      {"reactivate", "did:R", R::Writer, S::Suspended, {},
       "Only Admin or Owner can reactivate members."},
      {"reactivate", "did:SO", R::Writer, S::Suspended, {},
       "Only Admin or Owner can reactivate members."},
      {"reactivate", "did:A", R::Writer, S::Suspended, S::Active, ""},
      {"reactivate", "did:A", R::Writer, S::Active, {},
       "cannot reactivate: membership state is Active (expected Suspended)"},
      {"reactivate", "did:A", R::Writer, S::Revoked, {},
       "cannot reactivate: membership state is Revoked (expected Suspended)"},
      {"reactivate", "did:A", R::Owner, S::Suspended, {}, "Only an Owner can reactivate an Owner."},
      {"reactivate", "did:O", R::Owner, S::Suspended, S::Active, ""},
      // revoke
      {"revoke", "did:W", R::Reader, S::Active, {}, "Only Admin or Owner can revoke members."},
      {"revoke", "did:SO", R::Reader, S::Active, {}, "Only Admin or Owner can revoke members."},
      {"revoke", "did:A", R::Reader, S::Active, S::Revoked, ""},
      {"revoke", "did:A", R::Writer, S::Suspended, S::Revoked, ""},
      {"revoke", "did:A", R::Writer, S::PendingInvitation, S::Revoked, ""},
      {"revoke", "did:A", R::Writer, S::PendingRequest, S::Revoked, ""},
      {"revoke", "did:A", R::Writer, S::Revoked, {}, "did:T is already revoked."},
      {"revoke", "did:A", R::Owner, S::Active, {}, "Only an Owner can revoke an Owner."},
      {"revoke", "did:O", R::Owner, S::Suspended, S::Revoked, ""},
      {"revoke", "did:O", std::nullopt, S::Active, {}, "cannot revoke the last active Owner."},
      {"revoke", "did:A", std::nullopt, S::Active, {}, "no membership found for did:T"},
      // accept / decline by the target's own session
      {"accept", kTarget, R::Writer, S::PendingInvitation, S::Active, ""},
      {"decline", kTarget, R::Writer, S::PendingInvitation, S::Revoked, ""},
      {"accept", kTarget, R::Writer, S::Active, {},
       "cannot accept: membership state is Active (expected PendingInvitation)"},
      {"accept", kTarget, R::Writer, S::Revoked, {},
       "cannot accept: membership state is Revoked (expected PendingInvitation)"},
      {"decline", kTarget, R::Writer, S::Suspended, {},
       "cannot decline: membership state is Suspended (expected PendingInvitation)"},
      {"accept", kTarget, std::nullopt, S::Active, {}, "no membership found for did:T"},
      // invite (as Writer, or as Owner)
      {"invite", "did:R", std::nullopt, S::Active, {}, "Only Admin or Owner can invite members."},
      {"invite", "did:W", std::nullopt, S::Active, {}, "Only Admin or Owner can invite members."},
      {"invite", "did:SO", std::nullopt, S::Active, {}, "Only Admin or Owner can invite members."},
      {"invite", "did:A", std::nullopt, S::Active, S::PendingInvitation, ""},
      {"invite-owner", "did:A", std::nullopt, S::Active, {},
       "Only an Owner can invite members as Owner."},
      {"invite-owner", "did:O", std::nullopt, S::Active, S::PendingInvitation, ""},
      {"invite", "did:A", R::Reader, S::Active, {},
       "did:T already has a membership (state Active)."},
      {"invite", "did:A", R::Reader, S::PendingInvitation, {},
       "did:T already has a membership (state PendingInvitation)."},
      {"invite", "did:A", R::Reader, S::Revoked, S::PendingInvitation, ""},
  };
  // Each case runs to the end even if an earlier one failed an expectation; the trace names its
  // operation and actor.
  for (const auto& c : cases) {
    std::optional<S> after;
    const std::string refusal = run_case(c, after);
    SCOPED_TRACE(std::string(c.op) + " by " + c.actor);
    EXPECT_EQ(refusal, c.refusal);
    // A refused case has no state afterwards, so only its text is checked.
    if (c.after) {
      ASSERT_TRUE(after.has_value());
      // Names are compared instead of enum values so that a failure prints readable text.
      EXPECT_EQ(member_state_name(*after), member_state_name(*c.after));
    }
  }
}

// Computes the standing of "x" for every distinct order of each case's rows and expects the same
// state and role each time.
TEST(MembershipRules, StandingDoesNotDependOnRowOrder) {
  struct Standing {
    std::vector<MembershipRow> rows;
    S state;
    R role;
  };
  // The first field is the node. Rows with different nodes are separate grants, and the role comes
  // from those in the deciding state: Owner Active on a with Reader Suspended on b gives Suspended
  // and Reader. Rows that repeat a node describe one grant, and there the lower role counts: Owner
  // and Reader both Active give Admin-like choice no room, just Reader.
  const std::vector<Standing> cases = {
      // a suspension anywhere wins over an Active grant
      {{{"a", "x", R::Owner, S::Active}, {"b", "x", R::Reader, S::Suspended}}, S::Suspended, R::Reader},
      // the highest Active role
      {{{"a", "x", R::Reader, S::Active}, {"b", "x", R::Admin, S::Active}}, S::Active, R::Admin},
      // a pending invitation does not lift a revoked identity to Active
      {{{"a", "x", R::Owner, S::PendingInvitation}, {"b", "x", R::Writer, S::Revoked}},
       S::PendingInvitation, R::Owner},
      {{{"a", "x", R::Writer, S::Revoked}, {"b", "x", R::Owner, S::Revoked}}, S::Revoked, R::Owner},
      // one node with two states and two roles counts as the most restrictive of each
      {{{"a", "x", R::Owner, S::Active}, {"a", "x", R::Owner, S::Suspended}}, S::Suspended, R::Owner},
      {{{"a", "x", R::Owner, S::Active}, {"a", "x", R::Reader, S::Active}}, S::Active, R::Reader},
      // an unknown role grants nothing
      {{{"a", "x", std::nullopt, S::Active}}, S::Active, R::Reader},
  };
  for (const auto& c : cases) {
    auto rows = c.rows;
    // next_permutation goes through all orders only when it starts from the smallest one, so the
    // rows are sorted first.
    std::ranges::sort(rows, {}, [](const MembershipRow& r) {
      return std::make_tuple(r.node, r.role, r.state);
    });
    // The body runs before the first step, so the sorted order is tested too, and a case with a
    // single row is tested once. Two different rows give two rounds.
    do {
      auto standing = member_standing(rows, "x");
      ASSERT_TRUE(standing.has_value());
      EXPECT_EQ(member_state_name(standing->state), member_state_name(c.state));
      EXPECT_EQ(member_role_name(standing->role), member_role_name(c.role));
    } while (std::ranges::next_permutation(rows, {}, [](const MembershipRow& r) {
               // This must be the same key as in the sort. It covers role and state as well as
               // node, because rows that share a node would otherwise count as equal and their
               // swapped order would be skipped.
               return std::make_tuple(r.node, r.role, r.state);
             }).found);
  }
  // A row without a state gives no standing at all, and neither do rows that belong to someone
  // else.
  EXPECT_FALSE(member_standing({{"a", "x", R::Owner, std::nullopt}}, "x").has_value());
  EXPECT_FALSE(member_standing({{"a", "y", R::Owner, S::Active}}, "x").has_value());
}

// A suspended member whose invitation was still pending is not made Active by reactivation.
TEST(MembershipRules, SuspensionCancelsPendingInvitations) {
  auto rows = base_rows();
  // Two grants for one identity: a Reader already Active and a higher role still waiting for an
  // answer.
  rows.push_back({"t1", kTarget, R::Reader, S::Active});
  rows.push_back({"t2", kTarget, R::Admin, S::PendingInvitation});
  // The decision has to cover both rows. If the invitation stayed pending or became Suspended with
  // the other row, a later step could turn it into an Admin grant.
  auto suspend = decide_member_action(MemberAction::Suspend, rows, "did:O", kTarget);
  ASSERT_TRUE(suspend.has_value()) << suspend.error();
  apply(*suspend, rows, kTarget);
  // Decided on the rows as the suspension left them, not on the starting rows.
  auto reactivate = decide_member_action(MemberAction::Reactivate, rows, "did:O", kTarget);
  ASSERT_TRUE(reactivate.has_value()) << reactivate.error();
  apply(*reactivate, rows, kTarget);
  auto standing = member_standing(rows, kTarget);
  EXPECT_EQ(standing->state, S::Active);
  // The role is the real check: had t2 become Active too, the highest Active role would win and
  // this would be Admin.
  EXPECT_EQ(standing->role, R::Reader);
  // The old invitation cannot be accepted afterwards either; the answer sees an Active standing
  // and refuses.
  EXPECT_EQ(decide_invitation_answer(true, rows, kTarget).error(),
            "cannot accept: membership state is Active (expected PendingInvitation)");
}

}  // namespace
}  // namespace zinq::workspaces
