// The handle's operations one by one: opening, beginning and finalizing writes on both roads,
// deleting branches, the head file, the live state and the end of the two tasks.

#include <zinq/workspaces/workspace_handle.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/branch/persist.hpp>
#include <zinq/core/workspace_id.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/runtime/spawn.hpp>
#include <zinq/runtime/time.hpp>
#include <zinq/storage/load_state.hpp>
#include <zinq/telemetry/capture.hpp>
#include <zinq/workspaces/finalize.hpp>
#include <zinq/workspaces/head_file.hpp>

#include "workspace_test_util.hpp"

namespace zinq::workspaces::handle_test {
namespace {

using namespace std::chrono_literals;
using test::Facts;

BranchName name(const char* text) { return core::parse_branch_name(text).value(); }

class HandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("zinq-workspaces-handle-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  template <class T>
  T run(asio::awaitable<T> task) {
    auto result = rt_.block_on(std::move(task));
    EXPECT_TRUE(result.has_value()) << result.error().to_string();
    return std::move(result).value();
  }

  storage::StorageContext empty_state() {
    return storage::new_storage_context(store_, hamt::Hamt(store_), storage::Dictionary{});
  }
  Cid commit(Facts facts) {
    auto context = empty_state();
    return run(test::write_facts(context, std::move(facts))).value();
  }
  std::shared_ptr<WorkspaceHandle> open(storage::StorageContext state, bool with_directory = false) {
    WorkspaceOptions options;
    if (with_directory) options.directory = dir_;
    return workspace_handle_open(rt_.executor(), core::new_workspace_id(), std::move(state),
                                 std::move(options));
  }
  std::shared_ptr<WorkspaceHandle> open_at(const Cid& head) {
    auto state = run(storage::load_state_root(store_, head, true)).value();
    return open(std::move(state));
  }
  // Runs `body` under the branch-manager lock.
  template <class F>
  auto with_registry(const WorkspaceHandle& handle, F body) {
    return run([&]() -> asio::awaitable<decltype(body(handle.branch_manager().registry))> {
      auto guard = co_await handle.branch_manager().lock.lock();
      co_return body(handle.branch_manager().registry);
    }());
  }
  std::string head_file_text() {
    std::ifstream in(dir_ / "head", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  telemetry::LogCapture log_{"zinq_workspaces=info"};
  runtime::Runtime rt_{4};
  std::shared_ptr<blockstore::MemoryCustodyClient> client_ =
      std::make_shared<blockstore::MemoryCustodyClient>();
  blockstore::BlockStore store_{client_};
  std::filesystem::path dir_;
};

TEST_F(HandleTest, OpeningGivesARegistryOfMainAtTheStatesHeadOrNothing) {
  const Cid c = commit({{1, "a"}});
  auto at_c = open_at(c);
  EXPECT_EQ(with_registry(*at_c, [](auto& r) { return r.entry_count(); }), 1u);
  EXPECT_EQ(with_registry(*at_c, [](auto& r) { return r.branch_head(core::default_branch_name()); }), c);
  EXPECT_EQ(at_c->hydrator().cache_stats(), merge_pool::HydratorStats{});
  auto headless = open(empty_state());
  EXPECT_EQ(with_registry(*headless, [](auto& r) { return r.entry_count(); }), 0u);
}

TEST_F(HandleTest, BeginBranchWriteForksFromTheTargetsHead) {
  const Cid c = commit({{1, "a"}});
  auto handle = open_at(c);
  auto start = run(handle->begin_branch_write("update", core::default_branch_name()));
  ASSERT_TRUE(start) << start.error().to_string();
  EXPECT_TRUE(start->name.str().starts_with("update/")) << start->name.str();
  EXPECT_EQ(start->fork_point, c);
  with_registry(*handle, [&](branch::BranchManager& r) {
    const auto* entry = r.lookup_branch_by_ref(start->name);
    EXPECT_NE(entry, nullptr);
    if (entry == nullptr) return 0;
    EXPECT_EQ(entry->state, branch::BranchState::Active);
    EXPECT_EQ(branch::head_cid(*entry), c);
    EXPECT_EQ(entry->parent, r.branch_id_of(core::default_branch_name())->urn());
    return 0;
  });

  auto unknown = run(handle->begin_branch_write("update", name("x")));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(),
            "block store read error: target branch \"x\" does not exist or has no head");

  auto headless = open(empty_state());
  auto first = run(headless->begin_branch_write("update", core::default_branch_name()));
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->fork_point);
}

// Road B: of two writes begun on a headless main, the first gives main its head (and writes
// the head file), the second is refused; neither write branch remains.
TEST_F(HandleTest, TheFirstOfTwoWritesOnAHeadlessMainBootstrapsIt) {
  auto handle = open(empty_state(), /*with_directory=*/true);
  auto a = run(handle->begin_branch_write("update", core::default_branch_name())).value();
  auto b = run(handle->begin_branch_write("update", core::default_branch_name())).value();
  const Cid ca = commit({{1, "a"}});
  const Cid cb = commit({{2, "b"}});
  auto first = run(handle->finalize_write(ca, std::move(a), core::default_branch_name(), true));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->kind, WriteOutcome::Kind::Bootstrapped);
  EXPECT_EQ(first->landed, ca);
  auto second = run(handle->finalize_write(cb, std::move(b), core::default_branch_name(), true));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "block store write error: main branch already exists");

  EXPECT_EQ(head_file_text(), blockstore::cid_hex(ca));
  EXPECT_EQ(with_registry(*handle, [](auto& r) { return r.entry_count(); }), 1u);
  auto live = run([&]() -> asio::awaitable<std::optional<Cid>> {
    auto guard = co_await handle->handle_read_context();
    co_return guard->head;
  }());
  EXPECT_EQ(live, ca);
}

// Road A refusals: a branch whose head is not the fork point given, a branch finalized
// twice (the first finalize landed it, and a landed write branch is gone), and a target
// removed after the write began.
TEST_F(HandleTest, FinalizeRefusesAMovedBranchASecondFinalizeAndAVanishedTarget) {
  const Cid c = commit({{1, "a"}});
  auto handle = open_at(c);
  auto start = run(handle->begin_branch_write("update", core::default_branch_name())).value();
  const BranchName branch = start.name;
  start.guard.dismiss();
  const Cid w = commit({{1, "a"}, {2, "w"}});

  auto moved = run(handle->finalize_write(w, branch, core::default_branch_name(), w, true));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().to_string(),
            "block store write error: advance branch for finalize_write: block store write error: "
            "branch \"" + branch.str() + "\" HEAD conflict: expected Some(Cid(" +
                blockstore::cid_hex(w) + ")), found Some(Cid(" + blockstore::cid_hex(c) + "))");

  auto once = run(handle->finalize_write(w, branch, core::default_branch_name(), c, true));
  ASSERT_TRUE(once) << once.error().to_string();
  EXPECT_EQ(once->landed, w) << "main had not moved: a fast-forward";
  auto twice = run(handle->finalize_write(w, branch, core::default_branch_name(), c, true));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().to_string(),
            "block store write error: advance branch for finalize_write: block store read error: "
            "branch \"" + branch.str() + "\" does not exist");

  // A target that goes away while the write runs.
  with_registry(*handle, [](branch::BranchManager& r) {
    return r.branch_create_from(name("dev"), std::nullopt).has_value();
  });
  auto dev = run(handle->begin_branch_write("update", name("dev"))).value();
  run(handle->handle_delete_branch(name("dev")));
  auto gone = run(handle->finalize_write(commit({{3, "d"}}), std::move(dev), name("dev"), true));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), "branch not found: dev");
}

TEST_F(HandleTest, DeletingBranchesAndAbandonedWrites) {
  const Cid c = commit({{1, "a"}});
  auto handle = open_at(c);
  // An unknown name, twice: nothing happens.
  run(handle->handle_delete_branch(name("nothing")));
  run(handle->handle_delete_branch(name("nothing")));
  EXPECT_EQ(with_registry(*handle, [](auto& r) { return r.entry_count(); }), 1u);
  // A write abandoned before its finalize takes its branch with it.
  {
    auto start = run(handle->begin_branch_write("update", core::default_branch_name())).value();
    EXPECT_EQ(with_registry(*handle, [](auto& r) { return r.entry_count(); }), 2u);
  }
  for (int i = 0; i < 500 && with_registry(*handle, [](auto& r) { return r.entry_count(); }) != 1u; ++i) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(with_registry(*handle, [](auto& r) { return r.entry_count(); }), 1u);
  EXPECT_EQ(require_branch<int>(std::nullopt, "x").error().to_string(), "branch not found: x");
  EXPECT_EQ(require_branch<int>(7, "x").value(), 7);
}

// A state that cannot be loaded is never installed; a state of an old head is not installed
// over main's live state either.
TEST_F(HandleTest, OnlyTheStateOfMainsHeadBecomesLive) {
  const Cid c = commit({{1, "a"}});
  const Cid other = commit({{2, "b"}});
  auto handle = open_at(c);
  client_->remove(other);
  auto failed = run(handle->hydrate_state_locked(other));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "block not found: " + blockstore::cid_hex(other));
  const Cid stale = commit({{3, "c"}});
  ASSERT_TRUE(run(handle->hydrate_state_locked(stale)));
  auto live = run([&]() -> asio::awaitable<std::optional<Cid>> {
    auto guard = co_await handle->handle_read_context();
    co_return guard->head;
  }());
  EXPECT_EQ(live, c) << "main's head is still c";
}

// Fails the next `failures` gets of one block.
class FlakyClient final : public blockstore::CustodyClient {
 public:
  explicit FlakyClient(std::shared_ptr<blockstore::MemoryCustodyClient> inner)
      : inner_(std::move(inner)) {}
  asio::awaitable<blockstore::BlockResult<std::optional<blockstore::SharedBytes>>> get_block(
      Cid cid) override {
    {
      std::lock_guard lock(mutex_);
      if (failing_ && *failing_ == cid && failures_ > 0) {
        --failures_;
        co_return std::unexpected(core::SystemError(core::StorageError::Read{"flaky"}));
      }
    }
    gets_.fetch_add(1);
    co_return co_await inner_->get_block(cid);
  }
  asio::awaitable<blockstore::BlockResult<Cid>> put_block(
      std::span<const std::uint8_t> bytes) override {
    co_return co_await inner_->put_block(bytes);
  }
  void fail(const Cid& cid, int failures) {
    std::lock_guard lock(mutex_);
    failing_ = cid;
    failures_ = failures;
  }

 private:
  std::shared_ptr<blockstore::MemoryCustodyClient> inner_;
  std::mutex mutex_;
  std::optional<Cid> failing_;  // guarded by mutex_
  int failures_ = 0;            // guarded by mutex_

 public:
  // Gets answered from the inner client.
  std::atomic<int> gets_{0};
};

// Main moved to a commit whose state would not load: the writer is still told where its write
// landed, the live state is marked stale, and the next reader loads main's head.
TEST_F(HandleTest, AStateThatFailedToLoadIsReloadedByTheNextReader) {
  auto flaky = std::make_shared<FlakyClient>(client_);
  blockstore::BlockStore store(flaky);
  auto base = storage::new_storage_context(store, hamt::Hamt(store), storage::Dictionary{});
  ASSERT_TRUE(run(test::write_facts(base, {{1, "base"}})));
  auto handle = open(std::move(base));
  auto start = run(handle->begin_branch_write("update", core::default_branch_name())).value();
  auto context = run(handle->hydrate_state_for_write(*start.fork_point)).value();
  const Cid write = run(test::write_facts(context, {{2, "write"}})).value();
  flaky->fail(write, 3);  // every attempt of the landing's load
  auto landed = run(handle->finalize_write(write, std::move(start), core::default_branch_name(), true));
  ASSERT_TRUE(landed) << landed.error().to_string();
  EXPECT_EQ(landed->landed, write);
  EXPECT_EQ(log_.with_message("live state left stale: loading main's head failed").size(), 1u);

  auto facts = run([&]() -> asio::awaitable<std::pair<std::optional<Cid>, Facts>> {
    auto guard = co_await handle->handle_read_context();
    co_return std::pair{guard->head, (co_await test::read_facts(*guard)).value()};
  }());
  EXPECT_EQ(facts.first, write);
  EXPECT_EQ(facts.second, (Facts{{1, "base"}, {2, "write"}}));
}

// The first write of a headless main, by either road that bootstraps it, whose state then
// fails to load: main has its head all the same, so the write has landed, and the live state is
// marked stale, so that the next reader loads it instead of reading an empty workspace.
TEST_F(HandleTest, ABootstrapWhoseStateFailedToLoadIsReloadedByTheNextReader) {
  for (const bool through_finalize_branch : {false, true}) {
    SCOPED_TRACE(through_finalize_branch ? "finalize_branch" : "finalize_write");
    log_.clear();
    auto flaky = std::make_shared<FlakyClient>(client_);
    blockstore::BlockStore store(flaky);
    auto handle = open(storage::new_storage_context(store, hamt::Hamt(store), storage::Dictionary{}));
    auto start = run(handle->begin_branch_write("update", core::default_branch_name())).value();
    ASSERT_FALSE(start.fork_point);
    auto context = storage::new_storage_context(store, hamt::Hamt(store), storage::Dictionary{});
    const Cid write = run(test::write_facts(context, {{1, "first"}})).value();
    flaky->fail(write, 3);  // every attempt of the landing's load
    if (through_finalize_branch) {
      start.guard.dismiss();
      auto landed = run(finalize_branch(*handle, start.name, core::default_branch_name(), write,
                                        std::nullopt, 0, nullptr));
      ASSERT_TRUE(landed) << landed.error().to_string();
      EXPECT_EQ(*landed, write);
    } else {
      auto landed =
          run(handle->finalize_write(write, std::move(start), core::default_branch_name(), true));
      ASSERT_TRUE(landed) << landed.error().to_string();
      EXPECT_EQ(landed->kind, WriteOutcome::Kind::Bootstrapped);
    }
    EXPECT_EQ(log_.with_message("live state left stale: loading main's head failed").size(), 1u);
    auto facts = run([&]() -> asio::awaitable<std::pair<std::optional<Cid>, Facts>> {
      auto guard = co_await handle->handle_read_context();
      co_return std::pair{guard->head, (co_await test::read_facts(*guard)).value()};
    }());
    EXPECT_EQ(facts.first, write);
    EXPECT_EQ(facts.second, (Facts{{1, "first"}}));
  }
}

// A reader reloading a stale live state holds main's finalize slot: a move of main that lands
// meanwhile (here one whose own load fails, so that it leaves the state stale) waits for it,
// and the reload can never put its older state over the move's head and clear the mark. The
// test holds the live state's lock so that the reload sits between its head check and its
// install when the move comes.
TEST_F(HandleTest, AReloadOfAStaleStateNeverLandsOverANewerHead) {
  auto flaky = std::make_shared<FlakyClient>(client_);
  blockstore::BlockStore store(flaky);
  auto base = storage::new_storage_context(store, hamt::Hamt(store), storage::Dictionary{});
  ASSERT_TRUE(run(test::write_facts(base, {{1, "base"}})));
  auto handle = open(std::move(base));
  auto start = run(handle->begin_branch_write("update", core::default_branch_name())).value();
  auto context = run(handle->hydrate_state_for_write(*start.fork_point)).value();
  const Cid write = run(test::write_facts(context, {{2, "write"}})).value();
  flaky->fail(write, 3);  // the move's own load fails every attempt

  handle->core()->live->stale.store(true);
  auto held = rt_.block_on(handle->handle_write_context()).value();
  const int gets_before = flaky->gets_.load();
  auto reader = runtime::spawn(rt_.executor(), [](std::shared_ptr<WorkspaceHandle> h)
                                                   -> asio::awaitable<std::optional<Cid>> {
    auto guard = co_await h->handle_read_context();
    co_return guard->head;
  }(handle));
  // The reload has loaded the head it saw and now waits for the live state's lock.
  for (int i = 0; i < 2000 && flaky->gets_.load() == gets_before; ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  auto mover = runtime::spawn(rt_.executor(),
                              handle->finalize_write(write, std::move(start),
                                                     core::default_branch_name(), true));
  // Without the slot the move would land now; with it, it waits for the reload.
  for (int i = 0; i < 500 && !log_.contains(telemetry::LogLevel::Error,
                                            "live state left stale: loading main's head failed");
       ++i) {
    std::this_thread::sleep_for(1ms);
  }
  { auto release = std::move(held); }
  ASSERT_TRUE(reader.blocking_join().has_value());
  auto landed = mover.blocking_join().value();
  ASSERT_TRUE(landed) << landed.error().to_string();

  auto facts = run([&]() -> asio::awaitable<std::pair<std::optional<Cid>, Facts>> {
    auto guard = co_await handle->handle_read_context();
    co_return std::pair{guard->head, (co_await test::read_facts(*guard)).value()};
  }());
  EXPECT_EQ(facts.first, write);
  EXPECT_EQ(facts.second, (Facts{{1, "base"}, {2, "write"}}));
}

// A write whose three-way landing fails (its fork point can no longer be loaded) is answered
// with the error, its write branch goes, and main keeps the head it had.
TEST_F(HandleTest, AWriteThatCannotLandIsAnsweredWithTheError) {
  const Cid base = commit({{1, "base"}});
  auto handle = open_at(base);
  auto a = run(handle->begin_branch_write("update", core::default_branch_name())).value();
  auto b = run(handle->begin_branch_write("update", core::default_branch_name())).value();
  auto ca_state = run(handle->hydrate_state_for_write(base)).value();
  auto cb_state = run(handle->hydrate_state_for_write(base)).value();
  const Cid ca = run(test::write_facts(ca_state, {{2, "a"}})).value();
  const Cid cb = run(test::write_facts(cb_state, {{3, "b"}})).value();
  client_->remove(base);

  auto first = run(handle->finalize_write(ca, std::move(a), core::default_branch_name(), true));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->landed, ca);
  auto second = run(handle->finalize_write(cb, std::move(b), core::default_branch_name(), true));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "block not found: " + blockstore::cid_hex(base));
  EXPECT_EQ(with_registry(*handle, [](auto& r) { return r.entry_count(); }), 1u);
  EXPECT_EQ(with_registry(*handle, [](auto& r) { return r.branch_head(core::default_branch_name()); }), ca);
}

TEST_F(HandleTest, HeadFileTexts) {
  const Cid c = commit({{1, "a"}});
  ASSERT_TRUE(run(write_workspace_head_file(dir_, blockstore::cid_hex(c))));
  EXPECT_EQ(head_file_text(), blockstore::cid_hex(c));
  EXPECT_EQ(run(read_workspace_head(dir_)).value(), c);

  auto missing_dir = run(write_workspace_head_file(dir_ / "no" / "such", "x"));
  ASSERT_FALSE(missing_dir);
  EXPECT_TRUE(missing_dir.error().starts_with("failed to write head file: file write error: "))
      << missing_dir.error();
  EXPECT_EQ(run(read_workspace_head(dir_ / "none")).value(), std::nullopt);
  { std::ofstream(dir_ / "head") << "not a cid"; }
  EXPECT_EQ(run(read_workspace_head(dir_)).error(), "invalid head CID: not a cid");
  { std::ofstream(dir_ / "head") << " \t" << blockstore::cid_hex(c) << "\r\n"; }
  EXPECT_EQ(run(read_workspace_head(dir_)).value(), c);
}

// Reopening from the directory finds main where the last landed write left it.
TEST_F(HandleTest, ReopeningFromTheDirectoryFindsTheLandedHead) {
  Cid landed;
  {
    auto handle = run(workspace_handle_open_directory(rt_.executor(), core::new_workspace_id(),
                                                      store_, dir_))
                      .value();
    ASSERT_TRUE(run(test::land_write(*handle, {{1, "first"}})));
    landed = run(test::land_write(*handle, {{2, "second"}})).value();
  }
  EXPECT_EQ(head_file_text(), blockstore::cid_hex(landed));
  auto reopened =
      run(workspace_handle_open_directory(rt_.executor(), core::new_workspace_id(), store_, dir_))
          .value();
  EXPECT_EQ(reopened->directory(), dir_);
  auto facts = run([&]() -> asio::awaitable<Facts> {
    auto guard = co_await reopened->handle_read_context();
    co_return (co_await test::read_facts(*guard)).value();
  }());
  EXPECT_EQ(facts, (Facts{{1, "first"}, {2, "second"}}));
}

// Branches made on a workspace kept in a directory are there after a reopen, with their heads
// and the data under them; a dropped one stays gone, and landed write branches leave nothing.
TEST_F(HandleTest, ReopeningFromTheDirectoryKeepsItsBranches) {
  Cid first;
  Cid second;
  {
    auto handle = run(workspace_handle_open_directory(rt_.executor(), core::new_workspace_id(),
                                                      store_, dir_))
                      .value();
    first = run(test::land_write(*handle, {{1, "first"}})).value();
    // As CREATE BRANCH does it: created under the lock, its file written before the answer.
    run([&]() -> asio::awaitable<std::expected<void, core::SystemError>> {
      branch::PendingBatch batch;
      {
        auto guard = co_await handle->branch_manager().lock.lock();
        auto& registry = handle->branch_manager().registry;
        if (auto made = registry.branch_create_from(name("feature/kept"), std::nullopt); !made) {
          co_return std::unexpected(made.error());
        }
        if (auto made = registry.branch_create_from(name("feature/dropped"), std::nullopt); !made) {
          co_return std::unexpected(made.error());
        }
        batch = registry.branch_take_pending();
      }
      co_await branch::branch_flush_pending(std::move(batch));
      co_return std::expected<void, core::SystemError>{};
    }());
    second = run(test::land_write(*handle, {{2, "second"}})).value();
    run(handle->handle_delete_branch(name("feature/dropped")));
  }
  auto reopened =
      run(workspace_handle_open_directory(rt_.executor(), core::new_workspace_id(), store_, dir_))
          .value();
  EXPECT_EQ(with_registry(*reopened, [](auto& r) { return r.branch_head(name("feature/kept")); }),
            first);
  EXPECT_EQ(with_registry(*reopened, [](auto& r) { return r.branch_head(core::default_branch_name()); }),
            second);
  EXPECT_EQ(with_registry(*reopened, [](auto& r) { return r.branch_id_of(name("feature/dropped")); }),
            nullptr);
  EXPECT_EQ(with_registry(*reopened, [](auto& r) { return r.entry_count(); }), 2u);
  auto kept = run(reopened->hydrate_state(first)).value();
  EXPECT_EQ(run(test::read_facts(kept)).value(), (Facts{{1, "first"}}));
  // The kept branch takes writes as any other after the reopen.
  auto start = run(reopened->begin_branch_write("update", name("feature/kept"))).value();
  EXPECT_EQ(start.fork_point, first);
  // Removed here, awaited, rather than by the guard after the test has let go of the directory.
  start.guard.dismiss();
  run(reopened->handle_delete_branch(start.name));
}

// The head file names the last move of "main" anyone was told of: a branch file of "main"
// that is ahead of it (a crash between the two) is set back, and the live state is the head's.
// Only without a head file does the branch file of "main" say where the state is.
TEST_F(HandleTest, ReopeningSetsMainToTheHeadFile) {
  Cid first;
  {
    auto handle = run(workspace_handle_open_directory(rt_.executor(), core::new_workspace_id(),
                                                      store_, dir_))
                      .value();
    first = run(test::land_write(*handle, {{1, "first"}})).value();
    ASSERT_TRUE(run(test::land_write(*handle, {{2, "second"}})));
  }
  ASSERT_TRUE(run(write_workspace_head_file(dir_, blockstore::cid_hex(first))));
  auto reopened =
      run(workspace_handle_open_directory(rt_.executor(), core::new_workspace_id(), store_, dir_))
          .value();
  EXPECT_EQ(with_registry(*reopened, [](auto& r) { return r.branch_head(core::default_branch_name()); }),
            first);
  auto facts = run([&]() -> asio::awaitable<Facts> {
    auto guard = co_await reopened->handle_read_context();
    co_return (co_await test::read_facts(*guard)).value();
  }());
  EXPECT_EQ(facts, (Facts{{1, "first"}}));
  reopened.reset();
  // Without a head file (a first write whose head file never got written) the state follows
  // the head "main" has on disk, still the later one (opening writes nothing), instead of
  // reading as empty.
  std::filesystem::remove(dir_ / "head");
  auto headless =
      run(workspace_handle_open_directory(rt_.executor(), core::new_workspace_id(), store_, dir_))
          .value();
  auto kept = run([&]() -> asio::awaitable<Facts> {
    auto guard = co_await headless->handle_read_context();
    co_return (co_await test::read_facts(*guard)).value();
  }());
  EXPECT_EQ(kept, (Facts{{1, "first"}, {2, "second"}}));
}

// Dropping the handle ends the merger, then the collapse task, each once.
TEST_F(HandleTest, DroppingTheHandleEndsBothTasks) {
  {
    auto handle = open_at(commit({{1, "a"}}));
    ASSERT_TRUE(run(test::land_write(*handle, {{2, "b"}})));
  }
  for (int i = 0; i < 500 && log_.with_message("collapse handler: shutting down").empty(); ++i) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(log_.with_message("merger: channel closed, shutting down").size(), 1u);
  EXPECT_EQ(log_.with_message("collapse handler: shutting down").size(), 1u);
}

}  // namespace
}  // namespace zinq::workspaces::handle_test
