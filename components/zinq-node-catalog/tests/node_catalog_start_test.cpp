// Start-up of the node catalog (store modes, the discovery socket, the heartbeat topic), the
// status forwarder, and the two housekeeping loops stepped through an injected sleep.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <zinq/node_catalog/start.hpp>
#include <zinq/runtime/time.hpp>
#include <zinq/telemetry/capture.hpp>

#include "actor_support.hpp"
#include "catalog_test_support.hpp"

namespace zinq::node_catalog {
namespace {

using namespace std::chrono_literals;
using catalog_core::test::ScratchDir;
using telemetry::LogCapture;
using telemetry::LogLevel;
using test::peer_id;
using test::profile_of;

// A sleep that never ends within a test.
Sleep no_wake() {
  return [](Clock::duration) { return runtime::sleep_for(24h); };
}

// A fixed start time away from the clock's zero, so a time set by the injected clock can be told
// from a default one.
const Clock::time_point kStart = Clock::time_point{} + 5h;

// The smallest usable configuration: no data directory and no gossip, which tests add as needed.
// The secret has to be the same `test_key(7)` that `seed_store` uses, because the store is opened
// for that node.
NodeCatalogConfig config_for(runtime::Runtime& rt, const core::NodeId& own,
                             std::optional<std::filesystem::path> discovery_dir) {
  NodeCatalogConfig c;
  c.executor = rt.executor();
  c.own_profile = profile_of(own, "own");
  c.own_public_key = own.bytes();
  c.node_secret = catalog_core::test::test_key(7);
  c.discovery_dir = std::move(discovery_dir);
  c.sleep = no_wake();
  c.clock = [] { return kStart; };
  return c;
}

// Asks for the list through the command channel, like any other client, so it also sees the effect
// of commands queued before it. A lost reply makes `value()` throw and fails the test.
std::vector<NodeEntry> entries(runtime::Runtime& rt, const NodeCatalog& catalog) {
  auto [reply, rx] = runtime::make_oneshot<std::vector<NodeEntry>>();
  auto tx = command_sender(catalog);
  EXPECT_TRUE(tx.try_send(CatalogCommand{command::ListEntries{std::move(reply)}}));
  return rt.block_on(rx.recv()).value().value();
}

// Writes peers 1 to `count` under the directory name and key that start-up uses. The store is a
// local, so it is closed on return and start-up can open it afterwards. With a count of 0 it
// leaves an existing but empty store.
void seed_store(const std::filesystem::path& data_dir, int count) {
  auto store = NodeCatalogStore::open_for_node(data_dir / "node-catalog",
                                               catalog_core::test::test_key(7))
                   .value();
  for (int i = 0; i < count; ++i) {
    NodeEntry e{.profile = profile_of(peer_id(static_cast<std::uint8_t>(i + 1)))};
    ASSERT_TRUE(store->put_peer(e.profile.node_id, e));
  }
}

TEST(NodeCatalogStart, StoreModes) {
  struct Row {
    const char* name;
    int stored;         // entries in the store before start; -1: no data directory
    bool broken_store;  // the store path is a plain file
    std::size_t peers;
    bool loaded_line;
    bool warn_line;
  };
  const Row rows[] = {
      {"no data directory", -1, false, 0, false, false},
      {"three stored entries", 3, false, 3, true, false},
      {"empty store", 0, false, 0, false, false},
      {"store cannot be opened", 0, true, 0, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchDir dir;
    auto rt = runtime::Runtime::current_thread();
    auto c = config_for(*rt, peer_id(60), std::nullopt);
    // With -1 `data_dir` stays unset, which differs from a directory holding an empty store.
    if (row.stored >= 0) {
      c.data_dir = dir.path() / "data";
      std::filesystem::create_directories(*c.data_dir);
      if (row.broken_store) {
        // A plain file stands where the store's directory belongs. The temporary stream is closed
        // at the end of the statement, so the file is complete before start-up meets it.
        std::ofstream(*c.data_dir / "node-catalog") << "not a store";
      } else {
        seed_store(*c.data_dir, row.stored);
      }
    }
    LogCapture logs;
    // `value()` has to succeed in the broken row too: a store that cannot be opened costs a
    // warning and the stored peers, not the start.
    auto started = rt->block_on(start_node_catalog(std::move(c))).value();
    auto all = entries(*rt, started.catalog);
    EXPECT_EQ(all.size(), row.peers);
    // Loaded peers carry the injected clock's time, so their activity counts from this start.
    for (const auto& e : all) EXPECT_EQ(e.last_activity, kStart);
    auto loaded = logs.with_message("node catalog loaded from LMDB");
    // An empty store opens normally but logs no loaded line; only the row with three entries does.
    EXPECT_EQ(loaded.size(), row.loaded_line ? 1u : 0u);
    if (row.loaded_line) {
      ASSERT_NE(loaded[0].field("count"), nullptr);
    }
    EXPECT_EQ(logs.with_message("failed to open peer discovery LMDB — in-memory only").size(),
              row.warn_line ? 1u : 0u);
    if (row.stored < 0) EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    // Requests and subscriptions work in every mode.
    auto events = started.catalog.subscribe_peer_events();
    auto told = rt->block_on(started.catalog.upsert(profile_of(peer_id(61)))).value();
    EXPECT_TRUE(told);
    auto item = rt->block_on(events.recv()).value();
    EXPECT_EQ(item.kind, PeerEventItem::Kind::Upserted);
    EXPECT_EQ(item.node_id, peer_id(61));
  }
}

TEST(NodeCatalogStart, DiscoverySocketNamesAndASecondInstance) {
  ScratchDir dir;
  auto rt = runtime::Runtime::current_thread();
  const auto own = peer_id(70);
  // The socket name carries the node's DID without its first eight characters.
  const std::string key_id = own.did().substr(8);
  struct Row {
    protocol::NodeKind kind;
    const char* word;
  };
  for (const auto& row : {Row{protocol::NodeKind::Host, "node"},
                          Row{protocol::NodeKind::Zivurerav, "zivurerav"}}) {
    SCOPED_TRACE(row.word);
    auto c = config_for(*rt, own, dir.path());
    c.own_profile.kind = row.kind;
    LogCapture logs;
    // The configuration is copied, not moved, because the second start needs the same one.
    auto first = rt->block_on(start_node_catalog(c)).value();
    ASSERT_TRUE(first.listener.has_value());
    EXPECT_EQ(first.listener->name().path.filename().string(),
              "zinq." + key_id + "." + row.word);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / ("zinq." + key_id + "." + row.word)));
    // A second program with the same identity cannot take the socket but starts all the same.
    auto second = rt->block_on(start_node_catalog(c)).value();
    EXPECT_FALSE(second.listener.has_value());
    auto warned = logs.with_message("failed to start discovery socket listener");
    // The capture covers both starts, so a single warning also shows that the first start gave
    // none.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, LogLevel::Warn);
    EXPECT_TRUE(rt->block_on(second.catalog.get_local_profile()).value().has_value());
    // The socket serves the catalog's own profile.
    auto probed = rt->block_on(discovery_socket::probe_socket(first.listener->name(), 2000ms));
    ASSERT_TRUE(probed.value().has_value()) << probed.value().error().to_string();
    EXPECT_EQ(probed.value()->node_id, own);
  }
}

TEST(NodeCatalogStart, HeartbeatTopic) {
  struct Row {
    const char* name;
    int stored;
    bool refuse;
    std::size_t neighbours;
  };
  const Row rows[] = {{"empty catalog: no bootstrap peers", 0, false, 0},
                      {"stored peers bootstrap the topic", 3, false, 3},
                      {"subscription refused", 3, true, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchDir dir;
    auto rt = runtime::Runtime::current_thread();
    auto net = endpoint::InMemoryGossipNetwork::create();
    const auto topic = endpoint::gossip_topic_from_name(kHeartbeatTopicName);
    // Keeps the three peers' subscriptions alive for the whole row, so they are still on the topic
    // when the catalog joins.
    std::vector<endpoint::GossipSubscription> others;
    for (std::uint8_t i = 1; i <= 3; ++i) {
      auto layer = net->layer(rt->executor(), peer_id(i).bytes());
      others.push_back(layer->subscribe(topic, {}).value());
    }
    auto c = config_for(*rt, peer_id(80), std::nullopt);
    c.data_dir = dir.path();
    // Stores peers 1 to 3, the same ids that are already on the topic, so stored peers can be
    // reached as bootstrap peers.
    seed_store(dir.path(), row.stored);
    endpoint::InMemoryGossipOptions options;
    if (row.refuse) options.refuse_subscriptions = "no transport here";
    c.gossip = net->layer(rt->executor(), peer_id(80).bytes(), options);
    LogCapture logs;
    auto started = rt->block_on(start_node_catalog(std::move(c))).value();
    // A refused subscription is reported in the result and as a warning, while the start itself
    // succeeds.
    EXPECT_EQ(started.gossip_subscribed, !row.refuse);
    // In the empty row three peers are on the topic and still there are no neighbours: the node
    // links up through the peers it has stored, not through the topic alone.
    EXPECT_EQ(net->neighbors(topic, peer_id(80).bytes()).size(), row.neighbours);
    EXPECT_EQ(logs.with_message("gossip heartbeat protocol initialized").size(),
              row.refuse ? 0u : 1u);
    auto warned = logs.with_message("failed to subscribe to gossip heartbeat topic");
    ASSERT_EQ(warned.size(), row.refuse ? 1u : 0u);
    if (row.refuse) {
      EXPECT_EQ(warned[0].text("error"), "no transport here");
    }
  }
}

// A sleep the test releases one step at a time, recording what each call asked for.
struct SteppedSleep {
  struct State {
    std::vector<Clock::duration> naps;
    std::optional<runtime::Receiver<int>> steps;
  };
  // Shared with every sleep that has begun, so a loop still suspended in one does not depend on
  // this object's lifetime.
  std::shared_ptr<State> state = std::make_shared<State>();
  std::optional<runtime::Sender<int>> step_tx;

  SteppedSleep() {
    // Steps are buffered, so one released before the loop sleeps is not lost but ends the next
    // sleep at once.
    auto [tx, rx] = runtime::make_channel<int>(16);
    step_tx.emplace(std::move(tx));
    state->steps.emplace(std::move(rx));
  }
  // Notes the duration before waiting, so `naps.size()` counts sleeps begun, not sleeps finished.
  // It takes the state by value, which keeps it alive in the coroutine after the calling lambda is
  // gone.
  static asio::awaitable<void> nap(std::shared_ptr<State> s, Clock::duration d) {
    s->naps.push_back(d);
    auto waiting = s->steps->recv();
    (void)co_await std::move(waiting);
  }
  Sleep fn() const {
    return [s = state](Clock::duration d) { return nap(s, d); };
  }
  void step() { ASSERT_TRUE(step_tx->try_send(1)); }
};

// Each empty run gives the other tasks on this single-threaded runtime a turn. Twenty turns let a
// loop reach its next wait without any real time passing.
void settle(runtime::Runtime& rt) {
  for (int i = 0; i < 20; ++i) (void)rt.block_on([]() -> asio::awaitable<void> { co_return; }());
}

TEST(NodeCatalogLoops, EachLoopSendsItsCommandOnlyAfterAFullMinute) {
  struct Row {
    const char* name;
    bool refresh;
  };
  for (const auto& row : {Row{"gossip refresh", true}, Row{"eviction", false}}) {
    SCOPED_TRACE(row.name);
    auto rt = runtime::Runtime::current_thread();
    // Room for one command, so a second unread one makes the loop wait in its send.
    auto [tx, rx] = runtime::make_channel<CatalogCommand>(1);
    SteppedSleep sleep;
    auto loop = row.refresh ? run_gossip_refresh_loop(tx, sleep.fn())
                            : run_eviction_loop(tx, sleep.fn());
    runtime::spawn_detached(rt->executor(), std::move(loop));
    settle(*rt);
    // The loop sleeps before its first command: one sleep of 60 seconds has begun and the channel
    // is still empty.
    EXPECT_EQ(sleep.state->naps, std::vector<Clock::duration>{60s});
    EXPECT_EQ(rx.size(), 0u);  // nothing at start
    sleep.step();
    settle(*rt);
    ASSERT_EQ(rx.size(), 1u);
    // The command was sent and the second sleep has begun.
    EXPECT_EQ(sleep.state->naps.size(), 2u);
    // The channel (capacity 1) is full: the next send waits, and no new sleep begins.
    sleep.step();
    settle(*rt);
    // The second sleep has ended but its command cannot be queued, so the count stays at 2.
    EXPECT_EQ(sleep.state->naps.size(), 2u);
    auto first = rx.try_recv();
    ASSERT_TRUE(first);
    // These are positions in the command variant. Adding or moving an alternative before them
    // changes the numbers, and this check has to follow.
    EXPECT_EQ(first->index(), row.refresh ? 18u : 14u);
    // Taking the first command made room, so the waiting send completes and the third sleep
    // begins.
    settle(*rt);
    EXPECT_EQ(sleep.state->naps.size(), 3u);
    EXPECT_EQ(sleep.state->naps.back(), Clock::duration(60s));
    // With the actor gone the loop goes on sleeping and logs nothing.
    LogCapture logs;
    { auto drop = std::move(rx); }
    sleep.step();
    settle(*rt);
    sleep.step();
    settle(*rt);
    // Two more steps took the count from 3 to 5, so a failed send neither ends the loop nor makes
    // it skip its sleep.
    EXPECT_EQ(sleep.state->naps.size(), 5u);
    EXPECT_TRUE(logs.events().empty());
  }
}

TEST(NodeCatalogLoops, StatusForwarderPassesUpdatesOnAndEndsWithItsSenders) {
  auto rt = runtime::Runtime::current_thread();
  auto [status_tx, status_rx] = runtime::make_channel<LocalStatusUpdate>(kLocalStatusCapacity);
  auto [tx, rx] = runtime::make_channel<CatalogCommand>(kCommandCapacity);
  auto handle = runtime::spawn(rt->executor(), forward_local_status(std::move(status_rx), tx));
  ASSERT_TRUE(status_tx.try_send(LocalStatusUpdate{local_status::PageCount{5}}));
  ASSERT_TRUE(status_tx.try_send(LocalStatusUpdate{local_status::Name{"n"}}));
  { auto gone = std::move(status_tx); }
  // The sender is already gone, so the forwarder ends once its channel is drained. Without that
  // the join would wait for ever.
  auto joined = rt->block_on(handle.join());
  EXPECT_TRUE(joined.has_value());
  // Both updates were queued before the sender went away and still arrive.
  ASSERT_EQ(rx.size(), 2u);
  auto first = rx.try_recv().value();
  auto* update = std::get_if<command::UpdateLocalStatus>(&first);
  ASSERT_NE(update, nullptr);
  // The first command out is the page count, the first update in, so the order is kept.
  EXPECT_EQ(std::get<local_status::PageCount>(update->update).pages, 5u);
}

}  // namespace
}  // namespace zinq::node_catalog
