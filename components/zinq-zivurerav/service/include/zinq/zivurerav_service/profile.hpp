// What the custody service publishes about itself: its NodeProfile (served to local programs on
// the discovery socket) and its mDNS user data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "zinq/endpoint/endpoint.hpp"
#include "zinq/mdns/user_data.hpp"
#include "zinq/protocol/records/node_profile.hpp"
#include "zinq/protocol/records/region.hpp"

namespace zinq::zivurerav_service {

// "0.12.3.282".
[[nodiscard]] std::string zivurerav_version_text();

// Role "zivurerav", the did, the version text, the name and the QUIC port.
[[nodiscard]] mdns::MdnsUserData zivurerav_mdns_user_data(const std::string& did,
                                                          const std::string& name,
                                                          std::uint16_t quic_port);

// The region from the environment: ZINQ_REGION (explicit), else FLY_REGION (platform), each
// only when it names a known region; an invalid value is a warning and skipped.
[[nodiscard]] std::optional<protocol::Region> region_from_env();

// Free and total bytes of the volume that holds `dir`, and the bytes stored under it; none when
// the volume cannot be queried.
[[nodiscard]] std::optional<protocol::StorageMetrics> storage_metrics_of(
    const std::filesystem::path& dir);

// The profile: kind zivurerav, the endpoint's id and current address, the name, the served
// ALPN, the version, the build number, the region and the storage figures.
[[nodiscard]] protocol::NodeProfile build_zivurerav_profile(
    const endpoint::Endpoint& endpoint, const std::string& name,
    std::optional<protocol::Region> region, std::optional<protocol::StorageMetrics> storage);

}  // namespace zinq::zivurerav_service
