// The probe and the peer exchange against a scripted node-query server on a real endpoint on
// 127.0.0.1: a probe reports the direct path with its round-trip time, an answer about another
// node costs the asked peer a failure and changes nothing, an exchange of known and unknown
// profiles adds only the unknown ones (known ones keep profile, health and activity), and the
// client's errors name the frame that broke the answer.

#include <gtest/gtest.h>

#include <functional>

#include "actor_support.hpp"
#include <zinq/endpoint/endpoint.hpp>
#include <zinq/endpoint/frame_io.hpp>
#include <zinq/node_catalog/probe.hpp>
#include <zinq/protocol/records/node_query.hpp>

namespace zinq::node_catalog {
namespace {

using test::peer_id;
using test::profile_of;

using Script = std::function<std::vector<std::vector<std::uint8_t>>(
    const protocol::NodeQueryStreamRequest&)>;

// Answers every node-query stream with the frames the script gives for its request.
class ScriptedServer final : public endpoint::ProtocolHandler {
 public:
  explicit ScriptedServer(Script script) : script_(std::move(script)) {}
  // Serves a single stream per connection and gives up quietly if the stream, the frame or the
  // request cannot be read. A test then sees the failure on the client's side.
  asio::awaitable<void> accept(endpoint::Connection connection) override {
    auto accepting = connection.accept_bi();
    auto stream = co_await std::move(accepting);
    if (!stream) co_return;
    auto reading = endpoint::read_frame(stream->recv);
    auto frame = co_await std::move(reading);
    if (!frame) co_return;
    auto request = protocol::decode_node_query_stream_request(frame->payload);
    if (!request) co_return;
    // Recorded before the script runs, so tests can check what was asked whatever the answer was.
    requests.push_back(*request);
    for (const auto& bytes : script_(*request)) {
      std::span<const std::uint8_t> view(bytes);
      auto writing = endpoint::write_frame_bytes(stream->send, view);
      if (!co_await std::move(writing)) co_return;
    }
    auto finishing = stream->send.finish();
    (void)co_await std::move(finishing);
    // The handler owns the connection, so it waits for the close before returning. Returning
    // earlier would let go of the connection while the client may still be reading the last
    // frames.
    auto closing = connection.closed();
    (void)co_await std::move(closing);
  }
  std::vector<protocol::NodeQueryStreamRequest> requests;

 private:
  Script script_;
};

std::vector<std::uint8_t> item_frame(const protocol::NodeProfile& profile) {
  return protocol::encode_frame(protocol::MessageType::NodeQueryStreamItem,
                                protocol::NodeQueryStreamItem{{}, profile})
      .value();
}
// The count is whatever the caller passes and need not match the items sent.
std::vector<std::uint8_t> end_frame(std::uint32_t count) {
  return protocol::encode_frame(protocol::MessageType::NodeQueryStreamEnd,
                                protocol::NodeQueryStreamEnd{{}, count})
      .value();
}

// Port 0 lets the system choose a free port, so the two endpoints and parallel test runs do not
// collide. The random key gives each endpoint its own node id.
endpoint::EndpointOptions loopback() {
  endpoint::EndpointOptions o;
  o.secret_key = security::Secret32::random();
  o.bind_addrs = {endpoint::SocketAddr(asio::ip::address_v4::loopback(), 0)};
  o.transport.initial_rtt = std::chrono::milliseconds(10);
  return o;
}

// A catalog actor and two endpoints on one runtime. Members are initialised in the order declared
// here, and that order matters: both endpoints bind on the runtime in `h`, and `target` needs the
// server's node id. Moving a member can break construction.
struct Pair {
  test::ActorHarness h;
  endpoint::Endpoint client;
  endpoint::Endpoint server;
  std::shared_ptr<ScriptedServer> stub;
  ProbeTarget target;

  explicit Pair(Script script, NodeCatalogActor actor = {})
      : h(std::move(actor)),
        client(endpoint::Endpoint::bind(h.rt->executor(), loopback()).value()),
        server(endpoint::Endpoint::bind(h.rt->executor(), loopback()).value()),
        stub(std::make_shared<ScriptedServer>(std::move(script))),
        target{server.node_id(), {server.node_id(), {}}} {
    server.register_handler(kNodeQueryAlpn, stub);
    // The chosen port is known only after binding, so the target's addresses are filled in here.
    for (const auto& b : server.bound_addrs()) target.addr.addrs.emplace_back(b);
  }
  // Shuts both endpoints down while the runtime in `h` still exists, since `h` is declared first
  // and destroyed last.
  ~Pair() {
    (void)h.rt->block_on(client.shutdown());
    (void)h.rt->block_on(server.shutdown());
  }
};

TEST(Probe, DirectPathWithRttAndTheAnsweredProfileUpserted) {
  // The script holds this by reference. It gets its real content after `Pair` is built, because
  // the server's node id does not exist before then, and the script reads it only when a request
  // arrives.
  protocol::NodeProfile answered = protocol::unset_node_profile();
  Pair p([&](const auto&) {
    return std::vector{item_frame(profile_of(peer_id(9), "early")), item_frame(answered),
                       end_frame(7)};
  });
  answered = profile_of(p.server.node_id(), "answered");
  // The outer `value()` unwraps the run on the runtime; the probe's own success or error is in
  // `got`.
  auto got = p.h.rt->block_on(probe_peer_profile(p.client, p.target.addr)).value();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->profile.name.as_str(), "answered");  // the later item wins
  EXPECT_EQ(got->measurement.path, PathType::Direct);
  ASSERT_TRUE(got->measurement.rtt.has_value());
  EXPECT_GT(got->measurement.rtt->count(), 0);
  ASSERT_EQ(p.stub->requests.size(), 1u);
  // The probe asks for one result, yet the script sends two items and an end frame claiming 7. It
  // still succeeds, so neither surplus items nor a wrong count is an error here.
  EXPECT_EQ(p.stub->requests[0].max_results, 1u);
  EXPECT_EQ(p.stub->requests[0].ttl, 0u);
  EXPECT_TRUE(p.stub->requests[0].criteria.empty());

  // Through the loop's step: the catalog takes the profile with its round-trip time.
  (void)p.h.rt->block_on(probe_one(p.client, p.h.sender(), p.target));
  auto entry = p.h.entry(p.server.node_id());
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->profile.name.as_str(), "answered");
  EXPECT_EQ(entry->path_type, PathType::Direct);
  EXPECT_TRUE(entry->last_rtt.has_value());
}

TEST(Probe, AnAnswerAboutAnotherNodeCountsAFailureAndChangesNothing) {
  Pair p([](const auto&) {
    return std::vector{item_frame(profile_of(peer_id(7), "impostor")), end_frame(1)};
  });
  auto known = profile_of(p.server.node_id(), "asked");
  // The asked peer is in the catalog beforehand, so the test can tell an entry left alone from one
  // overwritten by the answer.
  p.h.send(CatalogCommand{command::Upsert{std::nullopt, PathType::Direct, known}});
  (void)p.h.rt->block_on(probe_one(p.client, p.h.sender(), p.target));
  auto entry = p.h.entry(p.server.node_id());
  ASSERT_TRUE(entry.has_value());
  // One point lost is the only trace of the probe. The name stays "asked", no round-trip time is
  // stored and peer 7 is not added.
  EXPECT_EQ(entry->health_score, kFullHealth - 1);
  EXPECT_EQ(entry->profile.name.as_str(), "asked");
  EXPECT_FALSE(entry->last_rtt.has_value());
  EXPECT_FALSE(p.h.entry(peer_id(7)).has_value());
}

TEST(Probe, ClientErrorsNameWhatBrokeTheAnswer) {
  struct Row {
    std::vector<std::vector<std::uint8_t>> frames;
    std::string error;
  };
  // In order: an end with no item before it, a frame of a foreign message type, and an item after
  // which the stream finishes without an end frame, so reading the next frame's length fails.
  const std::vector<Row> rows{
      {{end_frame(0)}, "peer returned no profile"},
      {{protocol::encode_frame(protocol::MessageType::StatementRequest,
                               protocol::NodeQueryStreamEnd{}).value()},
       "unexpected message type: StatementRequest"},
      {{item_frame(profile_of(peer_id(1)))}, "read frame: failed to read frame length: "},
  };
  for (const auto& row : rows) {
    Pair p([&](const auto&) { return row.frames; });
    auto got = p.h.rt->block_on(probe_peer_profile(p.client, p.target.addr)).value();
    ASSERT_FALSE(got);
    // Only the beginning is compared, because the text after "frame length: " comes from the layer
    // below.
    EXPECT_EQ(got.error().substr(0, row.error.size()), row.error);
  }
}

TEST(PeerExchange, AddsOnlyUnknownPeersAndLeavesKnownOnesAsTheyAre) {
  const auto self = peer_id(200);
  NodeCatalogActor actor;
  actor.local_profile = profile_of(self, "self");
  // Captured by reference and filled further down, before the exchange sends its request.
  std::vector<protocol::NodeProfile> answer;
  Pair p([&](const auto&) {
    std::vector<std::vector<std::uint8_t>> frames;
    for (const auto& profile : answer) frames.push_back(item_frame(profile));
    frames.push_back(end_frame(static_cast<std::uint32_t>(answer.size())));
    return frames;
  }, std::move(actor));
  // The catalog's clock before it is moved, which is the activity time the known peers must keep.
  const auto before = p.h.now;
  // Each known peer starts with a name, an address and one failure. The answer offers the same id
  // with another name and address, so any overwrite would show in one of these fields.
  for (std::uint8_t i = 1; i <= 10; ++i) {
    auto known = profile_of(peer_id(i), "known");
    known.addr = test::ip_addr(peer_id(i), i, 4000);
    p.h.send(CatalogCommand{command::Upsert{std::nullopt, PathType::Direct, known}});
    p.h.send(CatalogCommand{command::RecordFailure{peer_id(i)}});
    auto rewritten = profile_of(peer_id(i), "rewritten");
    rewritten.addr = test::ip_addr(peer_id(i), 99, 9999);
    answer.push_back(rewritten);
  }
  // The node's own profile comes back from the peer and must not become an entry.
  answer.push_back(profile_of(self, "forged-self"));
  for (std::uint8_t i = 11; i <= 21; ++i) {  // eleven new ones: one too many for an exchange
    auto fresh = profile_of(peer_id(i), "fresh");
    // The peer claims a local source. The catalog has to record `Forwarded` instead, as checked at
    // the end.
    fresh.source = protocol::AddrSource::Local;
    answer.push_back(fresh);
  }
  // Lets the actor handle the queued commands before the clock moves; otherwise the entries could
  // be stamped with the later time.
  p.h.sync();
  p.h.now += std::chrono::minutes(3);

  auto received = p.h.rt->block_on(exchange_peers(p.h.sender(), p.client, p.target.addr)).value();
  ASSERT_TRUE(received) << received.error();
  // Counts every profile received, 10 known + 1 own + 11 new = 22, not the ones added. The request
  // asked for at most 10, so a longer answer is accepted and the limit applies when adding.
  EXPECT_EQ(*received, 22u);
  EXPECT_EQ(p.stub->requests.at(0).max_results, 10u);
  ASSERT_EQ(p.stub->requests.at(0).criteria.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<protocol::NodeCriterion::RandomSample>(
      p.stub->requests.at(0).criteria[0].value));

  for (std::uint8_t i = 1; i <= 10; ++i) {
    auto entry = p.h.entry(peer_id(i)).value();
    EXPECT_EQ(entry.profile.name.as_str(), "known");
    EXPECT_EQ(entry.profile.addr, test::ip_addr(peer_id(i), i, 4000));
    EXPECT_EQ(entry.health_score, kFullHealth - 1);
    // Three minutes have passed on the clock, so equality shows that being mentioned by another
    // peer does not count as activity.
    EXPECT_EQ(entry.last_activity, before);
  }
  std::size_t added = 0;
  for (std::uint8_t i = 11; i <= 21; ++i) {
    if (auto entry = p.h.entry(peer_id(i))) {
      ++added;
      EXPECT_EQ(entry->profile.source, protocol::AddrSource::Forwarded);
      EXPECT_EQ(entry->profile.name.as_str(), "fresh");
    }
  }
  // The test checks how many new peers were taken, not which one was left out.
  EXPECT_EQ(added, kMaxForwardedPeers);
  EXPECT_FALSE(p.h.entry(self).has_value());
}

}  // namespace
}  // namespace zinq::node_catalog
