// The store run on a file layer that forgets, at a simulated power cut, every write that was
// never synced and every directory entry whose directory was never synced. The power goes
// after each possible number of file calls in turn; after the cut the store reopens and every
// acknowledged block must read back byte for byte, while a block that was not acknowledged is
// either whole or not found, never damaged. A kill of the process cannot show a missing sync
// (the kernel keeps the written pages); this can.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <set>

#include <zinq/fs/fault_injecting_file_layer.hpp>

#include "store_test_support.hpp"
#include "zinq/zivurerav/custody_store.hpp"

namespace zinq::zivurerav::power_cut_test {
namespace {

using testing::random_bytes;

constexpr std::string_view kWorkspaces[] = {"urn:zinq:workspace:power-a", "urn:zinq:workspace:power-b"};
constexpr std::string_view kWallet = "did:key:z6Mkpower";
// Small segments, so that lanes roll over to new segment files during the run.
constexpr StoreOptions kSmallSegments{.max_segment_bytes = 6000};

struct Block {
  std::string_view workspace;
  std::vector<std::uint8_t> cid;
  std::vector<std::uint8_t> data;
};

std::vector<Block> make_blocks() {
  std::vector<Block> blocks;
  for (std::uint32_t i = 0; i < 14; ++i) {
    auto data = random_bytes(900 + 600 * (i % 4), 700 + i);
    blocks.push_back({kWorkspaces[i % 2], testing::cid_of(data), std::move(data)});
  }
  return blocks;
}

// Eight puts one by one, then the rest as one batch; answers the indexes acknowledged, and
// stops at the first failure (the power is gone by then).
std::set<std::size_t> run_puts(const std::filesystem::path& dir, const std::vector<Block>& blocks) {
  std::set<std::size_t> acked;
  auto store = CustodyStore::open(dir, kSmallSegments);
  if (!store) return acked;
  for (std::size_t i = 0; i < 8; ++i) {
    if (!store->store_put_block(blocks[i].workspace, kWallet, blocks[i].cid, blocks[i].data)) {
      return acked;
    }
    acked.insert(i);
  }
  std::vector<PutBlock> batch;
  for (std::size_t i = 8; i < blocks.size(); ++i) {
    batch.push_back({blocks[i].workspace, kWallet, blocks[i].cid, blocks[i].data});
  }
  auto results = store->store_put_blocks(batch);
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i]) acked.insert(8 + i);
  }
  return acked;
}

TEST(PowerCutTest, EveryAcknowledgedPutSurvivesAPowerCutAfterAnyFileCall) {
  const std::vector<Block> blocks = make_blocks();
  std::uint64_t total = 0;
  {
    testing::TempDir dir(testing::memory_temp_base());
    fs::FaultInjectingFileLayer layer(dir.path());
    fs::ScopedFileLayer scope(layer);
    EXPECT_EQ(run_puts(dir.path(), blocks).size(), blocks.size());
    total = layer.calls();
  }
  ASSERT_GT(total, blocks.size());

  for (std::uint64_t cut = 0; cut <= total; ++cut) {
    SCOPED_TRACE(::testing::Message() << "power lost after " << cut << " of " << total << " calls");
    testing::TempDir dir(testing::memory_temp_base());
    fs::FaultInjectingFileLayer layer(dir.path());
    fs::ScopedFileLayer scope(layer);
    layer.fail_after(cut);
    const std::set<std::size_t> acked = run_puts(dir.path(), blocks);
    EXPECT_EQ(acked.size() == blocks.size(), !layer.failed() || cut == total);
    auto restored = layer.power_cut();
    ASSERT_TRUE(restored) << restored.error();

    auto store = CustodyStore::open(dir.path(), kSmallSegments);
    ASSERT_TRUE(store) << store.error().to_string();
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      auto got = store->store_get_block(blocks[i].workspace, blocks[i].cid);
      if (acked.contains(i)) {
        ASSERT_TRUE(got) << "acknowledged block " << i << ": " << got.error().to_string();
        EXPECT_EQ(*got, blocks[i].data) << i;
      } else if (!got) {
        EXPECT_TRUE(got.error().get_if<ZivureravError::BlockNotFound>())
            << i << ": " << got.error().to_string();
      } else {
        EXPECT_EQ(*got, blocks[i].data) << i;
      }
    }
    // The store goes on over whatever the cut left.
    const Block& last = blocks.back();
    ASSERT_TRUE(store->store_put_block(last.workspace, kWallet, last.cid, last.data));
    EXPECT_EQ(store->store_get_block(last.workspace, last.cid), last.data);
  }
}

// The power-cut layer beneath, with the store's data syncs counted and the layer's call count
// noted as each syncfs begins; with `fail_syncfs`, a syncfs fails with EIO (the power stays on).
class SyncWatch final : public fs::FileLayer {
 public:
  explicit SyncWatch(fs::FaultInjectingFileLayer& below) : below_(below) {}

  std::atomic<int> fdatasyncs{0};
  std::atomic<int> syncfses{0};
  std::atomic<std::uint64_t> calls_before_syncfs{0};
  bool fail_syncfs = false;

  int open(const char* path, int flags, mode_t mode) override {
    return below_.open(path, flags, mode);
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    return below_.write(fd, data, size);
  }
  ssize_t pwritev(int fd, const iovec* iov, int count, off_t offset) override {
    return below_.pwritev(fd, iov, count, offset);
  }
  int fsync(int fd) override { return below_.fsync(fd); }
  int fdatasync(int fd) override {
    ++fdatasyncs;
    return below_.fdatasync(fd);
  }
  int syncfs(int fd) override {
    ++syncfses;
    calls_before_syncfs = below_.calls();
    if (fail_syncfs) {
      errno = EIO;
      return -1;
    }
    return below_.syncfs(fd);
  }
  int ftruncate(int fd, off_t length) override { return below_.ftruncate(fd, length); }
  int rename(const char* from, const char* to) override { return below_.rename(from, to); }
  int unlink(const char* path) override { return below_.unlink(path); }

 private:
  fs::FaultInjectingFileLayer& below_;
};

constexpr std::string_view kGroupWorkspace = kWorkspaces[0];

// A lone put (one dirty segment) first, then a group of puts over every lane.
struct LaneGroup {
  testing::TestBlock lone = testing::lane_block(2, 1500, 90);
  std::vector<testing::TestBlock> group;
  LaneGroup() {
    for (std::uint32_t i = 0; i < 3 * kWriterLanes; ++i) {
      group.push_back(testing::lane_block(i % kWriterLanes, 400 + 50 * i, 100 + i));
    }
  }
  std::vector<PutBlock> puts() const {
    std::vector<PutBlock> out;
    for (const auto& b : group) out.push_back({kGroupWorkspace, kWallet, b.cid, b.data});
    return out;
  }
};

// A lone dirty segment is synced by itself; a group over several lanes is made durable by one
// syncfs and no sync per segment. The power goes right after that syncfs: every put of the
// group is acknowledged and survives. It goes right before: the syncfs fails, no put of the
// group is acknowledged and none is recorded; the lone put, acknowledged before, survives.
TEST(PowerCutTest, AGroupOverSeveralLanesIsDurableExactlyWhenItsOneSyncfsIs) {
  const LaneGroup blocks;
  std::uint64_t at_syncfs = 0;
  {
    testing::TempDir dir(testing::memory_temp_base());
    if (!FileSystemSync::open(dir.path())) GTEST_SKIP() << "no trusted syncfs on this file system";
    fs::FaultInjectingFileLayer layer(dir.path());
    SyncWatch watch(layer);
    fs::ScopedFileLayer scope(watch);
    auto store = CustodyStore::open(dir.path());
    ASSERT_TRUE(store) << store.error().to_string();
    ASSERT_TRUE(store->store_put_block(kGroupWorkspace, kWallet, blocks.lone.cid, blocks.lone.data));
    EXPECT_EQ(watch.fdatasyncs, 1);
    EXPECT_EQ(watch.syncfses, 0);
    for (const auto& r : store->store_put_blocks(blocks.puts())) {
      ASSERT_TRUE(r) << r.error().to_string();
    }
    EXPECT_EQ(watch.fdatasyncs, 1) << "a segment of the group was synced by itself";
    EXPECT_EQ(watch.syncfses, 1);
    at_syncfs = watch.calls_before_syncfs;
  }

  struct Cut {
    const char* when;
    std::uint64_t calls;
    bool durable;
  };
  for (const Cut& cut : {Cut{"power lost right after the syncfs", at_syncfs + 1, true},
                         Cut{"power lost right before the syncfs", at_syncfs, false}}) {
    SCOPED_TRACE(cut.when);
    testing::TempDir dir(testing::memory_temp_base());
    fs::FaultInjectingFileLayer layer(dir.path());
    fs::ScopedFileLayer scope(layer);
    {
      auto store = CustodyStore::open(dir.path());
      ASSERT_TRUE(store) << store.error().to_string();
      ASSERT_TRUE(store->store_put_block(kGroupWorkspace, kWallet, blocks.lone.cid, blocks.lone.data));
      layer.fail_after(cut.calls - layer.calls());
      for (const auto& r : store->store_put_blocks(blocks.puts())) {
        EXPECT_EQ(r.has_value(), cut.durable) << (r ? "acknowledged" : r.error().to_string());
      }
    }
    ASSERT_TRUE(layer.failed() || cut.durable);
    auto restored = layer.power_cut();
    ASSERT_TRUE(restored) << restored.error();
    auto store = CustodyStore::open(dir.path());
    ASSERT_TRUE(store) << store.error().to_string();
    EXPECT_EQ(store->store_get_block(kGroupWorkspace, blocks.lone.cid), blocks.lone.data);
    for (std::size_t i = 0; i < blocks.group.size(); ++i) {
      auto got = store->store_get_block(kGroupWorkspace, blocks.group[i].cid);
      if (cut.durable) {
        EXPECT_EQ(got, blocks.group[i].data) << i;
      } else {
        ASSERT_FALSE(got) << i;
        EXPECT_TRUE(got.error().get_if<ZivureravError::BlockNotFound>()) << got.error().to_string();
      }
    }
  }
}

// A syncfs that fails (the power staying on) fails every put of the segments it covered, with
// the write error naming the put's own segment, and records none of them, also after a power
// cut; the next group goes through and survives one.
// A file system whose syncfs does not flush for itself, or a directory that is not there, gets
// no FileSystemSync: each segment there keeps its own fdatasync.
TEST(PowerCutTest, OnlyTrustedFileSystemsSyncTheirSegmentsAtOnce) {
  EXPECT_FALSE(FileSystemSync::open("/proc"));
  EXPECT_FALSE(FileSystemSync::open("/nonexistent-zinq-dir"));
  if (std::filesystem::is_directory("/dev/shm")) EXPECT_TRUE(FileSystemSync::open("/dev/shm"));
}

TEST(PowerCutTest, AFailedSyncfsFailsEveryPutOfTheSegmentsItCovered) {
  const LaneGroup blocks;
  testing::TempDir dir(testing::memory_temp_base());
  if (!FileSystemSync::open(dir.path())) GTEST_SKIP() << "no trusted syncfs on this file system";
  fs::FaultInjectingFileLayer layer(dir.path());
  SyncWatch watch(layer);
  fs::ScopedFileLayer scope(watch);
  std::vector<PutBlock> puts = blocks.puts();
  const std::size_t half = puts.size() / 2;
  {
    auto store = CustodyStore::open(dir.path());
    ASSERT_TRUE(store) << store.error().to_string();
    watch.fail_syncfs = true;
    const auto failed = store->store_put_blocks(std::span(puts).first(half));
    EXPECT_EQ(watch.syncfses, 1);
    for (std::size_t i = 0; i < failed.size(); ++i) {
      ASSERT_FALSE(failed[i]) << i;
      ASSERT_TRUE(failed[i].error().get_if<ZivureravError::Write>()) << failed[i].error().to_string();
      const std::string text = failed[i].error().to_string();
      EXPECT_NE(text.find(packfile_file_name(blocks.group[i].cid[0] % kWriterLanes)),
                std::string::npos)
          << text;
      EXPECT_NE(text.find(fs::os_error_text(EIO)), std::string::npos) << text;
      EXPECT_FALSE(store->store_has_block(kGroupWorkspace, blocks.group[i].cid).value_or(true)) << i;
    }
    watch.fail_syncfs = false;
    for (const auto& r : store->store_put_blocks(std::span(puts).subspan(half))) {
      ASSERT_TRUE(r) << r.error().to_string();
    }
  }
  auto restored = layer.power_cut();
  ASSERT_TRUE(restored) << restored.error();
  auto store = CustodyStore::open(dir.path());
  ASSERT_TRUE(store) << store.error().to_string();
  for (std::size_t i = 0; i < puts.size(); ++i) {
    auto got = store->store_get_block(kGroupWorkspace, blocks.group[i].cid);
    if (i >= half) {
      EXPECT_EQ(got, blocks.group[i].data) << i;
    } else {
      ASSERT_FALSE(got) << i;
      EXPECT_TRUE(got.error().get_if<ZivureravError::BlockNotFound>()) << got.error().to_string();
    }
  }
}

}  // namespace
}  // namespace zinq::zivurerav::power_cut_test
