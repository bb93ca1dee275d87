// Peer addresses of records against the endpoint's addresses, a profile's dial address, and
// the node's own address summary with its warning.

#include <gtest/gtest.h>

#include "zinq/endpoint/profile_addr.hpp"
#include "zinq/telemetry/capture.hpp"

namespace zinq::endpoint {
namespace {

// Public keys of the RFC 8032 test vectors 1 to 3.
core::NodeId node(std::size_t n) {
  static const char* const keys[] = {
      "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
      "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
      "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"};
  // `n` counts from 1 to match the vector numbers, so only 1 to 3 are valid; 0 or 4 would index
  // outside `keys`.
  return core::parse_node_id_hex(keys[n - 1]).value();
}

TEST(ProfileAddr, ConversionsBothWays) {
  // All zero but the last byte is the IPv6 loopback address, which is why its text below is the
  // compressed `[::1]:443`.
  std::array<std::uint8_t, 16> v6{};
  v6[15] = 1;
  protocol::PeerAddress peer{
      node(1),
      {protocol::TransportAddr{protocol::IpSocketAddr::v4_addr({10, 0, 0, 7}, 4433)},
       protocol::TransportAddr{protocol::IpSocketAddr::v6_addr(v6, 443)},
       protocol::TransportAddr{protocol::RelayAddr{"https://relay.example/"}},
       protocol::TransportAddr{protocol::CustomAddr{9, {1, 2, 3}}}}};
  EndpointAddr addr = endpoint_addr_from_peer_address(peer);
  EXPECT_EQ(addr.id, node(1));
  // An ASSERT rather than an EXPECT, because the lines below index up to `addrs[3]`.
  ASSERT_EQ(addr.addrs.size(), 4u);
  EXPECT_EQ(to_string(addr.addrs[0]), "10.0.0.7:4433");
  EXPECT_EQ(to_string(addr.addrs[1]), "[::1]:443");
  EXPECT_EQ(to_string(addr.addrs[2]), "https://relay.example/");
  // The text of a custom address shows its number 9 but not its bytes {1, 2, 3}; the comparison of
  // the whole peer below covers what the text leaves out.
  EXPECT_EQ(to_string(addr.addrs[3]), "custom:9");
  EXPECT_EQ(peer_address_from_endpoint_addr(addr), peer);

  // Repeats in an endpoint address are dropped on the way to a record.
  addr.addrs.push_back(addr.addrs[0]);
  // `addr` now holds five entries, the first and last equal, and still converts to the four-entry
  // `peer`.
  EXPECT_EQ(peer_address_from_endpoint_addr(addr), peer);
}

TEST(ProfileAddr, DialAddressOfProfile) {
  auto profile =
      protocol::node_profile_defaults(node(2), core::node_name_from_text("two").value());
  profile.addr.addrs = {
      protocol::TransportAddr{protocol::CustomAddr{1, {}}},
      protocol::TransportAddr{protocol::IpSocketAddr::v4_addr({192, 0, 2, 9}, 1)},
      protocol::TransportAddr{protocol::RelayAddr{"https://r/"}}};
  profile.socket_addr = protocol::PeerAddress{
      node(2), {protocol::TransportAddr{protocol::IpSocketAddr::v4_addr({127, 0, 0, 1}, 7)}}};
  EndpointAddr dial = dial_addr_of_profile(profile);
  EXPECT_EQ(dial.id, node(2));
  // Four addresses go in, three in `addr` and one in `socket_addr`, and three come out: the socket
  // address leads, the IP and relay addresses follow in their given order, and the custom one is
  // left out.
  ASSERT_EQ(dial.addrs.size(), 3u);
  EXPECT_EQ(to_string(dial.addrs[0]), "127.0.0.1:7");
  EXPECT_EQ(to_string(dial.addrs[1]), "192.0.2.9:1");
  EXPECT_EQ(to_string(dial.addrs[2]), "https://r/");
}

TEST(ProfileAddr, CheckRelayConfigured) {
  const std::string id = core::node_id_to_hex(node(3));
  // The escapes are the UTF-8 bytes of an em dash. The space after `\x94` matters, since a hex
  // escape swallows any hex digits that follow it directly.
  const std::string warning =
      "node has no relay URL \xE2\x80\x94 production nodes must connect to the global relay "
      "network";
  {
    // The capture is created before the call so that it sees what the call logs, and each block
    // has its own so that the events of one case are not counted in the other.
    telemetry::LogCapture log;
    auto summary = check_relay_configured(id, 4433, "https://relay.example/");
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(*summary, (protocol::NodeAddrResponse{id, "https://relay.example/", 4433}));
    EXPECT_TRUE(log.events().empty());
  }
  {
    telemetry::LogCapture log;
    // A missing relay is not an error: the caller still gets a summary, with an empty `relay_url`,
    // and the log carries the warning.
    auto summary = check_relay_configured(id, 4433, std::nullopt);
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->relay_url, std::nullopt);
    auto events = log.with_message(warning);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, telemetry::LogLevel::Warn);
    EXPECT_EQ(events[0].text("node_id"), id);
  }
  // Port 0 fails the check even though a relay is given, so a relay URL does not make up for an
  // unbound endpoint.
  auto unbound = check_relay_configured(id, 0, "https://relay.example/");
  ASSERT_FALSE(unbound.has_value());
  EXPECT_EQ(unbound.error(),
            "node " + id + " has quic_port=0 \xE2\x80\x94 the QUIC endpoint did not bind");
}

}  // namespace
}  // namespace zinq::endpoint
