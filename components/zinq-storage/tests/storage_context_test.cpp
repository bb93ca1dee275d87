/*
 * Tests of the storage context: its caches and memory estimate, what a fork shares with its
 * source, and how a dictionary behaves as a stack of layers. Each test starts from an empty
 * context over the fixture's store, changes it directly, and compares it with values built by the
 * same helpers. The layering tests put equal changes into a second, flat dictionary and require
 * equal look-ups, counts and encoded bytes from both. Forks are made from a context, changed
 * through mutable_dictionary and then either moved back with adopt_state or dropped, so most
 * checks look at both sides of a fork.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <zinq/blockstore/term_id.hpp>
#include <zinq/hamt/node_cache.hpp>
#include <zinq/storage/dictionary_blocks.hpp>
#include <zinq/storage/storage_context.hpp>
#include <zinq/storage/storage_utils.hpp>

#include "memory_store.hpp"

namespace zinq::storage::storage_context_test {
namespace {

using blockstore::Cid;
using blockstore::TermId;
using testing::run_sync;

// Hashes the text to the id that interning the same text gives, so a test can look up an interned
// term without keeping the returned id. Short labels such as "g" serve as plain keys.
TermId id_of(const std::string& text) { return blockstore::iri_id128(text); }
// Makes a distinct Cid from the bytes of a label. No block is written to the store, so these Cids
// stand for pages and heads that the tests compare but do not load.
Cid cid_of(const std::string& text) {
  return blockstore::cid_of(std::span(reinterpret_cast<const std::uint8_t*>(text.data()),
                                      text.size()));
}

// Builds a quad that depends on one string: the predicate and graph are fixed and the object is
// the subject text with " o" added. Two quads are therefore equal exactly when their strings are,
// which lets one string identify a cached page's content.
blockstore::EncodedQuad quad(const std::string& s) {
  return {id_of(s), id_of("http://e/p"), blockstore::EncodedObject::text(s + " o"),
          id_of("http://e/g")};
}

class StorageContextTest : public testing::MemoryStoreTest {
 protected:
  // Each call gives a context with its own empty page table and dictionary over the fixture's one
  // store, so two contexts in a test share blocks but no state.
  StorageContext fresh() { return new_storage_context(store, hamt::Hamt(store), Dictionary{}); }
  // A member returning void, because the ASSERT macros inside leave the function with a bare
  // return. The test that calls it runs it once for each kind of live dictionary.
  void transaction_over_live(bool live_layered);
};

TEST_F(StorageContextTest, NewContextIsEmptyWithEveryFlagSet) {
  StorageContext context = fresh();
  EXPECT_FALSE(context.head.has_value());
  EXPECT_EQ(context.head_depth, 0u);
  EXPECT_EQ(context.profile, BranchProfile{});
  const BranchProfile& p = context.profile;
  // A flag added to the profile is not covered until it is also named in this list.
  for (bool flag : {p.predicate_index, p.object_index, p.po_index, p.graph_statistics,
                    p.rdfs_entailment, p.owl_rl_entailment, p.custom_rules, p.full_text_search,
                    p.vector_embeddings}) {
    EXPECT_TRUE(flag);
  }
  EXPECT_TRUE(context.changed_blocks.empty());
  // The cache calls return a result around an optional: value() unwraps the result, and the
  // nullopt inside it means the key is not cached. This is a miss, not a failure.
  EXPECT_EQ(context.page_cache_get(id_of("http://e/g")).value(), std::nullopt);
  EXPECT_TRUE(context.graph_stats_get().value().empty());
  EXPECT_EQ(context.inferred_view_cache_get("rdfs").value(), std::nullopt);
  // With nothing stored, the estimate is its fixed base of 4096 bytes, the same base the memory
  // test below adds its parts to.
  EXPECT_EQ(context.estimated_memory_bytes().value(), 4096u);
  EXPECT_FALSE(context.poisoned());
  EXPECT_EQ(context.custody_client().client(), client);
}

// Inserting under a key already present replaces the whole page and does not append to it: the
// first quad is gone after the second insert.
TEST_F(StorageContextTest, PageCacheKeepsTheLastInsertUntilCleared) {
  StorageContext context = fresh();
  TermId a = id_of("http://e/a");
  TermId b = id_of("http://e/b");
  ASSERT_TRUE(context.page_cache_insert(a, {quad("http://e/1")}));
  ASSERT_TRUE(context.page_cache_insert(a, {quad("http://e/2"), quad("http://e/3")}));
  // A page with no quads is a real entry. Reading it gives an empty list, while a key that was not
  // inserted gives nullopt, and callers can tell the two apart.
  ASSERT_TRUE(context.page_cache_insert(b, {}));
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(context.page_cache_get(a).value(), (PageQuads{quad("http://e/2"), quad("http://e/3")}));
  EXPECT_EQ(context.page_cache_get(b).value(), PageQuads{});
  EXPECT_EQ(context.page_cache_get(id_of("http://e/never")).value(), std::nullopt);
  ASSERT_TRUE(context.page_cache_clear());
  EXPECT_EQ(context.page_cache_get(a).value(), std::nullopt);
  EXPECT_EQ(context.page_cache_get(b).value(), std::nullopt);
}

TEST_F(StorageContextTest, PageCacheMergeTakesOnlyTheKeysItLacks) {
  StorageContext context = fresh();
  const TermId a = id_of("http://e/a");
  const TermId b = id_of("http://e/b");
  ASSERT_TRUE(context.page_cache_insert(a, {quad("http://e/1")}));
  PageMap pages;
  pages[a] = {quad("http://e/9")};
  pages[b] = {quad("http://e/2"), quad("http://e/3")};
  // The map is changed by the call: entries the cache accepts leave it, and refused ones stay with
  // their content. Here b is taken, while a stays behind holding quad 9 because the cache already
  // has quad 1 for it.
  ASSERT_TRUE(context.page_cache_merge(pages));
  EXPECT_EQ(context.page_cache_get(a).value(), PageQuads{quad("http://e/1")});
  EXPECT_EQ(context.page_cache_get(b).value(), (PageQuads{quad("http://e/2"), quad("http://e/3")}));
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages.at(a), PageQuads{quad("http://e/9")});
  // An empty cache takes them all.
  StorageContext empty = fresh();
  ASSERT_TRUE(empty.page_cache_merge(pages));
  EXPECT_TRUE(pages.empty());
  EXPECT_EQ(empty.page_cache_get(a).value(), PageQuads{quad("http://e/9")});
  // The first merge had already taken b out of the map, so this context could not receive it.
  EXPECT_EQ(empty.page_cache_get(b).value(), std::nullopt);
}

// Taken as page_cache_take would take each key in turn: a key asked twice gets nothing the
// second time, and the keys not asked for stay.
TEST_F(StorageContextTest, PageCacheTakeManyTakesEachKeyAsTakeWould) {
  StorageContext context = fresh();
  const TermId a = id_of("http://e/a");
  const TermId b = id_of("http://e/b");
  const TermId c = id_of("http://e/c");
  const TermId kept = id_of("http://e/kept");
  ASSERT_TRUE(context.page_cache_insert(a, {quad("http://e/1")}));
  ASSERT_TRUE(context.page_cache_insert(b, {}));
  ASSERT_TRUE(context.page_cache_insert(kept, {quad("http://e/2")}));
  // The output starts with one element to show that the call appends and leaves earlier results
  // alone.
  std::vector<std::optional<PageQuads>> out{PageQuads{quad("http://e/before")}};
  // Traced in order: a gives its page, c was not cached and gives nullopt, b gives its empty page,
  // and the second a gives nullopt because the first one took it. With the element already there,
  // five results are expected.
  const std::vector<TermId> keys{a, c, b, a};
  ASSERT_TRUE(context.page_cache_take_many(keys, out));
  const std::vector<std::optional<PageQuads>> expected{
      PageQuads{quad("http://e/before")}, PageQuads{quad("http://e/1")}, std::nullopt,
      PageQuads{}, std::nullopt};
  EXPECT_EQ(out, expected);
  for (const TermId& key : {a, b, c}) EXPECT_EQ(context.page_cache_get(key).value(), std::nullopt);
  EXPECT_EQ(context.page_cache_get(kept).value(), PageQuads{quad("http://e/2")});

  // Keys in ascending order, each once, of many entries: the same, in the order asked.
  std::vector<TermId> ascending;
  for (int i = 0; i < 300; ++i) {
    const TermId key = id_of("http://e/many" + std::to_string(i));
    // Every third key is left out, so 200 of the 300 are cached and hits and misses are mixed
    // throughout the sorted list.
    if (i % 3 != 0) {
      ASSERT_TRUE(context.page_cache_insert(key, {quad("http://e/" + std::to_string(i))}));
    }
    ascending.push_back(key);
  }
  // Ids are hashes, so their order has nothing to do with i. The check below finds each key's
  // position again by binary search, which relies on this sort.
  std::sort(ascending.begin(), ascending.end());
  // Starts empty, unlike the list above, so that a result's index equals its key's index in the
  // request.
  std::vector<std::optional<PageQuads>> many;
  ASSERT_TRUE(context.page_cache_take_many(ascending, many));
  ASSERT_EQ(many.size(), ascending.size());
  for (int i = 0; i < 300; ++i) {
    const TermId key = id_of("http://e/many" + std::to_string(i));
    const auto at = std::lower_bound(ascending.begin(), ascending.end(), key) - ascending.begin();
    const std::optional<PageQuads> want =
        i % 3 != 0 ? std::optional(PageQuads{quad("http://e/" + std::to_string(i))}) : std::nullopt;
    EXPECT_EQ(many[static_cast<std::size_t>(at)], want) << i;
    EXPECT_EQ(context.page_cache_get(key).value(), std::nullopt) << i;
  }
  EXPECT_EQ(context.page_cache_get(kept).value(), PageQuads{quad("http://e/2")});
}

// The view's name is the key. The two "rdfs" views differ in their Cid and in which optional field
// is set, so comparing whole views shows that a replacement keeps nothing of the old one.
TEST_F(StorageContextTest, InferredViewCacheReplacesByName) {
  StorageContext context = fresh();
  InferredView first{"rdfs", cid_of("a1"), 0, 0, cid_of("s1"), std::nullopt};
  InferredView second{"rdfs", cid_of("a2"), 0, 0, std::nullopt, cid_of("c2")};
  InferredView other{"owl-rl", cid_of("a3"), 0, 0, cid_of("a2"), cid_of("c3")};
  ASSERT_TRUE(context.inferred_view_cache_insert(first));
  EXPECT_EQ(context.inferred_view_cache_get("rdfs").value(), first);
  ASSERT_TRUE(context.inferred_view_cache_insert(second));
  ASSERT_TRUE(context.inferred_view_cache_insert(other));
  EXPECT_EQ(context.inferred_view_cache_get("rdfs").value(), second);
  EXPECT_EQ(context.inferred_view_cache_get("owl-rl").value(), other);
  EXPECT_EQ(context.inferred_view_cache_get("custom").value(), std::nullopt);
  // Clearing the caches drops inferred views as well, not just pages.
  ASSERT_TRUE(context.clear_caches());
  EXPECT_EQ(context.inferred_view_cache_get("rdfs").value(), std::nullopt);
}

// Fills each counted part with a small known amount, adds up the expected bytes by hand, and holds
// the estimate between a lower and an upper bound, since container overhead varies between library
// implementations.
TEST_F(StorageContextTest, MemoryEstimateCountsEveryPart) {
  StorageContext context = fresh();
  Dictionary& dictionary = context.mutable_dictionary();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(dictionary.intern_term_id("http://e/t" + std::to_string(i)));
  dictionary.insert_triple_term(id_of("http://e/s"), id_of("http://e/p"), id_of("http://e/o"));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(run_sync(context.page_table.insert(id_of("g" + std::to_string(i)), cid_of("x"))));
  }
  // One key with two ids (one dirty key) in one index, one key with one id in another.
  context.predicate_index.add_posting(id_of("http://e/p"), id_of("http://e/s1"));
  context.predicate_index.add_posting(id_of("http://e/p"), id_of("http://e/s2"));
  context.graph_manifest.add_posting(id_of("http://e/g"), id_of("http://e/s1"));
  ASSERT_TRUE(context.page_cache_insert(id_of("http://e/g"), {quad("http://e/1")}));
  ASSERT_TRUE(context.inferred_view_cache_insert({"rdfs", cid_of("a"), 0, 0, {}, {}}));

  // Dictionary and page table are charged flat rates: 180 bytes for an IRI, 128 for a triple term
  // and 120 for a page table entry. That makes 3 * 180 + 128 = 668 here and 2 * 120 = 240 on the
  // next line. A change to these rates must be made here too.
  std::uint64_t dictionary_bytes = 3 * 180 + 128;
  std::uint64_t page_table_bytes = 2 * 120;
  // The indexes count what they hold: at least each entry with its key and its ids.
  const std::uint64_t entry = sizeof(PostingEntry) + sizeof(IndexKey);
  EXPECT_GE(context.predicate_index.memory_bytes(), entry + 2 * sizeof(TermId));
  EXPECT_GE(context.graph_manifest.memory_bytes(), entry + sizeof(TermId));
  std::uint64_t index_bytes =
      context.predicate_index.memory_bytes() + context.graph_manifest.memory_bytes();
  // The cached page counts its quads and their text, the cache's buckets and loaded nodes.
  const PageQuads cached = context.page_cache_get(id_of("http://e/g")).value().value();
  EXPECT_GE(cached_page_bytes(cached), sizeof(PageQuads) + sizeof(blockstore::EncodedQuad));
  // The same page with a 1000-character object must cost at least 1000 bytes more, so text held
  // outside the quad itself is counted.
  PageQuads long_text{quad("http://e/1")};
  long_text[0].object = blockstore::EncodedObject::text(std::string(1000, 'x'));
  EXPECT_GE(cached_page_bytes(long_text), cached_page_bytes(cached) + 1000);
  const std::uint64_t without_cache =
      4096 + dictionary_bytes + page_table_bytes + index_bytes +
      (context.page_table.cache() ? context.page_table.cache()->stats().bytes : 0);
  const std::uint64_t estimate = context.estimated_memory_bytes().value();
  EXPECT_GE(estimate, without_cache + cached_page_bytes(cached));
  // At most the buckets of a small map beside that.
  EXPECT_LE(estimate, without_cache + cached_page_bytes(cached) + 64 * sizeof(void*));

  // A longer list costs its ids, within the array's spare capacity.
  const std::uint64_t before = context.predicate_index.memory_bytes();
  // The key already has two ids, so the list ends with 1002. The upper bound below allows an array
  // that has doubled its capacity, hence 2 * 1002 ids, plus 4096 bytes for other bookkeeping.
  for (int i = 0; i < 1000; ++i) {
    context.predicate_index.add_posting(id_of("http://e/p"), id_of("s" + std::to_string(i)));
  }
  const std::uint64_t grown = context.predicate_index.memory_bytes() - before;
  EXPECT_GE(grown, 1000 * sizeof(TermId));
  EXPECT_LE(grown, 2 * 1002 * sizeof(TermId) + 4096);
}

// A fork's interning goes to a layer over the shared dictionary: the parent's entries are not
// copied and the parent does not change; adopting the fork gives the dictionary a flat copy
// with the same interning would have, folded in place when nothing else holds the old one.
TEST_F(StorageContextTest, ForkInternsIntoALayerOverTheSharedDictionary) {
  StorageContext source = fresh();
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(source.mutable_dictionary().intern_term_id("http://e/t" + std::to_string(i)));
  }
  source.mutable_dictionary().insert_triple_term(id_of("http://e/t1"), id_of("http://e/t2"),
                                                 id_of("http://e/t3"));
  // A copy by value, so the comparisons below do not depend on the source's own dictionary. The
  // pointer after it records the object's address, to show later that the source still uses the
  // very same one.
  const Dictionary before = source.dictionary();
  const Dictionary* parent = &source.dictionary();

  // What interning on a private copy gave before: the whole dictionary copied, then changed.
  const auto intern_all = [](Dictionary& dictionary) {
    for (const char* text : {"http://e/new1", "http://e/t7", "http://e/new2"}) {
      ASSERT_TRUE(dictionary.intern_term_id(text));
    }
    dictionary.insert(id_of("http://e/t9"), *iri::Iri::parse("http://e/replaced"));
    dictionary.insert_triple_term(id_of("http://e/new1"), id_of("http://e/t2"),
                                  id_of("http://e/new2"));
  };
  Dictionary expected = before;
  intern_all(expected);
  // The encoded form is the strictest comparison: a layered dictionary must encode to the same
  // bytes as a flat one. std::get throws if the encoder returns its other alternative.
  const auto stored_bytes = [](const Dictionary& dictionary) {
    return std::get<blockstore::Bytes>(encode_dictionary(dictionary).value());
  };

  for (const bool other_holder : {false, true}) {
    SCOPED_TRACE(other_holder ? "a second copy holds the old dictionary" : "sole holder");
    StorageContext fork = fork_storage_context(source);
    std::optional<StorageContext> other;
    // An unchanged fork shares the source's dictionary, so keeping it alive is enough to add a
    // holder.
    if (other_holder) other.emplace(fork_storage_context(source));
    intern_all(fork.mutable_dictionary());

    EXPECT_TRUE(fork.dictionary().layered());
    EXPECT_EQ(fork.dictionary().iris().size(), 3u);  // its own additions only
    EXPECT_EQ(fork.dictionary().iri_count(), expected.iri_count());
    EXPECT_EQ(fork.dictionary().triple_term_count(), 2u);
    EXPECT_EQ(fork.dictionary().get_iri(id_of("http://e/t9"))->text(), "http://e/replaced");
    EXPECT_EQ(fork.dictionary().get_iri(id_of("http://e/t8"))->text(), "http://e/t8");
    EXPECT_EQ(stored_bytes(fork.dictionary()), stored_bytes(expected));
    // The parent is untouched.
    EXPECT_EQ(&source.dictionary(), parent);
    EXPECT_EQ(source.dictionary().iris(), before.iris());
    EXPECT_EQ(source.dictionary().triple_terms(), before.triple_terms());

    if (other_holder) {
      // A fork of a layered dictionary's holder stands over that layer without copying it; one
      // level further down, the top layer is copied so that look-ups go no deeper.
      StorageContext second = fork_storage_context(fork);
      ASSERT_TRUE(second.mutable_dictionary().intern_term_id("http://e/new3"));
      EXPECT_EQ(second.dictionary().iris().size(), 1u);
      EXPECT_EQ(second.dictionary().depth(), 2u);
      EXPECT_EQ(second.dictionary().iri_count(), expected.iri_count() + 1);
      EXPECT_EQ(second.dictionary().get_iri(id_of("http://e/t9"))->text(), "http://e/replaced");
      EXPECT_EQ(second.dictionary().get_iri(id_of("http://e/t8"))->text(), "http://e/t8");
      EXPECT_EQ(fork.dictionary().get_iri(id_of("http://e/new3")), nullptr);
      StorageContext third = fork_storage_context(second);
      ASSERT_TRUE(third.mutable_dictionary().intern_term_id("http://e/new4"));
      EXPECT_EQ(third.dictionary().iris().size(), 1u);
      EXPECT_EQ(third.dictionary().depth(), 3u);
      EXPECT_EQ(third.dictionary().iri_count(), expected.iri_count() + 2);
      EXPECT_EQ(second.dictionary().get_iri(id_of("http://e/new4")), nullptr);
      // The third context is already at the depth limit, so this fork cannot stand on top of it.
      // Its layer takes a copy of the third's top layer, which is new4, and adds new5, giving two
      // entries of its own at an unchanged depth.
      StorageContext fourth = fork_storage_context(third);
      ASSERT_TRUE(fourth.mutable_dictionary().intern_term_id("http://e/new5"));
      EXPECT_EQ(fourth.dictionary().iris().size(), 2u);
      EXPECT_EQ(fourth.dictionary().depth(), Dictionary::kMaxDepth);
      EXPECT_EQ(fourth.dictionary().iri_count(), expected.iri_count() + 3);
      EXPECT_EQ(third.dictionary().get_iri(id_of("http://e/new5")), nullptr);
    }

    // The source still holds the old dictionary: the adopted layer stays a layer.
    StorageContext copy = fork_storage_context(source);
    // Adopting moves the fork's state out, so the fork is not used again in this round.
    copy.adopt_state(std::move(fork));
    EXPECT_TRUE(copy.dictionary().layered());
    EXPECT_EQ(copy.dictionary().iri_count(), expected.iri_count());
    EXPECT_EQ(stored_bytes(copy.dictionary()), stored_bytes(expected));
  }
  // The source moved into a fork's adoption is the case the update runner has.
  const Dictionary* shared = &source.dictionary();
  StorageContext fork = fork_storage_context(source);
  intern_all(fork.mutable_dictionary());
  source.adopt_state(std::move(fork));
  EXPECT_FALSE(source.dictionary().layered());
  EXPECT_NE(&source.dictionary(), shared);
  EXPECT_EQ(source.dictionary().iris(), expected.iris());
  EXPECT_EQ(source.dictionary().triple_terms(), expected.triple_terms());
}

// Contexts forked, changed, adopted and dropped at random, some dictionaries also held by
// readers, answer every look-up, walk, count and stored byte as a flat dictionary given the
// same changes does; no dictionary ever stands more than kMaxDepth levels deep.
TEST_F(StorageContextTest, LayeredDictionariesAnswerAsFlatOnesThroughRandomForksAndAdopts) {
  const auto text = [](std::uint32_t k) { return "http://e/r" + std::to_string(k); };
  const auto stored_bytes = [](const Dictionary& dictionary) {
    return std::get<blockstore::Bytes>(encode_dictionary(dictionary).value());
  };
  // Pairs a context with a flat dictionary that gets the same changes. The two must be forked,
  // adopted and erased together, or the comparison means nothing.
  struct Slot {
    StorageContext context;
    Dictionary flat;
  };
  // Compares one slot in full. Its ASSERTs leave just this lambda, so the loop below has to ask
  // for a fatal failure itself.
  const auto check = [&](const Slot& slot, bool with_bytes) {
    const Dictionary& layered = slot.context.dictionary();
    const Dictionary& flat = slot.flat;
    ASSERT_LE(layered.depth(), Dictionary::kMaxDepth);
    EXPECT_EQ(layered.iri_count(), flat.iri_count());
    EXPECT_EQ(layered.triple_term_count(), flat.triple_term_count());
    EXPECT_EQ(layered.has_triple_terms(), flat.has_triple_terms());
    // The range matches the 48 names the steps draw from, so absent terms are compared as well as
    // present ones.
    for (std::uint32_t k = 0; k < 48; ++k) {
      const TermId id = id_of(text(k));
      const iri::Iri* got = layered.get_iri(id);
      const iri::Iri* want = flat.get_iri(id);
      ASSERT_EQ(got == nullptr, want == nullptr) << k;
      if (got != nullptr) EXPECT_EQ(got->text(), want->text()) << k;
      // Probes just the triples whose middle term is the next name. Other triples the steps insert
      // are covered by the full walk below.
      const TermId triple = blockstore::triple_id128(id, id_of(text(k + 1)), id);
      EXPECT_EQ(layered.get_triple_term(triple), flat.get_triple_term(triple)) << k;
    }
    std::map<TermId, std::string> walked;
    // Counts calls separately because emplace ignores a repeated id. If a replaced entry in a
    // lower layer were visited along with the one hiding it, visits would exceed the map's size.
    std::size_t visits = 0;
    layered.for_each_iri([&](const TermId& id, const iri::Iri& iri) {
      ++visits;
      walked.emplace(id, std::string(iri.text()));
    });
    std::map<TermId, std::string> wanted;
    for (const auto& [id, iri] : flat.iris()) wanted.emplace(id, std::string(iri.text()));
    EXPECT_EQ(visits, walked.size());
    EXPECT_EQ(walked, wanted);
    std::map<TermId, blockstore::TripleIds> triples;
    layered.for_each_triple_term([&](const TermId& id, const blockstore::TripleIds& triple) {
      // A false here means the walk visited the same triple id twice.
      EXPECT_TRUE(triples.emplace(id, triple).second);
    });
    EXPECT_EQ(triples, (std::map<TermId, blockstore::TripleIds>(flat.triple_terms().begin(),
                                                                flat.triple_terms().end())));
    if (with_bytes) EXPECT_EQ(stored_bytes(layered), stored_bytes(flat));
  };

  // Fixed seeds make a failure repeatable, and the traces name the seed and step. The standard
  // defines the output of mt19937 but not that of its distributions, which is why pick uses a
  // plain remainder.
  for (const std::uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    const auto pick = [&](std::size_t n) { return std::size_t(random() % n); };
    std::vector<Slot> slots;
    slots.push_back({fresh(), Dictionary{}});
    // Holding a dictionary here keeps it shared after its context has moved on, so adoption also
    // runs in the case where the old dictionary has another holder.
    std::vector<std::shared_ptr<const Dictionary>> readers;
    for (int step = 0; step < 400; ++step) {
      SCOPED_TRACE(step);
      const std::size_t at = pick(slots.size());
      switch (random() % 8) {
        case 0:
        case 1:
          // The new slot is fully built from the old one before the vector grows, so the
          // references into slots are still valid. The cap of six bounds the cost of checking
          // every slot after each step.
          if (slots.size() < 6) slots.push_back({fork_storage_context(slots[at].context),
                                                 slots[at].flat});
          break;
        case 2: {
          // Another context's state adopted, as a statement's fork is when it succeeds.
          const std::size_t from = pick(slots.size());
          // A context cannot adopt itself. With a single slot, from always equals at, so this case
          // cannot empty the vector either.
          if (from == at) break;
          slots[at].context.adopt_state(std::move(slots[from].context));
          slots[at].flat = std::move(slots[from].flat);
          // The moved-from slot must go before the checks below read it. Erasing may shift the
          // index at, which is not used again in this step.
          slots.erase(slots.begin() + static_cast<std::ptrdiff_t>(from));
          break;
        }
        case 3:
          // A failed statement's fork is dropped.
          if (slots.size() > 1) slots.erase(slots.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        case 4:
          if (readers.size() < 3) {
            readers.push_back(slots[at].context.shared_dictionary());
          } else {
            // Dropping a reader at random may leave a dictionary with a single holder again, which
            // lets a later adoption take the other path.
            readers.erase(readers.begin() + static_cast<std::ptrdiff_t>(pick(readers.size())));
          }
          break;
        case 5: {
          const std::uint32_t k = static_cast<std::uint32_t>(pick(48));
          // Just four values for 48 ids, so later inserts often replace an earlier value,
          // sometimes with an equal one.
          const iri::Iri value = *iri::Iri::parse("http://e/v" + std::to_string(random() % 4));
          slots[at].context.mutable_dictionary().insert(id_of(text(k)), value);
          slots[at].flat.insert(id_of(text(k)), value);
          break;
        }
        case 6: {
          const TermId id = id_of(text(static_cast<std::uint32_t>(pick(47))));
          const TermId next = id_of(text(static_cast<std::uint32_t>(pick(48))));
          (void)slots[at].context.mutable_dictionary().insert_triple_term(id, next, id);
          (void)slots[at].flat.insert_triple_term(id, next, id);
          break;
        }
        default:
          for (int n = 0; n < 3; ++n) {
            // About one term in eight is not an IRI. Both dictionaries must agree on whether
            // interning succeeds, and on the id when it does.
            const std::string term = random() % 8 == 0 ? "not an iri" : text(pick(48));
            const auto got = slots[at].context.mutable_dictionary().intern_term_id(term);
            const auto want = slots[at].flat.intern_term_id(term);
            ASSERT_EQ(got.has_value(), want.has_value());
            if (got) EXPECT_EQ(*got, *want);
          }
      }
      // Checks every slot and not just the changed one, since a write that leaked through a shared
      // layer would show up in a different context. Encoding is costlier, so bytes are compared on
      // every 16th step and once more at the end.
      for (const Slot& slot : slots) check(slot, step % 16 == 0);
      if (HasFatalFailure()) return;
    }
    for (const Slot& slot : slots) check(slot, true);
  }
}

// A transaction's working state forks the live state once; each statement runs on a fork of
// the working state and is adopted, or dropped when it fails. The 2,000th statement's fork
// holds only what it adds, not a copy of what the transaction added before, and the working
// state stays one layer over the live dictionary: a flat one, or one that is itself a layer
// because a reader held its base when it last changed.
TEST_F(StorageContextTest, ATransactionsLateStatementCopiesNoneOfItsEarlierTerms) {
  for (const bool live_layered : {false, true}) {
    SCOPED_TRACE(live_layered ? "the live dictionary a layer" : "the live dictionary flat");
    transaction_over_live(live_layered);
  }
}

void StorageContextTest::transaction_over_live(bool live_layered) {
  StorageContext live = fresh();
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(live.mutable_dictionary().intern_term_id("http://e/live" + std::to_string(i)));
  }
  // Declared outside the block below so that it holds the live dictionary's base until the
  // function ends.
  std::optional<StorageContext> reader;
  if (live_layered) {
    reader.emplace(fork_storage_context(live));
    ASSERT_TRUE(live.mutable_dictionary().intern_term_id("http://e/live-after-the-reader"));
    ASSERT_EQ(live.dictionary().depth(), 1u);
  }
  // With a reader the live dictionary is at depth 1, so the working state belongs at 2 and a
  // statement's fork at 3.
  const std::size_t working_depth = live.dictionary().depth() + 1;
  const Dictionary live_before = live.dictionary();
  Dictionary flat = live_before;
  StorageContext working = fork_storage_context(live);
  // Of the four terms, live7 is already in the live dictionary and p is new just the first time.
  // Each later statement therefore adds two terms, its own s and o, which is the count checked for
  // the last fork.
  const auto statement = [](Dictionary& dictionary, int n) {
    const std::string terms[] = {"http://e/p", "http://e/live7", "http://e/s" + std::to_string(n),
                                 "http://e/o" + std::to_string(n)};
    for (const std::string& term : terms) {
      ASSERT_TRUE(dictionary.intern_term_id(term));
    }
  };
  for (int n = 1; n <= 2000; ++n) {
    StorageContext fork = fork_storage_context(working);
    statement(fork.mutable_dictionary(), n);
    // Fails 20 of the 2000 statements, at 50, 150 and so on to 1950. The flat dictionary is
    // skipped as well, so their terms must be missing from both.
    if (n % 100 == 50) continue;  // failed: the fork is dropped
    if (n == 2000) {
      EXPECT_EQ(fork.dictionary().iris().size(), 2u);
      EXPECT_EQ(fork.dictionary().depth(), working_depth + 1);
    }
    statement(flat, n);
    working.adopt_state(std::move(fork));
    ASSERT_EQ(working.dictionary().depth(), working_depth) << n;
  }
  EXPECT_EQ(working.dictionary().iri_count(), flat.iri_count());
  // The working layer holds exactly what the transaction added: 1980 successful statements with
  // two terms each, plus p, makes 3961.
  EXPECT_EQ(working.dictionary().iris().size(), flat.iri_count() - live_before.iri_count());
  EXPECT_EQ(std::get<blockstore::Bytes>(encode_dictionary(working.dictionary()).value()),
            std::get<blockstore::Bytes>(encode_dictionary(flat).value()));
  EXPECT_EQ(live.dictionary().iris(), live_before.iris());
}

// Each commit's state becomes the next live state, and the next write forks it: a long run of
// small commits must not copy every term the run has added into each new fork (the top layer
// copied whole once the chain is as deep as look-ups may walk, growing by each commit). Every
// fifth commit a reader keeps the state it forked, as a query running beside the writes does.
TEST_F(StorageContextTest, ALongRunOfCommittedForksCopiesEachTermOnlyAFewTimes) {
  StorageContext live = fresh();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(live.mutable_dictionary().intern_term_id("http://e/loaded" + std::to_string(i)));
  }
  Dictionary flat = live.dictionary();
  constexpr int kCommits = 3000;
  // Sums the entries in each fork's own top layer, which include whatever was copied into it from
  // below. This measures copying without timing anything.
  std::size_t copied = 0;
  std::optional<StorageContext> reader;
  for (int n = 0; n < kCommits; ++n) {
    StorageContext fork = fork_storage_context(live);
    // One term is new in each commit and the other was loaded at the start, so an ordinary commit
    // needs to add one entry.
    const std::string terms[] = {"http://e/s" + std::to_string(n), "http://e/loaded7"};
    for (const std::string& term : terms) {
      ASSERT_TRUE(fork.mutable_dictionary().intern_term_id(term));
      ASSERT_TRUE(flat.intern_term_id(term));
    }
    // Gives an old id a new IRI now and then, so that merging layers must keep the newest value.
    // The last replacement is at n = 2910.
    if (n % 97 == 0) {
      const auto replaced = *iri::Iri::parse("http://e/replaced" + std::to_string(n));
      fork.mutable_dictionary().insert(id_of("http://e/loaded3"), replaced);
      flat.insert(id_of("http://e/loaded3"), replaced);
    }
    ASSERT_LE(fork.dictionary().depth(), Dictionary::kMaxDepth);
    copied += fork.dictionary().iris().size();
    // Forked before live is replaced, so it holds the state this commit started from. Each emplace
    // releases the previous reader, leaving one at a time.
    if (n % 5 == 0) reader.emplace(fork_storage_context(live));
    live = std::move(fork);
  }
  // Copying the top layer alone puts about kCommits^2 / 2 entries into the forks.
  EXPECT_LT(copied, std::size_t{kCommits} * 200);
  const Dictionary& layered = live.dictionary();
  EXPECT_EQ(layered.iri_count(), flat.iri_count());
  // This walk shows that the layered dictionary has each term of the flat one. Together with the
  // equal counts above, it has no others.
  flat.for_each_iri([&](const TermId& id, const iri::Iri& want) {
    const iri::Iri* got = layered.get_iri(id);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->text(), want.text());
  });
  EXPECT_EQ(std::get<blockstore::Bytes>(encode_dictionary(layered).value()),
            std::get<blockstore::Bytes>(encode_dictionary(flat).value()));
}

TEST_F(StorageContextTest, ForkCopiesTheStateButNotChangedBlocksCachesOrChannel) {
  StorageContext source = fresh();
  ASSERT_TRUE(source.mutable_dictionary().intern_term_id("http://e/shared"));
  ASSERT_TRUE(run_sync(source.page_table.insert(id_of("g"), cid_of("page"))));
  source.predicate_index.add_posting(id_of("http://e/p"), id_of("http://e/s"));
  // Five blocks are pending on the source. The fork must start with none, and forking must not
  // clear the source's list.
  for (int i = 0; i < 5; ++i) source.changed_blocks.push_back(cid_of("b" + std::to_string(i)));
  source.head = cid_of("head");
  source.head_depth = 7;
  ASSERT_TRUE(source.page_cache_insert(id_of("g"), {quad("http://e/1")}));
  // Subscribed before the fork exists, so a channel shared between the two would deliver the
  // fork's notice here.
  auto source_events = source.commit_events.subscribe();

  StorageContext fork = fork_storage_context(source);
  EXPECT_TRUE(fork.changed_blocks.empty());
  EXPECT_EQ(source.changed_blocks.size(), 5u);
  EXPECT_EQ(fork.head, source.head);
  EXPECT_EQ(fork.head_depth, 7u);
  EXPECT_EQ(fork.page_cache_get(id_of("g")).value(), std::nullopt);
  EXPECT_TRUE(source.page_cache_get(id_of("g")).value().has_value());
  EXPECT_NE(fork.predicate_index.get_posting_list(id_of("http://e/p")), nullptr);
  EXPECT_EQ(fork.dictionary().iris().size(), 1u);
  // The fork shares the dictionary until it changes it.
  EXPECT_EQ(&fork.dictionary(), &source.dictionary());

  fork.commit_events.send(CommitNotice{{cid_of("c")}, cid_of("c"), source.head});
  EXPECT_FALSE(source_events.try_recv().has_value());

  // Changes on either side stay on that side.
  ASSERT_TRUE(fork.mutable_dictionary().intern_term_id("http://e/fork-only"));
  ASSERT_TRUE(run_sync(fork.page_table.insert(id_of("g2"), cid_of("page2"))));
  fork.predicate_index.add_posting(id_of("http://e/p"), id_of("http://e/s2"));
  ASSERT_TRUE(source.mutable_dictionary().intern_term_id("http://e/source-only"));
  EXPECT_EQ(source.dictionary().iri_count(), 2u);
  EXPECT_EQ(fork.dictionary().iri_count(), 2u);
  EXPECT_EQ(source.dictionary().get_iri(id_of("http://e/fork-only")), nullptr);
  EXPECT_EQ(fork.dictionary().get_iri(id_of("http://e/source-only")), nullptr);
  EXPECT_EQ(run_sync(source.page_table.get(id_of("g2"))).value(), std::nullopt);
  EXPECT_EQ(source.page_table.entry_count(), 1u);
  EXPECT_EQ(source.predicate_index.get_posting_list(id_of("http://e/p"))->ids.size(), 1u);
}

// The tests compare the addresses of the posting maps, since equal contents would not show whether
// anything had been copied.
TEST_F(StorageContextTest, ForksShareIndexListsUntilEitherSideChangesThem) {
  StorageContext source = fresh();
  source.predicate_index.add_posting(id_of("http://e/p"), id_of("http://e/s"));
  source.object_index.add_posting(id_of("http://e/o"), id_of("http://e/s"));
  StorageContext fork = fork_storage_context(source);
  // Nothing copied: the very same lists.
  EXPECT_EQ(&fork.predicate_index.postings(), &source.predicate_index.postings());
  EXPECT_EQ(&fork.object_index.postings(), &source.object_index.postings());
  // A removal that finds nothing changes nothing and shares on.
  EXPECT_FALSE(fork.predicate_index.remove_posting(id_of("http://e/p"), id_of("http://e/none")));
  EXPECT_EQ(&fork.predicate_index.postings(), &source.predicate_index.postings());

  // Each side's change stays on its side, in both directions; the other index stays shared.
  EXPECT_TRUE(fork.predicate_index.remove_posting(id_of("http://e/p"), id_of("http://e/s")));
  source.predicate_index.add_posting(id_of("http://e/p"), id_of("http://e/s3"));
  EXPECT_EQ(fork.predicate_index.get_posting_list(id_of("http://e/p")), nullptr);
  EXPECT_EQ(source.predicate_index.get_posting_list(id_of("http://e/p"))->ids,
            (PostingIds{id_of("http://e/s"), id_of("http://e/s3")}));
  EXPECT_EQ(&fork.object_index.postings(), &source.object_index.postings());
  EXPECT_TRUE(fork.predicate_index.dirty().contains(id_of("http://e/p")));
}

// Poison is part of the forked state, so forking does not give a way back to a usable context.
TEST_F(StorageContextTest, ForkOfAPoisonedContextIsPoisoned) {
  StorageContext source = fresh();
  source.poison();
  EXPECT_TRUE(fork_storage_context(source).poisoned());
}

// A derived context carries its own snapshot of the page table and graph manifest beside the
// working context. An overwritten key, a new key and a longer posting list must leave both the
// snapshot and the source as they were.
TEST_F(StorageContextTest, DerivedContextKeepsTheBaseAsItWas) {
  StorageContext source = fresh();
  ASSERT_TRUE(run_sync(source.page_table.insert(id_of("g"), cid_of("page"))));
  source.graph_manifest.add_posting(id_of("http://e/g"), id_of("http://e/s"));
  DerivedContext derived = new_derived_context(source);
  ASSERT_TRUE(run_sync(derived.context.page_table.insert(id_of("g"), cid_of("changed"))));
  ASSERT_TRUE(run_sync(derived.context.page_table.insert(id_of("g3"), cid_of("new"))));
  derived.context.graph_manifest.add_posting(id_of("http://e/g"), id_of("http://e/s3"));

  EXPECT_EQ(run_sync(derived.base_page_table.get(id_of("g"))).value(), cid_of("page"));
  EXPECT_EQ(run_sync(source.page_table.get(id_of("g"))).value(), cid_of("page"));
  EXPECT_EQ(run_sync(derived.base_page_table.get(id_of("g3"))).value(), std::nullopt);
  EXPECT_EQ(derived.base_graph_manifest.get_posting_list(id_of("http://e/g"))->ids.size(), 1u);
  EXPECT_EQ(source.graph_manifest.get_posting_list(id_of("http://e/g"))->ids.size(), 1u);
}

// Fills the dictionary, page table and head first, so that anything carried over would show. The
// estimate must also return to the bare 4096-byte base.
TEST_F(StorageContextTest, EmptyContextLikeSharesOnlyTheCustodyClient) {
  StorageContext source = fresh();
  ASSERT_TRUE(source.mutable_dictionary().intern_term_id("http://e/x"));
  ASSERT_TRUE(run_sync(source.page_table.insert(id_of("g"), cid_of("page"))));
  source.head = cid_of("head");
  StorageContext empty = empty_storage_context_like(source);
  EXPECT_EQ(empty.custody_client().client(), client);
  EXPECT_EQ(empty.page_table.entry_count(), 0u);
  EXPECT_TRUE(empty.dictionary().iris().empty());
  EXPECT_FALSE(empty.head.has_value());
  EXPECT_EQ(empty.estimated_memory_bytes().value(), 4096u);
}

}  // namespace
}  // namespace zinq::storage::storage_context_test
