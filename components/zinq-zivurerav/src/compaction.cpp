/*
 * Reclaims the disk space of dead entries by rewriting segments, workspace by workspace. A pass
 * groups the index's records by segment, skips those that writer lanes append to, and picks the
 * ones at least half dead. For each, the live entries are copied to a new segment and made
 * durable, one index batch switches the records over, and then the old file goes. That order
 * matters: whenever the process stops, the index names a file that still holds its entries. The
 * result is the number of dead records purged.
 */
#include "zinq/zivurerav/compaction.hpp"

#include <map>
#include <set>
#include <vector>

#include <zinq/fs/file_ops.hpp>
#include <zinq/telemetry/log.hpp>

#include "zinq/zivurerav/pack_entry.hpp"
#include "step_hook.hpp"

namespace zinq::zivurerav {
namespace {

constexpr const char* kTarget = "zinq_zivurerav::compaction";

ZivureravError read_error(const fs::FsError& e) { return ZivureravError::Read{e.to_string()}; }
ZivureravError write_error(const fs::FsError& e) { return ZivureravError::Write{e.to_string()}; }

// The records of one segment, split by status.
struct SegmentRecords {
  // Whole records, because the copy rewrites their pack location in place before the index batch
  // stores them.
  std::vector<KeyedRecord> live;
  // Keys alone are enough here, since these records are deleted and not rewritten.
  std::vector<std::vector<std::uint8_t>> dead;
  std::uint64_t bytes_reclaimed = 0;
};

// Copies the live entries into `path` and points their records at it. Live records keep key
// order, so the new segment holds them back to back in that order.
StoreResult<void> copy_live_entries(const std::filesystem::path& old_path,
                                    const std::filesystem::path& new_path,
                                    std::uint32_t new_id, std::vector<KeyedRecord>& live) {
  auto old_file = SegmentFile::open_read(old_path);
  if (!old_file) return std::unexpected(read_error(old_file.error()));
  auto out = SegmentFile::create_new(new_path);
  if (!out) return std::unexpected(write_error(out.error()));
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> buffer;
  for (KeyedRecord& r : live) {
    PackLocation& at = r.record.pack_location;
    // An entry on disk is its header followed by the compressed bytes, and both move unchanged;
    // the buffer is reused from entry to entry.
    buffer.resize(at.compressed_len + kPackHeaderLen);
    if (auto read = old_file->read_exact_at(at.offset, buffer); !read) {
      return std::unexpected(read_error(read.error()));
    }
    const std::span<const std::uint8_t> parts[] = {buffer};
    if (auto w = out->write_all_at(offset, parts); !w) {
      return std::unexpected(write_error(w.error()));
    }
    // This changes the in-memory record; the index keeps the old location until the batch in
    // rewrite_segment commits.
    at.packfile_id = new_id;
    at.offset = offset;
    offset += buffer.size();
  }
  detail::step("compaction written");
  // The data and then the directory entry must be on disk before the index refers to the new
  // segment, or a power cut could leave committed records pointing at a file that is gone.
  if (auto s = out->sync(); !s) return std::unexpected(write_error(s.error()));
  if (auto s = sync_directory(new_path.parent_path()); !s) {
    return std::unexpected(write_error(s.error()));
  }
  detail::step("compaction synced");
  return {};
}

// Returns the number of dead records removed. Rewrites and deletes go to the index in one durable
// transaction, so a reader sees either the old layout or the new one.
StoreResult<std::uint64_t> rewrite_segment(WorkspaceEngine& engine, std::uint32_t id,
                                           SegmentRecords& segment) {
  const std::string name = packfile_file_name(id);
  const std::filesystem::path old_path = engine.dir() / name;
  const std::uint64_t live_kept = segment.live.size();
  // A segment with no live records gets no successor: the batch then holds deletes alone and the
  // old file is simply removed.
  if (!segment.live.empty()) {
    const std::uint32_t new_id = engine.allocate_segment_id();
    const std::filesystem::path new_path = engine.dir() / packfile_file_name(new_id);
    if (auto copied = copy_live_entries(old_path, new_path, new_id, segment.live); !copied) {
      (void)fs::blocking::fs_remove_file(new_path);  // else the next engine open removes it
      return std::unexpected(copied.error());
    }
  }
  // The switch: from here on the records describe the new layout.
  if (auto applied = engine.index().meta_apply_batch(segment.live, segment.dead); !applied) {
    return std::unexpected(applied.error());
  }
  detail::step("compaction committed");
  // Safe to do this late only: before the commit above, the index still pointed into this file.
  if (auto removed = fs::blocking::fs_remove_file(old_path); !removed) {
    return std::unexpected(write_error(removed.error()));
  }
  if (auto s = sync_directory(engine.dir()); !s) return std::unexpected(write_error(s.error()));
  detail::step("compaction removed");
  ZINQ_INFO(kTarget, "compacted packfile", telemetry::field("packfile", name),
            telemetry::field("live_kept", live_kept),
            telemetry::field("dead_purged", static_cast<std::uint64_t>(segment.dead.size())),
            telemetry::field("bytes_reclaimed", segment.bytes_reclaimed));
  return segment.dead.size();
}

}  // namespace

StoreResult<std::uint64_t> compact_workspace(WorkspaceEngine& engine) {
  // The hourly sweep is also when access counts of a read-only workspace reach the disk.
  if (auto flushed = engine.index().flush_touches(); !flushed) {
    return std::unexpected(flushed.error());
  }
  // One pass over the index groups every record by its segment.
  auto all = engine.index().meta_list_all();
  if (!all) return std::unexpected(all.error());
  // Ordered by segment id, so segments are handled from the lowest id up.
  std::map<std::uint32_t, SegmentRecords> segments;
  for (KeyedRecord& r : *all) {
    SegmentRecords& s = segments[r.record.pack_location.packfile_id];
    if (r.record.status.is_live()) {
      s.live.push_back(std::move(r));
    } else {
      s.bytes_reclaimed += r.record.pack_location.compressed_len + kPackHeaderLen;
      s.dead.push_back(std::move(r.key));
    }
  }
  std::set<std::uint32_t> appending;
  for (const WriterLane& lane : engine.lanes()) appending.insert(lane.segment_id);

  std::uint64_t purged = 0;
  for (auto& [id, segment] : segments) {
    // Past this test there is at least one dead record, so the division below never has a zero
    // total. A segment a lane still appends to is left alone however much of it is dead.
    if (segment.dead.empty() || appending.contains(id)) continue;
    const double total = static_cast<double>(segment.live.size() + segment.dead.size());
    // The share counts records, not bytes: 1 dead of 3 is about 0.33 and is skipped, 2 dead of 4
    // is 0.5 and is rewritten.
    if (static_cast<double>(segment.dead.size()) / total < 0.5) continue;
    auto done = rewrite_segment(engine, id, segment);
    // Segments rewritten before the failure stay committed; their count is not reported.
    if (!done) return done;
    purged += *done;
  }
  return purged;
}

// Stops at the first workspace that fails, leaving the ones after it for another call.
StoreResult<std::uint64_t> compaction_sweep(CustodyStore& store) {
  std::uint64_t total = 0;
  for (auto& [hash, engine] : store.engines()) {
    auto purged = compact_workspace(*engine);
    if (!purged) return purged;
    total += *purged;
  }
  if (total > 0) {
    ZINQ_INFO(kTarget, "compaction sweep complete", telemetry::field("total_purged", total));
  }
  return total;
}

}  // namespace zinq::zivurerav
