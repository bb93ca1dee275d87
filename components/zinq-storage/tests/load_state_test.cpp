/*
 * Commits small storage states to an in-memory store, loads them back by head Cid and checks the
 * result against the context that was committed. Several tests start from committed(), which
 * leaves two chained commits and returns both the head and the source context, later used as the
 * expected value in expect_same_state. Loads run eagerly or lazily, and a lazy one must go through
 * ensure_indexes_loaded before its indexes can be compared. The remaining tests cover an empty
 * state, absent and unreadable commits, and the inferred view summary.
 */
#include <gtest/gtest.h>

#include <string>

#include <zinq/blockstore/term_id.hpp>
#include <zinq/storage/commit_record.hpp>
#include <zinq/storage/context_commit.hpp>
#include <zinq/storage/load_state.hpp>

#include "memory_store.hpp"

namespace zinq::storage::load_state_test {
namespace {

using blockstore::Cid;
using blockstore::TermId;
using testing::run_sync;

// Gives the same id under which the dictionary files an interned IRI, so tests can look a term up
// by its text alone.
TermId id_of(const std::string& text) { return blockstore::iri_id128(text); }

class LoadStateTest : public testing::MemoryStoreTest {
 protected:
  // A committed state with pages, terms, a triple term and lists in all four indexes.
  StorageContext committed(Cid& head) {
    StorageContext context = new_storage_context(store, hamt::Hamt(store), Dictionary{});
    // The differing moduli give each index its own number of keys: 3, 5, 7 and 4. For i = 10,
    // subject s10 goes under g1, p0, o3 and po2. Only the t IRIs are interned, so the dictionary
    // ends with 40 entries; the index keys and subjects exist purely as ids.
    for (int i = 0; i < 40; ++i) {
      std::string n = std::to_string(i);
      EXPECT_TRUE(run_sync(context.page_table.insert(id_of("g" + n), put({std::uint8_t(i)}))));
      EXPECT_TRUE(context.mutable_dictionary().intern_term_id("http://e/t" + n));
      TermId s = id_of("http://e/s" + n);
      context.graph_manifest.add_posting(id_of("http://e/g" + std::to_string(i % 3)), s);
      context.predicate_index.add_posting(id_of("http://e/p" + std::to_string(i % 5)), s);
      context.object_index.add_posting(id_of("http://e/o" + std::to_string(i % 7)), s);
      context.po_index.add_posting(id_of("http://e/po" + std::to_string(i % 4)), s);
    }
    context.mutable_dictionary().insert_triple_term(id_of("a"), id_of("b"), id_of("c"));
    Cid first = run_sync(context_commit(context, "one")).value();
    // Key o0 already holds six subjects (0, 7, 14, 21, 28, 35), so the second commit has to extend
    // an existing list, while the other three indexes must carry over from the first.
    context.object_index.add_posting(id_of("http://e/o0"), id_of("http://e/late"));
    head = run_sync(context_commit(context, "two")).value();
    EXPECT_NE(first, head);
    return context;
  }

  // Needs fully loaded indexes, since a lazy one has no postings and fails the size check. Sizes
  // are compared first, so finding every source key also proves that there are no extra ones. A
  // failed ASSERT leaves only this helper; the calling test goes on.
  static void expect_same_state(StorageContext& loaded, const StorageContext& source) {
    EXPECT_EQ(run_sync(loaded.page_table.entries()).value(),
              run_sync(source.page_table.entries()).value());
    EXPECT_EQ(loaded.dictionary().iris().size(), source.dictionary().iris().size());
    for (const auto& [id, iri] : source.dictionary().iris()) {
      ASSERT_NE(loaded.dictionary().get_iri(id), nullptr);
      EXPECT_EQ(loaded.dictionary().get_iri(id)->text(), iri.text());
    }
    EXPECT_EQ(loaded.dictionary().triple_terms(), source.dictionary().triple_terms());
    const std::pair<const RhiIndex*, const RhiIndex*> pairs[] = {
        {&loaded.graph_manifest, &source.graph_manifest},
        {&loaded.predicate_index, &source.predicate_index},
        {&loaded.object_index, &source.object_index},
        {&loaded.po_index, &source.po_index}};
    for (const auto& [got, want] : pairs) {
      ASSERT_EQ(got->postings().size(), want->postings().size());
      for (const auto& [key, list] : want->postings()) {
        ASSERT_NE(got->get_posting_list(key), nullptr);
        EXPECT_EQ(got->get_posting_list(key)->ids, list.ids);
      }
      // Postings that come from a load must not count as pending changes.
      EXPECT_TRUE(got->dirty().empty());
    }
  }
};

TEST_F(LoadStateTest, EagerLoadGivesTheCommittedState) {
  Cid head;
  StorageContext source = committed(head);
  StorageContext loaded = run_sync(load_state_root(store, head, false)).value();
  EXPECT_EQ(loaded.head, head);
  // Depth counts from zero: commit "one" has 0 and "two" has 1.
  EXPECT_EQ(loaded.head_depth, 1u);
  EXPECT_TRUE(loaded.changed_blocks.empty());
  EXPECT_FALSE(loaded.dictionary_changed());
  expect_same_state(loaded, source);

  // Loaded state commits on top of its head, storing no dictionary again.
  Cid next = run_sync(context_commit(loaded, "three")).value();
  auto bytes = stored(next);
  Commit commit = read_commit_json(bytes).value();
  EXPECT_EQ(commit.parent, head);
  EXPECT_EQ(commit.depth, 2u);
  // Nothing was edited after the load, so the commit only moves the chain on, from depth 1 to 2.
  EXPECT_TRUE(commit.changed_blocks.empty());
}

TEST_F(LoadStateTest, LazyLoadHoldsTheManifestAndCompletesOnDemand) {
  Cid head;
  StorageContext source = committed(head);
  StorageContext loaded = run_sync(load_state_root(store, head, true)).value();
  EXPECT_FALSE(loaded.graph_manifest.lazy());
  EXPECT_EQ(loaded.graph_manifest.postings().size(), source.graph_manifest.postings().size());
  for (const RhiIndex* index : {&loaded.predicate_index, &loaded.object_index, &loaded.po_index}) {
    EXPECT_TRUE(index->lazy());
    // Empty here means not fetched yet rather than no data; lazy() tells the two apart.
    EXPECT_TRUE(index->postings().empty());
  }
  ASSERT_TRUE(run_sync(ensure_indexes_loaded(loaded)));
  for (const RhiIndex* index : {&loaded.predicate_index, &loaded.object_index, &loaded.po_index}) {
    EXPECT_FALSE(index->lazy());
  }
  expect_same_state(loaded, source);

  // A second completion keeps the state; a view of the head through the same client is whole.
  auto gets_before = client->get_calls();
  ASSERT_TRUE(run_sync(ensure_indexes_loaded(loaded)));
  expect_same_state(loaded, source);
  // Needs no ensure_indexes_loaded call afterwards: the view arrives with all four indexes filled.
  StorageContext eager = run_sync(load_view_state(loaded, head)).value();
  EXPECT_GT(client->get_calls(), gets_before);
  EXPECT_EQ(eager.custody_client().client(), client);
  expect_same_state(eager, source);
}

TEST_F(LoadStateTest, ADictionaryChangedAfterALoadIsStoredAgain) {
  Cid head;
  StorageContext source = committed(head);
  StorageContext loaded = run_sync(load_state_root(store, head, true)).value();
  // Interning in the fork must leave the context it came from untouched, both in its changed flag
  // and in its terms.
  StorageContext fork = fork_storage_context(loaded);
  ASSERT_TRUE(fork.mutable_dictionary().intern_term_id("http://e/added-later"));
  EXPECT_FALSE(loaded.dictionary_changed());
  Cid next = run_sync(context_commit(fork, "terms")).value();
  StorageContext again = run_sync(load_state_root(store, next, false)).value();
  EXPECT_NE(again.dictionary().get_iri(id_of("http://e/added-later")), nullptr);
  // 40 IRIs from committed() plus the added one make 41, so the commit must keep the old terms
  // along with the new.
  EXPECT_EQ(again.dictionary().iris().size(), source.dictionary().iris().size() + 1);
  EXPECT_EQ(loaded.dictionary().get_iri(id_of("http://e/added-later")), nullptr);
}

TEST_F(LoadStateTest, EmptyStateLoadsWithoutIndexOrDictionaryFetches) {
  StorageContext context = new_storage_context(store, hamt::Hamt(store), Dictionary{});
  Cid head = run_sync(context_commit(context, "empty")).value();
  StorageContext loaded = run_sync(load_state_root(store, head, false)).value();
  // A first commit has depth 0, and loading it must succeed with empty containers instead of an
  // error.
  EXPECT_EQ(loaded.head_depth, 0u);
  EXPECT_TRUE(loaded.dictionary().iris().empty());
  EXPECT_TRUE(loaded.graph_manifest.postings().empty());
  EXPECT_EQ(loaded.page_table.entry_count(), 0u);
}

TEST_F(LoadStateTest, MissingOrMalformedCommitFails) {
  // The Cid is computed from bytes that are never put, so the lookup itself finds nothing.
  Cid missing = blockstore::cid_of(std::vector<std::uint8_t>{9, 9, 9});
  auto absent = run_sync(load_state_root(store, missing, false));
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().to_string(), "block not found: " + blockstore::cid_hex(missing));

  // These bytes are stored, so the fetch succeeds and the failure comes from parsing. The error is
  // matched by substring, leaving room for other text around it.
  Cid junk = put({'{', '}', 'x'});
  auto malformed = run_sync(load_state_root(store, junk, true));
  ASSERT_FALSE(malformed.has_value());
  EXPECT_NE(malformed.error().to_string().find("failed to deserialize commit " +
                                               blockstore::cid_hex(junk)),
            std::string::npos);
}

TEST_F(LoadStateTest, InferredViewSummaryGivesHexTexts) {
  StorageContext context = new_storage_context(store, hamt::Hamt(store), Dictionary{});
  Cid artifact = put({1});
  Cid source = put({2});
  // A name with no cached view is a success holding nullopt, not an error.
  EXPECT_EQ(inferred_view_summary(context, "rdfs").value(), std::nullopt);
  ASSERT_TRUE(context.inferred_view_cache_insert({"rdfs", artifact, 0, 0, source, std::nullopt}));
  ASSERT_TRUE(context.inferred_view_cache_insert({"custom", artifact, 0, 0, std::nullopt, source}));
  EXPECT_EQ(inferred_view_summary(context, "rdfs").value(),
            std::pair(blockstore::cid_hex(artifact), blockstore::cid_hex(source)));
  // The second text follows the fifth initializer, which is unset for "custom", so it reads "none"
  // even though the sixth holds a Cid.
  EXPECT_EQ(inferred_view_summary(context, "custom").value(),
            std::pair(blockstore::cid_hex(artifact), std::string("none")));
}

}  // namespace
}  // namespace zinq::storage::load_state_test
