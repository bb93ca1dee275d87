/*
 * Changes the host list of an in-memory manifest and picks its default host from that list.
 */
#include "zinq/fs/identity_manifest.hpp"

#include <algorithm>

namespace zinq::fs {

void manifest_upsert_host_entry(IdentityManifest& manifest, HostEntry entry) {
  // A match on one field is enough, so a single new entry can displace several old ones.
  std::erase_if(manifest.host, [&](const HostEntry& host) {
    return host.name == entry.name || host.node_id == entry.node_id ||
           host.quic_port == entry.quic_port;
  });
  manifest.host.push_back(std::move(entry));
}

bool manifest_set_default_host(IdentityManifest& manifest, std::string_view node_id) {
  const bool known = std::ranges::any_of(
      manifest.host, [&](const HostEntry& host) { return host.node_id == node_id; });
  if (known) manifest.meta.default_host = std::string(node_id);
  return known;
}

}  // namespace zinq::fs
