#include <zinq/packfile_client/packfile_custody_client.hpp>

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/blockstore/block_store.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/zivurerav/pack_entry.hpp>

namespace zinq::packfile_client {
namespace {

constexpr const char* kWorkspace = "urn:zinq:workspace:0d3c2b1a-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kWallet = "did:key:z6MkpackfileClientTestWallet";

std::filesystem::path fresh_dir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() /
             ("zinq-packfile-client-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  return dir;
}

// Blocks put through the client come back byte for byte, also after the store was closed and
// opened again; a block never put is absent, not an error.
TEST(PackfileCustodyClient, PutBlocksSurviveReopeningTheStore) {
  const auto dir = fresh_dir("reopen");
  runtime::Runtime rt(2);
  const std::vector<std::vector<std::uint8_t>> blocks = {
      {}, {0x00}, std::vector<std::uint8_t>(70000, 0x5a), {1, 2, 3, 4, 5}};
  std::vector<blockstore::Cid> cids;
  {
    auto store = zivurerav::CustodyStore::open(dir);
    ASSERT_TRUE(store) << store.error().to_string();
    blockstore::BlockStore client(std::make_shared<PackfileCustodyClient>(*store, kWorkspace, kWallet));
    for (const auto& bytes : blocks) {
      auto cid = rt.block_on(client.put(bytes)).value();
      ASSERT_TRUE(cid) << cid.error().to_string();
      EXPECT_EQ(*cid, blockstore::cid_of(bytes));
      cids.push_back(*cid);
    }
  }
  auto store = zivurerav::CustodyStore::open(dir);
  ASSERT_TRUE(store);
  blockstore::BlockStore client(std::make_shared<PackfileCustodyClient>(*store, kWorkspace, kWallet));
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    auto got = rt.block_on(client.get(cids[i])).value();
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ(***got, blocks[i]);
  }
  const std::vector<std::uint8_t> other = {9, 9, 9};
  auto absent = rt.block_on(client.get(blockstore::cid_of(other))).value();
  ASSERT_TRUE(absent) << absent.error().to_string();
  EXPECT_FALSE(absent->has_value());
  std::filesystem::remove_all(dir);
}

// A batch is one store call (one data sync, one index transaction) and every block of it comes
// back after reopening; duplicates in a batch are harmless. A batch holding a block the store
// refuses fails as a whole, and the client reports the store's error.
TEST(PackfileCustodyClient, PutManyIsOneStoreCallPerBatch) {
  const auto dir = fresh_dir("batch");
  runtime::Runtime rt(2);
  std::vector<std::vector<std::uint8_t>> blocks;
  for (int i = 0; i < 300; ++i) {
    blocks.push_back(std::vector<std::uint8_t>(static_cast<std::size_t>(i % 17) * 100 + 1,
                                               static_cast<std::uint8_t>(i)));
  }
  blocks.push_back(blocks.front());
  const std::vector<std::span<const std::uint8_t>> spans(blocks.begin(), blocks.end());
  {
    auto store = zivurerav::CustodyStore::open(dir);
    ASSERT_TRUE(store) << store.error().to_string();
    auto packfile = std::make_shared<PackfileCustodyClient>(*store, kWorkspace, kWallet);
    blockstore::BlockStore client(packfile);
    auto cids = rt.block_on(client.put_many(spans)).value();
    ASSERT_TRUE(cids) << cids.error().to_string();
    ASSERT_EQ(cids->size(), blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ((*cids)[i], blockstore::cid_of(blocks[i]));
    EXPECT_EQ(packfile->put_calls(), 1u);
    EXPECT_EQ(packfile->blocks_put(), blocks.size());

    const std::vector<std::uint8_t> too_large(zivurerav::kMaxBlockBytes + 1, 0x11);
    const std::vector<std::uint8_t> fine = {7, 7, 7};
    const std::vector<std::span<const std::uint8_t>> bad = {fine, too_large};
    auto refused = rt.block_on(client.put_many(bad)).value();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find("exceeds the limit"), std::string::npos)
        << refused.error().to_string();
    EXPECT_EQ(packfile->put_calls(), 2u);
  }
  auto store = zivurerav::CustodyStore::open(dir);
  ASSERT_TRUE(store);
  blockstore::BlockStore client(std::make_shared<PackfileCustodyClient>(*store, kWorkspace, kWallet));
  for (const auto& bytes : blocks) {
    auto got = rt.block_on(client.get(blockstore::cid_of(bytes))).value();
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ(***got, bytes);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zinq::packfile_client
