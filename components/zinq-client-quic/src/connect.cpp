/*
 * Decides which node to talk to and gets a client for it. node_target_from_options turns the
 * options into a node reference, and connect_to_node takes the path for that kind of reference: an
 * ID goes through the node's socket and then discovery, a remote host through HTTP bootstrap, and
 * a ticket straight to a new endpoint. Local hosts and the remaining kinds go to local_chain,
 * which tries several sources in turn and returns the first client it gets.
 */
#include "zinq/client_quic/connect.hpp"

#include <algorithm>

#include "zinq/client_quic/bootstrap.hpp"
#include "zinq/client_quic/endpoints.hpp"
#include "zinq/client_quic/ticket.hpp"
#include "zinq/node_mgmt/default_node.hpp"
#include "zinq/runtime/blocking.hpp"

namespace zinq::client_quic {

namespace {

// Gives nothing on failure, so the caller moves on to its next source. The endpoint is built
// without contacting the node: a client from here means that an address was saved, not that the
// node answers.
asio::awaitable<std::optional<QuicClient>> saved_default_node(const ConnectOptions& options,
                                                              std::optional<std::uint16_t> port) {
  const std::optional<fs::DirEnvironment> dirs = options.dirs;
  auto loaded = co_await runtime::spawn_blocking([&]() -> std::optional<node_mgmt::DefaultNodeTicket> {
    return dirs ? node_mgmt::load_default_node_ticket(*dirs) : node_mgmt::load_default_node_ticket();
  });
  if (!loaded || !*loaded) co_return std::nullopt;
  endpoint::EndpointAddr target = std::move((*loaded)->endpoint_addr);
  // A requested port must match one of the saved direct addresses. With 9000 asked for and only
  // port 9001 saved, or no direct address at all, the saved node is passed over.
  if (port) {
    auto direct = target.direct_addresses();
    if (std::none_of(direct.begin(), direct.end(),
                     [&](const endpoint::SocketAddr& a) { return a.port() == *port; })) {
      co_return std::nullopt;
    }
  }
  auto endpoint = co_await build_client_endpoint_alt();
  if (!endpoint) co_return std::nullopt;
  QuicClient client = quic_client_new(std::move(*endpoint), std::move(target));
  client.owns_endpoint = true;
  co_return std::move(client);
}

asio::awaitable<std::expected<QuicClient, std::string>> local_chain(std::uint16_t port,
                                                                    const ConnectOptions& options) {
  // Only a port given explicitly narrows the search. Without one, a saved node on any port is
  // accepted, while port still serves the HTTP step.
  const std::optional<std::uint16_t> only =
      options.port_given ? std::optional<std::uint16_t>(port) : std::nullopt;
  if (auto via_socket = co_await connect_via_discovery_socket(kLocalChainAlpn, options.discovery, only)) {
    co_return std::move(*via_socket);
  }
  if (auto saved = co_await saved_default_node(options, only)) co_return std::move(*saved);
  if (auto via_http = co_await connect_via_localhost_bootstrap(port)) co_return std::move(*via_http);
  auto via_mdns = co_await discover_node_mdns(std::string(kLocalChainAlpn), options.mdns);
  if (via_mdns) co_return std::move(*via_mdns);
  // Failures of the earlier sources are dropped; the message carries only the mDNS error, as the
  // last one tried.
  co_return std::unexpected("no reachable ZINQ node found: " + via_mdns.error().to_string() +
                            "\nIs a node running? Start one with `zinq host start`.");
}

// Reads a port from 0 to 65535 with an optional leading plus: "+80" gives 80, while "", "+", "80a"
// and "65536" give nothing.
std::optional<std::uint16_t> decimal_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Five digits reach 99999 at most, so the sum cannot overflow before the range check. Leading
  // zeros count too: "00080" is read, "000080" is not.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// The first option set wins, in the order ticket, host, node, port; the others are then ignored.
// The flag in the result is true only when the port came from the host text or from options.port.
std::expected<NodeTarget, std::string> node_target_from_options(const NodeTargetOptions& options) {
  if (options.ticket) return NodeTarget{{core::NodeRef::Ticket{*options.ticket}}, false};
  if (options.host) {
    const std::string& text = *options.host;
    const auto colon = text.rfind(':');
    if (colon != std::string::npos) {
      const std::string host = text.substr(0, colon);
      // Splitting at the last colon would cut an unbracketed IPv6 address: "fe80::1" would become
      // host "fe80:" and port 1. Such a text is kept whole with the default port, while
      // "[::1]:9000" splits into "[::1]" and 9000.
      const bool bare_ipv6 = host.find(':') != std::string::npos && !host.starts_with('[');
      if (auto port = decimal_port(std::string_view(text).substr(colon + 1)); port && !bare_ipv6) {
        return NodeTarget{{core::NodeRef::HostPort{host, *port}}, true};
      }
    }
    return NodeTarget{{core::NodeRef::HostPort{text, kDefaultNodePort}}, false};
  }
  if (options.node) {
    auto parsed = core::parse_node_ref(*options.node);
    if (!parsed) return std::unexpected(parsed.error().to_string());
    return NodeTarget{std::move(*parsed), false};
  }
  return NodeTarget{core::localhost_address(options.port.value_or(kDefaultNodePort)),
                    options.port.has_value()};
}

asio::awaitable<std::expected<QuicClient, std::string>> connect_to_node(core::NodeRef target,
                                                                        ConnectOptions options) {
  // Both parameters are held by value in this coroutine's frame, so the pointers into target and
  // the options reference passed to local_chain stay valid across the awaits.
  if (const auto* id = target.get_if<core::NodeRef::Id>()) {
    // The local socket is tried first, and its failure is not reported; discovery runs only when
    // it yields no client.
    if (auto local = co_await connect_via_node_socket(id->id, options.discovery)) {
      co_return std::move(*local);
    }
    auto found = co_await discover_node_by_id(id->id, options.mdns.wait);
    if (!found) {
      co_return std::unexpected("failed to discover node " + id->id.did() + ": " +
                                found.error().to_string());
    }
    co_return std::move(*found);
  }
  if (const auto* hp = target.get_if<core::NodeRef::HostPort>()) {
    if (hp->host == "localhost" || hp->host == "127.0.0.1" || hp->host == "::1") {
      co_return co_await local_chain(hp->port, options);
    }
    auto remote = co_await connect_via_bootstrap(hp->host, hp->port);
    if (!remote) co_return std::unexpected(remote.error().to_string());
    co_return std::move(*remote);
  }
  if (const auto* ticket = target.get_if<core::NodeRef::Ticket>()) {
    auto addr = parse_endpoint_ticket(ticket->text);
    if (!addr) {
      co_return std::unexpected(
          QuicClientError::discovery("invalid ticket: " + addr.error().to_string()).to_string());
    }
    // The ticket already carries the address, so no lookup is made, and the node is first
    // contacted when a connection is opened.
    auto endpoint = co_await build_client_endpoint_alt();
    if (!endpoint) co_return std::unexpected(endpoint.error().to_string());
    QuicClient client = quic_client_new(std::move(*endpoint), std::move(*addr));
    client.owns_endpoint = true;
    co_return std::move(client);
  }
  // Any other kind of reference falls back to the local search on the default port.
  co_return co_await local_chain(kDefaultNodePort, options);
}

}  // namespace zinq::client_quic
