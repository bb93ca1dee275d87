#include <zinq/blockstore/memory_custody_client.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "run_sync.hpp"

namespace zinq::blockstore::memory_custody_client_test {
namespace {

using testing::run_sync;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string text_of(const SharedBytes& bytes) { return std::string(bytes->begin(), bytes->end()); }

// Random puts (single and batched, batches lent or handed over, many of them repeats), gets,
// removes and put failures, checked against a plain map of what must be held; thousands of distinct blocks, so the
// table grows many times while blocks are removed from it.
TEST(MemoryCustodyClientTest, BehavesLikeAMapOfCidsToBytes) {
  MemoryCustodyClient client;
  std::map<Cid, std::string> model;
  std::size_t model_bytes = 0;
  std::size_t puts = 0;
  std::size_t gets = 0;
  // Puts that succeed before the injected failure; kNoFailure when none is set.
  constexpr std::size_t kNoFailure = std::numeric_limits<std::size_t>::max();
  std::size_t puts_left = kNoFailure;

  std::mt19937_64 random(47);
  // Block i's bytes; lengths vary from empty to a few hundred bytes.
  auto block = [](std::uint64_t i) {
    return "block " + std::to_string(i) + std::string(i % 300, static_cast<char>('a' + i % 26));
  };
  auto check_held = [&](const Cid& cid) {
    auto fetched = run_sync(client.get_block(cid));
    ++gets;
    ASSERT_TRUE(fetched.has_value());
    auto expected = model.find(cid);
    ASSERT_EQ(fetched->has_value(), expected != model.end());
    if (expected != model.end()) {
      EXPECT_EQ(text_of(**fetched), expected->second);
    }
    EXPECT_EQ(client.contains(cid), expected != model.end());
  };

  for (int step = 0; step < 40'000; ++step) {
    // A growing range of blocks: early ones come back often, new ones keep arriving.
    const std::uint64_t range = 50 + static_cast<std::uint64_t>(step) / 4;
    const std::uint64_t i = random() % range;
    const std::string bytes = block(i);
    const Cid cid = cid_of(bytes_of(bytes));
    switch (random() % 16) {
      case 0:
        client.remove(cid);
        if (auto found = model.find(cid); found != model.end()) {
          model_bytes -= found->second.size();
          model.erase(found);
        }
        break;
      case 1:
        check_held(cid);
        break;
      case 2: {
        // A batch of three, one of them twice; lent or handed over.
        const std::string other = block(random() % range);
        const std::vector<std::span<const std::uint8_t>> batch = {bytes_of(bytes), bytes_of(other),
                                                                  bytes_of(bytes)};
        std::vector<Bytes> owned;
        for (const auto& b : batch) owned.emplace_back(b.begin(), b.end());
        auto result = random() % 2 == 0 ? run_sync(client.put_blocks(batch))
                                        : run_sync(client.put_owned_blocks(std::move(owned)));
        std::size_t stored = 0;
        for (const std::string* b : {&bytes, &other, &bytes}) {
          ++puts;
          if (puts_left == 0) break;
          if (puts_left != kNoFailure) --puts_left;
          if (model.emplace(cid_of(bytes_of(*b)), *b).second) model_bytes += b->size();
          ++stored;
        }
        EXPECT_EQ(result.has_value(), stored == 3);
        if (result) {
          EXPECT_EQ(*result, (std::vector<Cid>{cid, cid_of(bytes_of(other)), cid}));
        }
        break;
      }
      case 3:
        if (random() % 64 == 0) {
          // Now and then puts start failing for a while.
          puts_left = random() % 5;
          client.fail_puts_after(puts_left);
        } else if (puts_left != kNoFailure) {
          puts_left = kNoFailure;
          client.clear_faults();
        }
        break;
      default: {
        auto result = run_sync(client.put_block(bytes_of(bytes)));
        ++puts;
        const bool fails = puts_left == 0;
        ASSERT_EQ(result.has_value(), !fails);
        if (fails) {
          EXPECT_EQ(result.error().to_string(), "block store write error: injected put failure");
          break;
        }
        if (puts_left != kNoFailure) --puts_left;
        EXPECT_EQ(*result, cid);
        if (model.emplace(cid, bytes).second) model_bytes += bytes.size();
        break;
      }
    }
    ASSERT_EQ(client.block_count(), model.size()) << "step " << step;
    ASSERT_EQ(client.stored_bytes(), model_bytes) << "step " << step;
  }
  EXPECT_GT(model.size(), 2'000u);
  EXPECT_EQ(client.put_calls(), puts);
  // Every block once more, the held ones and the removed ones.
  for (std::uint64_t i = 0; i < 50 + 40'000 / 4; ++i) check_held(cid_of(bytes_of(block(i))));
  EXPECT_EQ(client.get_calls(), gets);
}

// Large batches are hashed on several threads in runs of about equal bytes: whatever the
// shape, each answer is its own block's Cid and the block is held under it.
TEST(MemoryCustodyClientTest, LargeBatchesAnswerEachBlocksOwnCid) {
  auto blocks_of = [](std::vector<std::size_t> sizes) {
    std::vector<std::string> blocks;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      std::string b = "block " + std::to_string(i) + " ";
      b.resize(std::max(b.size(), sizes[i]), static_cast<char>('a' + i % 26));
      blocks.push_back(std::move(b));
    }
    return blocks;
  };
  // Short blocks of every number of BLAKE3 blocks, mixed, with some past one chunk.
  std::vector<std::size_t> mixed_short;
  for (std::size_t i = 0; i < 700; ++i) mixed_short.push_back(i * 389 % 1300);
  const std::vector<std::vector<std::size_t>> shapes = {
      std::vector<std::size_t>(3000, 100),                        // many small
      mixed_short,                                                // short, of mixed lengths
      {1u << 20, 10, 20, 30, 40, 50},                             // one large first
      {10, 20, 30, 1u << 20},                                     // one large last
      {200u << 10, 200u << 10},                                   // fewer blocks than threads
      {1u << 19, 0, 1u << 19, 0, 0, 1u << 19, 5, 1u << 19, 5, 5}  // runs of equal bytes
  };
  for (std::size_t s = 0; s < shapes.size(); ++s) {
    MemoryCustodyClient client;
    const std::vector<std::string> blocks = blocks_of(shapes[s]);
    std::vector<std::span<const std::uint8_t>> batch;
    for (const std::string& b : blocks) batch.push_back(bytes_of(b));
    auto cids = run_sync(client.put_blocks(batch));
    ASSERT_TRUE(cids.has_value()) << "shape " << s;
    ASSERT_EQ(cids->size(), blocks.size()) << "shape " << s;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      ASSERT_EQ((*cids)[i], cid_of(batch[i])) << "shape " << s << ", block " << i;
      auto held = run_sync(client.get_block((*cids)[i]));
      ASSERT_TRUE(held.has_value() && held->has_value()) << "shape " << s << ", block " << i;
      EXPECT_EQ(text_of(**held), blocks[i]);
    }
  }
}

TEST(MemoryCustodyClientTest, FetchedBytesOutliveTheirRemoval) {
  MemoryCustodyClient client;
  const std::string a = "first";
  const std::string b = "second";
  const Cid cid_a = run_sync(client.put_block(bytes_of(a))).value();
  const Cid cid_b = run_sync(client.put_block(bytes_of(b))).value();
  const SharedBytes held = run_sync(client.get_block(cid_a)).value().value();
  // Removing the first block moves the last one into its place: both must stay right.
  client.remove(cid_a);
  EXPECT_EQ(text_of(held), a);
  EXPECT_FALSE(run_sync(client.get_block(cid_a)).value().has_value());
  EXPECT_EQ(text_of(run_sync(client.get_block(cid_b)).value().value()), b);
  EXPECT_EQ(client.block_count(), 1u);
  EXPECT_EQ(client.stored_bytes(), b.size());
}

}  // namespace
}  // namespace zinq::blockstore::memory_custody_client_test
