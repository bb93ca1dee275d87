// The heartbeat publisher and the gossip receiver against a scripted gossip stream and a
// command channel the test reads: only heartbeats signed by the key in their `addr` are passed
// on, each sender's `seq` must grow, evicted senders are forgotten, the table of senders is
// capped, an uptime reaching before the earliest instant drops the heartbeat, and the
// publisher's first heartbeat is `seq` 1, signed by the node.

#include <gtest/gtest.h>

#include <deque>
#include <limits>

#include "actor_support.hpp"
#include "heartbeat_support.hpp"
#include <zinq/node_catalog/heartbeat.hpp>

namespace zinq::node_catalog {
namespace {

using namespace std::chrono_literals;
using test::forged_heartbeat;
using test::heartbeat_of;
using test::identity_of;
using test::signed_heartbeat;

// Hands out the scripted events in order, one per call, and answers each call after the last one
// with End. A receiver loop reading it therefore finishes by itself instead of waiting for more
// gossip, which lets a test run the loop to completion.
class ScriptedEvents final : public endpoint::GossipEvents {
 public:
  explicit ScriptedEvents(std::vector<endpoint::GossipEvent> events)
      : events_(events.begin(), events.end()) {}
  asio::awaitable<endpoint::GossipEvent> next() override {
    if (events_.empty()) co_return endpoint::GossipEvent{endpoint::gossip_event::End{}};
    auto e = std::move(events_.front());
    events_.pop_front();
    co_return e;
  }

 private:
  std::deque<endpoint::GossipEvent> events_;
};

// Wraps raw bytes as a received gossip message and leaves its other field at the default, so what
// a test proves about the sender rests on the signed bytes alone.
endpoint::GossipEvent message(std::vector<std::uint8_t> bytes) {
  return endpoint::gossip_event::Received{std::move(bytes), {}};
}

// The receiver and the publisher both get this fixed instant as their clock, so an uptime turned
// into a start time can be turned back exactly.
const protocol::Instant kNow = protocol::Instant(std::chrono::sys_days{2026y / 12 / 20});

// The receiver's commands sorted by kind. Order is kept within a list but lost between lists.
struct Received {
  std::vector<command::PartialUpdate> updates;
  std::vector<core::Ed25519PublicKey> ups, downs;
};

// Runs the receiver over the whole script and only then reads the channel. Nobody takes commands
// while it runs, so a script has to produce no more than the 1024 the channel holds. Passing
// `seqs` lets the caller inspect the table afterwards or carry it into a second run.
Received run_receiver(std::vector<endpoint::GossipEvent> script,
                      std::shared_ptr<HeartbeatSeqTable> seqs = nullptr) {
  auto rt = runtime::Runtime::current_thread();
  auto [tx, rx] = runtime::make_channel<CatalogCommand>(1024);
  HeartbeatReceiverOptions options;
  options.seqs = std::move(seqs);
  options.now = [] { return kNow; };
  (void)rt->block_on(run_gossip_receiver(std::make_unique<ScriptedEvents>(std::move(script)), tx,
                                         std::move(options)));
  Received out;
  // Drains what is queued without waiting. A command of another kind than these three is dropped
  // here without failing the test.
  while (auto c = rx.try_recv()) {
    if (auto* u = std::get_if<command::PartialUpdate>(&*c)) out.updates.push_back(std::move(*u));
    if (auto* up = std::get_if<command::NeighborUp>(&*c)) out.ups.push_back(up->key);
    if (auto* down = std::get_if<command::NeighborDown>(&*c)) out.downs.push_back(down->key);
  }
  return out;
}

// Recovers each passed heartbeat's uptime as `kNow` minus its `UpSince`: an uptime of 102 becomes
// a start 102 seconds before `kNow` and reads back as 102. An update without `UpSince` adds
// nothing to the list.
std::vector<std::uint64_t> uptimes_passed(const Received& r) {
  std::vector<std::uint64_t> out;
  for (const auto& u : r.updates) {
    for (const auto& field : u.updates) {
      if (auto* since = std::get_if<profile_update::UpSince>(&field)) {
        out.push_back(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(kNow - since->up_since).count()));
      }
    }
  }
  return out;
}

TEST(GossipReceiver, PassesOnlySignedNewerHeartbeatsOfTheirOwnKey) {
  const auto a = identity_of(1);
  const auto b = identity_of(2);
  // Each heartbeat carries its own uptime so the test can tell which ones were passed on.
  auto hb = [&](std::uint64_t seq, std::uint64_t marker) {
    auto h = heartbeat_of(a, seq);
    h.uptime_secs = marker;
    return h;
  };
  // One flipped bit in the middle of otherwise valid bytes has to be enough to lose the message.
  auto flipped = signed_heartbeat(hb(5, 105), a);
  flipped[flipped.size() / 2] ^= 0x01;
  // Here only the last byte is altered. The broken and forged messages carry seq 5, 6 and 9, all
  // above the seq 3 sent later, so seq 3 passes only if a rejected message leaves a's entry in the
  // table untouched.
  auto flipped_sig = signed_heartbeat(hb(6, 106), a);
  flipped_sig.back() ^= 0x80;
  const std::vector<endpoint::GossipEvent> script{
      endpoint::gossip_event::NeighborUp{b.public_key()},
      message(signed_heartbeat(hb(2, 102), a)),
      message(signed_heartbeat(hb(2, 202), a)),    // the same seq again
      message(signed_heartbeat(hb(1, 101), a)),    // an older seq replayed
      message(forged_heartbeat(hb(9, 109), b)),    // a's addr, b's signature
      message(flipped),
      message(flipped_sig),
      message(signed_heartbeat(heartbeat_of(b, 0), b)),  // seq 0 is never newer
      message({0xa0}),
      endpoint::gossip_event::Lagged{3},
      endpoint::gossip_event::Error{endpoint::GossipError{"boom"}},
      message(signed_heartbeat(hb(3, 103), a)),
      endpoint::gossip_event::NeighborDown{b.public_key()},
  };
  // No table is passed, so this run starts with no memory of earlier senders.
  auto got = run_receiver(script);
  // Markers 102 and 103 belong to a's seq 2 and seq 3. Lag, a stream error and undecodable bytes
  // stand between them in the script, so 103 also shows that none of these ends the loop.
  EXPECT_EQ(uptimes_passed(got), (std::vector<std::uint64_t>{102, 103}));
  for (const auto& u : got.updates) EXPECT_EQ(u.node_id, a.node_id());
  EXPECT_EQ(got.ups, std::vector<core::Ed25519PublicKey>{b.public_key()});
  EXPECT_EQ(got.downs, std::vector<core::Ed25519PublicKey>{b.public_key()});
}

TEST(GossipReceiver, UpdatesInOrderAndTheUptimeThatCannotBeSubtracted) {
  const auto a = identity_of(1);
  struct Row {
    std::optional<std::string> region;
    std::uint64_t uptime;
    std::optional<std::size_t> updates;  // none: dropped
  };
  // Nanoseconds from the earliest instant to now, counted without overflow.
  const std::uint64_t since_min =
      static_cast<std::uint64_t>(kNow.time_since_epoch().count()) -
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min());
  // Division rounds down, so `limit` is the largest whole number of seconds that can be taken from
  // `kNow` without passing the earliest instant. With these values it is 1,797,724,800 +
  // 9,223,372,036 = 11,021,096,836, and one second more has to be refused.
  const std::uint64_t limit = since_min / 1'000'000'000;
  // A region that is not recognised costs only the region update, leaving four, while an uptime
  // out of range costs the whole heartbeat.
  const std::vector<Row> rows{
      {"AMS", 10, 5},
      {"nowhere", 10, 4},
      {std::nullopt, 0, 4},
      {std::nullopt, limit, 4},
      {std::nullopt, limit + 1, std::nullopt},
      {std::nullopt, std::numeric_limits<std::uint64_t>::max(), std::nullopt},
  };
  for (const auto& row : rows) {
    auto h = heartbeat_of(a, 1, row.region);
    h.uptime_secs = row.uptime;
    auto updates = heartbeat_to_profile_updates(h, kNow);
    ASSERT_EQ(updates.has_value(), row.updates.has_value()) << row.uptime;
    if (!updates) continue;
    ASSERT_EQ(updates->size(), *row.updates);
    // The order is fixed: address, kind, reachability, start time, then the region if there is
    // one. The indexes below depend on it.
    EXPECT_TRUE(std::holds_alternative<profile_update::Addr>((*updates)[0]));
    EXPECT_TRUE(std::holds_alternative<profile_update::Kind>((*updates)[1]));
    EXPECT_TRUE(std::holds_alternative<profile_update::Reachable>((*updates)[2]));
    EXPECT_EQ(std::get<profile_update::UpSince>((*updates)[3]).up_since,
              kNow - std::chrono::seconds(row.uptime));
    if (*row.updates == 5) {
      // The heartbeat said "AMS", so the code is lowercased on the way.
      EXPECT_EQ(std::get<profile_update::Region>((*updates)[4]).region.code, "ams");
    }
  }
  // The receiver stays up past a heartbeat it cannot place in time.
  auto far = heartbeat_of(a, 1);
  far.uptime_secs = std::numeric_limits<std::uint64_t>::max();
  auto got = run_receiver({message(signed_heartbeat(far, a)),
                           message(signed_heartbeat(heartbeat_of(a, 2), a))});
  // Only the second heartbeat arrives, with the uptime of 60 that `heartbeat_of` fills in.
  EXPECT_EQ(uptimes_passed(got), std::vector<std::uint64_t>{60});
}

TEST(GossipReceiver, ForgetsEvictedSendersAndCapsItsTable) {
  // Room for two senders, so the third distinct one meets a full table.
  auto seqs = std::make_shared<HeartbeatSeqTable>(2);
  const auto a = identity_of(1), b = identity_of(2), c = identity_of(3);
  auto got = run_receiver({message(signed_heartbeat(heartbeat_of(a, 7), a)),
                           message(signed_heartbeat(heartbeat_of(b, 7), b)),
                           message(signed_heartbeat(heartbeat_of(c, 7), c))},
                          seqs);
  ASSERT_EQ(got.updates.size(), 2u);  // c found the table full
  EXPECT_EQ(seqs->size(), 2u);
  seqs->forget(a.node_id());
  // `retain` drops senders that are not listed but adds none. After a is forgotten only b is left,
  // since c never got in, hence a size of 1.
  seqs->retain({b.public_key(), c.public_key()});
  EXPECT_EQ(seqs->size(), 1u);
  // A forgotten sender starts afresh; one still known does not.
  got = run_receiver({message(signed_heartbeat(heartbeat_of(a, 1), a)),
                      message(signed_heartbeat(heartbeat_of(b, 1), b))},
                     seqs);
  // Both send seq 1 after an earlier 7. It counts as new for a, whose entry is gone, and as old
  // for b.
  ASSERT_EQ(got.updates.size(), 1u);
  EXPECT_EQ(got.updates[0].node_id, a.node_id());
}

TEST(GossipReceiver, EvictionsReachTheTableThroughTheCatalog) {
  test::ActorHarness h;
  auto events = runtime::BroadcastSender<PeerEvent>(kPeerEventCapacity);
  auto catalog = make_node_catalog(h.sender(), events);
  auto seqs = std::make_shared<HeartbeatSeqTable>(8);
  const auto a = identity_of(1);
  // Puts a in the table directly, so there is something for the eviction to remove.
  ASSERT_EQ(seqs->admit(a.node_id(), 4), HeartbeatSeqTable::Verdict::Newer);
  runtime::spawn_detached(h.rt->executor(), follow_evictions(catalog, seqs));
  // Gives the follower a turn to subscribe before the event is sent.
  h.sync();
  events.send(PeerEvent{peer_event::Evicted{a.node_id()}});
  // The eviction crosses several tasks, so the test gives them up to 100 turns and stops early
  // once the table is empty. If it never empties, the check below fails instead of the test
  // hanging.
  for (int i = 0; i < 100 && seqs->size() != 0; ++i) h.sync();
  EXPECT_EQ(seqs->size(), 0u);
}

TEST(HeartbeatPublisher, FirstRoundIsSeqOneSignedByTheNode) {
  auto rt = runtime::Runtime::current_thread();
  const auto me = std::make_shared<const node_identity::Identity>(identity_of(4));
  auto [tx, rx] = runtime::make_channel<CatalogCommand>(4);
  std::vector<Clock::duration> naps;
  // Returns at once and notes the requested duration, so the publisher's rounds follow each other
  // without real waiting.
  Sleep sleep = [&naps](Clock::duration d) -> asio::awaitable<void> {
    naps.push_back(d);
    co_return;
  };
  auto profile = test::profile_of(me->node_id());
  profile.up_since = kNow - 90s;
  // Plays the catalog's part: answers each request for the local profile and collects heartbeats
  // until it has two. Closing the channel afterwards keeps the publisher from queueing more.
  auto actor = [&]() -> asio::awaitable<std::vector<std::vector<std::uint8_t>>> {
    std::vector<std::vector<std::uint8_t>> sent;
    while (sent.size() < 2) {
      auto c = co_await rx.recv();
      if (!c) break;
      if (auto* ask = std::get_if<command::GetLocalProfile>(&*c)) {
        (void)std::move(ask->reply).send(profile);
      }
      if (auto* b = std::get_if<command::BroadcastHeartbeat>(&*c)) sent.push_back(b->bytes);
    }
    rx.close();
    co_return sent;
  };
  runtime::spawn_detached(rt->executor(),
                          run_heartbeat_publisher(tx, me, sleep, kHeartbeatPeriod,
                                                  [] { return kNow; }));
  auto sent = rt->block_on(actor()).value();
  ASSERT_EQ(sent.size(), 2u);
  for (std::uint64_t i = 0; i < 2; ++i) {
    auto hb = protocol::decode_heartbeat(sent[i]).value();
    // Seq counts 1, 2, while the uptime is 90 both times because the clock stands still at `kNow`
    // and the profile started 90 seconds earlier.
    EXPECT_EQ(hb.seq, i + 1);
    EXPECT_EQ(hb.addr.id, me->node_id());
    EXPECT_EQ(hb.uptime_secs, 90u);
    EXPECT_FALSE(hb.region.has_value());
  }
  EXPECT_EQ(naps.front(), Clock::duration(kHeartbeatPeriod));
}

}  // namespace
}  // namespace zinq::node_catalog
