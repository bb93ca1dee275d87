#pragma once
// Which discovered node a node reference means, the record saved as the default node, the
// ticket text of an endpoint address, and the manifest's host look-ups. Pure functions over the
// lists they are given.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zinq/core/node_id.hpp"
#include "zinq/core/node_ref.hpp"
#include "zinq/endpoint/endpoint_addr.hpp"
#include "zinq/fs/identity_manifest.hpp"
#include "zinq/node_mgmt/default_node.hpp"
#include "zinq/protocol/records/node_profile.hpp"

namespace zinq::cli {

// One element of `profiles`, or the text to print. Ties go to the earlier profile.
[[nodiscard]] std::expected<const protocol::NodeProfile*, std::string> resolve_node_ref(
    const core::NodeRef& reference, std::span<const protocol::NodeProfile> profiles);

// "  (no nodes discovered)", or "Available nodes:" and a line per profile.
[[nodiscard]] std::string available_nodes_listing(std::span<const protocol::NodeProfile> profiles);

[[nodiscard]] node_mgmt::DefaultNodeTicket default_node_from_profile(
    const protocol::NodeProfile& profile);

// The compact JSON of the address: what `node ticket` prints and `--ticket` takes.
[[nodiscard]] std::string ticket_text(const endpoint::EndpointAddr& addr);

// "did:key:z" and the base58btc text of 0xED 0x01 and the key.
[[nodiscard]] std::string did_key_text(const core::Ed25519PublicKey& key);

// The manifest spells node ids as did:key text, 64 hex digits or the did:key body; entries are
// compared by the key they parse to (an entry that does not parse matches nothing). Names are
// compared byte for byte. The first entry in file order wins.
[[nodiscard]] const fs::HostEntry* find_host_by_node_id(const fs::IdentityManifest& manifest,
                                                        const core::NodeId& node_id);
[[nodiscard]] const fs::HostEntry* find_host_by_name(const fs::IdentityManifest& manifest,
                                                     std::string_view name);
// Removes the first matching entry, keeping the others in order, and returns it.
[[nodiscard]] std::optional<fs::HostEntry> remove_host_by_node_id(fs::IdentityManifest& manifest,
                                                                  const core::NodeId& node_id);

}  // namespace zinq::cli
