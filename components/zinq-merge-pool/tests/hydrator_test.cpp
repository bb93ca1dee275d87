// The cached road of the hydrator: single flight, the 64-entry cache, failed loads and
// abandoned loaders. A gate in front of the block store holds loads where a case needs two
// callers to meet.

#include <zinq/merge_pool/hydrator.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/blockstore/block_store.hpp>
#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/hamt/hamt.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/runtime/spawn.hpp>
#include <zinq/runtime/time.hpp>
#include <zinq/storage/context_commit.hpp>
#include <zinq/storage/page_table.hpp>
#include <zinq/storage/pipeline_steps.hpp>

namespace zinq::merge_pool {
namespace {

using blockstore::Cid;
using namespace std::chrono_literals;

// Holds every get while closed; counts the gets that reached it.
class GatedClient final : public blockstore::CustodyClient {
 public:
  explicit GatedClient(std::shared_ptr<blockstore::MemoryCustodyClient> inner)
      : inner_(std::move(inner)) {}

  asio::awaitable<blockstore::BlockResult<std::optional<blockstore::SharedBytes>>> get_block(
      Cid cid) override {
    gets.fetch_add(1);
    if (closed.load()) {
      parked.fetch_add(1);
      while (closed.load()) co_await runtime::sleep_for(1ms);
    }
    co_return co_await inner_->get_block(cid);
  }
  asio::awaitable<blockstore::BlockResult<Cid>> put_block(
      std::span<const std::uint8_t> bytes) override {
    co_return co_await inner_->put_block(bytes);
  }

  std::atomic<bool> closed{false};
  std::atomic<int> parked{0};
  std::atomic<int> gets{0};

 private:
  std::shared_ptr<blockstore::MemoryCustodyClient> inner_;
};

class HydratorTest : public ::testing::Test {
 protected:
  // A committed state whose one subject holds `quads` quads tagged with `tag`.
  Cid commit_state(int tag, int quads = 3) {
    return rt_.block_on([&]() -> asio::awaitable<Cid> {
             auto context = storage::new_storage_context(store_, hamt::Hamt(store_),
                                                         storage::Dictionary{});
             storage::SubjectBatch batch;
             const auto subject = blockstore::iri_id128("urn:s:" + std::to_string(tag));
             for (int q = 0; q < quads; ++q) {
               batch[subject].push_back(blockstore::EncodedQuad{
                   subject, blockstore::iri_id128("urn:p"),
                   blockstore::EncodedObject::text(std::to_string(tag) + "/" + std::to_string(q)),
                   blockstore::iri_id128("urn:g")});
             }
             EXPECT_TRUE(co_await storage::update_pages_for_batch(context, std::move(batch)));
             co_return (co_await storage::context_commit(context, "state")).value();
           }())
        .value();
  }

  // Polls `done` for up to five seconds.
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(1ms);
    return done();
  }

  runtime::JoinHandle<HydrateResult<std::shared_ptr<const storage::StorageContext>>> start_load(
      const Cid& commit) {
    return runtime::spawn(rt_.executor(), hydrator_.get_or_load(commit));
  }

  runtime::Runtime rt_{4};
  std::shared_ptr<blockstore::MemoryCustodyClient> memory_ =
      std::make_shared<blockstore::MemoryCustodyClient>();
  std::shared_ptr<GatedClient> gated_ = std::make_shared<GatedClient>(memory_);
  blockstore::BlockStore store_{gated_};
  Hydrator hydrator_{store_};
};

// Two callers of one commit share one load; a third is served from the cache; the write road
// always loads afresh and leaves the counters alone.
TEST_F(HydratorTest, ConcurrentCallersShareOneLoadAndLaterOnesHitTheCache) {
  const Cid commit = commit_state(1);
  EXPECT_EQ(hydrator_.cache_stats(), HydratorStats{});

  gated_->closed = true;
  auto first = start_load(commit);
  ASSERT_TRUE(eventually([&] { return gated_->parked.load() == 1; }));
  auto second = start_load(commit);
  ASSERT_TRUE(eventually([&] { return hydrator_.cache_stats().cache_coalesced == 1; }));
  gated_->closed = false;
  auto a = first.blocking_join().value();
  auto b = second.blocking_join().value();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get()) << "one load, one shared state";
  EXPECT_EQ(hydrator_.cache_stats(), (HydratorStats{0, 2, 1, 1}));

  const int gets = gated_->gets.load();
  auto third = rt_.block_on(hydrator_.hydrate_state(commit)).value();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->head, commit);
  EXPECT_EQ(hydrator_.cache_stats(), (HydratorStats{1, 2, 1, 1}));
  EXPECT_EQ(gated_->gets.load(), gets) << "a hit fetches nothing";

  // A change to a fork stays in the fork.
  third->head.reset();
  auto fourth = rt_.block_on(hydrator_.hydrate_state(commit)).value();
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->head, commit);

  auto fresh = rt_.block_on(hydrator_.hydrate_state_for_write(commit)).value();
  ASSERT_TRUE(fresh);
  EXPECT_GT(gated_->gets.load(), gets);
  EXPECT_EQ(hydrator_.cache_stats(), (HydratorStats{2, 2, 1, 1}));
}

// The cache keeps 64 states; the 65th evicts the one accessed longest ago, and a state hit
// just before survives.
TEST_F(HydratorTest, TheSixtyFifthStateEvictsTheLeastRecentlyUsed) {
  std::vector<Cid> commits;
  for (int i = 0; i < 65; ++i) commits.push_back(commit_state(i, 1));
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(rt_.block_on(hydrator_.get_or_load(commits[i])).value());
  EXPECT_EQ(hydrator_.cache_stats().cache_size, 64u);
  ASSERT_TRUE(rt_.block_on(hydrator_.get_or_load(commits[0])).value());  // a hit refreshes it
  ASSERT_TRUE(rt_.block_on(hydrator_.get_or_load(commits[64])).value());
  const HydratorStats stats = hydrator_.cache_stats();
  EXPECT_EQ(stats.cache_size, 64u);
  EXPECT_EQ(stats.cache_misses, 65u);
  EXPECT_EQ(stats.cache_hits, 1u);
  EXPECT_TRUE(hydrator_.is_cached(commits[0]));
  EXPECT_FALSE(hydrator_.is_cached(commits[1]));
  for (int i = 2; i <= 64; ++i) EXPECT_TRUE(hydrator_.is_cached(commits[i])) << i;
}

// A failed load: the loader sees the store's error, a caller that joined it the same text as
// a read error; nothing is cached and the next call loads again.
TEST_F(HydratorTest, AFailedLoadIsSharedAsTextAndNotCached) {
  const Cid commit = commit_state(1);
  memory_->remove(commit);
  const std::string missing = "block not found: " + blockstore::cid_hex(commit);

  gated_->closed = true;
  auto first = start_load(commit);
  ASSERT_TRUE(eventually([&] { return gated_->parked.load() == 1; }));
  auto second = start_load(commit);
  ASSERT_TRUE(eventually([&] { return hydrator_.cache_stats().cache_coalesced == 1; }));
  gated_->closed = false;
  auto a = first.blocking_join().value();
  auto b = second.blocking_join().value();
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_EQ(a.error().to_string(), missing);
  EXPECT_EQ(b.error().to_string(), "block store read error: " + missing);
  EXPECT_FALSE(hydrator_.is_cached(commit));
  EXPECT_EQ(hydrator_.loads_in_flight(), 0u);

  auto again = rt_.block_on(hydrator_.get_or_load(commit)).value();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), missing);
  EXPECT_EQ(hydrator_.cache_stats(), (HydratorStats{0, 3, 1, 0}));
}

// A loader cancelled while others wait withdraws its load: the waiters load for themselves,
// and what they load is not cached.
TEST_F(HydratorTest, WaitersOfACancelledLoaderLoadThemselves) {
  const Cid commit = commit_state(1);
  gated_->closed = true;
  auto loader = start_load(commit);
  ASSERT_TRUE(eventually([&] { return gated_->parked.load() == 1; }));
  auto waiter = start_load(commit);
  ASSERT_TRUE(eventually([&] { return hydrator_.cache_stats().cache_coalesced == 1; }));

  loader.abort();
  ASSERT_TRUE(eventually([&] { return hydrator_.loads_in_flight() == 0; }));
  gated_->closed = false;
  auto cancelled = loader.blocking_join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().to_string(), "task cancelled");
  auto loaded = waiter.blocking_join().value();
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ((*loaded)->head, commit);
  EXPECT_FALSE(hydrator_.is_cached(commit));

  // A later caller starts a load of its own, which is cached.
  ASSERT_TRUE(rt_.block_on(hydrator_.get_or_load(commit)).value());
  EXPECT_TRUE(hydrator_.is_cached(commit));
}

}  // namespace
}  // namespace zinq::merge_pool
