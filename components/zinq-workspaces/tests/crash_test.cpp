// A writer process is killed (SIGKILL) at random moments while it lands writes through a
// workspace handle whose blocks go to the custody store's packfiles; the workspace is then
// reopened from its head file. Every write the writer was told had landed is there, every
// write is there whole or not at all, and the state loads whole. The next run writes on top.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/branch/branch_entry.hpp>
#include <zinq/packfile_client/packfile_custody_client.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/storage/load_state.hpp>
#include <zinq/workspaces/head_file.hpp>
#include <zinq/zivurerav/custody_store.hpp>

#include "workspace_test_util.hpp"

extern char** environ;

namespace zinq::workspaces {
namespace {

constexpr const char* kWorkspace = "urn:zinq:workspace:7d1e0c5a-2b3f-4c6d-8e9f-0a1b2c3d4e5f";
constexpr const char* kWallet = "did:key:z6MkcrashWriterWallet";
#ifdef __SANITIZE_THREAD__
constexpr int kRuns = 3;  // the sanitized writer is many times slower
#else
constexpr int kRuns = 6;
#endif
constexpr int kWritesPerRun = 400;

struct Acknowledged {
  int write;
  Cid landed;
};

// Runs the writer until it has acknowledged `acks_before` writes, then for `delay_ms` more,
// and kills it; returns the writes it acknowledged, read to the end of its output.
std::vector<Acknowledged> run_and_kill(const std::filesystem::path& custody,
                                       const std::filesystem::path& workspace, int first,
                                       int acks_before, int delay_ms, bool* finished) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  const std::string first_text = std::to_string(first);
  const std::string count_text = std::to_string(kWritesPerRun);
  std::vector<std::string> args = {ZINQ_CRASH_WRITER, custody.string(), workspace.string(),
                                    first_text, count_text};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, ZINQ_CRASH_WRITER, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);

  std::string output;
  // However slow the machine, the kill comes within 20 s.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool counting = acks_before > 0;
  if (!counting) deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;  // the writer ended by itself
    output.append(buffer, static_cast<std::size_t>(n));
    std::size_t acks = 0;
    for (std::size_t at = 0; (at = output.find("landed ", at)) != std::string::npos; ++at) ++acks;
    if (counting && acks >= static_cast<std::size_t>(acks_before)) {
      counting = false;
      deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
    }
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // What it printed before it died was acknowledged too.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  *finished = output.find("done\n") != std::string::npos;
  EXPECT_TRUE(*finished || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL))
      << "the writer failed on its own: status " << status;

  std::vector<Acknowledged> acks;
  std::istringstream lines(output);
  std::string word, cid_text;
  int write = 0;
  while (lines >> word) {
    if (word != "landed") continue;
    if (!(lines >> write >> cid_text)) break;  // a line cut by the kill was never acknowledged
    auto cid = branch::parse_head_text(cid_text);
    if (!cid) break;
    acks.push_back({write, *cid});
  }
  return acks;
}

// The writes whose facts a state holds, with how many of each write's ten facts it holds.
std::map<int, int> writes_in(const test::Facts& facts) {
  std::map<int, int> counts;
  for (const auto& [subject, tag] : facts) {
    EXPECT_EQ(tag.front(), 'w') << "a fact no write made: " << subject << " " << tag;
    counts[std::stoi(tag.substr(1, tag.find('/') - 1))]++;
  }
  return counts;
}

TEST(CrashTest, KilledWriterLosesNoAcknowledgedWriteAndNoWriteHalfway) {
  const auto root = std::filesystem::temp_directory_path() /
                    ("zinq-workspaces-crash-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  const auto custody = root / "custody";
  const auto workspace = root / "workspace";
  std::filesystem::create_directories(workspace);

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  runtime::Runtime rt(2);
  std::map<int, Cid> acknowledged;  // over all runs
  int kills = 0;

  for (int run = 0; run < kRuns; ++run) {
    bool finished = false;
    // Some runs are killed while they open the workspace or land their first writes.
    // The first run always waits for a landed write, so a slow machine that would otherwise
    // kill every run before its first write still checks an acknowledged one.
    const int acks_before = run == 0 ? 1 : std::uniform_int_distribution<int>(0, 2)(rng);
    const int delay_ms = std::uniform_int_distribution<int>(0, 200)(rng);
    for (const auto& ack :
         run_and_kill(custody, workspace, run * 1000, acks_before, delay_ms, &finished)) {
      acknowledged[ack.write] = ack.landed;
    }
    kills += finished ? 0 : 1;

    auto store = zivurerav::CustodyStore::open(custody);
    ASSERT_TRUE(store) << store.error().to_string();
    blockstore::BlockStore blocks(
        std::make_shared<packfile_client::PackfileCustodyClient>(*store, kWorkspace, kWallet));
    auto head = rt.block_on(read_workspace_head(workspace)).value();
    ASSERT_TRUE(head) << head.error();
    if (!*head) {
      EXPECT_TRUE(acknowledged.empty()) << "writes were acknowledged but no head was written";
      continue;
    }
    // The state loads whole: every index, every page of every subject.
    const test::Facts facts = rt.block_on([&]() -> asio::awaitable<test::Facts> {
                                auto state = co_await storage::load_state_root(blocks, **head, false);
                                EXPECT_TRUE(state) << state.error().to_string();
                                if (!state) co_return test::Facts{};
                                auto read = co_await test::read_facts(*state);
                                EXPECT_TRUE(read) << read.error().to_string();
                                co_return read ? *read : test::Facts{};
                              }())
                                  .value();
    const auto counts = writes_in(facts);
    for (const auto& [write, count] : counts) EXPECT_EQ(count, 10) << "write " << write << " torn";
    for (const auto& [write, landed] : acknowledged) {
      EXPECT_TRUE(counts.contains(write)) << "acknowledged write " << write << " lost after run "
                                          << run;
    }
    // The commit each writer was given is stored and holds its write.
    if (!acknowledged.empty()) {
      const auto& [write, landed] = *acknowledged.rbegin();
      auto at = rt.block_on([&]() -> asio::awaitable<std::expected<test::Facts, core::SystemError>> {
                  auto state = co_await storage::load_state_root(blocks, landed, true);
                  if (!state) co_return std::unexpected(std::move(state.error()));
                  co_return co_await test::read_facts(*state);
                }())
                    .value();
      ASSERT_TRUE(at) << at.error().to_string();
      EXPECT_EQ(writes_in(*at).count(write), 1u);
    }
  }
  EXPECT_GT(acknowledged.size(), 0u) << "the writer never got a write through";
  EXPECT_GT(kills, 0) << "every run ended before it was killed";
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace zinq::workspaces
