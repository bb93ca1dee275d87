// The mDNS loop on an in-memory source: the loopback rule, events about the node itself, user
// data that cannot be read, and the end of the subscription.

#include <gtest/gtest.h>

#include <zinq/endpoint/profile_addr.hpp>
#include <zinq/mdns/mdns_lookup.hpp>
#include <zinq/node_catalog/start.hpp>
#include <zinq/telemetry/capture.hpp>

#include "actor_support.hpp"

namespace zinq::node_catalog {
namespace {

using test::peer_id;

mdns::MdnsEvent discovered(const core::NodeId& id, std::vector<endpoint::TransportAddr> addrs,
                           std::optional<std::string> user_data) {
  return mdns::MdnsDiscovered{endpoint::EndpointInfo{endpoint::EndpointAddr{id, std::move(addrs)},
                                                     std::move(user_data)}};
}

// Turns an address into texts in their stored order, so a row checks the order of the addresses as
// well as their presence.
std::vector<std::string> addr_texts(const protocol::PeerAddress& a) {
  std::vector<std::string> out;
  for (const auto& t : endpoint::endpoint_addr_from_peer_address(a).addrs) {
    out.push_back(endpoint::to_string(t));
  }
  return out;
}

TEST(NodeCatalogMdnsLoop, LoopbackRuleSelfEventsAndEnd) {
  auto rt = runtime::Runtime::current_thread();
  const auto own = peer_id(1);
  auto lookup = std::make_shared<mdns::MdnsLookup>(own, "zinq", true);
  // The test keeps `tx` and only lends it to the loop, so the channel stays open after the loop
  // has ended.
  auto [tx, rx] = runtime::make_channel<CatalogCommand>(kCommandCapacity);
  telemetry::LogCapture logs;
  auto handle = runtime::spawn(rt->executor(), run_mdns_loop(own.bytes(), lookup, tx));
  // Let the loop subscribe before anything is delivered.
  for (int i = 0; i < 5; ++i) (void)rt->block_on([]() -> asio::awaitable<void> { co_return; }());

  const endpoint::TransportAddr relay = endpoint::RelayUrl{"https://relay.example/"};
  const endpoint::TransportAddr ip =
      endpoint::SocketAddr(asio::ip::make_address("192.168.1.9"), 4000);
  // Readable user data whose port, 7000, is what the loopback addresses in the first row are built
  // from.
  const std::string data = "role=node,did=x,v=1,port=7000";
  struct Row {
    const char* name;
    std::vector<endpoint::TransportAddr> addrs;
    std::optional<std::string> user_data;
    std::vector<std::string> sent;
  };
  // Loopback addresses for IPv4 and IPv6 are added only when a port is known and no IP address was
  // announced. The row with `role=robot` also names port 7000, yet gets none: user data that
  // cannot be read is ignored as a whole, while the relay address is still passed on.
  const Row rows[] = {
      {"relay only with a port", {relay}, data,
       {"https://relay.example/", "127.0.0.1:7000", "[::1]:7000"}},
      {"one IP address", {relay, ip}, data, {"https://relay.example/", "192.168.1.9:4000"}},
      {"no port", {relay}, std::string("role=node,did=x"), {"https://relay.example/"}},
      {"unreadable user data", {relay}, std::string("role=robot,port=7000"),
       {"https://relay.example/"}},
      {"no user data", {}, std::nullopt, {}},
  };
  // Each row uses a new peer, 10 to 14, so a command left over from an earlier row would show up
  // as the wrong id.
  std::uint8_t n = 10;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    lookup->deliver(discovered(own, row.addrs, row.user_data));  // the node itself
    lookup->deliver(mdns::MdnsExpired{own});
    lookup->deliver(discovered(peer_id(n), row.addrs, row.user_data));
    // The events about the node itself were delivered first. Had the loop passed one on, it would
    // come out here and fail the checks on the command's type or id.
    auto got = rt->block_on(rx.recv()).value();
    ASSERT_TRUE(got);
    auto* cmd = std::get_if<command::MdnsDiscovered>(&*got);
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(cmd->node_id, peer_id(n));
    EXPECT_EQ(addr_texts(cmd->addr), row.sent);
    ++n;
  }
  lookup->deliver(mdns::MdnsExpired{peer_id(10)});
  auto expired = rt->block_on(rx.recv()).value();
  ASSERT_TRUE(expired);
  ASSERT_TRUE(std::holds_alternative<command::MdnsExpired>(*expired));
  EXPECT_EQ(std::get<command::MdnsExpired>(*expired).node_id, peer_id(10));

  lookup->end_subscriptions();
  // The join returns only because the loop ends with its subscription.
  EXPECT_TRUE(rt->block_on(handle.join()).has_value());
  EXPECT_EQ(logs.with_message("mDNS subscription ended").size(), 1u);
  // A peer announced after the end must no longer produce a command.
  lookup->deliver(discovered(peer_id(50), {relay}, data));
  EXPECT_FALSE(rx.try_recv().has_value());
}

}  // namespace
}  // namespace zinq::node_catalog
