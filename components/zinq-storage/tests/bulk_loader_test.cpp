// The bulk loader against the checkpointed page writer: the same generated quads, loaded both
// ways into the same starting state, must give a committed state with equal quads per subject,
// equal lists under every key of every index and an equal graph manifest. Page packing may
// differ, so pages are compared through the subjects, not by Cid.
//
// And a failure anywhere in the final build (every put position of the commit, a failed read
// of a stored list, a run file that cannot be made) leaves the target exactly as it was.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <zinq/blockstore/literal_codec.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/storage/bulk_loader.hpp>
#include <zinq/storage/context_commit.hpp>
#include <zinq/storage/load_state.hpp>
#include <zinq/storage/page_writer.hpp>
#include <zinq/storage/pipeline_steps.hpp>
#include <zinq/storage/posting_list.hpp>

#include "memory_store.hpp"

namespace zinq::storage {
namespace {

namespace bs = blockstore;
using testing::run_sync;

// A document-like stream: subjects of a few quads each in two graphs, three hubs that come
// back every few quads (past a page's limit), objects that are other subjects or literals.
std::vector<bs::EncodedQuad> generated(std::uint64_t first, std::uint64_t count) {
  auto iri = [](const std::string& text) { return bs::iri_id128("http://example.org/" + text); };
  std::vector<bs::EncodedQuad> out;
  std::uint64_t x = 0x9e3779b97f4a7c15ULL ^ first;
  for (std::uint64_t n = first; n < first + count; ++n) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    const std::uint64_t r = x >> 33;
    const bs::TermId graph =
        n % 7 == 3 ? iri("graph/g1") : bs::graph_id_or_default(std::nullopt);
    const bs::TermId subject =
        n % 9 == 4 ? iri("hub/" + std::to_string(r % 3)) : iri("s/" + std::to_string(n / 4));
    const bs::TermId predicate = iri("p/" + std::to_string(r % 11));
    bs::EncodedObject object;
    switch (r % 4) {
      case 0: object = bs::EncodedObject::id(iri("s/" + std::to_string((r >> 4) % (n / 4 + 1)))); break;
      case 1: object = bs::EncodedObject::text("v" + std::to_string((r >> 8) % 50)); break;
      case 2: object = *bs::encode_literal(std::to_string(r % 97), "http://www.w3.org/2001/XMLSchema#integer"); break;
      default: object = *bs::encode_literal("l" + std::to_string(n / 4), {}, "en");
    }
    out.push_back({subject, predicate, std::move(object), graph});
  }
  return out;
}

using Lists = std::map<bs::TermId, std::vector<bs::TermId>>;

Lists lists_of(const RhiIndex& index) {
  Lists out;
  for (const auto& [key, list] : index.postings()) {
    out[key] = std::vector<bs::TermId>(list.ids.begin(), list.ids.end());
  }
  return out;
}

// A committed state as its readers see it.
struct Contents {
  std::map<bs::TermId, std::vector<std::string>> quads;  // per subject, sorted
  std::array<Lists, 4> indexes;                          // manifest, predicate, object, po

  friend bool operator==(const Contents&, const Contents&) = default;
};

std::string quad_text(const bs::EncodedQuad& q) {
  return bs::term_id_hex(q.subject) + bs::term_id_hex(q.predicate) +
         bs::term_id_hex(bs::term_id128(q.object)) + bs::term_id_hex(q.graph);
}

Contents read_back(const bs::BlockStore& store, const bs::Cid& head) {
  Contents out;
  auto state = run_sync(load_state_root(store, head, false));
  EXPECT_TRUE(state.has_value()) << state.error().to_string();
  if (!state) return out;
  auto pages = run_sync(state->page_table.entries());
  EXPECT_TRUE(pages.has_value());
  for (const auto& [subject, page] : *pages) {
    SubjectQuadMap map;
    EXPECT_TRUE(run_sync(load_subject_quads_cached(subject, *state, map)).has_value());
    auto& texts = out.quads[subject];
    for (const auto& q : map[subject]) texts.push_back(quad_text(q));
    std::sort(texts.begin(), texts.end());
  }
  const std::array<const RhiIndex*, 4> indexes{&state->graph_manifest, &state->predicate_index,
                                               &state->object_index, &state->po_index};
  for (std::size_t i = 0; i < 4; ++i) out.indexes[i] = lists_of(*indexes[i]);
  return out;
}

// Everything of a context a failed load must leave alone.
struct Snapshot {
  std::optional<bs::Cid> head;
  std::uint64_t depth = 0;
  bool poisoned = false;
  std::uint64_t pages = 0;
  std::optional<bs::Cid> page_table;
  std::vector<bs::Cid> changed;
  std::size_t iris = 0;
  std::array<Lists, 4> lists;
  std::array<std::uint64_t, 4> entries{};
  std::array<std::optional<bs::Cid>, 4> roots;
  std::array<std::size_t, 4> dirty{};
  std::array<std::size_t, 4> needs_merge{};
  std::array<bool, 4> lazy{};

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

Snapshot snapshot(const StorageContext& c) {
  Snapshot s{c.head, c.head_depth, c.poisoned(), c.page_table.entry_count(),
             c.page_table.descriptor_cid(), c.changed_blocks, c.dictionary().iris().size()};
  const std::array<const RhiIndex*, 4> indexes{&c.graph_manifest, &c.predicate_index,
                                               &c.object_index, &c.po_index};
  for (std::size_t i = 0; i < 4; ++i) {
    s.lists[i] = lists_of(*indexes[i]);
    s.entries[i] = indexes[i]->hamt().entry_count();
    s.roots[i] = indexes[i]->hamt().descriptor_cid();
    s.dirty[i] = indexes[i]->dirty().size();
    s.needs_merge[i] = indexes[i]->needs_merge().size();
    s.lazy[i] = indexes[i]->lazy();
  }
  return s;
}

constexpr PageWriterLimits kCheckpointed{16, 60, 97};
constexpr std::uint64_t kLoadQuads = 1200;

BulkLoadLimits small_runs() {
  BulkLoadLimits limits;
  limits.subject_quads = 16;
  limits.buffer_quads = 60;
  limits.run_entries = 150;  // many runs, each key spread over several
  limits.blocks_per_commit = 700;  // a chain of several commits
  return limits;
}

// How the target looks before the load: nothing; a state just committed, still in memory;
// that state opened from its commit with lazy or with whole indexes; that state opened lazily
// with pages and index entries written since, not yet committed.
enum class Start { Empty, Committed, ReopenedLazily, ReopenedWhole, Uncommitted };

struct Case {
  const char* name;
  Start start;
};

class BulkLoaderTest : public testing::MemoryStoreTest,
                       public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    if (GetParam().start == Start::Empty) return;
    StorageContext base = new_storage_context(store, hamt::Hamt(store), Dictionary{});
    PageWriter writer(kCheckpointed);
    // Half of the loaded subjects and every hub already have quads.
    for (auto& q : generated(kLoadQuads / 2, 500)) {
      ASSERT_TRUE(run_sync(writer.write_quad(base, std::move(q))).has_value());
    }
    ASSERT_TRUE(run_sync(std::move(writer).finish(base)).has_value());
    auto head = run_sync(context_commit(base, "base"));
    ASSERT_TRUE(head.has_value());
    base_head_ = *head;
    base_.emplace(std::move(base));
  }

  StorageContext target() { return target(store); }

  // The target over another handle of the same blocks (the committed start, which keeps the
  // base's own handle, aside).
  StorageContext target(const bs::BlockStore& over) {
    switch (GetParam().start) {
      case Start::Empty: return new_storage_context(over, hamt::Hamt(over), Dictionary{});
      case Start::Committed: return fork_storage_context(*base_);
      case Start::ReopenedWhole: return run_sync(load_state_root(over, *base_head_, false)).value();
      case Start::ReopenedLazily: return run_sync(load_state_root(over, *base_head_, true)).value();
      case Start::Uncommitted: {
        StorageContext context = run_sync(load_state_root(over, *base_head_, true)).value();
        PageWriter writer(kCheckpointed);
        for (auto& q : generated(9000, 60)) {
          EXPECT_TRUE(run_sync(writer.write_quad(context, std::move(q))).has_value());
        }
        EXPECT_TRUE(run_sync(std::move(writer).finish(context)).has_value());
        EXPECT_FALSE(context.changed_blocks.empty());
        return context;
      }
    }
    return new_storage_context(over, hamt::Hamt(over), Dictionary{});
  }

  bs::Cid checkpointed_load(StorageContext& context) {
    PageWriter writer(kCheckpointed);
    for (auto& q : generated(0, kLoadQuads)) {
      EXPECT_TRUE(run_sync(writer.write_quad(context, std::move(q))).has_value());
    }
    EXPECT_TRUE(run_sync(std::move(writer).finish(context)).has_value());
    return run_sync(context_commit(context, "load")).value();
  }

  static BulkLoader written_loader(const StorageContext& context) {
    BulkLoader loader(context, small_runs());
    for (auto& q : generated(0, kLoadQuads)) {
      EXPECT_TRUE(run_sync(loader.write_quad(std::move(q))).has_value());
    }
    return loader;
  }

  std::optional<bs::Cid> base_head_;
  // The base state as its own commit left it in memory.
  std::optional<StorageContext> base_;
};

TEST_P(BulkLoaderTest, CommitsWhatTheCheckpointedWriterCommits) {
  StorageContext checkpointed = target();
  const bs::Cid want_head = checkpointed_load(checkpointed);

  StorageContext bulk = target();
  const std::uint64_t first_depth = bulk.head ? bulk.head_depth + 1 : 0;
  auto events = bulk.commit_events.subscribe();
  BulkLoader loader = written_loader(bulk);
  EXPECT_GT(loader.runs_spilled(), 8u);
  auto head = run_sync(std::move(loader).commit(bulk, "load"));
  ASSERT_TRUE(head.has_value()) << head.error().to_string();
  EXPECT_EQ(bulk.head, *head);
  EXPECT_FALSE(bulk.poisoned());

  const Contents want = read_back(store, want_head);
  const Contents got = read_back(store, *head);
  EXPECT_EQ(got.quads, want.quads);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(got.indexes[i], want.indexes[i]) << "index " << i;
  EXPECT_GT(want.quads.size(), 300u);

  // The manifest stays whole in memory. The target's own subscribers hear of every commit of
  // the chain, each listing a share of the blocks; each commit of it holds the whole state.
  EXPECT_FALSE(bulk.graph_manifest.lazy());
  EXPECT_EQ(lists_of(bulk.graph_manifest), want.indexes[0]);
  std::vector<CommitNotice> notices;
  while (auto notice = events.try_recv()) {
    ASSERT_TRUE(notice->has_value());
    notices.push_back(**notice);
  }
  ASSERT_GT(notices.size(), 2u);
  std::optional<bs::Cid> parent = base_head_;
  for (const CommitNotice& notice : notices) {
    EXPECT_EQ(notice.parent, parent);
    parent = notice.commit;
    EXPECT_LE(notice.blocks.size(), 701u);
  }
  EXPECT_EQ(parent, *head);
  // What the target wrote before the load is listed too, first.
  const std::vector<bs::Cid> earlier = target().changed_blocks;
  ASSERT_LE(earlier.size(), notices.front().blocks.size());
  EXPECT_TRUE(std::equal(earlier.begin(), earlier.end(), notices.front().blocks.begin()));
  EXPECT_EQ(bulk.head_depth, first_depth + notices.size() - 1);
  EXPECT_EQ(read_back(store, notices.front().commit), got);

  // The committed target goes on like any context: a second load on top of it.
  StorageContext again = target();
  checkpointed_load(again);
  auto more = generated(5000, 40);
  PageWriter writer;
  for (auto q : more) ASSERT_TRUE(run_sync(writer.write_quad(again, std::move(q))).has_value());
  ASSERT_TRUE(run_sync(std::move(writer).finish(again)).has_value());
  const bs::Cid want_more = run_sync(context_commit(again, "more")).value();
  BulkLoader second(bulk, small_runs());
  for (auto q : more) ASSERT_TRUE(run_sync(second.write_quad(std::move(q))).has_value());
  auto got_more = run_sync(std::move(second).commit(bulk, "more"));
  ASSERT_TRUE(got_more.has_value()) << got_more.error().to_string();
  EXPECT_EQ(read_back(store, *got_more), read_back(store, want_more));
}

// The indexes built side by side, on threads of their own, give the state one build after
// another gives: the same lists, roots and pages, and the same blocks listed by each commit of
// the chain. A put failing on any of those threads leaves the target as it was.
TEST_P(BulkLoaderTest, BuildingTheIndexesApartCommitsWhatOneAfterAnotherCommits) {
  struct Loaded {
    Snapshot state;
    std::vector<std::vector<bs::Cid>> listed;
  };
  auto load = [&](bool apart) {
    StorageContext context = target();
    auto events = context.commit_events.subscribe();
    BulkLoadLimits limits = small_runs();
    limits.build_indexes_apart = apart;
    BulkLoader loader(context, limits);
    for (auto& q : generated(0, kLoadQuads)) {
      EXPECT_TRUE(run_sync(loader.write_quad(std::move(q))).has_value());
    }
    auto head = run_sync(std::move(loader).commit(context, "load"));
    EXPECT_TRUE(head.has_value()) << head.error().to_string();
    Loaded out{snapshot(context), {}};
    out.state.head.reset();  // the records carry their time
    while (auto notice = events.try_recv()) {
      EXPECT_TRUE(notice->has_value());
      if (!*notice) continue;
      // Less the record itself, last, which carries its time.
      std::vector<bs::Cid> blocks = (**notice).blocks;
      EXPECT_EQ(blocks.back(), (**notice).commit);
      blocks.pop_back();
      out.listed.push_back(std::move(blocks));
    }
    return out;
  };
  const Loaded one_by_one = load(false);
  const Loaded apart = load(true);
  EXPECT_TRUE(apart.state == one_by_one.state);
  EXPECT_EQ(apart.listed, one_by_one.listed);
  EXPECT_GT(apart.listed.size(), 2u);

  std::size_t listed = 0;
  for (const auto& blocks : apart.listed) listed += blocks.size();
  for (const std::size_t k : {std::size_t{0}, std::size_t{3}, listed / 3, listed / 2}) {
    StorageContext context = target();
    BulkLoadLimits limits = small_runs();
    limits.build_indexes_apart = true;
    BulkLoader loader(context, limits);
    for (auto& q : generated(0, kLoadQuads)) {
      ASSERT_TRUE(run_sync(loader.write_quad(std::move(q))).has_value());
    }
    const Snapshot before = snapshot(context);
    client->fail_puts_after(k);
    auto committed = run_sync(std::move(loader).commit(context, "load"));
    client->clear_faults();
    EXPECT_FALSE(committed.has_value()) << "put " << k;
    EXPECT_TRUE(snapshot(context) == before) << "put " << k;
  }
}

// The failures on the targets that take different paths through the build: nothing stored,
// stored lists to read and unite, blocks written since the last commit.
class BulkLoaderFailureTest : public BulkLoaderTest {};

TEST_P(BulkLoaderFailureTest, AFailedFinalBuildLeavesTheTargetAsItWas) {
  StorageContext checkpointed = target();
  const Contents want = read_back(store, checkpointed_load(checkpointed));

  // How many puts a whole commit makes, then a failure at positions spread over all of them.
  std::size_t puts = 0;
  {
    StorageContext probe = target();
    BulkLoader loader = written_loader(probe);
    const std::size_t before = client->put_calls();
    ASSERT_TRUE(run_sync(std::move(loader).commit(probe, "load")).has_value());
    puts = client->put_calls() - before;
  }
  ASSERT_GT(puts, 20u);
  std::vector<std::size_t> positions{0, 1, 2, puts - 2, puts - 1};
  for (std::size_t k = 3; k < puts - 2; k += std::max<std::size_t>(1, puts / 6)) positions.push_back(k);

  for (const std::size_t k : positions) {
    StorageContext context = target();
    BulkLoader loader = written_loader(context);
    const Snapshot before = snapshot(context);
    client->fail_puts_after(k);
    auto committed = run_sync(std::move(loader).commit(context, "load"));
    client->clear_faults();
    ASSERT_FALSE(committed.has_value()) << "put " << k << " of " << puts;
    EXPECT_EQ(snapshot(context), before) << "put " << k << " of " << puts;
    // The loader is spent; the untouched target loads again.
    if (k != 1 && k != puts - 1) continue;
    BulkLoader retry = written_loader(context);
    auto head = run_sync(std::move(retry).commit(context, "load"));
    ASSERT_TRUE(head.has_value()) << head.error().to_string();
    EXPECT_EQ(read_back(store, *head), want) << "after a failure at put " << k;
  }

  // Stored lists that cannot be read (a lazily opened target reads them to unite).
  if (GetParam().start != Start::Empty) {
    StorageContext context = target();
    BulkLoader loader = written_loader(context);
    const Snapshot before = snapshot(context);
    client->fail_gets();
    auto committed = run_sync(std::move(loader).commit(context, "load"));
    client->clear_faults();
    EXPECT_FALSE(committed.has_value());
    EXPECT_EQ(snapshot(context), before);
  }
}

TEST_P(BulkLoaderFailureTest, ARunFileThatCannotBeMadeFailsTheLoadAndNothingElse) {
  StorageContext context = target();
  const Snapshot before = snapshot(context);
  BulkLoadLimits limits = small_runs();
  limits.spill_directory = "/nonexistent/zinq-bulk-runs";
  BulkLoader loader(context, limits);
  std::optional<std::string> failure;
  for (auto& q : generated(0, kLoadQuads)) {
    auto written = run_sync(loader.write_quad(std::move(q)));
    if (!written) {
      failure = written.error();
      break;
    }
  }
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->find("bulk load run file: open"), std::string::npos) << *failure;
  auto refused = run_sync(loader.write_quad(generated(0, 1)[0]));
  EXPECT_FALSE(refused.has_value());
  auto committed = run_sync(std::move(loader).commit(context, "load"));
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(snapshot(context), before);
}

// The fixture's client, counting how often each Cid is put.
class CountingClient final : public bs::CustodyClient {
 public:
  explicit CountingClient(std::shared_ptr<bs::CustodyClient> inner) : inner_(std::move(inner)) {}

  asio::awaitable<bs::BlockResult<std::optional<bs::SharedBytes>>> get_block(bs::Cid cid) override {
    co_return co_await inner_->get_block(cid);
  }
  asio::awaitable<bs::BlockResult<bs::Cid>> put_block(std::span<const std::uint8_t> bytes) override {
    auto cid = co_await inner_->put_block(bytes);
    if (cid) ++puts[*cid];
    co_return cid;
  }
  asio::awaitable<bs::BlockResult<std::vector<bs::Cid>>> put_blocks(
      std::span<const std::span<const std::uint8_t>> blocks) override {
    auto cids = co_await inner_->put_blocks(blocks);
    if (cids) {
      for (const bs::Cid& cid : *cids) ++puts[cid];
    }
    co_return cids;
  }

  std::map<bs::Cid, std::size_t> puts;

 private:
  std::shared_ptr<bs::CustodyClient> inner_;
};

class BulkLoaderPutTest : public BulkLoaderTest {};

// Equal lists under different keys (a subject's one-id list under its own literal object and
// under that object's pair key) are put once, yet listed by the commit as every key's block,
// and every block listed is in the store. (A target with lists changed before the load and
// untouched by it has them stored by the commit's ordinary persist, which this does not cover.)
TEST_P(BulkLoaderPutTest, ALoadPutsEachBlockOnce) {
  const auto counting = std::make_shared<CountingClient>(client);
  const bs::BlockStore over(counting);
  StorageContext context = target(over);
  counting->puts.clear();  // what the start itself wrote is not the load's
  auto events = context.commit_events.subscribe();
  BulkLoader loader = written_loader(context);
  auto head = run_sync(std::move(loader).commit(context, "load"));
  ASSERT_TRUE(head.has_value()) << head.error().to_string();

  std::map<bs::Cid, std::size_t> listed;
  while (auto notice = events.try_recv()) {
    ASSERT_TRUE(notice->has_value());
    for (const bs::Cid& cid : (**notice).blocks) ++listed[cid];
  }
  ASSERT_FALSE(counting->puts.empty());
  for (const auto& [cid, n] : counting->puts) EXPECT_EQ(n, 1u) << bs::cid_hex(cid);
  std::size_t listed_again = 0;
  for (const auto& [cid, n] : listed) {
    listed_again += n - 1;
    EXPECT_FALSE(stored(cid).empty()) << bs::cid_hex(cid);
  }
  EXPECT_GT(listed_again, 50u);  // the load had equal lists to put once
  EXPECT_EQ(context.head, *head);
}

// A store that seals each block before keeping it, as the custody client does: equal bytes give
// equal sealed bytes, and a block is named by the Cid of its sealed bytes, never by its own.
class SealingClient final : public bs::CustodyClient {
 public:
  explicit SealingClient(std::shared_ptr<bs::CustodyClient> inner) : inner_(std::move(inner)) {}

  asio::awaitable<bs::BlockResult<std::optional<bs::SharedBytes>>> get_block(bs::Cid cid) override {
    auto got = co_await inner_->get_block(cid);
    if (!got || !*got) co_return got;
    const bs::Bytes& sealed = ***got;
    co_return bs::share_bytes(bs::Bytes(sealed.begin() + 1, sealed.end()));
  }
  asio::awaitable<bs::BlockResult<bs::Cid>> put_block(std::span<const std::uint8_t> bytes) override {
    bs::Bytes sealed;
    sealed.reserve(bytes.size() + 1);
    sealed.push_back(0x5A);
    sealed.insert(sealed.end(), bytes.begin(), bytes.end());
    co_return co_await inner_->put_block(sealed);
  }

 private:
  std::shared_ptr<bs::CustodyClient> inner_;
};

class BulkLoaderSealedPutTest : public BulkLoaderTest {};

// Through a sealing store the load still puts each block once (equal lists take the Cid the
// store answered for the first), and the state it commits loads back whole through it.
TEST_P(BulkLoaderSealedPutTest, ALoadPutsEachSealedBlockOnce) {
  const auto counting = std::make_shared<CountingClient>(std::make_shared<SealingClient>(client));
  const bs::BlockStore over(counting);
  StorageContext context = target(over);
  counting->puts.clear();
  BulkLoader loader = written_loader(context);
  auto head = run_sync(std::move(loader).commit(context, "load"));
  ASSERT_TRUE(head.has_value()) << head.error().to_string();
  ASSERT_FALSE(counting->puts.empty());
  for (const auto& [cid, n] : counting->puts) EXPECT_EQ(n, 1u) << bs::cid_hex(cid);
  auto reopened = run_sync(load_state_root(over, *head, false));
  ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
}

// The node builds the indexes apart through its sealing custody client: each build keeps the
// Cids the store answered for its own puts, and the state committed that way equals the one
// committed one build after another and loads back whole through the same store.
TEST_P(BulkLoaderSealedPutTest, BuildingApartThroughASealingStoreCommitsTheSameState) {
  const bs::BlockStore over(std::make_shared<SealingClient>(client));
  auto load = [&](bool apart) {
    StorageContext context = target(over);
    BulkLoadLimits limits = small_runs();
    limits.build_indexes_apart = apart;
    BulkLoader loader(context, limits);
    for (auto& q : generated(0, kLoadQuads)) {
      EXPECT_TRUE(run_sync(loader.write_quad(std::move(q))).has_value());
    }
    auto head = run_sync(std::move(loader).commit(context, "load"));
    EXPECT_TRUE(head.has_value()) << head.error().to_string();
    auto reopened = run_sync(load_state_root(over, head.value_or(bs::Cid{}), true));
    EXPECT_TRUE(reopened.has_value()) << reopened.error().to_string();
    Snapshot state = snapshot(context);
    state.head.reset();  // the records carry their time
    return state;
  };
  const Snapshot one_by_one = load(false);
  EXPECT_TRUE(load(true) == one_by_one);
}

// A store whose gets and puts run on the loop it was made on, as a custody client's requests go
// through a connection that lives on the node's loop.
class LoopBoundClient final : public bs::CustodyClient {
 public:
  LoopBoundClient(std::shared_ptr<bs::CustodyClient> inner, asio::any_io_executor loop)
      : inner_(std::move(inner)), loop_(std::move(loop)) {}

  asio::awaitable<bs::BlockResult<std::optional<bs::SharedBytes>>> get_block(bs::Cid cid) override {
    auto getting = asio::co_spawn(loop_, inner_->get_block(cid), asio::use_awaitable);
    co_return co_await std::move(getting);
  }
  asio::awaitable<bs::BlockResult<bs::Cid>> put_block(std::span<const std::uint8_t> bytes) override {
    auto putting = asio::co_spawn(loop_, inner_->put_block(bytes), asio::use_awaitable);
    co_return co_await std::move(putting);
  }

 private:
  std::shared_ptr<bs::CustodyClient> inner_;
  asio::any_io_executor loop_;
};

// Built apart, the builds' puts need the loop that runs the commit: the commit waits for them
// without holding that loop, and commits what one build after another commits.
TEST_P(BulkLoaderSealedPutTest, BuildingApartLeavesTheLoopToTheBuildsPuts) {
  // Should the commit hold the loop while it waits, nothing would ever end: say so and stop.
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::thread guard([&] {
    std::unique_lock lock(mutex);
    if (!ended.wait_for(lock, std::chrono::minutes(2), [&] { return done; })) {
      std::fprintf(stderr, "the commit held the loop that its builds' puts needed\n");
      std::_Exit(1);
    }
  });
  // The loop: one worker, which the commit runs on.
  runtime::Runtime loop(1);
  const bs::BlockStore over(std::make_shared<LoopBoundClient>(client, loop.executor()));
  auto load = [&](bool apart) {
    StorageContext context = target(over);
    BulkLoadLimits limits = small_runs();
    limits.build_indexes_apart = apart;
    BulkLoader loader(context, limits);
    for (auto& q : generated(0, kLoadQuads)) {
      EXPECT_TRUE(loop.block_on(loader.write_quad(std::move(q))).value().has_value());
    }
    auto head = loop.block_on(std::move(loader).commit(context, "load")).value();
    EXPECT_TRUE(head.has_value()) << head.error().to_string();
    Snapshot state = snapshot(context);
    state.head.reset();  // the records carry their time
    return state;
  };
  const Snapshot apart = load(true);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  ended.notify_one();
  guard.join();
  EXPECT_TRUE(apart == load(false));
}

class BulkLoaderLongListTest : public testing::MemoryStoreTest {};

// Long lists (one of every subject, one of every other subject, one of a few) are stored by the
// load as the ordinary list writer stores the same ids: the same blocks, filter and chunks
// alike, in every index, whatever the load cut its work into to make them.
TEST_F(BulkLoaderLongListTest, ALongListIsStoredAsTheListWriterStoresIt) {
  auto iri = [](const std::string& text) { return bs::iri_id128("http://example.org/" + text); };
  constexpr std::uint64_t kSubjects = 150'000;
  const std::array<bs::TermId, 3> predicates{iri("p/every"), iri("p/other"), iri("p/few")};
  std::array<std::vector<bs::TermId>, 3> want;
  StorageContext context = new_storage_context(store, hamt::Hamt(store), Dictionary{});
  BulkLoader loader(context);
  for (std::uint64_t n = 0; n < kSubjects; ++n) {
    const bs::TermId subject = iri("s/" + std::to_string(n));
    for (std::size_t p = 0; p < predicates.size(); ++p) {
      if ((p == 1 && n % 2 != 0) || (p == 2 && n % 1000 != 7)) continue;
      want[p].push_back(subject);
      bs::EncodedQuad quad{subject, predicates[p], bs::EncodedObject::id(iri("o")),
                           bs::graph_id_or_default(std::nullopt)};
      ASSERT_TRUE(run_sync(loader.write_quad(std::move(quad))).has_value());
    }
  }
  auto head = run_sync(std::move(loader).commit(context, "load"));
  ASSERT_TRUE(head.has_value()) << head.error().to_string();
  auto state = run_sync(load_state_root(store, *head, true));
  ASSERT_TRUE(state.has_value()) << state.error().to_string();
  for (auto& ids : want) std::sort(ids.begin(), ids.end());
  const bs::TermId object = iri("o");
  struct Expected {
    const char* name;
    const RhiIndex& index;
    bs::TermId key;
    const std::vector<bs::TermId>& ids;
  };
  const Expected expected[] = {
      {"manifest", state->graph_manifest, bs::graph_id_or_default(std::nullopt), want[0]},
      {"object", state->object_index, object, want[0]},
      {"predicate every", state->predicate_index, predicates[0], want[0]},
      {"predicate other", state->predicate_index, predicates[1], want[1]},
      {"predicate few", state->predicate_index, predicates[2], want[2]},
      {"pair every", state->po_index, bs::pair_id128(predicates[0], object), want[0]},
      {"pair other", state->po_index, bs::pair_id128(predicates[1], object), want[1]},
      {"pair few", state->po_index, bs::pair_id128(predicates[2], object), want[2]},
  };
  for (const Expected& e : expected) {
    auto written = run_sync(write_posting_list(std::span<const bs::TermId>(e.ids), store));
    ASSERT_TRUE(written.has_value());
    auto cid = run_sync(e.index.hamt().get(e.key));
    ASSERT_TRUE(cid.has_value()) << e.name;
    EXPECT_EQ(*cid, std::optional<bs::Cid>(written->cid)) << e.name;
  }
}

// A graph of more subjects than a list's head block can hold filter bits for within the
// custodian's limit (524,288 bytes under its default policy, the custody client's 16 bytes of
// sealing included): the load stores every block within it, and the graph's list reads back
// whole from the commit.
TEST_F(BulkLoaderLongListTest, AGraphPastTheBlockLimitIsStoredInBlocksWithinIt) {
  constexpr std::size_t kCustodianBlockLimit = 524'288;
  constexpr std::uint64_t kSubjects = 500'000;
  auto iri = [](const std::string& text) { return bs::iri_id128("http://example.org/" + text); };
  const auto counting = std::make_shared<CountingClient>(client);
  const bs::BlockStore over(counting);
  StorageContext context = new_storage_context(over, hamt::Hamt(over), Dictionary{});
  BulkLoader loader(context);
  const bs::TermId graph = iri("graph");
  for (std::uint64_t n = 0; n < kSubjects; ++n) {
    bs::EncodedQuad quad{iri("s/" + std::to_string(n)), iri("p"), bs::EncodedObject::id(iri("o")),
                         graph};
    ASSERT_TRUE(run_sync(loader.write_quad(std::move(quad))).has_value());
  }
  auto head = run_sync(std::move(loader).commit(context, "load"));
  ASSERT_TRUE(head.has_value()) << head.error().to_string();
  std::size_t largest = 0;
  for (const auto& [cid, n] : counting->puts) largest = std::max(largest, stored(cid).size());
  EXPECT_LE(largest + 16, kCustodianBlockLimit);
  auto state = run_sync(load_state_root(store, *head, false));
  ASSERT_TRUE(state.has_value()) << state.error().to_string();
  const PostingList* members = state->graph_manifest.get_posting_list(graph);
  ASSERT_NE(members, nullptr);
  EXPECT_EQ(members->ids.size(), kSubjects);
  const PostingList* with_p = state->predicate_index.get_posting_list(iri("p"));
  ASSERT_NE(with_p, nullptr);
  EXPECT_EQ(with_p->ids, members->ids);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, BulkLoaderPutTest,
    ::testing::Values(Case{"empty", Start::Empty}, Case{"reopened_lazily", Start::ReopenedLazily},
                      Case{"reopened_whole", Start::ReopenedWhole}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Starts, BulkLoaderSealedPutTest, ::testing::Values(Case{"empty", Start::Empty}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Starts, BulkLoaderTest,
    ::testing::Values(Case{"empty", Start::Empty}, Case{"committed", Start::Committed},
                      Case{"reopened_lazily", Start::ReopenedLazily},
                      Case{"reopened_whole", Start::ReopenedWhole},
                      Case{"uncommitted", Start::Uncommitted}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Starts, BulkLoaderFailureTest,
    ::testing::Values(Case{"empty", Start::Empty}, Case{"reopened_lazily", Start::ReopenedLazily},
                      Case{"uncommitted", Start::Uncommitted}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zinq::storage
