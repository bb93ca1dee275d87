#include <zinq/packfile_client/packfile_custody_client.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/blockstore/block_store.hpp>
#include <zinq/runtime/runtime.hpp>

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

}  // namespace
}  // namespace zinq::packfile_client
