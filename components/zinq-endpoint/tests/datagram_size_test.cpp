// The size of the datagrams a connection sends: large on loopback paths, within what every
// Internet path takes elsewhere, and never above what the peer announced it takes in.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <cstdio>
#include <map>
#include <mutex>
#include <optional>

#include "../src/quic_core.hpp"
#include "test_support.hpp"
#include "zinq/endpoint/endpoint.hpp"

namespace zinq::endpoint {
namespace datagram_size {

using testing::dial_addr;
using testing::EchoHandler;
using testing::loopback_options;

// The largest datagram each local port has sent since the last reset.
std::mutex largest_mu;
std::map<std::uint16_t, std::size_t> largest;

void record(const SocketAddr& local, std::size_t size) {
  std::lock_guard lock(largest_mu);
  auto& m = largest[local.port()];
  m = std::max(m, size);
}

std::size_t largest_from(const Endpoint& ep) {
  std::lock_guard lock(largest_mu);
  std::size_t m = 0;
  for (const auto& a : ep.bound_addrs()) {
    if (auto it = largest.find(a.port()); it != largest.end()) m = std::max(m, it->second);
  }
  return m;
}

// This machine's first IPv4 address outside 127/8 on an interface that is up.
std::optional<asio::ip::address> own_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<asio::ip::address> found;
  for (auto* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    asio::ip::address_v4 v4(ntohl(in->sin_addr.s_addr));
    if (!v4.is_loopback()) found = v4;
  }
  ::freeifaddrs(list);
  return found;
}

// The range the largest datagram of one side falls in.
struct SizeRange {
  std::size_t above;     // exclusive
  std::size_t at_most;   // inclusive
};

struct SizeCase {
  std::string name;
  bool loopback;                      // else the machine's own non-loopback address
  std::size_t server_takes;           // the server's announced max_udp_payload_size (0: default)
  SizeRange client_sends, server_sends;
};

TEST(DatagramSize, LoopbackPathsSendLargeDatagramsOthersStayWithinThePathAndThePeersLimit) {
  constexpr std::size_t kPmtudCeiling = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;  // 1,452
  constexpr std::size_t kSmall = 1300;
  const SizeCase cases[] = {
      {"loopback", true, 0, {kPmtudCeiling, detail::kLoopbackUdpPayload},
       {kPmtudCeiling, detail::kLoopbackUdpPayload}},
      // Another path keeps the size every path takes.
      {"own address", false, 0, {NGTCP2_MAX_UDP_PAYLOAD_SIZE / 2, NGTCP2_MAX_UDP_PAYLOAD_SIZE},
       {NGTCP2_MAX_UDP_PAYLOAD_SIZE / 2, NGTCP2_MAX_UDP_PAYLOAD_SIZE}},
      // The client on loopback sends no larger than the server takes; the server, whose peer
      // takes the default, still sends large.
      {"loopback, server takes little", true, kSmall, {kPmtudCeiling / 2, kSmall},
       {kPmtudCeiling, detail::kLoopbackUdpPayload}},
  };
  const auto own = own_address();
  detail::datagram_sent_hook = &record;
  struct Unhook {
    ~Unhook() { detail::datagram_sent_hook = nullptr; }
  } unhook;
  const auto data = testing::noise(3 * 1024 * 1024 + 17, 0x9e3779b9u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.loopback && !own) {
      std::fprintf(stderr, "%s skipped: no non-loopback IPv4 address on this machine\n",
                   c.name.c_str());
      continue;
    }
    {
      std::lock_guard lock(largest_mu);
      largest.clear();
    }
    runtime::Runtime rt{2};
    auto server_options = loopback_options();
    auto client_options = loopback_options();
    if (!c.loopback) {
      server_options.bind_addrs = {SocketAddr(*own, 0)};
      client_options.bind_addrs = {SocketAddr(*own, 0)};
    }
    server_options.transport.max_udp_payload_size = c.server_takes;
    auto server = Endpoint::bind(rt.executor(), server_options);
    ASSERT_TRUE(server) << server.error().to_string();
    server->register_handler("zinq/echo/1", std::make_shared<EchoHandler>());
    auto client = Endpoint::bind(rt.executor(), client_options);
    ASSERT_TRUE(client) << client.error().to_string();
    auto ok = rt.block_on([&]() -> asio::awaitable<bool> {
      auto conn = co_await client->connect(dial_addr(*server), "zinq/echo/1");
      if (!conn) {
        ADD_FAILURE() << conn.error().to_string();
        co_return false;
      }
      co_return co_await testing::echo_whole(*conn, data);
    }());
    ASSERT_TRUE(ok);
    EXPECT_TRUE(*ok) << "the echo did not come back whole and in order";
    const std::size_t client_max = largest_from(*client);
    const std::size_t server_max = largest_from(*server);
    EXPECT_GT(client_max, c.client_sends.above);
    EXPECT_LE(client_max, c.client_sends.at_most);
    EXPECT_GT(server_max, c.server_sends.above);
    EXPECT_LE(server_max, c.server_sends.at_most);
    rt.block_on(client->shutdown()).value();
    rt.block_on(server->shutdown()).value();
  }
}

}  // namespace datagram_size
}  // namespace zinq::endpoint
