/*
 * Tests BlockStore over an in-memory custody client: a block comes back under the Cid of its
 * bytes, equal blocks share one Cid, a batch stops at its first failed put, and client errors keep
 * their text. Each test gets a new client and store, and also uses the client directly to remove
 * blocks, inject failures and read its counters.
 */
#include <zinq/blockstore/block_store.hpp>

#include <gtest/gtest.h>

#include <string>

#include <zinq/blockstore/memory_custody_client.hpp>

#include "run_sync.hpp"

namespace zinq::blockstore {
namespace {

using testing::run_sync;

// The span borrows the string's bytes, so a batch is built from named strings that live until the
// put has finished.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class BlockStoreTest : public ::testing::Test {
 protected:
  // Must be declared before `store`, whose initializer uses it.
  std::shared_ptr<MemoryCustodyClient> client = std::make_shared<MemoryCustodyClient>();
  BlockStore store{client};
};

TEST_F(BlockStoreTest, GetGivesBackWhatWasPutAndNothingForUnknownCids) {
  const std::string block = "some block";
  const Cid cid = run_sync(store.put(bytes_of(block))).value();
  EXPECT_EQ(cid, cid_of(bytes_of(block)));
  auto fetched = run_sync(store.get(cid)).value();
  ASSERT_TRUE(fetched);
  EXPECT_EQ(std::string((*fetched)->begin(), (*fetched)->end()), block);
  // An unknown Cid is a successful answer without a block, not an error.
  EXPECT_FALSE(run_sync(store.get(cid_of(bytes_of("never stored")))).value());
  client->remove(cid);
  EXPECT_FALSE(run_sync(store.get(cid)).value());
}

TEST_F(BlockStoreTest, EqualBytesGetEqualCids) {
  const std::string a = "a";
  const std::string b = "b";
  const Cid alone = run_sync(store.put(bytes_of(a))).value();
  const std::vector<std::span<const std::uint8_t>> blocks = {bytes_of(a), bytes_of(b), bytes_of(a)};
  const auto cids = run_sync(store.put_many(blocks)).value();
  ASSERT_EQ(cids.size(), 3u);
  EXPECT_EQ(cids[0], alone);
  EXPECT_EQ(cids[2], alone);
  EXPECT_NE(cids[1], alone);
  EXPECT_EQ(client->block_count(), 2u);
  EXPECT_EQ(client->stored_bytes(), 2u);  // "a" once, "b"
  client->remove(alone);
  // Removing an absent block must change nothing: the byte count drops from 2 to 1 once, not
  // twice.
  client->remove(alone);
  EXPECT_EQ(client->stored_bytes(), 1u);
}

TEST_F(BlockStoreTest, PutManyOfNothingSendsNothing) {
  EXPECT_TRUE(run_sync(store.put_many({})).value().empty());
  EXPECT_EQ(client->put_calls(), 0u);
}

TEST_F(BlockStoreTest, PutManyStopsAtTheFirstFailure) {
  const std::string one = "one", two = "two", three = "three";
  const std::vector<std::span<const std::uint8_t>> blocks = {bytes_of(one), bytes_of(two),
                                                             bytes_of(three)};
  // One put succeeds and the next fails; the failed attempt counts as a call too, hence two calls
  // below.
  client->fail_puts_after(1);
  auto result = run_sync(store.put_many(blocks));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "block store write error: injected put failure");
  EXPECT_TRUE(client->contains(cid_of(bytes_of(one))));
  EXPECT_FALSE(client->contains(cid_of(bytes_of(two))));
  EXPECT_EQ(client->put_calls(), 2u);  // the third block was not attempted
}

TEST_F(BlockStoreTest, CustodyErrorsPassThroughUnchanged) {
  client->fail_gets();
  auto result = run_sync(store.get(Cid{}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().category(), core::ErrorCategory::Storage);
  EXPECT_EQ(result.error().to_string(),
            "block store read error: injected get failure: " + std::string(64, '0'));
}

}  // namespace
}  // namespace zinq::blockstore
