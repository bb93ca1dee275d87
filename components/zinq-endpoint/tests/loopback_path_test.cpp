// What a connection chooses by its path: loopback paths take their own
// acknowledgement delay and congestion control, every other path keeps ngtcp2's
// defaults.

#include <gtest/gtest.h>

#include <asio/ip/address.hpp>

#include <chrono>
#include <string>

#include "../src/quic_core.hpp"
#include "zinq/endpoint/endpoint.hpp"

namespace zinq::endpoint {
namespace {

using std::chrono::nanoseconds;

// One row of the table both tests walk: a numeric address without a port, and whether the path to
// it must count as loopback.
struct PathCase {
  std::string peer;
  bool loopback;
};

const PathCase kPaths[] = {
    {"127.0.0.1", true},     {"127.5.6.7", true},
    {"::1", true},           {"::ffff:127.0.0.1", true},
    {"192.168.1.20", false}, {"10.0.0.1", false},
    {"2001:db8::1", false},  {"::ffff:192.0.2.1", false},
    {"fe80::1", false},
};

// The port is the same for each row, so only the address can change the outcome; make_address
// throws on text that is no numeric address.
SocketAddr remote_of(const PathCase &c) {
  return {asio::ip::make_address(c.peer), 4433};
}

TEST(AckDelay, LoopbackPathsAnnounceAMillisecondAckDelayOthersKeepTheDefault) {
  ngtcp2_transport_params defaults;
  ngtcp2_transport_params_default(&defaults);
  // Were the two delays equal, the loop below would pass even if the path were ignored.
  ASSERT_GT(nanoseconds(defaults.max_ack_delay), detail::kLoopbackMaxAckDelay);
  const TransportOptions options;
  for (const auto &c : kPaths) {
    const auto params = detail::make_params(options, remote_of(c));
    const auto expected = c.loopback ? detail::kLoopbackMaxAckDelay
                                     : nanoseconds(defaults.max_ack_delay);
    EXPECT_EQ(nanoseconds(params.max_ack_delay), expected) << c.peer;
  }
}

TEST(CongestionControl, LoopbackPathsRunTheirOwnOthersKeepTheDefault) {
  ngtcp2_settings defaults;
  ngtcp2_settings_default(&defaults);
  // Stops here if both algorithms match, since the loop could then not tell loopback from other
  // paths.
  ASSERT_NE(defaults.cc_algo, detail::kLoopbackCongestionControl);
  const TransportOptions options;
  for (const auto &c : kPaths) {
    const auto settings = detail::make_settings(options, remote_of(c));
    EXPECT_EQ(settings.cc_algo, c.loopback ? detail::kLoopbackCongestionControl
                                           : defaults.cc_algo)
        << c.peer;
  }
}

} // namespace
} // namespace zinq::endpoint
