#pragma once
// Two endpoints on 127.0.0.1 inside one runtime, and an echo handler.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zinq/endpoint/endpoint.hpp"
#include "zinq/runtime/runtime.hpp"

namespace zinq::endpoint::testing {

inline TransportOptions fast_transport() {
  TransportOptions t;
  t.initial_rtt = std::chrono::milliseconds(10);
  t.dial_timeout = std::chrono::milliseconds(3000);
  return t;
}

inline EndpointOptions loopback_options(std::uint16_t port = 0) {
  EndpointOptions o;
  o.secret_key = security::Secret32::random();
  o.bind_addrs = {SocketAddr(asio::ip::address_v4::loopback(), port)};
  o.transport = fast_transport();
  return o;
}

inline EndpointAddr dial_addr(const Endpoint& ep) {
  EndpointAddr a{ep.node_id(), {}};
  for (const auto& b : ep.bound_addrs()) a.addrs.emplace_back(b);
  return a;
}

// Reads each stream to its end and writes it back, then finishes.
class EchoHandler final : public ProtocolHandler {
 public:
  asio::awaitable<void> accept(Connection connection) override {
    ++connections;
    last_peer = std::make_shared<core::NodeId>(connection.remote_node_id());
    for (;;) {
      auto stream = co_await connection.accept_bi();
      if (!stream) co_return;
      asio::co_spawn(co_await asio::this_coro::executor, echo(std::move(*stream)), asio::detached);
    }
  }
  static asio::awaitable<void> echo(BiStream s) {
    std::vector<std::uint8_t> buf(16 * 1024);
    for (;;) {
      auto n = co_await s.recv.read_some(buf);
      if (!n || *n == 0) break;
      if (!co_await s.send.write_all(std::span(buf).first(*n))) co_return;
    }
    (void)co_await s.send.finish();
  }
  std::atomic<int> connections{0};
  std::shared_ptr<core::NodeId> last_peer;
};

// n bytes of xorshift noise from `start` (not zero): the same bytes for the same start.
inline std::vector<std::uint8_t> noise(std::size_t n, std::uint32_t start) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = start;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return v;
}

// Sends `data` on a new stream while reading the answer: whether it came back whole.
inline asio::awaitable<bool> echo_whole(Connection conn, const std::vector<std::uint8_t>& data) {
  auto s = co_await conn.open_bi();
  if (!s) co_return false;
  using namespace asio::experimental::awaitable_operators;
  auto write_task = [&]() -> asio::awaitable<bool> {
    if (!co_await s->send.write_all(data)) co_return false;
    co_return (co_await s->send.finish()).has_value();
  };
  auto read_task = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
    auto v = co_await s->recv.read_to_end(data.size() + 1);
    co_return v ? *v : std::vector<std::uint8_t>{};
  };
  auto [wrote, echoed] = co_await (write_task() && read_task());
  co_return wrote && echoed == data;
}

}  // namespace zinq::endpoint::testing
