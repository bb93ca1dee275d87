// Owner, Rename, SetRetention and Delete through the workspace executor over a real node, and
// the rename of the node's own host workspace.

#include <zinq/host/workspace_executor.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/runtime/cancellation.hpp>
#include <zinq/security/secret.hpp>
#include <zinq/statement_pipeline/pipeline.hpp>
#include <zinq/statement_pipeline/transaction_statement.hpp>
#include <zinq/telemetry/capture.hpp>
#include <zinq/host/registration.hpp>
#include <zinq/workspaces/capabilities/hosted_registry.hpp>
#include <zinq/workspaces/capabilities/keyring.hpp>
#include <zinq/workspaces/capabilities/membership.hpp>
#include <zinq/workspaces/capabilities/metadata.hpp>
#include <zinq/workspaces/capabilities/mounts.hpp>
#include <zinq/workspaces/capabilities/retention.hpp>
#include <zinq/workspaces/system_update.hpp>

#include "executor_test_support.hpp"

namespace zinq::host {
namespace workspace_admin_test {

using protocol::WorkspaceOperation;
using protocol::WorkspacePayload;
using Op = WorkspaceOperation;
using test::error_of;
using workspaces::MemberRole;
using workspaces::MemberState;

std::pair<std::string, std::string> ok() { return {"", ""}; }

class WorkspaceAdminTest : public ::testing::Test {
 protected:
  core::WorkspaceId create(const std::string& name) {
    auto created = node.ask(Op{Op::Create{name, protocol::WorkspaceKind::Workspace, std::nullopt}}, alice.did);
    return test::payload_of<WorkspacePayload::Created>(created).workspace_id;
  }
  WorkspaceHandlePtr open(const core::WorkspaceId& id) { return node.run(node.state->registry_get_or_open(id)).value(); }
  // Gives `did` an Active membership of `role`, invited by alice.
  void member(const core::WorkspaceId& id, const std::string& did, MemberRole role) {
    auto h = open(id);
    const auto who = core::parse_did_key(did).value();
    ASSERT_TRUE(node.run(workspaces::invite_member(*h, core::parse_did_key(alice.did).value(), who, role)));
    ASSERT_TRUE(node.run(workspaces::accept_invitation(*h, who)));
  }
  // The rows of a query over the workspace's whole state, system graphs included.
  std::vector<std::string> rows(const WorkspaceHandlePtr& h, std::string query) {
    return node.run([&]() -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      auto read = co_await h->handle_read_context();
      const statement_pipeline::DirectiveList directives;
      const runtime::CancellationToken token;
      auto querying = statement_pipeline::execute_query(*read, query, directives, token);
      auto outcome = co_await std::move(querying);
      EXPECT_TRUE(outcome) << outcome.error().to_string();
      if (!outcome) co_return out;
      for (const auto& row : statement_pipeline::query_result_table(*outcome).rows) out.push_back(row.at(0).value_or("-"));
      co_return out;
    }());
  }
  std::string info_name(const core::WorkspaceId& id) {
    auto info = node.ask(Op{Op::Info{id}}, alice.did);
    return test::payload_of<WorkspacePayload::WorkspaceDetail>(info).name.str();
  }

  runtime::Runtime rt_{4};
  test::ExecutorNode node{rt_};
  test::ExecutorNode::Wallet alice = node.new_wallet("alice");
  test::ExecutorNode::Wallet bob = node.new_wallet("bob");
};

TEST_F(WorkspaceAdminTest, OwnerRenameRetention) {
  const auto ws = create("lab");
  member(ws, bob.did, MemberRole::Writer);
  const std::string long_name(64, 'n');
  const auto unknown = core::new_workspace_id();
  struct Case {
    const char* label;
    Op op;
    std::optional<std::string> caller;
    std::pair<std::string, std::string> answer;
  };
  const std::vector<Case> cases = {
      {"owner, a stranger", Op{Op::Owner{ws}}, std::string(node.new_wallet("eve").did), {"UNAUTHORIZED", ""}},
      {"owner, no session", Op{Op::Owner{ws}}, std::nullopt,
       {"UNAUTHORIZED", "workspace owner requires an authenticated caller"}},
      {"rename, unknown", Op{Op::Rename{unknown, "x"}}, alice.did, {"NOT_FOUND", "workspace not found: " + unknown.urn()}},
      {"rename, a writer", Op{Op::Rename{ws, "x"}}, bob.did,
       {"UNAUTHORIZED", bob.did + " has no Admin membership in " + ws.urn()}},
      {"rename, 64 bytes", Op{Op::Rename{ws, long_name}}, alice.did,
       {"BAD_REQUEST", core::workspace_name_from_text(long_name).error().to_string()}},
      {"retention, a writer", Op{Op::SetRetention{ws, {protocol::RetentionPolicy::AlwaysLoaded{}}}}, bob.did,
       {"UNAUTHORIZED", bob.did + " has no Admin membership in " + ws.urn()}},
      {"retention, unknown", Op{Op::SetRetention{unknown, {protocol::RetentionPolicy::AlwaysLoaded{}}}}, alice.did,
       {"NOT_FOUND", "workspace not found: " + unknown.urn()}},
  };
  for (const auto& c : cases) {
    auto answer = error_of(node.ask(c.op, c.caller));
    EXPECT_EQ(answer.first, c.answer.first) << c.label;
    if (!c.answer.second.empty()) EXPECT_EQ(answer.second, c.answer.second) << c.label;
  }

  auto owner = node.ask(Op{Op::Owner{ws}}, bob.did);
  EXPECT_EQ(test::payload_of<WorkspacePayload::OwnerDid>(owner), alice.did);

  EXPECT_EQ(error_of(node.ask(Op{Op::Rename{ws, "Field  Book"}}, alice.did)), ok());
  EXPECT_EQ(info_name(ws), "field-book");  // the registration follows, not only the description
  EXPECT_EQ(node.run(workspaces::list_workspace_metadata(*open(ws))).at(ws.urn()).name.str(), "field-book");

  // Any idle time stores the one OnDemand object; AlwaysLoaded replaces it.
  const std::string policies = "SELECT ?p WHERE { GRAPH <urn:zinq:workspaces> { <" + ws.urn() +
                               "> ?r ?p FILTER(CONTAINS(STR(?r), \"retentionPolicy\")) } }";
  std::vector<std::string> stored;
  for (std::uint64_t ttl : {1u, 86400u}) {
    EXPECT_EQ(error_of(node.ask(Op{Op::SetRetention{ws, {protocol::RetentionPolicy::OnDemand{ttl}}}}, alice.did)), ok());
    const auto now = rows(open(ws), policies);
    ASSERT_EQ(now.size(), 1u) << ttl;
    if (!stored.empty()) EXPECT_EQ(now, stored);
    stored = now;
  }
  EXPECT_EQ(node.run(workspaces::read_retention_policy(*open(ws), ws)), protocol::default_retention_policy());
  EXPECT_EQ(error_of(node.ask(Op{Op::SetRetention{ws, {protocol::RetentionPolicy::AlwaysLoaded{}}}}, alice.did)), ok());
  EXPECT_EQ(rows(open(ws), policies).size(), 1u);
  EXPECT_EQ(node.run(workspaces::read_retention_policy(*open(ws), ws)),
            protocol::RetentionPolicy{protocol::RetentionPolicy::AlwaysLoaded{}});
}

// An owner that is no did:key is no owner.
TEST_F(WorkspaceAdminTest, OwnerThatIsNoDid) {
  const auto ws = create("odd");
  const std::string text = "DELETE { GRAPH <urn:zinq:workspaces> { <" + ws.urn() + "> ?p ?o } } INSERT { GRAPH " +
                           "<urn:zinq:workspaces> { <" + ws.urn() + "> ?p <http://example.org/nobody> } } WHERE { " +
                           "GRAPH <urn:zinq:workspaces> { <" + ws.urn() + "> ?p ?o FILTER(CONTAINS(STR(?p), \"owner\")) } }";
  ASSERT_TRUE(node.run(workspaces::branch_per_write_execute(*open(ws), text, "test owner")));
  EXPECT_EQ(error_of(node.ask(Op{Op::Owner{ws}}, alice.did)),
            std::make_pair(std::string("NOT_FOUND"), "no owner found for workspace " + ws.urn()));
}

TEST_F(WorkspaceAdminTest, HostRename) {
  const std::string long_name(64, 'n');
  // The test node's executor knows no host workspace id.
  const auto unconfigured = node.run(node.executor->rename_host_workspace("x"));
  ASSERT_FALSE(unconfigured.has_value());
  EXPECT_EQ(unconfigured.error(), "node workspace ID not configured");
  HostWorkspaceExecutor executor(node.data_dir, node.state, node.node, std::nullopt, node.host->workspace_id());
  const auto host_id = node.host->workspace_id();
  ASSERT_TRUE(node.run(executor.rename_host_workspace("Night Shift")));
  EXPECT_EQ(node.run(workspaces::list_workspace_metadata(*node.host)).at(host_id.urn()).name.str(), "night-shift");
  ASSERT_TRUE(node.run(executor.rename_host_workspace(long_name)));
  EXPECT_EQ(node.run(workspaces::list_workspace_metadata(*node.host)).at(host_id.urn()).name.str(), "unnamed");
}

TEST_F(WorkspaceAdminTest, Delete) {
  const auto ws = create("doomed");
  member(ws, bob.did, MemberRole::Admin);
  const auto dir = workspace_data_dir(node.data_dir, ws);
  ASSERT_TRUE(std::filesystem::exists(dir));

  // Not the owner: nothing goes.
  EXPECT_EQ(error_of(node.ask(Op{Op::Delete{ws}}, bob.did)),
            std::make_pair(std::string("INTERNAL"), std::string("Only a workspace Owner can delete the workspace.")));
  EXPECT_EQ(error_of(node.ask(Op{Op::Delete{ws}}, std::nullopt)).first, "INTERNAL");
  // Custody refusing the key's removal: nothing goes either.
  node.host_blocks->fail_puts_after(0);
  EXPECT_EQ(error_of(node.ask(Op{Op::Delete{ws}}, alice.did)).first, "INTERNAL");
  node.host_blocks->clear_faults();
  EXPECT_TRUE(std::filesystem::exists(dir));
  EXPECT_TRUE(node.run(workspaces::keyring_lookup_workspace_key(*node.host, ws)).value().has_value());
  EXPECT_EQ(info_name(ws), "doomed");

  EXPECT_EQ(error_of(node.ask(Op{Op::Delete{ws}}, alice.did)), ok());
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_FALSE(node.run(workspaces::keyring_lookup_workspace_key(*node.host, ws)).value().has_value());
  EXPECT_EQ(error_of(node.ask(Op{Op::Info{ws}}, alice.did)).first, "NOT_FOUND");
  auto listed = node.ask(Op{Op::List{{}}}, alice.did);
  for (const auto& p : test::payload_of<WorkspacePayload::WorkspaceList>(listed).workspaces) EXPECT_NE(p.workspace_id, ws);
  // Nothing of it comes back after a restart either.
  node.restart();
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(error_of(node.ask(Op{Op::Info{ws}}, alice.did)).first, "NOT_FOUND");
}

// A deleted workspace is mounted nowhere any more (its creator's wallet, a wallet that mounted
// it, the host's stored mounts, after a restart too) and the custodian is asked to drop its
// blocks. A drop that fails is logged and the deletion stands; another workspace keeps all.
TEST_F(WorkspaceAdminTest, ADeletedWorkspaceLeavesNoMountsAndNoBlocks) {
  const auto kept = create("kept");
  member(kept, bob.did, MemberRole::Reader);
  ASSERT_EQ(error_of(node.ask(Op{Op::Mount{bob.id, kept}}, bob.did)), ok());
  const auto kept_blocks = node.transport->blocks_of(kept).size();
  // Where each workspace is mounted, in the live table and in the host's stored mounts.
  auto parents_of = [&](const core::WorkspaceId& id) {
    std::vector<std::string> live, stored;
    for (const auto& w : {alice.id, bob.id, node.state->host_workspace_id()}) {
      for (const auto& m : node.run(node.state->state_mounts_for(w))) {
        if (m.source == id) live.push_back(w.urn());
      }
    }
    for (const auto& [w, mounts] : node.run(workspaces::list_workspace_mounts(*node.host))) {
      for (const auto& m : mounts) {
        if (m.source == id) stored.push_back(w.urn());
      }
    }
    std::sort(stored.begin(), stored.end());
    return std::make_pair(live, stored);
  };
  const std::pair<std::vector<std::string>, std::vector<std::string>> nowhere;
  std::vector<std::string> both = {alice.id.urn(), bob.id.urn()};
  std::sort(both.begin(), both.end());
  ASSERT_EQ(parents_of(kept).second, both);

  struct Case {
    std::string what;
    bool custody_fails;
  };
  std::vector<core::WorkspaceId> deleted;
  for (const auto& c : {Case{"the custodian drops", false}, Case{"the drop fails", true}}) {
    SCOPED_TRACE(c.what);
    const auto ws = create("doomed");
    deleted.push_back(ws);
    member(ws, bob.did, MemberRole::Reader);
    ASSERT_EQ(error_of(node.ask(Op{Op::Mount{bob.id, ws}}, bob.did)), ok());
    ASSERT_EQ(parents_of(ws).second, both);
    const auto blocks = node.transport->blocks_of(ws).size();
    ASSERT_GT(blocks, 0u);

    telemetry::LogCapture capture;
    node.transport->fail_drops = c.custody_fails;
    EXPECT_EQ(error_of(node.ask(Op{Op::Delete{ws}}, alice.did)), ok());
    node.transport->fail_drops = false;
    EXPECT_FALSE(std::filesystem::exists(workspace_data_dir(node.data_dir, ws)));
    EXPECT_FALSE(
        node.run(workspaces::keyring_lookup_workspace_key(*node.host, ws)).value().has_value());
    EXPECT_EQ(parents_of(ws), nowhere);
    EXPECT_TRUE(capture.with_message("failed to delete mount entry").empty());
    const auto dropped = capture.with_message("zivurerav: dropped workspace blocks");
    const auto failed = capture.with_message("zivurerav: failed to drop workspace blocks");
    if (c.custody_fails) {
      EXPECT_EQ(node.transport->blocks_of(ws).size(), blocks);
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].level, telemetry::LogLevel::Error);
      EXPECT_EQ(failed[0].text("error"), "protocol error: custody is unreachable");
      EXPECT_EQ(failed[0].text("workspace_id"), ws.urn());
      EXPECT_TRUE(dropped.empty());
    } else {
      EXPECT_TRUE(node.transport->blocks_of(ws).empty());
      ASSERT_EQ(dropped.size(), 1u);
      ASSERT_NE(dropped[0].field("deleted_blocks"), nullptr);
      EXPECT_EQ(telemetry::value_text(*dropped[0].field("deleted_blocks")), std::to_string(blocks));
      EXPECT_TRUE(failed.empty());
    }
    EXPECT_EQ(parents_of(kept).second, both);
    EXPECT_EQ(node.transport->blocks_of(kept).size(), kept_blocks);
  }
  // The table is rebuilt from what is stored: nothing of the deleted workspaces comes back.
  node.restart();
  for (const auto& ws : deleted) {
    EXPECT_EQ(parents_of(ws), nowhere);
  }
  EXPECT_EQ(parents_of(kept).second, both);
}

// A directory the node knows nothing of goes only at the operator's word; a registered
// workspace that cannot be opened now is kept.
TEST_F(WorkspaceAdminTest, OrphansAndUnopenedWorkspaces) {
  const auto orphan = core::new_workspace_id();
  const auto orphan_dir = workspace_data_dir(node.data_dir, orphan);
  std::filesystem::create_directories(orphan_dir / "branches");
  EXPECT_EQ(error_of(node.ask(Op{Op::Delete{orphan}}, alice.did)).first, "NOT_FOUND");
  EXPECT_TRUE(std::filesystem::exists(orphan_dir));
  EXPECT_EQ(error_of(node.ask(Op{Op::Delete{orphan}}, std::nullopt, 7, node.node->node_id())), ok());
  EXPECT_FALSE(std::filesystem::exists(orphan_dir));
  // No directory at all: nothing to do, and the operator is told so with Ack.
  EXPECT_EQ(error_of(node.ask(Op{Op::Delete{orphan}}, std::nullopt, 7, node.node->node_id())), ok());

  const auto kept = create("kept");
  const auto kept_dir = workspace_data_dir(node.data_dir, kept);
  auto listed = node.run(node.state->state_workspace_list());
  node.stop();
  node.start(true, true, std::nullopt, listed, /*with_bouncer=*/false);
  for (const auto& caller : {std::optional<std::string>(alice.did), std::optional<std::string>()}) {
    auto [code, message] = error_of(node.ask(Op{Op::Delete{kept}}, caller, 7, node.node->node_id()));
    EXPECT_EQ(code, "INTERNAL");
    EXPECT_TRUE(message.starts_with("workspace " + kept.urn() + " cannot be opened now: ")) << message;
  }
  EXPECT_TRUE(std::filesystem::exists(kept_dir));
  EXPECT_TRUE(node.run(workspaces::keyring_lookup_workspace_key(*node.host, kept)).value().has_value());
}

// A Delete without a session, as another host of the workspace sends it: taken only from the
// peer a replica held here was copied from, and only while this node's catalog lists that peer
// as a host. The catalog lists `host` and `claimant` for every workspace: any peer may say it
// hosts one.
asio::awaitable<std::vector<protocol::WorkspaceHosting>> listed_hosts(
    core::NodeId host, core::NodeId claimant, core::WorkspaceId workspace) {
  std::vector<protocol::WorkspaceHosting> hostings(2);
  hostings[0].workspace_id = workspace;
  hostings[0].node_id = std::move(host);
  hostings[1].workspace_id = std::move(workspace);
  hostings[1].node_id = std::move(claimant);
  co_return hostings;
}

asio::awaitable<void> note_forgotten(std::shared_ptr<std::vector<core::WorkspaceId>> forgotten,
                                     core::WorkspaceId workspace) {
  forgotten->push_back(std::move(workspace));
  co_return;
}

// The hosts a deleting node asks about, noted; none are listed, so nothing is sent.
asio::awaitable<std::vector<std::string>> note_asked(
    std::shared_ptr<std::vector<core::WorkspaceId>> asked, core::WorkspaceId workspace) {
  asked->push_back(std::move(workspace));
  co_return std::vector<std::string>{};
}

asio::awaitable<std::expected<endpoint::Connection, std::string>> no_connection(core::NodeId) {
  co_return std::unexpected(std::string("no host is dialled in this test"));
}

class SessionlessDeleteTest : public ::testing::Test {
 protected:
  ReplicaDeleteServices replicas() {
    ReplicaDeleteServices services;
    services.hosts_of = [out = asked_](const core::WorkspaceId& id) { return note_asked(out, id); };
    services.connect = [](const core::NodeId& node) { return no_connection(node); };
    return services;
  }
  static core::NodeId peer_node(std::uint8_t seed) {
    return node_identity::identity_from_secret_key(test::node_secret(seed)).node_id();
  }
  WorkspaceCatalogHandle catalog() {
    WorkspaceCatalogHandle handle;
    handle.hosts_of = [host = host_, claimant = claimant_](core::WorkspaceId id) {
      return listed_hosts(host, claimant, std::move(id));
    };
    handle.forget = [out = forgotten_](core::WorkspaceId id) {
      return note_forgotten(out, std::move(id));
    };
    return handle;
  }
  core::WorkspaceId create(const std::string& name) {
    const Op create{Op::Create{name, protocol::WorkspaceKind::Workspace, std::nullopt}};
    auto created = node.ask(create, alice.did);
    return test::payload_of<WorkspacePayload::Created>(created).workspace_id;
  }
  // Everything the node keeps of a workspace: its directory, its key, its registration.
  bool kept(const core::WorkspaceId& id) {
    const bool dir = std::filesystem::exists(workspace_data_dir(node.data_dir, id));
    const auto key = node.run(workspaces::keyring_lookup_workspace_key(*node.host, id)).value();
    const bool keyed = key.has_value();
    const bool registered = node.run(workspaces::list_hosted_workspaces(*node.host)).contains(id);
    EXPECT_TRUE(dir == keyed && keyed == registered) << dir << keyed << registered;
    return dir && keyed && registered;
  }

  runtime::Runtime rt_{4};
  core::NodeId host_ = peer_node(0x10);
  core::NodeId claimant_ = peer_node(0x30);
  std::shared_ptr<std::vector<core::WorkspaceId>> forgotten_ =
      std::make_shared<std::vector<core::WorkspaceId>>();
  std::shared_ptr<std::vector<core::WorkspaceId>> asked_ =
      std::make_shared<std::vector<core::WorkspaceId>>();
  test::ExecutorNode node{rt_, true, true, catalog(), 0x40, replicas()};
  test::ExecutorNode::Wallet alice = node.new_wallet("alice");
};

TEST_F(SessionlessDeleteTest, OnlyAListedHostDeletesAReplicaHeldHere) {
  const auto replica = create("copy");
  const auto own = create("began-here");
  const auto absent = core::new_workspace_id();
  // The copy came from the listed host; the other began on this node.
  ASSERT_TRUE(node.run(record_workspace_peer_source(*node.host, replica, host_)));
  const std::string owner_only = "Only a workspace Owner can delete the workspace.";
  struct Case {
    std::string what;
    core::WorkspaceId workspace;
    std::optional<core::NodeId> peer;
    std::pair<std::string, std::string> answer;
    bool deleted;
  };
  // The refusals first: the last case deletes the replica.
  const std::vector<Case> cases = {
      {"unlisted peer", replica, peer_node(0x20), {"INTERNAL", owner_only}, false},
      {"listed host the copy did not come from", replica, claimant_, {"INTERNAL", owner_only},
       false},
      {"no peer", replica, std::nullopt, {"INTERNAL", owner_only}, false},
      {"this node itself", replica, node.node->node_id(), {"INTERNAL", owner_only}, false},
      {"workspace not held", absent, host_,
       {"NOT_FOUND", "workspace not found: " + absent.urn()}, false},
      {"began here, not a replica", own, host_, {"INTERNAL", owner_only}, false},
      {"listed host, replica held", replica, host_, ok(), true},
  };
  std::map<core::WorkspaceId, std::size_t> blocks;
  for (const auto& id : {replica, own}) blocks[id] = node.transport->blocks_of(id).size();
  ASSERT_GT(blocks.at(replica), 0u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of(node.ask(Op{Op::Delete{c.workspace}}, std::nullopt, 7, c.peer)), c.answer);
    if (c.workspace == absent) continue;
    EXPECT_EQ(kept(c.workspace), !c.deleted);
    // Deleted or not, the blocks stay: the host's Delete removes this copy alone, and the
    // custodian may be one the host shares.
    EXPECT_EQ(node.transport->blocks_of(c.workspace).size(), blocks.at(c.workspace));
  }
  EXPECT_TRUE(kept(own));
  EXPECT_EQ(*forgotten_, std::vector<core::WorkspaceId>{replica});
  EXPECT_EQ(error_of(node.ask(Op{Op::Info{replica}}, alice.did)).first, "NOT_FOUND");
}

// The Owner's delete goes on to the other hosts only for a workspace that began here: the
// origin would refuse a replica's word, so deleting a replica drops this copy alone, and the
// custodian keeps its blocks (the origin's, when both nodes share it).
TEST_F(SessionlessDeleteTest, TheOwnersDeleteOfAReplicaStaysLocal) {
  const auto replica = create("copy");
  const auto own = create("began-here");
  ASSERT_TRUE(node.run(record_workspace_peer_source(*node.host, replica, host_)));
  const auto replica_blocks = node.transport->blocks_of(replica);
  ASSERT_FALSE(replica_blocks.empty());
  ASSERT_FALSE(node.transport->blocks_of(own).empty());
  EXPECT_EQ(error_of(node.ask(Op{Op::Delete{replica}}, alice.did)), ok());
  EXPECT_FALSE(kept(replica));
  EXPECT_TRUE(asked_->empty());
  EXPECT_EQ(node.transport->blocks_of(replica), replica_blocks);
  EXPECT_EQ(error_of(node.ask(Op{Op::Delete{own}}, alice.did)), ok());
  EXPECT_FALSE(kept(own));
  EXPECT_EQ(*asked_, std::vector<core::WorkspaceId>{own});
  EXPECT_TRUE(node.transport->blocks_of(own).empty());
}

}  // namespace workspace_admin_test
}  // namespace zinq::host
