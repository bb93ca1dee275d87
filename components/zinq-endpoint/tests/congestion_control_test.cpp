// The congestion control a connection runs, per path: loopback paths their own, every other
// path ngtcp2's default.

#include <gtest/gtest.h>

#include <asio/ip/address.hpp>

#include <string>

#include "../src/quic_core.hpp"
#include "zinq/endpoint/endpoint.hpp"

namespace zinq::endpoint {
namespace {

// A peer address and whether its path should get the loopback algorithm.
struct CongestionControlCase {
  std::string peer;
  bool loopback;
};

TEST(CongestionControl, LoopbackPathsRunTheirOwnOthersKeepTheDefault) {
  ngtcp2_settings defaults;
  ngtcp2_settings_default(&defaults);
  // If both algorithms were the same, the loop would pass whichever one a path was given.
  ASSERT_NE(defaults.cc_algo, detail::kLoopbackCongestionControl);
  const CongestionControlCase cases[] = {
      {"127.0.0.1", true},   {"127.5.6.7", true},    {"::1", true},
      {"::ffff:127.0.0.1", true}, {"192.168.1.20", false}, {"10.0.0.1", false},
      {"2001:db8::1", false}, {"::ffff:192.0.2.1", false}, {"fe80::1", false},
  };
  const TransportOptions options;
  for (const auto& c : cases) {
    const SocketAddr remote(asio::ip::make_address(c.peer), 4433);
    const auto settings = detail::make_settings(options, remote);
    EXPECT_EQ(settings.cc_algo, c.loopback ? detail::kLoopbackCongestionControl : defaults.cc_algo)
        << c.peer;
  }
}

}  // namespace
}  // namespace zinq::endpoint
