// Gets, has and drop.
#include <algorithm>

#include <fmt/format.h>

#include <zinq/fs/file_ops.hpp>
#include <zinq/telemetry/log.hpp>

#include "zinq/zivurerav/custody_store.hpp"
#include "zinq/zivurerav/pack_entry.hpp"
#include "zstd_codec.hpp"

namespace zinq::zivurerav {
namespace {

constexpr const char* kTarget = "zinq_zivurerav::store";

ZivureravError read_error(const fs::FsError& e) { return ZivureravError::Read{e.to_string()}; }

}  // namespace

// Looks the block up in the index, then trusts the segment only after its header agrees with the
// record: magic, block id, compressed length and bounds are checked in turn before the frame is
// read and decompressed.
StoreResult<std::vector<std::uint8_t>> CustodyStore::store_get_block(
    std::string_view workspace_id, std::span<const std::uint8_t> cid) {
  const WorkspaceHash hash = workspace_hash(workspace_id);
  auto not_found = [&] {
    return std::unexpected(ZivureravError::BlockNotFound{hex_encode_lower(cid)});
  };
  // Null means the workspace has no directory, so a get for an unknown workspace reports a missing
  // block and creates nothing on disk. If the directory exists but no engine is loaded, this call
  // opens one, including its clean-up of crash leftovers.
  auto engine = existing_engine(hash);
  if (!engine) return std::unexpected(engine.error());
  if (*engine == nullptr) return not_found();

  MetadataIndex& index = (*engine)->index();
  auto record = index.meta_get(cid);
  if (!record) return std::unexpected(record.error());
  if (!record->has_value() || !(*record)->status.is_live()) return not_found();
  // Runs before the segment is opened, so an index that can't be updated fails the get even when
  // the block itself is readable.
  if (auto touched = index.meta_update(cid); !touched) return std::unexpected(touched.error());

  // Refers into `record`, which must stay alive and unchanged until the last use of `at`. The path
  // takes its workspace hash from here, not from `hash`.
  const PackLocation& at = (*record)->pack_location;
  const std::filesystem::path path =
      workspace_dir_path(root_, at.workspace_hash) / packfile_file_name(at.packfile_id);
  auto file = SegmentFile::open_read(path);
  if (!file) return std::unexpected(read_error(file.error()));
  PackHeader header{};
  if (auto r = file->read_exact_at(at.offset, header); !r) {
    return std::unexpected(read_error(r.error()));
  }

  const auto magic = std::span(header).first<4>();
  // Tested before the pack magic, so that an entry tombstoned while its record is still live
  // counts as not found rather than as a read error.
  if (std::ranges::equal(magic, kTombstoneMagic)) {
    const auto shown = cid.first(std::min<std::size_t>(8, cid.size()));
    return std::unexpected(ZivureravError::BlockNotFound{
        fmt::format("block {}… has been tombstoned", hex_encode_lower(shown))});
  }
  if (!std::ranges::equal(magic, kPackMagic)) {
    return std::unexpected(ZivureravError::Read{fmt::format(
        "invalid pack entry magic at offset {} in {}", at.offset, fs::display_path(path))});
  }
  const PackBlockId expected = pack_block_id(cid);
  // The block id follows the four magic bytes. Comparing it catches a record whose offset lands on
  // another block's valid entry.
  if (!std::equal(expected.begin(), expected.end(), header.begin() + 4)) {
    return std::unexpected(ZivureravError::Read{
        fmt::format("CID mismatch at offset {} in {}", at.offset, fs::display_path(path))});
  }
  // Every length below comes from the disk. Before anything is allocated the entry must agree
  // with its record, stay within what a block can take, and lie within the segment's bytes.
  const std::uint32_t n = pack_header_length(header);
  if (n != at.compressed_len) {
    return std::unexpected(ZivureravError::Read{
        fmt::format("compressed length {} at offset {} in {} differs from the record's {}", n,
                    at.offset, fs::display_path(path), at.compressed_len)});
  }
  const std::uint64_t block_size = (*record)->block_size;
  // Caps both allocations below: `n` sizes the frame buffer, `block_size` the decompressed output.
  if (block_size > kMaxBlockBytes || n > detail::ZstdCodec::max_frame_size(block_size)) {
    return std::unexpected(ZivureravError::Read{fmt::format(
        "record of {} bytes compressed to {} at offset {} in {} exceeds the block limit",
        block_size, n, at.offset, fs::display_path(path))});
  }
  auto length = file->length();
  if (!length) return std::unexpected(read_error(length.error()));
  // The first test keeps the subtraction in the second from wrapping. In a segment of 1000 bytes
  // whose frame starts at 900, `n` may be at most 100.
  if (*length < at.offset + kPackHeaderLen || *length - at.offset - kPackHeaderLen < n) {
    return std::unexpected(ZivureravError::Read{
        fmt::format("entry at offset {} in {} runs past the end of the segment", at.offset,
                    fs::display_path(path))});
  }
  std::vector<std::uint8_t> frame(n);
  if (auto r = file->read_exact_at(at.offset + kPackHeaderLen, frame); !r) {
    return std::unexpected(read_error(r.error()));
  }
  // Fails unless the frame yields exactly `block_size` bytes, so a returned block has the length
  // its record gives.
  auto data = codec_->decompress(frame, block_size);
  if (!data) {
    return std::unexpected(
        ZivureravError::Read{fmt::format("zstd decompression failed: {}", data.error())});
  }
  return std::move(*data);
}

// Answers from the index alone, without reading a segment; a later get can still fail on a damaged
// entry.
StoreResult<bool> CustodyStore::store_has_block(std::string_view workspace_id,
                                                std::span<const std::uint8_t> cid) {
  auto engine = existing_engine(workspace_hash(workspace_id));
  if (!engine) return std::unexpected(engine.error());
  if (*engine == nullptr) return false;
  return (*engine)->index().meta_lookup(cid);
}

// Returns the count taken from the index before removal; an unknown workspace has no directory to
// remove. If counting fails, nothing is dropped.
StoreResult<std::uint64_t> CustodyStore::store_drop_workspace(std::string_view workspace_id) {
  const WorkspaceHash hash = workspace_hash(workspace_id);
  const std::filesystem::path dir = workspace_dir_path(root_, hash);
  std::uint64_t count = 0;
  if (auto it = engines_.find(hash); it != engines_.end()) {
    auto counted = it->second->index().meta_scan_all();
    if (!counted) return std::unexpected(counted.error());
    count = *counted;
    // Destroys the engine, and with it the index and lane segments it owns, before their directory
    // goes. Should the removal then fail, a repeated drop counts from disk instead.
    engines_.erase(it);
  } else {
    // Counted from the index on disk, so a drop after a restart reports what it removes.
    auto counted = MetadataIndex::count_on_disk(dir);
    if (!counted) return std::unexpected(counted.error());
    count = *counted;
  }
  if (fs::blocking::fs_exists(dir)) {
    if (auto removed = fs::blocking::fs_remove_dir_all(dir); !removed) {
      return std::unexpected(ZivureravError::Write{fmt::format(
          "failed to remove {}: {}", fs::display_path(dir), removed.error().to_string())});
    }
    (void)sync_directory(dir.parent_path());
  }
  ZINQ_INFO(kTarget, "dropped workspace", telemetry::field("workspace_id", workspace_id),
            telemetry::field("deleted_blocks", count));
  return count;
}

}  // namespace zinq::zivurerav
