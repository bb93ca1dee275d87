// The custodian named by ZINQ_ZIVURERAV_ENDPOINT ("<did:key>@<host>:<port>"): when it is set,
// the node uses that custodian at once instead of waiting for one on the discovery pipes; an
// invalid value ends the start-up with one of the texts below, each starting with the
// variable's name.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zinq/endpoint/endpoint_addr.hpp>
#include <zinq/node_identity/env.hpp>

namespace zinq::node_init {

inline constexpr std::string_view kZivureravEndpointVariable = "ZINQ_ZIVURERAV_ENDPOINT";

// Resolves a host name and port to socket addresses in the resolver's order, or its error text.
using HostResolver = std::function<std::expected<std::vector<endpoint::SocketAddr>, std::string>(
    const std::string& host, std::uint16_t port)>;

// The system's resolver (getaddrinfo); it blocks.
[[nodiscard]] std::expected<std::vector<endpoint::SocketAddr>, std::string> system_resolve(
    const std::string& host, std::uint16_t port);

// "ZINQ_ZIVURERAV_ENDPOINT: cannot resolve '{addr}': {error}".
[[nodiscard]] std::string zivurerav_endpoint_error(std::string_view addr, std::string_view error);

// None when the variable is unset, empty or not UTF-8. Otherwise the custodian's id with one
// direct address (no relay), or:
//   "{var} must be <node-id>@<host>:<port>, got: {value}"     (no "@")
//   "{var}: invalid node-id '{id}': {NameError}"
//   "{var}: cannot resolve '{rest}': {error}"                 (also a malformed host or port)
//   "{var}: no addresses resolved for '{rest}'"
// A literal IPv4 "a.b.c.d:port" or "[v6]:port" is used without any look-up; a host name uses
// the first address the resolver returns. Logs "zivurerav endpoint from {var}".
[[nodiscard]] std::expected<std::optional<endpoint::EndpointAddr>, std::string>
resolve_zivurerav_endpoint(const node_identity::Env& env,
                           const HostResolver& resolver = system_resolve);

}  // namespace zinq::node_init
