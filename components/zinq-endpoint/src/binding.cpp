/*
 * Works out which local sockets an endpoint binds and logs when it has come online. The port comes
 * from the configuration, and an address in the environment can replace the IPv6 wildcard. The
 * online report runs as a detached task, so starting it does not wait for the endpoint.
 */
#include "zinq/endpoint/binding.hpp"

#include <chrono>
#include <cstdlib>

#include "zinq/runtime/spawn.hpp"
#include "zinq/telemetry/log.hpp"

namespace zinq::endpoint {

// An unset variable and text that is not an IPv6 address both give none, which sends the caller
// back to the wildcard.
std::optional<SocketAddr> fly_private_ip(std::uint16_t port) {
  const char* value = std::getenv("FLY_PRIVATE_IP");
  if (value == nullptr) return std::nullopt;
  std::error_code ec;
  const auto ip = asio::ip::make_address_v6(value, ec);
  if (ec) return std::nullopt;
  // Rebuilt from the bytes to force scope id 0, dropping any scope the text carried.
  return SocketAddr(asio::ip::address_v6(ip.to_bytes(), 0), port);
}

// Empty without a configured port; otherwise two addresses, IPv4 first.
std::vector<SocketAddr> bind_addrs_for(const EndpointConfig& config) {
  if (!config.quic_port) return {};
  const std::uint16_t port = *config.quic_port;
  std::vector<SocketAddr> addrs{SocketAddr(asio::ip::address_v4::any(), port)};
  if (auto fly = fly_private_ip(port)) {
    const auto text = to_string(TransportAddr(*fly));
    ZINQ_INFO("zinq_node_mgmt::endpoint", "binding the platform's private address in place of [::]",
              field("fly_addr", text));
    addrs.push_back(*fly);
  } else {
    addrs.emplace_back(asio::ip::address_v6::any(), port);
  }
  return addrs;
}

// Takes the endpoint by value so that the detached coroutine owns its handle. When `online` gives
// false, nothing is logged.
asio::awaitable<void> log_endpoint_online(Endpoint endpoint) {
  const auto start = std::chrono::steady_clock::now();
  if (!co_await endpoint.online()) co_return;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  ZINQ_INFO("zinq_node_mgmt::endpoint", "endpoint online", field("elapsed_ms", ms),
            field("addr_count", endpoint.addr().addrs.size()));
}

void endpoint_task_release(const Endpoint& endpoint) {
  runtime::spawn_detached(endpoint.executor(), log_endpoint_online(endpoint));
}

}  // namespace zinq::endpoint
