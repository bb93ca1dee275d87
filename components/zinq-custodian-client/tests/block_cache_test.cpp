// The block client's cache of blocks, over a transport in memory that counts what it is asked:
// a block read again, or read by the client that put it, is not fetched again; what comes back
// is the block's plaintext; raw gets and puts, absent blocks and failures fill nothing; the
// bound holds, the block used longest ago leaving first.

#include "zinq/custodian_client/block_client.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zinq/runtime/runtime.hpp"

namespace zinq::custodian_client {
namespace {

// Stored blocks by id; every request counted. `failing` makes gets fail.
class CountingTransport final : public CustodyTransport {
 public:
  asio::awaitable<TransportResult<void>> put(CidBytes cid, std::vector<std::uint8_t> data,
                                             core::WorkspaceId, std::string) override {
    std::lock_guard lock(mutex);
    blocks[cid] = std::move(data);
    co_return TransportResult<void>{};
  }
  asio::awaitable<TransportResult<std::optional<std::vector<std::uint8_t>>>> get(
      CidBytes cid, core::WorkspaceId) override {
    std::lock_guard lock(mutex);
    ++gets;
    if (failing) co_return std::unexpected(core::NetworkError(core::NetworkError::Protocol{"down"}));
    auto found = blocks.find(cid);
    if (found == blocks.end()) co_return std::nullopt;
    co_return found->second;
  }
  asio::awaitable<TransportResult<bool>> has(CidBytes cid, core::WorkspaceId) override {
    std::lock_guard lock(mutex);
    co_return blocks.contains(cid);
  }
  asio::awaitable<TransportResult<void>> flush() override { co_return TransportResult<void>{}; }
  asio::awaitable<TransportResult<std::uint64_t>> drop_workspace(core::WorkspaceId) override {
    co_return std::uint64_t{0};
  }

  std::mutex mutex;
  std::map<CidBytes, std::vector<std::uint8_t>> blocks;
  int gets = 0;
  bool failing = false;
};

std::vector<std::uint8_t> block_of(std::size_t size, std::uint8_t fill) {
  return std::vector<std::uint8_t>(size, fill);
}

class BlockCache : public ::testing::Test {
 protected:
  std::shared_ptr<ZivureravClient> client(std::size_t cache_bytes = DEFAULT_BLOCK_CACHE_BYTES) {
    return std::make_shared<ZivureravClient>(
        transport, core::parse_workspace_id("urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a47").value(),
        "did:key:z6MkNode", security::BlockCipher::for_workspace(wmk), cache_bytes);
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return rt.block_on(std::move(task)).value();
  }
  // The plaintext get answers, or a text for absent and for a failure.
  std::string got(ZivureravClient& c, const blockstore::Cid& cid) {
    auto r = run(c.get_block(cid));
    if (!r) return "error: " + r.error().to_string();
    if (!*r) return "absent";
    return std::string((***r).begin(), (***r).end());
  }

  runtime::Runtime rt{1};
  security::Secret32 wmk = security::Secret32::random();
  std::shared_ptr<CountingTransport> transport = std::make_shared<CountingTransport>();
};

TEST_F(BlockCache, ABlockReadAgainIsNotFetchedAgain) {
  auto writer = client();
  const std::string text = "a page of the state";
  const auto cid = run(writer->put_block(std::vector<std::uint8_t>(text.begin(), text.end()))).value();
  // The client that put it reads it without asking.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got(*writer, cid), text);
  EXPECT_EQ(transport->gets, 0);
  EXPECT_EQ(writer->cache_hits(), 3u);
  // Another client's first read goes to the custodian, the next ones do not.
  auto reader = client();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(got(*reader, cid), text);
  EXPECT_EQ(transport->gets, 1);
  EXPECT_EQ(reader->gets_sent(), 1u);
  EXPECT_EQ(reader->cache_hits(), 4u);
  // Raw gets are the stored form, always fetched (replication moves them as they are).
  for (int i = 0; i < 2; ++i) {
    auto raw = run(reader->get_raw_block(cid)).value();
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ((*raw)->size(), text.size() + 16);
  }
  EXPECT_EQ(transport->gets, 3);
  // Without a cache every read is a fetch.
  auto uncached = client(0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got(*uncached, cid), text);
  EXPECT_EQ(transport->gets, 6);
}

TEST_F(BlockCache, AbsentBlocksAndFailuresAreAskedAgain) {
  auto c = client();
  const auto block = block_of(10, 7);
  const auto stored = encrypt_block(security::BlockCipher::for_workspace(wmk), block).value();
  const auto cid = compute_block_cid(stored);
  EXPECT_EQ(got(*c, cid), "absent");
  EXPECT_EQ(got(*c, cid), "absent");
  transport->failing = true;
  EXPECT_EQ(got(*c, cid), "error: protocol error: down");
  transport->failing = false;
  (void)run(c->put_raw_block(stored)).value();  // now the custodian holds it
  EXPECT_EQ(got(*c, cid), std::string(10, '\7'));
  EXPECT_EQ(got(*c, cid), std::string(10, '\7'));
  EXPECT_EQ(transport->gets, 4);
  // Bytes that do not decrypt are not kept either.
  auto other = client();
  const auto foreign = encrypt_block(security::BlockCipher::for_workspace(security::Secret32::random()), block).value();
  const auto foreign_cid = run(other->put_raw_block(foreign)).value();
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(got(*other, foreign_cid).starts_with("error: "));
  EXPECT_EQ(transport->gets, 6);
}

TEST_F(BlockCache, TheBoundHoldsAndTheLeastRecentlyUsedLeaves) {
  // Room for two blocks of 1,000 bytes (each costs a little more than its bytes), not three.
  auto writer = client(0);
  auto c = client(2'600);
  std::vector<blockstore::Cid> cids;
  for (std::uint8_t i = 0; i < 3; ++i) cids.push_back(run(writer->put_block(block_of(1'000, i))).value());
  auto fetches = [&](std::initializer_list<int> order) {
    const int before = transport->gets;
    for (int i : order) EXPECT_EQ(got(*c, cids[i]), std::string(1'000, static_cast<char>(i)));
    return transport->gets - before;
  };
  EXPECT_EQ(fetches({0, 1, 0, 1}), 2);  // both kept
  EXPECT_EQ(fetches({2}), 1);           // 0 was used longest ago and leaves
  EXPECT_EQ(fetches({1, 2}), 0);
  EXPECT_EQ(fetches({0}), 1);
  // A block larger than the whole bound is never kept, fetched or put.
  const auto big = run(c->put_block(block_of(3'000, 9))).value();
  const int before = transport->gets;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(got(*c, big).size(), 3'000u);
  EXPECT_EQ(transport->gets - before, 2);
}

}  // namespace
}  // namespace zinq::custodian_client
