// The gateway's views: its status table, its version lines and its log, asked of the gateway
// that this machine's discovery sockets name.

#include <utility>

#include "zinq/cli/gateway_run.hpp"
#include "zinq/cli/node_displays.hpp"
#include "zinq/client_quic/node_queries.hpp"
#include "zinq/cli/node_run.hpp"
#include "zinq/client_quic/client.hpp"
#include "zinq/endpoint/profile_addr.hpp"
#include "zinq/telemetry/log.hpp"

namespace zinq::cli {

using Outcome = std::expected<std::string, std::string>;

// Answers the gateway's status, version and logs commands by dialling the gateway found on a local
// discovery socket. run_gateway_view connects to a node first, then asks
// resolve_gateway_via_discovery for the gateway's address and dials it on the endpoint of the
// node's client. Logs are relayed as a stream, while status and version are two renderings of one
// fetched profile. The first gateway in discovery order is taken, and a failure at any step ends
// the call with its error text.
asio::awaitable<std::expected<endpoint::EndpointAddr, std::string>>
resolve_gateway_via_discovery(discovery_socket::DiscoveryOptions options) {
  // Sockets whose profile could not be read are not in the list.
  auto discovering = discovery_socket::discover_local_nodes(std::move(options));
  auto found = co_await std::move(discovering);
  for (const auto& socket : found) {
    if (socket.kind != discovery_socket::DiscoverySocketKind::Gateway) continue;
    ZINQ_INFO("zinq_cli", "resolved gateway via discovery socket",
              telemetry::field("key_id", socket.key_id));
    co_return endpoint::localize_unspecified_addrs(
        endpoint::dial_addr_of_profile(socket.profile));
  }
  co_return std::unexpected(std::string(kNoGatewayFound));
}

asio::awaitable<Outcome> run_gateway_view(const GatewayCommand& command, GatewayViewCall call) {
  using G = GatewayCommand;
  const auto* logs = std::get_if<G::Logs>(&command.value);
  std::optional<protocol::LogLevel> level;
  if (logs != nullptr) {
    // Parsed before anything is dialled, so a bad level fails without a connection. For status and
    // version the level text is not looked at.
    auto parsed = parse_log_level(call.level);
    if (!parsed) co_return std::unexpected(parsed.error());
    level = *parsed;
  }
  if (!std::holds_alternative<G::Status>(command.value) &&
      !std::holds_alternative<G::Version>(command.value) && logs == nullptr) {
    co_return std::unexpected(std::string("not a view of the gateway"));
  }
  // The node target is reached first: its client lends the endpoint the gateway is dialled on.
  call.connect.port_given = call.target.port_given;
  // Copied out before call.connect is moved into connect_to_node, since the same discovery options
  // are needed again to look for the gateway.
  const discovery_socket::DiscoveryOptions pipes = call.connect.discovery;
  auto connecting = client_quic::connect_to_node(call.target.target, std::move(call.connect));
  auto node_client = co_await std::move(connecting);
  if (!node_client) co_return std::unexpected(node_client.error());
  auto resolving = resolve_gateway_via_discovery(pipes);
  auto gateway = co_await std::move(resolving);
  if (!gateway) co_return std::unexpected(gateway.error());
  // node_client is declared earlier in this coroutine and so is destroyed after this client, which
  // keeps the lender of the endpoint alive for the whole query.
  client_quic::QuicClient client =
      client_quic::quic_client_new(client_quic::expect_endpoint(*node_client), *gateway);
  if (logs != nullptr) {
    protocol::LogsRequest request = node_logs_request(logs->follow, logs->tail, level,
                                                      logs->target);
    auto relaying = relay_log_stream(client, std::move(request),
                                     "failed to connect to gateway logs: ");
    co_return co_await std::move(relaying);
  }
  const bool status = std::holds_alternative<G::Status>(command.value);
  auto fetching = client_quic::fetch_node_profile(client);
  auto profile = co_await std::move(fetching);
  if (!profile) {
    co_return std::unexpected((status ? "failed to query gateway status: "
                                      : "failed to query gateway profile: ") +
                              profile.error().to_string());
  }
  if (status) co_return render_node_status(*profile, "Gateway status", call.long_ids);
  co_return render_node_version(*profile, call.long_ids);
}

}  // namespace zinq::cli
