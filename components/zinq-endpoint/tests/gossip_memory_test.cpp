// The in-process gossip network: joins make both sides neighbours, a broadcast reaches every
// neighbour with the sender as deliverer, a join of a peer not on the topic fails through its
// report and as an event, a stalled layer refuses commands once 64 wait, and a peer that leaves
// goes down for its neighbours while its own stream ends.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zinq/endpoint/gossip.hpp"
#include "zinq/runtime/runtime.hpp"

namespace zinq::endpoint {
namespace {

GossipPeerKey key(std::uint8_t n) {
  GossipPeerKey k{};
  k.fill(n);
  return k;
}

const GossipTopicId kTopic = gossip_topic_from_name("zinq-peer-heartbeat-v1");

GossipEvent next(runtime::Runtime& rt, GossipEvents& events) {
  return rt.block_on(events.next()).value();
}

TEST(InMemoryGossip, TopicIdIsTheNamePaddedWithZeros) {
  std::string name = "zinq-peer-heartbeat-v1";
  ASSERT_EQ(name.size(), 22u);
  for (std::size_t i = 0; i < 32; ++i) {
    EXPECT_EQ(kTopic[i], i < 22 ? static_cast<std::uint8_t>(name[i]) : 0);
  }
}

TEST(InMemoryGossip, JoinBroadcastFailureAndLeave) {
  auto rt = runtime::Runtime::current_thread();
  auto net = InMemoryGossipNetwork::create();
  auto a = net->layer(rt->executor(), key(1))->subscribe(kTopic, {}).value();
  auto b = net->layer(rt->executor(), key(2))->subscribe(kTopic, {key(1)}).value();
  // b's bootstrap joined a at once.
  EXPECT_TRUE(std::holds_alternative<gossip_event::NeighborUp>(next(*rt, *a.events)));
  EXPECT_TRUE(std::holds_alternative<gossip_event::NeighborUp>(next(*rt, *b.events)));
  EXPECT_EQ(net->neighbors(kTopic, key(1)), std::vector<GossipPeerKey>{key(2)});

  ASSERT_TRUE(a.sender.broadcast({7, 8}));
  auto got = next(*rt, *b.events);
  auto* received = std::get_if<gossip_event::Received>(&got);
  ASSERT_NE(received, nullptr);
  EXPECT_EQ(received->content, (std::vector<std::uint8_t>{7, 8}));
  EXPECT_EQ(received->delivered_from, key(1));

  std::vector<std::string> reports;
  ASSERT_TRUE(a.sender.join_peers({key(9)}, [&](const GossipError& e) {
    reports.push_back(e.text);
  }));
  auto failed = next(*rt, *a.events);
  ASSERT_TRUE(std::holds_alternative<gossip_event::Error>(failed));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("is not on the topic"), std::string::npos);

  net->disconnect(key(2));
  auto down = next(*rt, *a.events);
  ASSERT_TRUE(std::holds_alternative<gossip_event::NeighborDown>(down));
  EXPECT_EQ(std::get<gossip_event::NeighborDown>(down).peer, key(2));
  // b's stream ends (after the broadcast it never read) and stays ended.
  for (int i = 0; i < 3; ++i) {
    auto e = next(*rt, *b.events);
    if (std::holds_alternative<gossip_event::End>(e)) break;
  }
  EXPECT_TRUE(std::holds_alternative<gossip_event::End>(next(*rt, *b.events)));
}

TEST(InMemoryGossip, StalledLayerRefusesOnceItsQueueIsFullAndRefusalsAreSaidAtOnce) {
  auto rt = runtime::Runtime::current_thread();
  auto net = InMemoryGossipNetwork::create();
  auto stalled = net->layer(rt->executor(), key(1), {.stalled = true});
  auto sub = stalled->subscribe(kTopic, {}).value();
  for (std::size_t i = 0; i < kGossipCommandCapacity; ++i) {
    ASSERT_TRUE(sub.sender.join_peers({key(2)}));
  }
  auto refused = sub.sender.broadcast({1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "gossip command queue full");

  auto closed = net->layer(rt->executor(), key(3), {.refuse_subscriptions = "no transport"});
  auto no = closed->subscribe(kTopic, {});
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().text, "no transport");
  EXPECT_EQ(unavailable_gossip_layer("off")->subscribe(kTopic, {}).error().text, "off");
}

}  // namespace
}  // namespace zinq::endpoint
