// Opening the store and its workspace engines, with the clean-up of crash leftovers.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include <zinq/fs/file_ops.hpp>
#include <zinq/telemetry/log.hpp>

#include "zinq/zivurerav/custody_store.hpp"
#include "zinq/zivurerav/pack_entry.hpp"
#include "zstd_codec.hpp"

namespace zinq::zivurerav {
namespace {

constexpr const char* kTarget = "zinq_zivurerav::store";

ZivureravError write_error(const fs::FsError& e) { return ZivureravError::Write{e.to_string()}; }

// Removes what a crash can leave in a workspace directory: compaction copies, segments that
// no record points to (a compaction's new segment whose commit never happened, or an old one
// whose removal never happened), and unreferenced bytes in the lanes' first segments. Records
// are the only way into a segment, so nothing reachable is touched. Answers the id from which
// new segments may be numbered: above every id a record names, so that no new segment ever
// takes the name of one a record still points to, even a segment that has gone missing.
//
// A record that does not decode is skipped and logged once, so that the rest of the workspace
// keeps serving; only operations that meet that record fail. Since nobody can tell which
// segment it points to, no segment is removed or emptied while such a record exists, and new
// ids are numbered above every segment file present as well.
StoreResult<std::uint32_t> clean_segments(const std::filesystem::path& dir,
                                          const MetadataIndex& index, bool* changed) {
  auto listing = index.meta_list_decodable();
  if (!listing) return std::unexpected(listing.error());
  std::set<std::uint32_t> referenced;
  for (const KeyedRecord& r : listing->records) {
    referenced.insert(r.record.pack_location.packfile_id);
  }
  const bool damaged = !listing->undecodable.empty();
  if (damaged) {
    const std::string workspace = fs::display_path(dir.filename());
    const std::string first = hex_encode_lower(listing->undecodable.front());
    ZINQ_WARN(kTarget, "skipping undecodable block records",
              telemetry::field("workspace", workspace),
              telemetry::field("records", static_cast<std::uint64_t>(listing->undecodable.size())),
              telemetry::field("first_cid", first),
              telemetry::field("error", listing->first_error));
  }

  std::uint32_t next = static_cast<std::uint32_t>(kWriterLanes);
  if (!referenced.empty()) next = std::max(next, *referenced.rbegin() + 1);

  auto entries = fs::blocking::fs_list_dir(dir);
  if (!entries) return std::unexpected(ZivureravError::Read{entries.error().to_string()});
  for (const fs::FsDirEntry& entry : *entries) {
    if (entry.is_dir) continue;
    if (entry.name.ends_with(".compact")) {
      if (auto r = fs::blocking::fs_remove_file(entry.path); !r) {
        return std::unexpected(write_error(r.error()));
      }
      *changed = true;
      continue;
    }
    std::optional<std::uint32_t> id = parse_packfile_file_name(entry.name);
    if (!id) continue;
    if (damaged) {
      next = std::max(next, *id + 1);
      continue;
    }
    if (referenced.contains(*id)) continue;
    if (*id >= kWriterLanes) {
      if (auto r = fs::blocking::fs_remove_file(entry.path); !r) {
        return std::unexpected(write_error(r.error()));
      }
      *changed = true;
      continue;
    }
    auto file = SegmentFile::create_append(entry.path);
    if (!file) return std::unexpected(write_error(file.error()));
    auto length = file->length();
    if (!length) return std::unexpected(ZivureravError::Read{length.error().to_string()});
    if (*length > 0) {
      if (auto r = file->truncate(0); !r) return std::unexpected(write_error(r.error()));
      if (auto r = file->sync(); !r) return std::unexpected(write_error(r.error()));
    }
  }
  return next;
}

}  // namespace

WorkspaceEngine::WorkspaceEngine(WorkspaceHash hash, std::filesystem::path dir,
                                 MetadataIndex index, std::uint32_t next_segment_id)
    : hash_(hash), dir_(std::move(dir)), index_(std::move(index)),
      next_segment_id_(next_segment_id) {}

CustodyStore::CustodyStore(std::filesystem::path root, StoreOptions options,
                           std::optional<FileSystemSync> file_system_sync)
    : root_(std::move(root)),
      options_(options),
      file_system_sync_(std::move(file_system_sync)),
      codec_(std::make_unique<detail::ZstdCodec>()) {}
CustodyStore::CustodyStore(CustodyStore&&) noexcept = default;
CustodyStore& CustodyStore::operator=(CustodyStore&&) noexcept = default;
CustodyStore::~CustodyStore() = default;

StoreResult<CustodyStore> CustodyStore::open(const std::filesystem::path& data_dir,
                                             StoreOptions options) {
  std::filesystem::path root = data_dir / kStoreDirName;
  // The levels this open creates, deepest first: each becomes durable only with its parent.
  std::vector<std::filesystem::path> created;
  for (std::filesystem::path p = root; !p.empty() && !fs::blocking::fs_exists(p);
       p = p.parent_path()) {
    created.push_back(p);
    if (p == p.parent_path()) break;
  }
  if (auto made = fs::blocking::fs_create_dir_all(root); !made) {
    return std::unexpected(ZivureravError::StoreOpen{
        fmt::format("failed to create {}: {}", fs::display_path(root), made.error().detail)});
  }
  for (const std::filesystem::path& p : created) {
    if (auto synced = sync_directory(p.parent_path().empty() ? "." : p.parent_path()); !synced) {
      return std::unexpected(ZivureravError::StoreOpen{synced.error().to_string()});
    }
  }
  const std::string shown = fs::display_path(root);
  ZINQ_INFO(kTarget, "zivurerav store opened (per-workspace engine)",
            telemetry::field("workspace_root", shown));
  // Opened before the store writes anything, so that its syncs report every failed write.
  auto file_system_sync = FileSystemSync::open(root);
  return CustodyStore(std::move(root), options, std::move(file_system_sync));
}

StoreResult<WorkspaceEngine*> CustodyStore::open_workspace_engine(const WorkspaceHash& hash) {
  if (auto it = engines_.find(hash); it != engines_.end()) return it->second.get();

  std::filesystem::path dir = workspace_dir_path(root_, hash);
  const bool existed = fs::blocking::fs_exists(dir);
  if (auto made = fs::blocking::fs_create_dir_all(dir); !made) {
    return std::unexpected(ZivureravError::Write{
        fmt::format("failed to create {}: {}", fs::display_path(dir), made.error().detail)});
  }
  if (!existed) {
    // Make the new directory chain itself durable, up to the store root.
    for (std::filesystem::path p = dir; p != root_; p = p.parent_path()) {
      if (auto r = sync_directory(p.parent_path()); !r) {
        return std::unexpected(write_error(r.error()));
      }
    }
  }
  auto index = MetadataIndex::open(dir);
  if (!index) return std::unexpected(index.error());

  bool changed = false;
  auto next_id = clean_segments(dir, *index, &changed);
  if (!next_id) return std::unexpected(next_id.error());
  auto engine = std::make_unique<WorkspaceEngine>(hash, dir, std::move(*index), *next_id);

  for (std::uint32_t k = 0; k < kWriterLanes; ++k) {
    bool created = false;
    auto file = SegmentFile::create_append(dir / packfile_file_name(k), &created);
    if (!file) return std::unexpected(write_error(file.error()));
    auto length = file->length();
    if (!length) return std::unexpected(ZivureravError::Write{length.error().to_string()});
    WriterLane& lane = engine->lanes()[k];
    lane.segment_id = k;
    lane.size = *length;
    lane.segment = std::move(*file);
    changed = changed || created;
  }
  if (changed) {
    if (auto r = sync_directory(dir); !r) return std::unexpected(write_error(r.error()));
  }
  WorkspaceEngine* raw = engine.get();
  engines_.emplace(hash, std::move(engine));
  return raw;
}

StoreResult<WorkspaceEngine*> CustodyStore::existing_engine(const WorkspaceHash& hash) {
  if (auto it = engines_.find(hash); it != engines_.end()) return it->second.get();
  if (!fs::blocking::fs_exists(workspace_dir_path(root_, hash))) {
    return static_cast<WorkspaceEngine*>(nullptr);
  }
  return open_workspace_engine(hash);
}

StoreResult<void> CustodyStore::roll_over(WorkspaceEngine& engine, WriterLane& lane) {
  if (lane.dirty) {
    if (auto r = lane.segment.sync(); !r) return std::unexpected(write_error(r.error()));
    lane.dirty = false;
  }
  const std::uint32_t id = engine.allocate_segment_id();
  const std::string name = packfile_file_name(id);
  auto file = SegmentFile::create_new(engine.dir() / name);
  if (!file) return std::unexpected(write_error(file.error()));
  if (auto r = sync_directory(engine.dir()); !r) return std::unexpected(write_error(r.error()));
  lane.segment = std::move(*file);
  lane.segment_id = id;
  lane.size = 0;
  ZINQ_INFO(kTarget, "rolled to new packfile segment", telemetry::field("packfile", name));
  return {};
}

}  // namespace zinq::zivurerav
