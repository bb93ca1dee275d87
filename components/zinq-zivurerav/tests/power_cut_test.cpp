// The store run on a file layer that forgets, at a simulated power cut, every write that was
// never synced and every directory entry whose directory was never synced. The power goes
// after each possible number of file calls in turn; after the cut the store reopens and every
// acknowledged block must read back byte for byte, while a block that was not acknowledged is
// either whole or not found, never damaged. A kill of the process cannot show a missing sync
// (the kernel keeps the written pages); this can.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zinq::zivurerav::power_cut_test
