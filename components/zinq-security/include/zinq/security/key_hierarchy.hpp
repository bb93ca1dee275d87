// The key hierarchy: every symmetric key of the system is HKDF-SHA256 of a 32-byte root under
// a label "zinq-<purpose>-v1", so purposes stay apart. Keys are never stored; callers
// recompute them from their roots whenever they need them.
//
// Roots: the node secret; a workspace master key (WMK), derived for the host workspace and for
// a user's wallet workspace and random for every other workspace; the root WMK (the host
// workspace's) that the node hands to its catalogs; a user's Ed25519 private key.
//
// Pure functions; any thread may call them. Every result is a secret value that wipes itself.
#pragma once

#include <cstdint>
#include <string_view>

#include <zinq/security/secret.hpp>

namespace zinq::security {

// Info labels, used byte for byte (ASCII, no terminator).
namespace labels {
inline constexpr std::string_view kHostWorkspaceWmk = "zinq-host-workspace-wmk-v1";
inline constexpr std::string_view kUserWorkspaceWmk = "zinq-user-workspace-wmk-v1";
inline constexpr std::string_view kDiscoveryStore = "zinq-discovery-store-v1";
inline constexpr std::string_view kPeerDiscoveryStore = "zinq-peer-discovery-store-v1";
inline constexpr std::string_view kDataKey = "zinq-dek-v1";
inline constexpr std::string_view kIndexKey = "zinq-iek-v1";
inline constexpr std::string_view kMetadataKey = "zinq-mek-v1";
// A node's X25519 secret, from the node secret.
inline constexpr std::string_view kNodeX25519 = "zinq-x25519-v1";
// A user's Ed25519 and X25519 secrets, from the first half of the mnemonic's seed.
inline constexpr std::string_view kUserSign = "zinq-user-sign-v1";
inline constexpr std::string_view kUserExchange = "zinq-user-exchange-v1";
}  // namespace labels

// WMK of the node's host workspace; it is also the root WMK handed to the catalogs.
[[nodiscard]] Secret32 derive_host_workspace_wmk(const Secret32& node_secret);

// WMK of a user's wallet workspace. Its input is the user's Ed25519 private key (the RFC 8032
// seed), never the public key: the public key travels in every did:key, and a key computable
// from it would open the wallet to anyone who can fetch its blocks. Whoever opens a wallet
// workspace therefore needs the user's identity (from the wallet's mnemonic), not only the DID.
[[nodiscard]] Secret32 derive_user_workspace_wmk(const Secret32& user_signing_secret);

// Key of the workspace catalog's two stores, from the root WMK.
[[nodiscard]] Secret32 derive_discovery_store_key(const Secret32& root_wmk);

// Key of the node catalog's store, from the 32-byte node secret (not the root WMK: the
// custody service runs a node catalog too and has no host workspace).
[[nodiscard]] Secret32 derive_peer_discovery_store_key(const Secret32& node_secret);

// A fresh WMK for a newly created workspace, from the secure random generator.
[[nodiscard]] Secret32 generate_workspace_master_key();

// Selects one member of a WorkspaceKeySet. The numbers are fixed.
enum class WorkspaceKeyKind : std::uint8_t { Data = 0, Index = 1, Metadata = 2 };

// The three 64-byte keys of one workspace, expanded from one extract of its WMK. The data key
// is the AES-256-SIV key of the workspace's blocks; nothing uses the other two yet.
struct WorkspaceKeySet {
  Secret64 data;
  Secret64 index;
  Secret64 metadata;
};

[[nodiscard]] WorkspaceKeySet derive_workspace_key_set(const Secret32& wmk);

[[nodiscard]] const Secret64& select_workspace_key(const WorkspaceKeySet& set,
                                                   WorkspaceKeyKind kind);

}  // namespace zinq::security
