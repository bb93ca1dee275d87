// System updates through their own write branches: what a call leaves behind on each way out,
// values that come back byte for byte, texts that never reach the log, and system updates and
// user writes landing together while main's head keeps moving under them.

#include <zinq/workspaces/system_update.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/core/workspace_id.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/statement_pipeline/pipeline.hpp>
#include <zinq/storage/load_state.hpp>
#include <zinq/telemetry/capture.hpp>
#include <zinq/workspaces/head_file.hpp>
#include <zinq/workspaces/merge_and_advance.hpp>
#include <zinq/workspaces/system_update_text.hpp>
#include <zinq/workspaces/system_vocabulary.hpp>

#include "workspace_test_util.hpp"

namespace zinq::workspaces {
namespace {

using test::number;

using sys::SysIri;
using sys::SysTerm;

// "INSERT DATA" of one name triple of subject `urn:sys:s<n>` in the workspaces graph.
std::string name_insert(int n, std::string_view value) {
  // The value passes through SysTerm::literal, so callers may hand over quotes, line breaks or
  // braces as they are. Distinct n give distinct subjects, which keeps one test's values apart.
  return sys::compose_system_text(
      "INSERT DATA { GRAPH {} { {} {} {} } }",
      {sys::known_iri(sys::kWorkspacesGraph), *SysIri::checked("urn:sys:s" + std::to_string(n)),
       sys::vocab(sys::term::kName), SysTerm::literal(value)});
}

// The variable ?v is spelled in the template itself, and the readers below ask for the binding
// "v", so the two names must change together.
std::string name_select(int n) {
  return sys::compose_system_text(
      "SELECT ?v WHERE { GRAPH {} { {} {} ?v } }",
      {sys::known_iri(sys::kWorkspacesGraph), *SysIri::checked("urn:sys:s" + std::to_string(n)),
       sys::vocab(sys::term::kName)});
}

// Gives each test its own directory, block store, runtime and log capture. Handles from open()
// write into store_, and names_at loads commits from that same store, so a test can check what a
// commit holds without relying on the handle's live state.
class SystemUpdateTest : public ::testing::Test {
 protected:
  SystemUpdateTest() {
    dir_ = std::filesystem::temp_directory_path() /
           ("zinq-system-update-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a directory of the same name may remain from an earlier run, and
    // its head file would be mistaken for this test's.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  ~SystemUpdateTest() override { std::filesystem::remove_all(dir_); }

  // Drives a coroutine to its end on the runtime and unwraps the outer result. A failure of the
  // task's own, carried inside T, is left to the caller, which is why callers still test what run
  // returns.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto result = rt_.block_on(std::move(task));
    EXPECT_TRUE(result.has_value()) << result.error().to_string();
    return std::move(result).value();
  }

  // A handle over a committed state holding `base` (none: a workspace without a head), kept
  // in the test's directory.
  std::shared_ptr<WorkspaceHandle> open(std::optional<test::Facts> base,
                                        WorkspaceOptions options = {}) {
    auto context = storage::new_storage_context(store_, hamt::Hamt(store_), storage::Dictionary{});
    // The base facts are committed before the context is moved into the handle. With no base
    // nothing is committed, and the workspace opens without a head.
    if (base) EXPECT_TRUE(run(test::write_facts(context, *base, "base")));
    // Set after the caller's options arrive, so any directory given there is replaced and
    // expect_settled finds the head file under dir_.
    options.directory = dir_;
    return workspace_handle_open(rt_.executor(), core::new_workspace_id(), std::move(context),
                                 std::move(options));
  }

  std::optional<Cid> main_head(const WorkspaceHandle& handle) {
    // The lambda captures by reference and is called at once. Its closure lives until the end of
    // this full expression, and run blocks until the coroutine is done, so the captures stay
    // valid. Returning the task to be run later would leave them dangling.
    return run([&]() -> asio::awaitable<std::optional<Cid>> {
      auto guard = co_await handle.branch_manager().lock.lock();
      co_return handle.branch_manager().registry.branch_head(core::default_branch_name());
    }());
  }

  std::size_t branch_count(const WorkspaceHandle& handle) {
    return run([&]() -> asio::awaitable<std::size_t> {
      auto guard = co_await handle.branch_manager().lock.lock();
      co_return handle.branch_manager().registry.entry_count();
    }());
  }

  // Main's head, the live state's head and the head file agree; only "main" is registered.
  void expect_settled(const WorkspaceHandle& handle) {
    // The three heads are read one after another under separate guards, so call this once all
    // writes have been joined; a write still running could make them differ for a moment.
    const auto head = main_head(handle);
    ASSERT_TRUE(head);
    EXPECT_EQ(branch_count(handle), 1u) << "a write branch is left";
    const auto live = run([&]() -> asio::awaitable<std::optional<Cid>> {
      auto guard = co_await handle.handle_read_context();
      co_return guard->head;
    }());
    EXPECT_EQ(live, head);
    // The outer result says whether the file could be read, the inner optional whether it names a
    // head; the inner one is compared.
    const auto file = run(read_workspace_head(dir_));
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, head);
  }

  // The names of subject n in the state of `commit`.
  std::vector<std::string> names_at(const Cid& commit, int n) {
    // Loads the state from the commit itself, so a name found here was really stored with it. The
    // checks are EXPECT because ASSERT cannot be used in a function that returns a value.
    auto state = run(storage::load_state_root(store_, commit, true));
    EXPECT_TRUE(state);
    const runtime::CancellationToken token;
    auto result = run(statement_pipeline::execute_query(*state, name_select(n), {}, token));
    EXPECT_TRUE(result) << result.error().to_string();
    std::vector<std::string> out;
    for (const auto& row : std::get<statement_pipeline::SolutionsResult>(result->result).rows) {
      // A binding that cannot be read as a string becomes a marker instead of being skipped, so
      // the comparison with the expected names fails visibly.
      out.push_back(sys::binding_as_string(row, "v").value_or("<not a literal>"));
    }
    return out;
  }

  std::filesystem::path dir_;
  // Captured from trace level up, so that the search for the secret also covers the most detailed
  // events.
  telemetry::LogCapture log_{"trace"};
  runtime::Runtime rt_{4};
  std::shared_ptr<blockstore::MemoryCustodyClient> client_ =
      std::make_shared<blockstore::MemoryCustodyClient>();
  // Built from client_, so it must stay declared after it: members are initialised in the order of
  // declaration.
  blockstore::BlockStore store_{client_};
};

TEST_F(SystemUpdateTest, EachWayOutLeavesNoBranchAndNoHalfWrite) {
  auto handle = open(test::Facts{{1, "base"}});
  const auto before = main_head(*handle);

  // A text that does not parse creates nothing and is logged with its commit message only.
  auto refused = run(branch_per_write_execute(*handle, "INSERT DATA { <urn:a> <urn:b> ", "oops"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("parse error: ")) << refused.error();
  bool logged = false;
  for (const auto& e : log_.events()) {
    if (e.message.starts_with("system SPARQL parse error (this is a bug): parse error: ")) {
      logged = e.text("commit_message") == "oops";
    }
  }
  EXPECT_TRUE(logged);

  // An update that fails while applied leaves no write branch and main where it was.
  auto failed = run(branch_per_write_execute(*handle, "LOAD <http://x/doc>", "load"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "execution error: unsupported update operation");
  EXPECT_EQ(branch_count(*handle), 1u);
  EXPECT_EQ(main_head(*handle), before);

  // A successful one is in main's head, live state and head file, its branch gone.
  ASSERT_TRUE(run(branch_per_write_execute(*handle, name_insert(1, "Acme"), "rename workspace")));
  expect_settled(*handle);
  // The name is looked up twice, first in the commit main points to, then through the handle, so a
  // head that moved without the live state following would show.
  EXPECT_EQ(names_at(*main_head(*handle), 1), std::vector<std::string>{"Acme"});
  EXPECT_EQ(run(sys::system_select_lenient(*handle, name_select(1), "name")).size(), 1u);
}

TEST_F(SystemUpdateTest, AWorkspaceWithoutHeadGetsOne) {
  auto handle = open(std::nullopt);
  // Checks the starting point: with a head already there, the test would only repeat the ordinary
  // update.
  EXPECT_FALSE(main_head(*handle));
  ASSERT_TRUE(run(branch_per_write_execute(*handle, name_insert(2, "first"), "workspace metadata")));
  expect_settled(*handle);
  EXPECT_EQ(names_at(*main_head(*handle), 2), std::vector<std::string>{"first"});
}

TEST_F(SystemUpdateTest, ValuesComeBackByteForByteAndNeverReachTheLog) {
  auto handle = open(test::Facts{{1, "base"}});
  // A long, distinctive value that no log line would hold by chance. It is written and read back
  // like the others before the log is searched for it.
  const std::string secret = "5ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7";
  const std::vector<std::string> values = {"say \"hi\"", "back\\slash\\", "two\nlines\r\tand",
                                           "\"} } ; DROP ALL #", secret};
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Subjects 10 to 14, one per value, so each later read must give exactly one row.
    ASSERT_TRUE(run(branch_per_write_execute(*handle, name_insert(10 + int(i), values[i]),
                                             "workspace metadata")));
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto rows = run(sys::system_select_lenient(*handle, name_select(10 + int(i)), "name"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(sys::binding_as_string(rows[0], "v"), values[i]);
  }

  // Datatypes are ignored on reading: "7"^^xsd:integer and "7" both read as 7.
  const auto order = sys::vocab(sys::term::kMountOrder);
  const auto graph = sys::known_iri(sys::kWorkspacesGraph);
  ASSERT_TRUE(run(branch_per_write_execute(
      *handle,
      sys::compose_system_text("INSERT DATA { GRAPH {} { <urn:m:1> {} {} . <urn:m:2> {} {} } }",
                               {graph, order, SysTerm::typed_literal("7", sys::known_iri(sys::kXsdInteger)),
                                order, SysTerm::literal("7")}),
      "workspace mount upsert")));
  const auto rows = run(sys::system_select_lenient(
      *handle,
      sys::compose_system_text("SELECT ?o WHERE { GRAPH {} { ?m {} ?o } }", {graph, order}),
      "mount order"));
  // The query returns ?o without DISTINCT, so the two mounts give two rows although both read as
  // 7.
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) EXPECT_EQ(sys::binding_as_string(row, "o"), "7");

  // A failed read is no rows, logged without its text.
  EXPECT_TRUE(run(sys::system_select_lenient(*handle, "SELECT ?x WHERE {", "broken")).empty());
  EXPECT_FALSE(log_.with_message("system read failed, reading it as no rows").empty());

  // Runs last, so it covers the events of all the writes and reads above, the failed read
  // included. Both the message and the string fields are searched, since a value could leak
  // through either.
  for (const auto& e : log_.events()) {
    EXPECT_EQ(e.message.find(secret), std::string::npos) << e.message;
    for (const auto& f : e.fields) {
      if (const auto* text = std::get_if<std::string>(&f.value)) {
        EXPECT_EQ(text->find(secret), std::string::npos) << f.name;
      }
    }
  }
}

// 20 system updates and 20 user writes at once into "main", while a seam moves main's head
// between the merge and the advance of the first three merges: every write lands whole, the
// conflicts are retried after 20-35 ms, and main's head, live state and head file agree.
TEST_F(SystemUpdateTest, SystemUpdatesAndUserWritesLandTogether) {
  constexpr int kEach = 20;
  auto moves = std::make_shared<std::atomic<int>>(0);
  std::mutex seam_mutex;
  test::Facts seam_facts;
  // The hook is made before the handle exists, so it reaches the handle through this pointer,
  // which is filled in right after open() and before any write is spawned.
  std::weak_ptr<WorkspaceHandle> weak;
  WorkspaceOptions options;
  options.before_advance = [&, moves](const core::BranchName&) -> asio::awaitable<void> {
    // The atomic counter gives concurrent calls distinct numbers: 0, 1 and 2 move the head, later
    // ones return at once. Without the limit each retry would meet a moved head again and no write
    // would land.
    const int n = moves->fetch_add(1);
    if (n >= 3) co_return;
    auto handle = weak.lock();
    auto& locked = handle->branch_manager();
    std::optional<Cid> head;
    {
      // The lock is held just for reading the head and let go before the state is loaded and
      // written. The swap below names this head as the expected one, so it succeeds only if nobody
      // advanced main in between.
      auto guard = co_await locked.lock.lock();
      head = locked.registry.branch_head(core::default_branch_name());
    }
    auto state = (co_await storage::load_state_root(store_, *head, true)).value();
    // Keys 40 to 42 lie outside the users' 0 to 19, so a missing fact can be traced to its writer.
    const test::Facts mine = {{40 + n, "seam/" + std::to_string(n)}};
    const Cid moved = (co_await test::write_facts(state, mine, "seam")).value();
    {
      auto guard = co_await locked.lock.lock();
      EXPECT_TRUE(locked.registry.branch_compare_and_swap_head(core::default_branch_name(), head,
                                                               moved));
    }
    // Hooks may run on different threads, so the shared facts need the mutex. It is taken after
    // the last co_await, so it is never held across a suspension.
    std::lock_guard lock(seam_mutex);
    seam_facts.insert(mine.begin(), mine.end());
  };
  auto handle = open(test::Facts{{0, "base"}}, std::move(options));
  weak = handle;

  std::vector<runtime::JoinHandle<std::expected<void, std::string>>> system;
  std::vector<runtime::JoinHandle<std::expected<Cid, core::SystemError>>> user;
  for (int i = 0; i < kEach; ++i) {
    // System and user writes are spawned alternately and none is joined until all 40 are started,
    // so they can overlap.
    system.push_back(runtime::spawn(
        rt_.executor(), branch_per_write_execute(*handle, name_insert(100 + i, "sys/" + std::to_string(i)),
                                                 "workspace metadata")));
    user.push_back(runtime::spawn(
        rt_.executor(), test::land_write(*handle, {{i, "user/" + std::to_string(i)}})));
  }
  for (int i = 0; i < kEach; ++i) {
    auto done = system[i].blocking_join().value();
    EXPECT_TRUE(done) << "system update " << i << ": " << done.error();
    auto landed = user[i].blocking_join().value();
    EXPECT_TRUE(landed) << "user write " << i << ": " << landed.error().to_string();
  }

  expect_settled(*handle);
  const Cid head = *main_head(*handle);
  for (int i = 0; i < kEach; ++i) {
    EXPECT_EQ(names_at(head, 100 + i), std::vector<std::string>{"sys/" + std::to_string(i)});
  }
  // The facts expected at the end: the base, 20 user writes and the seam's own. Equality catches a
  // lost fact as well as an unexpected one. The system names are checked separately above and are
  // not part of this model.
  test::Facts model = {{0, "base"}};
  for (int i = 0; i < kEach; ++i) model.insert({i, "user/" + std::to_string(i)});
  model.insert(seam_facts.begin(), seam_facts.end());
  auto head_state = run(storage::load_state_root(store_, head, true));
  ASSERT_TRUE(head_state);
  EXPECT_EQ(run(test::read_facts(*head_state)).value(), model);
  EXPECT_EQ(seam_facts.size(), 3u);

  const auto retried = log_.with_message("merge HEAD conflict, retrying");
  // One retry for each of the three moves. A higher number would mean that the writes also collide
  // among themselves.
  EXPECT_EQ(retried.size(), 3u);
  bool first_attempt_seen = false;
  for (const auto& e : retried) {
    EXPECT_EQ(*e.text("target_branch"), "main");
    const auto attempt = number(e, "attempt");
    const auto backoff = number(e, "backoff_ms");
    // The wait is the base for that attempt plus at most 15 ms. For attempt 0 the limits are also
    // given as plain numbers, 20 and 35, so a changed base_backoff_ms cannot shift both sides of
    // the check unnoticed.
    EXPECT_GE(backoff, base_backoff_ms(static_cast<std::uint32_t>(attempt)));
    EXPECT_LE(backoff, base_backoff_ms(static_cast<std::uint32_t>(attempt)) + 15);
    if (attempt == 0) {
      first_attempt_seen = true;
      EXPECT_GE(backoff, 20u);
      EXPECT_LE(backoff, 35u);
    }
  }
  // Without this the literal limits could go unchecked, as they apply to attempt 0 alone.
  EXPECT_TRUE(first_attempt_seen);
}

}  // namespace
}  // namespace zinq::workspaces
