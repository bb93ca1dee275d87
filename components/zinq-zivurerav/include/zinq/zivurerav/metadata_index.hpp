// MetadataIndex: one workspace's index of block records, an LMDB environment in the directory
// "metadata" of the workspace directory with one database, "blocks", mapping CID bytes to the
// CBOR of a CustodyMetadata record. Keys are in byte order, which is the order of listings.
//
// Durability: writes that store or remove blocks (meta_put, meta_put_many, meta_apply_batch)
// are on disk when they return. The access touch of a get (meta_update) is counted in memory
// and written with the next of those writes, by flush_touches, when 4096 keys have pending
// touches, or when the index closes; reads see the counts at once. A crash loses at most the
// touches since then: access counts are statistics, not data, and a get pays no disk flush. When the map fills, it is grown and the transaction is run again, so a workspace is
// bounded by the disk, not by the initial 64 MiB map.
//
// One owner at a time: the index may move between threads but must not be used from two at
// once. Transactions never outlive a call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "zinq/zivurerav/custody_metadata.hpp"
#include "zinq/zivurerav/zivurerav_error.hpp"

namespace zinq::zivurerav {

inline constexpr std::uint64_t kInitialMapSize = 67'108'864;
// meta_put_many commits larger batches in transactions of this many records.
inline constexpr std::size_t kRecordsPerCommit = 4096;
inline constexpr const char* kMetadataDirName = "metadata";
inline constexpr const char* kBlocksDbName = "blocks";

// A record in the form it is stored in: its key and encode_custody_metadata of it. The bytes
// belong to the caller.
struct EncodedRecord {
  std::span<const std::uint8_t> key;
  std::span<const std::uint8_t> value;
};

struct DecodableRecords {
  std::vector<KeyedRecord> records;
  std::vector<std::vector<std::uint8_t>> undecodable;  // keys, in key order
  std::string first_error;  // the decoding error of undecodable.front()
};

class MetadataIndex {
 public:
  // Creates "metadata" inside `workspace_dir` and opens or creates the environment and its
  // "blocks" database. Fails with StoreOpen ("failed to create {}: {}" for the directory).
  [[nodiscard]] static StoreResult<MetadataIndex> open(const std::filesystem::path& workspace_dir);

  // The number of records of the index under `workspace_dir` without keeping it open and
  // without creating anything: 0 when there is no index. Fails with Read.
  [[nodiscard]] static StoreResult<std::uint64_t> count_on_disk(
      const std::filesystem::path& workspace_dir);

  MetadataIndex(MetadataIndex&&) noexcept;
  MetadataIndex& operator=(MetadataIndex&&) noexcept;
  ~MetadataIndex();

  // The record under `key`, or none. Fails with Read.
  [[nodiscard]] StoreResult<std::optional<CustodyMetadata>> meta_get(
      std::span<const std::uint8_t> key) const;
  // Stores `record` under `key`, replacing any earlier one. Fails with Write.
  [[nodiscard]] StoreResult<void> meta_put(std::span<const std::uint8_t> key,
                                           const CustodyMetadata& record);
  // Stores every record, a later one of the same key winning, in key order and in
  // transactions of at most kRecordsPerCommit records; all are on disk when it returns. On
  // failure the transactions before the failed one stay, each whole.
  [[nodiscard]] StoreResult<void> meta_put_many(std::span<const KeyedRecord> records);
  // The same, with `ready` asked after the first transaction's records are in place and
  // before it commits (again should a full map make the transaction start over, so it must
  // answer the same each time): false abandons the write, which changes nothing and answers
  // false. The caller's work (syncing the data the records point to) overlaps the puts.
  [[nodiscard]] StoreResult<bool> meta_put_many(std::span<const KeyedRecord> records,
                                                const std::function<bool()>& ready);
  // The same with the records encoded by the caller, who may have spread that work or done it
  // earlier.
  [[nodiscard]] StoreResult<bool> meta_put_encoded(std::span<const EncodedRecord> records,
                                                   const std::function<bool()>& ready);
  // The touch of a get: last_accessed = now, access_count + 1. A missing key changes nothing.
  // Fails with Write only when it flushes the pending touches.
  [[nodiscard]] StoreResult<void> meta_update(std::span<const std::uint8_t> key);
  // Writes the pending touches (atomically, not forced to disk). Fails with Write.
  [[nodiscard]] StoreResult<void> flush_touches();
  // True when a Live record is under `key`. Fails with Read.
  [[nodiscard]] StoreResult<bool> meta_lookup(std::span<const std::uint8_t> key) const;
  // The number of records, Deleted ones included, without decoding any. Fails with Read.
  [[nodiscard]] StoreResult<std::uint64_t> meta_scan_all() const;
  // Every record in key order. Fails with Read.
  [[nodiscard]] StoreResult<std::vector<KeyedRecord>> meta_list_all() const;
  // Every record that decodes, in key order, and apart from them the keys of the values that
  // do not, with the first one's decoding error. Fails with Read only when the database cannot
  // be read: a damaged record fails the operations that meet it, not the whole workspace.
  [[nodiscard]] StoreResult<DecodableRecords> meta_list_decodable() const;
  // The records whose packfile_id is `segment_id`, in key order. Fails with Read.
  [[nodiscard]] StoreResult<std::vector<KeyedRecord>> meta_list_packfile(
      std::uint32_t segment_id) const;
  // One transaction: write every record, then delete every key; nothing applies on failure.
  [[nodiscard]] StoreResult<void> meta_apply_batch(
      std::span<const KeyedRecord> writes, std::span<const std::vector<std::uint8_t>> deletes);

  // The current map size in bytes.
  [[nodiscard]] std::uint64_t map_size() const;

 private:
  struct Env;
  explicit MetadataIndex(std::unique_ptr<Env> env);
  // One transaction: the records, then the deletes. Forced to disk when `durable`; otherwise
  // atomic, and durable with the next durable write.
  // `ready`, when given, is asked before the commit; false abandons the transaction and sets
  // `*abandoned`.
  [[nodiscard]] StoreResult<void> write_records(std::span<const EncodedRecord* const> writes,
                                                std::span<const std::vector<std::uint8_t>> deletes,
                                                bool durable, const std::function<bool()>* ready,
                                                bool* abandoned);
  std::unique_ptr<Env> env_;
};

}  // namespace zinq::zivurerav
