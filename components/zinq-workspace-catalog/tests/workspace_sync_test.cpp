// The workspace sync against scripted peers on the real QUIC endpoint on 127.0.0.1: the request
// it sends, a complete answer that reconciles the peer's hosting records, partial answers (a
// stall past the read deadline, a full answer without its end, a foreign frame) that only
// merge, a connect that hangs, two peers reporting one workspace, a profile carrying a seed
// phrase, and answers over the encrypted stores, a transaction of each per batch.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include <zinq/telemetry/capture.hpp>
#include <zinq/workspace_catalog/loops.hpp>

#include "catalog_test_support.hpp"
#include "fault_seam.hpp"
#include "sync_support.hpp"
#include "workspace_catalog_support.hpp"

namespace zinq::workspace_catalog {
namespace {

using namespace std::chrono_literals;
using telemetry::LogCapture;
using telemetry::LogLevel;
using test::hosting;
using test::item_frame;
using test::profile;
using test::Script;
using test::ScriptedPeer;
using test::ws;

class SyncTest : public ::testing::Test {
 protected:
  SyncTest() {
    client_.emplace(endpoint::Endpoint::bind(h_.rt->executor(), test::loopback_options()).value());
    catalog_.emplace(open_workspace_catalog_in_memory(h_.options()));
    settings_.connect_timeout = 2s;
    settings_.read_deadline = 2s;
  }
  ~SyncTest() override { (void)h_.rt->block_on(client_->shutdown()); }

  std::expected<PeerAnswer, std::string> exchange(const ScriptedPeer& peer) {
    SyncPeer target{peer.addr(), std::nullopt};
    return h_.run(sync_workspaces_from_peer(*client_, *catalog_, target, settings_));
  }
  void sweep(const ScriptedPeer& peer) {
    h_.run(sweep_peer(*catalog_, *client_, {peer.addr(), std::nullopt}, settings_));
  }
  std::vector<core::NodeId> hosts(const core::WorkspaceId& id) {
    std::vector<core::NodeId> out;
    for (const auto& h : h_.run(catalog_->hosts_of(id))) out.push_back(h.node_id);
    return out;
  }
  // W1 hosted by the peer and another node, W2 by the peer alone, W3 by the peer without a
  // catalog entry.
  void seed(const core::NodeId& peer) {
    for (unsigned n = 1; n <= 2; ++n) h_.run(catalog_->upsert_workspace(profile(ws(n))));
    h_.run(catalog_->register_hosting(hosting(ws(1), peer)));
    h_.run(catalog_->register_hosting(hosting(ws(1), test::node(50))));
    h_.run(catalog_->register_hosting(hosting(ws(2), peer)));
    h_.run(catalog_->register_hosting(hosting(ws(3), peer)));
  }
  int commits_of_sweep(unsigned profiles);
  void expect_nothing_removed(const core::NodeId& peer) {
    EXPECT_EQ(hosts(ws(1)), (std::vector{peer, test::node(50)}));
    EXPECT_EQ(hosts(ws(2)), (std::vector{peer}));
    EXPECT_TRUE(h_.run(catalog_->get_workspace(ws(2))).has_value());
  }

  test::Harness h_;
  std::optional<endpoint::Endpoint> client_;
  std::optional<WorkspaceCatalog> catalog_;
  WorkspaceSyncSettings settings_;
};

TEST_F(SyncTest, AnEndOnlyAnswerDropsThePeersRecordsAndItsHostlessWorkspaces) {
  ScriptedPeer peer(Script{{test::end_frame()}});
  seed(peer.node_id());
  LogCapture logs;
  sweep(peer);
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].version, 1u);
  EXPECT_EQ(requests[0].ttl, 0u);
  EXPECT_EQ(requests[0].max_results, 1000u);
  EXPECT_TRUE(requests[0].criteria.empty());
  EXPECT_FALSE(requests[0].session_token || requests[0].forwarded_api_key);
  EXPECT_EQ(hosts(ws(1)), (std::vector{test::node(50)}));  // the other host stays
  EXPECT_FALSE(h_.run(catalog_->get_workspace(ws(2))).has_value());
  EXPECT_EQ(hosts(ws(3)), (std::vector{peer.node_id()}));  // no catalog entry: not visited
  auto gone = logs.with_message("removed workspace — no remaining hosts");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].text("workspace_id"), ws(2).urn());
  auto summary = logs.with_message("reconciled stale hosting entries");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(std::get<std::uint64_t>(*summary[0].field("removed")), 2u);
  ASSERT_EQ(logs.with_message("workspace sync: peer sweep complete").size(), 1u);
}

TEST_F(SyncTest, PartialAnswersMergeWhatArrivedAndRemoveNothing) {
  std::vector<std::vector<std::uint8_t>> thousand;
  for (unsigned n = 100; n < 1100; ++n) thousand.push_back(item_frame(profile(ws(n))));
  const std::vector<std::uint8_t> foreign =
      test::frame_of(protocol::MessageType::NodeQueryStreamEnd, {0xa0});
  struct Row {
    const char* name;
    Script script;
    std::size_t reported;
    bool timeout_logged;
  };
  const Row rows[] = {
      {"three items, then a stall",
       Script{{item_frame(profile(ws(100))), item_frame(profile(ws(101))),
               item_frame(profile(ws(102)))},
              true},
       3, true},
      {"a thousand items and no end", Script{thousand, true}, 1000, false},
      {"seventy items, then a stall",
       Script{std::vector(thousand.begin(), thousand.begin() + 70), true}, 70, true},
      {"a foreign frame mid-answer",
       Script{{item_frame(profile(ws(100))), item_frame(profile(ws(101))), foreign,
               item_frame(profile(ws(102))), test::end_frame(3)}},
       2, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    catalog_.emplace(open_workspace_catalog_in_memory(h_.options()));
    ScriptedPeer peer(row.script);
    seed(peer.node_id());
    LogCapture logs;
    auto answer = exchange(peer);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_FALSE(answer->complete);
    EXPECT_EQ(answer->reported.size(), row.reported);
    EXPECT_EQ(answer->peer, peer.node_id());
    EXPECT_EQ(h_.run(catalog_->workspace_count()), 2 + row.reported);
    EXPECT_EQ(hosts(ws(100)), (std::vector{peer.node_id()}));
    EXPECT_EQ(logs.with_message("workspace sync: read timeout").size(),
              row.timeout_logged ? 1u : 0u);
    sweep(peer);  // the sweep of the same answer removes nothing either
    expect_nothing_removed(peer.node_id());
    EXPECT_TRUE(logs.with_message("reconciled stale hosting entries").empty());
  }
}

TEST_F(SyncTest, AHangingConnectFailsThatPeerOnlyAndTwoPeersMergeOneWorkspace) {
  test::SilentPeer silent;
  auto from_p = profile(ws(7), "seven");
  from_p.page_count = 5;
  from_p.member_count = 1;
  auto from_q = profile(ws(7), "other-name");
  from_q.page_count = 2;
  from_q.member_count = 9;
  from_q.is_loaded = true;
  ScriptedPeer p(Script{{item_frame(from_p), test::end_frame(1)}});
  ScriptedPeer q(Script{{item_frame(from_q), test::end_frame(1)}});
  test::ScriptedNodeCatalog nodes(h_.rt->executor());
  nodes.state().reachable = {silent.profile(), p.profile("peer-p"), q.profile("peer-q")};
  settings_.connect_timeout = 1s;
  LogCapture logs;
  h_.run(sweep_all_peers(*catalog_, nodes.handle(), *client_, settings_));

  auto failed = logs.with_message("workspace sync: peer probe failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].text("error"), "protocol error: workspace sync connect timeout");
  auto merged = h_.run(catalog_->get_workspace(ws(7))).value();
  EXPECT_EQ(merged.page_count, 5u);
  EXPECT_EQ(merged.member_count, 9u);
  auto records = h_.run(catalog_->hosts_of(ws(7)));
  ASSERT_EQ(records.size(), 2u);
  std::sort(records.begin(), records.end(),
            [](const auto& a, const auto& b) { return a.node_id.did() < b.node_id.did(); });
  for (const auto& r : records) {
    const bool is_p = r.node_id == p.node_id();
    EXPECT_TRUE(is_p || r.node_id == q.node_id());
    EXPECT_EQ(r.node_name->as_str(), is_p ? "peer-p" : "peer-q");
    EXPECT_EQ(r.is_loaded, !is_p);
  }
  auto sweeping = logs.with_message("workspace sync: sweeping all peers");
  ASSERT_EQ(sweeping.size(), 1u);
  EXPECT_EQ(std::get<std::uint64_t>(*sweeping[0].field("peer_count")), 3u);
  auto complete = logs.with_message("workspace sync: sweep complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(std::get<std::uint64_t>(*complete[0].field("catalog_size")), 1u);

  // No reachable peer: nothing is logged and the catalog is not asked.
  nodes.state().reachable.clear();
  logs.clear();
  h_.run(sweep_all_peers(*catalog_, nodes.handle(), *client_, settings_));
  EXPECT_TRUE(logs.with_message("workspace sync: sweeping all peers").empty());
  EXPECT_TRUE(logs.with_message("workspace sync: sweep complete").empty());
}

TEST_F(SyncTest, AProfileCarryingASeedPhraseComesInWithoutIt) {
  if (!catalog_core::test::python_has("cbor2")) GTEST_SKIP() << "python3-cbor2 is not installed";
  auto [status, hex] = catalog_core::test::run_python(R"PY(
import cbor2
item = {"request_id": bytes(16),
        "profile": {"workspace_id": "urn:zinq:workspace:00000000-0000-4000-8000-000000000042",
                    "name": "secretive", "kind": "workspace", "page_count": 3,
                    "seed_phrase": "abandon ability able about above absent absorb "
                                   "abstract absurd abuse access accident"}}
print(cbor2.dumps(item).hex())
)PY", "");
  ASSERT_EQ(status, 0) << hex;
  std::vector<std::uint8_t> payload;
  for (std::size_t i = 0; i + 1 < hex.size() && std::isxdigit(hex[i]); i += 2) {
    payload.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  ScriptedPeer peer(Script{
      {test::frame_of(protocol::MessageType::WorkspaceQueryStreamItem, payload),
       test::end_frame(1)}});
  auto answer = exchange(peer);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->complete);
  auto stored = h_.run(catalog_->get_workspace(ws(42)));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->page_count, 3u);
  std::vector<std::uint8_t> bytes;
  protocol::encode_workspace_profile(*stored, bytes);
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(text.find("seed_phrase"), std::string::npos);
  EXPECT_EQ(text.find("abandon"), std::string::npos);
}

// Counted on the actor's thread and on the one that writes the hosting lists beside it.
std::atomic<int> g_commits = 0;
int count_commits(const char* step) {
  if (std::strcmp(step, "commit") == 0) ++g_commits;
  return 0;
}

// Sweeps a peer whose answer holds `profiles` profiles into a catalog over the encrypted
// stores; the commits the stores made, once every profile is in the catalog.
int SyncTest::commits_of_sweep(unsigned profiles) {
  catalog_core::test::ScratchDir dir;
  catalog_.emplace(open_workspace_catalog_lmdb(h_.options(), dir.path() / "workspace-catalog",
                                               catalog_core::test::test_key(3))
                       .value());
  settings_.max_results = static_cast<std::uint16_t>(profiles + 1);
  settings_.read_deadline = 30s;  // a loaded machine still reads the whole answer
  std::vector<std::vector<std::uint8_t>> frames;
  for (unsigned n = 1; n <= profiles; ++n) frames.push_back(item_frame(profile(ws(n))));
  frames.push_back(test::end_frame(profiles));
  ScriptedPeer peer(Script{frames});
  g_commits = 0;
  catalog_core::detail::open_fault.store(&count_commits);
  sweep(peer);
  const auto count = h_.run(catalog_->workspace_count());  // every fold has been handled
  catalog_core::detail::open_fault.store(nullptr);
  EXPECT_EQ(count, profiles);
  EXPECT_EQ(hosts(ws(profiles)), (std::vector{peer.node_id()}));
  catalog_.reset();
  return g_commits.load();
}

// A whole answer of the default size is one transaction of each store: committing every few
// dozen profiles rewrote the pages they touched again and again.
TEST_F(SyncTest, AnAnswerOverTheStoresIsOneTransactionOfEachStore) {
  EXPECT_EQ(commits_of_sweep(300), 2);
}

// A longer answer reaches the catalog whole, a transaction of each store per 1,024 profiles.
TEST_F(SyncTest, ALongerAnswerIsFoldedInBatchesOf1024) {
  EXPECT_EQ(commits_of_sweep(2'500), 6);
}

}  // namespace
}  // namespace zinq::workspace_catalog
