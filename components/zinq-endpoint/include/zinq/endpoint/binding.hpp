#pragma once
// Binding and reachability: which addresses the endpoint binds, the hosting platform's private
// address, and the one-off notice that the endpoint has come online.

#include <optional>
#include <vector>

#include "zinq/endpoint/endpoint.hpp"
#include "zinq/endpoint/endpoint_config.hpp"

namespace zinq::endpoint {

// `FLY_PRIVATE_IP` with `port` when it holds an IPv6 address (no brackets, no port); none
// otherwise. Never fails.
[[nodiscard]] std::optional<SocketAddr> fly_private_ip(std::uint16_t port);

// With a port P: 0.0.0.0:P, then the platform's private address on P (logged) or [::]:P.
// Without a port: nothing, so the endpoint picks its own.
[[nodiscard]] std::vector<SocketAddr> bind_addrs_for(const EndpointConfig& config);

// Waits for `endpoint` to come online and logs info "endpoint online" {elapsed_ms, addr_count};
// ends silently when the endpoint closes first.
[[nodiscard]] asio::awaitable<void> log_endpoint_online(Endpoint endpoint);

// Starts log_endpoint_online as a detached task and returns at once.
void endpoint_task_release(const Endpoint& endpoint);

}  // namespace zinq::endpoint
