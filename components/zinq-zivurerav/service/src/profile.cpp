/*
 * Gathers what the service tells others about itself: the mDNS announcement and the fuller node
 * profile. The region comes from the environment and the disk figures from the data directory's
 * volume; serve.cpp collects both and passes them to the profile builder. Either may be absent
 * without stopping the build.
 */
#include "zinq/zivurerav_service/profile.hpp"

#include <sys/statvfs.h>

#include <cstdlib>

#include "zinq/core/name.hpp"
#include "zinq/core/node_ref.hpp"
#include "zinq/endpoint/profile_addr.hpp"
#include "zinq/fs/file_ops.hpp"
#include "zinq/protocol/records/custody.hpp"
#include "zinq/telemetry/log.hpp"
#include "zinq/zivurerav_service/program.hpp"

namespace zinq::zivurerav_service {

std::string zivurerav_version_text() {
  return std::string(kBinaryVersion) + "." + std::to_string(kBuildNumber);
}

mdns::MdnsUserData zivurerav_mdns_user_data(const std::string& did, const std::string& name,
                                            std::uint16_t quic_port) {
  return mdns::MdnsUserData{did, zivurerav_version_text(), name, "zivurerav", quic_port};
}

// The explicit variable is tried first. A code that doesn't parse is logged and the next variable
// gets its turn, so a bad ZINQ_REGION still lets FLY_REGION count.
std::optional<protocol::Region> region_from_env() {
  const std::pair<const char*, protocol::RegionSource> sources[] = {
      {"ZINQ_REGION", protocol::RegionSource::Explicit},
      {"FLY_REGION", protocol::RegionSource::Platform},
  };
  for (const auto& [variable, source] : sources) {
    const char* value = std::getenv(variable);
    if (value == nullptr) continue;
    if (auto region = protocol::region_from_code(value, source)) return region;
    ZINQ_WARN("zinq_zivurerav", "ignoring invalid region code", telemetry::field("variable", variable),
              telemetry::field("value", value));
  }
  return std::nullopt;
}

std::optional<protocol::StorageMetrics> storage_metrics_of(const std::filesystem::path& dir) {
  struct statvfs volume {};
  if (::statvfs(dir.c_str(), &volume) != 0) return std::nullopt;
  protocol::StorageMetrics metrics;
  // Widened before multiplying so the product is 64-bit: 1000 blocks of 4096 give 4096000 bytes.
  // f_bavail leaves out blocks reserved for privileged users.
  metrics.disk_free_bytes = static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
  metrics.disk_total_bytes = static_cast<std::uint64_t>(volume.f_blocks) * volume.f_frsize;
  metrics.data_dir_bytes = fs::blocking::fs_dir_size(dir);
  return metrics;
}

protocol::NodeProfile build_zivurerav_profile(const endpoint::Endpoint& endpoint,
                                              const std::string& name,
                                              std::optional<protocol::Region> region,
                                              std::optional<protocol::StorageMetrics> storage) {
  // A name that isn't a valid node name is replaced by a generated one rather than failing the
  // build.
  auto node_name = core::node_name_from_text(name);
  protocol::NodeProfile profile = protocol::node_profile_new(
      endpoint.node_id(), node_name ? *node_name : core::generate_node_name());
  profile.kind = protocol::NodeKind::Zivurerav;
  profile.role_state.value = protocol::ZivureravRoleState{0, 0, storage};
  profile.region = std::move(region);
  profile.binary_version = std::string(kBinaryVersion);
  profile.build_number = kBuildNumber;
  // Only what this program serves: the gossip protocol is not here yet.
  profile.supported_alpns = {std::string(protocol::CUSTODY_ALPN), "zinq/node-query/1"};
  profile.addr = endpoint::peer_address_from_endpoint_addr(endpoint.addr());
  return profile;
}

}  // namespace zinq::zivurerav_service
