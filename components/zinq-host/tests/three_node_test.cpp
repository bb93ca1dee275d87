// Three nodes in one process, each with its own identity, custody, workspace catalog and a
// real endpoint on 127.0.0.1 serving the workspace service and branch replication as serve
// wires them. The origin A creates a workspace; a Load on the replica B, which does not hold
// it, pulls it over QUIC from the host B's catalog names, and B answers queries on it as A
// does; when its Owner deletes it on A, the Delete reaches B, which drops its copy and its
// catalog entries (its custody keeps the blocks, as a custodian shared with A would), while C
// takes the request and never answers: A gives C up after the answer deadline and still cleans
// its own catalog.
//
// The workspace key reaches B by hand: nodes exchange no keys.

#include <zinq/host/registration.hpp>
#include <zinq/host/replication.hpp>
#include <zinq/host/pull_source.hpp>
#include <zinq/host/serve.hpp>
#include <zinq/host/workspace_pull.hpp>

#include <algorithm>
#include <mutex>

#include <gtest/gtest.h>

#include <zinq/endpoint/address_book.hpp>
#include <zinq/endpoint/endpoint.hpp>
#include <zinq/endpoint/frame_io.hpp>
#include <zinq/network/session_store.hpp>
#include <zinq/network/workspace_handler.hpp>
#include <zinq/runtime/cancellation.hpp>
#include <zinq/statement_pipeline/pipeline.hpp>
#include <zinq/workspace_catalog/start.hpp>
#include <zinq/workspaces/capabilities/hosted_registry.hpp>
#include <zinq/workspaces/capabilities/keyring.hpp>
#include <zinq/workspaces/capabilities/metadata.hpp>
#include <zinq/workspaces/system_update.hpp>

#include "executor_test_support.hpp"
#include "query_rows.hpp"

namespace zinq::host {
namespace three_node_test {
namespace {

using protocol::WorkspaceOperation;
using protocol::WorkspacePayload;
using Op = WorkspaceOperation;

// Long enough for a loaded machine to answer within it, short beside the nodes' own 30 s.
constexpr std::chrono::milliseconds kAnswerDeadline{5000};
constexpr const char* kValues = "SELECT ?o WHERE { <urn:zinq:test:a> <urn:zinq:test:p> ?o }";

asio::awaitable<bool> listed_host(workspace_catalog::WorkspaceCatalog catalog, core::NodeId peer,
                                  core::WorkspaceId workspace) {
  auto asking = catalog.hosts_of(std::move(workspace));
  const auto hosts = co_await std::move(asking);
  co_return std::any_of(hosts.begin(), hosts.end(),
                        [&](const protocol::WorkspaceHosting& h) { return h.node_id == peer; });
}

endpoint::EndpointOptions loopback(std::uint8_t seed) {
  endpoint::EndpointOptions o;
  o.secret_key = test::node_secret(seed);
  o.bind_addrs = {endpoint::SocketAddr(asio::ip::address_v4::loopback(), 0)};
  o.transport.initial_rtt = std::chrono::milliseconds(10);
  return o;
}

workspace_catalog::WorkspaceCatalog memory_catalog(runtime::Runtime& rt) {
  workspace_catalog::WorkspaceCatalogOptions options;
  options.executor = rt.executor();
  return workspace_catalog::open_workspace_catalog_in_memory(options);
}

// One node: what serve builds, over in-memory custody and a catalog in memory.
struct PeerNode {
  PeerNode(runtime::Runtime& rt, std::uint8_t seed)
      : catalog(memory_catalog(rt)),
        ep(endpoint::Endpoint::bind(rt.executor(), loopback(seed)).value()),
        node(rt, true, true, workspace_catalog_handle(reach), seed,
             replica_delete_services(reach, kAnswerDeadline), workspace_pull_services(reach)) {
    reach->set_catalog(catalog);
    reach->set_endpoint(ep);
    ep.register_handler("zinq/workspace/1",
                              std::make_shared<network::WorkspaceHandler>(
                                  network::session_store_new(), node.executor, nullptr));
    const auto known = [catalog = catalog](core::NodeId peer, core::WorkspaceId workspace) {
      return listed_host(catalog, std::move(peer), std::move(workspace));
    };
    ep.register_handler(
        std::string(network::BRANCH_REPLICATION_ALPN),
        std::make_shared<network::BranchHandler>(branch_replication_config(
            node.state,
            [known](const core::NodeId& peer, const core::WorkspaceId& workspace) {
              return known(peer, workspace);
            },
            host_pull_source(node.state, known))));
  }
  core::NodeId id() const { return ep.node_id(); }
  void hosts(const core::WorkspaceId& workspace, const core::NodeId& host) {
    protocol::WorkspaceHosting hosting;
    hosting.workspace_id = workspace;
    hosting.node_id = host;
    node.run([](workspace_catalog::WorkspaceCatalog c,
                protocol::WorkspaceHosting h) -> asio::awaitable<std::monostate> {
      co_await c.register_hosting(std::move(h));
      co_return std::monostate{};
    }(catalog, std::move(hosting)));
  }
  std::vector<core::NodeId> hosts_of(const core::WorkspaceId& workspace) {
    std::vector<core::NodeId> out;
    for (const auto& h : node.run(catalog.hosts_of(workspace))) out.push_back(h.node_id);
    return out;
  }

  std::shared_ptr<PeerReach> reach = std::make_shared<PeerReach>();
  workspace_catalog::WorkspaceCatalog catalog;
  endpoint::Endpoint ep;
  test::ExecutorNode node;
};

// A host that takes each request and never answers; the requests it took.
class SilentHost final : public endpoint::ProtocolHandler {
 public:
  asio::awaitable<void> accept(endpoint::Connection connection) override {
    for (;;) {
      auto stream = co_await connection.accept_bi();
      if (!stream) co_return;
      auto request = co_await endpoint::read_frame(stream->recv);
      if (request) {
        if (auto decoded = protocol::decode_workspace_request(request->payload)) {
          std::lock_guard lock(mu);
          requests.push_back(*decoded);
        }
      }
      co_await connection.closed();
      co_return;
    }
  }
  std::size_t taken() {
    std::lock_guard lock(mu);
    return requests.size();
  }
  std::mutex mu;
  std::vector<protocol::WorkspaceRequest> requests;  // guarded by mu
};

class ThreeNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (PeerNode* n : {&a, &b, &c}) {
      ASSERT_EQ(n->id(), n->node.node->node_id());
      // Each knows every address, its own too, so a node that dialled itself would reach itself.
      for (PeerNode* other : {&a, &b, &c}) {
        endpoint::EndpointAddr addr{other->id(), {}};
        for (const auto& bound : other->ep.bound_addrs()) addr.addrs.emplace_back(bound);
        n->ep.address_book().add(addr);
      }
    }
  }
  void TearDown() override {
    for (PeerNode* n : {&a, &b, &c}) (void)rt.block_on(n->ep.shutdown());
  }

  std::vector<std::string> rows(PeerNode& n, const core::WorkspaceId& id) {
    auto handle = n.node.run(n.node.state->registry_get_or_open(id));
    EXPECT_TRUE(handle) << handle.error().to_string();
    if (!handle) return {};
    return n.node.run(test::sorted_rows(handle->get(), kValues, true));
  }

  // A creates the workspace with two values; A's catalog lists A, B and C as its hosts, B's
  // lists `b_lists` (A and B unless told) and describes it as owned by Alice.
  core::WorkspaceId create_on_a(std::vector<PeerNode*> b_lists = {}) {
    if (b_lists.empty()) b_lists = {&a, &b};
    const Op create{Op::Create{"shared", protocol::WorkspaceKind::Workspace, std::nullopt}};
    auto created = a.node.ask(create, alice.did);
    const auto id = test::payload_of<WorkspacePayload::Created>(created).workspace_id;
    auto handle = a.node.run(a.node.state->registry_get_or_open(id)).value();
    for (const char* value : {"one", "two"}) {
      const std::string text =
          std::string("INSERT DATA { <urn:zinq:test:a> <urn:zinq:test:p> \"") + value + "\" }";
      auto written = a.node.run(workspaces::branch_per_write_execute(*handle, text, "w"));
      EXPECT_TRUE(written) << written.error();
    }
    for (PeerNode* host : {&a, &b, &c}) a.hosts(id, host->id());
    for (PeerNode* host : b_lists) b.hosts(id, host->id());
    describe(b, id, {alice.did});
    return id;
  }

  // What `n`'s catalog says of the workspace: named "shared", owned by `owners`.
  void describe(PeerNode& n, const core::WorkspaceId& id, std::vector<std::string> owners) {
    protocol::WorkspaceProfile profile;
    profile.workspace_id = id;
    profile.name = core::workspace_name_from_text("shared").value();
    profile.owner_dids = std::move(owners);
    n.node.run([](workspace_catalog::WorkspaceCatalog catalog,
                  protocol::WorkspaceProfile p) -> asio::awaitable<std::monostate> {
      co_await catalog.upsert_workspace(std::move(p));
      co_return std::monostate{};
    }(n.catalog, std::move(profile)));
  }

  // The workspace's key, as A keeps it, into `n`'s host keyring.
  void give_key_to(PeerNode& n, const core::WorkspaceId& id) {
    auto key = a.node.run(workspaces::keyring_lookup_workspace_key(*a.node.host, id)).value();
    ASSERT_TRUE(key.has_value());
    ASSERT_TRUE(n.node.run(workspaces::keyring_store_workspace_key(*n.node.host, id, *key)));
  }
  void give_key_to_b(const core::WorkspaceId& id) { give_key_to(b, id); }

  // Whether B mounts `child` in `parent`.
  bool b_mounts(const core::WorkspaceId& parent, const core::WorkspaceId& child) {
    const auto mounts = b.node.run(b.node.state->state_mounts_for(parent));
    return std::any_of(mounts.begin(), mounts.end(),
                       [&](const WorkspaceMount& m) { return m.source == child; });
  }

  // The owners B's description of the workspace names.
  std::vector<std::string> b_owners(const core::WorkspaceId& id) {
    const auto described = b.node.run(workspaces::list_workspace_metadata(*b.node.host));
    const auto it = described.find(id.urn());
    if (it == described.end()) return {"not described"};
    return it->second.owner_dids;
  }

  // Every block B's custody holds of the workspace is one A stored, byte for byte; how many.
  std::size_t blocks_from_a(const core::WorkspaceId& id) {
    const auto origin = a.node.transport->blocks_of(id);
    const auto copied = b.node.transport->blocks_of(id);
    for (const auto& [cid, bytes] : copied) {
      const auto it = origin.find(cid);
      EXPECT_TRUE(it != origin.end() && it->second == bytes);
    }
    return copied.size();
  }

  // B's Owner loads the workspace, which B does not hold: B pulls it from the host its catalog
  // names, registers its copy and opens it.
  void pull_to_b(const core::WorkspaceId& id) {
    give_key_to_b(id);
    auto loaded = b.node.ask(Op{Op::Load{id}}, alice.did);
    ASSERT_EQ(test::error_of(loaded), std::make_pair(std::string(), std::string()));
    EXPECT_EQ(test::payload_of<WorkspacePayload::WorkspaceDetail>(loaded).workspace_id, id);
    EXPECT_GT(blocks_from_a(id), 0u);
  }

  // What B keeps of the workspace: its directory, its key, its registration.
  bool b_keeps(const core::WorkspaceId& id) {
    const bool dir = std::filesystem::exists(workspace_data_dir(b.node.data_dir, id));
    const auto key = b.node.run(workspaces::keyring_lookup_workspace_key(*b.node.host, id));
    const bool keyed = key.value().has_value();
    const auto hosted = b.node.run(workspaces::list_hosted_workspaces(*b.node.host));
    const bool registered = hosted.contains(id);
    return dir || keyed || registered;
  }

  runtime::Runtime rt{4};
  PeerNode a{rt, 0x11};
  PeerNode b{rt, 0x22};
  PeerNode c{rt, 0x33};
  test::ExecutorNode::Wallet alice = a.node.new_wallet("alice");
};

TEST_F(ThreeNodeTest, PulledWorkspaceAnswersOnTheReplicaAsOnTheOrigin) {
  const auto id = create_on_a();
  pull_to_b(id);
  EXPECT_EQ(rows(b, id), (std::vector<std::string>{"\"one\"", "\"two\""}));
  EXPECT_EQ(rows(b, id), rows(a, id));
  // B holds it as a copy of A's, under the owner the pull named.
  const auto hosted = b.node.run(workspaces::list_hosted_workspaces(*b.node.host));
  ASSERT_TRUE(hosted.contains(id));
  EXPECT_EQ(hosted.at(id).peer_sources, std::vector<core::NodeId>{a.id()});
  auto info = b.node.ask(Op{Op::Info{id}}, alice.did);
  EXPECT_EQ(test::payload_of<WorkspacePayload::WorkspaceDetail>(info).name.str(), "shared");
}

// What a Load of a workspace B does not hold answers: a workspace no catalog entry names, an
// anonymous caller (nothing fetched), a stranger's pull whose copy cannot open for want of the
// key (the copy stays registered as a replica of A, owned by nobody named, and only B's
// operator can remove it), then, the key given, a new pull: the stranger refused and the owner
// served the open copy.
TEST_F(ThreeNodeTest, ALoadOfAWorkspaceNotHeldPullsItFromItsHost) {
  const auto id = create_on_a();
  const auto unknown = core::new_workspace_id();
  EXPECT_EQ(test::error_of(b.node.ask(Op{Op::Load{unknown}}, alice.did)),
            std::make_pair(std::string("NOT_FOUND"),
                           "workspace " + unknown.urn() +
                               " not found \u2014 run `zinq workspace list` to discover workspaces "
                               "on the network"));
  EXPECT_EQ(test::error_of(b.node.ask(Op{Op::Load{id}}, std::nullopt)),
            std::make_pair(std::string("UNAUTHORIZED"),
                           std::string("workspace load requires an authenticated caller")));
  EXPECT_EQ(blocks_from_a(id), 0u);
  EXPECT_FALSE(b_keeps(id));

  const auto mallory = c.node.new_wallet("mallory");
  const auto [code, message] = test::error_of(b.node.ask(Op{Op::Load{id}}, mallory.did));
  EXPECT_EQ(code, "LOAD_FAILED");
  EXPECT_GT(blocks_from_a(id), 0u);
  EXPECT_TRUE(message.starts_with("workspace " + id.urn() + " was pulled (")) << message;
  EXPECT_TRUE(message.ends_with("no WMK found for " + id.urn() + " in any keyring")) << message;
  const auto hosted = b.node.run(workspaces::list_hosted_workspaces(*b.node.host));
  ASSERT_TRUE(hosted.contains(id));
  EXPECT_EQ(hosted.at(id).peer_sources, std::vector<core::NodeId>{a.id()});
  EXPECT_EQ(b_owners(id), std::vector<std::string>{});

  // Nobody can tell what the closed copy's membership says; B's operator may remove it, and
  // the blocks stay in B's custody (the origin's, were the custodian shared).
  const auto [owners_code, owners_message] =
      test::error_of(b.node.ask(Op{Op::Delete{id}}, alice.did));
  EXPECT_EQ(owners_code, "INTERNAL");
  EXPECT_TRUE(owners_message.starts_with("workspace " + id.urn() + " cannot be opened now: "))
      << owners_message;
  EXPECT_TRUE(b_keeps(id));
  const auto operator_did = b.node.node->did();
  EXPECT_EQ(test::error_of(b.node.ask(Op{Op::Delete{id}}, operator_did)),
            std::make_pair(std::string(), std::string()));
  EXPECT_FALSE(b_keeps(id));
  EXPECT_GT(blocks_from_a(id), 0u);

  // With the copy gone, the next Load pulls again.
  give_key_to_b(id);
  EXPECT_EQ(test::error_of(b.node.ask(Op{Op::Load{id}}, mallory.did)).first, "UNAUTHORIZED");
  EXPECT_TRUE(b_keeps(id));
  auto loaded = b.node.ask(Op{Op::Load{id}}, alice.did);
  EXPECT_EQ(test::payload_of<WorkspacePayload::WorkspaceDetail>(loaded).name.str(), "shared");
  EXPECT_EQ(rows(b, id), rows(a, id));
}

// B's catalog says the workspace is Mallory's: that is a peer's word, and Mallory, who is no
// member of it, gets nothing of the copy her Load brought here, nor is it mounted in her
// wallet on B. Alice, a member by the
// workspace's own records, is served.
TEST_F(ThreeNodeTest, AnOwnerTheCatalogNamesGainsNothingOnThePulledCopy) {
  const auto id = create_on_a();
  const auto mallory = b.node.new_wallet("mallory");
  describe(b, id, {mallory.did});
  give_key_to_b(id);
  EXPECT_EQ(test::error_of(b.node.ask(Op{Op::Load{id}}, mallory.did)).first, "UNAUTHORIZED");
  EXPECT_GT(blocks_from_a(id), 0u);
  EXPECT_EQ(b_owners(id), std::vector<std::string>{});
  EXPECT_FALSE(b_mounts(mallory.id, id));
  EXPECT_TRUE(b_mounts(b.node.state->host_workspace_id(), id));
  for (const Op& op : {Op{Op::Load{id}}, Op{Op::Info{id}}, Op{Op::Members{id}}}) {
    EXPECT_EQ(test::error_of(b.node.ask(op, mallory.did)).first, "UNAUTHORIZED");
  }
  EXPECT_EQ(test::error_of(b.node.ask(Op{Op::Delete{id}}, mallory.did)),
            std::make_pair(std::string("INTERNAL"),
                           std::string("Only a workspace Owner can delete the workspace.")));
  ASSERT_TRUE(b_keeps(id));
  auto loaded = b.node.ask(Op{Op::Load{id}}, alice.did);
  EXPECT_EQ(test::payload_of<WorkspacePayload::WorkspaceDetail>(loaded).name.str(), "shared");
}

TEST_F(ThreeNodeTest, DeleteReachesTheReplicaAndASilentHostIsGivenUp) {
  const auto id = create_on_a();
  pull_to_b(id);
  ASSERT_TRUE(b_keeps(id));
  ASSERT_FALSE(a.node.transport->blocks_of(id).empty());
  const std::size_t blocks_from_a_before = blocks_from_a(id);
  // Both catalogs know it: A's from the creation, B's from what A told it.
  ASSERT_TRUE(a.node.run(a.catalog.get_workspace(id)).has_value());
  ASSERT_TRUE(b.node.run(b.catalog.get_workspace(id)).has_value());
  auto silent = std::make_shared<SilentHost>();
  c.ep.register_handler("zinq/workspace/1", silent);
  // A's catalog lists A among the hosts: A must not send the Delete to itself.
  auto self = std::make_shared<SilentHost>();
  a.ep.register_handler("zinq/workspace/1", self);

  // The Owner deletes it on A; A answers once every other host has answered or been given up.
  const auto answer = a.node.ask(Op{Op::Delete{id}}, alice.did);
  EXPECT_EQ(test::error_of(answer), std::make_pair(std::string(), std::string()));
  EXPECT_FALSE(std::filesystem::exists(workspace_data_dir(a.node.data_dir, id)));
  EXPECT_FALSE(b_keeps(id));
  // A's custodian dropped its blocks; B's keeps them, as it would were it A's own.
  EXPECT_TRUE(a.node.transport->blocks_of(id).empty());
  EXPECT_GT(blocks_from_a_before, 0u);
  EXPECT_EQ(b.node.transport->blocks_of(id).size(), blocks_from_a_before);
  EXPECT_EQ(b.hosts_of(id), std::vector<core::NodeId>{});
  EXPECT_FALSE(b.node.run(b.catalog.get_workspace(id)).has_value());
  EXPECT_EQ(silent->taken(), 1u);
  const protocol::WorkspaceRequest sent{1, WorkspaceOperation{Op::Delete{id}}, std::nullopt};
  EXPECT_EQ(silent->requests.at(0), sent);
  EXPECT_EQ(self->taken(), 0u);
  // A's catalog is cleaned after C was given up.
  EXPECT_EQ(a.hosts_of(id), std::vector<core::NodeId>{});
  EXPECT_FALSE(a.node.run(a.catalog.get_workspace(id)).has_value());
}

// B pulls its copy from C, itself a copy of A's, the host B's catalog lists first; the copy is
// the workspace of every host listed then, so A's Delete, not C's, removes it from B as from C.
TEST_F(ThreeNodeTest, TheOriginsDeleteReachesACopyPulledFromAnotherCopy) {
  const auto id = create_on_a({&c, &a});
  // C serves a pull only to a node its catalog lists as a host.
  for (PeerNode* host : {&a, &b}) c.hosts(id, host->id());
  describe(c, id, {alice.did});
  give_key_to(c, id);
  ASSERT_EQ(test::error_of(c.node.ask(Op{Op::Load{id}}, alice.did)),
            std::make_pair(std::string(), std::string()));
  pull_to_b(id);
  EXPECT_EQ(rows(b, id), rows(a, id));
  const auto hosted = b.node.run(workspaces::list_hosted_workspaces(*b.node.host));
  ASSERT_TRUE(hosted.contains(id));
  EXPECT_EQ(hosted.at(id).peer_sources.size(), 2u);
  for (const auto& source : {c.id(), a.id()}) {
    const auto& sources = hosted.at(id).peer_sources;
    EXPECT_TRUE(std::find(sources.begin(), sources.end(), source) != sources.end());
  }

  EXPECT_EQ(test::error_of(a.node.ask(Op{Op::Delete{id}}, alice.did)),
            std::make_pair(std::string(), std::string()));
  EXPECT_FALSE(b_keeps(id));
  EXPECT_FALSE(std::filesystem::exists(workspace_data_dir(c.node.data_dir, id)));
}

}  // namespace
}  // namespace three_node_test
}  // namespace zinq::host
