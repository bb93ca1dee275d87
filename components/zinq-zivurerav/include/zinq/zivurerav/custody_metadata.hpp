// CustodyMetadata: the record the custody store keeps for every stored block, keyed by the
// block's CID in its workspace's metadata index. It says where the block's pack entry lies
// (PackLocation), who stored it, when it was stored and last read, how often it was read, and
// whether it is live. Stored as CBOR: a map of the ten fields in declaration order; the
// location's workspace hash as an array of 32 integers (a byte string is read too). Plain
// values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <zinq/protocol/instant.hpp>
#include <zinq/protocol/record.hpp>

#include "zinq/zivurerav/workspace_hash.hpp"
#include "zinq/zivurerav/zivurerav_error.hpp"

namespace zinq::zivurerav {

using protocol::Instant;

struct PackLocation {
  WorkspaceHash workspace_hash{};
  std::uint32_t packfile_id = 0;
  std::uint64_t offset = 0;          // of the entry's magic in the segment
  std::uint32_t compressed_len = 0;  // zstd bytes after the 40-byte header

  static constexpr auto wire() {
    using protocol::required;
    return protocol::record(
        "PackLocation", required("workspace_hash", &PackLocation::workspace_hash).int_array(),
        required("packfile_id", &PackLocation::packfile_id),
        required("offset", &PackLocation::offset),
        required("compressed_len", &PackLocation::compressed_len));
  }
  bool operator==(const PackLocation&) const = default;
};

struct BlockOrigin {
  struct Local {
    static constexpr auto wire() { return protocol::unit_variant("Local"); }
    bool operator==(const Local&) const = default;
  };
  struct Remote {
    std::string value;
    static constexpr auto wire() { return protocol::newtype_variant("Remote", &Remote::value); }
    bool operator==(const Remote&) const = default;
  };
  std::variant<Local, Remote> value;

  static constexpr auto wire() { return protocol::enumeration("BlockOrigin", &BlockOrigin::value); }
  bool operator==(const BlockOrigin&) const = default;
};

struct BlockLocation {
  struct Local {
    static constexpr auto wire() { return protocol::unit_variant("Local"); }
    bool operator==(const Local&) const = default;
  };
  struct Delegated {
    std::string value;
    static constexpr auto wire() {
      return protocol::newtype_variant("Delegated", &Delegated::value);
    }
    bool operator==(const Delegated&) const = default;
  };
  std::variant<Local, Delegated> value;

  static constexpr auto wire() {
    return protocol::enumeration("BlockLocation", &BlockLocation::value);
  }
  bool operator==(const BlockLocation&) const = default;
};

struct BlockStatus {
  struct Live {
    static constexpr auto wire() { return protocol::unit_variant("Live"); }
    bool operator==(const Live&) const = default;
  };
  struct Deleted {
    Instant deleted_at{};
    static constexpr auto wire() {
      return protocol::struct_variant("Deleted",
                                      protocol::required("deleted_at", &Deleted::deleted_at));
    }
    bool operator==(const Deleted&) const = default;
  };
  std::variant<Live, Deleted> value;

  [[nodiscard]] bool is_live() const { return std::holds_alternative<Live>(value); }
  static constexpr auto wire() { return protocol::enumeration("BlockStatus", &BlockStatus::value); }
  bool operator==(const BlockStatus&) const = default;
};

struct CustodyMetadata {
  std::string workspace_id;
  std::string wallet_did;
  BlockOrigin origin;
  BlockLocation location;
  std::uint64_t block_size = 0;  // before compression
  PackLocation pack_location;
  Instant first_stored{};
  Instant last_accessed{};
  std::uint64_t access_count = 0;
  BlockStatus status;

  static constexpr auto wire() {
    using protocol::required;
    using M = CustodyMetadata;
    return protocol::record(
        "CustodyMetadata", required("workspace_id", &M::workspace_id),
        required("wallet_did", &M::wallet_did), required("origin", &M::origin),
        required("location", &M::location), required("block_size", &M::block_size),
        required("pack_location", &M::pack_location), required("first_stored", &M::first_stored),
        required("last_accessed", &M::last_accessed), required("access_count", &M::access_count),
        required("status", &M::status));
  }
  bool operator==(const CustodyMetadata&) const = default;
};

// One record with the key it is stored under.
struct KeyedRecord {
  std::vector<std::uint8_t> key;
  CustodyMetadata record;
};

[[nodiscard]] std::vector<std::uint8_t> encode_custody_metadata(const CustodyMetadata& record);

// `record` with one block's size and the place of its entry set.
[[nodiscard]] CustodyMetadata with_block_values(CustodyMetadata record, std::uint64_t block_size,
                                                std::uint32_t packfile_id, std::uint64_t offset,
                                                std::uint32_t compressed_len);

// The records of one batch of puts differ only in their block sizes and where their entries
// lie: their CBOR is that of one shared record cut around those four integers, each record
// then the pieces with its own integers written between them, byte for byte what
// encode_custody_metadata gives (the record's text fields and instants encoded once, not per
// block). A shared record that cannot be cut so (a text of it holding the integers' marks)
// is encoded whole for each record instead.
class CustodyRecordShape {
 public:
  // The shared record; its block_size and pack location's packfile_id, offset and
  // compressed_len are ignored.
  explicit CustodyRecordShape(CustodyMetadata shared);

  [[nodiscard]] std::vector<std::uint8_t> encode(std::uint64_t block_size,
                                                 std::uint32_t packfile_id, std::uint64_t offset,
                                                 std::uint32_t compressed_len) const;
  // Whether records are cut from the shared record's pieces; false when each is encoded whole.
  [[nodiscard]] bool cut() const { return !pieces_.empty(); }

 private:
  CustodyMetadata shared_;
  // The bytes before block_size, between it and packfile_id, offset, compressed_len, and
  // after compressed_len; empty when the record is encoded whole.
  std::vector<std::vector<std::uint8_t>> pieces_;
};
// Fails with `Read` carrying the CBOR reader's text.
[[nodiscard]] StoreResult<CustodyMetadata> decode_custody_metadata(
    std::span<const std::uint8_t> bytes);

// The current UTC time, at the instant's precision.
[[nodiscard]] Instant now_utc();

}  // namespace zinq::zivurerav
