// The service action over a fake runner with every place in a temporary directory: identity and
// data directory per role, the install summary, the identity env file copied alone, and the
// other actions with their version lines.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <string>
#include <vector>

#include <zinq/cli/service_action.hpp>
#include <zinq/core/node_id.hpp>
#include <zinq/daemon/process_runner.hpp>
#include <zinq/node_identity/env.hpp>

#include "test_dirs.hpp"

namespace zinq::cli {
namespace {

using daemon::ServiceRole;
using testing::TempDir;

// The Ed25519 base point: a valid public key.
core::NodeId test_node() {
  core::Ed25519PublicKey key{};
  key.fill(0x66);
  // An encoded Ed25519 point starts with the lowest byte of its y coordinate, so the one byte that
  // differs, 0x58, goes in front of thirty-one bytes of 0x66. It must be set after the fill, which
  // would overwrite it.
  key[0] = 0x58;
  return *core::node_id_from_bytes(key);
}

// The public key of RFC 8032's first test vector: a second valid node.
core::NodeId other_node() {
  return *core::parse_node_id_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

// Cuts the eight characters of "did:key:" off the id. What is left, starting with z6Mk for an
// Ed25519 key, is what the tests put in data directory names, service names and manifest entries.
std::string body(const core::NodeId& id) { return id.did().substr(8); }

unsigned mode_of(const std::filesystem::path& path) {
  // Zeroed so that a failed stat gives mode 0, which matches none of the modes expected here: a
  // missing file fails the comparison instead of leaving it to chance. The mask below drops the
  // file type but keeps the setuid, setgid and sticky bits, so 0600 means exactly 0600.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// `places` keeps raw pointers to `systemd` and `env` of the same object, so a Fixture must stay
// where it was built: a copy would still point into the first one. `dir` is declared first because
// the constructor derives the other paths from it, and so that it is destroyed last.
struct Fixture {
  TempDir dir{"zinq-service-action"};
  node_identity::SnapshotEnv env;
  daemon::FakeSystemd systemd;
  ServicePlaces places;

  Fixture() {
    // The action gets its variables from this snapshot, with data, config and home inside the
    // temporary directory, so a test decides what is found there by writing files below `dir`.
    env = node_identity::SnapshotEnv({{"ZINQ_DATA_DIR", (dir.path() / "data").string()},
                                      {"ZINQ_CONFIG_DIR", (dir.path() / "config").string()},
                                      {"HOME", (dir.path() / "home").string()}},
                                     dir.path());
    env.set_system_config_dir(dir.path() / "etc");
    // Small scripts stand for the built programs. An install takes them from `bin` and puts them
    // in `lib`, which is where the tests look for the installed copy and its mode.
    for (const char* program : {"zinq", "zinq-host", "zinq-zivurerav", "zinq-gateway"}) {
      dir.write(std::string("bin/") + program, "#!/bin/sh\n");
    }
    systemd.set_unit_dir(dir.path() / "units");
    places.runner = &systemd;
    places.env = &env;
    // The same directory the fake systemd was given above; the two have to agree for the unit
    // files written by the action to be the ones the fake knows.
    places.unit_dir = dir.path() / "units";
    places.install_dir = dir.path() / "lib";
    places.binaries_dir = dir.path() / "bin";
    places.system_base = dir.path() / "system";
    // A plain flag chooses system mode, so the tests need no real root. NotRootMeansUserServices
    // turns it off to get user services.
    places.is_root = true;
  }
};

TEST(ServiceAction, InstallsANodeServiceAndSummarisesIt) {
  Fixture f;
  const core::NodeId node = test_node();
  // The request below names no node. This directory is what makes the node known as a local one;
  // without it the action ends with "no nodes found", as ANodeActionWithoutALocalNodeFails shows.
  std::filesystem::create_directories(f.dir.path() / "data" / "host" / body(node));
  // The summary takes the name and port from this entry: "calm-otter" and 4250 appear nowhere else
  // in the setup and are looked for in the answer below.
  f.dir.write("config/identities.toml",
              "[meta]\nversion = 1\n\n[[host]]\nname = \"calm-otter\"\nnode_id = \"" + body(node) +
                  "\"\nquic_port = 4250\ncreated = \"2026-01-01T00:00:00Z\"\n");
  f.dir.write("src/.env.node1", "ZINQ_NODE_SECRET=ENC[AGE:b64:xx]\n");
  // A second env file beside the identity file, holding something the service has no business
  // with. The request names .env.node1, and this one must not follow it into the data directory.
  f.dir.write("src/.env.local", "ZINQ_WALLET=secret\n");
  ServiceRequest request;
  request.action = ServiceInstall{true, {}};
  request.role = ServiceRole::Node;
  request.env_source_dir = f.dir.path() / "src";
  request.env_file_name = ".env.node1";
  request.version = "0.12.3";
  auto answer = install_daemon_service(request, f.places);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const std::string name = "zinq-host-" + body(node);
  const auto data = f.dir.path() / "data" / "host" / body(node);
  EXPECT_TRUE(answer->starts_with("Installed systemd node service (system mode):\n")) << *answer;
  for (const std::string& cell :
       {std::string("calm-otter"), node.did(), std::string("4250"), name,
        (f.dir.path() / "lib" / "zinq-host").string(), data.string(), std::string("0.12.3.282"),
        std::string(".env.node1 (copied to data dir)")}) {
    EXPECT_NE(answer->find(cell), std::string::npos) << cell << "\n" << *answer;
  }
  EXPECT_TRUE(f.systemd.is_active(name));
  EXPECT_TRUE(f.systemd.is_enabled(name));
  EXPECT_EQ(mode_of(data / ".env.node1"), 0600U);
  EXPECT_FALSE(std::filesystem::exists(data / ".env.local"));
  // The script in `bin` was written without a chosen mode, so 0750 on the installed copy comes
  // from the install itself.
  EXPECT_EQ(mode_of(f.dir.path() / "lib" / "zinq-host"), 0750U);

  // Again: the service is there already, the summary is still given; what it runs with (the
  // service account's identity file, the program it executes) is left as it is.
  f.dir.write("src/.env.node1", "ZINQ_NODE_SECRET=ENC[AGE:b64:yy]\n");
  f.dir.write("bin/zinq-host", "#!/bin/sh\n# newer\n");
  // This text exists in neither source, so if the second install copied the program again, the
  // comparison at the end would show it. The same goes for the identity file, whose source now
  // ends in "yy" while the installed one ends in "xx".
  f.dir.write("lib/zinq-host", "the running program");
  auto again = install_daemon_service(request, f.places);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(again->starts_with("Installed systemd node service")) << *again;
  EXPECT_NE(again->find("no (already installed)"), std::string::npos) << *again;
  // The Env row reports a copy made by this run, so it must not claim one when the old file was
  // left in place.
  EXPECT_EQ(again->find("copied to data dir"), std::string::npos) << *again;
  EXPECT_EQ(testing::read_file(data / ".env.node1"), "ZINQ_NODE_SECRET=ENC[AGE:b64:xx]\n");
  EXPECT_EQ(testing::read_file(f.dir.path() / "lib" / "zinq-host"), "the running program");
}

// The custodian's init writes its identity file in the custodian's own data directory, where
// its service reads it: the file is kept as it is (not written again), and made private. As
// nothing was copied, the summary has no "Env" row.
// Installing the custodian's service with its identity file already in its data directory.
ServiceRequest custodian_install_from(const std::filesystem::path& data) {
  ServiceRequest request;
  request.action = ServiceInstall{false, {}};
  request.role = ServiceRole::Zivurerav;
  request.gateway_node_id = test_node().did();
  // Source and destination are the same directory here, so copying would mean writing the identity
  // file onto itself.
  request.env_source_dir = data;
  request.env_file_name = ".env.zivurerav";
  return request;
}

TEST(ServiceAction, AnIdentityFileAlreadyInTheDataDirIsKeptAndMadePrivate) {
  Fixture f;
  const auto data = f.dir.path() / "data" / "zivurerav";
  f.dir.write("data/zivurerav/.env.zivurerav", "ZINQ_NODE_SECRET=ENC[AGE:b64:zz]\n");
  // Set explicitly, so that the change to 0600 is visible whatever umask the test runs under.
  ASSERT_EQ(::chmod((data / ".env.zivurerav").c_str(), 0644), 0);
  // The inode number is remembered because the content alone cannot tell a file that was kept from
  // one replaced by a new file with the same text.
  struct stat before {};
  ASSERT_EQ(::stat((data / ".env.zivurerav").c_str(), &before), 0);
  auto answer = install_daemon_service(custodian_install_from(data), f.places);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->find("copied to data dir"), std::string::npos) << *answer;
  EXPECT_EQ(answer->find("Env"), std::string::npos) << *answer;
  struct stat after {};
  ASSERT_EQ(::stat((data / ".env.zivurerav").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0600U);
  EXPECT_EQ(testing::read_file(data / ".env.zivurerav"), "ZINQ_NODE_SECRET=ENC[AGE:b64:zz]\n");
}

// A link in place of that file (the directory may belong to the service account) is refused,
// and what it points to keeps its mode.
TEST(ServiceAction, ALinkInPlaceOfTheIdentityFileInTheDataDirIsNotFollowed) {
  Fixture f;
  const auto data = f.dir.path() / "data" / "zivurerav";
  std::filesystem::create_directories(data);
  f.dir.write("elsewhere", "not the service's\n");
  ASSERT_EQ(::chmod((f.dir.path() / "elsewhere").c_str(), 0644), 0);
  // chmod and an ordinary open follow links, so code that made the file private through this path
  // would change the mode of `elsewhere`. The target starts at 0644 and is checked for that mode
  // afterwards.
  std::filesystem::create_symlink(f.dir.path() / "elsewhere", data / ".env.zivurerav");
  auto answer = install_daemon_service(custodian_install_from(data), f.places);
  ASSERT_FALSE(answer.has_value());
  // The message names the link in the data directory, not the file it leads to.
  EXPECT_TRUE(answer.error().starts_with("failed to open " + (data / ".env.zivurerav").string()))
      << answer.error();
  EXPECT_EQ(mode_of(f.dir.path() / "elsewhere"), 0644U);
  EXPECT_EQ(testing::read_file(f.dir.path() / "elsewhere"), "not the service's\n");
}

TEST(ServiceAction, RefusesAnyEnvFileButTheServiceIdentity) {
  Fixture f;
  f.dir.write("src/.env.local", "ZINQ_WALLET=secret\n");
  ServiceRequest request;
  request.action = ServiceInstall{false, {}};
  request.role = ServiceRole::Zivurerav;
  request.gateway_node_id = test_node().did();
  request.env_source_dir = f.dir.path() / "src";
  // Near misses of an identity file name: other env files, a good name behind a path, and "node"
  // without its number. Of these, src holds just .env.local, yet they all get the same message, so
  // the refusal is about the name and not about a missing file.
  for (const char* file : {".env.local", ".env", ".envrc", "../x/.env.node1", ".env.node"}) {
    request.env_file_name = file;
    auto answer = install_daemon_service(request, f.places);
    ASSERT_FALSE(answer.has_value()) << file;
    EXPECT_EQ(answer.error(), std::string("not an identity env file: ") + file);
  }
  EXPECT_FALSE(std::filesystem::exists(f.dir.path() / "data" / "zivurerav" / ".env.local"));
}

TEST(ServiceAction, GatewayAndCustodianNeedTheirIdentityFirst) {
  Fixture f;
  for (ServiceRole role : {ServiceRole::Gateway, ServiceRole::Zivurerav}) {
    ServiceRequest request;
    request.action = ServiceInstall{};
    request.role = role;
    auto answer = install_daemon_service(request, f.places);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), role == ServiceRole::Gateway
                                  ? "gateway_node_id is required for gateway service actions"
                                  : "gateway_node_id is required for custodian service actions");
  }
  // The missing id must be noticed before any work starts: no data directory, no installed program
  // and no command given to the runner.
  EXPECT_FALSE(std::filesystem::exists(f.dir.path() / "data"));
  EXPECT_FALSE(std::filesystem::exists(f.dir.path() / "lib"));
  EXPECT_TRUE(f.systemd.calls().empty());
}

TEST(ServiceAction, ANodeActionWithoutALocalNodeFails) {
  Fixture f;
  // The role is left unset, and the default is the node role, so the action looks for a local node
  // under the data directory and finds none.
  ServiceRequest request;
  request.action = ServiceStatus{};
  auto answer = install_daemon_service(request, f.places);
  ASSERT_FALSE(answer.has_value());
  EXPECT_NE(answer.error().find("no nodes found"), std::string::npos) << answer.error();
}

TEST(ServiceAction, TheCustodianStartsBeforeTheNodeThatWantsIt) {
  Fixture f;
  const core::NodeId node = test_node();
  std::filesystem::create_directories(f.dir.path() / "data" / "host" / body(node));
  ServiceRequest custodian;
  custodian.action = ServiceInstall{true, {}};
  custodian.role = ServiceRole::Zivurerav;
  // The custodian's service is named after the node it belongs to, so both units end in the same
  // id, and the host's unit can refer to the custodian's by that name.
  custodian.gateway_node_id = node.did();
  ASSERT_TRUE(install_daemon_service(custodian, f.places).has_value());
  ServiceRequest host;
  host.action = ServiceInstall{true, {}};
  auto answer = install_daemon_service(host, f.places);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  std::ifstream unit(f.dir.path() / "units" / ("zinq-host-" + body(node) + ".service"));
  std::stringstream text;
  text << unit.rdbuf();
  const std::string custodian_unit = "zinq-zivurerav-" + body(node) + ".service";
  EXPECT_NE(text.str().find("After=network-online.target " + custodian_unit + "\n"),
            std::string::npos)
      << text.str();
  // Both lines are needed: Wants has systemd start the custodian along with the node but sets no
  // order, while After sets the order but starts nothing.
  EXPECT_NE(text.str().find("Wants=" + custodian_unit + "\n"), std::string::npos);
}

TEST(ServiceAction, OtherActionsAnswerWithTheVersionLinesAndUninstallRemovesTheProgram) {
  Fixture f;
  const core::NodeId node = test_node();
  std::filesystem::create_directories(f.dir.path() / "data" / "host" / body(node));
  const std::string name = "zinq-host-" + body(node);
  ServiceRequest request;
  request.version = "0.12.3";

  // Nothing is installed yet, so stopping must fail and name the service it looked for, not report
  // a success.
  request.action = ServiceStop{};
  auto stop = install_daemon_service(request, f.places);
  ASSERT_FALSE(stop.has_value());
  EXPECT_EQ(stop.error(), "service not installed: " + name);

  request.action = ServiceInstall{false, {}};
  ASSERT_TRUE(install_daemon_service(request, f.places).has_value());
  request.action = ServiceStart{};
  EXPECT_EQ(*install_daemon_service(request, f.places),
            "Started systemd service " + name + "\n  Version:   0.12.3\n  Build:     282");
  request.action = ServiceStop{};
  EXPECT_EQ(*install_daemon_service(request, f.places),
            "Stopped systemd service " + name + "\n  Version:   0.12.3\n  Build:     282");
  request.action = ServiceStatus{};
  auto status = install_daemon_service(request, f.places);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->starts_with("node service status (system mode):\n")) << *status;
  EXPECT_TRUE(status->ends_with("\n  Version:   0.12.3\n  Build:     282")) << *status;

  // A second node runs the same program: uninstalling the first keeps it, the last takes it.
  const core::NodeId second = other_node();
  std::filesystem::create_directories(f.dir.path() / "data" / "host" / body(second));
  // With a second node directory present, the requests name their node explicitly. Up to here the
  // single directory was enough to choose it.
  request.node_target = core::NodeRef{core::NodeRef::Id{node}};
  // Copied after the target is set and then pointed at the second node, so both requests share the
  // version and differ in the node and the action.
  ServiceRequest second_request = request;
  second_request.node_target = core::NodeRef{core::NodeRef::Id{second}};
  second_request.action = ServiceInstall{false, {}};
  ASSERT_TRUE(install_daemon_service(second_request, f.places).has_value());
  request.action = ServiceUninstall{};
  EXPECT_TRUE(install_daemon_service(request, f.places)->starts_with("Uninstalled systemd service"));
  EXPECT_TRUE(std::filesystem::exists(f.dir.path() / "lib" / "zinq-host")) << "the second node still runs it";
  second_request.action = ServiceUninstall{};
  EXPECT_TRUE(install_daemon_service(second_request, f.places)->starts_with("Uninstalled systemd service"));
  // Both host services run lib/zinq-host, so it may go when the last of them is uninstalled, not
  // before.
  EXPECT_FALSE(std::filesystem::exists(f.dir.path() / "lib" / "zinq-host"));
  // Already absent: the program is removed all the same.
  EXPECT_TRUE(install_daemon_service(request, f.places)->starts_with("Service " + name + " is already absent"));
  EXPECT_FALSE(std::filesystem::exists(f.dir.path() / "lib" / "zinq-host"));
}

TEST(ServiceAction, NotRootMeansUserServices) {
  Fixture f;
  f.places.is_root = false;
  ServiceRequest request;
  request.action = ServiceInstall{false, {}};
  request.role = ServiceRole::Gateway;
  request.gateway_node_id = test_node().did();
  request.gateway_port = 0;  // any free port: the check binds it and lets go
  auto answer = install_daemon_service(request, f.places);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_TRUE(answer->starts_with("Installed systemd gateway service (user mode):\n")) << *answer;
  EXPECT_EQ(mode_of(f.dir.path() / "data" / "gateway"), 0700U);
  for (const auto& call : f.systemd.calls()) {
    // User services go through the user's own systemd instance, so "--user" must come right after
    // the program name. Creating an account or changing a file's owner needs root, hence neither
    // command may appear.
    if (call[0] == "systemctl") EXPECT_EQ(call[1], "--user");
    EXPECT_NE(call[0], "useradd");
    EXPECT_NE(call[0], "chown");
  }
}

}  // namespace
}  // namespace zinq::cli
