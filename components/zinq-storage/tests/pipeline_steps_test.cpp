/*
 * Checks how a subject's quads are loaded through the page table, both straight from the block
 * store and through a per-context cache. Each test starts from a fixture that writes two batches,
 * so that one subject has a current page and a stale copy in a page another subject still uses.
 * Results are compared as order-free multisets, and differences in the store client's running get
 * counter show how many blocks a load fetched. The remaining tests swap or delete pages to check
 * the errors, and clear the caches to force a fresh read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <zinq/blockstore/quad_block.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/core/error/storage_error.hpp>
#include <zinq/storage/page_table.hpp>
#include <zinq/storage/pipeline_steps.hpp>

#include "memory_store.hpp"

namespace zinq::storage::pipeline_steps_test {
namespace {

using blockstore::Cid;
using blockstore::EncodedObject;
using blockstore::EncodedQuad;
using blockstore::TermId;
using testing::run_sync;

TermId id_of(const std::string& text) { return blockstore::iri_id128(text); }

// Predicates repeat every three quads while each object is the tag plus its index, so n = 4 gives
// predicates 0, 1, 2, 0 with four distinct objects. Different tags keep the batches of one subject
// from overlapping.
std::vector<EncodedQuad> quads_of(const TermId& subject, std::size_t n, const std::string& tag) {
  std::vector<EncodedQuad> quads;
  for (std::size_t i = 0; i < n; ++i) {
    quads.push_back(EncodedQuad{subject, id_of("urn:p:" + std::to_string(i % 3)),
                                EncodedObject::text(tag + std::to_string(i)), id_of("urn:g")});
  }
  return quads;
}

// A multiset ignores load order but still counts duplicates, so a quad returned twice fails the
// comparison. The graph is not part of the key, so a wrong graph would go unnoticed here.
std::multiset<std::string> keys(const std::vector<EncodedQuad>& quads) {
  std::multiset<std::string> out;
  for (const auto& q : quads) {
    out.insert(blockstore::term_id_hex(q.subject) + blockstore::term_id_hex(q.predicate) +
               blockstore::term_id_hex(blockstore::term_id128(q.object)));
  }
  return out;
}

std::vector<EncodedQuad> joined(std::vector<EncodedQuad> a, const std::vector<EncodedQuad>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Two subjects share a page; then `a` is updated and moves out, leaving its old quads stale in
// the shared page, which `b` still names.
class PipelineStepsTest : public testing::MemoryStoreTest {
 protected:
  void SetUp() override {
    a = id_of("urn:a");
    b = id_of("urn:b");
    SubjectBatch first;
    first[a] = old_a = quads_of(a, 4, "a-old");
    first[b] = quads_b = quads_of(b, 3, "b");
    ASSERT_TRUE(run_sync(update_pages_for_batch(context, first)).has_value());
    // The outer value() unwraps the lookup's result and the inner one the optional page, so a
    // subject with no page throws here.
    shared = run_sync(context.page_table.get(b)).value().value();
    SubjectBatch update;
    update[a] = new_a = quads_of(a, 2, "a-new");
    ASSERT_TRUE(run_sync(update_pages_for_batch(context, update)).has_value());
    moved = run_sync(context.page_table.get(a)).value().value();
    // Guards the premise of the tests: if a had stayed in the shared page, there would be no stale
    // copy to ignore.
    ASSERT_NE(moved, shared);
  }

  StorageContext context = new_storage_context(store, hamt::Hamt(store), Dictionary{});
  TermId a, b;
  std::vector<EncodedQuad> old_a, new_a, quads_b;
  Cid shared, moved;
};

TEST_F(PipelineStepsTest, LoadPageQuadsTakesEachSubjectFromItsOwnPageOnly) {
  const std::size_t gets = client->get_calls();
  const std::vector<TermId> subjects{a, b, id_of("urn:none")};
  auto quads = run_sync(load_page_quads(subjects, store, context));
  ASSERT_TRUE(quads.has_value()) << quads.error().to_string();
  // a's stale quads in the shared page are not taken: only its own page counts.
  EXPECT_EQ(keys(*quads), keys(joined(joined(old_a, new_a), quads_b)));
  // One get for a's page and one for b's; the subject without a page adds none.
  EXPECT_EQ(client->get_calls() - gets, 2u);
}

TEST_F(PipelineStepsTest, SubjectsSharingAPageCostOneFetchAndUnknownSubjectsNone) {
  auto c = id_of("urn:c");
  // A new context starts with its own page table, so the fixture's pages for a play no part
  // although the store is the same.
  StorageContext fresh = new_storage_context(store, hamt::Hamt(store), Dictionary{});
  SubjectBatch batch;
  batch[a] = old_a;
  batch[c] = quads_of(c, 2, "c");
  ASSERT_TRUE(run_sync(update_pages_for_batch(fresh, batch)).has_value());
  std::size_t gets = client->get_calls();
  const std::vector<TermId> both{c, a};
  auto quads = run_sync(load_page_quads(both, store, fresh));
  ASSERT_TRUE(quads.has_value());
  EXPECT_EQ(keys(*quads), keys(joined(batch[c], old_a)));
  EXPECT_EQ(client->get_calls() - gets, 1u);

  gets = client->get_calls();
  const std::vector<TermId> unknown{id_of("urn:x"), id_of("urn:y")};
  auto none = run_sync(load_page_quads(unknown, store, fresh));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(client->get_calls() - gets, 0u);
}

TEST_F(PipelineStepsTest, MissingAndMalformedPagesAreStorageErrors) {
  // The page table still names the removed block, so the lookup succeeds and the fetch is what
  // fails.
  client->remove(moved);
  const std::vector<TermId> subjects{a};
  auto missing = run_sync(load_page_quads(subjects, store, context));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "block not found: " + blockstore::cid_hex(moved));

  const Cid junk = put(blockstore::Bytes{'J', 'U', 'N', 'K', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(run_sync(context.page_table.insert(a, junk)).has_value());
  SubjectQuadMap map;
  auto bad = run_sync(load_subject_quads_cached(a, context, map));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "page error: block decode error: invalid magic bytes");
  EXPECT_TRUE(map.empty());
  // The first value() says the cache could be read, the second check that it holds no entry: a
  // failed load must not be remembered as an empty subject.
  EXPECT_FALSE(context.page_cache_get(a).value().has_value());
}

TEST_F(PipelineStepsTest, CachedLoadReadsThroughThePageTableOncePerCommit) {
  SubjectQuadMap map;
  map[a] = quads_b;  // replaced, not merged
  auto first = run_sync(load_subject_quads_cached(a, context, map));
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(*first);
  EXPECT_EQ(keys(map[a]), keys(joined(old_a, new_a)));

  const std::size_t gets = client->get_calls();
  map.clear();
  auto second = run_sync(load_subject_quads_cached(a, context, map));
  ASSERT_TRUE(second.has_value());
  // The flag is true when the quads were read through the page table and false when the cache
  // supplied them; the map is filled either way.
  EXPECT_FALSE(*second);
  EXPECT_EQ(keys(map[a]), keys(joined(old_a, new_a)));
  EXPECT_EQ(client->get_calls(), gets);

  // A subject without quads is cached as an empty list.
  const TermId none = id_of("urn:none");
  EXPECT_TRUE(run_sync(load_subject_quads_cached(none, context, map)).value());
  EXPECT_TRUE(map.at(none).empty());
  EXPECT_FALSE(run_sync(load_subject_quads_cached(none, context, map)).value());

  ASSERT_TRUE(context.clear_caches().has_value());
  // Clearing the caches makes the next load read again, so the flag returns to true.
  EXPECT_TRUE(run_sync(load_subject_quads_cached(a, context, map)).value());
}

}  // namespace
}  // namespace zinq::storage::pipeline_steps_test
