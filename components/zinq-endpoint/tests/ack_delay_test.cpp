// The longest acknowledgement delay this side announces to a peer in its transport
// parameters, per path.

#include <gtest/gtest.h>

#include <asio/ip/address.hpp>

#include <chrono>
#include <string>

#include "../src/quic_core.hpp"
#include "zinq/endpoint/endpoint.hpp"

namespace zinq::endpoint {
namespace {

using std::chrono::nanoseconds;

// A peer address and whether its path should get the loopback delay.
struct AckDelayCase {
  std::string peer;
  bool loopback;
};

TEST(AckDelay, LoopbackPathsAnnounceAMillisecondAckDelayOthersKeepTheDefault) {
  ngtcp2_transport_params defaults;
  ngtcp2_transport_params_default(&defaults);
  // Were the default no longer than the loopback delay, the loop below could not tell the two
  // kinds of path apart.
  ASSERT_GT(nanoseconds(defaults.max_ack_delay), detail::kLoopbackMaxAckDelay);
  const AckDelayCase cases[] = {
      {"127.0.0.1", true},   {"127.5.6.7", true},    {"::1", true},
      {"::ffff:127.0.0.1", true}, {"192.168.1.20", false}, {"10.0.0.1", false},
      {"2001:db8::1", false}, {"::ffff:192.0.2.1", false}, {"fe80::1", false},
  };
  const TransportOptions options;
  for (const auto& c : cases) {
    const SocketAddr remote(asio::ip::make_address(c.peer), 4433);
    const auto params = detail::make_params(options, remote);
    // ngtcp2 keeps durations in nanoseconds, so its raw field converts directly.
    const auto expected = c.loopback ? detail::kLoopbackMaxAckDelay
                                     : nanoseconds(defaults.max_ack_delay);
    EXPECT_EQ(nanoseconds(params.max_ack_delay), expected) << c.peer;
  }
}

}  // namespace
}  // namespace zinq::endpoint
