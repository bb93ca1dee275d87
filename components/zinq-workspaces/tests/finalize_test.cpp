// Finalizing a write branch into its target, and the three-way merge it runs, one row per way
// the call can go: where the target's head, the write branch, the live state and the head file
// end up. Back-off sleeps are injected, so a hundred retries take no real time.

#include <zinq/workspaces/finalize.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/branch/open.hpp>
#include <zinq/branch/persist.hpp>
#include <zinq/core/workspace_id.hpp>
#include <zinq/fs/fault_injecting_file_layer.hpp>
#include <zinq/fs/file_layer.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/storage/commit_record.hpp>
#include <zinq/storage/load_state.hpp>
#include <zinq/telemetry/capture.hpp>
#include <zinq/workspaces/head_file.hpp>
#include <zinq/workspaces/merge_and_advance.hpp>
#include <zinq/workspaces/system_update.hpp>

#include "durable_steps.hpp"
#include "workspace_test_util.hpp"

namespace zinq::workspaces {
namespace {

using test::DurableSteps;
using test::Facts;
using test::number;

// Dereferences the validated name without looking at the result, so pass only text known to be a
// valid branch name, such as the literals used here.
BranchName name_of(std::string text) { return *core::validate_branch_name(std::move(text)); }

// The fixture shares one block store and one runtime between the workspaces of a test. A commit
// stored by a helper outside a workspace can therefore be loaded by every handle on that store,
// and a helper can build a commit without moving a branch.
class FinalizeTest : public ::testing::Test {
 protected:
  FinalizeTest() {
    // The process id keeps test processes running side by side apart. Tests within one process
    // share the path, which is why the helpers that set up a workspace empty it first.
    dir_ = std::filesystem::temp_directory_path() /
           ("zinq-finalize-" + std::to_string(::getpid()));
  }
  ~FinalizeTest() override { std::filesystem::remove_all(dir_); }

  // Blocks the test thread until the task ends. Only the runtime's own result is checked here; a
  // WsResult that the task returns comes back as the value, and the caller has to look into it.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto result = rt_.block_on(std::move(task));
    EXPECT_TRUE(result.has_value()) << result.error().to_string();
    return std::move(result).value();
  }

  // A fresh directory kept on disk whose head file names `base`.
  std::filesystem::path kept_directory(const Cid& base) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "kept");
    // The path is made canonical because the recording layer learns its paths from /proc/self/fd,
    // which names the resolved file. With a symlink in the temporary path, comparing recorded
    // steps with paths built from this one would fail.
    const std::filesystem::path dir = std::filesystem::canonical(dir_ / "kept");
    // Only the head file is laid down here. The branches directory does not exist yet, so the
    // first opening has to take main's head from this file.
    EXPECT_TRUE(run(write_workspace_head_file(dir, blockstore::cid_hex(base))));
    return dir;
  }

  // The workspace of such a directory opened from it; null when it does not open.
  std::shared_ptr<WorkspaceHandle> open_kept(const std::filesystem::path& dir) {
    // Each call passes a new id, also when the same directory is opened a second time, as after a
    // power cut.
    auto opened = run(workspace_handle_open_directory(rt_.executor(), core::new_workspace_id(),
                                                      store_, dir));
    return opened ? std::move(*opened) : nullptr;
  }

  // A fresh workspace per row: main at a commit of `base`, or without head; a fresh directory.
  std::shared_ptr<WorkspaceHandle> open(std::optional<Facts> base, WorkspaceOptions options = {}) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // Log and sleeps are emptied with the directory, because the rows check exact numbers of
    // events and those of an earlier row would be counted too.
    log_.clear();
    sleeps_.clear();
    auto context = storage::new_storage_context(store_, hamt::Hamt(store_), storage::Dictionary{});
    // The write leaves the context at its new commit, which is how the workspace opened from it
    // below comes to have a main with a head. Without a base the context stays empty and main
    // starts headless.
    if (base) EXPECT_TRUE(run(test::write_facts(context, *base, "base")));
    options.directory = dir_;
    // A row that brings its own sleep keeps it. Otherwise the wait is recorded and returns at
    // once; the mutex is there because the back-off runs on the runtime's threads.
    if (!options.backoff_sleep) {
      options.backoff_sleep = [this](std::chrono::milliseconds ms) -> asio::awaitable<void> {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(static_cast<std::uint64_t>(ms.count()));
        co_return;
      };
    }
    auto handle = workspace_handle_open(rt_.executor(), core::new_workspace_id(),
                                        std::move(context), std::move(options));
    // Gives the head file a starting value equal to main's head, so that a row can tell a file
    // that followed main from one left alone. With no base the test writes none, and the bootstrap
    // rows see the first one appear.
    if (base) EXPECT_TRUE(run(write_workspace_head_file(dir_, blockstore::cid_hex(*head(*handle)))));
    return handle;
  }

  // Takes the registry's lock, so the answer is one consistent moment, copied out before the lock
  // goes. The coroutine uses its captures through a temporary lambda; that works because run
  // finishes the coroutine within the same expression.
  std::optional<Cid> head(const WorkspaceHandle& handle, BranchName name = core::default_branch_name()) {
    return run([&]() -> asio::awaitable<std::optional<Cid>> {
      auto guard = co_await handle.branch_manager().lock.lock();
      co_return handle.branch_manager().registry.branch_head(name);
    }());
  }
  // Removal is checked by name and not by head, since a branch can be registered and still have no
  // head, as "dev" is in some rows.
  bool registered(const WorkspaceHandle& handle, const BranchName& name) {
    return run([&]() -> asio::awaitable<bool> {
      auto guard = co_await handle.branch_manager().lock.lock();
      co_return handle.branch_manager().registry.name_registered(name);
    }());
  }
  // Runs f while the lock is held. f should work on the registry it is given and not call head or
  // registered, which take the same lock. The returned true only gives run a value to hand back.
  template <class F>
  void with_registry(const WorkspaceHandle& handle, F f) {
    run([&]() -> asio::awaitable<bool> {
      auto guard = co_await handle.branch_manager().lock.lock();
      f(handle.branch_manager().registry);
      co_return true;
    }());
  }
  // Reads the head of the state that readers are served, which is kept apart from the registry.
  // Comparing it with head shows whether a landing updated both.
  std::optional<Cid> live_head(const WorkspaceHandle& handle) {
    return run([&]() -> asio::awaitable<std::optional<Cid>> {
      auto guard = co_await handle.handle_read_context();
      co_return guard->head;
    }());
  }
  // A head file that cannot be read counts as no head, so a comparison with an expected commit
  // fails instead of the helper.
  std::optional<Cid> head_file() { return run(read_workspace_head(dir_)).value_or(std::nullopt); }

  // A write branch forked from `target`; the test owns it (its guard is dismissed).
  WriteBranchStart fork(const WorkspaceHandle& handle, BranchName target = core::default_branch_name()) {
    auto start = run(handle.begin_branch_write("update", std::move(target)));
    EXPECT_TRUE(start) << start.error().to_string();
    // Dismissed before the start is handed out, so that what later happens to the branch is the
    // doing of the call under test and not of the guard.
    start->guard.dismiss();
    return std::move(*start);
  }
  // A commit of `facts` on top of `parent` (none: on an empty state).
  Cid commit_on(std::optional<Cid> parent, Facts facts) {
    auto state = parent ? run(storage::load_state_root(store_, *parent, true)).value()
                        : storage::new_storage_context(store_, hamt::Hamt(store_), storage::Dictionary{});
    return run(test::write_facts(state, std::move(facts), "write")).value();
  }
  // Another writer moves `target` on.
  Cid move(const WorkspaceHandle& handle, Facts facts, BranchName target = core::default_branch_name()) {
    const auto before = head(handle, target);
    const Cid next = commit_on(before, std::move(facts));
    with_registry(handle, [&](branch::BranchManager& r) {
      EXPECT_TRUE(r.branch_compare_and_swap_head(target, before, next));
    });
    return next;
  }
  // Loads the state from the block store by its commit, so it shows what was stored and not what a
  // workspace holds in memory.
  Facts facts_at(const Cid& commit) {
    auto state = run(storage::load_state_root(store_, commit, true)).value();
    return run(test::read_facts(state)).value();
  }
  // Expects the commit to be in the store; used to check the parents and message of a merge.
  storage::Commit commit_record(const Cid& cid) {
    auto bytes = run(store_.get(cid)).value();
    return storage::deserialize_commit(cid, **bytes).value();
  }

  // The write branch still stands at its fork point when this is called, because commit_on moved
  // nothing. `branch_head` is the commit to land, and `base` is the head that finalize_branch
  // expects to find on the write branch; no base means a bootstrap.
  WsResult<Cid> finalize(const WorkspaceHandle& handle, const BranchName& branch, BranchName target,
                         Cid branch_head, std::optional<Cid> base) {
    return run(finalize_branch(handle, branch, std::move(target), branch_head, base, 0));
  }

  std::filesystem::path dir_;
  // The mutex, the sleeps and the log are declared before the runtime and so are destroyed after
  // it; work still ending on its threads can use them.
  std::mutex mutex_;
  std::vector<std::uint64_t> sleeps_;
  telemetry::LogCapture log_{"zinq_workspaces=info"};
  runtime::Runtime rt_{4};
  std::shared_ptr<blockstore::MemoryCustodyClient> client_ =
      std::make_shared<blockstore::MemoryCustodyClient>();
  blockstore::BlockStore store_{client_};
};

// Each row opens its own workspace and so does not depend on the ones before it. A failed ASSERT
// leaves only that row's lambda, and the remaining rows still run.
TEST_F(FinalizeTest, EveryWayTheCallCanGo) {
  const Facts base = {{1, "base"}};
  const BranchName main = core::default_branch_name();
  const std::vector<std::pair<std::string, std::function<void()>>> rows = {
      {"fast-forward: main takes the commit, live state and head file follow",
       [&] {
         auto h = open(base);
         auto w = fork(*h);
         // Main has not moved since the fork, so no merge is needed: the result is this very
         // commit and not a new one on top of it.
         const Cid c = commit_on(w.fork_point, {{2, "w"}});
         EXPECT_EQ(finalize(*h, w.name, main, c, w.fork_point), c);
         EXPECT_EQ(head(*h), c);
         EXPECT_FALSE(registered(*h, w.name));
         EXPECT_EQ(live_head(*h), c);
         EXPECT_EQ(head_file(), c);
         EXPECT_EQ(log_.with_message("finalize_branch").size(), 1u);
       }},
      {"three-way: a merge commit of both heads, named GSP merge",
       [&] {
         auto h = open(base);
         auto w = fork(*h);
         // Main goes to facts {1, 3} while the write, still based on the fork point, holds {1, 2}.
         // With {1} as the common ancestor both additions are kept, which gives {1, 2, 3}.
         const Cid other = move(*h, {{3, "other"}});
         const Cid c = commit_on(w.fork_point, {{2, "w"}});
         auto m = finalize(*h, w.name, main, c, w.fork_point);
         ASSERT_TRUE(m) << m.error().to_string();
         const auto record = commit_record(*m);
         // The order of the parents matters: the first is the head the target had, the second is
         // the write, so following first parents stays on the target's own history.
         EXPECT_EQ(record.parent, other);
         EXPECT_EQ(record.merge_parent, c);
         EXPECT_EQ(record.message, "GSP merge");
         EXPECT_EQ(facts_at(*m), (Facts{{1, "base"}, {2, "w"}, {3, "other"}}));
         EXPECT_EQ(head(*h), m);
         EXPECT_FALSE(registered(*h, w.name));
         EXPECT_EQ(live_head(*h), m);
         EXPECT_EQ(head_file(), m);
         EXPECT_EQ(log_.with_message("three-way merge complete (GSP finalize)").size(), 1u);
         // One event means that the first advance succeeded. The size check comes first because
         // the two lines after it index into the spans.
         const auto cas = log_.with_message("CAS lock acquired");
         ASSERT_EQ(cas.size(), 1u);
         ASSERT_GE(cas[0].spans.size(), 2u);
         EXPECT_EQ(cas[0].spans[0].name, "merge_cas_advance");
         EXPECT_EQ(cas[0].spans[1].name, "merge_three_way");
       }},
      {"the write branch's own compare-and-swap fails: branch removed, main unchanged",
       [&] {
         auto h = open(base);
         auto w = fork(*h);
         const auto before = head(*h);
         const Cid c = commit_on(w.fork_point, {{2, "w"}});
         // The commit is passed as the base too, while the branch really stands at its fork point.
         // The branch's own swap therefore expects c, finds the fork point and fails before the
         // target is touched.
         auto r = finalize(*h, w.name, main, c, c);
         ASSERT_FALSE(r);
         // Only the start of the text is compared, up to where the commit ids begin. The expected
         // head is printed as Some(Cid(...)) here, whereas the merge's conflict in the next test
         // prints it as plain hex.
         EXPECT_TRUE(r.error().to_string().starts_with(
             "block store write error: block store write error: branch \"" + w.name.str() +
             "\" HEAD conflict: expected Some(Cid("))
             << r.error().to_string();
         EXPECT_FALSE(registered(*h, w.name));
         EXPECT_EQ(head(*h), before);
       }},
      {"the finalize queue refuses: branch removed, main unchanged",
       [&] {
         WorkspaceOptions options;
         options.finalize_queue = branch::finalize_queue_with_limits(4096, 100, std::chrono::milliseconds(5));
         auto h = open(base, std::move(options));
         // The row takes main's slot itself and holds it until it ends, so the finalize below can
         // never get its turn.
         auto held = run([&]() -> asio::awaitable<WsResult<branch::FinalizeSlot>> {
           co_return co_await branch::finalize_queue_acquire(*h->finalize_queue(), "main", 0);
         }());
         ASSERT_TRUE(held);
         auto w = fork(*h);
         const auto before = head(*h);
         auto r = finalize(*h, w.name, main, commit_on(w.fork_point, {{2, "w"}}), w.fork_point);
         ASSERT_FALSE(r);
         // The kind of the error is checked, which tells a refusal by the queue from a head
         // conflict. A conflict could be retried by merging again; here no merge was begun.
         EXPECT_NE(r.error().get_if<core::NetworkError>(), nullptr) << r.error().to_string();
         EXPECT_FALSE(registered(*h, w.name));
         EXPECT_EQ(head(*h), before);
       }},
      {"the target has no head when the merge starts: branch deleted",
       [&] {
         auto h = open(base);
         // Registers "dev" without a head. The write is forked from main and does have a base, so
         // the finalize does not take the bootstrap road and has to fail on the missing head.
         with_registry(*h, [&](branch::BranchManager& r) { r.branch_create(name_of("dev"), {}, {}); });
         auto w = fork(*h);
         auto r = finalize(*h, w.name, name_of("dev"), commit_on(w.fork_point, {{2, "w"}}), w.fork_point);
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().to_string(), "block store write error: branch \"dev\" has no head");
         EXPECT_FALSE(registered(*h, w.name));
       }},
      {"a target that moves before every advance: 101 attempts, then the conflict",
       [&] {
         // The hook needs the handle, but it is built before the handle exists and is then kept by
         // it. A weak pointer filled in after opening solves the first and avoids a cycle that
         // would keep the workspace alive.
         std::weak_ptr<WorkspaceHandle> weak;
         auto n = std::make_shared<std::atomic<int>>(0);
         WorkspaceOptions options;
         options.before_advance = [&, n](const BranchName&) -> asio::awaitable<void> {
           auto handle = weak.lock();
           auto& locked = handle->branch_manager();
           std::optional<Cid> now;
           {
             // The lock is held only to read the head and again for the swap, not during the load
             // and the write between them. It must be free when the hook returns, as the advance
             // that follows needs it.
             auto guard = co_await locked.lock.lock();
             now = locked.registry.branch_head(core::default_branch_name());
           }
           auto state = (co_await storage::load_state_root(store_, *now, true)).value();
           Facts seam;
           // Each round writes another text, "seam0", "seam1" and so on, so the state changes
           // every time and the head really moves. The same fact again could leave nothing to
           // conflict with.
           seam.insert({5, "seam" + std::to_string(n->fetch_add(1))});
           const Cid next = (co_await test::write_facts(state, std::move(seam), "seam")).value();
           auto guard = co_await locked.lock.lock();
           (void)locked.registry.branch_compare_and_swap_head(core::default_branch_name(), now, next);
         };
         auto h = open(base, std::move(options));
         weak = h;
         auto w = fork(*h);
         // Main leaves the fork point before the call, so the first attempt already has to merge
         // and is not a fast-forward.
         move(*h, {{3, "other"}});
         auto r = finalize(*h, w.name, main, commit_on(w.fork_point, {{2, "w"}}), w.fork_point);
         ASSERT_FALSE(r);
         EXPECT_TRUE(is_head_conflict(r.error())) << r.error().to_string();
         EXPECT_NE(r.error().to_string().find(", found Some(Cid("), std::string::npos);
         // The hook ran once per attempt: the first one, numbered 0, and a hundred retries.
         // Attempt 100 is the last and reports the limit instead of sleeping, which is why there
         // are 101 attempts but only 100 retry events and 100 sleeps.
         EXPECT_EQ(n->load(), 101);
         EXPECT_FALSE(registered(*h, w.name));
         const auto exhausted = log_.with_message("merge retry limit exhausted");
         ASSERT_EQ(exhausted.size(), 1u);
         EXPECT_EQ(number(exhausted[0], "attempt"), 100u);
         const auto retried = log_.with_message("merge HEAD conflict, retrying");
         ASSERT_EQ(retried.size(), 100u);
         ASSERT_EQ(sleeps_.size(), 100u);
         for (std::uint32_t a = 0; a < 100; ++a) {
           EXPECT_EQ(number(retried[a], "attempt"), a);
           EXPECT_EQ(number(retried[a], "backoff_ms"), sleeps_[a]);
           // Each sleep is the base for its attempt plus at most 15 ms: 20 to 35 ms for attempt 0,
           // and 320 to 335 ms for attempt 4.
           EXPECT_GE(sleeps_[a], base_backoff_ms(a)) << a;
           EXPECT_LE(sleeps_[a], base_backoff_ms(a) + 15) << a;
         }
         // These three values pin the growth and its cap: from 20 to 320 ms in four steps, a
         // factor of 16, and still 320 ms at the last retry.
         EXPECT_EQ(base_backoff_ms(0), 20u);
         EXPECT_EQ(base_backoff_ms(4), 320u);
         EXPECT_EQ(base_backoff_ms(99), 320u);
       }},
      {"bootstrap: a headless main takes the commit as its first head",
       [&] {
         auto h = open(std::nullopt);
         auto w = fork(*h);
         // With no head on main there is nothing to fork from. This missing fork point is what is
         // handed on as the missing base and selects the bootstrap.
         EXPECT_FALSE(w.fork_point);
         const Cid c = commit_on(std::nullopt, {{2, "first"}});
         EXPECT_EQ(finalize(*h, w.name, main, c, std::nullopt), c);
         EXPECT_EQ(head(*h), c);
         EXPECT_FALSE(registered(*h, w.name));
         EXPECT_EQ(live_head(*h), c);
         EXPECT_EQ(head_file(), c);
       }},
      {"bootstrap of a main that has a head meanwhile: refused, branch removed",
       [&] {
         auto h = open(std::nullopt);
         auto first = fork(*h);
         // Both branches are forked before either lands, so both carry no fork point. Once the
         // first has given main a head, the second's claim that main is empty is out of date.
         auto second = fork(*h);
         const Cid a = commit_on(std::nullopt, {{2, "a"}});
         ASSERT_TRUE(finalize(*h, first.name, main, a, std::nullopt));
         auto r = finalize(*h, second.name, main, commit_on(std::nullopt, {{3, "b"}}), std::nullopt);
         ASSERT_FALSE(r);
         // The second write is refused and not merged: without a fork point there is no common
         // ancestor to merge from. Main and its head file stay at the first write.
         EXPECT_EQ(r.error().to_string(), "block store write error: bootstrap main");
         EXPECT_FALSE(registered(*h, second.name));
         EXPECT_EQ(head(*h), a);
         EXPECT_EQ(head_file(), a);
       }},
      {"another target: its head moves, live state and head file stay main's",
       [&] {
         auto h = open(base);
         const auto main_head = head(*h);
         with_registry(*h, [&](branch::BranchManager& r) { EXPECT_TRUE(r.branch_create_from(name_of("dev"), std::nullopt)); });
         auto w = fork(*h, name_of("dev"));
         // Moving "dev" after the fork forces a merge there, so the row also covers a merge that
         // must leave the live state alone. Both the live state and the head file follow main
         // only.
         move(*h, {{3, "dev"}}, name_of("dev"));
         auto m = finalize(*h, w.name, name_of("dev"), commit_on(w.fork_point, {{2, "w"}}), w.fork_point);
         ASSERT_TRUE(m) << m.error().to_string();
         EXPECT_EQ(head(*h, name_of("dev")), m);
         EXPECT_EQ(head(*h), main_head);
         EXPECT_EQ(live_head(*h), main_head);
         EXPECT_EQ(head_file(), main_head);
       }},
  };
  for (const auto& [name, row] : rows) {
    SCOPED_TRACE(name);
    row();
  }
}

// Calls the merge step directly, once per row, without the retries and the clean-up of
// finalize_branch around it. This is why a failed row here still finds the write branch
// registered.
TEST_F(FinalizeTest, OneThreeWayMerge) {
  const Facts base = {{1, "base"}};
  const BranchName main = core::default_branch_name();
  const std::vector<std::pair<std::string, std::function<void()>>> rows = {
      {"the target moved after its head was read: the conflict, nothing changed",
       [&] {
         auto h = open(base);
         auto w = fork(*h);
         // Read before main is moved and then passed as the target's head, so the merge is
         // computed against a head that is already stale.
         const Cid read = *head(*h);
         const Cid c = commit_on(w.fork_point, {{2, "w"}});
         const Cid other = move(*h, {{3, "other"}});
         auto r = run(gsp_finalize_merge(*h, *w.fork_point, read, c, w.name, main));
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().to_string(), "block store write error: branch \"main\" HEAD conflict: expected " +
                                              blockstore::cid_hex(read) + ", found Some(Cid(" +
                                              blockstore::cid_hex(other) + "))");
         EXPECT_EQ(head(*h), other);
         // The step leaves the branch in place on a conflict, because a caller that retries still
         // needs it.
         EXPECT_TRUE(registered(*h, w.name));
         const auto guard = log_.with_message("epoch guard: target head moved during merge compute");
         ASSERT_EQ(guard.size(), 1u);
         // The event carries the stale head the caller passed in; the head really found is in the
         // error text checked above.
         EXPECT_EQ(guard[0].text("expected"), blockstore::cid_hex(read));
       }},
      {"the target lost its head: found None",
       [&] {
         auto h = open(base);
         auto w = fork(*h);
         const Cid read = *head(*h);
         // "dev" is created without a head and stands for a target that lost its own. The head
         // passed in is main's, so the states can all be loaded and the call gets as far as
         // comparing heads.
         with_registry(*h, [&](branch::BranchManager& r) { r.branch_create(name_of("dev"), {}, {}); });
         auto r = run(gsp_finalize_merge(*h, *w.fork_point, read, commit_on(w.fork_point, {{2, "w"}}),
                                         w.name, name_of("dev")));
         ASSERT_FALSE(r);
         EXPECT_TRUE(r.error().to_string().ends_with(", found None")) << r.error().to_string();
       }},
      {"the merged branch was deleted meanwhile: the merge lands anyway",
       [&] {
         std::weak_ptr<WorkspaceHandle> weak;
         std::optional<BranchName> doomed;
         WorkspaceOptions options;
         // The hook reads `weak` and `doomed` by reference when it runs. Both are set after the
         // workspace is opened but before the merge starts; the branch's name is not known any
         // earlier.
         options.before_advance = [&](const BranchName&) -> asio::awaitable<void> {
           co_await weak.lock()->handle_delete_branch(*doomed);
         };
         auto h = open(base, std::move(options));
         weak = h;
         auto w = fork(*h);
         doomed = w.name;
         const Cid other = move(*h, {{3, "other"}});
         auto m = run(gsp_finalize_merge(*h, *w.fork_point, other, commit_on(w.fork_point, {{2, "w"}}),
                                         w.name, main));
         // The merge works from commit ids, not from the branch's entry in the registry, so losing
         // that entry between the merge and the advance does not stop it.
         ASSERT_TRUE(m) << m.error().to_string();
         EXPECT_EQ(head(*h), m);
         EXPECT_EQ(live_head(*h), m);
         EXPECT_EQ(head_file(), m);
       }},
      {"the branch's state cannot be loaded: the error, the registry unchanged",
       [&] {
         auto h = open(base);
         auto w = fork(*h);
         const Cid read = *head(*h);
         // The id of three bytes that were never put into the store. Loading fails before anything
         // is advanced, and the error has to name this id.
         const Cid missing = blockstore::cid_of(std::vector<std::uint8_t>{1, 2, 3});
         auto r = run(gsp_finalize_merge(*h, *w.fork_point, read, missing, w.name, main));
         ASSERT_FALSE(r);
         EXPECT_NE(r.error().to_string().find(blockstore::cid_hex(missing)), std::string::npos)
             << r.error().to_string();
         EXPECT_EQ(head(*h), read);
         EXPECT_TRUE(registered(*h, w.name));
         EXPECT_EQ(live_head(*h), read);
       }},
  };
  for (const auto& [name, row] : rows) {
    SCOPED_TRACE(name);
    row();
  }
}

// Passes every call on to the system and counts the syncs.
class SyncCounter : public fs::FileLayer {
 public:
  int open(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    return ::write(fd, data, size);
  }
  ssize_t pwritev(int fd, const iovec* iov, int count, off_t offset) override {
    return ::pwritev(fd, iov, count, offset);
  }
  // Counted before the call, so a sync that fails counts as well. fdatasync adds to the same
  // total, so the two kinds are not told apart.
  int fsync(int fd) override { ++syncs; return ::fsync(fd); }
  int fdatasync(int fd) override { ++syncs; return ::fdatasync(fd); }
  int ftruncate(int fd, off_t length) override { return ::ftruncate(fd, length); }
  int rename(const char* from, const char* to) override { return ::rename(from, to); }
  int unlink(const char* path) override { return ::unlink(path); }
  // Atomic because the syncs can come from the runtime's threads while the counter belongs to the
  // test's.
  std::atomic<int> syncs{0};
};

// A system write on a workspace kept on disk: by the time it returns, main's branch file and
// the head file have each been fsynced before taking their place and their directory after,
// and the write branch, which the landing removes, never had a file.
TEST_F(FinalizeTest, ASystemWriteIsDurableOnReturnAndWritesNoFileForItsBranch) {
  const Cid base = commit_on(std::nullopt, {{1, "base"}});
  const std::filesystem::path dir = kept_directory(base);
  std::shared_ptr<WorkspaceHandle> handle = open_kept(dir);
  ASSERT_TRUE(handle);
  DurableSteps recorder;
  // Installed only after the opening, so that the recorded steps belong to the write alone. The
  // former layer is put back before the first ASSERT that follows: an early return would otherwise
  // leave a pointer to the destroyed recorder installed.
  fs::FileLayer* before = fs::install_file_layer(&recorder);
  auto written = run(branch_per_write_execute(
      *handle, "INSERT DATA { GRAPH <urn:zinq:workspaces> { <urn:zinq:t> <urn:zinq:p> \"v\" } }",
      "durable write"));
  fs::install_file_layer(before);
  ASSERT_TRUE(written.has_value()) << written.error();
  const std::vector<DurableSteps::Step> steps = recorder.steps();

  // What a reopening finds: "main" at the write's head in its branch file and in the head file
  // (the opening queued main's first file, so its being on disk alone shows nothing).
  const std::optional<Cid> moved = head(*handle);
  ASSERT_TRUE(moved.has_value());
  EXPECT_NE(moved, base);
  EXPECT_EQ(run(read_workspace_head(dir)).value_or(std::nullopt), moved);
  // No head is passed to this opening, so the head it reports for main must come from the branch
  // file.
  auto reopened = run(branch::branch_manager_open(handle->workspace_id(), dir / "branches", store_,
                                                  std::nullopt));
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->branch_head(core::default_branch_name()), moved);

  std::vector<std::filesystem::path> branch_files;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "branches")) {
    branch_files.push_back(entry.path());
  }
  ASSERT_EQ(branch_files.size(), 1u);  // main's alone
  // The same order is demanded of both files. Syncing the temporary file before the rename keeps
  // the new name from pointing at content that was not stored; syncing the directory afterwards
  // makes the rename itself last.
  for (const std::filesystem::path& target : {branch_files.front(), dir / "head"}) {
    SCOPED_TRACE(target.string());
    std::optional<std::size_t> placed;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      // Keeps the last rename onto the target, the one whose content remains. Its source is the
      // temporary file that must have been synced earlier.
      if (steps[i].kind == "rename" && steps[i].to == target.string()) placed = i;
    }
    ASSERT_TRUE(placed.has_value());
    const std::string temporary = steps[*placed].path;
    bool synced_before = false, directory_after = false;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (steps[i].kind != "fsync") continue;
      if (i < *placed && steps[i].path == temporary) synced_before = true;
      if (i > *placed && steps[i].path == target.parent_path().string()) directory_after = true;
    }
    EXPECT_TRUE(synced_before);
    EXPECT_TRUE(directory_after);
  }
  // Looks for a file renamed into the branches directory under another name than main's. An empty
  // map is expected, and a failure prints the names that turned up.
  std::map<std::string, int> other_branch_files;
  for (const auto& step : steps) {
    const std::filesystem::path to = step.to;
    const bool branch_file = to.parent_path() == dir / "branches";
    if (step.kind == "rename" && branch_file && to != branch_files.front()) {
      ++other_branch_files[step.to];
    }
  }
  EXPECT_EQ(other_branch_files, (std::map<std::string, int>{}));
}

// What a look at a workspace's directory in the middle of a system write finds.
struct MidWrite {
  std::size_t registered = 0;  // branches the workspace knows of
  std::vector<std::string> files;  // names in its branches directory
  std::size_t reopened = 0;  // branches an opening of that directory finds
  std::optional<Cid> reopened_main;
};

// Looks while the write is under way, between its fork and its commit: what is on disk then
// is what a crash there leaves. The text it returns is the write.
asio::awaitable<std::expected<std::string, std::string>> look_mid_write(
    const WorkspaceHandle* handle, std::filesystem::path dir, blockstore::BlockStore store,
    MidWrite* seen) {
  {
    // Held only for the count. The write under way needs the same lock later on to move its
    // branches.
    auto guard = co_await handle->branch_manager().lock.lock();
    seen->registered = handle->branch_manager().registry.entry_count();
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir / "branches")) {
    seen->files.push_back(entry.path().filename().string());
  }
  const core::WorkspaceId workspace = handle->workspace_id();
  std::optional<std::filesystem::path> branches = dir / "branches";
  // Opens without a head, so main's head can only be the one in its branch file, just as a
  // reopening after a crash would find it.
  std::optional<Cid> no_head;
  auto opening = branch::branch_manager_open(workspace, std::move(branches), std::move(store),
                                             std::move(no_head));
  auto reopened = co_await std::move(opening);
  // If the opening fails, the counts stay at zero and the test's expectation of one branch reports
  // it.
  if (reopened) {
    seen->reopened = reopened->entry_count();
    seen->reopened_main = reopened->branch_head(core::default_branch_name());
  }
  // The object differs from the "v" of the test's first write, so this write adds a fact and has
  // something to commit.
  co_return "INSERT DATA { GRAPH <urn:zinq:workspaces> { <urn:zinq:t> <urn:zinq:p> \"w\" } }";
}

// A system write's branch lives in memory alone: while the write is under way the directory
// holds main's branch file only, so that a crash there reopens the workspace as before the
// write, and no reader of the directory sees the write branch; the write's durable steps are
// main's branch file and the head file, each synced once, and one sync of each directory.
TEST_F(FinalizeTest, ASystemWritesBranchIsNeverWrittenNorRemovedOnDisk) {
  const Cid base = commit_on(std::nullopt, {{1, "base"}});
  const std::filesystem::path dir = kept_directory(base);
  std::shared_ptr<WorkspaceHandle> handle = open_kept(dir);
  ASSERT_TRUE(handle);
  // A first write puts main's file on disk, which the opening only queued.
  ASSERT_TRUE(run(branch_per_write_execute(
      *handle, "INSERT DATA { GRAPH <urn:zinq:workspaces> { <urn:zinq:t> <urn:zinq:p> \"v\" } }",
      "first write")));
  // The head after the first write. Main's file must still say this while the second write is
  // under way.
  const std::optional<Cid> before = head(*handle);

  MidWrite seen;
  const WorkspaceHandle* target = handle.get();
  // The directory and the store go into the coroutine as values, so it does not depend on this
  // lambda's captures. The handle and `seen` are passed as pointers, which is enough because run
  // waits for the write to end.
  ComposeOnState compose = [target, dir, store = store_, &seen](const storage::StorageContext&) {
    return look_mid_write(target, dir, store, &seen);
  };
  DurableSteps recorder;
  fs::FileLayer* previous = fs::install_file_layer(&recorder);
  auto written = run(branch_per_write_compose(*handle, std::move(compose), "second write"));
  fs::install_file_layer(previous);
  ASSERT_TRUE(written.has_value()) << written.error();

  // Two branches in memory against one file on disk: the difference is the write branch.
  EXPECT_EQ(seen.registered, 2u);  // main and the write branch
  ASSERT_EQ(seen.files.size(), 1u);
  EXPECT_EQ(seen.reopened, 1u);
  EXPECT_EQ(seen.reopened_main, before);

  // The file's name is taken from the listing made during the write, so the test does not need to
  // know how branch names are turned into file names.
  const std::string main_file = (dir / "branches" / seen.files.front()).string();
  const std::vector<DurableSteps::Step> steps = recorder.steps();
  std::vector<std::string> renamed, unlinked;
  for (const auto& step : steps) {
    if (step.kind == "rename") renamed.push_back(step.to);
    if (step.kind == "unlink") unlinked.push_back(step.path);
  }
  // Four syncs in all, one each for main's file, the head file and their two directories. The maps
  // are compared whole, so a sync of anything else fails the test just as a missing or repeated
  // one does.
  const std::map<std::string, int> expected = {{main_file, 1},
                                               {(dir / "head").string(), 1},
                                               {(dir / "branches").string(), 1},
                                               {dir.string(), 1}};
  EXPECT_EQ(test::synced_by_target(steps), expected);
  // Together with the sync counts this leaves two files put in place, main's and the head file. No
  // unlink also means that the write branch had no file to clear away.
  EXPECT_EQ(renamed.size(), 2u);
  EXPECT_TRUE(unlinked.empty());
  EXPECT_NE(head(*handle), before);
  EXPECT_EQ(run(read_workspace_head(dir)).value_or(std::nullopt), head(*handle));
}

// The bytes of a file with the text after each "updated_at" key (the time of the entry's last
// change, to the nanosecond) blanked: two runs of one change differ there and nowhere else.
std::string without_change_times(std::string bytes) {
  constexpr std::string_view kKey = "updated_at";
  for (std::size_t at = bytes.find(kKey); at != std::string::npos; at = bytes.find(kKey, at + 1)) {
    // The position just past the key. For a key found at offset 10 it is 20: byte 20 must be 0x78,
    // byte 21 holds the length, and with a length of 30 the bytes 22 to 51 are blanked.
    const std::size_t head = at + kKey.size();
    // A text of 24 to 255 bytes: 0x78 and its length.
    if (head + 2 > bytes.size() || static_cast<std::uint8_t>(bytes[head]) != 0x78) continue;
    const std::size_t size = static_cast<std::uint8_t>(bytes[head + 1]);
    // A length that runs past the end of the file cannot belong to such a text, so those bytes are
    // left as they are.
    if (head + 2 + size > bytes.size()) continue;
    // The stars take exactly the room of the old text, so offsets and sizes do not change and two
    // texts of different length still compare as different.
    bytes.replace(head + 2, size, size, '*');
  }
  return bytes;
}

// Every file under `dir`, by its path there, with its bytes (change times blanked).
std::map<std::string, std::string> files_under(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // Paths are kept relative to `dir`, so that two directories with different names but the same
    // content give equal maps.
    out[std::filesystem::relative(entry.path(), dir).string()] = without_change_times(bytes.str());
  }
  return out;
}

// The disk failing (and the power then cut) after each number of file calls of a system
// write in turn: the workspace reopens, main at the head before the write or after it, after
// it whenever the write reported success, and the live state at main's head.
TEST_F(FinalizeTest, APowerCutAtEachStepOfASystemWriteReopensAsBeforeOrAfterIt) {
  bool completed = false;
  // Each round starts from a new directory and allows one more file call than the last, beginning
  // with none. The loop ends with the first write that gets through without a failure, so each
  // step before that has been cut once.
  for (std::uint64_t calls = 0; calls < 64 && !completed; ++calls) {
    SCOPED_TRACE("power lost after " + std::to_string(calls) + " calls");
    const Cid base = commit_on(std::nullopt, {{1, "base"}});
    const std::filesystem::path dir = kept_directory(base);
    std::shared_ptr<WorkspaceHandle> handle = open_kept(dir);
    ASSERT_TRUE(handle);
    // Puts main's branch file on disk before the faults begin, so that each round cuts a write to
    // a workspace that is already stored.
    ASSERT_TRUE(run(branch_per_write_execute(
        *handle, "INSERT DATA { GRAPH <urn:zinq:workspaces> { <urn:zinq:t> <urn:zinq:p> 1 } }",
        "first write")));
    const std::optional<Cid> before = head(*handle);
    std::optional<Cid> after;
    bool reported = false;
    {
      fs::FaultInjectingFileLayer layer(dir);
      fs::ScopedFileLayer installed(layer);
      layer.fail_after(calls);
      // Calls block_on directly because a write that fails is an expected outcome here, while run
      // would report an error of the runtime as a test failure. The write counts as reported only
      // if both the outer and the inner result hold a value.
      auto written = rt_.block_on(branch_per_write_execute(
          *handle, "INSERT DATA { GRAPH <urn:zinq:workspaces> { <urn:zinq:t> <urn:zinq:p> 2 } }",
          "second write"));
      reported = written.has_value() && written->has_value();
      // The head in memory after the write, whether it failed or not. When the write did not get
      // as far as moving main, this equals `before`.
      after = head(*handle);
      completed = !layer.failed();
      // The workspace is let go before the cut and while the failing layer is still installed, so
      // file calls made by its closing go through that layer too.
      handle.reset();
      ASSERT_TRUE(layer.power_cut()) << "the cut could not be made";
    }
    // The block above has ended, so this opening uses the ordinary file layer and sees only what
    // survived the cut.
    std::shared_ptr<WorkspaceHandle> reopened = open_kept(dir);
    ASSERT_TRUE(reopened);
    const std::optional<Cid> found = head(*reopened);
    EXPECT_TRUE(found == before || found == after);
    // The stronger rule: once the write has reported success, finding the old head is a failure
    // too.
    if (reported) EXPECT_EQ(found, after);
    EXPECT_EQ(live_head(*reopened), found);
  }
  // Fails if 64 rounds were not enough to let one write finish, since the later steps would then
  // have gone untested.
  EXPECT_TRUE(completed);
}

// A write finalized with its committed state at hand, while main is still at the fork point,
// lands without a merge session and leaves what the merger's road leaves: the same heads, the
// same files byte for byte, the same number of syncs. Once main has moved, the same call goes
// to the merger and lands a merge.
TEST_F(FinalizeTest, AFastForwardWithTheStateAtHandStoresWhatTheMergerStores) {
  // Made once and landed by each road, so both move main to the same commit and their heads and
  // files can be compared directly.
  const Cid base = commit_on(std::nullopt, {{1, "base"}});
  const Cid write = commit_on(base, {{2, "write"}});
  auto written = std::make_shared<const storage::StorageContext>(
      run(storage::load_state_root(store_, write, true)).value());
  // The id and the branch name are shared by the landings as well, so that neither can be a source
  // of differences between the files.
  const core::WorkspaceId id = core::new_workspace_id();
  const BranchName branch = name_of("same");
  // One directory made once, so that both roads start from the very same branch files.
  const std::filesystem::path origin = dir_ / "origin";
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(origin);
  {
    auto opened = run(workspace_handle_open_kept(
        rt_.executor(), id, run(storage::load_state_root(store_, base, true)).value(), origin));
    ASSERT_TRUE(opened.has_value());
    std::shared_ptr<WorkspaceHandle> handle = std::move(*opened);
    run([&]() -> asio::awaitable<bool> {
      branch::PendingBatch batch;
      {
        auto guard = co_await handle->branch_manager().lock.lock();
        auto& registry = handle->branch_manager().registry;
        EXPECT_TRUE(registry.branch_create_from(branch, core::default_branch_name()));
        // The queued changes are taken under the lock but written after it is released. Flushing
        // them puts the write branch on disk, so each copy of the directory opens with that branch
        // at the fork point.
        batch = registry.branch_take_pending();
      }
      co_await branch::branch_flush_pending(std::move(batch));
      co_return true;
    }());
    EXPECT_TRUE(run(write_workspace_head_file(origin, blockstore::cid_hex(base))));
  }
  struct Landing {
    std::map<std::string, std::string> files;
    std::optional<Cid> head;
    std::optional<Cid> live;
    int syncs = 0;
    bool merger = false;
    std::size_t fast_forwards = 0;
  };
  // Lands the same write in a fresh copy of the origin. `at_hand` decides whether the committed
  // state is passed along, `moved` whether main leaves the fork point first.
  auto land = [&](std::string name, bool at_hand, bool moved) {
    const std::filesystem::path dir = dir_ / name;
    std::filesystem::copy(origin, dir, std::filesystem::copy_options::recursive);
    auto opened = run(workspace_handle_open_directory(rt_.executor(), id, store_, dir));
    EXPECT_TRUE(opened.has_value());
    std::shared_ptr<WorkspaceHandle> handle = std::move(*opened);
    if (moved) move(*handle, {{3, "beside"}});
    // Cleared after the opening and the move, so the events read below come from finalize_write
    // only.
    log_.clear();
    SyncCounter counter;
    fs::FileLayer* before = fs::install_file_layer(&counter);
    // A null state is what sends an unmoved main down the merger's road; with the state present
    // the fast-forward can be taken.
    auto finalized = run(handle->finalize_write(write, branch, core::default_branch_name(), base,
                                                true, at_hand ? written : nullptr));
    fs::install_file_layer(before);
    EXPECT_TRUE(finalized.has_value()) << finalized.error().to_string();
    // The files are read before the handle is released, so they show what finalize_write had
    // stored when it returned and not what closing might add.
    Landing out{files_under(dir), head(*handle), live_head(*handle), counter.syncs.load(),
                !log_.with_message("merger: started session for (target, ancestor)").empty(),
                log_.with_message("finalize_write: landed by fast-forward").size()};
    handle.reset();
    return out;
  };
  const Landing merger = land("merger", false, false);
  const Landing at_hand = land("at-hand", true, false);
  EXPECT_TRUE(merger.merger);
  EXPECT_FALSE(at_hand.merger);
  EXPECT_EQ(merger.head, write);
  EXPECT_EQ(at_hand.head, write);
  EXPECT_EQ(at_hand.live, write);
  EXPECT_EQ(merger.live, write);
  EXPECT_EQ(at_hand.syncs, merger.syncs);
  // Without this the equality above could hold as zero against zero, which would show nothing
  // about durability.
  EXPECT_GT(at_hand.syncs, 0);
  EXPECT_EQ(at_hand.files, merger.files);
  EXPECT_EQ(at_hand.fast_forwards, 1u);
  EXPECT_EQ(merger.fast_forwards, 0u);
  EXPECT_EQ(at_hand.files.size(), 2U);  // main's branch file and the head file
  // The state is at hand again but main has moved, so taking the write as the new head would lose
  // fact 3. The result has to be a merge commit, different from the write.
  const Landing behind = land("behind", true, true);
  EXPECT_TRUE(behind.merger);
  ASSERT_TRUE(behind.head);
  EXPECT_NE(behind.head, write);
  EXPECT_EQ(behind.live, behind.head);
  EXPECT_EQ(facts_at(*behind.head), (Facts{{1, "base"}, {2, "write"}, {3, "beside"}}));
}

// Takes its arguments by value because it is spawned and runs on while the test continues; the
// shared pointer keeps the workspace alive until it is done.
asio::awaitable<WsResult<WriteOutcome>> finalize_at_hand(
    std::shared_ptr<WorkspaceHandle> handle, Cid commit, BranchName branch, Cid fork_point,
    std::shared_ptr<const storage::StorageContext> state) {
  auto finalizing = handle->finalize_write(commit, std::move(branch), core::default_branch_name(),
                                           fork_point, true, std::move(state));
  co_return co_await std::move(finalizing);
}

// A write finalized with its state at hand while main is at the fork point, whose step then
// waits for main's slot while another writer moves main: the write lands by a merge of both,
// not by moving main back to the write.
TEST_F(FinalizeTest, AFastForwardOvertakenWhileWaitingForMainsSlotLandsAMerge) {
  auto handle = open(Facts{{1, "base"}});
  const Cid base = head(*handle).value();
  const WriteBranchStart start = fork(*handle);
  const Cid write = commit_on(base, {{2, "write"}});
  auto written = std::make_shared<const storage::StorageContext>(
      run(storage::load_state_root(store_, write, true)).value());
  const std::string main = core::default_branch_name().str();
  // Kept in an optional so that the test can release the slot at a chosen moment, before its scope
  // ends.
  std::optional<branch::FinalizeSlot> slot;
  {
    auto acquired = run(branch::finalize_queue_acquire(*handle->finalize_queue(), main, 0));
    ASSERT_TRUE(acquired.has_value());
    slot.emplace(std::move(*acquired));
  }
  auto finalizing = runtime::spawn(rt_.executor(),
                                   finalize_at_hand(handle, write, start.name, base, written));
  // Goes on only when the finalize is queued for main's slot, by which time it has set out with
  // main still at the fork point. Moving main earlier would test the plain merge and not the
  // overtaking.
  while (handle->finalize_queue()->waiter_count(main) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The move goes past the queue, straight to the registry, so it succeeds although the slot is
  // taken. It must come before the release below, or the write could land first.
  const Cid beside = move(*handle, {{3, "beside"}});
  slot.reset();
  auto finalized = finalizing.blocking_join();
  // Two results are unpacked: the outer one says that the spawned task ended properly, the inner
  // one is that of the write.
  ASSERT_TRUE(finalized.has_value());
  ASSERT_TRUE(finalized->has_value()) << (*finalized).error().to_string();
  const std::optional<Cid> landed = (*finalized)->landed;
  ASSERT_TRUE(landed.has_value());
  EXPECT_EQ(head(*handle), landed);
  EXPECT_EQ(live_head(*handle), landed);
  const storage::Commit merge = commit_record(*landed);
  // The other writer's commit is the first parent, so main moved forward from it. Had main been
  // set to the write itself, fact 3 would be missing from the facts checked below.
  EXPECT_EQ(merge.parent, beside);
  EXPECT_EQ(merge.merge_parent, write);
  EXPECT_EQ(facts_at(*landed), (Facts{{1, "base"}, {2, "write"}, {3, "beside"}}));
  EXPECT_TRUE(log_.with_message("finalize_write: landed by fast-forward").empty());
  EXPECT_FALSE(registered(*handle, start.name));
}

}  // namespace
}  // namespace zinq::workspaces
