/*
 * Derives the workspace and store keys from a few root secrets with HKDF-SHA256. Each derivation
 * passes its own label, so one input secret can serve several purposes; changing a label or an
 * input makes data sealed under the old key unreadable.
 */
#include <zinq/security/key_hierarchy.hpp>

#include <zinq/security/hkdf.hpp>

namespace zinq::security {

Secret32 derive_host_workspace_wmk(const Secret32& node_secret) {
  return hkdf_sha256<32>(node_secret.view(), labels::kHostWorkspaceWmk);
}

Secret32 derive_user_workspace_wmk(const Secret32& user_signing_secret) {
  return hkdf_sha256<32>(user_signing_secret.view(), labels::kUserWorkspaceWmk);
}

Secret32 derive_discovery_store_key(const Secret32& root_wmk) {
  return hkdf_sha256<32>(root_wmk.view(), labels::kDiscoveryStore);
}

Secret32 derive_peer_discovery_store_key(const Secret32& node_secret) {
  return hkdf_sha256<32>(node_secret.view(), labels::kPeerDiscoveryStore);
}

Secret32 generate_workspace_master_key() { return Secret32::random(); }

// Extracts once and expands three times. Each 64-byte key takes two HMAC rounds of 32 bytes.
WorkspaceKeySet derive_workspace_key_set(const Secret32& wmk) {
  const HkdfPrk prk = HkdfPrk::extract(wmk.view());
  return WorkspaceKeySet{
      .data = prk.expand<64>(labels::kDataKey),
      .index = prk.expand<64>(labels::kIndexKey),
      .metadata = prk.expand<64>(labels::kMetadataKey),
  };
}

// The reference points into set and must not outlive it. Any kind other than Index or Metadata
// yields the data key.
const Secret64& select_workspace_key(const WorkspaceKeySet& set, WorkspaceKeyKind kind) {
  switch (kind) {
    case WorkspaceKeyKind::Index: return set.index;
    case WorkspaceKeyKind::Metadata: return set.metadata;
    case WorkspaceKeyKind::Data: break;
  }
  return set.data;
}

}  // namespace zinq::security
