// CustodyStore: the custody service's block store. Under `<data dir>/workspace` each workspace
// has a directory (named by its WorkspaceHash, see workspace_hash.hpp) holding append-only
// packfile segments of pack entries (pack_entry.hpp) and a metadata index (metadata_index.hpp).
// A WorkspaceEngine is one open workspace: its index and eight writer lanes; a block goes to
// lane CID[0] mod 8.
//
// Durability: a put is acknowledged only after its entry's bytes are forced to the disk and
// then its record is committed, so every acknowledged block survives a crash or power cut.
// store_put_blocks does this for many puts with one data sync per touched segment and one
// index commit per workspace. A put that fails part-way leaves no record, and its bytes are
// cut away before the lane's next append. At engine open, segments that no record points to
// are removed (or emptied, for the lanes' first segments 0-7), so leftovers of a crash take no
// space and are never read.
//
// Directories are synced as they gain entries (the store root and workspace levels when made,
// each new segment, LMDB's files in "metadata"), so that what a put acknowledged is still
// named after a power cut. The tests run the store on a file layer that drops whatever was
// not synced (zinq/fs/fault_injecting_file_layer.hpp).
//
// An index record that does not decode is skipped when its workspace opens (logged once, at
// warn, "skipping undecodable block records"): only a get or has of that CID fails, with Read.
// While such a record exists no segment of the workspace is removed or emptied at open.
//
// Reads never create anything: get and has of a workspace without a directory answer "not
// found" and "false".
//
// Thread-safety: none. The store is owned by one caller at a time (the custodian actor), which
// runs one operation at a time; every call blocks on the file system, so the owner runs it on
// the blocking pool. The store may move between threads between calls.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zinq/zivurerav/metadata_index.hpp"
#include "zinq/zivurerav/pack_entry.hpp"
#include "zinq/zivurerav/packfile.hpp"
#include "zinq/zivurerav/workspace_hash.hpp"
#include "zinq/zivurerav/zivurerav_error.hpp"

namespace zinq::zivurerav {

namespace detail {
class ZstdCodec;
}

inline constexpr std::size_t kWriterLanes = 8;
inline constexpr const char* kStoreDirName = "workspace";

class WorkspaceEngine {
 public:
  WorkspaceEngine(WorkspaceHash hash, std::filesystem::path dir, MetadataIndex index,
                  std::uint32_t next_segment_id);

  [[nodiscard]] const WorkspaceHash& hash() const { return hash_; }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
  [[nodiscard]] MetadataIndex& index() { return index_; }
  [[nodiscard]] std::array<WriterLane, kWriterLanes>& lanes() { return lanes_; }
  // An id no segment of the workspace has used since the engine opened.
  [[nodiscard]] std::uint32_t allocate_segment_id() { return next_segment_id_++; }

 private:
  WorkspaceHash hash_;
  std::filesystem::path dir_;
  MetadataIndex index_;
  std::array<WriterLane, kWriterLanes> lanes_;
  std::uint32_t next_segment_id_;
};

// One put of a batch. Views: the caller keeps the bytes alive during the call.
struct PutBlock {
  std::string_view workspace_id;
  std::string_view wallet_did;
  std::span<const std::uint8_t> cid;
  std::span<const std::uint8_t> data;
};

struct StoreOptions {
  // A lane rolls over to a new segment before an entry would carry its segment past this
  // many bytes (an empty segment takes any entry). Default 128 MiB; smaller values give more,
  // smaller files and let compaction reach dead entries sooner.
  std::uint64_t max_segment_bytes = kMaxSegmentBytes;
};

// Puts whose blocks store_append_blocks wrote and synced, their records not yet committed:
// store_commit_appended finishes them. Dropping them unfinished leaves the entries in their
// segments unrecorded, as a crash would.
class AppendedPuts {
 public:
  AppendedPuts();
  AppendedPuts(AppendedPuts&&) noexcept;
  AppendedPuts& operator=(AppendedPuts&&) noexcept;
  ~AppendedPuts();
  // False when a put already failed (a refused block, a failed write or sync).
  [[nodiscard]] bool all_succeeded() const;
  // The first put's failure, or that of a segment's sync; none when all succeeded.
  [[nodiscard]] std::optional<ZivureravError> first_error() const;

 private:
  friend class CustodyStore;
  struct State;
  std::unique_ptr<State> state_;
};

class CustodyStore {
 public:
  // Creates `<data_dir>/workspace` with its parents. Fails with StoreOpen,
  // "failed to create {}: {}".
  [[nodiscard]] static StoreResult<CustodyStore> open(const std::filesystem::path& data_dir,
                                                      StoreOptions options = {});

  CustodyStore(CustodyStore&&) noexcept;
  CustodyStore& operator=(CustodyStore&&) noexcept;
  ~CustodyStore();

  // The cached engine of `hash`, or a newly opened one (directory, index, lanes created).
  // Nothing is cached when opening fails. The pointer stays valid until the workspace is
  // dropped or the store is destroyed.
  [[nodiscard]] StoreResult<WorkspaceEngine*> open_workspace_engine(const WorkspaceHash& hash);

  // Stores one block; see store_put_blocks.
  [[nodiscard]] StoreResult<void> store_put_block(std::string_view workspace_id,
                                                  std::string_view wallet_did,
                                                  std::span<const std::uint8_t> cid,
                                                  std::span<const std::uint8_t> data);
  // Stores each block as a new entry and replaces any earlier record of its CID. A block is
  // refused (Write) unless its CID is the 32-byte BLAKE3 digest of its bytes, and when it is
  // larger than kMaxBlockBytes ("block of {} bytes exceeds the limit of {} bytes"). One result per
  // put, in order; a put that fails (Write, or StoreOpen for its workspace) does not fail the
  // others, except that puts sharing a failed sync or index commit fail together.
  [[nodiscard]] std::vector<StoreResult<void>> store_put_blocks(std::span<const PutBlock> puts);
  // store_put_blocks for puts named by the store: each block is stored under its BLAKE3 digest,
  // written to `cids[i]` (cids.size() == puts.size()), and the puts' own `cid` is ignored. For
  // a caller that would otherwise hash every block once more only to name it; the other
  // refusals and the results are store_put_blocks's.
  [[nodiscard]] std::vector<StoreResult<void>> store_put_blocks_named(
      std::span<const PutBlock> puts, std::span<std::array<std::uint8_t, 32>> cids);
  // store_put_blocks for puts whose CIDs their caller, in this process, has just computed or
  // checked as the BLAKE3 digests of their blocks (a pull checks each block of a peer's frame
  // before it stores any): each block is stored under its put's `cid` without hashing it once
  // more. Never for a CID taken on anyone's word. A CID that is not 32 bytes is still refused;
  // the other refusals and the results are store_put_blocks's.
  [[nodiscard]] std::vector<StoreResult<void>> store_put_checked_blocks(
      std::span<const PutBlock> puts);

  // store_put_blocks in two steps, for a caller that overlaps one batch's index commit with
  // the next batch's appending: store_append_blocks checks, compresses, writes and syncs the
  // blocks; store_commit_appended commits their records and answers as store_put_blocks
  // would have. The commit of one batch may run on another thread while the next batch is
  // appended, and only then (the caller keeps every other call out meanwhile); batches
  // commit in the order they were appended.
  [[nodiscard]] AppendedPuts store_append_blocks(std::span<const PutBlock> puts);
  // store_append_blocks for puts whose CIDs are checked already (see store_put_checked_blocks).
  [[nodiscard]] AppendedPuts store_append_checked_blocks(std::span<const PutBlock> puts);
  [[nodiscard]] std::vector<StoreResult<void>> store_commit_appended(AppendedPuts appended);

  // The block's bytes. BlockNotFound (the CID's hex, or "block {}… has been tombstoned") or
  // Read (damaged entry, "CID mismatch ...", "invalid pack entry magic ...", "zstd
  // decompression failed: {}"; lengths on disk that disagree or exceed what the segment and
  // the block limit allow: "compressed length {} at offset {} in {} differs from the record's
  // {}", "... exceeds the block limit", "entry at offset {} in {} runs past the end of the
  // segment", all checked before the frame is read). Counts the access in the record first.
  [[nodiscard]] StoreResult<std::vector<std::uint8_t>> store_get_block(
      std::string_view workspace_id, std::span<const std::uint8_t> cid);

  // True when a Live record is held. Fails with Read.
  [[nodiscard]] StoreResult<bool> store_has_block(std::string_view workspace_id,
                                                  std::span<const std::uint8_t> cid);

  // Closes the workspace's engine and removes its directory; answers how many records its
  // index held (read from disk when the engine was not open). Fails with Read or Write,
  // "failed to remove {}: {}".
  [[nodiscard]] StoreResult<std::uint64_t> store_drop_workspace(std::string_view workspace_id);

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  // The open engines, in hash order.
  [[nodiscard]] std::map<WorkspaceHash, std::unique_ptr<WorkspaceEngine>>& engines() {
    return engines_;
  }

 private:
  CustodyStore(std::filesystem::path root, StoreOptions options,
               std::optional<FileSystemSync> file_system_sync);
  [[nodiscard]] StoreResult<void> roll_over(WorkspaceEngine& engine, WriterLane& lane);
  // The steps of a put: appending the blocks (before any sync), committing the records once
  // `ready` says every segment they point into is synced.
  // With `named`, the blocks are stored under their digests, written there (see
  // store_put_blocks_named).
  // With `checked`, the puts' CIDs are taken as checked (see store_put_checked_blocks).
  void append_puts(std::span<const PutBlock> puts, AppendedPuts::State& state,
                   std::span<std::array<std::uint8_t, 32>> named = {}, bool checked = false);
  [[nodiscard]] std::vector<StoreResult<void>> put_blocks(
      std::span<const PutBlock> puts, std::span<std::array<std::uint8_t, 32>> named,
      bool checked = false);
  void commit_puts(AppendedPuts::State& state, const std::function<bool()>& ready);
  [[nodiscard]] AppendedPuts append_and_sync(std::span<const PutBlock> puts, bool checked);
  // An engine only when the workspace already has a directory; none otherwise.
  [[nodiscard]] StoreResult<WorkspaceEngine*> existing_engine(const WorkspaceHash& hash);

  std::filesystem::path root_;
  StoreOptions options_;
  // Syncs the segments on the root's file system at once; none where that cannot be trusted.
  std::optional<FileSystemSync> file_system_sync_;
  std::map<WorkspaceHash, std::unique_ptr<WorkspaceEngine>> engines_;
  std::unique_ptr<detail::ZstdCodec> codec_;
  // Contexts of the threads that compress a large batch beside the caller, kept between
  // batches.
  std::vector<std::unique_ptr<detail::ZstdCodec>> helper_codecs_;
};

}  // namespace zinq::zivurerav
