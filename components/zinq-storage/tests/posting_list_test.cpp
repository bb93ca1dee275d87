#include <zinq/storage/posting_list.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bloom_seed_cache.hpp"
#include "memory_store.hpp"

namespace zinq::storage {
namespace {

using blockstore::Bytes;
using blockstore::Cid;
using blockstore::TermId;
using testing::append_u32;
using testing::run_sync;

TermId nth_id(std::uint32_t n) {
  TermId id;
  for (int i = 0; i < 4; ++i) id.bytes[3 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  id.bytes[15] = 0x5a;
  return id;
}

PostingList list_of(std::uint32_t count, std::uint32_t from = 0) {
  PostingList list;
  for (std::uint32_t i = 0; i < count; ++i) list.ids.insert(nth_id(from + i));
  return list;
}

class PostingListTest : public testing::MemoryStoreTest {
 protected:
  PostingWrite write(const PostingList& list) {
    auto written = run_sync(write_posting_list(list, store));
    EXPECT_TRUE(written.has_value()) << written.error().to_string();
    return std::move(written).value();
  }
  std::expected<PostingList, core::SystemError> read(const Cid& cid) {
    return run_sync(read_posting_block(cid, store));
  }
};

// The seeds a key's last write kept serve its next: each step's write hashes only the ids the
// cache does not hold for the key, and stores the blocks a write without the cache stores.
// Lists the cache does not take (short ones, ones over its bound) leave it untouched.
TEST_F(PostingListTest, CachedWritesHashOnlyTheIdsNotKeptAndStoreTheSameBlocks) {
  detail::BloomSeedCache cache;
  const TermId key = nth_id(900'000'000);
  const TermId other_key = nth_id(900'000'001);
  PostingList grown = list_of(300);
  grown.ids.insert(nth_id(1'000'000));
  PostingList swapped = grown;
  swapped.ids.erase(nth_id(7));
  swapped.ids.insert(nth_id(2'000'000));
  struct Step {
    const char* name;
    TermId key;
    PostingList list;
    std::size_t hashed;
    std::size_t held;
  };
  const std::vector<Step> steps = {
      {"a first write hashes every id", key, list_of(300), 300, 300},
      {"one id added hashes that id alone", key, grown, 1, 301},
      {"one id swapped for another hashes the new one", key, swapped, 1, 301},
      {"the same list again hashes none", key, swapped, 0, 301},
      {"another key keeps its own seeds", other_key, list_of(300, 5), 300, 601},
      {"a short list is not kept", other_key, list_of(256), 0, 601},
      {"many misses, hashed in parts", other_key, list_of(40'000, 1'000), 40'000, 40'301},
      {"a list over the bound is not kept", key,
       list_of(detail::BloomSeedCache::kMaxListIds + 1), 0, 40'301},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::size_t hashed_before = cache.hashed_ids();
    auto cached = run_sync(detail::write_posting_list_cached(step.list, store, nullptr, cache,
                                                             step.key));
    ASSERT_TRUE(cached.has_value()) << cached.error().to_string();
    EXPECT_EQ(cache.hashed_ids() - hashed_before, step.hashed);
    EXPECT_EQ(cache.held_ids(), step.held);
    EXPECT_EQ(cached->cid, write(step.list).cid);
  }
}

TEST_F(PostingListTest, EmptyListIsTheNineByteVersionOneBlock) {
  const PostingWrite w = write({});
  EXPECT_EQ(stored(w.cid), (Bytes{'P', 'L', 'S', 'T', 1, 0, 0, 0, 0}));
  EXPECT_EQ(w.written, std::vector<Cid>{w.cid});
  EXPECT_EQ(read(w.cid).value(), PostingList{});
}

TEST_F(PostingListTest, TwoHundredFiftySixIdsStayInOneBlock) {
  const PostingList list = list_of(256);
  const PostingWrite w = write(list);
  EXPECT_EQ(w.written.size(), 1u);
  EXPECT_EQ(stored(w.cid).size(), 4105u);
  EXPECT_EQ(stored(w.cid), encode_posting_v1(list).value());
  EXPECT_EQ(read(w.cid).value(), list);
}

TEST_F(PostingListTest, TwoHundredFiftySevenIdsMakeTheThreeHundredThirtyEightByteBlock) {
  const PostingList list = list_of(257);
  const PostingWrite w = write(list);
  ASSERT_EQ(w.written.size(), 2u);
  EXPECT_EQ(w.written[1], w.cid);

  Bytes chunk = {'P', 'L', 'C', 'K', 1};
  append_u32(chunk, 257);
  for (const TermId& id : list.ids) chunk.insert(chunk.end(), id.bytes.begin(), id.bytes.end());
  EXPECT_EQ(stored(w.written[0]), chunk);

  BloomFilter bloom = bloom_new(257);
  for (const TermId& id : list.ids) bloom_insert(bloom, id);
  Bytes plst = {'P', 'L', 'S', 'T', 3};
  append_u32(plst, 257);
  append_u32(plst, 257);
  plst.insert(plst.end(), bloom.bits.begin(), bloom.bits.end());
  append_u32(plst, 1);
  const TermId first = *list.ids.begin();
  const TermId last = *list.ids.rbegin();
  plst.insert(plst.end(), first.bytes.begin(), first.bytes.end());
  plst.insert(plst.end(), last.bytes.begin(), last.bytes.end());
  plst.insert(plst.end(), w.written[0].bytes.begin(), w.written[0].bytes.end());
  ASSERT_EQ(plst.size(), 338u);
  EXPECT_EQ(stored(w.cid), plst);

  const PostingList back = read(w.cid).value();
  EXPECT_EQ(back.ids, list.ids);
  ASSERT_TRUE(back.bloom);
  EXPECT_EQ(*back.bloom, bloom);
}

TEST_F(PostingListTest, ChunksHoldTenTwentyFourIdsAndTheLastTheRest) {
  for (const auto& [count, chunks] : {std::pair{1024u, 1u}, {1025u, 2u}, {3000u, 3u}}) {
    const PostingList list = list_of(count);
    const PostingWrite w = write(list);
    ASSERT_EQ(w.written.size(), chunks + 1) << count;
    EXPECT_EQ(stored(w.written[0]).size(), 9u + 16u * std::min(count, 1024u));
    EXPECT_EQ(stored(w.written[chunks - 1]).size(), 9u + 16u * (count - 1024u * (chunks - 1)));
    EXPECT_EQ(read(w.cid).value().ids, list.ids) << count;
  }
}

// Long lists have their filters built in parts over runs of chunks: whatever the split, the
// stored filter is the one inserting every id in turn makes.
TEST_F(PostingListTest, LongListsStoreTheFilterOfAllTheirIds) {
  for (const std::uint32_t count : {16383u, 32768u, 50001u, 70000u}) {
    const PostingList list = list_of(count, 7);
    BloomFilter expected = bloom_new(count);
    for (const TermId& id : list.ids) bloom_insert(expected, id);
    const PostingWrite w = write(list);
    const PostingList back = read(w.cid).value();
    EXPECT_EQ(back.ids, list.ids) << count;
    ASSERT_TRUE(back.bloom) << count;
    EXPECT_EQ(*back.bloom, expected) << count;
  }
}

// The custodian takes no block over 524,288 bytes under its default policy, and the custody
// client's sealing makes each block 16 bytes longer. The head block of a long list holds its
// filter at 8 bits an id and 64 bytes a chunk: 493,407 ids make a head of exactly 524,272
// bytes, and one id more would make it pass. Past that the filter gets the room the directory
// leaves, so every block stays within the limit and the list reads back whole, its filter
// still answering every id it holds.
TEST_F(PostingListTest, ListsPastTheBlockLimitKeepEveryBlockWithinIt) {
  constexpr std::size_t kCustodianBlockLimit = 524'288;
  constexpr std::size_t kSealing = 16;
  struct Case {
    std::uint32_t count;
    std::size_t head_bytes;
  };
  for (const Case c : {Case{493'407, 524'272}, Case{493'408, 524'272}, Case{1'500'000, 524'272}}) {
    const PostingList list = list_of(c.count, 3);
    const PostingWrite w = write(list);
    for (const Cid& cid : w.written) {
      EXPECT_LE(stored(cid).size() + kSealing, kCustodianBlockLimit) << c.count;
    }
    EXPECT_EQ(stored(w.cid).size(), c.head_bytes) << c.count;
    const PostingList back = read(w.cid).value();
    EXPECT_EQ(back.ids, list.ids) << c.count;
    ASSERT_TRUE(back.bloom) << c.count;
    std::size_t missed = 0;
    for (const TermId& id : list.ids) missed += bloom_may_contain(*back.bloom, id) ? 0 : 1;
    EXPECT_EQ(missed, 0u) << c.count;
  }
  // Up to the limit the filter keeps its 8 bits an id.
  const PostingList at_limit = list_of(493'407, 3);
  EXPECT_EQ(read(write(at_limit).cid).value().bloom->bits.size(), 493'407u);
}

// 8,191 directory entries fill a head block; a list of more than 8,191 chunks of 1,024 ids is
// cut into longer chunks instead, so that its directory still fits.
TEST_F(PostingListTest, ListsOfMoreChunksThanAHeadHoldsGetLongerChunks) {
  constexpr std::size_t kCustodianBlockLimit = 524'288;
  constexpr std::uint32_t kCount = 8'191 * 1'024 + 1;
  std::vector<TermId> ids;
  ids.reserve(kCount);
  for (std::uint32_t i = 0; i < kCount; ++i) ids.push_back(nth_id(i));
  auto written = run_sync(write_posting_list(std::span<const TermId>(ids), store));
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  EXPECT_EQ(written->written.size(), 8'184u + 1);  // chunks of 1,025 ids, then the head
  for (const Cid& cid : written->written) EXPECT_LE(stored(cid).size() + 16, kCustodianBlockLimit);
  const PostingList back = read(written->cid).value();
  EXPECT_EQ(back.ids.size(), ids.size());
  EXPECT_TRUE(std::equal(back.ids.begin(), back.ids.end(), ids.begin(), ids.end()));
}

Bytes directory_block(std::uint8_t version, std::span<const Cid> chunks, std::uint32_t bloom_len) {
  Bytes out = {'P', 'L', 'S', 'T', version};
  append_u32(out, 0xdeadbeef);  // skipped by readers
  if (version == 3) {
    append_u32(out, bloom_len);
    out.insert(out.end(), bloom_len, 0xff);
  }
  append_u32(out, static_cast<std::uint32_t>(chunks.size()));
  for (const Cid& cid : chunks) {
    out.insert(out.end(), 32, 0);  // first and last ids are not checked
    out.insert(out.end(), cid.bytes.begin(), cid.bytes.end());
  }
  return out;
}

TEST_F(PostingListTest, DirectoriesOfVersionTwoAndThreeUnionTheirChunks) {
  // Chunks listed out of order and overlapping in one id.
  const Cid high = put(encode_plck_chunk(std::vector<TermId>{nth_id(5), nth_id(9)}).value());
  const Cid low = put(encode_plck_chunk(std::vector<TermId>{nth_id(1), nth_id(5)}).value());
  const std::vector<Cid> chunks = {high, low};
  const PostingIds expected = {nth_id(1), nth_id(5), nth_id(9)};

  const PostingList v2 = read(put(directory_block(2, chunks, 0))).value();
  EXPECT_EQ(v2.ids, expected);
  EXPECT_FALSE(v2.bloom);
  const PostingList v3 = read(put(directory_block(3, chunks, 0))).value();
  EXPECT_EQ(v3.ids, expected);
  ASSERT_TRUE(v3.bloom);
  EXPECT_TRUE(v3.bloom->bits.empty());
}

TEST_F(PostingListTest, MissingBlocksAreBlockNotFound) {
  const Cid absent = blockstore::cid_of(Bytes{1, 2, 3});
  auto missing_list = read(absent);
  ASSERT_FALSE(missing_list.has_value());
  EXPECT_EQ(missing_list.error().to_string(), "block not found: " + blockstore::cid_hex(absent));

  const std::vector<Cid> chunks = {absent};
  auto missing_chunk = read(put(directory_block(2, chunks, 0)));
  ASSERT_FALSE(missing_chunk.has_value());
  EXPECT_EQ(missing_chunk.error().to_string(), "block not found: " + blockstore::cid_hex(absent));
}

TEST_F(PostingListTest, AFailingPutEndsTheWriteAndKeepsStoredChunks) {
  client->fail_puts_after(1);
  auto result = run_sync(write_posting_list(list_of(2000), store));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "block store write error: injected put failure");
  EXPECT_EQ(client->block_count(), 1u);
}

TEST(PostingBlockParse, MalformedBlocksGiveTheirMessages) {
  auto block = [](std::string head, std::size_t pad = 0) {
    Bytes b(head.begin(), head.end());
    b.resize(b.size() + pad, 0);
    return b;
  };
  Bytes v1_truncated = block("PLST\x01", 4);
  v1_truncated[5] = 2;  // two ids, none present
  Bytes v3_bloom = block("PLST\x03", 8);
  v3_bloom[9] = 10;  // a ten-byte bloom section that is not there
  Bytes v3_directory = block("PLST\x03", 12);
  v3_directory[13] = 1;  // one directory entry that is not there
  const struct {
    Bytes bytes;
    const char* message;
  } cases[] = {
      {block("PLST"), "PLST block too short for header"},
      {block("PLSX\x01", 4), "PLST block: invalid magic"},
      {block("PLST\x01", 3), "PLST v1 block too short for header"},
      {v1_truncated, "PLST v1 block truncated"},
      {block("PLST\x02", 7), "PLST v2 block too short"},
      {block("PLST\x03", 7), "PLST v3 block too short"},
      {v3_bloom, "PLST v3 block truncated (bloom)"},
      {v3_directory, "PLST chunk directory truncated"},
      {block("PLST\x04", 20), "PLST block: unsupported version 4"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_posting_block(c.bytes);
    ASSERT_FALSE(parsed.has_value()) << c.message;
    EXPECT_EQ(parsed.error().to_string(), std::string("block store read error: ") + c.message);
  }
  PostingIds ids;
  const struct {
    Bytes bytes;
    const char* message;
  } chunk_cases[] = {
      {block("PLCK\x01", 3), "PLCK block too short"},
      {block("PLCX\x01", 4), "PLCK block: invalid magic"},
      {block("PLCK\x02", 4), "PLCK block: unsupported version 2"},
      {block("PLCK\x01\x01", 3), "PLCK block truncated"},
  };
  for (const auto& c : chunk_cases) {
    auto read = read_plck_chunk(c.bytes, ids);
    ASSERT_FALSE(read.has_value()) << c.message;
    EXPECT_EQ(read.error().to_string(), std::string("block store read error: ") + c.message);
  }
  EXPECT_EQ(posting_read_u32(Bytes{1, 2, 3}, 0).error().to_string(),
            "block store read error: posting list block: unexpected end of data");
}

TEST(PostingBlockParse, HugeCountsFailWithoutAllocating) {
  Bytes v1 = {'P', 'L', 'S', 'T', 1, 0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(parse_posting_block(v1).has_value());
  Bytes v2 = {'P', 'L', 'S', 'T', 2, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(parse_posting_block(v2).has_value());
  Bytes v3 = {'P', 'L', 'S', 'T', 3, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(parse_posting_block(v3).has_value());
}

}  // namespace
}  // namespace zinq::storage
