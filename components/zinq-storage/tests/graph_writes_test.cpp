// Graph writes against a model: random sequences of inserts, deletes and graph clears run on a
// context and on a plain quad set; after every step, and after a commit and a lazy reopen, the
// pages hold exactly the model's quads and every index key lists exactly the subjects whose
// quads use it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <zinq/blockstore/quad_block.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/storage/commit_record.hpp>
#include <zinq/storage/context_commit.hpp>
#include <zinq/storage/graph_writes.hpp>
#include <zinq/storage/load_state.hpp>
#include <zinq/storage/pipeline_steps.hpp>

#include "memory_store.hpp"

namespace zinq::storage::graph_writes_test {
namespace {

using blockstore::EncodedObject;
using blockstore::EncodedQuad;
using blockstore::TermId;
using testing::run_sync;

TermId id_of(const std::string& text) { return blockstore::iri_id128(text); }
const TermId kDefault = id_of(std::string(blockstore::kDefaultGraphIri));

struct QuadLess {
  bool operator()(const EncodedQuad& a, const EncodedQuad& b) const {
    auto key = [](const EncodedQuad& q) {
      return blockstore::term_id_hex(q.subject) + blockstore::term_id_hex(q.predicate) +
             blockstore::term_id_hex(blockstore::term_id128(q.object)) +
             std::to_string(q.object.as_text() != nullptr) + blockstore::term_id_hex(q.graph);
    };
    return key(a) < key(b);
  }
};
using Model = std::set<EncodedQuad, QuadLess>;
using KeyMap = std::map<TermId, std::set<TermId>>;

// Small domains, so that subjects share keys and deletes meet quads that are there.
EncodedQuad random_quad(std::mt19937& rng) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const int o = pick(4);
  // The same term as an id and as text: two different quads.
  EncodedObject object = o < 2 ? EncodedObject::id(id_of("urn:o:" + std::to_string(o)))
                               : EncodedObject::text("urn:o:" + std::to_string(o - 2));
  const int g = pick(3);
  return EncodedQuad{id_of("urn:s:" + std::to_string(pick(5))),
                     id_of("urn:p:" + std::to_string(pick(3))), std::move(object),
                     g == 0 ? kDefault : id_of("urn:g:" + std::to_string(g))};
}

class GraphWritesTest : public testing::MemoryStoreTest {
 protected:
  StorageContext context = new_storage_context(store, hamt::Hamt(store), Dictionary{});
  Model model;

  void insert(std::vector<EncodedQuad> quads) {
    auto done = run_sync(insert_quads(context, quads));
    ASSERT_TRUE(done.has_value()) << done.error();
    model.insert(quads.begin(), quads.end());
  }
  void remove(std::vector<EncodedQuad> quads) {
    auto done = run_sync(delete_quads(context, quads));
    ASSERT_TRUE(done.has_value()) << done.error();
    for (const auto& q : quads) model.erase(q);
  }

  // Pages and index lists against the model.
  void check(const std::string& when) {
    SCOPED_TRACE(when);
    std::map<TermId, std::set<EncodedQuad, QuadLess>> expected_pages;
    KeyMap predicates, objects, graphs, pairs;
    for (const EncodedQuad& q : model) {
      const TermId object = blockstore::term_id128(q.object);
      expected_pages[q.subject].insert(q);
      predicates[q.predicate].insert(q.subject);
      objects[object].insert(q.subject);
      graphs[q.graph].insert(q.subject);
      pairs[blockstore::pair_id128(q.predicate, object)].insert(q.subject);
    }
    auto entries = run_sync(context.page_table.entries()).value();
    std::map<TermId, std::set<EncodedQuad, QuadLess>> pages;
    for (const auto& [subject, page] : entries) {
      auto parsed = blockstore::parse_block(**run_sync(store.get(page)).value()).value();
      auto view = blockstore::subject_block_entries(parsed, subject);
      ASSERT_TRUE(view.has_value());
      auto quads = blockstore::decode_block_quads(*view);
      pages[subject].insert(quads.begin(), quads.end());
      EXPECT_EQ(quads.size(), pages[subject].size()) << "a page holds a quad twice";
    }
    EXPECT_EQ(pages, expected_pages);
    auto lists = [](const RhiIndex& index) {
      KeyMap out;
      for (const auto& [key, list] : index.postings()) {
        if (!list.ids.empty()) out[key] = std::set<TermId>(list.ids.begin(), list.ids.end());
      }
      return out;
    };
    EXPECT_EQ(lists(context.predicate_index), predicates);
    EXPECT_EQ(lists(context.object_index), objects);
    EXPECT_EQ(lists(context.graph_manifest), graphs);
    EXPECT_EQ(lists(context.po_index), pairs);
  }

  void commit_and_reopen_lazily() {
    auto head = run_sync(context_commit(context, "step"));
    ASSERT_TRUE(head.has_value()) << head.error().to_string();
    context = run_sync(load_state_root(store, *head, true)).value();
  }
  void complete() { ASSERT_TRUE(run_sync(ensure_indexes_loaded(context)).has_value()); }
};

TEST_F(GraphWritesTest, RandomSequencesKeepPagesAndIndexesEqualToTheModel) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    context = new_storage_context(store, hamt::Hamt(store), Dictionary{});
    model.clear();
    for (int step = 0; step < 40; ++step) {
      const unsigned op = rng() % 10;
      std::vector<EncodedQuad> batch;
      for (unsigned i = rng() % 6; i > 0; --i) batch.push_back(random_quad(rng));
      if (op < 4) {
        insert(batch);
      } else if (op < 7) {
        // Deletes mix quads that are stored with quads that are not.
        if (!model.empty() && rng() % 2 == 0) {
          auto it = model.begin();
          std::advance(it, rng() % model.size());
          batch.push_back(*it);
        }
        remove(batch);
      } else if (op == 7) {
        const int g = static_cast<int>(rng() % 3);
        const TermId graph = g == 0 ? kDefault : id_of("urn:g:" + std::to_string(g));
        ASSERT_TRUE(run_sync(clear_graph(context, graph)).has_value());
        std::erase_if(model, [&](const EncodedQuad& q) { return q.graph == graph; });
      } else if (op == 8) {
        auto done = run_sync(clear_graphs_where(
            context, [](const TermId& graph) { return graph == kDefault; }));
        ASSERT_TRUE(done.has_value()) << done.error();
        std::erase_if(model, [](const EncodedQuad& q) { return q.graph != kDefault; });
      } else {
        // Later steps run on lazily opened indexes: the first removal completes them.
        commit_and_reopen_lazily();
        continue;
      }
      if (context.predicate_index.lazy()) complete();
      check("seed " + std::to_string(seed) + " step " + std::to_string(step));
    }
    commit_and_reopen_lazily();
    complete();
    check("reopened");
  }
}

// Inserts of many quads at once, a subject's given out of order and some twice, into pages
// that hold some of them already: each quad is stored once and every key lists its subjects.
TEST_F(GraphWritesTest, LargeInsertsWithRepeatsStoreEachQuadOnce) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    context = new_storage_context(store, hamt::Hamt(store), Dictionary{});
    model.clear();
    for (int step = 0; step < 6; ++step) {
      std::vector<EncodedQuad> batch;
      for (unsigned i = 20 + rng() % 60; i > 0; --i) {
        batch.push_back(random_quad(rng));
        if (rng() % 4 == 0) batch.push_back(batch[rng() % batch.size()]);
      }
      insert(batch);
      check("step " + std::to_string(step));
      // Readers decode each distinct quad once, so the records are counted in the blocks: an
      // insert writes each subject's page as a block of its own.
      const auto entries = run_sync(context.page_table.entries()).value();
      for (const auto& [subject, page] : entries) {
        auto parsed = blockstore::parse_block(**run_sync(store.get(page)).value()).value();
        EXPECT_EQ(parsed.quad_count,
                  static_cast<std::size_t>(std::count_if(
                      model.begin(), model.end(),
                      [&](const EncodedQuad& q) { return q.subject == subject; })))
            << "a page holds a quad twice";
      }
    }
    commit_and_reopen_lazily();
    complete();
    check("reopened");
  }
}

// A modify against a twin context running the delete and then the insert: the same pages,
// the same lists and the same keys left to write, and both equal to the model; some steps
// run on lazily reopened indexes, and some with pages a reader has just cached (which the
// writes may use, and must not leave behind stale).
TEST_F(GraphWritesTest, ModifyLeavesWhatADeleteThenAnInsertLeave) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    context = new_storage_context(store, hamt::Hamt(store), Dictionary{});
    StorageContext twin = new_storage_context(store, hamt::Hamt(store), Dictionary{});
    model.clear();
    for (int step = 0; step < 40; ++step) {
      const std::string when = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      if (rng() % 8 == 0) {
        commit_and_reopen_lazily();
        auto head = run_sync(context_commit(twin, "step"));
        ASSERT_TRUE(head.has_value()) << head.error().to_string();
        twin = run_sync(load_state_root(store, *head, true)).value();
        continue;
      }
      std::vector<EncodedQuad> deletions;
      std::vector<EncodedQuad> insertions;
      // Now and then batches large enough that one subject gets many quads of each.
      const unsigned most = rng() % 6 == 0 ? 120 : 5;
      for (unsigned i = rng() % most; i > 0; --i) deletions.push_back(random_quad(rng));
      for (unsigned i = rng() % most; i > 0; --i) insertions.push_back(random_quad(rng));
      if (!model.empty() && rng() % 2 == 0) {
        auto it = model.begin();
        std::advance(it, rng() % model.size());
        deletions.push_back(*it);
        // Sometimes the same quad deleted and inserted: it stays.
        if (rng() % 2 == 0) insertions.push_back(*it);
      }
      // A reader's pass first, as a WHERE makes: every subject, or a few, or none.
      const unsigned warm = rng() % 3;
      for (int s = 0; s < 5; ++s) {
        if (warm == 0 || (warm == 1 && rng() % 2 == 0)) continue;
        SubjectQuadMap read;
        ASSERT_TRUE(
            run_sync(load_subject_quads_cached(id_of("urn:s:" + std::to_string(s)), context, read))
                .has_value());
      }
      auto done = run_sync(modify_quads(context, deletions, insertions));
      ASSERT_TRUE(done.has_value()) << done.error();
      ASSERT_TRUE(run_sync(delete_quads(twin, deletions)).has_value());
      ASSERT_TRUE(run_sync(insert_quads(twin, insertions)).has_value());
      for (const auto& q : deletions) model.erase(q);
      model.insert(insertions.begin(), insertions.end());
      // A cached read after the writes answers with the model's quads.
      for (int s = 0; s < 5; ++s) {
        const TermId subject = id_of("urn:s:" + std::to_string(s));
        SubjectQuadMap read;
        ASSERT_TRUE(run_sync(load_subject_quads_cached(subject, context, read)).has_value());
        const Model got(read[subject].begin(), read[subject].end());
        Model expected;
        for (const auto& q : model) {
          if (q.subject == subject) expected.insert(q);
        }
        EXPECT_EQ(got, expected) << when << " subject " << s;
      }

      EXPECT_EQ(run_sync(context.page_table.entries()).value().size(),
                run_sync(twin.page_table.entries()).value().size())
          << when;
      const RhiIndex* ours[] = {&context.predicate_index, &context.object_index,
                                &context.graph_manifest, &context.po_index};
      const RhiIndex* theirs[] = {&twin.predicate_index, &twin.object_index, &twin.graph_manifest,
                                  &twin.po_index};
      for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ours[i]->dirty(), theirs[i]->dirty()) << when << " index " << i;
        EXPECT_EQ(ours[i]->needs_merge(), theirs[i]->needs_merge()) << when << " index " << i;
        EXPECT_EQ(ours[i]->lazy(), theirs[i]->lazy()) << when << " index " << i;
      }
      if (context.predicate_index.lazy()) {
        complete();
        ASSERT_TRUE(run_sync(ensure_indexes_loaded(twin)).has_value());
      }
      check(when);
      for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ours[i]->postings(), theirs[i]->postings()) << when << " index " << i;
      }
    }
  }
}

// Writes of thousands of subjects, which store their pages in several batches, encoded in parts,
// and make their removals from the indexes side by side: on a fork of a stored state, a rewrite
// of every subject's quad (most of their pages cached by a reader first, so that their new pages
// are worked out in parts side by side, the others read from the blocks between them), then
// deletes that empty a third of the pages, each leave the model.
TEST_F(GraphWritesTest, WritesOfThousandsOfSubjectsLeaveTheModel) {
  constexpr int kSubjects = 5000;
  auto subject = [](int s) { return id_of("urn:many:s" + std::to_string(s)); };
  const TermId p0 = id_of("urn:many:p0");
  const TermId p1 = id_of("urn:many:p1");
  std::vector<EncodedQuad> initial;
  for (int s = 0; s < kSubjects; ++s) {
    initial.push_back({subject(s), p0, EncodedObject::text("v" + std::to_string(s)), kDefault});
    initial.push_back({subject(s), p1, EncodedObject::id(subject((s + 1) % kSubjects)), kDefault});
  }
  insert(initial);
  auto head = run_sync(context_commit(context, "initial"));
  ASSERT_TRUE(head.has_value()) << head.error().to_string();
  const StorageContext stored = run_sync(load_state_root(store, *head, false)).value();
  context = fork_storage_context(stored);

  std::vector<EncodedQuad> deletions, insertions;
  for (int s = 0; s < kSubjects; ++s) {
    deletions.push_back({subject(s), p0, EncodedObject::text("v" + std::to_string(s)), kDefault});
    insertions.push_back({subject(s), p0, EncodedObject::text("rewritten"), kDefault});
  }
  for (int s = 0; s < kSubjects; ++s) {
    if (s % 7 == 0) continue;
    SubjectQuadMap read;
    ASSERT_TRUE(run_sync(load_subject_quads_cached(subject(s), context, read)).has_value());
  }
  auto done = run_sync(modify_quads(context, deletions, insertions));
  ASSERT_TRUE(done.has_value()) << done.error();
  for (const auto& q : deletions) model.erase(q);
  model.insert(insertions.begin(), insertions.end());
  check("rewritten");

  std::vector<EncodedQuad> emptied;
  for (int s = 0; s < kSubjects; s += 3) {
    emptied.push_back({subject(s), p0, EncodedObject::text("rewritten"), kDefault});
    emptied.push_back({subject(s), p1, EncodedObject::id(subject((s + 1) % kSubjects)), kDefault});
  }
  remove(emptied);
  check("emptied");
  commit_and_reopen_lazily();
  complete();
  check("reopened");
}

// A write of several page batches (stored behind the write, a few at once) whose puts start
// failing at any point: it fails, and so does its commit when the puts fail there; the state it
// was forked from is as it was, and the same write on a new fork, the store healed, leaves the
// model, committed and reopened too.
TEST_F(GraphWritesTest, AWriteOfManyBatchesFailingAtAnyPutFailsAndItsRetryLeavesTheModel) {
  constexpr int kSubjects = 7000;
  auto subject = [](int s) { return id_of("urn:fail:s" + std::to_string(s)); };
  const TermId p0 = id_of("urn:fail:p0");
  std::vector<EncodedQuad> initial, deletions, insertions;
  for (int s = 0; s < kSubjects; ++s) {
    initial.push_back({subject(s), p0, EncodedObject::text("v" + std::to_string(s)), kDefault});
    deletions.push_back(initial.back());
    insertions.push_back({subject(s), p0, EncodedObject::text("w" + std::to_string(s % 7)), kDefault});
  }
  insert(initial);
  auto head = run_sync(context_commit(context, "initial"));
  ASSERT_TRUE(head.has_value()) << head.error().to_string();
  const StorageContext stored = run_sync(load_state_root(store, *head, false)).value();
  // Puts of the first batches, of batches in flight together, and of the last one.
  for (const std::size_t k : {0u, 1u, 2047u, 2048u, 2049u, 4100u, 6143u, 6144u, 6999u}) {
    SCOPED_TRACE("puts before the failure: " + std::to_string(k));
    client->fail_puts_after(k);
    StorageContext fork = fork_storage_context(stored);
    auto failed = run_sync(modify_quads(fork, deletions, insertions));
    EXPECT_FALSE(failed.has_value());
    client->clear_faults();
  }
  // Its commit, whose page table is stored beside the indexes, failing likewise: after none,
  // some or all but one of the puts a commit of it makes.
  std::size_t commit_puts = 0;
  {
    StorageContext fork = fork_storage_context(stored);
    ASSERT_TRUE(run_sync(modify_quads(fork, deletions, insertions)).has_value());
    const std::size_t before = client->put_calls();
    ASSERT_TRUE(run_sync(context_commit(fork, "counted")).has_value());
    commit_puts = client->put_calls() - before;
  }
  ASSERT_GT(commit_puts, 8u);
  for (const std::size_t k : {std::size_t{0}, std::size_t{1}, commit_puts / 4, commit_puts / 2,
                              commit_puts - 1}) {
    SCOPED_TRACE("commit puts before the failure: " + std::to_string(k));
    StorageContext fork = fork_storage_context(stored);
    ASSERT_TRUE(run_sync(modify_quads(fork, deletions, insertions)).has_value());
    client->fail_puts_after(k);
    EXPECT_FALSE(run_sync(context_commit(fork, "fails")).has_value());
    EXPECT_TRUE(fork.poisoned());
    client->clear_faults();
  }
  context = fork_storage_context(stored);
  auto done = run_sync(modify_quads(context, deletions, insertions));
  ASSERT_TRUE(done.has_value()) << done.error();
  for (const auto& q : deletions) model.erase(q);
  model.insert(insertions.begin(), insertions.end());
  check("retried");
  commit_and_reopen_lazily();
  complete();
  check("retried, committed and reopened");
  context = fork_storage_context(stored);
  for (const auto& q : insertions) model.erase(q);
  model.insert(deletions.begin(), deletions.end());
  check("the state forked from");
}

// The blocks a commit of graph writes lists, and the roots it names, pinned as the writer
// produced them before its pages were stored in batches and its lists' filters reused: lists
// of many subjects (chunked, with filters) rewritten in place, emptied pages and keys, new
// subjects; on a reloaded state, on a fork of it and on the fork's fork, as updates run.
TEST_F(GraphWritesTest, CommitsOfLargeRewritesNameTheBlocksTheyAlwaysNamed) {
  constexpr int kSubjects = 700;
  auto subject = [](int s) { return id_of("urn:big:s" + std::to_string(s)); };
  auto predicate = [](int p) { return id_of("urn:big:p" + std::to_string(p)); };
  std::vector<EncodedQuad> initial;
  for (int s = 0; s < kSubjects; ++s) {
    for (int p = 0; p < 3; ++p) {
      initial.push_back({subject(s), predicate(p),
                         EncodedObject::text("v" + std::to_string(s * 3 + p)), kDefault});
    }
  }
  insert(initial);
  // What a commit names, with the time it was made left out.
  auto commit_digest = [&](StorageContext& on) {
    auto head = run_sync(context_commit(on, "step"));
    EXPECT_TRUE(head.has_value()) << head.error().to_string();
    const Commit commit = read_commit_json(stored(*head)).value();
    std::string text;
    for (const auto& root : {std::optional(commit.root.page_table), commit.root.dictionary,
                             commit.root.predicate_index, commit.root.object_index,
                             commit.root.graph_manifest, commit.root.po_index}) {
      text += root ? blockstore::cid_hex(*root) : "-";
      text += "\n";
    }
    for (const auto& [first, cid] : commit.changed_blocks) text += blockstore::cid_hex(cid);
    return std::pair(*head, blockstore::cid_hex(blockstore::cid_of(
                                std::span(reinterpret_cast<const std::uint8_t*>(text.data()),
                                          text.size()))));
  };
  std::vector<std::string> digests;
  auto [head, first] = commit_digest(context);
  digests.push_back(first);
  for (const bool lazy : {false, true}) {
    StorageContext loaded = run_sync(load_state_root(store, head, lazy)).value();
    StorageContext fork = fork_storage_context(loaded);
    // Every subject's p0 rewritten: the p0 and graph lists keep their ids.
    std::vector<EncodedQuad> deletions, insertions;
    for (int s = 0; s < kSubjects; ++s) {
      deletions.push_back({subject(s), predicate(0), EncodedObject::text("v" + std::to_string(s * 3)),
                           kDefault});
      insertions.push_back({subject(s), predicate(0), EncodedObject::text("rewritten"), kDefault});
    }
    ASSERT_TRUE(run_sync(modify_quads(fork, deletions, insertions)).has_value());
    digests.push_back(commit_digest(fork).second);
    // Some subjects emptied, others added, on a fork of the fork.
    StorageContext again = fork_storage_context(fork);
    std::vector<EncodedQuad> gone, added;
    for (int s = 0; s < kSubjects; s += 7) {
      gone.push_back({subject(s), predicate(0), EncodedObject::text("rewritten"), kDefault});
      for (int p = 1; p < 3; ++p) {
        gone.push_back({subject(s), predicate(p),
                        EncodedObject::text("v" + std::to_string(s * 3 + p)), kDefault});
      }
      added.push_back({subject(kSubjects + s), predicate(1), EncodedObject::text("new"), kDefault});
    }
    ASSERT_TRUE(run_sync(delete_quads(again, gone)).has_value());
    ASSERT_TRUE(run_sync(insert_quads(again, added)).has_value());
    digests.push_back(commit_digest(again).second);
  }
  const std::string rewritten = "8e9d886ce1d849166c5d6df285d987f5c105fd92ddc30ee132bf9c8f1ce232de";
  const std::string thinned = "0daa35c514fb58c7cfc1edda3112b62127379883a0e679ec96bc40b3ec312ae8";
  EXPECT_EQ(digests, (std::vector<std::string>{
                         "c5278b107ca52f4b3d551b24e1104725f651c1e5ea4b382bea77dde95b6a29d0",
                         rewritten, thinned, rewritten, thinned}));
}

TEST_F(GraphWritesTest, EdgeCases) {
  const EncodedQuad a{id_of("urn:s"), id_of("urn:p"), EncodedObject::id(id_of("urn:o")), kDefault};
  EncodedQuad as_text = a;
  as_text.object = EncodedObject::text("urn:o");
  EncodedQuad b = a;
  b.graph = id_of("urn:g");

  // Nothing to do stores nothing.
  ASSERT_TRUE(run_sync(insert_quads(context, {})).has_value());
  ASSERT_TRUE(run_sync(delete_quads(context, std::vector{a})).has_value());
  EXPECT_TRUE(context.changed_blocks.empty());
  ASSERT_TRUE(run_sync(clear_graph(context, id_of("urn:nothing"))).has_value());

  // A term as id and as text are two quads; deleting one keeps the other and its keys.
  insert({a, as_text, b, a});
  check("inserted");
  remove({as_text});
  check("text object deleted");
  // Clearing one graph keeps the subject's page for the other.
  ASSERT_TRUE(run_sync(clear_graph(context, kDefault)).has_value());
  model.erase(a);
  check("default cleared");
  remove({b});
  check("last quad deleted");
  EXPECT_TRUE(run_sync(context.page_table.is_empty()).value());
}

TEST_F(GraphWritesTest, ARemovalOnLazilyOpenedIndexesCompletesThemFirst) {
  const EncodedQuad a{id_of("urn:s"), id_of("urn:p"), EncodedObject::text("x"), kDefault};
  const EncodedQuad b{id_of("urn:t"), id_of("urn:p"), EncodedObject::text("x"), kDefault};
  insert({a, b});
  commit_and_reopen_lazily();
  ASSERT_TRUE(context.predicate_index.lazy());
  remove({a});
  check("deleted after a lazy reopen");
  commit_and_reopen_lazily();
  complete();
  check("reopened");
}

TEST_F(GraphWritesTest, AMissingPageBlockFailsNamingItAndStopsThere) {
  const EncodedQuad a{id_of("urn:s"), id_of("urn:p"), EncodedObject::text("x"), kDefault};
  insert({a});
  const blockstore::Cid page = *run_sync(context.page_table.get(a.subject)).value();
  client->remove(page);
  for (int op = 0; op < 3; ++op) {
    auto done = op == 0   ? run_sync(insert_quads(context, std::vector{a}))
                : op == 1 ? run_sync(delete_quads(context, std::vector{a}))
                          : run_sync(clear_graph(context, kDefault));
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), "block not found: " + blockstore::cid_hex(page));
  }
}

}  // namespace
}  // namespace zinq::storage::graph_writes_test
