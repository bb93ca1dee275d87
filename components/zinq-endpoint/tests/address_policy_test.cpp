/*
 * Pins down which of an endpoint's addresses are advertised and which ones it binds. Each IP
 * address falls into a class, a policy's flags decide which classes pass, and a filter chosen from
 * the configuration applies that to a list. The binding tests cover listen addresses taken from
 * the configuration and the environment, and the rewriting of wildcard addresses into ones that
 * can be dialled. The last test binds real endpoints to see when the online event is logged.
 */
#include "zinq/endpoint/address_policy.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "zinq/endpoint/binding.hpp"
#include "zinq/endpoint/endpoint_config.hpp"
#include "zinq/telemetry/capture.hpp"

namespace zinq::endpoint {
namespace {

TransportAddr ip(const char* text, std::uint16_t port = 7000) {
  return SocketAddr(asio::ip::make_address(text), port);
}

std::vector<std::string> texts(const std::vector<TransportAddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(to_string(a));
  return out;
}

TEST(AddressPolicy, ClassesByTheFirstMatchingRange) {
  const std::vector<std::pair<const char*, AddressClass>> cases = {
      {"127.0.0.1", AddressClass::Loopback},     {"::1", AddressClass::Loopback},
      {"10.0.0.1", AddressClass::Private},       {"192.168.1.5", AddressClass::Private},
      {"172.16.5.5", AddressClass::Private},     {"fd00::1", AddressClass::Private},
      {"100.64.0.0", AddressClass::Cgnat},       {"100.127.255.255", AddressClass::Cgnat},
      {"100.63.255.255", AddressClass::Public},  {"100.128.0.1", AddressClass::Public},
      {"169.254.3.4", AddressClass::LinkLocal},  {"fe80::1", AddressClass::LinkLocal},
      {"172.17.0.2", AddressClass::Docker},      {"172.31.0.1", AddressClass::Docker},
      {"172.15.0.1", AddressClass::Public},      {"172.32.0.1", AddressClass::Public},
      {"8.8.8.8", AddressClass::Public},         {"2001:db8::1", AddressClass::Public},
      {"0.0.0.0", AddressClass::Public},         {"224.0.0.251", AddressClass::Public},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(classify_address(asio::ip::make_address(text)), want) << text;
  }
}

TEST(AddressPolicy, FiltersInOrderAndPassesNonIpAddresses) {
  const std::vector<TransportAddr> all = {
      ip("192.168.1.5"), ip("10.0.0.1"), ip("100.100.1.1"), ip("169.254.3.4"), ip("172.17.0.2"),
      ip("fe80::1"),     ip("8.8.8.8"),  ip("2001:db8::1"), ip("127.0.0.1"),   ip("::1"),
      RelayUrl{"https://relay.example/"}};
  // The default policy drops link-local, Docker and loopback addresses and keeps the rest in their
  // input order.
  EXPECT_EQ(texts(filter_advertised_addrs({}, all)),
            (std::vector<std::string>{"192.168.1.5:7000", "10.0.0.1:7000", "100.100.1.1:7000",
                                      "8.8.8.8:7000", "[2001:db8::1]:7000",
                                      "https://relay.example/"}));
  const AddressAdvertisementPolicy everything{true, true, true, true, true};
  EXPECT_EQ(filter_advertised_addrs(everything, all).size(), all.size() - 2);  // loopback goes
  const AddressAdvertisementPolicy nothing{false, false, false, false, false};
  // A relay URL has no IP class, so no flag can remove it.
  EXPECT_EQ(texts(filter_advertised_addrs(nothing, all)),
            (std::vector<std::string>{"https://relay.example/"}));
  AddressAdvertisementPolicy no_public;
  no_public.public_ = false;
  EXPECT_EQ(texts(filter_advertised_addrs(
                no_public, {ip("203.0.113.7"), ip("192.168.0.10"), RelayUrl{"https://r/"}})),
            (std::vector<std::string>{"192.168.0.10:7000", "https://r/"}));
}

TEST(AddressPolicy, SelectionAndTheEvent) {
  const std::vector<TransportAddr> addrs = {ip("172.17.0.2"), ip("8.8.8.8")};
  telemetry::LogCapture capture;
  EndpointConfig client;
  // With neither a secret key nor a policy, the selected filter passes everything, the Docker
  // address included.
  EXPECT_EQ(apply_address_filter(select_address_filter(client), addrs), addrs);
  log_address_policy(client);
  EndpointConfig node;
  // Setting a secret key is enough to switch to the default policy, which drops the Docker
  // address.
  node.secret_key = security::Secret32::random();
  EXPECT_EQ(texts(apply_address_filter(select_address_filter(node), addrs)),
            (std::vector<std::string>{"8.8.8.8:7000"}));
  log_address_policy(node);
  // Neither configuration set a policy explicitly, so neither call logged the event.
  EXPECT_TRUE(capture.with_message("address advertisement policy").empty());

  node.address_policy = AddressAdvertisementPolicy{};  // equal to the default, still logged
  log_address_policy(node);
  auto events = capture.with_message("address advertisement policy");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "zinq_node_mgmt::addr_policy");
  EXPECT_NE(events[0].field("private"), nullptr);
}

TEST(Binding, FlyPrivateAddress) {
  ::setenv("FLY_PRIVATE_IP", "fdaa:0:1:2::3", 1);
  // The variable holds a bare IPv6 address; the port comes from the argument.
  EXPECT_EQ(to_string(TransportAddr(*fly_private_ip(4242))), "[fdaa:0:1:2::3]:4242");
  EndpointConfig config;
  config.quic_port = 4242;
  const auto binds = bind_addrs_for(config);
  EXPECT_EQ(texts({binds.begin(), binds.end()}),
            (std::vector<std::string>{"0.0.0.0:4242", "[fdaa:0:1:2::3]:4242"}));
  // An IPv4 address, a bracketed IPv6 address and an empty string are each refused, just like an
  // unset variable.
  for (const char* bad : {"10.0.0.1", "[fdaa::3]", ""}) {
    ::setenv("FLY_PRIVATE_IP", bad, 1);
    EXPECT_FALSE(fly_private_ip(4242)) << bad;
  }
  // Without a usable private address the second bind falls back to the IPv6 wildcard, so there are
  // still two binds.
  EXPECT_EQ(to_string(TransportAddr(bind_addrs_for(config)[1])), "[::]:4242");
  ::unsetenv("FLY_PRIVATE_IP");
  EXPECT_FALSE(fly_private_ip(4242));
  EXPECT_TRUE(bind_addrs_for(EndpointConfig{}).empty());
}

TEST(Binding, LocalizeUnspecifiedAddresses) {
  auto id = core::zero_node_id();
  EndpointAddr in{id, {ip("0.0.0.0"), ip("::"), ip("192.168.1.4"), RelayUrl{"https://r/"},
                       CustomAddr{3, {1}}}};
  auto out = localize_unspecified_addrs(in);
  EXPECT_EQ(out.id, id);
  EXPECT_EQ(texts(out.addrs), (std::vector<std::string>{"127.0.0.1:7000", "[::1]:7000",
                                                        "192.168.1.4:7000", "https://r/"}));
  EXPECT_EQ(display_endpoint_error({EndpointError::Kind::Bind, "x"}), "endpoint bind failed: x");
  EXPECT_EQ(display_endpoint_error({EndpointError::Kind::Discovery, "mDNS: y"}),
            "discovery setup failed: mDNS: y");
}

}  // namespace
}  // namespace zinq::endpoint

#include "zinq/runtime/runtime.hpp"

namespace zinq::endpoint {
namespace {

TEST(Binding, OnlineEventOnlyWhenTheEndpointComesOnline) {
  runtime::Runtime rt(1);
  telemetry::LogCapture capture;
  EndpointOptions options;
  // Port 0 lets the system pick a free port, so both endpoints can bind from the same options.
  options.bind_addrs = {SocketAddr(asio::ip::address_v4::loopback(), 0)};

  // Loopback is never advertised, so this endpoint never comes online; closing it ends the wait.
  options.address_filter = address_filter_from_policy({});
  auto hidden = Endpoint::bind(rt.executor(), options).value();
  auto waiting = runtime::spawn(rt.executor(), log_endpoint_online(hidden));
  hidden.close();
  // The join returns only if closing ends the wait; a wait that ignored the close would hang here.
  rt.block_on(waiting.join()).value().value();
  EXPECT_TRUE(capture.with_message("endpoint online").empty());

  // Passing every address lets loopback count as advertised, which is what brings this endpoint
  // online.
  options.address_filter = pass_all_address_filter();
  auto visible = Endpoint::bind(rt.executor(), options).value();
  rt.block_on(log_endpoint_online(visible)).value();
  auto events = capture.with_message("endpoint online");
  ASSERT_EQ(events.size(), 1u);
  ASSERT_NE(events[0].field("addr_count"), nullptr);
  rt.block_on(visible.shutdown()).value();
}

}  // namespace
}  // namespace zinq::endpoint
