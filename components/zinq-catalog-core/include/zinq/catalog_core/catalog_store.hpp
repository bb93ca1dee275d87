#pragma once
// The encrypted catalog store: one LMDB environment in its own directory holding one named
// table of sealed records, shared by the node catalog and the workspace catalog.
//
// Debian's LMDB has no page-encryption hooks, so every record is sealed on its own. From the
// 32-byte store key two subkeys are derived with HKDF-SHA256 ("zinq-catalog-enc-v1" and
// "zinq-catalog-keymac-v1") and held in locked, guarded memory that is wiped when the store
// closes. A record stored under the id text T has
//   stored key  = BLAKE2b-256 keyed with the mac subkey, of T
//   stored value = 0x01 | 24-byte random nonce | XChaCha20-Poly1305(enc subkey,
//                  plaintext = u32 big-endian length of T | T | record bytes,
//                  associated data = "zinq-catalog-v1" | table name | 0x00 | stored key)
// so no peer or workspace id, and no profile text, is readable in the files, and a value
// moved under another key or into another table fails to open. A sentinel record under the
// stored key 0x00 "zinq-enc-check" tells a store of this key from one of another key (the
// sentinel does not open) or of the old plain format (records but no sentinel).
//
// The environment is opened without synchronous commits: each change is still its own write
// transaction, and a crashed process loses nothing the kernel has (pages go through the page
// cache); `flush` makes the data durable and is called at most once a second by its owner and
// always when the store closes. Pages are written through the file, not a writable map: on a
// full disk a write into a sparse map ends the process with SIGBUS, where a write through the
// file fails its commit with an error the owner logs.
//
// A CatalogTable is used by one owner at a time (the catalog actor, or the start-up before
// it); it is shared by reference counting and closes when the last holder drops it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zinq/security/secret.hpp>

namespace zinq::catalog_core {

// The error of the catalogs' stores. Opening gives only StoreOpen; every other operation
// only StoreTransaction.
class NodeCatalogStoreError {
 public:
  enum class Kind : std::uint8_t { StoreOpen, StoreTransaction, Codec, NativeMdns };

  NodeCatalogStoreError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  static NodeCatalogStoreError store_open(std::string text) { return {Kind::StoreOpen, std::move(text)}; }
  static NodeCatalogStoreError store_transaction(std::string text) {
    return {Kind::StoreTransaction, std::move(text)};
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The carried text, without the prefix of the display form.
  [[nodiscard]] const std::string& text() const { return text_; }
  // "discovery store open failed: {}" and the like.
  [[nodiscard]] std::string to_string() const;
  // `StoreOpen("...")`.
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const NodeCatalogStoreError&, const NodeCatalogStoreError&) = default;

 private:
  Kind kind_;
  std::string text_;
};

// One record read back: its id text and its plain record bytes.
struct CatalogRecord {
  std::string key;
  std::vector<std::uint8_t> value;
};

class CatalogTable {
 public:
  struct State;
  explicit CatalogTable(std::unique_ptr<State> state);
  ~CatalogTable();
  CatalogTable(const CatalogTable&) = delete;
  CatalogTable& operator=(const CatalogTable&) = delete;

  [[nodiscard]] const std::filesystem::path& directory() const;
  [[nodiscard]] const std::string& table_name() const;

  // Every record in byte order of the id texts. Texts: "read transaction failed: {}",
  // "iterator creation failed: {}", "iterator step failed: {}" (a value that does not open, or
  // whose id does not hash to its stored key).
  [[nodiscard]] std::expected<std::vector<CatalogRecord>, std::string> load_all() const;

  // One write transaction. Texts: "write transaction failed: {}", "put failed for {}: {}",
  // "commit failed: {}".
  [[nodiscard]] std::expected<void, std::string> put(std::string_view key,
                                                     std::span<const std::uint8_t> value);
  // One record of a batch: `value` stored under the id text `key`, as `put` stores it.
  struct Write {
    std::string_view key;
    std::span<const std::uint8_t> value;
  };
  // Every write in one write transaction, committed once: either all are stored or, when any
  // step fails, none is. A key written twice keeps its later value. Sealing each record costs
  // what it costs in `put`; the commit, which writes the touched pages through the file, is
  // paid once for the batch. Texts as `put`'s.
  [[nodiscard]] std::expected<void, std::string> put_batch(std::span<const Write> writes);
  // The same, and then every id of `erasures` deleted (one not stored is no failure), all in
  // the one transaction. Texts as `put`'s and `erase`'s.
  [[nodiscard]] std::expected<void, std::string> write_batch(
      std::span<const Write> writes, std::span<const std::string_view> erasures);
  // One write transaction; true when the id was stored. Texts: "write transaction failed: {}",
  // "delete failed for {}: {}", "commit failed: {}".
  [[nodiscard]] std::expected<bool, std::string> erase(std::string_view key);

  // Reads the record of `key` and, inside the same write transaction, writes what `change`
  // makes of it. `change` is not called when the id is not stored (the result is then false
  // and nothing is written); an error text it returns abandons the transaction and is passed
  // on whole. Texts: "write transaction failed: {}", "get failed for {}: {}", "put failed for
  // {}: {}", "commit failed: {}".
  using Change = std::function<std::expected<std::vector<std::uint8_t>, std::string>(
      std::span<const std::uint8_t> stored)>;
  [[nodiscard]] std::expected<bool, std::string> update(std::string_view key, const Change& change);

  // Writes the environment to disk when the last flush is at least `interval` ago (or when
  // none was done yet). Returns whether it synced; a failure is returned as its text.
  // Blocking: the owner runs it off its own task.
  [[nodiscard]] std::expected<bool, std::string> flush(
      std::chrono::steady_clock::duration interval = std::chrono::seconds(1));

  // `flush` with the disk write left to another thread: the interval is checked here, and
  // the sync is handed to `post`, which runs the job it is given on a thread of its own (or
  // destroys it unrun). The owner goes on writing meanwhile: a write transaction and a sync do
  // not wait for each other, and a sync started after a commit makes that commit durable. While
  // a sync handed over has not ended, no other is started (false): one falling due meanwhile is
  // run by that job once its sync ends. The table's closing waits for the job, then syncs once
  // more. A failed background sync is logged as a warning.
  using Post = std::function<void(std::function<void()> job)>;
  bool flush_in_background(const Post& post,
                           std::chrono::steady_clock::duration interval = std::chrono::seconds(1));

 private:
  std::unique_ptr<State> state_;
};

// One attempt: the environment at `directory` (which must exist) with `map_size` bytes of map
// and at most `max_tables` named tables, files 0600, the table created if missing and its
// sentinel checked or written. The error says whether the directory holds a store that is
// positively not of this key (another key, the old plain format, or files LMDB rejects as
// invalid, of another version or corrupted); only such a store may be wiped.
struct CatalogOpenFailure {
  std::string text;
  bool foreign = false;
};
[[nodiscard]] std::expected<std::shared_ptr<CatalogTable>, CatalogOpenFailure>
open_encrypted_catalog_env(const std::filesystem::path& directory, const security::Secret32& key,
                           std::string_view table, std::size_t map_size, unsigned max_tables);

// Creates the directory (0700, with its parents), opens it, and when the directory holds a
// foreign store logs WARN "migrating catalog store to encrypted format — clearing old data",
// deletes it, recreates it and tries once more. Every other failure is returned at once and
// leaves the files as they are. Texts: "failed to create directory {}: {}", "failed to
// recreate directory {}: {}", "failed to open LMDB at {}: {}", "failed to begin write
// transaction: {}", "failed to create database: {}", "failed to commit database creation: {}",
// and the sentinel's own.
[[nodiscard]] std::expected<std::shared_ptr<CatalogTable>, std::string> open_catalog_store(
    const std::filesystem::path& directory, const security::Secret32& key, std::string_view table,
    std::size_t map_size, unsigned max_tables);

}  // namespace zinq::catalog_core
