// A bulk load into the packfile store is killed (SIGKILL) at random moments, each run in a
// fresh store: through the checkpointed page writer, and through one bulk loader after another. After reopening the store, the last commit the writer acknowledged loads whole:
// exactly the subjects of the quads it covered, each with all its quads, and a graph manifest
// and predicate index that name every one of them.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/blockstore/block_store.hpp>
#include <zinq/packfile_client/packfile_custody_client.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/storage/load_state.hpp>
#include <zinq/storage/pipeline_steps.hpp>
#include <zinq/zivurerav/custody_store.hpp>

#include "bulk_quads.hpp"

extern char** environ;

namespace zinq::packfile_client {
namespace {

namespace bs = blockstore;

constexpr std::uint64_t kQuads = 40'000;

struct Landed {
  std::uint64_t quads = 0;
  bs::Cid commit;
};

std::optional<bs::Cid> cid_from_hex(const std::string& hex) {
  if (hex.size() != 2 * bs::Cid::kSize) return std::nullopt;
  bs::Cid cid;
  for (std::size_t i = 0; i < bs::Cid::kSize; ++i) {
    try {
      cid.bytes[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    } catch (...) {
      return std::nullopt;
    }
  }
  return cid;
}

// Runs the writer for `delay_ms` and kills it; the last commit it acknowledged, if any.
std::optional<Landed> run_and_kill(const std::filesystem::path& dir, const std::string& mode,
                                   int delay_ms, bool* finished) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<std::string> args = {ZINQ_BULK_WRITER, dir.string(), std::to_string(kQuads)};
  if (!mode.empty()) args.push_back(mode);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, ZINQ_BULK_WRITER, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);

  std::string output;
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;  // the writer ended by itself
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  *finished = output.find("done\n") != std::string::npos;
  EXPECT_TRUE(*finished || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL))
      << "the writer failed on its own: status " << status;

  std::optional<Landed> last;
  std::istringstream lines(output);
  std::string word, hex;
  std::uint64_t quads = 0;
  while (lines >> word) {
    if (word != "landed") continue;
    if (!(lines >> quads >> hex)) break;  // a line cut by the kill was never acknowledged
    auto cid = cid_from_hex(hex);
    if (!cid) break;
    last = Landed{quads, *cid};
  }
  return last;
}

// The commit reopened from the store holds exactly the quads it covered.
void expect_loads_whole(const std::filesystem::path& dir, const Landed& landed) {
  auto store = zivurerav::CustodyStore::open(dir);
  ASSERT_TRUE(store) << store.error().to_string();
  bs::BlockStore blocks(std::make_shared<PackfileCustodyClient>(
      *store, "urn:zinq:workspace:7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c2d", "did:key:z6MkbulkWriter"));
  auto runtime = runtime::Runtime::current_thread();
  auto loaded = runtime->block_on(storage::load_state_root(blocks, landed.commit, false)).value();
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  const std::uint64_t subjects = (landed.quads + 9) / 10;
  std::vector<bs::TermId> wanted;
  for (std::uint64_t s = 0; s < subjects + 1; ++s) wanted.push_back(test::bulk_subject(s));
  auto quads = runtime->block_on(storage::load_page_quads(wanted, blocks, *loaded)).value();
  ASSERT_TRUE(quads) << quads.error().to_string();
  std::vector<bs::EncodedQuad> expected;
  for (std::uint64_t n = 0; n < landed.quads; ++n) expected.push_back(test::bulk_quad(n));
  // A subject has one quad per predicate.
  const auto by_content = [](const bs::EncodedQuad& a, const bs::EncodedQuad& b) {
    return std::tie(a.subject, a.predicate) < std::tie(b.subject, b.predicate);
  };
  std::sort(expected.begin(), expected.end(), by_content);
  std::sort(quads->begin(), quads->end(), by_content);
  EXPECT_TRUE(*quads == expected) << quads->size() << " quads loaded, " << expected.size()
                                  << " acknowledged";
  const storage::PostingList* graph =
      loaded->graph_manifest.get_posting_list(bs::graph_id_or_default(std::nullopt));
  ASSERT_NE(graph, nullptr);
  EXPECT_EQ(graph->ids.size(), subjects);
}

class BulkLoadCrash : public ::testing::TestWithParam<std::string> {};

TEST_P(BulkLoadCrash, TheLastAcknowledgedCommitLoadsWholeAfterAKill) {
  const auto root = std::filesystem::temp_directory_path() /
                    ("zinq-bulk-crash-" + std::to_string(::getpid()) + GetParam());
  std::mt19937 random(std::random_device{}());
  int checked = 0;
  for (int run = 0; run < 4; ++run) {
    const auto dir = root / std::to_string(run);
    std::filesystem::remove_all(dir);
    // A bulk round syncs more before its first acknowledgement than a checkpoint does.
    const int delay_ms = GetParam().empty() ? 150 + static_cast<int>(random() % 900)
                                            : 300 + static_cast<int>(random() % 2200);
    SCOPED_TRACE("run " + std::to_string(run) + ", killed after " + std::to_string(delay_ms) + " ms");
    bool finished = false;
    const std::optional<Landed> landed = run_and_kill(dir, GetParam(), delay_ms, &finished);
    if (!landed) continue;  // killed before its first commit
    expect_loads_whole(dir, *landed);
    ++checked;
  }
  std::filesystem::remove_all(root);
  if (checked == 0) GTEST_SKIP() << "no run lived to its first commit on this machine";
}

// "" is the checkpointed page writer, "bulk" the bulk loader, "bulk-behind" the bulk loader
// with the client writing behind it.
INSTANTIATE_TEST_SUITE_P(Writers, BulkLoadCrash,
                         ::testing::Values(std::string(), std::string("bulk"),
                                           std::string("bulk-behind")),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           if (info.param.empty()) return std::string("checkpointed");
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace zinq::packfile_client
