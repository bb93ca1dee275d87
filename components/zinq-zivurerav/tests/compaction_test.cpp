/*
 * Exercises compaction: a packfile with at least half of its records Deleted is replaced by one
 * holding only the live entries, and the dead records leave the index. A segment qualifies only
 * once its lane has moved past it, so the tests put blocks, reopen the store with a one-byte
 * segment limit and put once more before they compact. Deletion is staged by changing a record's
 * status in the index, which leaves the bytes in the segment. Results are checked in the index, on
 * disk and in captured log events.
 */
#include "zinq/zivurerav/compaction.hpp"

#include <gtest/gtest.h>

#include <zinq/telemetry/capture.hpp>
#include <zinq/telemetry/layer.hpp>

#include "store_test_support.hpp"
#include "zinq/zivurerav/pack_entry.hpp"

namespace zinq::zivurerav {
namespace {

using testing::random_bytes;

constexpr std::string_view kWallet = "did:key:z6Mkw";

struct Block {
  std::vector<std::uint8_t> cid;
  std::vector<std::uint8_t> data;
};

class CompactionTest : public ::testing::Test {
 protected:
  // Puts `count` blocks into lane 0's first segment, then, in a store reopened with a tiny
  // segment limit, one more, so that lane 0 rolls on and segment 0 may be compacted. The
  // first `dead` blocks are then marked Deleted. Answers the store and the blocks.
  CustodyStore prepare(std::string_view ws, std::size_t count, std::size_t dead,
                       std::vector<Block>& blocks, std::uint32_t seed = 0) {
    {
      auto store = CustodyStore::open(dir_.path());
      for (std::size_t i = 0; i < count; ++i) {
        auto t = testing::lane_block(0, 100 + i, seed + static_cast<std::uint32_t>(i));
        Block b{t.cid, t.data};
        EXPECT_TRUE(store->store_put_block(ws, kWallet, b.cid, b.data));
        blocks.push_back(std::move(b));
      }
    }
    // Segment 0 already holds more than one byte, so the next put cannot stay in it and lane 0
    // moves to segment 8, the first number after the lanes' own 0-7.
    auto store = CustodyStore::open(dir_.path(), {.max_segment_bytes = 1});
    auto last = testing::lane_block(0, 10, seed + 999);
    EXPECT_TRUE(store->store_put_block(ws, kWallet, last.cid, last.data));
    MetadataIndex& index = engine(*store, ws).index();
    for (std::size_t i = 0; i < dead; ++i) {
      auto record = index.meta_get(blocks[i].cid);
      (*record)->status = {BlockStatus::Deleted{now_utc()}};
      // Only the status changes: pack_location still names the entry in segment 0, so the block
      // counts as dead there.
      EXPECT_TRUE(index.meta_put(blocks[i].cid, **record));
    }
    return std::move(*store);
  }
  static WorkspaceEngine& engine(CustodyStore& store, std::string_view ws) {
    return **store.open_workspace_engine(workspace_hash(ws));
  }
  std::filesystem::path ws_dir(std::string_view ws) const {
    return workspace_dir_path(dir_.path() / "workspace", workspace_hash(ws));
  }
  testing::TempDir dir_;
};

TEST_F(CompactionTest, SegmentsAtLeastHalfDeadAreRewrittenWithTheirLiveEntries) {
  struct Case {
    std::size_t live, dead;
    bool rewritten;
  };
  // The share is counted in records and half is enough: 2 dead of 4 and 1 of 2 qualify, 2 of 5 and
  // 1 of 3 do not. With 0 live and 3 dead there is nothing to carry over, so the segment goes and
  // no new one appears.
  for (const Case c : {Case{2, 2, true}, Case{3, 2, false}, Case{1, 1, true}, Case{2, 1, false},
                       Case{0, 3, true}}) {
    SCOPED_TRACE(::testing::Message() << c.live << " live, " << c.dead << " dead");
    // The counts give each case its own workspace in the shared directory, t22 and t32 for
    // example, so segment numbers start afresh.
    const std::string ws = "urn:zinq:workspace:t" + std::to_string(c.live) + std::to_string(c.dead);
    std::vector<Block> blocks;
    CustodyStore store = prepare(ws, c.live + c.dead, c.dead, blocks);
    std::uint64_t reclaimed = 0;
    // Must be summed before compaction, which removes the dead records and their lengths with
    // them. An entry takes up its header as well as its compressed bytes.
    for (std::size_t i = 0; i < c.dead; ++i) {
      auto record = engine(store, ws).index().meta_get(blocks[i].cid);
      reclaimed += (*record)->pack_location.compressed_len + kPackHeaderLen;
    }
    telemetry::LogCapture log;
    auto purged = compact_workspace(engine(store, ws));
    ASSERT_TRUE(purged) << purged.error().to_string();
    EXPECT_EQ(*purged, c.rewritten ? c.dead : 0);
    EXPECT_EQ(std::filesystem::exists(ws_dir(ws) / "000000.zqpk"), !c.rewritten);
    for (std::size_t i = c.dead; i < blocks.size(); ++i) {
      EXPECT_EQ(store.store_get_block(ws, blocks[i].cid), blocks[i].data);
    }
    MetadataIndex& index = engine(store, ws).index();
    // The extra record is the block that rolled the lane. With 2 live and 2 dead, 3 records
    // remain; with 3 live and 2 dead, all 6 do, the Deleted ones included.
    EXPECT_EQ(index.meta_scan_all(), c.rewritten ? c.live + 1 : blocks.size() + 1);
    if (!c.rewritten) continue;

    // The live entries sit back to back from offset 0 of one new segment, in key order.
    auto events = log.with_message("compacted packfile");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(telemetry::value_text(*events[0].field("packfile")), "000000.zqpk");
    EXPECT_EQ(telemetry::value_text(*events[0].field("live_kept")), std::to_string(c.live));
    EXPECT_EQ(telemetry::value_text(*events[0].field("dead_purged")), std::to_string(c.dead));
    EXPECT_EQ(telemetry::value_text(*events[0].field("bytes_reclaimed")),
              std::to_string(reclaimed));
    auto moved = index.meta_list_all();
    std::uint64_t offset = 0;
    for (const KeyedRecord& r : *moved) {
      // With eight lanes, 0xF8 % 8 + 8 is 8, the segment lane 0 rolled to; the rewrite therefore
      // gets the next number, 9.
      if (r.record.pack_location.packfile_id == 0xF8 % kWriterLanes + 8) continue;  // the roller
      if (r.record.pack_location.offset == 0 && offset == 0 && c.live == 0) break;
      EXPECT_EQ(r.record.pack_location.packfile_id, 9u);
      EXPECT_EQ(r.record.pack_location.offset, offset);
      offset += r.record.pack_location.compressed_len + kPackHeaderLen;
    }
    EXPECT_EQ(std::filesystem::exists(ws_dir(ws) / "000009.zqpk"), c.live > 0);
    if (c.live > 0) {
      // The running offset is now the sum of the live entries with their headers, so equality
      // means the file holds nothing else.
      EXPECT_EQ(std::filesystem::file_size(ws_dir(ws) / "000009.zqpk"), offset);
    }
  }
}

// All three blocks are dead, but the lane never rolled and still appends to segment 0, so nothing
// is purged and the Deleted records stay.
TEST_F(CompactionTest, ALanesCurrentSegmentIsNeverRewritten) {
  std::vector<Block> blocks;
  auto store = CustodyStore::open(dir_.path());
  const std::string ws = "urn:zinq:workspace:lane";
  for (std::uint32_t i = 0; i < 3; ++i) {
    auto t = testing::lane_block(0, 50, 10 + i);
    blocks.push_back({t.cid, t.data});
    ASSERT_TRUE(store->store_put_block(ws, kWallet, blocks[i].cid, blocks[i].data));
    auto record = engine(*store, ws).index().meta_get(blocks[i].cid);
    (*record)->status = {BlockStatus::Deleted{now_utc()}};
    ASSERT_TRUE(engine(*store, ws).index().meta_put(blocks[i].cid, **record));
  }
  EXPECT_EQ(compaction_sweep(*store), 0u);
  EXPECT_EQ(engine(*store, ws).index().meta_scan_all(), 3u);
}

// An older copy of a re-put block counts for nothing, but a rewrite leaves it behind.
TEST_F(CompactionTest, OrphanedCopiesAreDroppedOnlyWhenTheSegmentIsRewritten) {
  const std::string ws = "urn:zinq:workspace:orphan";
  std::vector<Block> blocks;
  {
    auto store = CustodyStore::open(dir_.path());
    for (std::uint32_t i = 0; i < 2; ++i) {
      auto t = testing::lane_block(0, 80, 20 + i);
      blocks.push_back({t.cid, t.data});
      ASSERT_TRUE(store->store_put_block(ws, kWallet, blocks[i].cid, blocks[i].data));
    }
    ASSERT_TRUE(store->store_put_block(ws, kWallet, blocks[0].cid, blocks[0].data));
  }
  std::vector<Block> none;
  // With no blocks of its own to add, prepare only rolls lane 0 away from segment 0.
  CustodyStore store = prepare(ws, 0, 0, none, 100);
  EXPECT_EQ(compaction_sweep(store), 0u);
  const auto segment_size = std::filesystem::file_size(ws_dir(ws) / "000000.zqpk");
  // Two Deleted records in segment 0 bring it to half dead.
  MetadataIndex& index = engine(store, ws).index();
  // The made-up keys borrow the location of blocks[1], giving segment 0 two live and two dead
  // records over three stored entries, one of them the orphan.
  for (std::uint8_t k : {0xA0, 0xA1}) {
    CustodyMetadata r = *(*index.meta_get(blocks[1].cid));
    r.status = {BlockStatus::Deleted{now_utc()}};
    ASSERT_TRUE(index.meta_put(std::vector<std::uint8_t>(32, k), r));
  }
  EXPECT_EQ(compaction_sweep(store), 2u);
  const auto rewritten = std::filesystem::file_size(ws_dir(ws) / "000009.zqpk");
  // The three entries are equal in size and two are kept, so the new file is two thirds of the
  // old.
  EXPECT_EQ(rewritten * 3, segment_size * 2);
  for (const Block& b : blocks) EXPECT_EQ(store.store_get_block(ws, b.cid), b.data);
}

TEST_F(CompactionTest, ASweepAddsUpItsWorkspacesAndLogsOnlyWhenItPurged) {
  std::vector<Block> a, b, c;
  prepare("urn:zinq:workspace:a", 3, 3, a, 0);
  prepare("urn:zinq:workspace:b", 4, 3, b, 50);
  CustodyStore store = prepare("urn:zinq:workspace:c", 2, 0, c, 90);
  // Reopened engines start their lanes on segments 0-7 again; one more put moves lane 0 on.
  for (const char* ws : {"urn:zinq:workspace:a", "urn:zinq:workspace:b"}) {
    auto t = testing::lane_block(0, 5, 7);
    ASSERT_TRUE(store.store_put_block(ws, kWallet, t.cid, t.data));
  }
  telemetry::LogCapture log;
  auto swept = compaction_sweep(store);
  ASSERT_TRUE(swept) << swept.error().to_string();
  // 3 from a and 3 from b; c has nothing dead and adds 0.
  EXPECT_EQ(*swept, 6u);
  auto done = log.with_message("compaction sweep complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(telemetry::value_text(*done[0].field("total_purged")), "6");
  EXPECT_EQ(b.size(), 4u);
  EXPECT_EQ(store.store_get_block("urn:zinq:workspace:b", b[3].cid), b[3].data);

  log.clear();
  EXPECT_EQ(compaction_sweep(store), 0u);
  EXPECT_TRUE(log.with_message("compaction sweep complete").empty());
}

}  // namespace
}  // namespace zinq::zivurerav
