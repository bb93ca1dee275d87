// Puts: compress, append at the lane's counted offset, force the data to the disk once per
// touched segment, then commit the records of each workspace in one transaction.
#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>

#include <zinq/core/blake3.hpp>

#include "zinq/zivurerav/custody_store.hpp"
#include "zinq/zivurerav/pack_entry.hpp"
#include "step_hook.hpp"
#include "zstd_codec.hpp"

namespace zinq::zivurerav {
namespace {

ZivureravError write_error(const fs::FsError& e) { return ZivureravError::Write{e.to_string()}; }

// An appended entry waiting for its sync and commit.
struct Pending {
  std::size_t put = 0;
  WorkspaceEngine* engine = nullptr;
  std::uint32_t segment_id = 0;
  KeyedRecord record;
};

using SegmentKey = std::pair<WorkspaceEngine*, std::uint32_t>;

}  // namespace

StoreResult<void> CustodyStore::store_put_block(std::string_view workspace_id,
                                                std::string_view wallet_did,
                                                std::span<const std::uint8_t> cid,
                                                std::span<const std::uint8_t> data) {
  PutBlock put{workspace_id, wallet_did, cid, data};
  return std::move(store_put_blocks(std::span<const PutBlock>(&put, 1)).front());
}

std::vector<StoreResult<void>> CustodyStore::store_put_blocks(std::span<const PutBlock> puts) {
  std::vector<StoreResult<void>> results(puts.size());
  std::vector<Pending> pending;
  std::map<SegmentKey, ZivureravError> unsynced;  // segments whose sync failed

  for (std::size_t i = 0; i < puts.size(); ++i) {
    const PutBlock& put = puts[i];
    // A block is taken only under its own content id, so a node can never be handed back
    // other bytes than it stored. Checked before anything is created or written.
    if (put.cid.size() != core::kBlake3OutLen) {
      results[i] = std::unexpected(ZivureravError::Write{
          fmt::format("CID of {} bytes is not a BLAKE3 content id", put.cid.size())});
      continue;
    }
    if (const core::Blake3Digest digest = core::blake3(put.data);
        !std::equal(digest.begin(), digest.end(), put.cid.begin())) {
      results[i] = std::unexpected(ZivureravError::Write{fmt::format(
          "CID {} is not the BLAKE3 digest of the block", hex_encode_lower(put.cid))});
      continue;
    }
    // A get refuses any larger record, so taking such a block would lose it.
    if (put.data.size() > kMaxBlockBytes) {
      results[i] = std::unexpected(ZivureravError::Write{fmt::format(
          "block of {} bytes exceeds the limit of {} bytes", put.data.size(), kMaxBlockBytes)});
      continue;
    }
    const WorkspaceHash hash = workspace_hash(put.workspace_id);
    auto engine = open_workspace_engine(hash);
    if (!engine) {
      results[i] = std::unexpected(engine.error());
      continue;
    }
    auto compressed = codec_->compress(put.data);
    if (!compressed) {
      results[i] = std::unexpected(
          ZivureravError::Write{fmt::format("zstd compression failed: {}", compressed.error())});
      continue;
    }
    const std::uint64_t n = compressed->size();
    if (n > std::numeric_limits<std::uint32_t>::max()) {
      results[i] = std::unexpected(ZivureravError::Write{
          fmt::format("zstd compression failed: {} compressed bytes exceed an entry", n)});
      continue;
    }
    WriterLane& lane = (*engine)->lanes()[put.cid[0] % kWriterLanes];
    if (lane.size != 0 && lane.size + n + kPackHeaderLen > options_.max_segment_bytes) {
      const std::uint32_t old_id = lane.segment_id;
      if (auto rolled = roll_over(**engine, lane); !rolled) {
        unsynced.emplace(SegmentKey{*engine, old_id}, rolled.error());
        results[i] = std::unexpected(rolled.error());
        continue;
      }
    }
    const std::uint64_t offset = lane.size;
    const PackHeader header = encode_pack_header(put.cid, static_cast<std::uint32_t>(n));
    const std::span<const std::uint8_t> parts[] = {header, *compressed};
    if (auto written = lane.segment.write_all_at(offset, parts); !written) {
      // Bytes of a partial entry must not stay behind the lane's count. Should the cut fail
      // too, the next entry is still written at `offset`, over them.
      (void)lane.segment.truncate(offset);
      results[i] = std::unexpected(write_error(written.error()));
      continue;
    }
    lane.size = offset + n + kPackHeaderLen;
    lane.dirty = true;
    detail::step("put appended");

    const Instant now = now_utc();
    CustodyMetadata record{
        .workspace_id = std::string(put.workspace_id),
        .wallet_did = std::string(put.wallet_did),
        .origin = {BlockOrigin::Local{}},
        .location = {BlockLocation::Local{}},
        .block_size = put.data.size(),
        .pack_location = {hash, lane.segment_id, offset, static_cast<std::uint32_t>(n)},
        .first_stored = now,
        .last_accessed = now,
        .access_count = 0,
        .status = {BlockStatus::Live{}},
    };
    pending.push_back(
        {i, *engine, lane.segment_id, {{put.cid.begin(), put.cid.end()}, std::move(record)}});
  }

  // One data sync per touched segment, before any record that points into it commits.
  for (auto& [hash, engine] : engines_) {
    for (WriterLane& lane : engine->lanes()) {
      if (!lane.dirty) continue;
      lane.dirty = false;
      if (auto r = lane.segment.sync(); !r) {
        unsynced.emplace(SegmentKey{engine.get(), lane.segment_id}, write_error(r.error()));
      }
    }
  }

  detail::step("put synced");

  // One index commit per workspace.
  std::map<WorkspaceEngine*, std::vector<Pending*>> by_engine;
  for (Pending& p : pending) {
    if (auto bad = unsynced.find({p.engine, p.segment_id}); bad != unsynced.end()) {
      results[p.put] = std::unexpected(bad->second);
    } else {
      by_engine[p.engine].push_back(&p);
    }
  }
  for (auto& [engine, group] : by_engine) {
    std::vector<KeyedRecord> records;
    records.reserve(group.size());
    for (Pending* p : group) records.push_back(std::move(p->record));
    auto committed = engine->index().meta_put_many(records);
    if (!committed) {
      for (Pending* p : group) results[p->put] = std::unexpected(committed.error());
    }
    detail::step("put committed");
  }
  return results;
}

}  // namespace zinq::zivurerav
