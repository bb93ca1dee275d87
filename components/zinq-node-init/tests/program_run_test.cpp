/*
 * Runs a helper executable as a child process and checks its exit status, its two output streams
 * and the log files it leaves, then checks the logging plan in-process. The fixture gives each of
 * its tests a private directory tree, and the child's home and data directories point into it. The
 * child's streams are captured to files in the same tree, so everything a case asserts on is read
 * back from disk after the child has ended. The last test starts no process: it hands the planner
 * a hook and inspects both the plan and what the hook received.
 */
#include <zinq/node_init/program_run.hpp>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zinq::node_init {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kNodeDid = "did:key:z6MktwupdmLXVVqTzCw4i46r4uGyosGXRnR3XjN4Zq7oMMsw";

// A status of -1 means the child did not exit normally, for example because a signal ended it; 127
// is what the child returns when the exec itself fails.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as an empty string, the same as an empty file. Line breaks
// are kept, which is why expected outputs end in "\n".
std::string slurp(const stdfs::path& file) {
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the fake program with exactly `env` as its environment.
RunResult run_fake(const std::vector<std::string>& args, const std::vector<std::string>& env,
             const stdfs::path& scratch) {
  // Capturing to files instead of pipes lets the parent wait first and read later, with no risk
  // that a full pipe blocks the child.
  const stdfs::path out = scratch / "stdout";
  const stdfs::path err = scratch / "stderr";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The table test reuses these two paths for every case, so without O_TRUNC a short output
    // would keep the tail of a longer earlier one.
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<char*> argv{const_cast<char*>(ZINQ_FAKE_PROGRAM)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // execve takes this array as the whole environment, so a ZINQ_SERVICE set in the shell that
    // runs the tests cannot reach the child. The pointers borrow from `env`, and both arrays must
    // end in a null pointer.
    std::vector<char*> envp;
    for (const auto& v : env) envp.push_back(const_cast<char*>(v.c_str()));
    envp.push_back(nullptr);
    ::execve(ZINQ_FAKE_PROGRAM, argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The files are read only after waitpid has returned, when the child has finished writing.
  return RunResult{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
}

// A missing directory counts as holding no log. Names are matched by prefix, so "node.log.1" is
// found as well as "node.log", at any depth.
bool has_node_log(const stdfs::path& dir) {
  std::error_code ec;
  if (!stdfs::exists(dir, ec)) return false;
  for (const auto& entry : stdfs::recursive_directory_iterator(dir, ec)) {
    if (entry.path().filename().string().starts_with("node.log")) return true;
  }
  return false;
}

class ProgramRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrently running tests out of each other's trees.
    root_ = stdfs::temp_directory_path() /
            ("zinq-program-run-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(root_);
    // Only "home" is created; "data" stays absent until a run makes it.
    stdfs::create_directories(root_ / "home");
  }
  void TearDown() override { stdfs::remove_all(root_); }

  std::vector<std::string> base_env() const {
    return {"HOME=" + (root_ / "home").string(), "ZINQ_DATA_DIR=" + (root_ / "data").string(),
            "NO_COLOR=1"};
  }
  // substr(8) drops the eight characters of "did:key:", leaving the "z6Mk..." text as the
  // directory name.
  stdfs::path node_dir() const { return root_ / "data" / "host" / (std::string(kNodeDid).substr(8)); }

  stdfs::path root_;
};

// The outcome of a run: what reaches stdout and stderr and the exit status, and that only
// `serve` with a known node leaves "node.log" files, in the node's directory.
TEST_F(ProgramRunTest, OutcomeAndLogFilesPerSubcommand) {
  struct Case {
    std::vector<std::string> args;
    bool service;
    bool local_node;
    int status;
    std::string out;
    std::string err_line;  // the one "Error: " line expected, or empty
    bool node_log;
  };
  const std::vector<Case> cases = {
      {{"version"}, false, true, 0, "zinq-host 0.1.0\n", "", false},
      {{"init"}, false, true, 0, "initialised\n", "", false},
      {{"empty"}, false, true, 0, "", "", false},
      {{"destroy"}, false, true, 1, "", "Error: subcommand destroy failed", false},
      {{"serve"}, false, true, 0, "", "", true},
      {{"serve"}, true, true, 0, "", "", true},
      {{"serve"}, true, false, 0, "", "", false},
      {{"serve"}, false, false, 0, "", "", false},
      {{"serve", "--quic-port", "4433"}, false, true, 0, "", "", true},
      {{"serve", "--node", "did:key:z6Mk0000"}, false, true, 1, "",
       "Error: invalid --node: ", false},
  };
  for (const Case& c : cases) {
    std::string label = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "") +
                        (c.service ? " service" : "") + (c.local_node ? " node" : "");
    SCOPED_TRACE(label);
    // Clears the previous case's logs; otherwise the `node.log` of one serve run would still be
    // there when the next case expects none.
    stdfs::remove_all(root_ / "data");
    auto env = base_env();
    if (c.service) env.push_back("ZINQ_SERVICE=");  // present with an empty value
    if (c.local_node) env.push_back(std::string("FAKE_LOCAL_NODE=") + kNodeDid);
    const RunResult run = run_fake(c.args, env, root_);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    std::size_t error_lines = 0;
    std::istringstream lines(run.err);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("Error: ")) {
        ++error_lines;
        // An empty err_line is a prefix of every line, so an unwanted error passes here and is
        // caught by the count below. For the bad --node case only the fixed start of the message
        // is compared.
        EXPECT_TRUE(line.starts_with(c.err_line)) << line;
      }
    }
    EXPECT_EQ(error_lines, c.err_line.empty() ? 0u : 1u) << run.err;
    EXPECT_EQ(has_node_log(root_ / "data"), c.node_log);
    if (c.node_log) {
      // The check above accepts a log anywhere under "data"; this one requires it in the directory
      // named after the node.
      EXPECT_TRUE(has_node_log(node_dir()));
    }
  }
}

// The serve run writes its own events into node.log, so the file is a real log, not a stub.
TEST_F(ProgramRunTest, ServeLogsIntoTheNodeLog) {
  auto env = base_env();
  env.push_back(std::string("FAKE_LOCAL_NODE=") + kNodeDid);
  ASSERT_EQ(run_fake({"serve"}, env, root_).status, 0);
  std::string all;
  // Joins every matching file, since the log's name may carry a suffix after "node.log". This
  // iterator throws if the node's directory is missing, which also fails the test.
  for (const auto& entry : stdfs::recursive_directory_iterator(node_dir())) {
    if (entry.path().filename().string().starts_with("node.log")) all += slurp(entry.path());
  }
  EXPECT_NE(all.find("fake serve ran"), std::string::npos) << all;
}

// The order matters: ZINQ_SERVICE is still set when the plan is made, and that is what leads to
// the ServiceWithFile flavour expected below.
TEST(ProgramRunPlanTest, NodeDirectoryAndServiceDetection) {
  node_identity::SnapshotEnv env;
  env.set("ZINQ_DATA_DIR", "/d");
  EXPECT_FALSE(is_running_as_service(env));
  env.set("ZINQ_SERVICE", "");
  EXPECT_TRUE(is_running_as_service(env));
  EXPECT_EQ(node_dir_for_id("/d/host", kNodeDid),
            stdfs::path("/d/host/z6MktwupdmLXVVqTzCw4i46r4uGyosGXRnR3XjN4Zq7oMMsw"));

  // The hook stands in for node look-up and records its argument in `seen`, which it captures by
  // reference.
  ProgramHooks hooks;
  std::optional<core::NodeRef> seen;
  hooks.resolve_local_node = [&](const std::optional<core::NodeRef>& ref)
      -> std::expected<std::string, std::string> {
    seen = ref;
    return std::string(kNodeDid);
  };
  // No node is named but port 7000 is, so the hook must receive the localhost address with port
  // 7000. The data directory "/d" makes the node's directory a child of "/d/host".
  auto plan = plan_logging({"serve", std::nullopt, 7000}, hooks, env);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->flavour, LoggingFlavour::ServiceWithFile);
  EXPECT_EQ(*plan->node_dir, node_dir_for_id("/d/host", kNodeDid));
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, core::localhost_address(7000));
}

}  // namespace
}  // namespace zinq::node_init
