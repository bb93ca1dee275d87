#pragma once
// The gateway group's views of the running gateway (status, version, logs): the gateway is
// found among this machine's discovery sockets and asked over QUIC on the endpoint of the
// client that the node target gives.

#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "zinq/cli/gateway_command.hpp"
#include "zinq/client_quic/connect.hpp"
#include "zinq/discovery_socket/discovery_socket.hpp"
#include "zinq/endpoint/endpoint_addr.hpp"

namespace zinq::cli {

inline constexpr std::string_view kNoGatewayFound =
    "no gateway found via socket discovery. Is zinq-gateway running?";

// What the views need beside the parsed subcommand.
struct GatewayViewCall {
  client_quic::NodeTarget target;
  client_quic::ConnectOptions connect;
  std::string level = "warn";  // the level word of the verbosity flags
  bool long_ids = false;
};

// The address of the first gateway socket whose profile could be read, its unspecified IP
// addresses made loopback; kNoGatewayFound without one.
[[nodiscard]] asio::awaitable<std::expected<endpoint::EndpointAddr, std::string>>
resolve_gateway_via_discovery(discovery_socket::DiscoveryOptions options);

// `status`, `version` or `logs` of `command` (the service actions are refused here).
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> run_gateway_view(
    const GatewayCommand& command, GatewayViewCall call);

}  // namespace zinq::cli
