#include <zinq/packfile_client/packfile_custody_client.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <expected>
#include <mutex>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/blockstore/block_store.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/storage/bulk_loader.hpp>
#include <zinq/storage/pipeline_steps.hpp>
#include <zinq/storage/load_state.hpp>
#include <zinq/zivurerav/pack_entry.hpp>

#include "bulk_quads.hpp"
#include "step_hook.hpp"  // the store's points inside a put, for tests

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
  // From 256 KiB on a batch's ids are worked out on several threads: each must still be its
  // own block's.
  for (int i = 0; i < 5; ++i) {
    blocks.push_back(std::vector<std::uint8_t>(400000 + static_cast<std::size_t>(i),
                                               static_cast<std::uint8_t>(0xa0 + i)));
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

// Blocks of `count` sizes cycling through small and larger ones, each distinct by `seed`.
std::vector<std::vector<std::uint8_t>> numbered_blocks(std::size_t count, std::uint8_t seed) {
  std::vector<std::vector<std::uint8_t>> blocks;
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<std::uint8_t> b(1 + (i % 13) * 700 + (i % 5 == 0 ? 70000 : 0),
                                static_cast<std::uint8_t>(i));
    b[b.size() / 2] = static_cast<std::uint8_t>(i >> 8);
    b[0] = seed;
    blocks.push_back(std::move(b));
  }
  return blocks;
}

std::vector<std::span<const std::uint8_t>> spans_of(const std::vector<std::vector<std::uint8_t>>& blocks) {
  return {blocks.begin(), blocks.end()};
}

// The ids of the blocks, worked out here, for the checked puts.
std::vector<blockstore::Cid> cids_of(const std::vector<std::span<const std::uint8_t>>& spans) {
  std::vector<blockstore::Cid> cids;
  for (const auto& bytes : spans) cids.push_back(blockstore::cid_of(bytes));
  return cids;
}

// Whether the store holds the block, asked of the store itself (not through the client, which
// would first wait for its writer).
bool store_holds(zivurerav::CustodyStore& store, const std::vector<std::uint8_t>& bytes) {
  auto got = store.store_get_block(kWorkspace, blockstore::cid_of(bytes).bytes);
  return got && *got == bytes;
}

// A batch of checked blocks is one store call under the Cids the caller gives (the client
// hashes nothing: a Cid that is not the block's digest stays its name), and comes back after
// reopening; Cids that do not pair up with the blocks store nothing.
TEST(PackfileCustodyClient, CheckedBlocksAreStoredUnderTheCidsGiven) {
  const auto dir = fresh_dir("checked");
  runtime::Runtime rt(2);
  const std::vector<std::vector<std::uint8_t>> blocks = numbered_blocks(40, 3);
  const std::vector<std::span<const std::uint8_t>> spans(blocks.begin(), blocks.end());
  std::vector<blockstore::Cid> cids;
  for (const auto& bytes : blocks) cids.push_back(blockstore::cid_of(bytes));
  const std::vector<std::uint8_t> not_stored = {4, 4, 4};
  cids[5] = blockstore::cid_of(not_stored);
  {
    auto store = zivurerav::CustodyStore::open(dir);
    ASSERT_TRUE(store) << store.error().to_string();
    auto packfile = std::make_shared<PackfileCustodyClient>(*store, kWorkspace, kWallet);
    auto put = rt.block_on(packfile->put_checked_blocks(spans, cids)).value();
    ASSERT_TRUE(put) << put.error().to_string();
    EXPECT_EQ(packfile->put_calls(), 1u);
    EXPECT_EQ(packfile->blocks_put(), blocks.size());
    const std::vector<std::span<const std::uint8_t>> one = {not_stored};
    auto unpaired = rt.block_on(packfile->put_checked_blocks(one, cids)).value();
    EXPECT_FALSE(unpaired);
    EXPECT_EQ(packfile->put_calls(), 1u);
  }
  auto store = zivurerav::CustodyStore::open(dir);
  ASSERT_TRUE(store);
  blockstore::BlockStore client(
      std::make_shared<PackfileCustodyClient>(*store, kWorkspace, kWallet));
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    auto got = rt.block_on(client.get(cids[i])).value();
    ASSERT_TRUE(got && got->has_value()) << i;
    EXPECT_EQ(***got, blocks[i]);
  }
  auto absent = rt.block_on(client.get(blockstore::cid_of(blocks[5]))).value();
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  std::filesystem::remove_all(dir);
}

// Callers on many threads at once, with every kind of put (one block, a batch the store
// names, a batch of checked Cids), the client saying it serves any thread: each gets its
// own answer, the Cids of its own blocks in its own order, and a caller whose batch the
// store refuses fails alone, its block stored by no one. Everything answered is there after
// reopening.
TEST(PackfileCustodyClient, CallersOnManyThreadsEachGetTheirOwnAnswer) {
  const auto dir = fresh_dir("threads");
  constexpr std::size_t kThreads = 8;
  constexpr std::size_t kRounds = 12;
  enum class Kind { One, Named, Checked, Refused };
  struct Caller {
    Kind kind;
    std::vector<std::vector<std::vector<std::uint8_t>>> rounds;  // the blocks of each call
    std::vector<std::string> errors;
  };
  std::vector<Caller> callers;
  const std::vector<std::uint8_t> too_large(zivurerav::kMaxBlockBytes + 1, 0x22);
  for (std::size_t t = 0; t < kThreads; ++t) {
    Caller c{static_cast<Kind>(t % 4), {}, {}};
    for (std::size_t r = 0; r < kRounds; ++r) {
      auto blocks = numbered_blocks(c.kind == Kind::One ? 1 : 3 + r, static_cast<std::uint8_t>(16 * t + r));
      if (c.kind == Kind::Refused) blocks.insert(blocks.begin() + 1, too_large);
      c.rounds.push_back(std::move(blocks));
    }
    callers.push_back(std::move(c));
  }
  {
    auto store = zivurerav::CustodyStore::open(dir);
    ASSERT_TRUE(store) << store.error().to_string();
    auto packfile = std::make_shared<PackfileCustodyClient>(*store, kWorkspace, kWallet);
    std::vector<std::thread> threads;
    for (Caller& c : callers) {
      threads.emplace_back([&c, packfile] {
        runtime::Runtime rt(1);
        for (const auto& blocks : c.rounds) {
          const auto spans = spans_of(blocks);
          std::expected<std::vector<blockstore::Cid>, core::SystemError> cids;
          if (c.kind == Kind::One) {
            auto one = rt.block_on(packfile->put_block(spans.front())).value();
            if (one) cids = std::vector<blockstore::Cid>{*one};
            else cids = std::unexpected(one.error());
          } else if (c.kind == Kind::Checked) {
            std::vector<blockstore::Cid> own;
            for (const auto& b : blocks) own.push_back(blockstore::cid_of(b));
            auto put = rt.block_on(packfile->put_checked_blocks(spans, own)).value();
            if (put) cids = own;
            else cids = std::unexpected(put.error());
          } else {
            cids = rt.block_on(packfile->put_blocks(spans)).value();
          }
          if (!cids) {
            c.errors.push_back(cids.error().to_string());
            continue;
          }
          bool own_order = cids->size() == blocks.size();
          for (std::size_t i = 0; own_order && i < blocks.size(); ++i) {
            own_order = (*cids)[i] == blockstore::cid_of(blocks[i]);
          }
          if (!own_order) c.errors.push_back("answered Cids that are not its blocks'");
        }
      });
    }
    for (std::thread& t : threads) t.join();
    for (const Caller& c : callers) {
      if (c.kind != Kind::Refused) {
        EXPECT_TRUE(c.errors.empty()) << c.errors.front();
        continue;
      }
      ASSERT_EQ(c.errors.size(), kRounds);
      for (const std::string& e : c.errors) {
        EXPECT_NE(e.find("exceeds the limit"), std::string::npos) << e;
      }
    }
    EXPECT_FALSE(store_holds(*store, too_large));
  }
  auto store = zivurerav::CustodyStore::open(dir);
  ASSERT_TRUE(store);
  for (const Caller& c : callers) {
    if (c.kind == Kind::Refused) continue;
    for (const auto& blocks : c.rounds) {
      for (const auto& b : blocks) EXPECT_TRUE(store_holds(*store, b));
    }
  }
  std::filesystem::remove_all(dir);
}

// With write-behind, put_blocks and put answer the Cids of blocks they merely took; gets
// answer them all the same. Once flush answers, every block taken before it is stored, and
// the batches still waiting when the client goes are stored too; all of it is there after
// reopening.
TEST(PackfileCustodyClientWriteBehind, TakenBlocksAreStoredWhenFlushAnswers) {
  const auto dir = fresh_dir("behind");
  runtime::Runtime rt(2);
  std::vector<std::vector<std::vector<std::uint8_t>>> batches;
  for (std::uint8_t b = 0; b < 12; ++b) batches.push_back(numbered_blocks(40 + b * 30, b));
  batches.push_back({{}});  // an empty block
  const std::vector<std::uint8_t> record = {'r', 'e', 'c'};
  const auto tail = numbered_blocks(50, 99);
  {
    auto store = zivurerav::CustodyStore::open(dir);
    ASSERT_TRUE(store) << store.error().to_string();
    auto packfile = std::make_shared<PackfileCustodyClient>(*store, kWorkspace, kWallet);
    // Room for about one batch: the later puts wait for the writer as well.
    packfile->start_write_behind(200'000);
    blockstore::BlockStore client(packfile);
    for (const auto& batch : batches) {
      auto cids = rt.block_on(client.put_many(spans_of(batch))).value();
      ASSERT_TRUE(cids) << cids.error().to_string();
      ASSERT_EQ(cids->size(), batch.size());
      for (std::size_t i = 0; i < batch.size(); ++i) EXPECT_EQ((*cids)[i], blockstore::cid_of(batch[i]));
    }
    // A block of a batch that may still be waiting reads back all the same.
    for (const auto& bytes : {batches[11][5], batches[12][0]}) {
      auto got = rt.block_on(client.get(blockstore::cid_of(bytes))).value();
      ASSERT_TRUE(got && got->has_value());
      EXPECT_EQ(***got, bytes);
    }
    auto put = rt.block_on(client.put(record)).value();
    ASSERT_TRUE(put) << put.error().to_string();
    EXPECT_EQ(*put, blockstore::cid_of(record));
    auto flushed = rt.block_on(client.flush()).value();
    ASSERT_TRUE(flushed) << flushed.error().to_string();
    // The writer is idle now: the store may be asked directly.
    for (const auto& batch : batches) {
      for (const auto& bytes : batch) EXPECT_TRUE(store_holds(*store, bytes));
    }
    EXPECT_TRUE(store_holds(*store, record));
    EXPECT_LE(packfile->put_calls(), batches.size() + 1);
    // Taken, and left to the client's end.
    ASSERT_TRUE(rt.block_on(client.put_many(spans_of(tail))).value());
  }
  auto store = zivurerav::CustodyStore::open(dir);
  ASSERT_TRUE(store) << store.error().to_string();
  for (const auto& batch : batches) {
    for (const auto& bytes : batch) EXPECT_TRUE(store_holds(*store, bytes));
  }
  for (const auto& bytes : tail) EXPECT_TRUE(store_holds(*store, bytes));
  EXPECT_TRUE(store_holds(*store, record));
  std::filesystem::remove_all(dir);
}

// A batch the store refuses in the background: flush reports the store's error, and so does
// every later put, single or batch, whose blocks are then not stored; a get still answers
// what the store holds.
TEST(PackfileCustodyClientWriteBehind, AFailedBatchFailsEveryLaterPut) {
  const auto dir = fresh_dir("behind-fail");
  runtime::Runtime rt(2);
  const auto before = numbered_blocks(30, 1);
  const auto after = numbered_blocks(30, 2);
  const std::vector<std::uint8_t> too_large(zivurerav::kMaxBlockBytes + 1, 0x11);
  const std::vector<std::uint8_t> fine = {7, 7, 7};
  const std::vector<std::uint8_t> single = {8, 8};
  const auto refused_by_store = [](const core::SystemError& e) {
    return e.to_string().find("exceeds the limit") != std::string::npos;
  };
  {
    auto store = zivurerav::CustodyStore::open(dir);
    ASSERT_TRUE(store) << store.error().to_string();
    auto packfile = std::make_shared<PackfileCustodyClient>(*store, kWorkspace, kWallet);
    packfile->start_write_behind();
    blockstore::BlockStore client(packfile);
    ASSERT_TRUE(rt.block_on(client.put_many(spans_of(before))).value());
    const std::vector<std::span<const std::uint8_t>> bad = {fine, too_large};
    auto taken = rt.block_on(client.put_many(bad)).value();
    ASSERT_TRUE(taken) << "the first failure is the writer's to find";
    auto flushed = rt.block_on(packfile->flush()).value();
    ASSERT_FALSE(flushed);
    EXPECT_TRUE(refused_by_store(flushed.error())) << flushed.error().to_string();

    auto later = rt.block_on(client.put_many(spans_of(after))).value();
    ASSERT_FALSE(later);
    EXPECT_TRUE(refused_by_store(later.error())) << later.error().to_string();
    auto one = rt.block_on(client.put(single)).value();
    ASSERT_FALSE(one);
    EXPECT_TRUE(refused_by_store(one.error())) << one.error().to_string();
    EXPECT_FALSE(rt.block_on(packfile->flush()).value());

    auto got = rt.block_on(client.get(blockstore::cid_of(before.front()))).value();
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ(***got, before.front());
  }
  auto store = zivurerav::CustodyStore::open(dir);
  ASSERT_TRUE(store) << store.error().to_string();
  for (const auto& bytes : before) EXPECT_TRUE(store_holds(*store, bytes));
  for (const auto& bytes : after) EXPECT_FALSE(store_holds(*store, bytes));
  EXPECT_FALSE(store_holds(*store, single));
  std::filesystem::remove_all(dir);
}

// A bulk load's commit through a write-behind client: refused when a batch taken before it
// failed; otherwise acknowledged, and the commit loads whole from the reopened store.
TEST(PackfileCustodyClientWriteBehind, ACommitAfterAFailedBatchIsRefused) {
  constexpr std::uint64_t kQuads = 3000;
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "a batch failed" : "no failure");
    const auto dir = fresh_dir(fail ? "behind-commit-fail" : "behind-commit");
    runtime::Runtime rt(2);
    std::optional<blockstore::Cid> head;
    {
      auto store = zivurerav::CustodyStore::open(dir);
      ASSERT_TRUE(store) << store.error().to_string();
      auto packfile = std::make_shared<PackfileCustodyClient>(*store, kWorkspace, kWallet);
      packfile->start_write_behind();
      blockstore::BlockStore blocks(packfile);
      auto committed = rt.block_on([&]() -> asio::awaitable<std::expected<blockstore::Cid, std::string>> {
        storage::StorageContext context =
            storage::new_storage_context(blocks, hamt::Hamt(blocks), storage::Dictionary{});
        storage::BulkLoadLimits limits;
        limits.buffer_quads = 700;
        limits.run_entries = 2000;
        storage::BulkLoader loader(context, limits);
        for (std::uint64_t n = 0; n < kQuads; ++n) {
          auto done = co_await loader.write_quad(test::bulk_quad(n));
          if (!done) co_return std::unexpected(done.error());
        }
        if (fail) {
          const std::vector<std::uint8_t> too_large(zivurerav::kMaxBlockBytes + 1, 0x22);
          const std::vector<std::span<const std::uint8_t>> bad = {too_large};
          (void)co_await blocks.put_many(bad);
        }
        auto h = co_await std::move(loader).commit(context, "load");
        if (!h) co_return std::unexpected(h.error().to_string());
        co_return *h;
      }()).value();
      if (fail) {
        ASSERT_FALSE(committed);
        EXPECT_NE(committed.error().find("exceeds the limit"), std::string::npos) << committed.error();
        std::filesystem::remove_all(dir);
        continue;
      }
      ASSERT_TRUE(committed) << committed.error();
      head = *committed;
    }
    auto store = zivurerav::CustodyStore::open(dir);
    ASSERT_TRUE(store) << store.error().to_string();
    blockstore::BlockStore blocks(std::make_shared<PackfileCustodyClient>(*store, kWorkspace, kWallet));
    auto loaded = rt.block_on(storage::load_state_root(blocks, *head, false)).value();
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    std::vector<blockstore::TermId> subjects;
    for (std::uint64_t s = 0; s < kQuads / 10; ++s) subjects.push_back(test::bulk_subject(s));
    auto quads = rt.block_on(storage::load_page_quads(subjects, blocks, *loaded)).value();
    ASSERT_TRUE(quads) << quads.error().to_string();
    EXPECT_EQ(quads->size(), kQuads);
    std::filesystem::remove_all(dir);
  }
}

// The store's put steps as the checked puts below reach them, in order; with `hold_commit`,
// the first put's commit is held until a second put's blocks are synced (at most 20 s), so
// that only a second put appending beside that commit lets it go on, and with
// `throw_in_commit` it then throws, a commit failing once its next put is appended.
struct HalvesSteps {
  bool hold_commit = false;
  bool throw_in_commit = false;
  std::atomic<int> synced{0};
  std::atomic<int> committed{0};
  std::mutex mutex;
  std::vector<std::string> order;
};
HalvesSteps* halves_steps = nullptr;

void on_halves_step(const char* step) {
  HalvesSteps& s = *halves_steps;
  const std::string_view name(step);
  if (name == "put synced") {
    const int n = ++s.synced;
    std::lock_guard lock(s.mutex);
    s.order.push_back("synced " + std::to_string(n));
  } else if (name == "put committed") {
    const int n = ++s.committed;
    if (n == 1 && s.hold_commit) {
      for (int i = 0; i < 20'000 && s.synced.load() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    {
      std::lock_guard lock(s.mutex);
      s.order.push_back("committed " + std::to_string(n));
    }
    if (n == 1 && s.throw_in_commit) throw std::runtime_error("index commit failed");
  }
}

// Two checked puts one after the other, the second asked for from the first's `placed`, as a
// pull hands on its next frame: the second's blocks are written and synced while the first's
// records commit, the records commit in the order of the puts, and each put answers only
// once its own records are committed. A failure of either half of the first: its blocks
// refused (one too large among good ones) records none of them and never lets the second
// in beside it; its commit failing while the second is appended fails the second too, which
// then records nothing. Either way the client goes on: a later put is stored.
TEST(PackfileCustodyClientHalves, ANextPutAppendsWhileTheOneBeforeCommits) {
  struct Case {
    const char* name;
    bool refuse_first = false;
    bool throw_in_commit = false;
    std::vector<std::string> order;
    bool first_stored = false;  // whether its good blocks are there after reopening
    bool second_stored = false;
  };
  const std::vector<Case> cases = {
      {"both halves succeed", false, false,
       {"synced 1", "synced 2", "committed 1", "committed 2"}, true, true},
      {"the first's blocks refused", true, false, {"synced 1", "synced 2", "committed 1"}, false,
       true},
      {"the first's commit fails", false, true, {"synced 1", "synced 2", "committed 1"}, true,
       false},
  };
  const std::vector<std::uint8_t> too_large(zivurerav::kMaxBlockBytes + 1, 0x33);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = fresh_dir("halves");
    runtime::Runtime rt(4);
    const auto first = numbered_blocks(60, 1);
    const auto second = numbered_blocks(60, 2);
    const auto later = numbered_blocks(10, 3);
    auto first_spans = spans_of(first);
    if (c.refuse_first) first_spans.push_back(too_large);
    const auto first_cids = cids_of(first_spans);
    const auto second_spans = spans_of(second);
    const auto second_cids = cids_of(second_spans);
    {
      auto store = zivurerav::CustodyStore::open(dir);
      ASSERT_TRUE(store) << store.error().to_string();
      auto packfile = std::make_shared<PackfileCustodyClient>(*store, kWorkspace, kWallet);
      HalvesSteps steps;
      steps.hold_commit = !c.refuse_first;
      steps.throw_in_commit = c.throw_in_commit;
      halves_steps = &steps;
      zivurerav::detail::step_hook.store(&on_halves_step);

      std::optional<std::expected<blockstore::BlockResult<void>, runtime::RuntimeError>> second_put;
      std::thread second_thread;
      auto put_second = [&] {
        second_put = rt.block_on(packfile->put_checked_blocks(second_spans, second_cids));
      };
      bool placed = false;
      auto first_put = rt.block_on(packfile->put_checked_blocks(first_spans, first_cids, [&] {
        placed = true;
        second_thread = std::thread(put_second);
      }));
      // A put refused before its commit hands nothing on: the second comes after it.
      if (!placed) put_second();
      if (second_thread.joinable()) second_thread.join();
      zivurerav::detail::step_hook.store(nullptr);
      halves_steps = nullptr;

      EXPECT_EQ(placed, !c.refuse_first);
      EXPECT_EQ(steps.order, c.order);
      const bool first_ok = first_put && *first_put;
      EXPECT_EQ(first_ok, !c.refuse_first && !c.throw_in_commit);
      if (c.refuse_first) {
        ASSERT_TRUE(first_put);
        EXPECT_NE(first_put->error().to_string().find("exceeds the limit"), std::string::npos)
            << first_put->error().to_string();
      }
      ASSERT_TRUE(second_put && *second_put);
      EXPECT_EQ(second_put->value().has_value(), c.second_stored);
      if (!c.second_stored && !second_put->value()) {
        EXPECT_NE(second_put->value().error().to_string().find("the put stored before them failed"),
                  std::string::npos)
            << second_put->value().error().to_string();
      }
      auto later_put = rt.block_on(packfile->put_checked_blocks(spans_of(later),
                                                                cids_of(spans_of(later))));
      ASSERT_TRUE(later_put && *later_put);
    }
    auto store = zivurerav::CustodyStore::open(dir);
    ASSERT_TRUE(store) << store.error().to_string();
    for (const auto& bytes : first) EXPECT_EQ(store_holds(*store, bytes), c.first_stored);
    for (const auto& bytes : second) EXPECT_EQ(store_holds(*store, bytes), c.second_stored);
    for (const auto& bytes : later) EXPECT_TRUE(store_holds(*store, bytes));
    std::filesystem::remove_all(dir);
  }
}


// A put that handed on at `placed` and then failed its commit: the next checked put is not
// recorded even when it is asked for only after the failed one has ended and other calls
// (a read, or none) fell between, as when a pull's next frame takes its turn late. The mark
// is spent on that put: the one after it is stored.
TEST(PackfileCustodyClientHalves, APutHandedOnByAFailedOneIsNotRecorded) {
  struct Case {
    const char* name;
    bool read_between = false;
  };
  const std::vector<Case> cases = {{"nothing between", false}, {"a read between", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = fresh_dir("handed-on");
    runtime::Runtime rt(4);
    const auto first = numbered_blocks(20, 1);
    const auto second = numbered_blocks(20, 2);
    const auto later = numbered_blocks(10, 3);
    {
      auto store = zivurerav::CustodyStore::open(dir);
      ASSERT_TRUE(store) << store.error().to_string();
      auto packfile = std::make_shared<PackfileCustodyClient>(*store, kWorkspace, kWallet);
      HalvesSteps steps;
      steps.throw_in_commit = true;
      halves_steps = &steps;
      zivurerav::detail::step_hook.store(&on_halves_step);
      bool placed = false;
      auto first_put = rt.block_on(packfile->put_checked_blocks(
          spans_of(first), cids_of(spans_of(first)), [&] { placed = true; }));
      zivurerav::detail::step_hook.store(nullptr);
      halves_steps = nullptr;
      EXPECT_TRUE(placed);
      EXPECT_FALSE(first_put && *first_put);
      if (c.read_between) {
        auto read = rt.block_on(packfile->get_block(blockstore::cid_of(later.front())));
        ASSERT_TRUE(read && *read);
        EXPECT_FALSE(**read);
      }
      auto second_put =
          rt.block_on(packfile->put_checked_blocks(spans_of(second), cids_of(spans_of(second))));
      ASSERT_TRUE(second_put);
      ASSERT_FALSE(*second_put);
      EXPECT_NE(second_put->error().to_string().find("the put stored before them failed"),
                std::string::npos)
          << second_put->error().to_string();
      auto later_put =
          rt.block_on(packfile->put_checked_blocks(spans_of(later), cids_of(spans_of(later))));
      ASSERT_TRUE(later_put && *later_put);
    }
    auto store = zivurerav::CustodyStore::open(dir);
    ASSERT_TRUE(store) << store.error().to_string();
    for (const auto& bytes : second) EXPECT_FALSE(store_holds(*store, bytes));
    for (const auto& bytes : later) EXPECT_TRUE(store_holds(*store, bytes));
    std::filesystem::remove_all(dir);
  }
}


// A put whose `placed` throws fails, and its ticket ends: the next put on the client goes on.
TEST(PackfileCustodyClientHalves, APutWhosePlacedThrowsFailsAndTheNextGoesOn) {
  const auto dir = fresh_dir("placed-throws");
  runtime::Runtime rt(4);
  const auto first = numbered_blocks(20, 1);
  const auto later = numbered_blocks(10, 3);
  {
    auto store = zivurerav::CustodyStore::open(dir);
    ASSERT_TRUE(store) << store.error().to_string();
    auto packfile = std::make_shared<PackfileCustodyClient>(*store, kWorkspace, kWallet);
    auto thrown = rt.block_on(packfile->put_checked_blocks(
        spans_of(first), cids_of(spans_of(first)), [] { throw std::runtime_error("no room"); }));
    EXPECT_FALSE(thrown && *thrown);
    auto later_put =
        rt.block_on(packfile->put_checked_blocks(spans_of(later), cids_of(spans_of(later))));
    ASSERT_TRUE(later_put && *later_put);
    auto read = rt.block_on(packfile->get_block(blockstore::cid_of(later.front())));
    ASSERT_TRUE(read && *read && **read);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zinq::packfile_client
