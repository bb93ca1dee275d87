/*
 * Checks that a merge session built on StateMergeExecutor turns several branch heads into one head
 * holding the three-way merge of their quads. Numbers stand in for quads: plain maps of numbers
 * are written out as real commits in an in-memory block store, merged by the session, then read
 * back and compared with the same rule applied to the maps. Each session test follows one order:
 * commit the ancestor, commit the branches on top of it, start the session, register the heads,
 * collapse. Captured log lines then show how the result was reached.
 */
#include <zinq/merge_pool/state_merge_executor.hpp>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/blockstore/block_store.hpp>
#include <zinq/blockstore/encoded_quad.hpp>
#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/merge_pool/merge_session.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/storage/commit_record.hpp>
#include <zinq/storage/context_commit.hpp>
#include <zinq/storage/load_state.hpp>
#include <zinq/storage/page_table.hpp>
#include <zinq/storage/pipeline_steps.hpp>
#include <zinq/telemetry/capture.hpp>

namespace zinq::merge_pool {
namespace {

using blockstore::EncodedObject;
using blockstore::EncodedQuad;
using blockstore::TermId;
using storage::StorageContext;

TEST(MergeResultBranch, NamesTheResultAfterSessionAndPair) {
  struct Case {
    const char* session_id;
    std::uint64_t pair_id;
    const char* expected;
  };
  const Case cases[] = {
      {"batch-7", 0, "merge-tree/batch-7/0"},
      {"Batch-7", 12, "merge-tree/batch-7/12"},  // lower-cased
      {"urn:session:1", 3, "write/left"},         // ":" is no branch-name character
      {"", 1, "write/left"},                      // an empty segment
      {"a--b", 1, "write/left"},
      {"-a", 1, "write/left"},
      {"a/b", 4, "merge-tree/a/b/4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(merge_result_branch(c.session_id, c.pair_id, "write/left"), c.expected)
        << c.session_id;
  }
  // The letter "a" is accepted in the table above, so here the length alone causes the fallback:
  // the full name would have 11 + 300 + 2 = 313 characters.
  EXPECT_EQ(merge_result_branch(std::string(300, 'a'), 1, "write/left"), "write/left");
}

// Quads are numbered: subject s holds quads s * kPerSubject + k for k < kPerSubject.
constexpr int kPerSubject = 8;
// With 8 quads per subject the valid numbers run from 0 to 319, the range read_model searches.
constexpr int kSubjects = 40;
// Subject -> the numbers of its quads.
using Model = std::map<int, std::set<int>>;

TermId id_of(const std::string& text) { return blockstore::iri_id128(text); }
TermId subject_id(int s) { return id_of("urn:s:" + std::to_string(s)); }

// Must give a different quad for each number, since read_model finds the number by comparing
// quads. Even k puts n itself in the text; odd k puts k in the object id, which is unique within
// the subject. Number 13 is subject 1 with k = 5: object urn:o:5, predicate urn:p:2, graph
// urn:g:1.
EncodedQuad quad_of(int n) {
  const int s = n / kPerSubject;
  const int k = n % kPerSubject;
  EncodedObject object = k % 2 == 0 ? EncodedObject::text("v" + std::to_string(n))
                                    : EncodedObject::id(id_of("urn:o:" + std::to_string(k)));
  return EncodedQuad{subject_id(s), id_of("urn:p:" + std::to_string(k % 3)), std::move(object),
                     id_of("urn:g:" + std::to_string(k % 2))};
}

std::vector<EncodedQuad> quads_of(const std::set<int>& numbers) {
  std::vector<EncodedQuad> quads;
  for (int n : numbers) quads.push_back(quad_of(n));
  return quads;
}

// A quad of the ancestor stays only when both sides keep it; a quad either side added stays.
Model three_way(const Model& ours, const Model& theirs, const Model& base) {
  // With base {0,1}, ours {0,2} and theirs {0,1,3} the result is {0,2,3}: 1 is dropped because
  // ours deleted it, while 2 and 3 are additions. A subject that a model lacks counts as having no
  // quads.
  Model out;
  for (int s = 0; s < kSubjects; ++s) {
    const auto at = [s](const Model& m) { return m.contains(s) ? m.at(s) : std::set<int>{}; };
    const std::set<int> o = at(ours), t = at(theirs), b = at(base);
    for (int q : o) {
      if (t.contains(q) || !b.contains(q)) out[s].insert(q);
    }
    // Quads of the ancestor that both sides kept were already taken in the first loop, so only the
    // additions of theirs are left.
    for (int q : t) {
      if (!b.contains(q)) out[s].insert(q);
    }
  }
  return out;
}

class StateMergeSessionTest : public ::testing::Test {
 protected:
  // Strips only the outcome of running the task. The task's own result, where it has one, comes
  // back intact, which is why callers add value() or wrap the call in EXPECT_TRUE. The check is an
  // EXPECT because gtest's fatal assertions work only in functions returning void.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto result = rt_.block_on(std::move(task));
    EXPECT_TRUE(result.has_value()) << result.error().to_string();
    return std::move(result).value();
  }

  StorageContext load(const Cid& commit) {
    return std::move(run(storage::load_state_root(store_, commit, false)).value());
  }

  Cid commit_ancestor(const Model& model) {
    StorageContext context =
        storage::new_storage_context(store_, hamt::Hamt(store_), storage::Dictionary{});
    storage::SubjectBatch batch;
    for (const auto& [s, numbers] : model) batch[subject_id(s)] = quads_of(numbers);
    EXPECT_TRUE(run(storage::update_pages_for_batch(context, std::move(batch))));
    return run(storage::context_commit(context, "ancestor")).value();
  }

  // A branch off the ancestor on which each edited subject ends with exactly the quads given:
  // a delete rewrites the subject's page without the quad, an addition goes through the page
  // writer.
  Cid commit_branch(const Cid& ancestor, const Model& base, const Model& edits) {
    // Starts from the ancestor's loaded state, so subjects missing from the edits keep the
    // ancestor's pages.
    StorageContext context = load(ancestor);
    for (const auto& [s, after] : edits) {
      const std::set<int> before = base.contains(s) ? base.at(s) : std::set<int>{};
      std::set<int> kept, added;
      for (int q : after) (before.contains(q) ? kept : added).insert(q);
      // kept is a subset of before, so a different size means something was deleted. Going from
      // {0,1} to {1,2} gives kept {1} and added {2}: a page holding only 1 is stored, then 2 is
      // written on top. If everything was deleted, the subject is mapped to a page without quads
      // rather than taken out of the table.
      if (kept.size() != before.size()) {
        const Cid page = run(storage::store_page_block(quads_of(kept), store_)).value();
        EXPECT_TRUE(run(context.page_table.insert(subject_id(s), page)));
        context.changed_blocks.push_back(page);
      }
      // Comes after the rewrite so that the page writer builds on the page from which the deleted
      // quads are already gone; only the new quads are passed to it.
      if (!added.empty()) {
        EXPECT_TRUE(run(storage::write_subject_page(context, subject_id(s), quads_of(added))));
      }
    }
    return run(storage::context_commit(context, "branch")).value();
  }

  // Asks for all 40 subjects, so a quad under a subject that should be empty is noticed too. An
  // unknown quad leaves number at -1, which fails the check and also lands in subject 0 (-1 / 8 is
  // 0), so the model comparison fails as well.
  Model read_model(const StorageContext& context) {
    std::vector<TermId> subjects;
    for (int s = 0; s < kSubjects; ++s) subjects.push_back(subject_id(s));
    const auto quads = run(storage::load_page_quads(subjects, store_, context)).value();
    Model out;
    for (const EncodedQuad& quad : quads) {
      int number = -1;
      for (int n = 0; n < kSubjects * kPerSubject && number < 0; ++n) {
        if (quad_of(n) == quad) number = n;
      }
      EXPECT_GE(number, 0) << "a quad no branch wrote";
      const int s = number / kPerSubject;
      EXPECT_TRUE(out[s].insert(number).second) << "quad " << number << " twice";
    }
    return out;
  }

  // The store's answer is an optional inside a result: value() covers a failed read, the check
  // covers an absent block, and the double dereference goes through the optional and then the
  // handle it holds.
  storage::Commit commit_record(const Cid& cid) {
    auto block = run(store_.get(cid)).value();
    EXPECT_TRUE(block.has_value());
    return storage::read_commit_json(**block).value();
  }

  // Walks the merge commits below `head`: each one is a "merge-tree" commit with both parents,
  // and the heads they end in are collected.
  void collect_merged_heads(const Cid& head, const std::set<Cid>& branch_heads,
                            std::multiset<Cid>& reached) {
    // Stopping at a branch head keeps the walk from running on into the ancestor. The multiset
    // keeps repeats, so a head merged twice would show up as a count of two.
    if (branch_heads.contains(head)) {
      reached.insert(head);
      return;
    }
    const storage::Commit commit = commit_record(head);
    EXPECT_EQ(commit.message, "merge-tree");
    ASSERT_TRUE(commit.parent && commit.merge_parent);
    collect_merged_heads(*commit.parent, branch_heads, reached);
    collect_merged_heads(*commit.merge_parent, branch_heads, reached);
  }

  // Map equality tells a subject with an empty set from an absent subject; both mean "no quads"
  // here, so empty entries go before comparing.
  Model remove_empty(Model model) {
    std::erase_if(model, [](const auto& entry) { return entry.second.empty(); });
    return model;
  }

  // Members are destroyed in reverse order, so the runtime goes first, then the store, and the
  // capture outlives both.
  telemetry::LogCapture log_{"zinq_merge_pool=debug,zinq_hamt=debug"};
  std::shared_ptr<blockstore::MemoryCustodyClient> client_ =
      std::make_shared<blockstore::MemoryCustodyClient>();
  blockstore::BlockStore store_{client_};
  runtime::Runtime rt_{4};
};

// Four branches off one ancestor add and delete quads of shared subjects; the session merges
// them pairwise in parallel, and the collapsed head holds what the three-way rule gives.
TEST_F(StateMergeSessionTest, CollapsedHeadEqualsTheThreeWayModel) {
  // The fixed seed gives the same data on each run. The draws share one sequence, so adding or
  // moving a chance() call changes all the data after it.
  std::mt19937 rng(7);
  const auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  Model base;
  // The last five subjects, 35 to 39, stay out of the ancestor, so edits to them create subjects
  // that have no page yet.
  for (int s = 0; s < kSubjects - 5; ++s) {
    for (int k = 0; k < kPerSubject; ++k) {
      if (chance(50)) base[s].insert(s * kPerSubject + k);
    }
  }
  const Cid ancestor = commit_ancestor(base);

  constexpr int kBranches = 4;
  std::vector<Cid> heads;
  std::vector<Model> models;
  for (int b = 0; b < kBranches; ++b) {
    // model is the branch's whole expected state, used for the three-way rule; edits holds only
    // the touched subjects, which is what commit_branch rewrites.
    Model model = base, edits;
    for (int s = 0; s < kSubjects; ++s) {
      if (!chance(40)) continue;  // so that many subjects change on several branches
      std::set<int> after = model[s];
      for (int k = 0; k < kPerSubject; ++k) {
        const int q = s * kPerSubject + k;
        // Toggles the quad: erase returns 1 when it was present, which deletes it, and 0 when it
        // was absent, which leads to the insert.
        if (chance(30) && !after.erase(q)) after.insert(q);
      }
      model[s] = edits[s] = after;
    }
    heads.push_back(commit_branch(ancestor, base, edits));
    models.push_back(model);
  }

  auto session = start_merge_session(
      rt_.executor(), ancestor,
      std::make_shared<StateMergeExecutor>("Batch-7", Hydrator(store_)), 4, "Batch-7");
  for (int b = 0; b < kBranches; ++b) {
    ASSERT_TRUE(session.tree()->register_branch("write/" + std::to_string(b), heads[b]));
  }
  const auto collapsed = run(collapse_merge_session(session)).value();
  ASSERT_TRUE(collapsed.has_value());
  // Pairs 0 and 1 join the four branches, pair 2 their results.
  EXPECT_EQ(collapsed->branch, "merge-tree/batch-7/2");

  // Per quad the rule is an "and" over the branches for the ancestor's quads and an "or" for
  // the others, so the order in which the results met does not change the model.
  const Model expected = three_way(three_way(models[0], models[1], base),
                                   three_way(models[2], models[3], base), base);
  // The tree hands out the same ancestor with each pair, so base serves at both levels. If only
  // branch 0 deletes a quad of the ancestor, the first merge drops it, the second keeps it, and
  // the last drops it since one side lacks it.
  EXPECT_EQ(remove_empty(read_model(load(collapsed->head))), remove_empty(expected));

  std::multiset<Cid> reached;
  collect_merged_heads(collapsed->head, std::set<Cid>(heads.begin(), heads.end()), reached);
  EXPECT_EQ(reached, std::multiset<Cid>(heads.begin(), heads.end()));

  const auto merged = log_.with_message("merge-tree executor: pair merged");
  // Each merge turns two heads into one, so four heads take three merges.
  ASSERT_EQ(merged.size(), 3u);
  for (const auto& e : merged) {
    EXPECT_TRUE(e.text("result_branch")->starts_with("merge-tree/batch-7/"));
    EXPECT_TRUE(e.text("left")->starts_with("write/") || e.text("left")->starts_with("merge-tree/"));
  }
  EXPECT_EQ(merged.back().text("merge_cid"), blockstore::cid_hex(collapsed->head));

  // The loads run inside the hydration span, which names the commit loaded.
  bool in_span = false;
  // A single load of the ancestor inside the span is enough, so the matches are or-ed together.
  for (const auto& e : log_.with_message("hamt::load")) {
    for (const auto& span : e.spans) {
      if (span.name != "hydrate_state_for_write") continue;
      for (const auto& f : span.fields) {
        in_span |= f.name == "commit" && f.value == telemetry::Value(blockstore::cid_hex(ancestor));
      }
    }
  }
  EXPECT_TRUE(in_span);
}

TEST_F(StateMergeSessionTest, UnloadableRightHeadPoisonsTheSession) {
  const Cid ancestor = commit_ancestor({{0, {0, 1}}});
  const Cid left = commit_branch(ancestor, {{0, {0, 1}}}, {{0, {0, 1, 2}}});
  // No block is ever stored under this id, so loading the head has to fail.
  Cid missing;
  missing.bytes.fill(0x5a);

  auto session = start_merge_session(
      rt_.executor(), ancestor, std::make_shared<StateMergeExecutor>("s", Hydrator(store_)), 2,
      "s");
  ASSERT_TRUE(session.tree()->register_branch("write/a", left));
  // Registration succeeds because the tree only queues the id without loading it; the failure
  // appears once a worker takes the pair.
  ASSERT_TRUE(session.tree()->register_branch("write/b", missing));
  const auto collapsed = run(collapse_merge_session(session));
  ASSERT_FALSE(collapsed.has_value());

  const auto failed = log_.with_message("merge worker: pair failed");
  ASSERT_EQ(failed.size(), 1u);
  const std::string err = failed[0].text("err").value_or("");
  EXPECT_NE(err.find(blockstore::cid_hex(missing)), std::string::npos) << err;
  // The worker's text travels through pair_failed into the poisoned tree, and collapse returns it
  // as a storage write error, which adds the prefix.
  EXPECT_EQ(collapsed.error().to_string(), "block store write error: " + err);
  EXPECT_TRUE(log_.with_message("merge-tree executor: pair merged").empty());
}

}  // namespace
}  // namespace zinq::merge_pool
