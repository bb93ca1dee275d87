/*
 * Builds the text of a ticket for a node reachable by host and port. The node is asked for its
 * address record, the node ID in it is parsed, and the direct and relay addresses that can be used
 * are added. A failed fetch, relay check or ID ends the run with a message, whereas an address
 * that cannot be used is left out.
 */
#include "zinq/client_http/node_ticket.hpp"

#include <optional>

#include "zinq/client_quic/bootstrap.hpp"
#include "zinq/client_quic/ticket.hpp"
#include "zinq/core/node_id.hpp"
#include "zinq/endpoint/endpoint_addr.hpp"
#include "zinq/iri/iri.hpp"
#include "zinq/runtime/blocking.hpp"

namespace zinq::client_http {

namespace {

// An http or https URL with a host.
bool is_relay_url(std::string_view text) {
  if (!text.starts_with("https://") && !text.starts_with("http://")) return false;
  auto parsed = iri::Iri::parse(text);
  return parsed.has_value() && parsed->positions().host_end > parsed->positions().host_start;
}

}  // namespace

asio::awaitable<std::expected<std::string, std::string>> run_node_ticket(core::NodeRef target) {
  const auto* address = target.get_if<core::NodeRef::HostPort>();
  if (address == nullptr) co_return std::unexpected(std::string(kTicketNeedsDirectConnection));
  const std::string host = address->host;
  const std::uint16_t port = address->port;
  auto fetching = client_quic::fetch_node_addr(host, port);
  auto response = co_await std::move(fetching);
  if (!response) co_return std::unexpected(std::move(response.error().message));
  if (auto checked = client_quic::require_relay_url(*response); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  auto id = core::parse_node_id_text(response->node_id);
  if (!id) co_return std::unexpected("invalid node ID in response: " + id.error().to_string());
  endpoint::EndpointAddr ticket{std::move(*id), {}};
  // The direct address uses the QUIC port from the answer, not the HTTP port of the target.
  const std::uint16_t quic_port = response->quic_port;
  // No name lookup for this exact name: it is fixed to the IPv4 loopback address.
  if (host == "localhost") {
    ticket.addrs.emplace_back(endpoint::SocketAddr(asio::ip::address_v4::loopback(), quic_port));
  } else {
    // The lookup blocks, so it runs off the coroutine's thread. The captured references stay valid
    // because this frame is suspended until the result arrives.
    auto resolving = runtime::spawn_blocking([&] { return client_quic::resolve_first(host, quic_port); });
    auto resolved = co_await std::move(resolving);
    // A failed or empty lookup is not an error; the ticket then has no direct address.
    if (resolved && *resolved) ticket.addrs.emplace_back(**resolved);
  }
  if (response->relay_url && is_relay_url(*response->relay_url)) {
    ticket.addrs.emplace_back(endpoint::RelayUrl{*response->relay_url});
  }
  co_return client_quic::endpoint_ticket_text(ticket);
}

}  // namespace zinq::client_http
