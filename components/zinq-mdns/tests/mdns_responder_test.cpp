// The responder's cache and answers, fed packets directly with the time given: no socket, so
// these run anywhere.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "mdns_packet.hpp"
#include "mdns_responder.hpp"
#include "zinq/security/curve25519.hpp"
#include "zinq/security/secret.hpp"

// A namespace of its own: the test sources may be compiled as one.
namespace zinq::mdns::responder_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = MdnsResponder::Clock;

// Derives the id from a fresh random secret, so the bytes are a real ed25519 public key and every
// call gives another peer.
core::NodeId new_node() {
  return core::node_id_from_bytes(security::ed25519_public_key(security::Secret32::random()))
      .value();
}

// Serves as the address in every peer's announcement and, with prefix 8, as the one subnet the
// fixture's responder is joined to.
const auto kLo = asio::ip::address_v4::loopback();

endpoint::EndpointInfo info_of(const core::NodeId& id, std::uint16_t port,
                               std::optional<std::string> data) {
  return {endpoint::EndpointAddr{id, {endpoint::SocketAddr(kLo, port)}}, std::move(data)};
}

// Takes the node id from the info itself, so the instance name in the packet and the info expected
// back cannot drift apart.
DnsMessage announced(const endpoint::EndpointInfo& info) {
  return announcement(info.addr.id, info, {kLo}, false);
}

// The responder gets a node id of its own, so no announced peer is mistaken for it. Its event
// callback drops everything, because the tests read the events that take_records and sweep_at
// return.
struct Fixture {
  asio::io_context io;  // never run: nothing here goes through the socket
  std::shared_ptr<MdnsResponder> responder = std::make_shared<MdnsResponder>(
      io.get_executor(), new_node(), MdnsNetwork{{asio::ip::network_v4(kLo, 8)}, kMdnsPort},
      [](const MdnsEvent&) {});
  // Every time handed to the responder is an offset from this one reading, so expiry after minutes
  // is tested without waiting.
  const Clock::time_point t0 = Clock::now();
};

// A whole list rather than one event: comparing against it also proves that nothing else was
// reported.
std::vector<MdnsEvent> discovered(const endpoint::EndpointInfo& info) {
  return {MdnsDiscovered{info}};
}
std::vector<MdnsEvent> expired(const core::NodeId& id) { return {MdnsExpired{id}}; }

TEST(MdnsResponder, OnlySendersWithinAJoinedSubnetAreHeard) {
  const std::vector<asio::ip::network_v4> joined = {
      asio::ip::make_network_v4("192.168.1.5/24"), asio::ip::make_network_v4("10.0.0.1/8")};
  // The last row is an IPv6 address that wraps one from the first subnet. It is still refused, so
  // mapped addresses are not unwrapped before the check.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"192.168.1.5", true}, {"192.168.1.200", true}, {"10.255.0.3", true},
      {"192.168.2.5", false}, {"127.0.0.1", false}, {"8.8.8.8", false}, {"::1", false},
      {"::ffff:192.168.1.7", false}};
  for (const auto& [from, heard] : cases) {
    EXPECT_EQ(from_joined_subnet(asio::ip::make_address(from), joined), heard) << from;
  }
  EXPECT_FALSE(from_joined_subnet(asio::ip::make_address("192.168.1.5"), {}));
}

TEST(MdnsResponder, APeerLivesAsLongAsItsSrvRecordAndIsAskedForAgainBeforeThen) {
  Fixture f;
  const auto info = info_of(new_node(), 5000, "role=node,did=p,v=1");
  EXPECT_EQ(f.responder->take_records(announced(info), f.t0), discovered(info));

  // One second short of the refresh point, so neither a query nor an expiry is due.
  auto swept = f.responder->sweep_at(f.t0 + seconds(95));
  EXPECT_TRUE(swept.events.empty());
  EXPECT_FALSE(swept.query);
  EXPECT_TRUE(f.responder->sweep_at(f.t0 + seconds(96)).query);  // 80 % of 120 s
  EXPECT_FALSE(f.responder->sweep_at(f.t0 + seconds(97)).query);  // asked once
  // The longer-lived pointer and text records do not keep a peer that stopped answering.
  swept = f.responder->sweep_at(f.t0 + seconds(120));
  EXPECT_EQ(swept.events, expired(info.addr.id));

  // A peer that answers stays, and is asked again before its new expiry.
  EXPECT_EQ(f.responder->take_records(announced(info), f.t0), discovered(info));
  // The same data again raises no event but restarts both times: the refresh query moves to 100 +
  // 96 = 196 s and the expiry to 100 + 120 = 220 s.
  EXPECT_TRUE(f.responder->take_records(announced(info), f.t0 + seconds(100)).empty());
  // Past the first expiry at 120 s, which the second answer has replaced.
  EXPECT_TRUE(f.responder->sweep_at(f.t0 + seconds(130)).events.empty());
  EXPECT_TRUE(f.responder->sweep_at(f.t0 + seconds(196)).query);
  EXPECT_EQ(f.responder->sweep_at(f.t0 + seconds(220)).events, expired(info.addr.id));
}

TEST(MdnsResponder, TheCacheTakesOnlyNodeNamesUpToItsLimitAndNoLongerThanTheServiceTtl) {
  Fixture f;
  // Names that are no node key take no place in the cache.
  for (int i = 0; i < static_cast<int>(kMaxPeers) + 10; ++i) {
    // The loop sends ten more names than the cache has places. Had they taken any, the real peers
    // further down would not all fit.
    const std::string instance = "peer" + std::to_string(i) + "." + std::string(kServiceType);
    DnsMessage junk;
    junk.flags = kFlagResponse;
    junk.answers.push_back({std::string(kServiceType), kTypePtr, kClassIn, 100,
                            PtrData{instance}});
    junk.answers.push_back({instance, kTypeSrv, kClassIn, 100, SrvData{0, 0, 1, "h.local"}});
    junk.answers.push_back({instance, kTypeTxt, kClassIn, 100, TxtData{{"user-data=x"}}});
    EXPECT_TRUE(f.responder->take_records(junk, f.t0).empty());
  }
  // A sender's TTL is cut to the service's.
  const auto first = info_of(new_node(), 5000, std::nullopt);
  auto forever = announced(first);
  // The largest 32-bit TTL, about 136 years, set on every record including the service record that
  // decides the peer's life.
  for (auto& r : forever.answers) r.ttl = 0xffffffffu;
  EXPECT_EQ(f.responder->take_records(forever, f.t0), discovered(first));
  // The cache stops growing at its limit.
  for (std::size_t i = 1; i < kMaxPeers; ++i) {
    // The count starts at 1 because `first` already holds a place. The check is an ASSERT since
    // the totals below mean nothing if one of these peers is missing.
    const auto info = info_of(new_node(), 5000, std::nullopt);
    ASSERT_EQ(f.responder->take_records(announced(info), f.t0), discovered(info));
  }
  const auto one_too_many = info_of(new_node(), 5000, std::nullopt);
  // A full cache turns the newcomer away without an event; it does not evict a peer it already
  // knows.
  EXPECT_TRUE(f.responder->take_records(announced(one_too_many), f.t0).empty());

  // The ordinary peers all end here, while `first` stays because its TTL was cut only to the
  // longer service TTL. The next sweep finds it alone.
  EXPECT_EQ(f.responder->sweep_at(f.t0 + seconds(kHostTtl)).events.size(), kMaxPeers - 1);
  EXPECT_EQ(f.responder->sweep_at(f.t0 + seconds(kServiceTtl)).events, expired(first.addr.id));
}

TEST(MdnsResponder, TheGroupGetsAtMostOneAnswerASecondAndOneShotQueriesAlwaysOne) {
  Fixture f;
  DnsMessage query;
  // Any value but zero will do; it lets the unicast reply show that it repeats the id.
  query.id = 7;
  query.questions.push_back({std::string(kServiceType), kTypePtr, kClassIn});
  // Only the source port tells the two askers apart: the mDNS port marks a member of the group,
  // any other port a one-shot query that must be answered directly.
  const asio::ip::udp::endpoint group_peer(kLo, kMdnsPort);
  const asio::ip::udp::endpoint one_shot(kLo, 40000);
  // This must not start the one-second interval, as the answer expected below is for the same
  // instant.
  EXPECT_FALSE(f.responder->reply_to(query, group_peer, f.t0));  // nothing published yet
  f.responder->publish(info_of(new_node(), 4242, "role=node,did=x,v=1"));

  auto first = f.responder->reply_to(query, group_peer, f.t0);
  ASSERT_TRUE(first);
  // No unicast target means that the answer goes to the group.
  EXPECT_FALSE(first->unicast_to);
  EXPECT_FALSE(f.responder->reply_to(query, group_peer, f.t0 + milliseconds(999)));
  // Asked at the very moment the group is refused, so one-shot answers do not pass through the
  // limit.
  auto unicast = f.responder->reply_to(query, one_shot, f.t0 + milliseconds(999));
  ASSERT_TRUE(unicast);
  EXPECT_EQ(unicast->unicast_to, one_shot);
  EXPECT_EQ(unicast->message.id, 7);
  // The interval runs from the group answer at t0; neither the refused query nor the unicast
  // answer at 999 ms has pushed it back.
  EXPECT_TRUE(f.responder->reply_to(query, group_peer, f.t0 + seconds(1)));
}

TEST(MdnsResponder, EachTxtRecordSaysTheWholeUserDataAndOneWithTtlZeroIsAGoodbye) {
  Fixture f;
  const auto info = info_of(new_node(), 5000, "role=node,did=p,v=1");
  EXPECT_EQ(f.responder->take_records(announced(info), f.t0), discovered(info));
  const auto instance = instance_name(info.addr.id);

  // A text record on its own, without pointer or service record: it is matched to the cached peer
  // by its instance name alone.
  DnsMessage txt;
  txt.flags = kFlagResponse;
  txt.answers.push_back({instance, kTypeTxt, kClassIn, 4500, TxtData{{""}}});
  auto without = info;
  without.user_data.reset();
  // The record has no user-data entry, so the old data is dropped, not kept. The peer is reported
  // again with its address unchanged.
  EXPECT_EQ(f.responder->take_records(txt, f.t0 + seconds(1)), discovered(without));

  txt.answers.front().ttl = 0;
  // The peer goes at once and without a sweep, although its service record would have lasted until
  // 120 s.
  EXPECT_EQ(f.responder->take_records(txt, f.t0 + seconds(2)), expired(info.addr.id));
}

}  // namespace
}  // namespace zinq::mdns::responder_test
