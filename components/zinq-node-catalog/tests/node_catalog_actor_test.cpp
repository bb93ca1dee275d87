// The node catalog actor: health scores, stale eviction, expiry rules, peers first heard of by
// id, kept addresses, the address book, the table's cap, gossip hand-offs that never stall it,
// the own profile and the end of the actor.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <zinq/endpoint/address_book.hpp>
#include <zinq/node_catalog/actor.hpp>
#include <zinq/telemetry/capture.hpp>

#include "actor_support.hpp"
#include "catalog_test_support.hpp"

namespace zinq::node_catalog {
namespace {

using namespace std::chrono_literals;
using test::ActorHarness;
using test::peer_id;
using test::profile_of;
using telemetry::LogCapture;
using telemetry::LogLevel;

// Counts events by target alone, whatever their level or message. A count of zero therefore proves
// that the catalog itself stayed silent, while lines logged under other targets don't disturb the
// check.
std::size_t catalog_lines(const LogCapture& logs) {
  auto events = logs.events();
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const auto& e) {
    return e.target == kLogTarget;
  }));
}

// Takes the profile by value and moves it into the command. A caller that gives the profile alone
// sends an upsert without a round-trip time and with a direct path, which the test of a known peer
// relies on.
CatalogCommand upsert(protocol::NodeProfile p, std::optional<RttDuration> rtt = std::nullopt,
                      PathType path = PathType::Direct) {
  return CatalogCommand{command::Upsert{rtt, path, std::move(p)}};
}

// A new peer starts at 10 and loses one point for each failure. The fourth failure (10 - 4 = 6)
// turns it unreachable and logs that once; the tenth reaches zero and removes it from the table
// and the store, with a single eviction event.
TEST(CatalogActorHealth, TenFailuresMarkUnreachableAtTheFourthAndEvictAtTheTenth) {
  catalog_core::test::ScratchDir dir;
  auto key = catalog_core::test::test_key();
  auto store = NodeCatalogStore::open(dir.path() / "node-catalog", key).value();
  NodeCatalogActor actor;
  // The test and the actor hold the same store, so the test can read back what the actor has
  // written or deleted.
  actor.store = store;
  ActorHarness h(std::move(actor));
  const auto id = peer_id(1);
  h.send(upsert(profile_of(id)));
  // Sending does not show that the command has been handled. The sync has to come before the store
  // is read, or the peer might not be written yet.
  h.sync();
  ASSERT_EQ(store->load_all_peers().value().size(), 1u);
  (void)h.events();

  // The upsert's own event was taken just above, so the single event expected at the end can only
  // come from the failures.
  LogCapture logs;
  // unreachable_lines is a running total, not a count per step: it goes to 1 at the fourth failure
  // and must stay there, which shows that failures 5 to 10 do not log the change again.
  struct Row {
    int failure;
    bool present;
    std::uint8_t score;
    bool reachable;
    std::size_t unreachable_lines;
  };
  // The score is 10 minus the number of the failure. In the last row the entry is gone, so its
  // score and reachable values are not compared.
  const Row rows[] = {{1, true, 9, true, 0},  {2, true, 8, true, 0},  {3, true, 7, true, 0},
                      {4, true, 6, false, 1}, {5, true, 5, false, 1}, {6, true, 4, false, 1},
                      {7, true, 3, false, 1}, {8, true, 2, false, 1}, {9, true, 1, false, 1},
                      {10, false, 0, false, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.failure);
    h.send(CatalogCommand{command::RecordFailure{id}});
    // Asking for the entry after each failure, instead of once at the end, pins the step at which
    // every change happens.
    auto entry = h.entry(id);
    ASSERT_EQ(entry.has_value(), row.present);
    if (entry) {
      EXPECT_EQ(entry->health_score, row.score);
      EXPECT_EQ(entry->profile.reachable, row.reachable);
    }
    EXPECT_EQ(logs.with_message("peer marked unreachable").size(), row.unreachable_lines);
  }
  auto marked = logs.with_message("peer marked unreachable");
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_EQ(marked[0].level, LogLevel::Info);
  EXPECT_EQ(marked[0].text("node_id"), id.did());
  ASSERT_NE(marked[0].field("health_score"), nullptr);
  EXPECT_EQ(logs.with_message("evicted peer — health score reached zero").size(), 1u);
  auto events = h.events();
  ASSERT_EQ(events.size(), 1u);  // marking unreachable is not announced
  EXPECT_TRUE(test::is_evicted(events[0], id));
  // Eviction has to reach the stored copy as well, otherwise the peer would be there again when
  // the store is next loaded.
  EXPECT_TRUE(store->load_all_peers().value().empty());
}

// The entries are put straight into the table because an upsert would set the score to 10. Score 0
// is the edge case: subtracting one from an unsigned 8-bit zero would wrap to 255 and keep the
// peer, so it must be evicted just as score 1 is, while score 2 drops to 1 and stays.
TEST(CatalogActorHealth, StoredLowScoresGoAtTheirFirstFailureAndUnknownPeersAreIgnored) {
  NodeCatalogActor actor;
  for (std::uint8_t score : {0, 1, 2}) {
    NodeEntry e{.profile = profile_of(peer_id(score + 10))};
    e.health_score = score;
    // The peers start out unreachable, so a failure at these low scores is no change of state and
    // must not log the marking.
    e.profile.reachable = false;
    actor.peers.emplace(peer_id(score + 10), e);
  }
  ActorHarness h(std::move(actor));
  LogCapture logs;
  for (std::uint8_t score : {0, 1, 2}) {
    h.send(CatalogCommand{command::RecordFailure{peer_id(score + 10)}});
  }
  // No entry has this id. The failure must not create one, and it must not add a third eviction
  // line to the two counted below.
  h.send(CatalogCommand{command::RecordFailure{peer_id(99)}});
  EXPECT_FALSE(h.entry(peer_id(10)));
  EXPECT_FALSE(h.entry(peer_id(11)));
  auto kept = h.entry(peer_id(12));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->health_score, 1);
  EXPECT_EQ(logs.with_message("evicted peer — health score reached zero").size(), 2u);
  EXPECT_TRUE(logs.with_message("peer marked unreachable").empty());  // already unreachable
}

// The limit is inclusive and finer than a second: 299.999 s idle is kept, 300 s is evicted. A peer
// with no recorded activity counts as stale, however good its health score is.
TEST(CatalogActorStale, EvictsAtThreeHundredSecondsAndWithoutActivityButKeeps299) {
  NodeCatalogActor actor;
  // A fixed instant well after the clock's zero keeps every idle time in the table, up to 3600 s,
  // on the positive side of the clock.
  const Clock::time_point now = Clock::time_point{} + 10h;
  struct Row {
    std::uint8_t peer;
    std::optional<Clock::duration> idle;
    bool kept;
  };
  const Row rows[] = {{1, 299s, true}, {2, 300s, false}, {3, std::nullopt, false},
                      {4, 299s + 999ms, true}, {5, 3600s, false}};
  for (const auto& row : rows) {
    NodeEntry e{.profile = profile_of(peer_id(row.peer))};
    e.health_score = 10;
    // Without an idle time last_activity stays unset, which is the case of peer 3.
    if (row.idle) e.last_activity = now - *row.idle;
    actor.peers.emplace(peer_id(row.peer), e);
  }
  ActorHarness h(std::move(actor));
  // The harness clock must show the instant from which the idle times were counted, before the
  // command is sent. Peer 2 is then exactly 300 s idle, with no drift from the real clock.
  h.now = now;
  LogCapture logs;
  h.send(CatalogCommand{command::EvictStale{}});
  auto events = h.events();
  std::size_t evicted = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(int(row.peer));
    EXPECT_EQ(h.entry(peer_id(row.peer)).has_value(), row.kept);
    // Each row looks for its own event among all of them, so the test does not depend on the order
    // in which peers are evicted.
    bool announced = std::any_of(events.begin(), events.end(), [&](const PeerEvent& e) {
      return test::is_evicted(e, peer_id(row.peer));
    });
    EXPECT_EQ(announced, !row.kept);
    evicted += row.kept ? 0 : 1;
  }
  // The expected number comes from the rows, here three evictions out of five peers, so a new row
  // needs no change on this line.
  EXPECT_EQ(logs.with_message("evicted stale peer (no activity for 300s)").size(), evicted);
}

// The two expiries follow different rules. After an mDNS expiry only a socket address keeps the
// peer, and a native mDNS address does not count; after a native expiry either a socket or an mDNS
// address keeps it. The first and third rows hold the same addresses and differ in the expiry
// alone, so they show this.
TEST(CatalogActorExpiry, MdnsAndNativeMdnsExpiryFollowHowThePeerIsStillKnown) {
  struct Row {
    const char* name;
    bool socket, mdns, native;
    bool native_expiry;  // else mDNS expiry
    bool kept;
    const char* message;
  };
  const Row rows[] = {
      {"mdns and native, no socket: mDNS expiry removes", false, true, true, false, false,
       "peer expired from mDNS"},
      {"socket and mdns: mDNS expiry keeps", true, true, false, false, true,
       "mDNS expired but peer still known via socket"},
      {"mdns and native: native expiry keeps", false, true, true, true, true,
       "native mDNS expired but peer still known via other source"},
      {"socket and native: native expiry keeps", true, false, true, true, true,
       "native mDNS expired but peer still known via other source"},
      {"native only: native expiry removes", false, false, true, true, false,
       "peer expired from native mDNS"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto id = peer_id(7);
    auto p = profile_of(id);
    // Each source gets a different host number, so the addresses cannot be mistaken for one
    // another.
    if (row.socket) p.socket_addr = test::ip_addr(id, 1, 4000);
    if (row.mdns) p.mdns_addr = test::ip_addr(id, 2, 4000);
    if (row.native) p.native_mdns_addr = test::ip_addr(id, 3, 4000);
    NodeCatalogActor actor;
    NodeEntry e{.profile = p};
    // Score 4 and a set activity time differ from what a newly added peer has, so an expiry that
    // reset the entry would show up below.
    e.health_score = 4;
    e.last_activity = Clock::time_point{} + 1h;
    actor.peers.emplace(id, e);
    ActorHarness h(std::move(actor));
    LogCapture logs;
    if (row.native_expiry) {
      h.send(CatalogCommand{command::NativeMdnsExpired{id}});
    } else {
      h.send(CatalogCommand{command::MdnsExpired{id}});
    }
    auto after = h.entry(id);
    EXPECT_EQ(after.has_value(), row.kept);
    EXPECT_EQ(logs.with_message(row.message).size(), 1u);
    if (after) {
      EXPECT_EQ(after->health_score, 4);  // expiries touch neither score nor activity
      EXPECT_EQ(after->last_activity, e.last_activity);
      // A kept peer still loses the address of the source that expired; the entry survives on its
      // other addresses.
      EXPECT_FALSE(row.native_expiry ? after->profile.native_mdns_addr.has_value()
                                     : after->profile.mdns_addr.has_value());
    }
    auto events = h.events();
    // Removal is announced with one event, while losing just one of several addresses is not
    // announced at all.
    EXPECT_EQ(events.size(), row.kept ? 0u : 1u);
    // An unknown peer's expiry changes nothing and logs nothing.
    logs.clear();
    h.send(CatalogCommand{command::MdnsExpired{peer_id(8)}});
    h.send(CatalogCommand{command::NativeMdnsExpired{peer_id(8)}});
    // The sync makes the zero below meaningful: without it the count could be taken before the two
    // commands have been handled.
    h.sync();
    EXPECT_EQ(catalog_lines(logs), 0u);
  }
}

// A peer first heard of by id gets a complete entry: a name made from its DID, source Local, full
// health and heartbeat sequence 0. Adding it logs one line and sends one gossip join; a second
// update of the same peer is announced but repeats neither.
TEST(CatalogActorPartialUpdate, UnknownPeerGetsNodeNameFromItsDidAndIsJoinedOnce) {
  auto queue = std::make_shared<test::RecordingGossipQueue>();
  ActorHarness h;
  // The sender goes in before the peer is known, because the join expected below is sent at the
  // moment the peer is added.
  h.send(CatalogCommand{command::SetGossipSender{endpoint::GossipSender(queue)}});
  LogCapture logs;
  const auto id = peer_id(3);
  // The updates are applied in list order. Reachable appears twice on purpose, false and then
  // true, so the result shows that order.
  std::vector<ProfileUpdate> updates{profile_update::Kind{protocol::NodeKind::Gateway},
                                     profile_update::Reachable{false},
                                     profile_update::Reachable{true},
                                     profile_update::BuildNumber{282}};
  h.send(CatalogCommand{command::PartialUpdate{id, updates}});
  auto entry = h.entry(id);
  ASSERT_TRUE(entry);
  // The name is "node-" followed by the four characters at positions 12 to 15 of the DID, in lower
  // case.
  std::string expected = "node-" + id.did().substr(12, 4);
  std::transform(expected.begin(), expected.end(), expected.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  EXPECT_EQ(entry->profile.name.as_str(), expected);
  EXPECT_EQ(entry->profile.kind, protocol::NodeKind::Gateway);
  EXPECT_EQ(entry->profile.source, protocol::AddrSource::Local);
  EXPECT_TRUE(entry->profile.reachable);  // the later update of the field wins
  EXPECT_EQ(entry->profile.build_number, 282u);
  EXPECT_EQ(entry->health_score, 10);
  EXPECT_EQ(entry->last_heartbeat_seq, 0u);
  EXPECT_EQ(logs.with_message("discovered peer via partial update").size(), 1u);
  ASSERT_EQ(queue->seen.size(), 1u);
  EXPECT_EQ(queue->seen[0].kind, endpoint::GossipCommand::Kind::Join);
  EXPECT_EQ(queue->seen[0].peers, std::vector<endpoint::GossipPeerKey>{id.bytes()});

  // The failure lowers the score to 9 first, so the next partial update would be caught if it
  // raised the score back to 10.
  h.send(CatalogCommand{command::RecordFailure{id}});
  h.send(CatalogCommand{command::PartialUpdate{id, {profile_update::BuildNumber{283}}}});
  entry = h.entry(id);
  EXPECT_EQ(entry->health_score, 9);  // a heartbeat never restores the score
  EXPECT_EQ(logs.with_message("discovered peer via partial update").size(), 1u);
  EXPECT_EQ(queue->seen.size(), 1u);
  auto events = h.events();
  // Two partial updates give two events; the failure between them gives none, as the peer was not
  // evicted.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(test::is_upserted(events[0], id) && test::is_upserted(events[1], id));
}

// An address that holds a key but no socket addresses says nothing about where the peer is, so it
// must not wipe addresses already known. An address that does list some replaces the old one as a
// whole, and the shared address book follows the entry in both cases.
TEST(CatalogActorPartialUpdate, KeyOnlyAddressKeepsKnownAddressesAndFullOneReplacesThem) {
  auto book = std::make_shared<endpoint::AddressBook>();
  NodeCatalogActor actor;
  actor.address_book = book;
  ActorHarness h(std::move(actor));
  const auto id = peer_id(4);
  const auto known = test::ip_addr(id, 9, 5000);
  h.send(CatalogCommand{command::PartialUpdate{id, {profile_update::Addr{known}}}});
  // The book is read directly and not through the actor, so the update has to be handled first.
  h.sync();
  ASSERT_TRUE(book->get(id));
  EXPECT_EQ(book->get(id)->addrs.size(), 1u);
  // A DNS record names the key alone.
  h.send(CatalogCommand{command::PartialUpdate{
      id, {profile_update::Addr{protocol::PeerAddress{id, {}}},
           profile_update::Source{protocol::AddrSource::Dns}}}});
  auto entry = h.entry(id);
  EXPECT_EQ(entry->profile.addr, known);
  // The source changes to Dns although the address that came with it was not taken over; the two
  // updates are applied independently.
  EXPECT_EQ(entry->profile.source, protocol::AddrSource::Dns);
  EXPECT_EQ(book->get(id)->addrs.size(), 1u);
  const auto moved = test::ip_addr(id, 10, 5001);
  h.send(CatalogCommand{command::PartialUpdate{id, {profile_update::Addr{moved}}}});
  EXPECT_EQ(h.entry(id)->profile.addr, moved);
  ASSERT_TRUE(book->get(id));
  EXPECT_EQ(endpoint::to_string(book->get(id)->addrs.at(0)), "127.0.0.10:5001");
  // Forgotten peers leave the address book.
  for (int i = 0; i < 10; ++i) h.send(CatalogCommand{command::RecordFailure{id}});
  // Partial updates left the score at 10, so the ten failures just sent bring it to zero and evict
  // the peer.
  h.sync();
  EXPECT_FALSE(book->get(id));
}

// A second upsert merges into the entry: the name and the mDNS address are replaced, while the
// socket and native addresses missing from the new profile are kept. It carries no round-trip time
// and the default direct path, yet the earlier time and the Relay path remain.
TEST(CatalogActorUpsert, KnownPeerKeepsAddressesItsNewProfileLacksAndItsRtt) {
  ActorHarness h;
  const auto id = peer_id(5);
  auto first = profile_of(id);
  first.socket_addr = test::ip_addr(id, 1, 1);
  first.mdns_addr = test::ip_addr(id, 2, 2);
  first.native_mdns_addr = test::ip_addr(id, 3, 3);
  h.send(upsert(first, RttDuration{0, 1500}, PathType::Relay));
  // This drops the score to 9, so the 10 read at the end proves that an upsert restores full
  // health, unlike a partial update.
  h.send(CatalogCommand{command::RecordFailure{id}});
  auto second = profile_of(id, "renamed");
  second.mdns_addr = test::ip_addr(id, 4, 4);
  h.send(upsert(second));
  auto e = h.entry(id);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->profile.name.as_str(), "renamed");
  EXPECT_EQ(e->profile.socket_addr, first.socket_addr);
  EXPECT_EQ(e->profile.mdns_addr, second.mdns_addr);
  EXPECT_EQ(e->profile.native_mdns_addr, first.native_mdns_addr);
  EXPECT_EQ(e->last_rtt, (RttDuration{0, 1500}));
  EXPECT_EQ(e->path_type, PathType::Relay);
  EXPECT_EQ(e->health_score, 10);
  EXPECT_EQ(h.events().size(), 2u);  // announced for a new and a known peer alike
}

// Finding a peer by mDNS restores its score from 9 to 10 and stores the mDNS address. A peer that
// has a socket address keeps source Local; a new one takes the source that found it.
TEST(CatalogActorMdns, SocketKnownPeerKeepsItsSourceButGainsMdnsAddressAndHealth) {
  ActorHarness h;
  LogCapture logs;
  const auto id = peer_id(6);
  auto p = profile_of(id);
  p.socket_addr = test::ip_addr(id, 1, 7);
  h.send(upsert(p));
  h.send(CatalogCommand{command::RecordFailure{id}});
  h.send(CatalogCommand{command::MdnsDiscovered{id, test::ip_addr(id, 5, 7)}});
  auto e = h.entry(id);
  EXPECT_EQ(e->profile.source, protocol::AddrSource::Local);
  EXPECT_EQ(e->profile.mdns_addr, test::ip_addr(id, 5, 7));
  EXPECT_EQ(e->health_score, 10);
  EXPECT_TRUE(logs.with_message("discovered peer via mDNS").empty());  // known: not logged
  EXPECT_EQ(h.events().size(), 1u);                                   // nor announced

  const auto fresh = peer_id(16);
  h.send(CatalogCommand{command::MdnsDiscovered{fresh, test::ip_addr(fresh, 6, 7)}});
  EXPECT_EQ(h.entry(fresh)->profile.source, protocol::AddrSource::Mdns);
  EXPECT_EQ(logs.with_message("discovered peer via mDNS").size(), 1u);
  // Native mDNS brings a name and a kind along with the address, and the new entry takes all three
  // from the command.
  h.send(CatalogCommand{command::NativeMdnsDiscovered{
      peer_id(17), core::node_name_from_text("lan-box").value(), test::ip_addr(peer_id(17), 7, 7),
      protocol::NodeKind::Zivurerav}});
  auto native = h.entry(peer_id(17));
  EXPECT_EQ(native->profile.name.as_str(), "lan-box");
  EXPECT_EQ(native->profile.kind, protocol::NodeKind::Zivurerav);
  EXPECT_EQ(native->profile.source, protocol::AddrSource::NativeMdns);
  EXPECT_EQ(logs.with_message("discovered peer via native mDNS").size(), 1u);
}

// With room for two, peers 1 and 2 fill the table, 3 and 4 are dropped, and 5 still gets in
// because it has a socket address. The cap applies to new entries alone, so peer 1 can be updated
// while the table is over its limit.
TEST(CatalogActorCap, FullTableDropsNewPeersExceptThoseOfThisMachine) {
  NodeCatalogActor actor;
  actor.max_peers = 2;
  ActorHarness h(std::move(actor));
  LogCapture logs;
  h.send(upsert(profile_of(peer_id(1))));
  // An empty list of updates is enough to add a peer; the id alone makes the entry.
  h.send(CatalogCommand{command::PartialUpdate{peer_id(2), {}}});
  h.send(CatalogCommand{command::PartialUpdate{peer_id(3), {}}});
  h.send(CatalogCommand{command::MdnsDiscovered{peer_id(4), test::ip_addr(peer_id(4), 1, 1)}});
  auto local = profile_of(peer_id(5));
  local.socket_addr = test::ip_addr(peer_id(5), 1, 9);
  h.send(upsert(local));
  h.send(CatalogCommand{command::PartialUpdate{peer_id(1), {profile_update::BuildNumber{9}}}});
  EXPECT_FALSE(h.entry(peer_id(3)));
  EXPECT_FALSE(h.entry(peer_id(4)));
  EXPECT_TRUE(h.entry(peer_id(5)));
  EXPECT_EQ(h.entry(peer_id(1))->profile.build_number, 9u);  // known peers still update
  auto dropped = logs.with_message("peer table full, new peer dropped");
  // One line each for peers 3 and 4, at Debug level. The local peer and the update of peer 1 must
  // add none.
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0].level, LogLevel::Debug);
  EXPECT_EQ(kMaxPeers, 4096u);
}

// The gossip layer is created stalled, so its command queue fills and stays full. The actor must
// treat a full queue as a logged failure and go on, since waiting for room would leave the
// questions at the end unanswered.
TEST(CatalogActorGossip, StalledLayerLeavesEveryOtherCommandServed) {
  ActorHarness h;
  auto network = endpoint::InMemoryGossipNetwork::create();
  auto layer = network->layer(h.rt->executor(), peer_id(100).bytes(), {.stalled = true});
  auto sub = layer->subscribe(endpoint::gossip_topic_from_name("t"), {}).value();
  h.send(CatalogCommand{command::SetGossipSender{sub.sender}});
  LogCapture logs;
  // 100 new peers: 64 joins fill the layer's queue, the rest are refused on the spot.
  for (std::uint8_t i = 1; i <= 100; ++i) {
    h.send(CatalogCommand{command::PartialUpdate{peer_id(i), {}}});
  }
  // The joins have filled the queue by now, so the heartbeat and every join of the refresh are
  // refused as well.
  h.send(CatalogCommand{command::BroadcastHeartbeat{{1, 2, 3}}});
  h.send(CatalogCommand{command::GossipRefresh{}});
  // Then more questions than the command channel holds, each answered.
  for (int i = 0; i < 300; ++i) {
    auto peers = h.ask<std::vector<protocol::NodeProfile>>(
        [](auto reply) { return CatalogCommand{command::ListPeers{std::move(reply)}}; });
    // All 100 peers are listed, including the 36 whose join was refused: a failed join does not
    // take a peer out of the table.
    ASSERT_EQ(peers.size(), 100u);
  }
  auto refused = logs.with_message("failed to add peer to gossip swarm");
  // 100 joins minus the 64 that fit in the queue leaves 36 refusals.
  ASSERT_EQ(refused.size(), 36u);
  EXPECT_EQ(refused[0].level, LogLevel::Warn);
  EXPECT_EQ(refused[0].text("error"), "gossip command queue full");
  EXPECT_EQ(logs.with_message("failed to broadcast heartbeat").size(), 1u);
  // No peer was reported as a neighbour, so the refresh tries all 100, and each try meets the full
  // queue.
  EXPECT_EQ(logs.with_message("gossip refresh: failed to join peer").size(), 100u);
  ASSERT_EQ(logs.with_message("gossip refresh: re-joined non-neighbor peers").size(), 1u);
}

// The recording queue accepts each command and keeps its failure callback, so the test decides
// when a command fails. Failures that arrive long after the hand-off must still be logged, with
// the message that belongs to the command.
TEST(CatalogActorGossip, LateFailuresAreLoggedAndNeighboursAreSkipped) {
  auto queue = std::make_shared<test::RecordingGossipQueue>();
  ActorHarness h;
  LogCapture logs;
  h.send(CatalogCommand{command::BroadcastHeartbeat{{9}}});  // no sender yet: dropped quietly
  h.send(CatalogCommand{command::GossipRefresh{}});
  h.sync();
  EXPECT_EQ(catalog_lines(logs), 0u);
  h.send(CatalogCommand{command::SetGossipSender{endpoint::GossipSender(queue)}});
  h.send(upsert(profile_of(peer_id(1))));
  h.send(upsert(profile_of(peer_id(2))));
  h.send(CatalogCommand{command::BroadcastHeartbeat{{9}}});
  h.sync();
  // The order is join of peer 1, join of peer 2, heartbeat, so indexes 0 and 2 below are one
  // command of each kind.
  ASSERT_EQ(queue->seen.size(), 3u);
  queue->seen[0].on_failure(endpoint::GossipError{"dial refused"});
  queue->seen[2].on_failure(endpoint::GossipError{"no neighbours"});
  auto add = logs.with_message("failed to add peer to gossip swarm");
  ASSERT_EQ(add.size(), 1u);
  EXPECT_EQ(add[0].text("error"), "dial refused");
  EXPECT_EQ(logs.with_message("failed to broadcast heartbeat").size(), 1u);

  // With both peers marked as neighbours the refresh has nobody left to join: it sends no command
  // and logs no summary.
  h.send(CatalogCommand{command::NeighborUp{peer_id(1).bytes()}});
  h.send(CatalogCommand{command::NeighborUp{peer_id(2).bytes()}});
  h.send(CatalogCommand{command::GossipRefresh{}});
  h.sync();
  EXPECT_EQ(queue->seen.size(), 3u);
  EXPECT_TRUE(logs.with_message("gossip refresh: re-joined non-neighbor peers").empty());
  EXPECT_EQ(logs.with_message("gossip neighbor up").size(), 2u);
  // Taking peer 2 out of the neighbours makes it the one peer that the next refresh joins, which
  // shows that the set is read anew at each refresh.
  h.send(CatalogCommand{command::NeighborDown{peer_id(2).bytes()}});
  h.send(CatalogCommand{command::GossipRefresh{}});
  h.sync();
  ASSERT_EQ(queue->seen.size(), 4u);
  EXPECT_EQ(queue->seen[3].peers, std::vector<endpoint::GossipPeerKey>{peer_id(2).bytes()});
  auto rejoined = logs.with_message("gossip refresh: re-joined non-neighbor peers");
  ASSERT_EQ(rejoined.size(), 1u);
}

// Status updates change the local profile as long as its role is host. With another role the page
// count and workspace name are ignored, and the whole profile must stay equal to what it was. The
// address in the reply comes from the watcher.
TEST(CatalogActorLocal, StatusUpdatesApplyToHostsOnlyAndTheWatcherFillsTheAddress) {
  const auto own = peer_id(50);
  NodeCatalogActor actor;
  actor.local_profile = profile_of(own, "self");
  actor.address_watcher = [own] { return test::ip_addr(own, 1, 4433); };
  ActorHarness h(std::move(actor));
  h.send(CatalogCommand{command::UpdateLocalStatus{local_status::PageCount{42}}});
  h.send(CatalogCommand{command::UpdateLocalStatus{local_status::WorkspaceCounts{3, 2}}});
  h.send(CatalogCommand{command::UpdateLocalStatus{local_status::Name{"New Name"}}});
  auto p = h.local_profile();
  EXPECT_EQ(p.addr, test::ip_addr(own, 1, 4433));
  ASSERT_NE(p.role_state.host(), nullptr);
  EXPECT_EQ(p.role_state.host()->page_count, 42u);
  EXPECT_EQ(p.role_state.host()->hosted_workspace_count, 3u);
  EXPECT_EQ(p.role_state.host()->loaded_workspace_count, 2u);
  // The name is normalised on the way in: "New Name" becomes "new-name".
  EXPECT_EQ(p.name.as_str(), "new-name");

  NodeCatalogActor custodian;
  custodian.local_profile = profile_of(own, "vault");
  custodian.local_profile.role_state.value = protocol::ZivureravRoleState{};
  ActorHarness c(std::move(custodian));
  // The profile is read through the actor before and after, so both sides of the comparison have
  // passed through the same steps, the watcher's included.
  const auto before = c.local_profile();
  c.send(CatalogCommand{command::UpdateLocalStatus{local_status::PageCount{42}}});
  c.send(CatalogCommand{command::UpdateLocalStatus{local_status::HostWorkspaceName{"x"}}});
  EXPECT_EQ(c.local_profile(), before);
}

// Closing the sender must not discard work: the five upserts and the question queued before it are
// still handled, and then the actor ends by itself.
TEST(CatalogActorLifecycle, EndsAfterQueuedCommandsOnceEverySenderIsGone) {
  ActorHarness h;
  LogCapture logs;
  for (std::uint8_t i = 1; i <= 5; ++i) h.send(upsert(profile_of(peer_id(i))));
  auto [reply, rx] = runtime::make_oneshot<std::vector<NodeEntry>>();
  h.send(CatalogCommand{command::ListEntries{std::move(reply)}});
  h.close();
  auto got = h.rt->block_on(rx.recv());
  // Two layers are checked: the result of block_on, then the value received, which would be
  // missing if the actor had ended without replying.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->size(), 5u);
  // Let the actor notice that its channel has ended.
  for (int i = 0; i < 100 && !logs.contains(LogLevel::Debug, "node catalog actor exiting"); ++i) {
    (void)h.rt->block_on([]() -> asio::awaitable<void> { co_return; }());
  }
  // Each empty coroutine above gives the executor a turn. The bound of 100 makes an actor that
  // never ends fail here and not hang the test.
  EXPECT_TRUE(logs.contains(LogLevel::Debug, "node catalog actor exiting"));
}

}  // namespace
}  // namespace zinq::node_catalog
