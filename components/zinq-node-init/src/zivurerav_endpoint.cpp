/*
 * Turns the <node-id>@<host>:<port> setting into an endpoint address. resolve_zivurerav_endpoint
 * splits the value, checks the node id, then tries the rest as a literal IP address and calls the
 * resolver only if that fails. system_resolve does such a lookup through getaddrinfo. Errors come
 * back as text that names the variable, while an unset variable is a success without an address.
 */
#include <zinq/node_init/zivurerav_endpoint.hpp>

#include <netdb.h>
#include <sys/socket.h>

#include <asio/ip/address.hpp>

#include <charconv>
#include <cstring>

#include <zinq/core/node_id.hpp>
#include <zinq/telemetry/log.hpp>

namespace zinq::node_init {
namespace {

using endpoint::SocketAddr;

// At most five digits are let through, so the number cannot exceed 99999 and always fits in
// unsigned before the 65535 check. Comparing end with the end of the text rejects trailing
// characters, as in "443x". Zero is accepted.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "a.b.c.d:port" or "[v6]:port"; nothing else.
std::optional<SocketAddr> parse_socket_literal(std::string_view text) {
  std::error_code ec;
  if (text.starts_with('[')) {
    // For "[::1]:443" close is 4, so the address is the three characters from index 1 and the port
    // starts at index 6.
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto port = parse_port(text.substr(close + 2));
    const auto v6 = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
    if (ec || !port) return std::nullopt;
    return SocketAddr(v6, *port);
  }
  // An IPv6 address without brackets, such as "::1:443", is split at its last colon and then fails
  // as IPv4, so it is no literal.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  const auto v4 = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  if (ec || !port) return std::nullopt;
  return SocketAddr(v4, *port);
}

// Only a plain DNS name is handed to the resolver; anything else cannot be a host name.
bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::expected<std::vector<SocketAddr>, std::string> system_resolve(const std::string& host,
                                                                   std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return std::unexpected(std::string(::gai_strerror(rc)));
  std::vector<SocketAddr> out;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // The raw copy below relies on this filter: only IPv4 and IPv6 socket addresses reach it.
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    SocketAddr addr;
    std::memcpy(addr.data(), ai->ai_addr, ai->ai_addrlen);
    addr.resize(ai->ai_addrlen);
    out.push_back(addr);
  }
  ::freeaddrinfo(found);
  return out;
}

std::string zivurerav_endpoint_error(std::string_view addr, std::string_view error) {
  std::string out(kZivureravEndpointVariable);
  out += ": cannot resolve '";
  out += addr;
  out += "': ";
  out += error;
  return out;
}

// Has three outcomes: an error text, an empty optional when the variable is unset or empty, and an
// endpoint with exactly one address. Callers must check both layers before using the address.
std::expected<std::optional<endpoint::EndpointAddr>, std::string> resolve_zivurerav_endpoint(
    const node_identity::Env& env, const HostResolver& resolver) {
  const std::string var(kZivureravEndpointVariable);
  auto value = env.get_non_empty(kZivureravEndpointVariable);
  if (!value) return std::optional<endpoint::EndpointAddr>();

  const auto at = value->find('@');
  if (at == std::string::npos) {
    return std::unexpected(var + " must be <node-id>@<host>:<port>, got: " + *value);
  }
  const std::string id_text = value->substr(0, at);
  const std::string rest = value->substr(at + 1);

  // The id is checked before any host lookup, so a malformed one fails without calling the
  // resolver.
  auto node_id = core::did_to_node_id(id_text);
  if (!node_id) {
    return std::unexpected(var + ": invalid node-id '" + id_text + "': " +
                           node_id.error().to_string());
  }

  std::optional<SocketAddr> addr = parse_socket_literal(rest);
  if (!addr) {
    // Malformed literals land here too and get their message from these checks: "[::1]:99999"
    // reports an invalid port, and "::1:443" an invalid host name because of the colons left in
    // the host.
    const auto colon = rest.rfind(':');
    if (colon == std::string::npos) return std::unexpected(zivurerav_endpoint_error(rest, "missing port"));
    const std::string host = rest.substr(0, colon);
    auto port = parse_port(std::string_view(rest).substr(colon + 1));
    if (!port) return std::unexpected(zivurerav_endpoint_error(rest, "invalid port"));
    if (!is_host_name(host)) return std::unexpected(zivurerav_endpoint_error(rest, "invalid host name"));
    auto resolved = resolver(host, *port);
    if (!resolved) return std::unexpected(zivurerav_endpoint_error(rest, resolved.error()));
    if (resolved->empty()) return std::unexpected(var + ": no addresses resolved for '" + rest + "'");
    // Only the first address is kept, so the resolver's order decides which one is used.
    addr = resolved->front();
  }

  endpoint::EndpointAddr result{*node_id, {*addr}};
  const std::string addr_text = endpoint::to_string(result.addrs.front());
  ZINQ_INFO("zinq_node_init", "zivurerav endpoint from ZINQ_ZIVURERAV_ENDPOINT",
            field("zivurerav_node_id", node_id->did()), field("zivurerav_addr", addr_text));
  return std::optional<endpoint::EndpointAddr>(std::move(result));
}

}  // namespace zinq::node_init
