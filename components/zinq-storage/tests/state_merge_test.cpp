#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <zinq/blockstore/quad_block.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/storage/context_commit.hpp>
#include <zinq/storage/load_state.hpp>
#include <zinq/storage/page_table.hpp>
#include <zinq/storage/state_merge.hpp>

#include "memory_store.hpp"

namespace zinq::storage::state_merge_test {
namespace {

using blockstore::Cid;
using blockstore::EncodedObject;
using blockstore::EncodedQuad;
using blockstore::TermId;
using testing::run_sync;

// Quads are numbered: subject s holds quads s * kQuadsPerSubject + k, k < kQuadsPerSubject.
constexpr int kQuadsPerSubject = 12;
// Subject -> the numbers of its quads.
using Model = std::map<int, std::set<int>>;

TermId id_of(const std::string& text) { return blockstore::iri_id128(text); }
TermId subject_id(int s) { return id_of("urn:s:" + std::to_string(s)); }

// Three graphs, four predicates, objects of two kinds.
EncodedQuad quad_of(int number) {
  const int s = number / kQuadsPerSubject;
  const int k = number % kQuadsPerSubject;
  EncodedObject object = k % 3 == 0 ? EncodedObject::text("v" + std::to_string(number))
                                    : EncodedObject::id(id_of("urn:o:" + std::to_string(k)));
  return EncodedQuad{subject_id(s), id_of("urn:p:" + std::to_string(k % 4)), std::move(object),
                     id_of("urn:g:" + std::to_string(k % 3))};
}

std::vector<EncodedQuad> quads_of(const std::set<int>& numbers) {
  std::vector<EncodedQuad> quads;
  for (int n : numbers) quads.push_back(quad_of(n));
  return quads;
}

// The three-way rule per subject: what both keep, and what either added since the ancestor.
std::set<int> three_way(const std::set<int>& ours, const std::set<int>& theirs,
                        const std::set<int>& base) {
  std::set<int> out;
  for (int q : ours) {
    if (theirs.contains(q) || !base.contains(q)) out.insert(q);
  }
  for (int q : theirs) {
    if (!base.contains(q)) out.insert(q);
  }
  return out;
}

Model three_way(const Model& ours, const Model& theirs, const Model& base) {
  static const std::set<int> none;
  auto at = [](const Model& m, int s) -> const std::set<int>& {
    auto found = m.find(s);
    return found == m.end() ? none : found->second;
  };
  std::set<int> subjects;
  for (const Model* m : {&ours, &theirs, &base}) {
    for (const auto& [s, q] : *m) subjects.insert(s);
  }
  Model out;
  for (int s : subjects) out[s] = three_way(at(ours, s), at(theirs, s), at(base, s));
  return out;
}

class StateMergeTest : public testing::MemoryStoreTest {
 protected:
  StorageContext fresh() { return new_storage_context(store, hamt::Hamt(store), Dictionary{}); }

  StorageContext load(const Cid& commit) {
    return std::move(run_sync(load_state_root(store, commit, false)).value());
  }

  // The ancestor: every subject of the model written by the page writer into shared pages.
  Cid commit_ancestor(const Model& model) {
    StorageContext context = fresh();
    SubjectBatch batch;
    for (const auto& [s, numbers] : model) batch[subject_id(s)] = quads_of(numbers);
    EXPECT_TRUE(run_sync(update_pages_for_batch(context, std::move(batch))).has_value());
    return run_sync(context_commit(context, "ancestor")).value();
  }

  // Gives the subject exactly these quads: removed ones by rewriting its page without them,
  // added ones through the page writer.
  void set_subject(StorageContext& context, int s, const std::set<int>& before,
                   const std::set<int>& after) {
    std::set<int> kept;
    std::set<int> added;
    for (int q : after) (before.contains(q) ? kept : added).insert(q);
    if (kept.size() != before.size()) {
      auto page = run_sync(store_page_block(quads_of(kept), store));
      ASSERT_TRUE(page.has_value());
      ASSERT_TRUE(run_sync(context.page_table.insert(subject_id(s), *page)).has_value());
      context.changed_blocks.push_back(*page);
    }
    if (!added.empty()) {
      ASSERT_TRUE(run_sync(write_subject_page(context, subject_id(s), quads_of(added))));
    }
  }

  // A branch off the ancestor, with `edits` applied (subject -> its quads afterwards).
  Cid commit_branch(const Cid& ancestor, const Model& base, const Model& edits) {
    StorageContext context = load(ancestor);
    for (const auto& [s, after] : edits) {
      auto found = base.find(s);
      set_subject(context, s, found == base.end() ? std::set<int>{} : found->second, after);
    }
    return run_sync(context_commit(context, "branch")).value();
  }

  // Merges as the merge pool does: the left state loaded fresh, the right one merged into it
  // against the ancestor, a merge commit, and its result merged with the next branch.
  Cid merge_all(const std::vector<Cid>& heads, const Cid& ancestor) {
    Cid merged = heads.front();
    for (std::size_t i = 1; i < heads.size(); ++i) {
      StorageContext left = load(merged);
      const StorageContext right = load(heads[i]);
      const StorageContext base = load(ancestor);
      auto done = run_sync(context_merge_state_from(left, right, base));
      EXPECT_TRUE(done.has_value()) << done.error().to_string();
      merged = run_sync(commit_merge(left, merged, heads[i], "merge-tree")).value();
    }
    return merged;
  }

  // The subject's quads as the context's page table gives them.
  std::vector<EncodedQuad> page_quads(const StorageContext& context, const TermId& subject) {
    auto page = run_sync(context.page_table.get(subject)).value();
    if (!page) return {};
    auto block = blockstore::parse_block(stored(*page)).value();
    auto view = blockstore::subject_block_entries(block, subject);
    return view ? blockstore::decode_block_quads(*view) : std::vector<EncodedQuad>{};
  }

  // The subject's quads as numbers (kept with repeats; -1 for a quad of no number).
  std::multiset<int> page_numbers(const StorageContext& context, int s) {
    std::multiset<int> out;
    for (const EncodedQuad& quad : page_quads(context, subject_id(s))) {
      int number = -1;
      for (int k = 0; k < kQuadsPerSubject; ++k) {
        if (quad_of(s * kQuadsPerSubject + k) == quad) number = s * kQuadsPerSubject + k;
      }
      out.insert(number);
    }
    return out;
  }

  // Every subject of the universe read back; a repeated quad shows as a subject of fewer
  // distinct numbers than quads, which the comparison with a model catches through -2.
  Model read_model(const StorageContext& context, int subjects) {
    Model out;
    for (int s = 0; s < subjects; ++s) {
      const std::multiset<int> numbers = page_numbers(context, s);
      out[s] = std::set<int>(numbers.begin(), numbers.end());
      if (out[s].size() != numbers.size()) out[s].insert(-2);
    }
    return out;
  }

  static Model without_empty(Model model) {
    std::erase_if(model, [](const auto& entry) { return entry.second.empty(); });
    return model;
  }

  static std::vector<hamt::HamtPair> entries(const hamt::Hamt& table) {
    return run_sync(table.entries()).value();
  }
};

struct BranchCase {
  unsigned seed;
  int branches;
};

void PrintTo(const BranchCase& c, std::ostream* out) {
  *out << "seed " << c.seed << ", " << c.branches << " branches";
}

class StateMergeModelTest : public StateMergeTest,
                            public ::testing::WithParamInterface<BranchCase> {};

// Branches off one ancestor add and delete quads of overlapping subjects (and add subjects
// the ancestor lacks); merged one after the other, the final state holds for every subject
// exactly what the three-way rule gives, and the graph manifest lists every subject of each
// graph it has quads in.
TEST_P(StateMergeModelTest, MergedStateEqualsTheThreeWayModel) {
  const auto [seed, branches] = GetParam();
  std::mt19937 rng(seed);
  auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  constexpr int kAncestorSubjects = 150;
  constexpr int kSubjects = 170;

  Model base;
  for (int s = 0; s < kAncestorSubjects; ++s) {
    for (int k = 0; k < kQuadsPerSubject; ++k) {
      if (chance(40)) base[s].insert(s * kQuadsPerSubject + k);
    }
  }
  const Cid ancestor = commit_ancestor(base);

  std::vector<Cid> heads;
  std::vector<Model> models;
  for (int b = 0; b < branches; ++b) {
    Model model = base;
    Model edits;
    for (int s = 0; s < kSubjects; ++s) {
      // A third of the subjects changed on each branch, so many on several branches.
      if (!chance(33)) continue;
      std::set<int> after = model[s];
      for (int k = 0; k < kQuadsPerSubject; ++k) {
        const int q = s * kQuadsPerSubject + k;
        if (!(after.contains(q) ? chance(30) : chance(20))) continue;
        if (!after.erase(q)) after.insert(q);
      }
      edits[s] = after;
      model[s] = after;
    }
    heads.push_back(commit_branch(ancestor, base, edits));
    models.push_back(model);
  }

  Model expected = models.front();
  for (std::size_t i = 1; i < models.size(); ++i) expected = three_way(expected, models[i], base);
  const Cid merged = merge_all(heads, ancestor);
  StorageContext result = load(merged);
  EXPECT_EQ(without_empty(read_model(result, kSubjects)), without_empty(expected));

  for (const auto& [s, numbers] : expected) {
    for (int n : numbers) {
      const EncodedQuad quad = quad_of(n);
      const PostingList* graph = result.graph_manifest.get_posting_list(quad.graph);
      ASSERT_NE(graph, nullptr);
      EXPECT_TRUE(graph->ids.contains(quad.subject)) << "subject " << s << " quad " << n;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, StateMergeModelTest,
                         ::testing::Values(BranchCase{1, 2}, BranchCase{2, 2}, BranchCase{3, 3},
                                           BranchCase{4, 3}, BranchCase{5, 4}, BranchCase{6, 4}));

// Hand-written cases of one conflicting subject: ours, theirs and the ancestor's quads, and
// the merged page in order.
struct ConflictCase {
  const char* name;
  std::vector<int> base;  // empty with base_absent: the subject is new on both sides
  bool base_absent;
  std::vector<int> ours;
  std::vector<int> theirs;
  std::vector<int> merged;
};

void PrintTo(const ConflictCase& c, std::ostream* out) { *out << c.name; }

class ConflictCaseTest : public StateMergeTest,
                         public ::testing::WithParamInterface<ConflictCase> {};

TEST_P(ConflictCaseTest, OneSubjectMergesThreeWay) {
  const ConflictCase& c = GetParam();
  // A second subject keeps the ancestor non-empty and shares the subject's page.
  Model base{{1, {12, 13}}};
  if (!c.base_absent) base[0] = std::set<int>(c.base.begin(), c.base.end());
  const Cid ancestor = commit_ancestor(base);

  auto branch = [&](const std::vector<int>& quads) {
    StorageContext context = load(ancestor);
    std::vector<EncodedQuad> list;
    for (int q : quads) list.push_back(quad_of(q));
    const Cid page = run_sync(store_page_block(list, store)).value();
    EXPECT_TRUE(run_sync(context.page_table.insert(subject_id(0), page)).has_value());
    context.changed_blocks.push_back(page);
    return run_sync(context_commit(context, "branch")).value();
  };
  const Cid ours_head = branch(c.ours);
  const Cid theirs_head = branch(c.theirs);

  StorageContext ours = load(ours_head);
  const StorageContext theirs = load(theirs_head);
  const StorageContext anc = load(ancestor);
  const auto theirs_table = entries(theirs.page_table);
  const auto base_table = entries(anc.page_table);
  const std::size_t changed = ours.changed_blocks.size();
  ASSERT_TRUE(run_sync(context_merge_state_from(ours, theirs, anc)).has_value());

  EXPECT_EQ(page_numbers(ours, 0), std::multiset<int>(c.merged.begin(), c.merged.end()));
  EXPECT_EQ(page_numbers(ours, 1), (std::multiset<int>{12, 13}));
  ASSERT_EQ(ours.changed_blocks.size(), changed + 1);
  EXPECT_EQ(run_sync(ours.page_table.get(subject_id(0))).value(), ours.changed_blocks.back());
  // The other and the ancestor are only read.
  EXPECT_EQ(entries(theirs.page_table), theirs_table);
  EXPECT_EQ(entries(anc.page_table), base_table);
}

// A subject one side dropped (its last quads deleted) and the other side changed: merged quad
// by quad, so the quads the dropping side deleted stay deleted, either way round.
TEST_F(StateMergeTest, ASubjectDroppedOnOneSideAndChangedOnTheOtherKeepsTheDeletes) {
  const Cid ancestor = commit_ancestor(Model{{0, {0, 1}}, {1, {12, 13}}});
  auto branch = [&](std::optional<std::vector<int>> quads) {
    StorageContext context = load(ancestor);
    if (!quads) {
      EXPECT_TRUE(run_sync(context.page_table.remove(subject_id(0))).value());
    } else {
      std::vector<EncodedQuad> list;
      for (int q : *quads) list.push_back(quad_of(q));
      const Cid page = run_sync(store_page_block(list, store)).value();
      EXPECT_TRUE(run_sync(context.page_table.insert(subject_id(0), page)).has_value());
      context.changed_blocks.push_back(page);
    }
    return run_sync(context_commit(context, "branch")).value();
  };
  const Cid dropped = branch(std::nullopt);
  const Cid changed = branch(std::vector<int>{0, 1, 2});
  for (const auto& [ours_head, theirs_head] : {std::pair{dropped, changed}, std::pair{changed, dropped}}) {
    StorageContext ours = load(ours_head);
    const StorageContext theirs = load(theirs_head);
    ASSERT_TRUE(run_sync(context_merge_state_from(ours, theirs, load(ancestor))).has_value());
    EXPECT_EQ(page_numbers(ours, 0), (std::multiset<int>{2}));
    EXPECT_EQ(page_numbers(ours, 1), (std::multiset<int>{12, 13}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConflictCaseTest,
    ::testing::Values(
        ConflictCase{"NewOnBothSidesUnites", {}, true, {0, 1}, {1, 2}, {0, 1, 2}},
        ConflictCase{"AddsOnBothSidesUnite", {1}, false, {0, 1}, {1, 2}, {0, 1, 2}},
        ConflictCase{"DeleteOnOursStaysDeleted", {0, 1}, false, {0}, {0, 1, 2}, {0, 2}},
        ConflictCase{"DeleteOnTheirsStaysDeleted", {0, 1, 2}, false, {0, 1, 2, 3}, {1, 2}, {1, 2, 3}},
        ConflictCase{"EachSideDeletesOneLeavesAnEmptyPage", {0, 1}, false, {0}, {1}, {}},
        ConflictCase{"QuadAddedOnBothSidesOnce", {0}, false, {0, 3, 4}, {0, 5, 4}, {0, 3, 4, 5}}),
    [](const auto& test) { return std::string(test.param.name); });

// Two branches change disjoint subjects: the merge takes each side's pages by their Cids
// without reading a page (every page block is gone from the store) and writes nothing.
TEST_F(StateMergeTest, NoConflictReadsAndWritesNoPage) {
  Model base{{0, {0, 1}}, {1, {12, 13}}, {2, {24}}};
  const Cid ancestor = commit_ancestor(base);
  const Cid left_head = commit_branch(ancestor, base, {{0, {0, 2}}});
  const Cid right_head = commit_branch(ancestor, base, {{1, {13, 14}}, {3, {36}}});
  StorageContext left = load(left_head);
  const StorageContext right = load(right_head);
  const StorageContext anc = load(ancestor);
  // Each subject from the side that changed it; subject 2 as both had it.
  std::map<TermId, Cid> expected;
  for (int s : {0, 2}) expected[subject_id(s)] = *run_sync(left.page_table.get(subject_id(s))).value();
  for (int s : {1, 3}) expected[subject_id(s)] = *run_sync(right.page_table.get(subject_id(s))).value();
  for (const StorageContext* context : {&std::as_const(left), &right, &anc}) {
    for (const auto& [key, page] : entries(context->page_table)) client->remove(page);
  }
  left.changed_blocks.push_back(put({1, 2, 3}));
  const auto changed = left.changed_blocks;
  const auto puts = client->put_calls();

  ASSERT_TRUE(run_sync(context_merge_state_from(left, right, anc)).has_value());
  EXPECT_EQ(client->put_calls(), puts);
  EXPECT_EQ(left.changed_blocks, changed);
  auto merged = entries(left.page_table);
  EXPECT_EQ((std::map<TermId, Cid>(merged.begin(), merged.end())), expected);
}

// The second conflicting subject's page is missing: the error names it, the page table is as
// before the call, and the page written for the first subject stays listed.
TEST_F(StateMergeTest, MissingPageRestoresThePageTable) {
  Model base{{0, {0}}, {1, {12}}};
  const Cid ancestor = commit_ancestor(base);
  const Cid left_head = commit_branch(ancestor, base, {{0, {0, 1}}, {1, {12, 13}}});
  const Cid right_head = commit_branch(ancestor, base, {{0, {0, 2}}, {1, {12, 14}}});
  StorageContext left = load(left_head);
  const StorageContext right = load(right_head);
  const StorageContext anc = load(ancestor);
  const TermId second = std::max(subject_id(0), subject_id(1));
  const Cid missing = *run_sync(right.page_table.get(second)).value();
  client->remove(missing);
  const auto before = entries(left.page_table);
  const auto count = left.page_table.entry_count();
  const auto changed = left.changed_blocks;

  auto result = run_sync(context_merge_state_from(left, right, anc));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "block not found: " + blockstore::cid_hex(missing));
  EXPECT_EQ(entries(left.page_table), before);
  EXPECT_EQ(left.page_table.entry_count(), count);
  ASSERT_EQ(left.changed_blocks.size(), changed.size() + 1);
  EXPECT_TRUE(client->contains(left.changed_blocks.back()));
}

// A page that is not a quad block fails with the page error; the page table is as before.
TEST_F(StateMergeTest, UnparsablePageIsAPageError) {
  Model base{{0, {0}}};
  const Cid ancestor = commit_ancestor(base);
  const Cid left_head = commit_branch(ancestor, base, {{0, {0, 1}}});
  StorageContext right = load(ancestor);
  const Cid garbage = put({'N', 'O', 'P', 'E', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(run_sync(right.page_table.insert(subject_id(0), garbage)).has_value());
  StorageContext left = load(left_head);
  const auto before = entries(left.page_table);

  auto result = run_sync(context_merge_state_from(left, right, load(ancestor)));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().to_string().starts_with(
      "page error: block decode during merge conflict resolution: "))
      << result.error().to_string();
  EXPECT_EQ(entries(left.page_table), before);
}

// The other page table's nodes cannot be fetched while the tables are merged: the error is
// returned and the page table is as before the call.
TEST_F(StateMergeTest, UnfetchableNodeOfTheOtherTableRestoresThePageTable) {
  Model base;
  for (int s = 0; s < 400; ++s) base[s] = {s * kQuadsPerSubject};
  const Cid ancestor = commit_ancestor(base);
  Model left_edits;
  Model right_edits;
  for (int s = 0; s < 400; s += 2) left_edits[s] = {s * kQuadsPerSubject, s * kQuadsPerSubject + 1};
  for (int s = 1; s < 400; s += 2) right_edits[s] = {s * kQuadsPerSubject + 2};
  const Cid left_head = commit_branch(ancestor, base, left_edits);
  const Cid right_head = commit_branch(ancestor, base, right_edits);
  StorageContext left = load(left_head);
  const StorageContext right = load(right_head);
  const StorageContext anc = load(ancestor);
  const auto before = entries(left.page_table);

  client->fail_gets();
  auto result = run_sync(context_merge_state_from(left, right, anc));
  client->clear_faults();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().to_string().starts_with("block store read error: "))
      << result.error().to_string();
  EXPECT_EQ(entries(left.page_table), before);
}

// Ids both dictionaries hold keep this context's entry; the other's new terms and triple
// terms are added; the other's dictionary is unchanged.
TEST_F(StateMergeTest, DictionaryUnionKeepsOurEntries) {
  StorageContext ours = fresh();
  StorageContext theirs = fresh();
  const TermId shared = id_of("urn:shared");
  ours.mutable_dictionary().insert(shared, iri::Iri::parse("urn:ours").value());
  theirs.mutable_dictionary().insert(shared, iri::Iri::parse("urn:theirs").value());
  const TermId only = theirs.mutable_dictionary().intern_term_id("urn:only-theirs").value();
  const TermId triple =
      theirs.mutable_dictionary().insert_triple_term(id_of("a"), id_of("b"), id_of("c"));
  const StorageContext base = fresh();

  ASSERT_TRUE(run_sync(context_merge_state_from(ours, theirs, base)).has_value());
  EXPECT_EQ(ours.dictionary().get_iri(shared)->text(), "urn:ours");
  ASSERT_NE(ours.dictionary().get_iri(only), nullptr);
  EXPECT_EQ(ours.dictionary().get_iri(only)->text(), "urn:only-theirs");
  EXPECT_EQ(ours.dictionary().get_triple_term(triple),
            (blockstore::TripleIds{id_of("a"), id_of("b"), id_of("c")}));
  EXPECT_EQ(theirs.dictionary().get_iri(shared)->text(), "urn:theirs");
  EXPECT_EQ(theirs.dictionary().iris().size(), 2u);
}

// The graph manifest's merge fails (the other's stored list is gone): the page table, the
// dictionary and the predicate and object indexes are merged, the po index is not.
TEST_F(StateMergeTest, ThirdIndexMergeFailureLeavesEarlierMergesInPlace) {
  const TermId graph = id_of("urn:g");
  StorageContext start = fresh();
  start.graph_manifest.add_posting(graph, subject_id(0));
  const Cid ancestor = run_sync(context_commit(start, "ancestor")).value();

  StorageContext left_branch = load(ancestor);
  left_branch.graph_manifest.add_posting(graph, subject_id(1));
  const Cid left_head = run_sync(context_commit(left_branch, "left")).value();

  StorageContext right_branch = load(ancestor);
  right_branch.graph_manifest.add_posting(graph, subject_id(2));
  right_branch.predicate_index.add_posting(id_of("urn:p"), subject_id(2));
  right_branch.object_index.add_posting(id_of("urn:o"), subject_id(2));
  right_branch.po_index.add_posting(id_of("urn:po"), subject_id(2));
  const TermId term = right_branch.mutable_dictionary().intern_term_id("urn:new").value();
  const Cid page = run_sync(store_page_block(quads_of({24}), store)).value();
  ASSERT_TRUE(run_sync(right_branch.page_table.insert(subject_id(2), page)).has_value());
  const Cid right_head = run_sync(context_commit(right_branch, "right")).value();

  StorageContext left = load(left_head);
  const StorageContext right = load(right_head);
  client->remove(*run_sync(right.graph_manifest.hamt().get(graph)).value());

  auto result = run_sync(context_merge_state_from(left, right, load(ancestor)));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(run_sync(left.page_table.get(subject_id(2))).value(), page);
  EXPECT_NE(left.dictionary().get_iri(term), nullptr);
  EXPECT_NE(left.predicate_index.get_posting_list(id_of("urn:p")), nullptr);
  EXPECT_NE(left.object_index.get_posting_list(id_of("urn:o")), nullptr);
  EXPECT_EQ(left.po_index.get_posting_list(id_of("urn:po")), nullptr);
}

// A subject cached before the merge is not read from the cache once its page has changed.
TEST_F(StateMergeTest, MergeEmptiesThePageCache) {
  Model base{{0, {0}}};
  const Cid ancestor = commit_ancestor(base);
  const Cid right_head = commit_branch(ancestor, base, {{0, {0, 1}}});
  StorageContext left = load(ancestor);
  ASSERT_TRUE(left.page_cache_insert(subject_id(0), quads_of({0})).has_value());
  ASSERT_TRUE(run_sync(context_merge_state_from(left, load(right_head), load(ancestor))));
  EXPECT_EQ(left.page_cache_get(subject_id(0)).value(), std::nullopt);
  EXPECT_EQ(page_numbers(left, 0), (std::multiset<int>{0, 1}));
}

}  // namespace
}  // namespace zinq::storage::state_merge_test
