// The loops over the node catalog: evicted nodes lose their hosting records, lag reports with
// their counts, reachable announced peers are asked for their workspaces (unreachable ones
// are not), each loop's exit; and the hosting hint, which offers unknown hosting nodes once per
// pass and known ones never.

#include <gtest/gtest.h>

#include <chrono>

#include <zinq/telemetry/capture.hpp>
#include <zinq/workspace_catalog/loops.hpp>

#include "sync_support.hpp"
#include "workspace_catalog_support.hpp"

namespace zinq::workspace_catalog {
namespace {

using namespace std::chrono_literals;
using node_catalog::PeerEvent;
using node_catalog::peer_event::Evicted;
using node_catalog::peer_event::Upserted;
using telemetry::LogCapture;
using test::hosting;
using test::node;
using test::profile;
using test::ws;

// The loops and passes here run to their end on the harness runtime against an in-memory workspace
// catalog and a scripted node catalog, and are then judged by captured log events and by what the
// catalog still holds. The event loops stop because the scripted node catalog is dropped before
// they are run, which closes the stream behind the events already queued. The timed loops have no
// such end, so their injected sleep throws on its third call. Subscriptions are made before the
// first event is sent, and log capture starts before the code under test runs.
TEST(WorkspaceCatalogLoops, NodeEvictionDropsHostingsReportsLagAndEnds) {
  test::Harness h;
  auto catalog = open_workspace_catalog_in_memory(h.options());
  h.run(catalog.register_hosting(hosting(ws(1), node(1))));
  h.run(catalog.register_hosting(hosting(ws(1), node(2))));
  test::ScriptedNodeCatalog nodes(h.rt->executor());
  auto events = nodes.handle().subscribe_peer_events();
  // More events than the broadcast holds before the loop reads any: the first receive reports
  // how many were lost.
  const auto other = protocol::node_profile_new(node(9), core::node_name_from_text("x").value());
  for (int i = 0; i < 69; ++i) nodes.events().send(PeerEvent{Upserted{other}});
  // Sent last so that the overflow falls on the oldest Upserted events: 69 + 2 = 71 sent, 64 kept,
  // 7 lost, and both evictions are still there to be read.
  nodes.events().send(PeerEvent{Evicted{node(1)}});
  nodes.events().send(PeerEvent{Evicted{node(7)}});  // hosts nothing: still sent and logged
  // Closes the stream before the loop starts. The loop first works through what is queued and then
  // exits; with the sender still alive the run below would not return.
  nodes.drop();
  LogCapture logs;
  h.run(run_node_eviction_loop(catalog, std::move(events)));
  auto lagged = logs.with_message("workspace node eviction lagged");
  ASSERT_EQ(lagged.size(), 1u);
  EXPECT_EQ(std::get<std::uint64_t>(*lagged[0].field("skipped")), 7u);  // 71 sent, 64 kept
  auto removed = logs.with_message("removed hosting entries for evicted node");
  ASSERT_EQ(removed.size(), 2u);
  // Events are handled in the order sent, so node 1 comes first and the node without hostings
  // second.
  EXPECT_EQ(removed[0].text("node_id"), node(1).did());
  EXPECT_EQ(logs.with_message("workspace node eviction loop exiting").size(), 1u);
  // The workspace had two hosts; eviction takes out the evicted node's record and leaves the other
  // one.
  auto left = h.run(catalog.hosts_of(ws(1)));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].node_id, node(2));
}

TEST(WorkspaceCatalogLoops, PeerDiscoveryProbesReachablePeersOnly) {
  test::Harness h;
  auto client = endpoint::Endpoint::bind(h.rt->executor(), test::loopback_options()).value();
  auto catalog = open_workspace_catalog_in_memory(h.options());
  // The same profile goes out twice and the end frame says 2, so the count checked below tells
  // distinct workspaces (1) from frames received (2).
  test::ScriptedPeer peer(test::Script{
      {test::item_frame(profile(ws(5))), test::item_frame(profile(ws(5))), test::end_frame(2)}});
  test::ScriptedNodeCatalog nodes(h.rt->executor());
  auto events = nodes.handle().subscribe_peer_events();
  // All three events concern one peer. The two announcements carry different names, so the hosting
  // record shows which of them led to the probe.
  nodes.events().send(PeerEvent{Upserted{peer.profile("asleep", false)}});
  // An eviction must not cause a probe either: the single request expected below belongs to the
  // last event alone.
  nodes.events().send(PeerEvent{Evicted{peer.node_id()}});
  nodes.events().send(PeerEvent{Upserted{peer.profile("awake", true)}});
  nodes.drop();
  LogCapture logs;
  WorkspaceSyncSettings settings;
  settings.read_deadline = 5s;
  h.run(run_peer_discovery_loop(catalog, std::move(events), client, settings));
  EXPECT_EQ(peer.requests().size(), 1u);  // the unreachable announcement was not probed
  auto probed = logs.with_message("workspace discovery: peer probe complete");
  ASSERT_EQ(probed.size(), 1u);
  EXPECT_EQ(std::get<std::uint64_t>(*probed[0].field("count")), 1u);  // one workspace, sent twice
  EXPECT_EQ(logs.with_message("workspace peer discovery loop exiting").size(), 1u);
  auto hosts = h.run(catalog.hosts_of(ws(5)));
  ASSERT_EQ(hosts.size(), 1u);
  // The name comes from the reachable announcement; "asleep" here would mean that the first event
  // had been acted on.
  EXPECT_EQ(hosts[0].node_name->as_str(), "awake");
  (void)h.rt->block_on(client.shutdown());
}

TEST(WorkspaceCatalogLoops, HostingHintOffersUnknownNodesOncePerPass) {
  test::Harness h;
  auto catalog = open_workspace_catalog_in_memory(h.options());
  test::ScriptedNodeCatalog nodes(h.rt->executor());
  LogCapture logs;
  // No hosting records: the node catalog is not asked, nothing is logged.
  EXPECT_EQ(h.run(run_hosting_hint_pass(catalog, nodes.handle())), 0u);
  // The pass returns before it asks about any peer, which the returned 0 alone would not show.
  EXPECT_EQ(nodes.state().get_peer_calls, 0u);
  EXPECT_TRUE(logs.events().empty());

  // Two records for one node must lead to one offer, so the pass has to gather distinct nodes
  // before it offers them.
  h.run(catalog.register_hosting(hosting(ws(1), node(1))));  // unknown, hosts two workspaces
  h.run(catalog.register_hosting(hosting(ws(2), node(1))));
  h.run(catalog.register_hosting(hosting(ws(2), node(2))));  // known, though not reachable
  h.run(catalog.register_hosting(hosting(ws(3), node(3))));  // unknown
  auto known = protocol::node_profile_new(node(2), core::node_name_from_text("known").value());
  known.reachable = false;
  // Keyed by the DID text. Being present is what makes a node known; its reachable flag plays no
  // part.
  nodes.state().known.emplace(node(2).did(), known);
  // Nodes 1, 2 and 3 host something and node 2 is known, which leaves two to offer although there
  // are four hosting records.
  EXPECT_EQ(h.run(run_hosting_hint_pass(catalog, nodes.handle())), 2u);
  (void)h.run(catalog.workspace_count());
  std::vector<std::string> offered;
  for (const auto& p : nodes.state().offered) offered.push_back(p.node_id.did());
  // Both lists are sorted because the order of the offers is not part of the contract, and DID
  // texts need not sort in the order of the node numbers.
  std::sort(offered.begin(), offered.end());
  std::vector<std::string> expected{node(1).did(), node(3).did()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(offered, expected);
  EXPECT_EQ(logs.with_message("hinted node catalog about hosting node").size(), 2u);
  auto done = logs.with_message("hosting hint sweep complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(std::get<std::uint64_t>(*done[0].field("hinted")), 2u);

  // Once the node catalog knows them, a pass offers nobody and logs nothing.
  for (const auto& p : nodes.state().offered) nodes.state().known.emplace(p.node_id.did(), p);
  // Drops the first pass's messages, which would otherwise satisfy the search below.
  logs.clear();
  EXPECT_EQ(h.run(run_hosting_hint_pass(catalog, nodes.handle())), 0u);
  EXPECT_TRUE(logs.with_message("hosting hint sweep complete").empty());
}

TEST(WorkspaceCatalogLoops, HostingHintWaitsThirtySecondsThenPausesBetweenPasses) {
  test::Harness h;
  auto catalog = open_workspace_catalog_in_memory(h.options());
  test::ScriptedNodeCatalog nodes(h.rt->executor());
  // Shared, so that the test reads the same list the sleep function fills, wherever the loop keeps
  // its copy of the timing.
  auto sleeps = std::make_shared<std::vector<SteadyClock::duration>>();
  LoopTiming timing;
  timing.sleep = [sleeps](SteadyClock::duration d) -> asio::awaitable<void> {
    sleeps->push_back(d);
    // Thrown after the duration is recorded, so the third pause is still in the list. The run is
    // then sleep 30 s, pass, sleep 120 s, pass, sleep 120 s and out.
    if (sleeps->size() == 3) throw std::runtime_error("enough");
    co_return;
  };
  (void)h.rt->block_on(run_hosting_hint(catalog, nodes.handle(), {}, timing));
  EXPECT_EQ(*sleeps, (std::vector<SteadyClock::duration>{30s, 120s, 120s}));
}

TEST(WorkspaceCatalogLoops, SyncSweepsAtOnceThenEvictsAfterEveryLaterSweep) {
  test::Harness h;
  // The actor is filled by hand because an upsert through the handle could not leave a profile
  // without a time at which it was seen.
  WorkspaceCatalogActor actor;
  actor.workspaces.emplace(ws(1), profile(ws(1)));  // never seen: stale
  // The actor reads the harness's time through the shared pointer instead of the system clock.
  auto clock = h.now;
  actor.clock = [clock] { return *clock; };
  auto catalog = spawn_workspace_catalog(h.rt->executor(), std::move(actor));
  test::ScriptedNodeCatalog nodes(h.rt->executor());  // no reachable peer
  auto client = endpoint::Endpoint::bind(h.rt->executor(), test::loopback_options()).value();
  auto steady = std::make_shared<SteadyClock::time_point>(SteadyClock::time_point{} + 1h);
  auto sleeps = std::make_shared<std::vector<SteadyClock::duration>>();
  LoopTiming timing;
  // This clock moves only inside the sleep below, so a sweep takes no time on it and each pause
  // stays at the full 120 s.
  timing.steady = [steady] { return *steady; };
  timing.sleep = [steady, sleeps](SteadyClock::duration d) -> asio::awaitable<void> {
    sleeps->push_back(d);
    if (sleeps->size() == 3) throw std::runtime_error("enough");
    *steady += d;
    co_return;
  };
  LogCapture logs;
  (void)h.rt->block_on(run_workspace_sync(catalog, nodes.handle(), client, {}, timing));
  // There is no initial delay: the first entry is already the pause after the first sweep. Sweeps
  // run at 0, 120 and 240 s, and evictions follow the second and the third.
  EXPECT_EQ(*sleeps, (std::vector<SteadyClock::duration>{120s, 120s, 120s}));
  auto evicted = logs.with_message("workspace sync: evicted stale entries");
  ASSERT_EQ(evicted.size(), 1u);  // the second eviction removes nothing and logs nothing
  EXPECT_EQ(std::get<std::uint64_t>(*evicted[0].field("evicted")), 1u);
  // With no reachable peer a sweep logs neither its start nor its end, though the evictions after
  // it still take place.
  EXPECT_TRUE(logs.with_message("workspace sync: sweeping all peers").empty());
  EXPECT_TRUE(logs.with_message("workspace sync: sweep complete").empty());
  (void)h.rt->block_on(client.shutdown());
}

}  // namespace
}  // namespace zinq::workspace_catalog
