// The membership operations of the workspace executor over a real node: every operation on
// every prior state of the member, by callers of every standing, with the state after it or
// the exact refusal; an accepted invitation's key copy and mount; the operator's own answer.

#include <zinq/host/workspace_executor.hpp>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/security/secret.hpp>
#include <zinq/workspaces/capabilities/keyring.hpp>
#include <zinq/workspaces/capabilities/membership.hpp>

#include "executor_test_support.hpp"

namespace zinq::host {
namespace workspace_membership_test {

using protocol::WorkspaceOperation;
using protocol::WorkspacePayload;
using Op = WorkspaceOperation;
using test::error_of;
using workspaces::MemberRole;
using workspaces::MemberState;

core::DidKey fresh_did() {
  const auto identity = node_identity::identity_from_secret_key(security::Secret32::random());
  return core::parse_did_key(identity.did()).value();
}

class MembershipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = node.ask(Op{Op::Create{"team", protocol::WorkspaceKind::Workspace, std::nullopt}}, alice.did);
    ws = test::payload_of<WorkspacePayload::Created>(created).workspace_id;
    handle = node.run(node.state->registry_get_or_open(ws)).value();
    owner = core::parse_did_key(alice.did).value();
  }

  // Gives `who` a membership of `role` in `state`, through the rows the operations write.
  void make_member(const core::DidKey& who, MemberRole role, std::optional<MemberState> state) {
    if (!state) return;
    ASSERT_TRUE(node.run(workspaces::invite_member(*handle, owner, who, role)).has_value());
    auto move = [&](MemberState from, MemberState to) {
      ASSERT_TRUE(node.run(workspaces::update_membership_state(*handle, who, from, to)).has_value());
    };
    switch (*state) {
      case MemberState::PendingInvitation: break;
      case MemberState::PendingRequest: move(MemberState::PendingInvitation, MemberState::PendingRequest); break;
      case MemberState::Active: move(MemberState::PendingInvitation, MemberState::Active); break;
      case MemberState::Suspended:
        move(MemberState::PendingInvitation, MemberState::Active);
        move(MemberState::Active, MemberState::Suspended);
        break;
      case MemberState::Revoked: move(MemberState::PendingInvitation, MemberState::Revoked); break;
    }
  }
  std::optional<MemberState> state_of(const core::DidKey& who) {
    return node.run(workspaces::membership_state_of(*handle, who));
  }

  telemetry::LogCapture log_{"info"};
  runtime::Runtime rt_{4};
  test::ExecutorNode node{rt_};
  test::ExecutorNode::Wallet alice = node.new_wallet("alice");
  core::WorkspaceId ws = core::new_workspace_id();
  WorkspaceHandlePtr handle;
  core::DidKey owner = fresh_did();
};

const char* state_text(std::optional<MemberState> s) {
  if (!s) return "none";
  return workspaces::member_state_name(*s).data();
}

// Six operations, six prior states of the member, six standings of the caller. Accept and
// decline answer the caller's own invitation, so their caller is the member itself; the other
// four act on a member (a Writer) from the caller's standing.
TEST_F(MembershipTest, StateMachineTable) {
  using S = MemberState;
  enum class Kind { Invite, Accept, Decline, Suspend, Reactivate, Revoke };
  // What an Admin or an Owner gets, by prior state of the member: the state after it, or the
  // refusal ("{T}" is the member's DID, "{S}" its prior state's name).
  struct Outcome {
    std::optional<S> after;
    std::string refusal;
  };
  const std::vector<std::optional<S>> priors = {std::nullopt,  S::PendingInvitation, S::PendingRequest,
                                                S::Active,     S::Suspended,         S::Revoked};
  const std::string live = "{T} already has a membership (state {S}).";
  const std::string none = "no membership found for {T}";
  const std::map<Kind, std::vector<Outcome>> table = {
      //            none            PendingInvitation      PendingRequest     Active              Suspended           Revoked
      {Kind::Invite, {{S::PendingInvitation, ""}, {{}, live}, {{}, live}, {{}, live}, {{}, live}, {S::PendingInvitation, ""}}},
      {Kind::Accept,
       {{{}, none},
        {S::Active, ""},
        {{}, "cannot accept: membership state is {S} (expected PendingInvitation)"},
        {{}, "cannot accept: membership state is {S} (expected PendingInvitation)"},
        {{}, "cannot accept: membership state is {S} (expected PendingInvitation)"},
        {{}, "cannot accept: membership state is {S} (expected PendingInvitation)"}}},
      {Kind::Decline,
       {{{}, none},
        {S::Revoked, ""},
        {{}, "cannot decline: membership state is {S} (expected PendingInvitation)"},
        {{}, "cannot decline: membership state is {S} (expected PendingInvitation)"},
        {{}, "cannot decline: membership state is {S} (expected PendingInvitation)"},
        {{}, "cannot decline: membership state is {S} (expected PendingInvitation)"}}},
      {Kind::Suspend,
       {{{}, none},
        {{}, "cannot suspend: membership state is {S} (expected Active)"},
        {{}, "cannot suspend: membership state is {S} (expected Active)"},
        {S::Suspended, ""},
        {{}, "cannot suspend: membership state is {S} (expected Active)"},
        {{}, "cannot suspend: membership state is {S} (expected Active)"}}},
      {Kind::Reactivate,
       {{{}, none},
        {{}, "cannot reactivate: membership state is {S} (expected Suspended)"},
        {{}, "cannot reactivate: membership state is {S} (expected Suspended)"},
        {{}, "cannot reactivate: membership state is {S} (expected Suspended)"},
        {S::Active, ""},
        {{}, "cannot reactivate: membership state is {S} (expected Suspended)"}}},
      {Kind::Revoke,
       {{{}, none}, {S::Revoked, ""}, {S::Revoked, ""}, {S::Revoked, ""}, {S::Revoked, ""}, {{}, "{T} is already revoked."}}},
  };
  // Callers: Reader, Writer, Admin and Owner (Active), a suspended Owner, and a DID without a
  // membership. Only Admin and Owner may act on another member.
  struct Caller {
    const char* label;
    core::DidKey did;
    bool may_act;
  };
  std::vector<Caller> callers;
  for (const auto& [label, role, state, may] :
       std::vector<std::tuple<const char*, MemberRole, std::optional<S>, bool>>{
           {"Reader", MemberRole::Reader, S::Active, false},
           {"Writer", MemberRole::Writer, S::Active, false},
           {"Admin", MemberRole::Admin, S::Active, true},
           {"Owner", MemberRole::Owner, S::Active, true},
           {"suspended Owner", MemberRole::Owner, S::Suspended, false},
           {"none", MemberRole::Reader, std::nullopt, false}}) {
    Caller c{label, fresh_did(), may};
    make_member(c.did, role, state);
    callers.push_back(std::move(c));
  }
  auto fill = [](std::string text, const core::DidKey& member, std::optional<S> prior) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{T}", member.text()}, {"{S}", state_text(prior)}}) {
      for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    }
    return text;
  };
  const std::map<Kind, const char*> verbs = {{Kind::Invite, "invite"},   {Kind::Suspend, "suspend"},
                                             {Kind::Reactivate, "reactivate"}, {Kind::Revoke, "revoke"}};
  int checked = 0;
  for (const auto& [kind, outcomes] : table) {
    const bool own = kind == Kind::Accept || kind == Kind::Decline;
    for (std::size_t p = 0; p < priors.size(); ++p) {
      for (const auto& caller : callers) {
        if (own && &caller != &callers.front()) continue;  // the member answers for itself
        const core::DidKey member = fresh_did();
        make_member(member, MemberRole::Writer, priors[p]);
        const std::string& actor = own ? member.text() : caller.did.text();
        Op op;
        switch (kind) {
          case Kind::Invite: op = Op{Op::Invite{ws, member.text(), "Reader"}}; break;
          case Kind::Accept: op = Op{Op::AcceptInvite{ws}}; break;
          case Kind::Decline: op = Op{Op::DeclineInvite{ws}}; break;
          case Kind::Suspend: op = Op{Op::Suspend{ws, member.text()}}; break;
          case Kind::Reactivate: op = Op{Op::Reactivate{ws, member.text()}}; break;
          case Kind::Revoke: op = Op{Op::Revoke{ws, member.text()}}; break;
        }
        const auto answer = node.ask(op, actor);
        const std::string label = std::string(verbs.contains(kind) ? verbs.at(kind) : (kind == Kind::Accept ? "accept" : "decline")) +
                                  " prior " + state_text(priors[p]) + " by " + (own ? "the member" : caller.label);
        Outcome expected = outcomes[p];
        if (!own && !caller.may_act) {
          expected = {{}, std::string("Only Admin or Owner can ") + verbs.at(kind) + " members."};
        }
        if (expected.refusal.empty()) {
          EXPECT_EQ(error_of(answer), std::make_pair(std::string(), std::string())) << label;
          EXPECT_EQ(state_of(member), expected.after) << label;
        } else {
          EXPECT_EQ(error_of(answer), std::make_pair(std::string("INTERNAL"), fill(expected.refusal, member, priors[p])))
              << label;
          EXPECT_EQ(state_of(member), priors[p]) << label << ": unchanged";
        }
        ++checked;
      }
    }
  }
  EXPECT_EQ(checked, 4 * 6 * 6 + 2 * 6);
}

// The rank rules beside the state machine: an Admin never acts on an Owner, an Admin cannot
// invite an Owner, the last Active Owner stays, and no session is no caller.
TEST_F(MembershipTest, RanksAndTheLastOwner) {
  const core::DidKey admin = fresh_did();
  const core::DidKey second = fresh_did();
  make_member(admin, MemberRole::Admin, MemberState::Active);
  struct Case {
    const char* label;
    Op op;
    std::optional<std::string> caller;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"admin suspends the owner", Op{Op::Suspend{ws, alice.did}}, admin.text(), "INTERNAL",
       "Only an Owner can suspend an Owner."},
      {"admin revokes the owner", Op{Op::Revoke{ws, alice.did}}, admin.text(), "INTERNAL",
       "Only an Owner can revoke an Owner."},
      {"admin invites an owner", Op{Op::Invite{ws, second.text(), "OWNER"}}, admin.text(), "INTERNAL",
       "Only an Owner can invite members as Owner."},
      {"the last owner suspends itself", Op{Op::Suspend{ws, alice.did}}, alice.did, "INTERNAL",
       "cannot suspend the last active Owner."},
      {"the last owner revokes itself", Op{Op::Revoke{ws, alice.did}}, alice.did, "INTERNAL",
       "cannot revoke the last active Owner."},
      {"a role that is none of the four", Op{Op::Invite{ws, second.text(), "Editor"}}, alice.did, "BAD_REQUEST",
       "invalid role 'Editor'"},
      {"no session", Op{Op::Invite{ws, second.text(), "reader"}}, std::nullopt, "UNAUTHORIZED",
       "workspace invite requires an authenticated caller"},
      {"no session, revoke", Op{Op::Revoke{ws, admin.text()}}, std::nullopt, "UNAUTHORIZED",
       "workspace revoke requires an authenticated caller"},
      {"no session, accept", Op{Op::AcceptInvite{ws}}, std::nullopt, "UNAUTHORIZED",
       "workspace accept-invite requires an authenticated caller"},
      {"unknown workspace", Op{Op::Suspend{core::new_workspace_id(), admin.text()}}, alice.did, "NOT_FOUND", ""},
      {"the owner invites an owner in capitals", Op{Op::Invite{ws, second.text(), "OWNER"}}, alice.did, "", ""},
  };
  for (const auto& c : cases) {
    auto [code, message] = error_of(node.ask(c.op, c.caller));
    EXPECT_EQ(code, c.code) << c.label;
    if (c.code != "NOT_FOUND") EXPECT_EQ(message, c.message) << c.label;
    if (c.code == "NOT_FOUND") EXPECT_TRUE(message.starts_with("workspace not found: ")) << c.label << message;
  }
  EXPECT_EQ(state_of(owner), MemberState::Active);
  EXPECT_EQ(state_of(second), MemberState::PendingInvitation);
}

// An accepted invitation puts the workspace's key into the caller's wallet and mounts the
// workspace there; the operator without a session answers the node's own invitation and
// touches no wallet.
TEST_F(MembershipTest, AcceptCopiesTheKeyAndMounts) {
  const auto bob = node.new_wallet("bob");
  const core::DidKey bob_did = core::parse_did_key(bob.did).value();
  ASSERT_EQ(error_of(node.ask(Op{Op::Invite{ws, bob.did, "writer"}}, alice.did)).first, "");
  ASSERT_EQ(error_of(node.ask(Op{Op::AcceptInvite{ws}}, bob.did)).first, "");
  EXPECT_EQ(state_of(bob_did), MemberState::Active);

  auto wallet = node.run(node.state->registry_get_or_open(bob.id)).value();
  auto in_wallet = node.run(workspaces::keyring_lookup_workspace_key(*wallet, ws)).value();
  auto in_host = node.run(workspaces::keyring_lookup_workspace_key(*node.host, ws)).value();
  ASSERT_TRUE(in_wallet && in_host);
  EXPECT_EQ(workspaces::wmk_to_hex(*in_wallet), workspaces::wmk_to_hex(*in_host));
  auto mounts = node.ask(Op{Op::ListMounts{bob.id}}, bob.did);
  const auto& listed = test::payload_of<WorkspacePayload::MountList>(mounts);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].source_workspace_id, ws);

  // The node's own invitation, answered by its operator without a session.
  const core::DidKey node_did = core::parse_did_key(node.node->did()).value();
  ASSERT_EQ(error_of(node.ask(Op{Op::Invite{ws, node_did.text(), "reader"}}, alice.did)).first, "");
  const auto wallet_keys = node.run(workspaces::keyring_list_workspace_keys(*wallet)).value().size();
  EXPECT_EQ(error_of(node.ask(Op{Op::AcceptInvite{ws}}, std::nullopt, 7, node.node->node_id())).first, "");
  EXPECT_EQ(state_of(node_did), MemberState::Active);
  EXPECT_EQ(node.run(workspaces::keyring_list_workspace_keys(*wallet)).value().size(), wallet_keys);
  EXPECT_TRUE(log_.with_message("failed to copy WMK to user wallet after accept-invite").empty());

  // Accepting twice is refused, and the membership stays.
  EXPECT_EQ(error_of(node.ask(Op{Op::AcceptInvite{ws}}, bob.did)),
            std::make_pair(std::string("INTERNAL"),
                           std::string("cannot accept: membership state is Active (expected PendingInvitation)")));
}

// Without the workspace's key in the host keyring the accept is answered with that, and the
// membership is Active all the same.
TEST_F(MembershipTest, AcceptWithoutAKeyInTheHostKeyring) {
  const core::DidKey carol = fresh_did();
  make_member(carol, MemberRole::Reader, MemberState::PendingInvitation);
  ASSERT_TRUE(node.run(workspaces::keyring_remove_workspace_key(*node.host, ws)).has_value());
  EXPECT_EQ(error_of(node.ask(Op{Op::AcceptInvite{ws}}, carol.text())),
            std::make_pair(std::string("INTERNAL"), "no WMK found for workspace " + ws.urn() + " in keyring"));
  EXPECT_EQ(state_of(carol), MemberState::Active);
}

}  // namespace workspace_membership_test
}  // namespace zinq::host
