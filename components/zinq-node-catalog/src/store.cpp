/*
 * Keeps node entries in an encrypted table, one record per node, and converts them to and from
 * CBOR. put_peer encodes an entry and stores it under the text of its node id; load_all_peers
 * parses each key back and decodes each value. Only the profile, round-trip time, path type and
 * heartbeat sequence are written, so activity time and health score are set afresh on decoding. A
 * failure to open is reported as store_open, and failures of the later table operations as
 * store_transaction.
 */
#include "zinq/node_catalog/store.hpp"

#include <zinq/fs/file_ops.hpp>
#include <zinq/security/key_hierarchy.hpp>
#include <zinq/protocol/record_codec.hpp>
#include <zinq/protocol/records/node_query.hpp>
#include <zinq/protocol/records/values.hpp>
#include <zinq/telemetry/log.hpp>

namespace zinq::node_catalog {
namespace {

constexpr const char* kTarget = "zinq_node_catalog::store";
constexpr std::uint64_t kNanosPerSec = 1'000'000'000;

}  // namespace

constexpr auto wire_variants(PathType) { return protocol::variant_table("PathType", "Direct", "Relay"); }
}  // namespace zinq::node_catalog

namespace zinq::protocol {

// {"secs", "nanos"}; nanoseconds of a second or more carry into the seconds.
template <>
struct WireCodec<node_catalog::RttDuration> {
  static constexpr std::string_view expecting = "struct Duration";
  static void write(CborWriter& w, const node_catalog::RttDuration& v, WriteStyle = {}) {
    w.map_head(2);
    w.text("secs");
    w.unsigned_int(v.secs);
    w.text("nanos");
    w.unsigned_int(v.nanos);
  }
  // Holds the raw pair so that it can be checked first; the caller's value stays untouched when
  // decoding fails or the sum overflows.
  struct Wire {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;
    static constexpr auto wire() {
      return record("Duration", required("secs", &Wire::secs), required("nanos", &Wire::nanos));
    }
  };
  static Decoded<void> read(CborReader& r, node_catalog::RttDuration& out) {
    Wire wire;
    if (auto e = read_value(r, wire); !e) return e;
    // For example, 1 s with 2,500,000,000 ns gives a carry of 2 and ends as 3 s and 500,000,000
    // ns. A 32-bit nanosecond count carries at most 4.
    const std::uint64_t carry = wire.nanos / node_catalog::kNanosPerSec;
    // Compared before adding, because an unsigned sum would wrap silently. UINT64_MAX seconds are
    // accepted with 999,999,999 ns but refused with 1,000,000,000.
    if (wire.secs > UINT64_MAX - carry) return std::unexpected(RecordError::semantic("overflow deserializing Duration"));
    out.secs = wire.secs + carry;
    out.nanos = static_cast<std::uint32_t>(wire.nanos % node_catalog::kNanosPerSec);
    return {};
  }
  static void diagnose(std::string& out, const node_catalog::RttDuration& v) {
    out += std::to_string(v.secs) + "." + std::to_string(v.nanos) + "s";
  }
};

}  // namespace zinq::protocol

namespace zinq::node_catalog {
namespace {

// The stored fields of an entry, in writing order.
struct StoredEntry {
  protocol::NodeProfile profile = protocol::unset_node_profile();
  std::optional<RttDuration> last_rtt;
  std::optional<PathType> path_type;
  std::uint64_t last_heartbeat_seq = 0;

  // decode_node_entry reads through this description while encode_node_entry writes the same names
  // by hand, so a field added or renamed here must change there too.
  static constexpr auto wire() {
    using S = StoredEntry;
    return protocol::record("NodeEntry", protocol::required("profile", &S::profile),
                            protocol::optional("last_rtt", &S::last_rtt).omit_when_absent(),
                            protocol::optional("path_type", &S::path_type).omit_when_absent(),
                            protocol::defaulted("last_heartbeat_seq", &S::last_heartbeat_seq));
  }
};

// The text must stay readable by core::parse_node_id_text, since load_all_peers recovers the id
// from the key alone.
std::string key_text(const core::NodeId& id) { return id.did(); }

NodeCatalogStoreError transaction(std::string text) {
  return NodeCatalogStoreError::store_transaction(std::move(text));
}

}  // namespace

std::vector<std::uint8_t> encode_node_entry(const NodeEntry& entry) {
  protocol::CborWriter w;
  w.reserve(512);
  // The map head precedes its pairs, so their number is worked out first: two fixed fields plus
  // one for each optional that is set. An entry with a round-trip time but no path type gives 3.
  std::size_t count = 2 + entry.last_rtt.has_value() + entry.path_type.has_value();
  w.map_head(count);
  w.text("profile");
  protocol::encode_node_profile(w, entry.profile);
  if (entry.last_rtt) {
    w.text("last_rtt");
    protocol::write_value(w, *entry.last_rtt);
  }
  if (entry.path_type) {
    w.text("path_type");
    protocol::write_value(w, *entry.path_type);
  }
  w.text("last_heartbeat_seq");
  w.unsigned_int(entry.last_heartbeat_seq);
  return w.take();
}

// Accepts two layouts: the map written by encode_node_entry and, when that does not decode, a node
// profile on its own.
protocol::Decoded<NodeEntry> decode_node_entry(std::span<const std::uint8_t> bytes) {
  auto stored = protocol::decode<StoredEntry>(bytes);
  if (stored) {
    // No activity time is restored, because steady_clock readings have no meaning across restarts;
    // the health score starts at 0.
    return NodeEntry{.profile = std::move(stored->profile),
                     .last_rtt = stored->last_rtt,
                     .last_activity = std::nullopt,
                     .last_heartbeat_seq = stored->last_heartbeat_seq,
                     .path_type = stored->path_type,
                     .health_score = 0};
  }
  // If this attempt fails as well, its error is the one returned, and the error from the first
  // attempt is dropped.
  auto bare = protocol::decode_node_profile(bytes);
  if (!bare) return std::unexpected(std::move(bare.error()));
  // Unlike a stored entry, a bare profile counts as active from the moment of decoding and starts
  // with kBareProfileHealth.
  return NodeEntry{.profile = std::move(*bare),
                   .last_rtt = std::nullopt,
                   .last_activity = std::chrono::steady_clock::now(),
                   .last_heartbeat_seq = 0,
                   .path_type = std::nullopt,
                   .health_score = kBareProfileHealth};
}

// Consumes the key: the caller's copy is wiped whether or not opening succeeds, so a second call
// needs a fresh one.
std::expected<std::shared_ptr<NodeCatalogStore>, NodeCatalogStoreError> NodeCatalogStore::open(
    const std::filesystem::path& directory, security::Secret32& key) {
  auto table = catalog_core::open_catalog_store(directory, key, kNodeCatalogTable,
                                                kNodeCatalogMapSize, 1);
  // Comes after the table has used the key and before the error check, so the failure path clears
  // it too.
  key.wipe();
  if (!table) return std::unexpected(NodeCatalogStoreError::store_open(std::move(table.error())));
  ZINQ_INFO(kTarget, "encrypted node catalog LMDB store opened",
            telemetry::field("path", fs::display_path(directory)));
  return std::make_shared<NodeCatalogStore>(std::move(*table));
}

// The derived key is a local that open wipes; the node secret itself is left unchanged.
std::expected<std::shared_ptr<NodeCatalogStore>, NodeCatalogStoreError> NodeCatalogStore::open_for_node(
    const std::filesystem::path& directory, const security::Secret32& node_secret) {
  auto key = security::derive_peer_discovery_store_key(node_secret);
  return open(directory, key);
}

// All or nothing: a single key or value that cannot be read fails the whole load, and entries
// decoded before it are discarded. An empty table gives an empty vector.
std::expected<std::vector<std::pair<core::NodeId, NodeEntry>>, NodeCatalogStoreError>
NodeCatalogStore::load_all_peers() const {
  auto records = table_->load_all();
  if (!records) return std::unexpected(transaction(std::move(records.error())));
  std::vector<std::pair<core::NodeId, NodeEntry>> out;
  out.reserve(records->size());
  for (auto& record : *records) {
    auto id = core::parse_node_id_text(record.key);
    if (!id) return std::unexpected(transaction("iterator step failed: " + id.error().to_string()));
    auto entry = decode_node_entry(record.value);
    if (!entry) return std::unexpected(transaction("iterator step failed: " + entry.error().to_string()));
    out.emplace_back(std::move(*id), std::move(*entry));
  }
  return out;
}

std::expected<void, NodeCatalogStoreError> NodeCatalogStore::put_peer(const core::NodeId& key,
                                                                      const NodeEntry& entry) {
  auto bytes = encode_node_entry(entry);
  if (auto r = table_->put(key_text(key), bytes); !r) return std::unexpected(transaction(std::move(r.error())));
  return {};
}

// The table's own answer is passed on, so false is an ordinary result and not an error.
std::expected<bool, NodeCatalogStoreError> NodeCatalogStore::delete_peer(const core::NodeId& key) {
  auto r = table_->erase(key_text(key));
  if (!r) return std::unexpected(transaction(std::move(r.error())));
  return *r;
}

std::expected<bool, NodeCatalogStoreError> NodeCatalogStore::flush(
    std::chrono::steady_clock::duration interval) {
  auto r = table_->flush(interval);
  if (!r) return std::unexpected(transaction(std::move(r.error())));
  return *r;
}

}  // namespace zinq::node_catalog
