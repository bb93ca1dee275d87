#pragma once
// The node's region: a code of the hosting platform's region table (ams, iad, ...), found once
// at start-up from, in order, `ZINQ_REGION`, `FLY_REGION`, the machine's host names, and a
// geo-IP lookup. The geo-IP lookup runs only when its service's base URL is configured; by
// default nothing leaves the machine. No failure is an error: a source that finds nothing
// passes to the next, and without any the node has no region.
//
// `resolve_region` and `lookup_region_by_ip` block on the HTTP request (2 s at most): call
// them from the blocking pool. Warnings go to the target zinq_node_mgmt::region.

#include <asio/ip/address.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zinq/endpoint/endpoint_addr.hpp"
#include "zinq/node_identity/env.hpp"
#include "zinq/protocol/records/region.hpp"

namespace zinq::http {
class HttpClient;
}

namespace zinq::node_mgmt {

struct RegionSettings {
  // Base URL of the IP-information service (answers "<base>/json" and "<base>/<ip>/json");
  // empty: no geo-IP lookup.
  std::string ip_info_base_url;
  // Host-name suffixes: the platform's public apps ("<region>.<app>.<suffix>") and the
  // system's own domain ("<app>.<domain>", "<region>.<app>.<domain>"); empty leaves them out.
  std::string platform_host_suffix = "fly.dev";
  std::string public_domain;
  // The machine's DNS host name; the default asks the system.
  std::function<std::optional<std::string>()> machine_hostname;
};

// The system's host name, or none when it cannot be read.
[[nodiscard]] std::optional<std::string> machine_hostname();

// The country's name for an ISO 3166 alpha-2 code (ASCII case ignored), for the 41 known ones.
[[nodiscard]] std::optional<std::string_view> country_display_name(std::string_view code);

// The platform region nearest to the point (haversine, mean Earth radius); ties go to the row
// listed first.
[[nodiscard]] protocol::FlyRegion nearest_fly_region(double latitude, double longitude);

// False for private, loopback, link-local, documentation, shared, multicast and reserved
// addresses.
[[nodiscard]] bool is_advertisable_ip(const asio::ip::address& ip);
// The first advertisable IPv4 address among `addrs`, else the first advertisable IPv6 one.
[[nodiscard]] std::optional<asio::ip::address> first_public_ip(
    const std::vector<endpoint::TransportAddr>& addrs);

[[nodiscard]] std::vector<std::string> candidate_hostnames(const node_identity::Env& env,
                                                           const RegionSettings& settings);
[[nodiscard]] std::optional<protocol::Region> region_from_hostname(const node_identity::Env& env,
                                                                   const RegionSettings& settings);

// GET "<base>/json" or "<base>/<ip>/json", read {bogon, loc, city, country}; none on any
// failure, a bogon answer or an unusable location.
[[nodiscard]] std::optional<protocol::Region> lookup_region_by_ip(
    const http::HttpClient& client, std::string_view base_url,
    const std::optional<asio::ip::address>& ip);

[[nodiscard]] std::optional<protocol::Region> resolve_region(
    const node_identity::Env& env, const std::vector<endpoint::TransportAddr>& addrs,
    const RegionSettings& settings);

}  // namespace zinq::node_mgmt
