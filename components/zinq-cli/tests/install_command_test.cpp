// `zinq install` over a fake runner: the programs copied, each identity made by its program's
// init in the right directory without the shell's node identity, and the services registered
// custodian first, then the nodes, then the gateway.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include <zinq/cli/install_command.hpp>
#include <zinq/core/node_id.hpp>
#include <zinq/daemon/process_runner.hpp>
#include <zinq/node_identity/env.hpp>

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

  // Each init ran from the install directory, in its working directory, with its arguments and
  // without the node identity variables.
  std::vector<std::vector<std::string>> inits;
  for (std::size_t i = 0; i < f.systemd.calls().size(); ++i) {
    const auto& call = f.systemd.calls()[i];
    if (call.size() < 2 || call[1] != "init") continue;
    inits.push_back(call);
    const daemon::RunOptions& run = f.systemd.call_options()[i];
    ASSERT_TRUE(run.working_dir.has_value());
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

}  // namespace
}  // namespace zinq::cli
