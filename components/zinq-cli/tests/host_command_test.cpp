// The host group's local bodies: `keys` against a golden text with two configuration
// directories, the texts of `recover` before it touches anything, `compact`'s child and exit
// codes through a fake runner.

#include <gtest/gtest.h>

#include <array>
#include <span>
#include <string>
#include <vector>

#include "test_dirs.hpp"
#include "zinq/cli/host_command.hpp"
#include "zinq/node_identity/env.hpp"
#include "zinq/node_identity/node_secret.hpp"
#include "zinq/runtime/runtime.hpp"
#include "zinq/security/secret.hpp"

namespace zinq::cli {
namespace {

using testing::TempDir;

// Each test points the home, configuration, data and system directories into one temporary
// directory, writes manifests there and compares the text or error that the host functions return.
// Steps within a test build on each other: files and variables are rewritten between calls, so
// moving a step changes what later expectations see. Compact runs against a fake runner, whose
// recorded calls show the command line that would have been started.
const std::string kManifestHead = "[meta]\nversion = 1\n";

// The entry starts with a line break, so it can be appended to text that already ends a line, and
// several entries can be chained. The port is written without quotes, as a TOML integer.
std::string host_entry(const std::string& name, const std::string& id, int port) {
  return "\n[[host]]\nname = \"" + name + "\"\nnode_id = \"" + id + "\"\nquic_port = " +
         std::to_string(port) + "\ncreated = \"2026-01-01T00:00:00Z\"\n";
}

struct HostFixture {
  TempDir dir{"zinq-host-cmd"};
  node_identity::SnapshotEnv env;
  HostFixture() {
    env = node_identity::SnapshotEnv({{"HOME", (dir.path() / "home").string()},
                                      {"XDG_CONFIG_HOME", (dir.path() / "xdg").string()},
                                      {"ZINQ_DATA_DIR", (dir.path() / "data").string()}},
                                     dir.path());
    // Keeps the system manifest inside the temporary directory too, so the machine's own
    // configuration cannot change the results.
    env.set_system_config_dir(dir.path() / "etc");
  }
  HostCallContext context() {
    HostCallContext ctx;
    // The context holds a pointer, so a later env.set() is seen through it, and the fixture must
    // outlive the context.
    ctx.env = &env;
    return ctx;
  }
  std::filesystem::path user_config() const { return dir.path() / "xdg" / "zinq"; }
};

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains the pattern is not
  // replaced again: "a" to "aa" turns "aba" into "aabaa". The pattern must not be empty, since
  // that matches at every position and the loop would not end.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(HostKeys, ListsEveryManifestAgainstTheGoldenText) {
  HostFixture f;
  // Runs before any manifest is written; having none is a normal answer with a hint, not an error.
  EXPECT_EQ(run_host_keys(f.context()).value(),
      "No identity manifest found. Run `zinq install` first.");
  f.dir.write("xdg/zinq/identities.toml",
              "[meta]\nversion = 1\ndefault_host = \"alpha\"\n\n[gateway]\nname = \"gw-one\"\n"
              "node_id = \"did:key:z6MkGateway\"\nhttp_port = 4242\n"
              "created = \"2026-01-01T00:00:00Z\"\n" +
                  host_entry("alpha", "did:key:z6MkAlpha", 4244) +
                  host_entry("beta", "did:key:z6MkBeta", 4245) +
                  "\n[zivurerav]\nname = \"cust\"\nnode_id = \"did:key:z6MkCust\"\n"
                  "quic_port = 4243\ncreated = \"2026-01-01T00:00:00Z\"\n");
  // A default that names no entry marks none.
  f.dir.write("etc/identities.toml", "[meta]\nversion = 1\ndefault_host = \"nobody\"\n" +
                                         host_entry("gamma", "did:key:z6MkGamma", 4244));
  std::string golden = testing::read_file(std::filesystem::path(
      ZINQ_CLI_TEST_DATA) / "host_keys.golden");
  // The temporary paths differ on every run, so the golden file holds markers that are filled in
  // here.
  golden = replace_all(golden, "@USER@", f.user_config().string());
  golden = replace_all(golden, "@SYSTEM@", (f.dir.path() / "etc").string());
  golden.pop_back();  // the file's last line break
  EXPECT_EQ(run_host_keys(f.context()).value(), golden);
  // An unreadable manifest is passed over.
  f.dir.write("xdg/zinq/identities.toml", "[meta\n");
  // The broken text replaced only the user manifest. The system one from the earlier step still
  // stands, so gamma alone is listed and the call still succeeds.
  EXPECT_EQ(run_host_keys(f.context()).value(),
            "  Config:    " + (f.dir.path() / "etc").string() +
                "\n    Node:    gamma\n      Node ID: did:key:z6MkGamma");
}

std::string recover(HostFixture& f, HostCommand::Recover command) {
  runtime::Runtime rt{1};
  auto ctx = f.context();
  // value() unwraps the result of block_on itself, so a failure there throws instead of passing
  // for an answer of the command.
  auto outcome = rt.block_on(run_host_recover(std::move(command), ctx)).value();
  // The prefix keeps an unexpected success from matching an expected error text.
  return outcome ? "ok: " + *outcome : outcome.error();
}

TEST(HostRecover, RefusesBeforeWritingAnything) {
  HostFixture f;
  EXPECT_EQ(recover(f, {}), "No identity manifest found. Nothing to recover from.");
  f.dir.write("xdg/zinq/identities.toml", "[meta]\nversion = 1\ndefault_host = \"nobody\"\n" +
                                              host_entry("alpha", "did:key:z6MkAlpha", 4244));
  struct Row {
    std::optional<std::string> name, node_id;
    std::string expected;
  };
  // The rows share a manifest with alpha as its one node and a default that matches nothing, so
  // the row with neither selector fails on the default. The last row gets past the selection by
  // name and stops at the secret, which is still unset here.
  const Row rows[] = {
      {"zeta", std::nullopt, "no node named \"zeta\" in the identity manifest"},
      {std::nullopt, "did:key:z6MkOther",
          "no node with ID \"did:key:z6MkOther\" in the identity manifest"},
      {std::nullopt, std::nullopt,
       "no default node in the identity manifest; use --name or --node-id to specify which node to "
       "recover"},
      // --name wins: the matching --node-id is not looked at.
      {"zeta", "did:key:z6MkAlpha", "no node named \"zeta\" in the identity manifest"},
      {"alpha", "did:key:z6MkOther",
       "ZINQ_NODE_SECRET is not set \xE2\x80\x94 load the identity env file for alpha "
             "before recovering"},
  };
  for (const Row& row : rows) EXPECT_EQ(recover(f, {row.name, row.node_id}), row.expected);
  // An empty variable counts as unset and gives the same message.
  f.env.set("ZINQ_NODE_SECRET", "");
  EXPECT_EQ(recover(f, {"alpha", std::nullopt}),
            "ZINQ_NODE_SECRET is not set \xE2\x80\x94 load the identity env file for alpha "
             "before recovering");
  f.env.set("ZINQ_NODE_SECRET", "xyz");
  // Only the start is compared; the rest is the reason why the value was rejected.
  EXPECT_TRUE(recover(f, {"alpha", std::nullopt}).starts_with("invalid ZINQ_NODE_SECRET: "));
  // 64 hex digits make 32 bytes, and each pair "77" is 0x77, so the array below holds the same
  // secret in binary form.
  const std::string hex(64, '7');
  f.env.set("ZINQ_NODE_SECRET", hex);
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(0x77);
  const auto derived = node_identity::node_identity_from_secret(
      security::Secret32(std::span<const std::uint8_t, 32>(bytes)));
  // The secret is well formed, but the manifest's ID is made up and cannot equal the derived one,
  // so recovery stops at the comparison.
  EXPECT_EQ(recover(f, {"alpha", std::nullopt}),
            "ZINQ_NODE_SECRET derives " + derived.did() +
                ", but manifest entry has did:key:z6MkAlpha \xE2\x80\x94 wrong key?");
  // Checked last, so it covers every refusal above: none of them created the data directory.
  EXPECT_FALSE(std::filesystem::exists(f.dir.path() / "data"));
}

TEST(HostCompact, RunsTheNodeProgramBesideTheClient) {
  HostFixture f;
  daemon::FakeProcessRunner runner;
  auto ctx = f.context();
  ctx.runner = &runner;
  EXPECT_TRUE(run_host_compact(ctx).error().starts_with("no nodes found."));
  // The data directory is named by the bare key, while the manifest puts "did:key:" before it;
  // both come from this one string so that they agree.
  const std::string key = "z6MkiTBz1ymuepAQ4HEHYSF1H8quG5GLVVQR3djdX3mDooWp";
  std::filesystem::create_directories(f.dir.path() / "data" / "host" / key);
  f.dir.write("xdg/zinq/identities.toml", kManifestHead + host_entry("alpha", "did:key:" + key,
      4244));
  runner.on({}, daemon::ProcessOutput{2, "compacted 0 packs", "boom"});
  // The error carries only the exit status; neither the child's output nor "boom" is part of it.
  EXPECT_EQ(run_host_compact(ctx).error(), "zinq-host compact exited with status 2");
  // One call in total, so the earlier run without nodes started no process.
  ASSERT_EQ(runner.calls().size(), 1u);
  const auto& argv = runner.calls().front();
  // The expected program path is built from the running test binary's own directory, read through
  // Linux's /proc.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(argv, (std::vector<std::string>{(exe.parent_path() / "zinq-host").string(), "--node",
                                            "alpha", "compact"}));
  // This answer takes over from the failing one; exit 0 with no output gives an empty text.
  runner.on({}, daemon::ProcessOutput{0, "", ""});
  EXPECT_EQ(run_host_compact(ctx).value(), "");
}

}  // namespace
}  // namespace zinq::cli
