/*
 * Checks how quads are packed into blocks and how the page table leads from a subject to its
 * block. Quads go in through update_pages_for_batch, write_subject_page, pack_new_pages or
 * index_quad; the tests then look the subject up, parse the block stored under that Cid and decode
 * the subject's entries. Quads are compared as sets of keys, so order and repeats do not count
 * there, and sizes are checked apart where repeats matter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <zinq/blockstore/quad_block.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/storage/page_table.hpp>

#include "memory_store.hpp"

namespace zinq::storage::page_table_test {
namespace {

using blockstore::Cid;
using blockstore::EncodedObject;
using blockstore::EncodedQuad;
using blockstore::TermId;
using testing::run_sync;

TermId id_of(const std::string& text) { return blockstore::iri_id128(text); }

// Three subjects in ascending id order.
std::vector<TermId> ascending_subjects(std::size_t count) {
  std::vector<TermId> ids;
  for (std::size_t i = 0; i < count; ++i) ids.push_back(id_of("urn:s:" + std::to_string(i)));
  // The order of ids need not follow the numbers in the IRIs, so sorting is what makes s[0], s[1],
  // s[2] the order in which packing visits them.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The object text is the tag plus i, so the n quads of one call are distinct, and calls with
// different tags do not overlap. Predicates cycle through seven and graphs through two: i = 8
// gives urn:p:1 and urn:g:0. With n = 1 only urn:g:0 is used.
std::vector<EncodedQuad> quads_of(const TermId& subject, std::size_t n, const std::string& tag) {
  std::vector<EncodedQuad> quads;
  for (std::size_t i = 0; i < n; ++i) {
    quads.push_back(EncodedQuad{subject, id_of("urn:p:" + std::to_string(i % 7)),
                                EncodedObject::text(tag + std::to_string(i)),
                                id_of("urn:g:" + std::to_string(i % 2))});
  }
  return quads;
}

// The object is reduced to a term id first, so text objects and id objects take part in the key
// the same way.
std::set<std::string> keys(const std::vector<EncodedQuad>& quads) {
  std::set<std::string> out;
  for (const auto& q : quads) {
    out.insert(blockstore::term_id_hex(q.subject) + blockstore::term_id_hex(q.predicate) +
               blockstore::term_id_hex(blockstore::term_id128(q.object)) +
               blockstore::term_id_hex(q.graph));
  }
  return out;
}

class PageTableTest : public testing::MemoryStoreTest {
 protected:
  // Contexts made in one test share the fixture's store, so a block written through one can be
  // read by its Cid alone.
  StorageContext fresh() { return new_storage_context(store, hamt::Hamt(store), Dictionary{}); }

  Cid page_of(const StorageContext& context, const TermId& subject) {
    auto page = run_sync(context.page_table.get(subject));
    // The outer value tells whether the lookup worked, the inner one whether the subject has a
    // page at all.
    EXPECT_TRUE(page.has_value() && page->has_value());
    return page->value();
  }

  // The subject's quads in the block, selected as readers do.
  std::vector<EncodedQuad> in_block(const Cid& cid, const TermId& subject) {
    auto parsed = blockstore::parse_block(stored(cid)).value();
    auto view = blockstore::subject_block_entries(parsed, subject);
    // A block without entries for the subject gives an empty list, not a failure; the update test
    // relies on this to show that a neighbour was left behind.
    return view ? blockstore::decode_block_quads(*view) : std::vector<EncodedQuad>{};
  }

  // Counts quads as stored, over all subjects of the block and with repeats, unlike the size of
  // in_block's result.
  std::uint64_t block_quad_count(const Cid& cid) {
    return blockstore::parse_block(stored(cid)).value().quad_count;
  }

  // Takes the batch by value, so a caller can pass a copy and still compare against its own. A
  // failed assertion here leaves only this helper, not the calling test.
  void apply(StorageContext& context, SubjectBatch batch) {
    auto done = run_sync(update_pages_for_batch(context, std::move(batch)));
    ASSERT_TRUE(done.has_value()) << done.error();
  }
};

// With a page limit of 5400 quads, 3000 + 2000 = 5000 fit one page, while 1000 more would make
// 6000, so the third subject opens a second page.
TEST_F(PageTableTest, NewSubjectsArePackedUpToThePageSizeAndReadBackThroughTheirPages) {
  const auto s = ascending_subjects(3);
  StorageContext context = fresh();
  SubjectBatch batch;
  batch[s[0]] = quads_of(s[0], 3000, "a");
  batch[s[1]] = quads_of(s[1], 2000, "b");
  batch[s[2]] = quads_of(s[2], 1000, "c");
  // Copied before the batch is moved into apply, to have something to compare with.
  const SubjectBatch input = batch;
  apply(context, std::move(batch));

  const Cid first = page_of(context, s[0]);
  EXPECT_EQ(page_of(context, s[1]), first);
  const Cid second = page_of(context, s[2]);
  EXPECT_NE(second, first);
  EXPECT_EQ(block_quad_count(first), 5000u);
  EXPECT_EQ(block_quad_count(second), 1000u);
  EXPECT_EQ(context.page_table.entry_count(), 3u);
  for (const auto& [subject, quads] : input) {
    EXPECT_EQ(keys(in_block(page_of(context, subject), subject)), keys(quads));
  }
  // Both pages are recorded as written into the state, once each.
  EXPECT_EQ(context.changed_blocks, (std::vector<Cid>{first, second}));
  // Every subject is in the graph manifest under both graphs.
  const PostingList* g0 = context.graph_manifest.get_posting_list(id_of("urn:g:0"));
  ASSERT_NE(g0, nullptr);
  // Each subject is listed once, although s[0] alone has 1500 quads in this graph.
  EXPECT_EQ(g0->ids, (PostingIds{s[0], s[1], s[2]}));
}

TEST_F(PageTableTest, PackingClosesAPageOnlyWhenTheNextSubjectWouldOverflowIt) {
  // Packs subjects of the given sizes and returns their pages in ascending subject order; c = 0
  // leaves the third subject out.
  auto pages = [&](std::size_t a, std::size_t b, std::size_t c) {
    const auto s = ascending_subjects(3);
    std::vector<SubjectQuads> list;
    // Given in descending order: packing sorts them.
    if (c) list.emplace_back(s[2], quads_of(s[2], c, "c"));
    list.emplace_back(s[1], quads_of(s[1], b, "b"));
    list.emplace_back(s[0], quads_of(s[0], a, "a"));
    auto packed = run_sync(pack_new_pages(std::move(list), store)).value();
    std::vector<Cid> out;
    for (std::size_t i = 0; i < packed.size(); ++i) {
      EXPECT_EQ(packed[i].first, s[i]);
      out.push_back(packed[i].second);
    }
    return out;
  };
  // 5400 + 1 = 5401 passes the limit, whereas 5399 + 1 = 5400 fills the page exactly and still
  // shares it.
  auto exact = pages(5400, 1, 0);
  EXPECT_NE(exact[0], exact[1]);
  auto under = pages(5399, 1, 0);
  EXPECT_EQ(under[0], under[1]);
  // A large subject gets a page of its own between its neighbours' pages.
  auto large = pages(10, 8000, 10);
  EXPECT_NE(large[0], large[1]);
  EXPECT_NE(large[1], large[2]);
  EXPECT_NE(large[0], large[2]);
  // One subject is not split over pages, even when it alone exceeds 5400 quads. The two small
  // neighbours would fit together, but the large one lies between them in id order.
  EXPECT_EQ(block_quad_count(large[1]), 8000u);
}

TEST_F(PageTableTest, AnUpdatedSubjectMovesToABlockOfItsOwnAndItsNeighbourKeepsTheOldBlock) {
  const auto s = ascending_subjects(2);
  StorageContext context = fresh();
  SubjectBatch first;
  first[s[0]] = quads_of(s[0], 5, "old");
  first[s[1]] = quads_of(s[1], 4, "other");
  apply(context, first);
  const Cid shared = page_of(context, s[0]);
  // The rest of the test means something only if both subjects start in one block.
  ASSERT_EQ(page_of(context, s[1]), shared);

  SubjectBatch update;
  update[s[0]] = quads_of(s[0], 3, "new");
  // One quad written a second time: stored twice, read once.
  update[s[0]].push_back(first[s[0]][0]);
  apply(context, update);

  const Cid moved = page_of(context, s[0]);
  EXPECT_NE(moved, shared);
  EXPECT_EQ(page_of(context, s[1]), shared);
  auto expected = first[s[0]];
  // The last quad of the update repeats one already in the expected list, so it is left out.
  expected.insert(expected.end(), update[s[0]].begin(), update[s[0]].end() - 1);
  const auto read = in_block(moved, s[0]);
  EXPECT_EQ(read.size(), 8u);
  EXPECT_EQ(keys(read), keys(expected));
  // 5 old quads, 3 new ones and the repeated one are stored, which makes 9, against 8 read back
  // above.
  EXPECT_EQ(block_quad_count(moved), 9u);
  EXPECT_TRUE(in_block(moved, s[1]).empty());
  // The old block still holds both subjects' old quads.
  EXPECT_EQ(keys(in_block(shared, s[0])), keys(first[s[0]]));
  EXPECT_EQ(keys(in_block(shared, s[1])), keys(first[s[1]]));

  // A later single-subject write appends to the subject's own page.
  auto more = quads_of(s[1], 2, "late");
  auto done = run_sync(write_subject_page(context, s[1], more));
  ASSERT_TRUE(done.has_value()) << done.error();
  auto all = first[s[1]];
  all.insert(all.end(), more.begin(), more.end());
  // The subject's 4 quads from the shared block are carried over and joined by the 2 new ones.
  EXPECT_EQ(keys(in_block(page_of(context, s[1]), s[1])), keys(all));
  EXPECT_EQ(page_of(context, s[0]), moved);
}

TEST_F(PageTableTest, AMissingPageFailsTheBatchBeforeAnyOfItsQuadsIsIndexed) {
  const auto s = ascending_subjects(1);
  StorageContext context = fresh();
  SubjectBatch first;
  first[s[0]] = quads_of(s[0], 2, "x");
  apply(context, first);
  const Cid page = page_of(context, s[0]);
  client->remove(page);
  // An empty manifest makes visible anything the failing batch might index; the first batch's
  // entries would hide it.
  context.graph_manifest = rhi_index_new(store);

  SubjectBatch update;
  update[s[0]] = quads_of(s[0], 2, "y");
  auto done = run_sync(update_pages_for_batch(context, update));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "block not found: " + blockstore::cid_hex(page));
  EXPECT_TRUE(context.graph_manifest.postings().empty());
  // The failed update leaves the page table entry as it was, still naming the removed block.
  EXPECT_EQ(page_of(context, s[0]), page);
}

TEST_F(PageTableTest, IndexQuadFollowsTheProfileFlags) {
  const TermId s = id_of("urn:s"), p = id_of("urn:p"), o = id_of("urn:o"), g = id_of("urn:g");
  const EncodedQuad quad{s, p, EncodedObject::id(o), g};
  StorageContext all = fresh();
  index_quad(all, quad);
  // True only if the key's list is exactly the one subject, so an extra entry fails as well as a
  // missing one.
  auto holds = [&](const RhiIndex& index, const TermId& key) {
    const PostingList* list = index.get_posting_list(key);
    return list != nullptr && list->ids == PostingIds{s};
  };
  EXPECT_TRUE(holds(all.graph_manifest, g));
  EXPECT_TRUE(holds(all.predicate_index, p));
  EXPECT_TRUE(holds(all.object_index, o));
  // The key pairs predicate with object, in that order.
  EXPECT_TRUE(holds(all.po_index, blockstore::pair_id128(p, o)));

  StorageContext bare = fresh();
  bare.profile.predicate_index = bare.profile.object_index = bare.profile.po_index = false;
  index_quad(bare, quad);
  // The graph manifest has no part in the three flags and is filled even when all of them are off.
  EXPECT_TRUE(holds(bare.graph_manifest, g));
  EXPECT_TRUE(bare.predicate_index.postings().empty());
  EXPECT_TRUE(bare.object_index.postings().empty());
  EXPECT_TRUE(bare.po_index.postings().empty());
}

}  // namespace
}  // namespace zinq::storage::page_table_test
