#include "zinq/endpoint/endpoint.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <numeric>

#include "test_support.hpp"
#include "zinq/runtime/time.hpp"

namespace zinq::endpoint {
namespace {

using testing::dial_addr;
using testing::EchoHandler;
using testing::loopback_options;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return v;
}

asio::awaitable<bool> echo_once(Connection conn, std::vector<std::uint8_t> data) {
  auto s = co_await conn.open_bi();
  if (!s) co_return false;
  auto reader = [](RecvStream& r, std::size_t limit) -> asio::awaitable<std::vector<std::uint8_t>> {
    auto v = co_await r.read_to_end(limit);
    co_return v ? *v : std::vector<std::uint8_t>{};
  };
  // Write and read at once: the echo may fill our window before we finish writing.
  using namespace asio::experimental::awaitable_operators;
  auto write_task = [&]() -> asio::awaitable<bool> {
    if (!co_await s->send.write_all(data)) co_return false;
    co_return (co_await s->send.finish()).has_value();
  };
  auto [wrote, echoed] = co_await (write_task() && reader(s->recv, data.size() + 1));
  co_return wrote && echoed == data;
}

class EndpointTest : public ::testing::Test {
 protected:
  runtime::Runtime rt{2};
};

TEST_F(EndpointTest, OneStreamEchoesAndServerLearnsClientId) {
  auto handler = std::make_shared<EchoHandler>();
  auto server = Endpoint::bind(rt.executor(), loopback_options());
  ASSERT_TRUE(server) << server.error().to_string();
  server->register_handler("zinq/echo/1", handler);
  auto client = Endpoint::bind(rt.executor(), loopback_options());
  ASSERT_TRUE(client);

  auto ok = rt.block_on([&]() -> asio::awaitable<bool> {
    auto conn = co_await client->connect(dial_addr(*server), "zinq/echo/1");
    if (!conn) {
      ADD_FAILURE() << conn.error().to_string();
      co_return false;
    }
    EXPECT_EQ(conn->remote_node_id(), server->node_id());
    EXPECT_EQ(conn->alpn(), "zinq/echo/1");
    co_return co_await echo_once(*conn, pattern(100000, 1));
  }());
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  ASSERT_TRUE(handler->last_peer);
  EXPECT_EQ(*handler->last_peer, client->node_id());
  rt.block_on(server->shutdown()).value();
  rt.block_on(client->shutdown()).value();
}

}  // namespace
}  // namespace zinq::endpoint
