// The mDNS waits over a scripted event stream, and the two mDNS look-ups over the endpoint's
// mDNS lookup with events delivered by the test (nothing multicasts in this build).

#include <gtest/gtest.h>

#include <deque>

#include "stub_process.hpp"
#include "zinq/client_quic/discovery.hpp"
#include "zinq/client_quic/endpoints.hpp"
#include "zinq/client_quic/exchange.hpp"
#include "zinq/runtime/runtime.hpp"

namespace zinq::client_quic {
namespace {

using mdns::MdnsDiscovered;
using mdns::MdnsEvent;
using mdns::MdnsExpired;

// Plays a fixed list of events without ever waiting, then reports the end of the stream on every
// further call. A wait that finds nothing therefore returns at once instead of hanging the test.
class ScriptedEvents final : public mdns::MdnsEventStream {
 public:
  explicit ScriptedEvents(std::vector<MdnsEvent> events) : events_(events.begin(), events.end()) {}
  asio::awaitable<std::optional<MdnsEvent>> next() override {
    if (events_.empty()) co_return std::nullopt;
    // The event is moved out before pop_front(), which destroys the element that front() refers
    // to.
    MdnsEvent e = std::move(events_.front());
    events_.pop_front();
    co_return e;
  }
  // Shows how far a wait has read, and so whether it took more events than it needed.
  std::size_t left() const { return events_.size(); }

 private:
  std::deque<MdnsEvent> events_;
};

core::NodeId id_of(char c) {
  // Distinct valid keys: fresh random endpoints' ids would do too, but fixed ones read better.
  static const char* keys[] = {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
                               "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"};
  // Every character other than 'a' gives the second key, so only two distinct ids exist:
  // id_of('c') would equal id_of('b').
  return core::parse_node_id_hex(keys[c == 'a' ? 0 : 1]).value();
}

// The port matters only where a test tells two announcements apart by it; the events made here are
// never dialled by the tests.
MdnsEvent found(char c, std::uint16_t port = 4242) {
  return MdnsDiscovered{{{id_of(c), {endpoint::SocketAddr(asio::ip::address_v4::loopback(), port)}}, "role=node"}};
}
MdnsEvent lapsed(char c) { return MdnsExpired{id_of(c)}; }

// Expiries are passed over by both waits. With target 'b', a found 'a' is passed over too, and the
// stream's end then gives the target error. In the last row, an expiry of 'a' does not keep its
// later announcement from being accepted.
TEST(MdnsWaits, Table) {
  runtime::Runtime rt{1};
  struct Row {
    std::vector<MdnsEvent> events;
    std::optional<char> target;  // none: any server
    std::string outcome;         // "node a", "node b" or the error display
  };
  const std::string no_server = "discovery failed: mDNS stream ended without finding a server";
  const std::string no_target = "discovery failed: mDNS stream ended without finding the target node";
  const std::vector<Row> rows = {
      {{lapsed('a'), found('b')}, std::nullopt, "node b"},
      {{lapsed('a'), lapsed('b')}, std::nullopt, no_server},
      {{}, std::nullopt, no_server},
      {{found('a'), found('b')}, 'b', "node b"},
      {{found('a'), lapsed('b')}, 'b', no_target},
      {{lapsed('a'), found('a')}, 'a', "node a"},
  };
  for (const auto& row : rows) {
    // Each row gets its own stream, since reading uses the events up.
    ScriptedEvents events(row.events);
    // A coroutine lambda refers to its captures through the closure object, so the closure is a
    // named local that lives until block_on has returned.
    auto wait = [&]() -> asio::awaitable<std::expected<endpoint::EndpointInfo, QuicClientError>> {
      if (row.target) co_return co_await await_mdns_target(events, id_of(*row.target));
      co_return co_await await_mdns_discovery(events);
    };
    auto got = rt.block_on(wait()).value();
    // Any id other than that of 'a' reads as "node b", which is enough because the rows use no
    // third id.
    const std::string text = got ? (got->addr.id == id_of('a') ? "node a" : "node b") : got.error().to_string();
    EXPECT_EQ(text, row.outcome);
  }
}

TEST(MdnsWaits, ManyEventsBeforeTheTarget) {
  runtime::Runtime rt{1};
  // Round brackets select the count-and-value constructor: a thousand copies of the same
  // announcement.
  std::vector<MdnsEvent> events(1000, found('a'));
  events.push_back(found('b', 9));
  events.push_back(found('a'));
  ScriptedEvents stream(events);
  auto got = rt.block_on(await_mdns_target(stream, id_of('b'))).value();
  ASSERT_TRUE(got);
  // Port 9 was given only to the announcement of 'b', so it shows that the address came from that
  // event.
  EXPECT_EQ(got->addr.direct_addresses().front().port(), 9);
  // Of the 1002 events, the wait read 1001, the thousand of 'a' and the one of 'b', and left the
  // last in the stream.
  EXPECT_EQ(stream.left(), 1u);  // the stream stays usable
}

class MdnsLookups : public ::testing::Test {
 protected:
  // The observer is a global hook; without this reset, the events of one test would also reach the
  // mDNS endpoints built by later ones.
  void TearDown() override { set_mdns_endpoint_observer(nullptr); }
  // Delivers `events` to each mDNS endpoint the client builds.
  void deliver_on_subscribe(std::vector<MdnsEvent> events, bool end = false) {
    // The events are captured by value, because the observer is called after this function has
    // returned, when a look-up builds its endpoint.
    set_mdns_endpoint_observer([events, end](const std::shared_ptr<mdns::MdnsLookup>& lookup) {
      for (const auto& e : events) lookup->deliver(e);
      // Ending comes after all deliveries, so the look-up sees the events first and then the end
      // of the stream, not a timeout.
      if (end) lookup->end_subscriptions();
    });
  }
  runtime::Runtime rt{2};
};

TEST_F(MdnsLookups, ByIdFindsTheAnnouncedNodeAndDialsIt) {
  auto dir = testing::make_temp_dir("zinq-client-mdns");
  testing::StubNode node(dir, {{"alpns", {{"t/ok", nlohmann::json::array({testing::frame_step(191, "626869")})}}}});
  // The announcement of 'a' comes first and must be passed over; the second carries the stub's
  // real address, which the exchange below then dials.
  deliver_on_subscribe({found('a'), MdnsDiscovered{{node.addr(), "role=node"}}});
  auto client = rt.block_on(discover_node_by_id(node.id, std::chrono::milliseconds(2000))).value();
  ASSERT_TRUE(client) << client.error().to_string();
  EXPECT_EQ(client->target(), node.addr());
  // The look-up built the endpoint itself, so the client it returns is the one that has to close
  // it.
  EXPECT_TRUE(client->owns_endpoint);
  std::map<std::string, std::uint64_t> request{{"v", 1}};
  auto answer = rt.block_on(request_exchange<std::string>(*client, "t/ok", protocol::MessageType::TaskRequest,
                                                          request, protocol::MessageType::TaskResponse))
                    .value();
  // value_or() turns an error into a plain mismatch, where value() would throw.
  EXPECT_EQ(answer.value_or("failed"), "hi");
  std::filesystem::remove_all(dir);
}

TEST_F(MdnsLookups, ByIdFailures) {
  deliver_on_subscribe({found('a')});
  // The stream stays open with only 'a' announced, so this waits the full three seconds; the text
  // gives the 3000 ms as 3s.
  auto timed_out = rt.block_on(discover_node_by_id(id_of('b'), std::chrono::milliseconds(3000))).value();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().to_string(),
            "discovery failed: node " + core::node_id_to_hex(id_of('b')) + " not found via mDNS (timed out after 3s)");
  // The same events followed by the end of the stream give a different error, one that does not
  // mention a timeout.
  deliver_on_subscribe({found('a')}, true);
  auto ended = rt.block_on(discover_node_by_id(id_of('b'), std::chrono::milliseconds(3000))).value();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().to_string(), "discovery failed: mDNS stream ended without finding the target node");
}

TEST_F(MdnsLookups, AnyNodeThroughTheNodeQuery) {
  const std::string no_answer = "discovery failed: no node serving zinq/workspace/1 found via node-query";
  // No peer at all.
  auto nobody = rt.block_on(discover_node_mdns("zinq/workspace/1", {std::chrono::milliseconds(200), {}})).value();
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().to_string(), "discovery failed: no ZINQ server found on local network (timed out)");
  // A peer, but no node-query client: as an empty answer.
  deliver_on_subscribe({lapsed('b'), found('a')});
  // The braces leave the query empty. The expired 'b' is passed over and 'a' is found, so the
  // failure is about the missing answer and no longer about a missing server.
  auto unasked = rt.block_on(discover_node_mdns("zinq/workspace/1", {std::chrono::milliseconds(2000), {}})).value();
  ASSERT_FALSE(unasked);
  EXPECT_EQ(unasked.error().to_string(), no_answer);
  // The query goes to the discovered peer and names the service; its first profile is the target.
  std::vector<std::string> asked;
  // The query holds `asked` by reference; both are locals of the test and outlive the block_on
  // that runs it.
  NodeProfileQuery query = [&](QuicClient& through, std::string alpn)
      -> asio::awaitable<std::expected<std::vector<protocol::NodeProfile>, QuicClientError>> {
    asked.push_back(core::node_id_to_hex(through.target().id) + " " + alpn);
    co_return std::vector<protocol::NodeProfile>{
        protocol::node_profile_new(id_of('b'), core::node_name_from_text("b-node").value())};
  };
  // The observer set above is still in place, so this look-up's endpoint is given the same two
  // events and again finds 'a'.
  auto client = rt.block_on(discover_node_mdns("zinq/workspace/1", {std::chrono::milliseconds(2000), query})).value();
  ASSERT_TRUE(client) << client.error().to_string();
  // The target is the profile's node 'b', with no direct addresses; the address of the queried
  // peer 'a' is not carried over.
  EXPECT_EQ(client->target(), (endpoint::EndpointAddr{id_of('b'), {}}));
  EXPECT_TRUE(client->owns_endpoint);
  // One entry means the query ran once, with the peer 'a' as its target.
  EXPECT_EQ(asked, (std::vector<std::string>{core::node_id_to_hex(id_of('a')) + " zinq/workspace/1"}));
  // A query that fails counts as no answer.
  NodeProfileQuery failing = [](QuicClient&, std::string)
      -> asio::awaitable<std::expected<std::vector<protocol::NodeProfile>, QuicClientError>> {
    co_return std::unexpected(QuicClientError::connection_failed("refused"));
  };
  // The query's own text, "refused", does not reach the caller: the result is the same error as
  // with no query at all.
  auto failed = rt.block_on(discover_node_mdns("zinq/workspace/1", {std::chrono::milliseconds(2000), failing})).value();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), no_answer);
}

// A service that serves only known nodes is searched for with the caller's own key: the node
// query and the client it gives dial from an endpoint of that key, not of a fresh one.
TEST_F(MdnsLookups, AGivenKeyIsTheKeyOfTheQueryAndOfTheClient) {
  const security::Secret32 key = security::Secret32::random();
  endpoint::EndpointOptions keyed;
  keyed.secret_key = key;
  // This endpoint is bound only to learn which node id belongs to the key. It is shut down before
  // the look-ups bind endpoints of their own.
  auto reference = endpoint::Endpoint::bind(rt.executor(), keyed);
  ASSERT_TRUE(reference.has_value()) << reference.error().to_string();
  const core::NodeId keyed_id = reference->node_id();
  (void)rt.block_on(reference->shutdown());

  std::vector<core::NodeId> queried_as;
  NodeProfileQuery query = [&](QuicClient& through, std::string)
      -> asio::awaitable<std::expected<std::vector<protocol::NodeProfile>, QuicClientError>> {
    queried_as.push_back(expect_endpoint(through).node_id());
    co_return std::vector<protocol::NodeProfile>{
        protocol::node_profile_new(id_of('b'), core::node_name_from_text("b-node").value())};
  };
  // The round without a key is the counter-check: both comparisons below must then be false, which
  // shows that the id follows the given key.
  for (const bool given : {true, false}) {
    deliver_on_subscribe({found('a')});
    MdnsDiscoveryOptions options{std::chrono::milliseconds(2000), query};
    if (given) options.secret_key = key;
    auto client = rt.block_on(discover_node_mdns("zinq/custody/1", options)).value();
    ASSERT_TRUE(client) << client.error().to_string();
    // `queried_as` grows by one each round, to 1 and then 2. Asserting it first ensures that
    // back() is the entry of this round.
    ASSERT_EQ(queried_as.size(), given ? 1u : 2u);
    EXPECT_EQ(queried_as.back() == keyed_id, given);
    EXPECT_EQ(expect_endpoint(*client).node_id() == keyed_id, given);
  }
}

TEST(ClientEndpoints, MdnsEndpointHasItsLookup) {
  runtime::Runtime rt{1};
  auto built = rt.block_on(build_client_endpoint_mdns(false)).value();
  ASSERT_TRUE(built) << built.error().to_string();
  // Asserted because the next line dereferences the lookup.
  ASSERT_NE(built->mdns, nullptr);
  EXPECT_FALSE(built->mdns->advertise());
  (void)rt.block_on(built->endpoint.shutdown());
}

}  // namespace
}  // namespace zinq::client_quic
