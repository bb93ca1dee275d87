// `zinq install` over a fake runner: the programs copied, each identity made by its program's
// init in the right directory without the shell's node identity, and the services registered
// custodian first, then the nodes, then the gateway.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <chrono>
#include <cstdio>

#include <string>
#include <vector>

#include <zinq/cli/install_command.hpp>
#include <zinq/core/node_id.hpp>
#include <zinq/daemon/process_runner.hpp>
#include <zinq/node_identity/env.hpp>

#include "install/node_env_files.hpp"
#include "test_dirs.hpp"

namespace zinq::cli {
namespace {

using daemon::FakeProcessRunner;
using testing::TempDir;

// The first key of repeated bytes from `first` on that is a curve point.
core::NodeId key_node(std::uint8_t first) {
  for (std::uint8_t fill = first;; ++fill) {
    core::Ed25519PublicKey key{};
    key.fill(fill);
    if (auto id = core::node_id_from_bytes(key)) return *id;
  }
}

TEST(ParseInitOutput, ReadsTheThreeMembersStrictly) {
  auto ok = parse_init_output(R"( {"node_id":"did:key:z6Mk","key_id":"z6Mk","name":"n","x":1} )");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->node_id, "did:key:z6Mk");
  EXPECT_EQ(ok->key_id, "z6Mk");
  EXPECT_EQ(ok->name, "n");
  for (const char* bad : {R"({"node_id":"a","key_id":"b"})", R"({"node_id":"a","key_id":"b","name":1})",
                          R"({"node_id":"a","node_id":"b","key_id":"b","name":"c"})",
                          R"({"node_id":"a","key_id":"b","name":"c"} trailing)", "[]", ""}) {
    EXPECT_FALSE(parse_init_output(bad).has_value()) << bad;
  }
}

struct InstallFixture {
  TempDir dir{"zinq-install"};
  node_identity::SnapshotEnv env;
  daemon::FakeSystemd systemd;
  ServicePlaces places;
  core::NodeId custodian = key_node(0x10);
  core::NodeId node = key_node(0x40);
  // The custodian's socket is there at once: no test here waits for it.
  CustodianSocketWait socket_ready = [] {
    CustodianSocketWait wait;
    wait.exists = [](const std::filesystem::path&) { return true; };
    wait.pause = [](std::chrono::milliseconds) {};
    wait.now = [] { return std::chrono::steady_clock::time_point{}; };
    return wait;
  }();

  InstallFixture() {
    env = node_identity::SnapshotEnv({{"ZINQ_DATA_DIR", (dir.path() / "data").string()},
                                      {"ZINQ_CONFIG_DIR", (dir.path() / "config").string()},
                                      {"HOME", (dir.path() / "home").string()}},
                                     dir.path());
    // The system configuration directory of this run (its age key file lies there).
    env.set_system_config_dir(dir.path() / "etc");
    for (const char* program : {"zinq", "zinq-host", "zinq-zivurerav"}) {
      dir.write(std::string("bin/") + program, "#!/bin/sh\n");
    }
    systemd.set_unit_dir(dir.path() / "units");
    const auto lib = dir.path() / "lib";
    auto answer_init = [](const core::NodeId& id, std::filesystem::path node_dir) {
      return [id, node_dir](const std::vector<std::string>&) -> FakeProcessRunner::Answer {
        // What init leaves behind: the node's directory.
        if (!node_dir.empty()) std::filesystem::create_directories(node_dir);
        return FakeProcessRunner::ok(R"({"node_id":")" + id.did() + R"(","key_id":")" +
                                     id.did().substr(8) + R"(","name":"calm-otter"})");
      };
    };
    systemd.on({(lib / "zinq-zivurerav").string(), "init"}, answer_init(custodian, {}));
    systemd.on({(lib / "zinq-host").string(), "init"},
               answer_init(node, dir.path() / "data" / "host" / node.did().substr(8)));
    places.runner = &systemd;
    places.env = &env;
    places.unit_dir = dir.path() / "units";
    places.install_dir = lib;
    places.system_base = dir.path() / "system";
    places.is_root = true;
  }
};

TEST(RunInstall, InstallsTheCustodianThenTheNode) {
  InstallFixture f;
  InstallOptions options;
  options.binaries = f.dir.path() / "bin";
  options.custodian_wait = &f.socket_ready;
  // --all. Without a gateway program a gateway cannot be installed: the check says so first.
  auto refused = run_install(options, f.places);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "missing binaries in " + (f.dir.path() / "bin").string() + ": zinq-gateway");

  // The custodian, then the node, as `--custodian-only` and `--node-only` runs.
  InstallOptions custodian_only = options;
  custodian_only.zivurerav_only = true;
  auto first = run_install(custodian_only, f.places);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(first->starts_with("Installed systemd zivurerav service (system mode):\n")) << *first;
  InstallOptions node_only = options;
  node_only.node_only = true;
  auto second = run_install(node_only, f.places);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(second->starts_with("Node initialized and installed as service (system mode):\n"))
      << *second;

  const std::string custodian_unit = "zinq-zivurerav-" + f.custodian.did().substr(8);
  const std::string node_unit = "zinq-host-" + f.node.did().substr(8);
  EXPECT_TRUE(f.systemd.is_active(custodian_unit));
  EXPECT_TRUE(f.systemd.is_active(node_unit));
  for (const char* program : {"zinq", "zinq-host", "zinq-zivurerav"}) {
    EXPECT_TRUE(std::filesystem::exists(f.dir.path() / "lib" / program)) << program;
  }
  EXPECT_FALSE(std::filesystem::exists(f.dir.path() / "lib" / "zinq-gateway"));

  // Each init ran from the install directory, in its working directory, with its arguments, the
  // client's standard input and without the node identity variables.
  std::vector<std::vector<std::string>> inits;
  for (std::size_t i = 0; i < f.systemd.calls().size(); ++i) {
    const auto& call = f.systemd.calls()[i];
    if (call.size() < 2 || call[1] != "init") continue;
    inits.push_back(call);
    const daemon::RunOptions& run = f.systemd.call_options()[i];
    ASSERT_TRUE(run.working_dir.has_value());
    EXPECT_TRUE(run.inherit_stdin);
    EXPECT_EQ(run.unset_env,
              (std::vector<std::string>{"ZINQ_NODE_ID", "ZINQ_NODE_NAME", "ZINQ_NODE_SECRET"}));
    EXPECT_EQ(run.set_env, (std::vector<std::pair<std::string, std::string>>{
                               {"ZINQ_DATA_DIR", (f.dir.path() / "data").string()}}));
    EXPECT_EQ(*run.working_dir, call[0].ends_with("zinq-host") ? f.dir.path() / "data"
                                                               : f.dir.path() / "data" / "zivurerav");
  }
  const std::string config = (f.dir.path() / "config").string();
  EXPECT_EQ(inits,
            (std::vector<std::vector<std::string>>{
                {(f.dir.path() / "lib" / "zinq-zivurerav").string(), "init", "--quic-port", "4243",
                 "--config-dir", config, "--env-file-name", ".env.zivurerav", "--output", "json"},
                {(f.dir.path() / "lib" / "zinq-host").string(), "init", "--port", "4244",
                 "--config-dir", config, "--env-file-name", ".env.node1", "--output", "json"}}));
}

TEST(RunInstall, AFailedInitStopsTheRunWithItsOutput) {
  InstallFixture f;
  f.systemd.on({(f.dir.path() / "lib" / "zinq-zivurerav").string(), "init"},
               FakeProcessRunner::fail(1, "custodian: port 4243 in use"));
  InstallOptions options;
  options.binaries = f.dir.path() / "bin";
  options.zivurerav_only = true;
  options.custodian_wait = &f.socket_ready;
  auto answer = run_install(options, f.places);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "zinq-zivurerav init failed:\ncustodian: port 4243 in use");
  f.systemd.on({(f.dir.path() / "lib" / "zinq-zivurerav").string(), "init"},
               FakeProcessRunner::ok("not json"));
  answer = run_install(options, f.places);
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().starts_with("failed to parse zinq-zivurerav init output: "))
      << answer.error();
  EXPECT_TRUE(answer.error().ends_with("\nraw: not json")) << answer.error();
}

TEST(RunInstall, SystemModeIgnoresPathVariablesOfTheWorkingDirectorysEnvFiles) {
  InstallFixture f;
  InstallOptions options;
  options.binaries = f.dir.path() / "bin";
  options.zivurerav_only = true;
  options.custodian_wait = &f.socket_ready;
  // Both came from the env files of the directory the install was started in.
  options.env_file_path_variables = {"ZINQ_DATA_DIR", "ZINQ_CONFIG_DIR"};
  auto answer = run_install(options, f.places);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  bool saw_init = false;
  for (std::size_t i = 0; i < f.systemd.calls().size(); ++i) {
    const auto& call = f.systemd.calls()[i];
    if (call.size() < 2 || call[1] != "init") continue;
    saw_init = true;
    const daemon::RunOptions& run = f.systemd.call_options()[i];
    EXPECT_EQ(run.set_env, (std::vector<std::pair<std::string, std::string>>{
                               {"ZINQ_DATA_DIR", (f.dir.path() / "system").string()}}));
    EXPECT_EQ(*run.working_dir, f.dir.path() / "system" / "zivurerav");
    EXPECT_NE(std::find(run.unset_env.begin(), run.unset_env.end(), "ZINQ_CONFIG_DIR"),
              run.unset_env.end());
    // The identities go to the system's configuration directory, not the env file's.
    const auto config = std::find(call.begin(), call.end(), "--config-dir");
    ASSERT_NE(config, call.end());
    EXPECT_EQ(*(config + 1), (f.dir.path() / "etc").string());
  }
  EXPECT_TRUE(saw_init);
  EXPECT_FALSE(std::filesystem::exists(f.dir.path() / "data" / "zivurerav"));

  // A user-mode install keeps them: the user's own directories are the user's choice.
  InstallFixture g;
  options.user = true;
  answer = run_install(options, g.places);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_TRUE(std::filesystem::exists(g.dir.path() / "data" / "zivurerav"));
}


// The wait for the custodian's socket on a fake clock: each pause moves it on by the pause.
struct SocketWaitRun {
  std::chrono::steady_clock::time_point clock{};
  int checks = 0;
  int appears_at_check = -1;  // never when negative
  std::vector<std::filesystem::path> checked;
  std::FILE* out = std::tmpfile();

  ~SocketWaitRun() { std::fclose(out); }

  CustodianSocketWait wait() {
    CustodianSocketWait w;
    w.exists = [this](const std::filesystem::path& path) {
      checked.push_back(path);
      return appears_at_check >= 0 && checks++ >= appears_at_check;
    };
    w.pause = [this](std::chrono::milliseconds d) { clock += d; };
    w.now = [this] { return clock; };
    w.out = out;
    return w;
  }
  std::string printed() const {
    std::rewind(out);
    std::string text;
    for (int c; (c = std::fgetc(out)) != EOF;) text += static_cast<char>(c);
    return text;
  }
};

TEST(CustodianSocketWait, PrintsNothingReadyOrTimedOut) {
  const std::string timed_out =
      " timed out (30 s).\nwarning: custodian socket not found \xE2\x80\x94 host init may fail if "
      "the custodian is not running\n";
  struct Case {
    int appears_at_check;
    bool ready;
    std::string printed;
    std::chrono::milliseconds waited;
  };
  const std::vector<Case> cases = {
      {0, true, "", std::chrono::milliseconds(0)},
      {1, true, "Waiting for custodian to start... ready.\n", std::chrono::milliseconds(500)},
      {3, true, "Waiting for custodian to start..... ready.\n", std::chrono::milliseconds(1500)},
      // 30 s of 500 ms pauses: 60 checks after the first, a dot after each but the last.
      {-1, false, "Waiting for custodian to start..." + std::string(59, '.') + timed_out,
       std::chrono::milliseconds(30'000)},
  };
  for (const Case& c : cases) {
    SocketWaitRun run;
    run.appears_at_check = c.appears_at_check;
    EXPECT_EQ(wait_for_custodian_socket("/run/sock", run.wait()), c.ready) << c.appears_at_check;
    EXPECT_EQ(run.printed(), c.printed) << c.appears_at_check;
    EXPECT_EQ(run.clock - std::chrono::steady_clock::time_point{}, c.waited)
        << c.appears_at_check;
  }
}

TEST(RunInstall, WaitsForTheCustodiansSocketUnlessNotStarting) {
  InstallFixture f;
  SocketWaitRun run;
  run.appears_at_check = 2;
  const CustodianSocketWait wait = run.wait();
  InstallOptions options;
  options.binaries = f.dir.path() / "bin";
  options.zivurerav_only = true;
  options.discovery_dir = f.dir.path() / "run";
  options.custodian_wait = &wait;
  auto answer = run_install(options, f.places);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(run.printed(), "Waiting for custodian to start.... ready.\n");
  ASSERT_FALSE(run.checked.empty());
  EXPECT_EQ(run.checked.front(),
            f.dir.path() / "run" / ("zinq." + f.custodian.did().substr(8) + ".zivurerav"));
  // --no-start: the custodian is not running, nothing is waited for.
  run.checked.clear();
  options.no_start = true;
  answer = run_install(options, f.places);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_TRUE(run.checked.empty());
}

TEST(RunInstall, ANewNodeNeverGetsAnotherNodesEnvFile) {
  InstallFixture f;
  // A node installed earlier on 4244, its identity in .env.node1 of the services' data base.
  const core::NodeId earlier = key_node(0x70);
  f.dir.write("config/identities.toml",
              "[meta]\nversion = 1\n\n[[host]]\nname = \"first-node\"\nnode_id = \"" +
                  earlier.did() + "\"\nquic_port = 4244\ncreated = \"2026-01-01T00:00:00Z\"\n");
  f.dir.write("data/.env.node1", "ZINQ_NODE_ID=" + earlier.did() + "\nZINQ_NODE_NAME=first-node\n");
  InstallOptions options;
  options.binaries = f.dir.path() / "bin";
  options.node_only = true;
  options.target_port = 5000;
  options.nodes = 2;
  auto answer = run_install(options, f.places);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  std::vector<std::string> names;
  for (const auto& call : f.systemd.calls()) {
    if (call.size() < 2 || call[1] != "init") continue;
    const auto flag = std::find(call.begin(), call.end(), "--env-file-name");
    ASSERT_NE(flag, call.end());
    names.push_back(*(flag + 1));
  }
  EXPECT_EQ(names, (std::vector<std::string>{".env.node2", ".env.node3"}));
}

TEST(NodeEnvFileName, KeepsANodesOwnFileAndNeverTakesAnothers) {
  TempDir dir{"zinq-env-names"};
  const core::NodeId one = key_node(0x21), two = key_node(0x51), three = key_node(0x81);
  dir.write(".env.node1", "ZINQ_NODE_ID=" + one.did() + "\n");
  dir.write(".env.node3", "ZINQ_NODE_ID=" + three.did() + "\n");
  dir.write(".env.node", "ZINQ_NODE_ID=" + two.did() + "\n");  // not a numbered file
  dir.write(".env.nodex", "ZINQ_NODE_ID=" + two.did() + "\n");
  struct Case {
    std::optional<core::NodeId> node;
    std::size_t first;
    std::set<std::string> taken;
    std::string name;
  };
  const std::vector<Case> cases = {
      {one, 1, {}, ".env.node1"},            // its own file, wherever the numbering starts
      {three, 5, {}, ".env.node3"},
      {std::nullopt, 1, {}, ".env.node2"},   // the first free number
      {two, 1, {}, ".env.node2"},            // a node without a file: the first free number
      {std::nullopt, 1, {".env.node2"}, ".env.node4"},  // given to another node of this run
      {std::nullopt, 3, {}, ".env.node4"},   // a recovered fourth node after three
      {one, 1, {".env.node1"}, ".env.node2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(node_env_file_name(dir.path(), c.node, c.first, c.taken), c.name)
        << (c.node ? c.node->did() : "new") << " from " << c.first;
  }
  // A directory that does not exist yet holds no files.
  EXPECT_EQ(node_env_file_name(dir.path() / "missing", one, 1, {}), ".env.node1");
}

}  // namespace
}  // namespace zinq::cli
