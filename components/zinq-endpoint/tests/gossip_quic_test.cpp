// The gossip layer on real endpoints on 127.0.0.1: a line of three nodes passes a broadcast
// from one end to the other exactly once each (the middle node floods it on, nobody gets it
// back), a message above 4 KiB is refused through its report, a stream of bad frames drops
// the neighbour, and a closed neighbour is reported down. Also the connection's selected path.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "zinq/endpoint/address_book.hpp"
#include "zinq/endpoint/gossip_quic.hpp"
#include "zinq/runtime/runtime.hpp"
#include "zinq/runtime/time.hpp"

namespace zinq::endpoint {
namespace {

const GossipTopicId kQuicTopic = gossip_topic_from_name("zinq-peer-heartbeat-v1");

struct Node {
  Endpoint ep;
  std::shared_ptr<QuicGossip> gossip;
  GossipSubscription sub;
};

Node make_node(runtime::Runtime& rt) {
  auto ep = Endpoint::bind(rt.executor(), testing::loopback_options()).value();
  auto gossip = QuicGossip::create(ep);
  ep.register_handler(kGossipAlpn, gossip->handler());
  auto sub = gossip->subscribe(kQuicTopic, {}).value();
  return Node{ep, gossip, std::move(sub)};
}

void know(Node& a, const Node& b) { a.ep.address_book().add(testing::dial_addr(b.ep)); }

// The next event that is not an error (failed dials of the other side's duplicate are).
GossipEvent next_event(runtime::Runtime& rt, GossipEvents& events) {
  for (;;) {
    auto got = rt.block_on(events.next()).value();
    if (!std::holds_alternative<gossip_event::Error>(got)) return got;
  }
}

GossipPeerKey key_of(const Node& n) { return n.ep.node_id().bytes(); }

TEST(QuicGossip, FloodsOnceAlongALineAndReportsNeighbourDown) {
  runtime::Runtime rt(2);
  auto a = make_node(rt);
  auto b = make_node(rt);
  auto c = make_node(rt);
  know(a, b);
  know(c, b);
  ASSERT_TRUE(a.sub.sender.join_peers({key_of(b)}));
  ASSERT_TRUE(c.sub.sender.join_peers({key_of(b)}));
  // b sees two neighbours come up; a and c one each.
  std::set<GossipPeerKey> up;
  while (up.size() < 2) {
    auto e = next_event(rt, *b.sub.events);
    ASSERT_TRUE(std::holds_alternative<gossip_event::NeighborUp>(e));
    up.insert(std::get<gossip_event::NeighborUp>(e).peer);
  }
  EXPECT_TRUE(std::holds_alternative<gossip_event::NeighborUp>(next_event(rt, *a.sub.events)));
  EXPECT_TRUE(std::holds_alternative<gossip_event::NeighborUp>(next_event(rt, *c.sub.events)));

  ASSERT_TRUE(a.sub.sender.broadcast({1, 2, 3}));
  ASSERT_TRUE(c.sub.sender.broadcast({4, 5}));
  // b gets both from their senders; a gets c's through b, and c gets a's through b.
  std::map<std::vector<std::uint8_t>, GossipPeerKey> at_b;
  while (at_b.size() < 2) {
    auto e = next_event(rt, *b.sub.events);
    auto& r = std::get<gossip_event::Received>(e);
    EXPECT_TRUE(at_b.emplace(r.content, r.delivered_from).second);
  }
  EXPECT_EQ(at_b.at({1, 2, 3}), key_of(a));
  EXPECT_EQ(at_b.at({4, 5}), key_of(c));
  auto at_a = std::get<gossip_event::Received>(next_event(rt, *a.sub.events));
  EXPECT_EQ(at_a.content, (std::vector<std::uint8_t>{4, 5}));
  EXPECT_EQ(at_a.delivered_from, key_of(b));
  auto at_c = std::get<gossip_event::Received>(next_event(rt, *c.sub.events));
  EXPECT_EQ(at_c.content, (std::vector<std::uint8_t>{1, 2, 3}));

  // A marker sent after: nothing else arrived before it (no copy came back to its sender).
  ASSERT_TRUE(b.sub.sender.broadcast({9}));
  EXPECT_EQ(std::get<gossip_event::Received>(next_event(rt, *a.sub.events)).content,
            std::vector<std::uint8_t>{9});
  EXPECT_EQ(std::get<gossip_event::Received>(next_event(rt, *c.sub.events)).content,
            std::vector<std::uint8_t>{9});

  std::vector<std::string> reports;
  ASSERT_TRUE(a.sub.sender.broadcast(std::vector<std::uint8_t>(kGossipMaxMessage + 1, 7),
                                     [&](const GossipError& e) { reports.push_back(e.text); }));
  auto refused = rt.block_on(a.sub.events->next()).value();
  EXPECT_TRUE(std::holds_alternative<gossip_event::Error>(refused));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "gossip message of 4097 bytes (1 to 4096 allowed)");

  c.gossip->close();
  auto down = next_event(rt, *b.sub.events);
  ASSERT_TRUE(std::holds_alternative<gossip_event::NeighborDown>(down));
  EXPECT_EQ(std::get<gossip_event::NeighborDown>(down).peer, key_of(c));
  EXPECT_TRUE(std::holds_alternative<gossip_event::End>(rt.block_on(c.sub.events->next()).value()));
  EXPECT_EQ(b.gossip->neighbors(kQuicTopic), std::vector<GossipPeerKey>{key_of(a)});
  for (auto* n : {&a, &b, &c}) {
    n->gossip->close();
    (void)rt.block_on(n->ep.shutdown());
  }
}

// Messages broadcast back to back leave in joined writes; each still arrives once, whole and in
// its order.
TEST(QuicGossip, ABurstArrivesWholeAndInOrder) {
  runtime::Runtime rt(2);
  auto a = make_node(rt);
  auto b = make_node(rt);
  know(a, b);
  ASSERT_TRUE(a.sub.sender.join_peers({key_of(b)}));
  EXPECT_TRUE(std::holds_alternative<gossip_event::NeighborUp>(next_event(rt, *b.sub.events)));
  EXPECT_TRUE(std::holds_alternative<gossip_event::NeighborUp>(next_event(rt, *a.sub.events)));
  constexpr int kBurst = 60;
  auto message = [](int i) {
    std::vector<std::uint8_t> m(1 + i * 37 % 700, static_cast<std::uint8_t>(i));
    m[0] = static_cast<std::uint8_t>(i >> 8);
    return m;
  };
  for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(a.sub.sender.broadcast(message(i))) << i;
  // A message lost in a joined write would leave the reader waiting: each is given 10 s.
  for (int i = 0; i < kBurst; ++i) {
    std::optional<GossipEvent> e;
    while (!e) {
      auto waiting = runtime::timeout(std::chrono::seconds(10), b.sub.events->next());
      auto got = rt.block_on(std::move(waiting)).value();
      ASSERT_TRUE(got.has_value()) << "message " << i << " did not arrive";
      if (!std::holds_alternative<gossip_event::Error>(*got)) e = std::move(*got);
    }
    ASSERT_TRUE(std::holds_alternative<gossip_event::Received>(*e)) << i;
    EXPECT_EQ(std::get<gossip_event::Received>(*e).content, message(i)) << i;
  }
  for (auto* n : {&a, &b}) {
    n->gossip->close();
    (void)rt.block_on(n->ep.shutdown());
  }
}

TEST(QuicGossip, ABadFrameDropsTheNeighbour) {
  runtime::Runtime rt(2);
  auto b = make_node(rt);
  auto raw = Endpoint::bind(rt.executor(), testing::loopback_options()).value();
  auto steps = [&]() -> asio::awaitable<std::string> {
    EndpointAddr to = testing::dial_addr(b.ep);
    std::string alpn = kGossipAlpn;
    auto connecting = raw.connect(to, alpn);
    auto conn = co_await std::move(connecting);
    if (!conn) co_return "connect";
    auto opening = conn->open_bi();
    auto s = co_await std::move(opening);
    if (!s) co_return "open";
    const auto hello = encode_gossip_hello(kQuicTopic);
    std::span<const std::uint8_t> hello_bytes(hello);
    auto writing = s->send.write_all(hello_bytes);
    if (!co_await std::move(writing)) co_return "hello";
    // A frame type nobody knows: the neighbour is dropped and its connection closed.
    const std::vector<std::uint8_t> bad{0, 0, 0, 2, 9, 9};
    std::span<const std::uint8_t> bad_bytes(bad);
    auto writing_bad = s->send.write_all(bad_bytes);
    if (!co_await std::move(writing_bad)) co_return "bad";
    auto closing = conn->closed();
    auto why = co_await std::move(closing);
    co_return why.to_string();
  };
  auto closed = rt.block_on(steps()).value();
  EXPECT_EQ(closed, "closed by peer: gossip link ended (code 0)");
  EXPECT_TRUE(std::holds_alternative<gossip_event::NeighborUp>(next_event(rt, *b.sub.events)));
  EXPECT_TRUE(std::holds_alternative<gossip_event::NeighborDown>(next_event(rt, *b.sub.events)));
  b.gossip->close();
  (void)rt.block_on(b.ep.shutdown());
  (void)rt.block_on(raw.shutdown());
}

TEST(ConnectionPaths, TheSelectedPathIsDirectWithAnRtt) {
  runtime::Runtime rt(2);
  auto server = Endpoint::bind(rt.executor(), testing::loopback_options()).value();
  server.register_handler("zinq/echo/1", std::make_shared<testing::EchoHandler>());
  auto client = Endpoint::bind(rt.executor(), testing::loopback_options()).value();
  auto steps = [&]() -> asio::awaitable<std::pair<std::vector<NetworkPath>,
                                                  std::vector<NetworkPath>>> {
    EndpointAddr to = testing::dial_addr(server);
    std::string alpn = "zinq/echo/1";
    auto connecting = client.connect(to, alpn);
    auto conn = co_await std::move(connecting);
    if (!conn) co_return std::pair<std::vector<NetworkPath>, std::vector<NetworkPath>>{};
    auto listing = conn->paths();
    auto open = co_await std::move(listing);
    conn->close(0, "done");
    auto closing = conn->closed();
    (void)co_await std::move(closing);
    auto listing_after = conn->paths();
    auto after = co_await std::move(listing_after);
    co_return std::pair{open, after};
  };
  auto [open, after] = rt.block_on(steps()).value();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_TRUE(open[0].selected);
  ASSERT_TRUE(std::holds_alternative<SocketAddr>(open[0].remote));
  EXPECT_EQ(std::get<SocketAddr>(open[0].remote), server.bound_addrs().front());
  ASSERT_TRUE(open[0].rtt.has_value());
  EXPECT_GT(open[0].rtt->count(), 0);
  EXPECT_TRUE(after.empty());
  (void)rt.block_on(client.shutdown());
  (void)rt.block_on(server.shutdown());
}

}  // namespace
}  // namespace zinq::endpoint
