/*
 * Checks the buffering page writer: quads arrive one at a time, gather per subject, and go to
 * pages when a subject reaches its limit, the buffer fills, a checkpoint falls due or finish is
 * called. PageWriterLimits lists these limits in that order: quads per subject, quads in the
 * buffer, writes per checkpoint. A plain writer over a map serves as the reference for the stored
 * pages, and a client that spoils chosen fetches drives checkpoints into failure. Tests that
 * reload call finish, then context_commit, then load_state_root, because quads still in the buffer
 * are not yet in the context's pages.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zinq/blockstore/term_id.hpp>
#include <zinq/core/error/storage_error.hpp>
#include <zinq/storage/context_commit.hpp>
#include <zinq/storage/load_state.hpp>
#include <zinq/storage/page_writer.hpp>
#include <zinq/storage/pipeline_steps.hpp>

#include "memory_store.hpp"

namespace zinq::storage::page_writer_test {
namespace {

using blockstore::EncodedObject;
using blockstore::EncodedQuad;
using blockstore::TermId;
using testing::run_sync;

TermId id_of(const std::string& text) { return blockstore::iri_id128(text); }

// The graph depends on the subject alone, so all quads of a subject lie in one graph, and
// different n give different objects. For example, quad(1, 4) has predicate urn:p:1, object "v4"
// and graph urn:g:1.
EncodedQuad quad(int subject, int n) {
  return EncodedQuad{id_of("urn:s:" + std::to_string(subject)), id_of("urn:p:" + std::to_string(n % 3)),
                     EncodedObject::text("v" + std::to_string(n)),
                     id_of("urn:g:" + std::to_string(subject % 2))};
}

// The subject is left out of the key because callers compare the quads of one subject at a time.
std::set<std::string> keys(const std::vector<EncodedQuad>& quads) {
  std::set<std::string> out;
  for (const auto& q : quads) {
    out.insert(blockstore::term_id_hex(q.predicate) +
               blockstore::term_id_hex(blockstore::term_id128(q.object)) +
               blockstore::term_id_hex(q.graph));
  }
  return out;
}

class PageWriterTest : public testing::MemoryStoreTest {
 protected:
  // The base class is constructed before this member, so its store can be used here.
  StorageContext context = new_storage_context(store, hamt::Hamt(store), Dictionary{});

  // Writes into the fixture's context; a failed assertion ends this helper but not the test that
  // called it.
  void write(PageWriter& writer, EncodedQuad q) {
    auto done = run_sync(writer.write_quad(context, std::move(q)));
    ASSERT_TRUE(done.has_value()) << done.error();
  }
};

TEST_F(PageWriterTest, ASubjectReachingThePageLimitIsWrittenAloneAndAFullBufferWhole) {
  PageWriter writer(PageWriterLimits{4, 6, 1000});
  for (int n = 0; n < 3; ++n) write(writer, quad(1, n));
  write(writer, quad(2, 0));
  EXPECT_EQ(writer.buffered(), 4u);
  // 3 + 1 quads are below both limits, 4 for a subject and 6 for the buffer, so nothing has been
  // stored.
  EXPECT_EQ(context.page_table.entry_count(), 0u);
  // The 4th quad of subject 1 writes its page; subject 2 stays buffered.
  write(writer, quad(1, 3));
  EXPECT_EQ(writer.buffered(), 1u);
  EXPECT_EQ(writer.buffered_subjects(), 1u);
  EXPECT_EQ(context.page_table.entry_count(), 1u);
  // Five more single quads bring the buffer to 6: everything is written.
  for (int s = 3; s < 8; ++s) write(writer, quad(s, 0));
  EXPECT_EQ(writer.buffered(), 0u);
  EXPECT_EQ(writer.buffered_subjects(), 0u);
  // Subjects 1 to 7 each have a page now, subject 1 from its own write and the other six from the
  // full buffer.
  EXPECT_EQ(context.page_table.entry_count(), 7u);
  // 3 + 1 + 1 + 5 writes. Writing pages does not reset this count; only a checkpoint does.
  EXPECT_EQ(writer.writes_since_checkpoint(), 10u);
}

// The writer's buffering, written plainly: a map of per-subject lists, a subject written alone
// when it reaches the limit, the whole map when the buffer is full.
class MapBufferedWriter {
 public:
  explicit MapBufferedWriter(PageWriterLimits limits) : limits_(limits) {}

  // The subject limit is tested before the buffer limit, so a quad that reaches both sends out
  // only its own subject. The comparison with the page writer depends on both using this order.
  void write(StorageContext& context, EncodedQuad q) {
    const TermId subject = q.subject;
    auto& list = buffer_[subject];
    list.push_back(std::move(q));
    ++buffered_;
    if (list.size() >= limits_.subject_quads) {
      // The list lives inside the map entry, so its quads are moved out before erase destroys it,
      // and the count below is taken from the moved vector.
      std::vector<EncodedQuad> quads = std::move(list);
      buffer_.erase(subject);
      buffered_ -= quads.size();
      ASSERT_TRUE(run_sync(write_subject_page(context, subject, std::move(quads))).has_value());
    } else if (buffered_ >= limits_.buffer_quads) {
      finish(context);
    }
  }

  // Sends the whole buffer as one batch and leaves an empty map behind, so the writer can go on
  // after a full buffer as well as end here.
  void finish(StorageContext& context) {
    ASSERT_TRUE(run_sync(update_pages_for_batch(context, std::exchange(buffer_, {}))).has_value());
    buffered_ = 0;
  }

 private:
  PageWriterLimits limits_;
  SubjectBatch buffer_;
  // Equals the total length of the lists in buffer_ between writes.
  std::uint64_t buffered_ = 0;
};

// The same writes through the page writer and through the plain map-buffered one store the
// same pages, in the same order, and give every subject the same page: subjects written in
// runs, interleaved at random (a subject reaching its limit while other subjects' quads lie
// between its own), coming back after being written, with full buffers and without.
TEST_F(PageWriterTest, StoresThePagesOfAPlainMapBufferedWriter) {
  struct Case {
    const char* name;
    PageWriterLimits limits;
    int quads;
    int subjects;
    int run_length;  // consecutive quads of one subject; 0 for a random subject each time
  };
  // The checkpoint limit is the largest 64-bit value, so no checkpoint comes between the writes;
  // the reference writer has none to match. Where the buffer limit exceeds the number of quads,
  // whatever has not reached the subject limit waits for finish.
  const Case cases[] = {
      {"runs, one batch", {kPageMaxQuads, 2'000'000, ~0ULL}, 3'000, 400, 7},
      // Subjects of 6 quads (a few of 12) fill pages of kPageMaxQuads exactly.
      {"pages filled to the limit", {kPageMaxQuads, 2'000'000, ~0ULL}, 12'000, 4'000, 6},
      {"runs, full buffers", {kPageMaxQuads, 500, ~0ULL}, 3'000, 400, 7},
      {"long runs over the subject limit", {16, 1'000, ~0ULL}, 3'000, 60, 50},
      {"interleaved, subjects written alone", {8, 1'000'000, ~0ULL}, 12'000, 40, 0},
      {"interleaved, both limits", {8, 200, ~0ULL}, 6'000, 60, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reference gets a store of its own, so that its blocks do not mix with those of the
    // writer under test.
    auto plain_client = std::make_shared<blockstore::MemoryCustodyClient>();
    const blockstore::BlockStore plain_store{plain_client};
    StorageContext plain = new_storage_context(plain_store, hamt::Hamt(plain_store), Dictionary{});
    StorageContext tested = new_storage_context(store, hamt::Hamt(store), Dictionary{});
    MapBufferedWriter reference(c.limits);
    PageWriter writer(c.limits);
    // The fixed seed gives the same sequence of subjects on each run, so a failure can be
    // repeated.
    std::mt19937 random(7);
    int subject = 0;
    for (int n = 0; n < c.quads; ++n) {
      // The zero test comes first, which keeps the remainder from dividing by zero. With a run
      // length of 7 a new subject is drawn at n = 0, 7, 14 and so on; the same one may be drawn
      // again, which gives a longer run or a later return.
      if (c.run_length == 0 || n % c.run_length == 0) {
        subject = static_cast<int>(random() % c.subjects);
      }
      reference.write(plain, quad(subject, n));
      ASSERT_TRUE(run_sync(writer.write_quad(tested, quad(subject, n))).has_value());
    }
    reference.finish(plain);
    ASSERT_TRUE(run_sync(std::move(writer).finish(tested)).has_value());
    // Compares the Cids one by one, so both the pages and the order in which they were written
    // must agree.
    EXPECT_EQ(tested.changed_blocks, plain.changed_blocks);
    for (int s = 0; s < c.subjects; ++s) {
      const TermId id = id_of("urn:s:" + std::to_string(s));
      auto expected = run_sync(plain.page_table.get(id));
      auto got = run_sync(tested.page_table.get(id));
      ASSERT_TRUE(expected.has_value() && got.has_value());
      // Compares the optionals, so a subject that was never drawn must be absent from both tables.
      // This does occur: 12'000 quads in runs of 6 make 2'000 draws, too few to reach all 4'000
      // subjects.
      EXPECT_EQ(*got, *expected) << "subject " << s;
    }
  }
}

// The 60 writes go round 11 subjects, so 25 writes bring a subject at most 3 quads and neither the
// limit of 5 nor that of 40 is reached. Pages are therefore written by the checkpoints after
// writes 25 and 50 and by finish, and each subject's page is extended after a checkpoint at least
// once.
TEST_F(PageWriterTest, CheckpointedLoadReloadsWithEverySubjectsQuads) {
  PageWriter writer(PageWriterLimits{5, 40, 25});
  std::map<int, std::vector<EncodedQuad>> input;
  for (int n = 0; n < 60; ++n) {
    // 7 and 11 share no factor, so any 11 writes in a row touch all 11 subjects.
    const int subject = (n * 7) % 11;
    EncodedQuad q = quad(subject, n);
    input[subject].push_back(q);
    write(writer, q);
    if (n == 24) {
      // The 25th write checkpointed: the manifest is complete in memory, the others lazy.
      EXPECT_TRUE(context.head.has_value());
      EXPECT_EQ(writer.writes_since_checkpoint(), 0u);
      EXPECT_EQ(writer.buffered_subjects(), 0u);
      EXPECT_FALSE(context.graph_manifest.lazy());
      EXPECT_FALSE(context.graph_manifest.postings().empty());
      EXPECT_TRUE(context.predicate_index.lazy());
    }
  }
  // The last 10 quads came after the second checkpoint and are still buffered; without this they
  // would be missing from the commit.
  ASSERT_TRUE(run_sync(std::move(writer).finish(context)).has_value());
  auto head = run_sync(context_commit(context, "load"));
  ASSERT_TRUE(head.has_value()) << head.error().to_string();

  auto reloaded = run_sync(load_state_root(store, *head, false));
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error().to_string();
  EXPECT_EQ(reloaded->page_table.entry_count(), input.size());
  PostingIds all;
  for (const auto& [subject, quads] : input) {
    SubjectQuadMap map;
    const TermId id = id_of("urn:s:" + std::to_string(subject));
    ASSERT_TRUE(run_sync(load_subject_quads_cached(id, *reloaded, map)).has_value());
    EXPECT_EQ(keys(map[id]), keys(quads)) << "subject " << subject;
  }
  for (int g = 0; g < 2; ++g) {
    const PostingList* list = reloaded->graph_manifest.get_posting_list(id_of("urn:g:" + std::to_string(g)));
    ASSERT_NE(list, nullptr);
    for (const TermId& id : list->ids) all.insert(id);
  }
  // Even subjects are in graph 0 and odd ones in graph 1, so the two lists together, 6 + 5, must
  // give all 11.
  EXPECT_EQ(all.size(), input.size());
}

// The third write makes a checkpoint due while puts fail. The error then comes from storing the
// buffered pages, before any commit.
TEST_F(PageWriterTest, AFailedCheckpointPoisonsTheContextAndIsRetriedOnTheNextWrite) {
  PageWriter writer(PageWriterLimits{100, 100, 3});
  write(writer, quad(1, 0));
  write(writer, quad(2, 0));
  client->fail_puts_after(0);
  auto failed = run_sync(writer.write_quad(context, quad(3, 0)));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("page write: ")) << failed.error();
  EXPECT_TRUE(context.poisoned());
  client->clear_faults();
  // Puts work again, but the context stays poisoned, so the checkpoint is tried and refused.
  auto again = run_sync(writer.write_quad(context, quad(4, 0)));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().starts_with("checkpoint failed: ")) << again.error();
  // Writes whose checkpoint failed are counted too, and the count is not reset, which is why the
  // next write tries the checkpoint again.
  EXPECT_EQ(writer.writes_since_checkpoint(), 4u);
}

TEST_F(PageWriterTest, FinishingAnEmptyWriterStoresNothing) {
  PageWriter writer;
  // Taken after the fixture has built the context, so only puts made by finish could change it.
  const std::size_t puts = client->put_calls();
  ASSERT_TRUE(run_sync(std::move(writer).finish(context)).has_value());
  EXPECT_EQ(client->put_calls(), puts);
}

// A custody client over a memory store that spoils the fetches of blocks beginning with a
// chosen prefix ("{" for commit records, "HAMR" for HAMT roots): they fail, come back missing,
// or come back as bytes that are not what was stored.
class SpoilingClient final : public blockstore::CustodyClient {
 public:
  enum class Fault { None, Fail, Missing, Garbage };

  explicit SpoilingClient(std::shared_ptr<blockstore::MemoryCustodyClient> inner)
      : inner_(std::move(inner)) {}

  // Applies to fetches from now on until the next call. Fault::None switches spoiling off whatever
  // the prefix is.
  void spoil(std::string prefix, Fault fault) {
    prefix_ = std::move(prefix);
    fault_ = fault;
  }

  // The block is fetched from the inner client first, because the prefix is matched against its
  // stored bytes.
  asio::awaitable<blockstore::BlockResult<std::optional<blockstore::SharedBytes>>> get_block(
      blockstore::Cid cid) override {
    auto got = co_await inner_->get_block(cid);
    // A fetch that already failed or found nothing is passed on as it is; there are no bytes to
    // match.
    if (fault_ == Fault::None || !got || !*got) co_return got;
    // The three steps go through the result, the optional and the shared pointer to the bytes.
    const blockstore::Bytes& bytes = ***got;
    if (!std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())
             .starts_with(prefix_)) {
      co_return got;
    }
    switch (fault_) {
      case Fault::Fail:
        co_return std::unexpected(core::StorageError(core::StorageError::Read{"spoiled"}));
      case Fault::Missing:
        // A missing block is a successful fetch with an empty optional, unlike the error of the
        // case above.
        co_return std::optional<blockstore::SharedBytes>{};
      default:
        // Garbage is the block cut to its first byte: the fetch succeeds and the decoding has to
        // fail. The prefixes used with a fault are not empty, so a matching block has that byte.
        co_return std::optional<blockstore::SharedBytes>{
            blockstore::share_bytes(blockstore::Bytes(bytes.begin(), bytes.begin() + 1))};
    }
  }

  // Writes are passed through untouched, so a checkpoint can store everything and fail only on
  // reading.
  asio::awaitable<blockstore::BlockResult<blockstore::Cid>> put_block(
      std::span<const std::uint8_t> bytes) override {
    co_return co_await inner_->put_block(bytes);
  }

 private:
  std::shared_ptr<blockstore::MemoryCustodyClient> inner_;
  std::string prefix_;
  Fault fault_ = Fault::None;
};

// Builds its own store instead of using the fixture's, since the spoiling client has to sit
// between the store and the memory.
TEST(PageWriterCheckpoint, AFailingFetchOrDecodeInsideTheCheckpointPoisonsTheContext) {
  using Fault = SpoilingClient::Fault;
  struct Case {
    const char* prefix;
    Fault fault;
    // Null means that the checkpoint is expected to succeed despite the fault.
    const char* expected;  // the start of the error text
  };
  const Case cases[] = {
      // The checkpoint keeps the roots it wrote and never reads its commit record back, so a
      // record that cannot be fetched or decoded does not stop it.
      {"{", Fault::Fail, nullptr},
      {"{", Fault::Missing, nullptr},
      {"{", Fault::Garbage, nullptr},
      {"HAMR", Fault::Fail, "checkpoint failed: block store read error: spoiled"},
      {"HAMR", Fault::Missing, "checkpoint failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " fault " + std::to_string(static_cast<int>(c.fault)));
    auto memory = std::make_shared<blockstore::MemoryCustodyClient>();
    auto spoiling = std::make_shared<SpoilingClient>(memory);
    const blockstore::BlockStore store{spoiling};
    StorageContext context = new_storage_context(store, hamt::Hamt(store), Dictionary{});
    PageWriter writer(PageWriterLimits{100, 100, 3});
    ASSERT_TRUE(run_sync(writer.write_quad(context, quad(1, 0))).has_value());
    ASSERT_TRUE(run_sync(writer.write_quad(context, quad(2, 0))).has_value());
    // Switched on after two writes, so that the fault meets only the checkpoint made due by the
    // third.
    spoiling->spoil(c.prefix, c.fault);
    auto failed = run_sync(writer.write_quad(context, quad(3, 0)));
    if (c.expected == nullptr) {
      EXPECT_TRUE(failed.has_value()) << failed.error();
      EXPECT_FALSE(context.poisoned());
      // A count of zero shows that the checkpoint ran to its end, not merely that no error came
      // back.
      EXPECT_EQ(writer.writes_since_checkpoint(), 0u);
      continue;
    }
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().starts_with(c.expected)) << failed.error();
    EXPECT_TRUE(context.poisoned());
    // The count stays at 3, so a checkpoint is still due at the next write.
    EXPECT_EQ(writer.writes_since_checkpoint(), 3u);
    // The pages were written before the fetch failed, so the buffer is empty although the
    // checkpoint did not finish.
    EXPECT_EQ(writer.buffered_subjects(), 0u);
    // The commit itself was stored before the fetch failed.
    EXPECT_TRUE(context.head.has_value());
    // A poisoned context refuses the next checkpoint's commit even once fetches work again.
    spoiling->spoil("", Fault::None);
    auto again = run_sync(writer.write_quad(context, quad(4, 0)));
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().starts_with("checkpoint failed: ")) << again.error();
  }
}

// With the predicate index switched off there is no root to reopen it from after a checkpoint,
// while the other indexes do have one. The 10 writes cross checkpoints after the 4th and 8th, and
// finish writes the last two.
TEST_F(PageWriterTest, ACheckpointWithoutAPredicateIndexRootReopensAnEmptyOne) {
  // Set before the first write, so no quad reaches the predicate index.
  context.profile.predicate_index = false;
  PageWriter writer(PageWriterLimits{100, 100, 4});
  std::map<int, std::vector<EncodedQuad>> input;
  for (int n = 0; n < 10; ++n) {
    EncodedQuad q = quad(n % 3, n);
    input[n % 3].push_back(q);
    write(writer, q);
    if (n == 3) {
      EXPECT_EQ(writer.writes_since_checkpoint(), 0u);
      // Not lazy, because there is nothing stored to load later; the object index below is lazy
      // since its root was stored.
      EXPECT_FALSE(context.predicate_index.lazy());
      EXPECT_TRUE(context.predicate_index.postings().empty());
      EXPECT_EQ(context.predicate_index.hamt().entry_count(), 0u);
      EXPECT_TRUE(context.object_index.lazy());
    }
  }
  ASSERT_TRUE(run_sync(std::move(writer).finish(context)).has_value());
  EXPECT_TRUE(context.predicate_index.postings().empty());
  auto head = run_sync(context_commit(context, "load"));
  ASSERT_TRUE(head.has_value()) << head.error().to_string();
  auto reloaded = run_sync(load_state_root(store, *head, false));
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error().to_string();
  EXPECT_EQ(reloaded->predicate_index.hamt().entry_count(), 0u);
  // Shows that the empty predicate index comes from the flag and not from a commit that lost its
  // indexes.
  EXPECT_GT(reloaded->object_index.hamt().entry_count(), 0u);
  for (const auto& [subject, quads] : input) {
    SubjectQuadMap map;
    const TermId id = id_of("urn:s:" + std::to_string(subject));
    ASSERT_TRUE(run_sync(load_subject_quads_cached(id, *reloaded, map)).has_value());
    EXPECT_EQ(keys(map[id]), keys(quads)) << "subject " << subject;
  }
}

// Calls checkpoint directly on a context without quads, so all four indexes have to be reopened
// without entries. The writes that follow show that the context can still be written to and
// committed.
TEST_F(PageWriterTest, ACheckpointOfAnEmptyStateReopensEmptyIndexes) {
  auto committed = run_sync(checkpoint(context, "checkpoint"));
  ASSERT_TRUE(committed.has_value()) << committed.error().to_string();
  // The context takes the new commit as its head, the same id that the caller receives.
  EXPECT_EQ(context.head, *committed);
  for (const RhiIndex* index : {&context.predicate_index, &context.object_index,
                                &context.graph_manifest, &context.po_index}) {
    EXPECT_TRUE(index->postings().empty());
    EXPECT_EQ(index->hamt().entry_count(), 0u);
  }
  PageWriter writer;
  write(writer, quad(1, 0));
  ASSERT_TRUE(run_sync(std::move(writer).finish(context)).has_value());
  EXPECT_EQ(context.page_table.entry_count(), 1u);
  EXPECT_TRUE(run_sync(context_commit(context, "after")).has_value());
}

// A workspace's node cache survives checkpoints in all four indexes, stored or empty.
TEST_F(PageWriterTest, ACheckpointKeepsTheWorkspaceNodeCache) {
  auto cache = std::make_shared<hamt::NodeCache>();
  // Replaces the fixture's context, whose Hamt was built without this cache.
  context = new_storage_context(store, hamt::Hamt(store, cache), Dictionary{});
  // Leaves one index without entries, so that both ways of reopening, from a stored root and
  // empty, are covered.
  context.profile.predicate_index = false;
  PageWriter writer(PageWriterLimits{100, 100, 40});
  // 80 writes with a checkpoint every 40 end exactly on the second checkpoint, so the indexes
  // examined below are freshly reopened ones.
  for (int n = 0; n < 80; ++n) write(writer, quad(n, n));
  for (const RhiIndex* index : {&context.predicate_index, &context.object_index,
                                &context.graph_manifest, &context.po_index}) {
    // Compares shared pointers, so it must be the very same cache object, not one like it.
    EXPECT_EQ(index->hamt().cache(), cache);
  }
  EXPECT_EQ(context.predicate_index.hamt().entry_count(), 0u);
  EXPECT_GT(context.object_index.hamt().entry_count(), 0u);
}

}  // namespace
}  // namespace zinq::storage::page_writer_test
