// Merges of one branch into another that clients ask for, over real states: up to date,
// fast-forward, a source behind the target, unrelated histories, head conflicts, the merged
// state against the three-way model, a second merge of one branch, and writes still in the
// merger when the merge starts.

#include <zinq/workspaces/api_merge.hpp>

#include <algorithm>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/branch/commit_load.hpp>
#include <zinq/core/workspace_id.hpp>
#include <zinq/merge_pool/state_merge_executor.hpp>
#include <zinq/runtime/oneshot.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/storage/graph_writes.hpp>
#include <zinq/storage/load_state.hpp>
#include <zinq/telemetry/capture.hpp>

#include "workspace_test_util.hpp"

namespace zinq::workspaces {
namespace {

using test::Fact;
using test::Facts;

BranchName name(const char* text) { return core::parse_branch_name(text).value(); }
const BranchName kMain = core::default_branch_name();

std::vector<blockstore::EncodedQuad> quads_of(const Facts& facts) {
  std::vector<blockstore::EncodedQuad> quads;
  for (const Fact& f : facts) quads.push_back(test::quad_of(f));
  return quads;
}

// The merge of two changed copies of `base`: what both keep, and what either added.
Facts three_way(const Facts& base, const Facts& ours, const Facts& theirs) {
  Facts out;
  std::set_intersection(ours.begin(), ours.end(), theirs.begin(), theirs.end(),
                        std::inserter(out, out.end()));
  for (const Facts* side : {&ours, &theirs}) {
    std::set_difference(side->begin(), side->end(), base.begin(), base.end(),
                        std::inserter(out, out.end()));
  }
  return out;
}

std::uint64_t number_field(const telemetry::CapturedEvent& event, std::string_view field) {
  const telemetry::Value* value = event.field(field);
  if (value == nullptr) return ~std::uint64_t{0};
  if (const auto* u = std::get_if<std::uint64_t>(value)) return *u;
  if (const auto* i = std::get_if<std::int64_t>(value)) return static_cast<std::uint64_t>(*i);
  return ~std::uint64_t{0};
}

class ApiMergeTest : public ::testing::Test {
 protected:
  template <class T>
  T block(asio::awaitable<T> task) {
    auto ran = rt_.block_on(std::move(task));
    EXPECT_TRUE(ran.has_value());
    if constexpr (!std::is_void_v<T>) return std::move(ran).value();
  }

  std::shared_ptr<WorkspaceHandle> open(std::optional<Facts> facts,
                                        BeforeAdvance before_advance = {}) {
    auto state = storage::new_storage_context(store_, hamt::Hamt(store_), storage::Dictionary{});
    if (facts) {
      const Cid head = block(test::write_facts(state, *facts)).value();
      state = block(storage::load_state_root(store_, head, true)).value();
    }
    WorkspaceOptions options;
    options.before_advance = std::move(before_advance);
    return workspace_handle_open(rt_.executor(), core::new_workspace_id(), std::move(state),
                                 std::move(options));
  }

  template <class F>
  auto with_registry(const WorkspaceHandle& handle, F body) {
    return block([&]() -> asio::awaitable<decltype(body(handle.branch_manager().registry))> {
      auto guard = co_await handle.branch_manager().lock.lock();
      co_return body(handle.branch_manager().registry);
    }());
  }
  std::optional<Cid> head(const WorkspaceHandle& handle, const BranchName& branch) {
    return with_registry(handle, [&](branch::BranchManager& r) { return r.branch_head(branch); });
  }
  void create(const WorkspaceHandle& handle, const BranchName& branch, const BranchName& from) {
    with_registry(handle, [&](branch::BranchManager& r) {
      EXPECT_TRUE(r.branch_create_from(branch, from).has_value());
      return 0;
    });
  }

  // A commit on `branch` that adds and deletes facts (and adds `extra` quads), moved in by
  // compare-and-swap as a writer outside every merge would.
  static asio::awaitable<Cid> change_async(const WorkspaceHandle& handle, BranchName branch,
                                           Facts adds, Facts deletes,
                                           std::vector<blockstore::EncodedQuad> extra = {}) {
    std::optional<Cid> at;
    {
      auto guard = co_await handle.branch_manager().lock.lock();
      at = handle.branch_manager().registry.branch_head(branch);
    }
    auto context = (co_await handle.hydrate_state_for_write(at.value())).value();
    auto added = quads_of(adds);
    added.insert(added.end(), extra.begin(), extra.end());
    EXPECT_TRUE((co_await storage::insert_quads(context, added)).has_value());
    EXPECT_TRUE((co_await storage::delete_quads(context, quads_of(deletes))).has_value());
    const Cid commit = (co_await storage::context_commit(context, "change")).value();
    auto guard = co_await handle.branch_manager().lock.lock();
    EXPECT_TRUE(
        handle.branch_manager().registry.branch_compare_and_swap_head(branch, at, commit));
    co_return commit;
  }
  Cid change(const WorkspaceHandle& handle, const BranchName& branch, Facts adds,
             Facts deletes = {}) {
    return block(change_async(handle, branch, std::move(adds), std::move(deletes)));
  }

  Facts facts_at(const WorkspaceHandle& handle, Cid commit) {
    auto context = block(handle.hydrate_state_for_write(commit)).value();
    return block(test::read_facts(context)).value();
  }
  Facts live_facts(const WorkspaceHandle& handle) {
    return block([&]() -> asio::awaitable<Facts> {
      auto guard = co_await handle.handle_read_context();
      co_return (co_await test::read_facts(*guard)).value();
    }());
  }
  storage::Commit commit_at(Cid cid) { return block(branch::load_commit(store_, cid)).value(); }
  branch::BranchState state_of(const WorkspaceHandle& handle, const BranchName& branch) {
    return with_registry(handle, [&](branch::BranchManager& r) {
      return r.lookup_branch_by_ref(branch)->state;
    });
  }
  WsResult<Cid> merge(const WorkspaceHandle& handle, const char* source, const BranchName& target) {
    return block(api_merge(handle, name(source), target, 0));
  }

  telemetry::LogCapture log_{"zinq_workspaces=info"};
  runtime::Runtime rt_{4};
  std::shared_ptr<blockstore::MemoryCustodyClient> client_ =
      std::make_shared<blockstore::MemoryCustodyClient>();
  blockstore::BlockStore store_{client_};
};

TEST_F(ApiMergeTest, UpToDateFastForwardAndASourceBehindTheTarget) {
  auto handle = open(Facts{{1, "a"}});
  const Cid start = head(*handle, kMain).value();
  create(*handle, name("dev"), kMain);

  // Up to date: nothing moves, the source is marked merged.
  EXPECT_EQ(merge(*handle, "dev", kMain).value(), start);
  EXPECT_EQ(head(*handle, kMain), start);
  EXPECT_EQ(state_of(*handle, name("dev")), branch::BranchState::Merged);

  // Fast-forward: main takes dev's head, and its state becomes live.
  const Cid ahead = change(*handle, name("dev"), {{2, "b"}});
  EXPECT_EQ(merge(*handle, "dev", kMain).value(), ahead);
  EXPECT_EQ(head(*handle, kMain), ahead);
  EXPECT_EQ(live_facts(*handle), (Facts{{1, "a"}, {2, "b"}}));

  // A source behind its target is no case of up to date: a merge commit is made.
  const Cid main_ahead = change(*handle, kMain, {{3, "c"}});
  create(*handle, name("old"), name("dev"));
  const Cid merged = merge(*handle, "old", kMain).value();
  EXPECT_NE(merged, main_ahead);
  const storage::Commit record = commit_at(merged);
  EXPECT_EQ(record.parent, main_ahead);
  EXPECT_EQ(record.merge_parent, ahead);
  EXPECT_EQ(record.message, "API merge");
  EXPECT_EQ(live_facts(*handle), (Facts{{1, "a"}, {2, "b"}, {3, "c"}}));
  EXPECT_TRUE(log_.with_message("API merge HEAD conflict, retrying").empty());
}

TEST_F(ApiMergeTest, RefusalsNameTheirCause) {
  auto handle = open(Facts{{1, "a"}});
  // A source that no branch has: no head (the direct route is taken).
  auto unknown = merge(*handle, "nowhere", kMain);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().to_string(), "branch has no head: nowhere");

  // A branch into itself: refused, and "main" stays as it was.
  auto itself = merge(*handle, "main", kMain);
  ASSERT_FALSE(itself.has_value());
  EXPECT_EQ(itself.error().to_string(), "merge conflict: cannot merge branch \"main\" into itself");
  EXPECT_EQ(state_of(*handle, kMain), branch::BranchState::Active);

  // Unrelated histories are refused once, not retried.
  auto other = storage::new_storage_context(store_, hamt::Hamt(store_), storage::Dictionary{});
  const Cid lone = block(test::write_facts(other, {{9, "z"}})).value();
  with_registry(*handle, [&](branch::BranchManager& r) {
    r.branch_create(name("stray"), std::nullopt, lone);
    return 0;
  });
  const Cid before = head(*handle, kMain).value();
  auto unrelated = merge(*handle, "stray", kMain);
  ASSERT_FALSE(unrelated.has_value());
  EXPECT_EQ(unrelated.error().to_string(), "block store write error: unrelated histories; cannot merge");
  EXPECT_EQ(head(*handle, kMain), before);
  EXPECT_TRUE(log_.with_message("API merge HEAD conflict, retrying").empty());

  // A headless target.
  auto headless = open(std::nullopt);
  with_registry(*headless, [&](branch::BranchManager& r) {
    r.branch_create(name("dev"), std::nullopt, lone);
    return 0;
  });
  auto no_target = merge(*headless, "dev", kMain);
  ASSERT_FALSE(no_target.has_value());
  EXPECT_EQ(no_target.error().to_string(), "branch has no head: main");
}

// Random changes on both sides: the merged live state is the three-way model of them, and
// blank nodes written by two imports under one label stay two nodes.
TEST_F(ApiMergeTest, TheMergedStateIsTheThreeWayModel) {
  std::mt19937 rng(39);
  for (int round = 0; round < 3; ++round) {
    Facts base;
    for (int s = 0; s < 12; ++s) base.insert({s, "t" + std::to_string(rng() % 3)});
    auto handle = open(base);
    create(*handle, name("dev"), kMain);
    Facts sides[2] = {base, base};
    Facts adds[2], deletes[2];
    for (int side = 0; side < 2; ++side) {
      for (const Fact& f : base) {
        if (rng() % 4 == 0) deletes[side].insert(f);
      }
      for (int k = 0; k < 6; ++k) adds[side].insert({static_cast<int>(rng() % 16), "n" + std::to_string(rng() % 3)});
      for (const Fact& f : deletes[side]) sides[side].erase(f);
      for (const Fact& f : adds[side]) sides[side].insert(f);
    }
    const blockstore::EncodedQuad ours_blank{blockstore::blank_node_id128("import1:b"),
                                             blockstore::iri_id128("urn:p:tag"),
                                             blockstore::EncodedObject::text("x"),
                                             blockstore::iri_id128("urn:g:test")};
    blockstore::EncodedQuad theirs_blank = ours_blank;
    theirs_blank.subject = blockstore::blank_node_id128("import2:b");
    const Cid ours =
        block(change_async(*handle, kMain, adds[0], deletes[0], {ours_blank}));
    const Cid theirs =
        block(change_async(*handle, name("dev"), adds[1], deletes[1], {theirs_blank}));
    ASSERT_EQ(facts_at(*handle, ours), sides[0]);

    const Cid merged = merge(*handle, "dev", kMain).value();
    EXPECT_EQ(live_facts(*handle), three_way(base, sides[0], sides[1])) << "round " << round;
    EXPECT_EQ(commit_at(merged).parent, ours);
    EXPECT_EQ(commit_at(merged).merge_parent, theirs);
    EXPECT_EQ(state_of(*handle, name("dev")), branch::BranchState::Merged);
    const auto blanks = block([&]() -> asio::awaitable<std::size_t> {
      auto guard = co_await handle->handle_read_context();
      const std::vector<blockstore::TermId> subjects{ours_blank.subject, theirs_blank.subject};
      auto quads = co_await storage::load_page_quads(subjects, guard->custody_client(), *guard);
      co_return quads ? quads->size() : 0;
    }());
    EXPECT_EQ(blanks, 2u);
  }
}

// Merge the source, delete on the target what came from it, change the source, merge again:
// the deleted quad stays deleted (the second merge's base is the source's first merged head).
TEST_F(ApiMergeTest, ASecondMergeKeepsWhatTheTargetDeleted) {
  auto handle = open(Facts{{1, "a"}});
  create(*handle, name("dev"), kMain);
  change(*handle, name("dev"), {{2, "from-dev"}, {3, "kept"}});
  change(*handle, kMain, {{4, "main"}});
  merge(*handle, "dev", kMain).value();
  change(*handle, kMain, {}, {{2, "from-dev"}});
  change(*handle, name("dev"), {{2, "second"}, {5, "later"}});
  merge(*handle, "dev", kMain).value();
  EXPECT_EQ(live_facts(*handle),
            (Facts{{1, "a"}, {2, "second"}, {3, "kept"}, {4, "main"}, {5, "later"}}));
}

// A target that moves under the merge on the first two attempts: two retries with growing
// back-offs, then the merge lands on top of both moves.
TEST_F(ApiMergeTest, AHeadConflictIsRetriedWithAFreshHead) {
  auto holder = std::make_shared<std::shared_ptr<WorkspaceHandle>>();
  auto moves = std::make_shared<int>(0);
  auto handle = open(Facts{{1, "a"}}, [holder, moves](const BranchName& target) -> asio::awaitable<void> {
    if (target == core::default_branch_name() && *moves < 2) {
      ++*moves;
      Facts adds{Fact{10 + *moves, std::string("moved")}};
      (void)co_await change_async(**holder, target, std::move(adds), Facts{});
    }
  });
  *holder = handle;
  create(*handle, name("dev"), kMain);
  change(*handle, name("dev"), {{2, "b"}});
  change(*handle, kMain, {{3, "c"}});
  const Cid merged = merge(*handle, "dev", kMain).value();
  EXPECT_EQ(head(*handle, kMain), merged);
  EXPECT_EQ(live_facts(*handle), (Facts{{1, "a"}, {2, "b"}, {3, "c"}, {11, "moved"}, {12, "moved"}}));

  const auto retries = log_.with_message("API merge HEAD conflict, retrying");
  ASSERT_EQ(retries.size(), 2u);
  for (std::uint64_t attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(number_field(retries[attempt], "attempt"), attempt);
    const std::uint64_t backoff = number_field(retries[attempt], "backoff_ms");
    EXPECT_GE(backoff, 20u << attempt);
    EXPECT_LE(backoff, (20u << attempt) + 15);
    EXPECT_EQ(retries[attempt].text("target_branch"), "main");
  }
  handle.reset();
  holder->reset();
}

// The source removed while the merge is computed: the merge stands, "main" gets its state, and
// the mark that cannot be made is a warning.
TEST_F(ApiMergeTest, ASourceGoneBeforeTheMoveIsAWarning) {
  auto holder = std::make_shared<std::shared_ptr<WorkspaceHandle>>();
  auto handle = open(Facts{{1, "a"}}, [holder](const BranchName&) -> asio::awaitable<void> {
    auto guard = co_await (*holder)->branch_manager().lock.lock();
    (void)(*holder)->branch_manager().registry.branch_remove(name("dev"));
  });
  *holder = handle;
  create(*handle, name("dev"), kMain);
  change(*handle, name("dev"), {{2, "b"}});
  change(*handle, kMain, {{3, "c"}});
  const Cid merged = merge(*handle, "dev", kMain).value();
  EXPECT_EQ(head(*handle, kMain), merged);
  EXPECT_EQ(live_facts(*handle), (Facts{{1, "a"}, {2, "b"}, {3, "c"}}));
  const auto warnings = log_.with_message("merged branch not marked merged; the target moved");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].text("branch"), "dev");
  handle.reset();
  holder->reset();
}

// Writes into the source still in the merger when the merge starts: their group lands on the
// source first (here over a head conflict), every writer learns where its write landed, and
// the source, with the writes, is merged into the target.
TEST_F(ApiMergeTest, WritesStillInTheMergerLandBeforeTheMerge) {
  auto holder = std::make_shared<std::shared_ptr<WorkspaceHandle>>();
  auto moves = std::make_shared<int>(0);
  const BranchName dev = name("dev");
  auto handle = open(Facts{{1, "a"}}, [holder, moves](const BranchName& target) -> asio::awaitable<void> {
    if (target.str() == "dev" && *moves < 1) {
      ++*moves;
      Facts adds{Fact{20, std::string("moved")}};
      (void)co_await change_async(**holder, target, std::move(adds), Facts{});
    }
  });
  *holder = handle;
  create(*handle, dev, kMain);
  const Cid fork = head(*handle, dev).value();

  // Two writes forked from dev's head, held in one merger session as if still being merged.
  std::vector<runtime::OneshotReceiver<LandedCid>> answers;
  std::vector<Completion> completions;
  std::vector<BranchName> writes;
  auto session = std::make_shared<merge_pool::MergeSession>(merge_pool::start_merge_session(
      rt_.executor(), fork,
      std::make_shared<merge_pool::StateMergeExecutor>("test", merge_pool::Hydrator(store_)), 2,
      "test"));
  for (int i = 0; i < 2; ++i) {
    auto start = block(handle->begin_branch_write("update", dev)).value();
    writes.push_back(start.name);
    start.guard.dismiss();
    const Cid written = change(*handle, start.name, {{30 + i, "write"}});
    ASSERT_TRUE(session->tree()->register_branch(start.name.str(), written).has_value());
    auto [tx, rx] = runtime::make_oneshot<LandedCid>();
    completions.push_back(std::move(tx));
    answers.push_back(std::move(rx));
  }
  // dev moves after the fork, so the group lands by a three-way merge.
  change(*handle, dev, {{2, "dev"}});
  const BranchId dev_id = with_registry(*handle, [&](branch::BranchManager& r) {
    return *r.branch_id_of(dev);
  });
  block([&]() -> asio::awaitable<void> {
    auto guard = co_await handle->merger_sessions()->lock.lock();
    handle->merger_sessions()->sessions.emplace(
        MergeSessionKey{dev_id, fork},
        MergeSessionEntry{dev, std::move(completions), writes, session, fork, false});
  }());
  EXPECT_TRUE(block(merger_has_sessions(*handle, dev_id)));

  change(*handle, kMain, {{3, "main"}});

  const Cid merged = merge(*handle, "dev", kMain).value();
  EXPECT_EQ(*moves, 1);
  EXPECT_EQ(log_.with_message("merge HEAD conflict, retrying").size(), 1u);
  const Cid landed = head(*handle, dev).value();
  EXPECT_EQ(commit_at(merged).merge_parent, landed);
  for (auto& answer : answers) EXPECT_EQ(answer.blocking_recv().value(), landed);
  EXPECT_EQ(facts_at(*handle, landed),
            (Facts{{1, "a"}, {2, "dev"}, {20, "moved"}, {30, "write"}, {31, "write"}}));
  EXPECT_EQ(live_facts(*handle), (Facts{{1, "a"}, {2, "dev"}, {3, "main"}, {20, "moved"},
                                        {30, "write"}, {31, "write"}}));
  EXPECT_FALSE(block(merger_has_sessions(*handle, dev_id)));
  for (const BranchName& write : writes) {
    EXPECT_EQ(head(*handle, write), std::nullopt) << write.str();  // landed, removed
  }
  session.reset();
  handle.reset();
  holder->reset();
}

// A group of the source that cannot collapse (one write's commit is gone from the store): its
// writers are told the error and its write branches go; the merge goes on with what the
// source holds.
TEST_F(ApiMergeTest, AGroupThatCannotCollapseAnswersItsWritersWithTheError) {
  auto handle = open(Facts{{1, "a"}});
  const BranchName dev = name("dev");
  create(*handle, dev, kMain);
  const Cid fork = head(*handle, dev).value();
  auto session = std::make_shared<merge_pool::MergeSession>(merge_pool::start_merge_session(
      rt_.executor(), fork,
      std::make_shared<merge_pool::StateMergeExecutor>("test", merge_pool::Hydrator(store_)), 2,
      "test"));
  std::vector<runtime::OneshotReceiver<LandedCid>> answers;
  std::vector<Completion> completions;
  std::vector<BranchName> writes;
  std::vector<Cid> written;
  for (int i = 0; i < 2; ++i) {
    auto start = block(handle->begin_branch_write("update", dev)).value();
    writes.push_back(start.name);
    start.guard.dismiss();
    written.push_back(change(*handle, start.name, {{30 + i, "write"}}));
    auto [tx, rx] = runtime::make_oneshot<LandedCid>();
    completions.push_back(std::move(tx));
    answers.push_back(std::move(rx));
  }
  client_->remove(written[1]);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(session->tree()->register_branch(writes[i].str(), written[i]).has_value());
  }
  const BranchId dev_id = with_registry(*handle, [&](branch::BranchManager& r) {
    return *r.branch_id_of(dev);
  });
  block([&]() -> asio::awaitable<void> {
    auto guard = co_await handle->merger_sessions()->lock.lock();
    handle->merger_sessions()->sessions.emplace(
        MergeSessionKey{dev_id, fork},
        MergeSessionEntry{dev, std::move(completions), writes, session, fork, false});
  }());
  change(*handle, dev, {{2, "dev"}});

  const Cid merged = merge(*handle, "dev", kMain).value();
  for (auto& answer : answers) {
    const LandedCid told = answer.blocking_recv().value();
    ASSERT_FALSE(told.has_value());
    EXPECT_NE(told.error().to_string().find(blockstore::cid_hex(written[1])), std::string::npos)
        << told.error().to_string();
  }
  for (const BranchName& write : writes) EXPECT_EQ(head(*handle, write), std::nullopt);
  EXPECT_EQ(merged, head(*handle, dev));  // a fast-forward to what dev holds
  EXPECT_EQ(live_facts(*handle), (Facts{{1, "a"}, {2, "dev"}}));
  EXPECT_FALSE(block(merger_has_sessions(*handle, dev_id)));
  session.reset();
}

}  // namespace
}  // namespace zinq::workspaces
