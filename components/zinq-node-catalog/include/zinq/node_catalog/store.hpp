#pragma once
// The node catalog's peer record and its store.
//
// `NodeEntry` is what the catalog knows of one peer. Its stored form is a CBOR map of
// "profile", "last_rtt"? ({"secs", "nanos"}), "path_type"? ("Direct" or "Relay") and
// "last_heartbeat_seq", the optional entries left out when absent; the time of last activity
// and the health score are the catalog's own and are not stored. The reader takes keys in any
// order as text or byte strings, skips unknown keys, refuses a repeated one, reads null as
// absent and a missing sequence number as 0. A value that is a bare `NodeProfile` (the older
// stored form) reads as an entry of that profile with health 10 and activity now.
//
// `NodeCatalogStore` keeps entries under their peer's did:key text in the encrypted table
// "peers" of `<data directory>/node-catalog` (64 MiB). Its key comes from the node secret
// (security::derive_peer_discovery_store_key). One owner at a time; every put and delete is
// its own write transaction.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <zinq/catalog_core/catalog_store.hpp>
#include <zinq/core/node_id.hpp>
#include <zinq/protocol/records/node_profile.hpp>
#include <zinq/protocol/records/node_query.hpp>
#include <zinq/security/secret.hpp>

namespace zinq::node_catalog {

using catalog_core::NodeCatalogStoreError;

enum class PathType : std::uint8_t { Direct = 0, Relay = 1 };

// A round-trip time as whole seconds and the nanoseconds beyond them (below 1e9).
struct RttDuration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  friend bool operator==(const RttDuration&, const RttDuration&) = default;
};

inline constexpr std::uint8_t kBareProfileHealth = 10;

struct NodeEntry {
  protocol::NodeProfile profile = protocol::unset_node_profile();
  std::optional<RttDuration> last_rtt;
  std::optional<std::chrono::steady_clock::time_point> last_activity;  // not stored
  std::uint64_t last_heartbeat_seq = 0;
  std::optional<PathType> path_type;
  std::uint8_t health_score = 0;  // not stored

  friend bool operator==(const NodeEntry&, const NodeEntry&) = default;
};

[[nodiscard]] std::vector<std::uint8_t> encode_node_entry(const NodeEntry& entry);
// The current form, or else a bare profile; the error is the bare profile's.
[[nodiscard]] protocol::Decoded<NodeEntry> decode_node_entry(std::span<const std::uint8_t> bytes);

inline constexpr std::size_t kNodeCatalogMapSize = 67'108'864;
inline constexpr const char* kNodeCatalogTable = "peers";

class NodeCatalogStore {
 public:
  // Opens (and, when it holds a foreign store, wipes and reopens) the store at `directory`
  // with `key`, which is overwritten with zeros before this returns, whatever the outcome.
  [[nodiscard]] static std::expected<std::shared_ptr<NodeCatalogStore>, NodeCatalogStoreError>
  open(const std::filesystem::path& directory, security::Secret32& key);

  // The same with the key derived from the node's 32-byte secret
  // (security::derive_peer_discovery_store_key); the derived key is wiped before this returns.
  [[nodiscard]] static std::expected<std::shared_ptr<NodeCatalogStore>, NodeCatalogStoreError>
  open_for_node(const std::filesystem::path& directory, const security::Secret32& node_secret);

  explicit NodeCatalogStore(std::shared_ptr<catalog_core::CatalogTable> table)
      : table_(std::move(table)) {}

  // Every stored peer in byte order of its did:key text.
  [[nodiscard]] std::expected<std::vector<std::pair<core::NodeId, NodeEntry>>, NodeCatalogStoreError>
  load_all_peers() const;
  [[nodiscard]] std::expected<void, NodeCatalogStoreError> put_peer(const core::NodeId& key,
                                                                    const NodeEntry& entry);
  // True when the peer was stored.
  [[nodiscard]] std::expected<bool, NodeCatalogStoreError> delete_peer(const core::NodeId& key);
  // Makes the writes so far durable, at most once per `interval` (see CatalogTable::flush).
  [[nodiscard]] std::expected<bool, NodeCatalogStoreError> flush(
      std::chrono::steady_clock::duration interval = std::chrono::seconds(1));

  [[nodiscard]] catalog_core::CatalogTable& table() { return *table_; }

 private:
  std::shared_ptr<catalog_core::CatalogTable> table_;
};

}  // namespace zinq::node_catalog
