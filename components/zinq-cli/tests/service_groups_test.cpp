// The grammars of the gateway, custody, host and node groups: command lines parsed by the real
// tree (aliases, global options at any depth, the parser's own errors), each turned into its
// group's value or refused with status 2 before anything runs.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "custody/custody_command_args.hpp"
#include "gateway/gateway_command_args.hpp"
#include "host/host_command_args.hpp"
#include "node/node_command_args.hpp"
#include "program/command_tree.hpp"
#include "zinq/cli/program.hpp"
#include "zinq/cli/service_action.hpp"
#include "zinq/daemon/process_runner.hpp"
#include "zinq/node_identity/env.hpp"
#include "test_dirs.hpp"

namespace zinq::cli {
namespace {

const std::string kGroupUrn = "urn:zinq:workspace:6f0c2d7e-1b3a-4c5d-8e9f-0a1b2c3d4e5f";
// The largest unsigned 64-bit value, 2^64 - 1, and below it the next number, which no longer fits.
// Together they pin both sides of the limit for "--tail".
const std::string kMaxU64 = "18446744073709551615";
const std::string kPastU64 = "18446744073709551616";

// Builds the label that failures are reported under: {"gateway", "logs"} becomes zinq 'gateway'
// 'logs'. The quotes keep an empty argument visible as ''. Nothing is escaped, so the text is for
// reading, not for a shell.
std::string joined(const std::vector<std::string>& args) {
  std::string out = "zinq";
  for (const auto& arg : args) out += " '" + arg + "'";
  return out;
}

// The group's value, or what the parser printed when it refused the line.
template <class Command>
using FromMatches = std::expected<Command, std::string> (*)(const CLI::App&);

// Parses the line with the program's whole tree, finds the top-level command that was chosen and
// lets the group's converter read it. A refusal by the parser is returned as it came. Lines using
// an alias such as "gateways" go the same way, so the parsed command must carry the name its entry
// has in the tree.
template <class Command>
std::variant<Command, ParseExit> parse_group(const std::vector<std::string>& args,
                                             FromMatches<Command> from_matches) {
  auto parsed = parse_command_line(args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) return *exit;
  auto& line = std::get<ParsedCommandLine>(parsed);
  for (const auto& entry : line.tree->commands) {
    if (entry.name != line.command) continue;
    auto command = from_matches(*entry.node);
    if (command) return *std::move(command);
    // The parser accepted the line but the converter did not. That is a failure whatever the row
    // wanted, since a bad line has to be refused while parsing, with the parser's message and
    // status.
    ADD_FAILURE() << joined(args) << ": parsed, but " << command.error();
    // The empty ParseExit just satisfies the return type. The failure is already recorded, so the
    // test cannot pass even if the row expected a refusal.
    return ParseExit{};
  }
  ADD_FAILURE() << joined(args) << ": no command matched";
  return ParseExit{};
}

// One line of a table: the value it gives, or none and a part of the parser's message.
template <class Command>
struct Row {
  std::vector<std::string> args;
  // Decides which half of check_rows applies: a value means the line must be accepted and give
  // exactly that command, nullopt means it must be refused.
  std::optional<Command> want;
  // A row that leaves this out, such as "gateway start -f", checks just the status, because an
  // empty text is found in any message.
  std::string refusal_part = {};
};

template <class Command>
void check_rows(const std::vector<Row<Command>>& rows, FromMatches<Command> from_matches) {
  // The trace adds the command line to each failure of its row. The ASSERTs leave this function,
  // so a line that was accepted when it should be refused, or the reverse, also ends the rows
  // after it; a wrong value or message does not.
  for (const auto& row : rows) {
    SCOPED_TRACE(joined(row.args));
    auto got = parse_group(row.args, from_matches);
    if (row.want) {
      auto* value = std::get_if<Command>(&got);
      // When the value is missing, `got` holds the other alternative, so reading the ParseExit for
      // the message cannot throw.
      ASSERT_NE(value, nullptr) << std::get<ParseExit>(got).err;
      EXPECT_TRUE(*value == *row.want);
    } else {
      auto* exit = std::get_if<ParseExit>(&got);
      ASSERT_NE(exit, nullptr) << "accepted";
      // Status 2 is the exit status for a line that could not be parsed, and a group given without
      // a subcommand ends the same way, with its usage text as the message.
      EXPECT_EQ(exit->status, 2);
      EXPECT_NE(exit->err.find(row.refusal_part), std::string::npos) << exit->err;
    }
  }
}

TEST(GatewayGrammar, LinesGiveTheirValuesOrTheParsersRefusal) {
  using G = GatewayCommand;
  // "--tail" takes a decimal unsigned 64-bit number with at most one plus sign: "+5" is 5, while
  // "++5", "-1", "5s" and an empty text are refused. Absent and given are kept apart, so "--tail
  // 0" is 0 and not nullopt, and an empty "--target" is an empty string. Repeating "--tail" is an
  // error; the last one does not win. "--user" belongs to uninstall, start and stop, and is
  // refused by the subcommands that merely report.
  const std::vector<Row<G>> rows = {
      {{"gateway", "logs", "-f", "--tail", "20", "--target", "zinq"}, G{G::Logs{true, 20, "zinq"}}},
      {{"gateway", "logs"}, G{G::Logs{false, std::nullopt, std::nullopt}}},
      {{"gateways", "logs", "--follow"}, G{G::Logs{true, std::nullopt, std::nullopt}}},
      {{"gateway", "logs", "--tail", "+5"}, G{G::Logs{false, 5, std::nullopt}}},
      {{"gateway", "logs", "--tail", "0"}, G{G::Logs{false, 0, std::nullopt}}},
      {{"gateway", "logs", "--tail", kMaxU64}, G{G::Logs{false, UINT64_MAX, std::nullopt}}},
      {{"gateway", "logs", "--target", ""}, G{G::Logs{false, std::nullopt, ""}}},
      // Global options after the group's own words still belong to the program.
      {{"gateway", "logs", "-f", "--json", "--long"}, G{G::Logs{true, std::nullopt, std::nullopt}}},
      {{"gateway", "uninstall", "--user"}, G{G::Uninstall{true}}},
      {{"gateway", "uninstall"}, G{G::Uninstall{false}}},
      {{"gateway", "start"}, G{G::Start{false}}},
      {{"gateway", "start", "--user"}, G{G::Start{true}}},
      {{"gateway", "stop", "--user"}, G{G::Stop{true}}},
      {{"gateway", "status"}, G{G::Status{}}},
      {{"gateway", "version"}, G{G::Version{}}},
      {{"gateway", "logs", "--tail", "-1"}, std::nullopt, "--tail"},
      {{"gateway", "logs", "--tail", "ten"}, std::nullopt, "--tail"},
      {{"gateway", "logs", "--tail", kPastU64}, std::nullopt, "--tail"},
      {{"gateway", "logs", "--tail", "++5"}, std::nullopt, "--tail"},
      {{"gateway", "logs", "--tail", "5s"}, std::nullopt, "--tail"},
      {{"gateway", "logs", "--tail", ""}, std::nullopt, "--tail"},
      {{"gateway", "logs", "--tail", "1", "--tail", "2"}, std::nullopt, "--tail"},
      {{"gateway", "logs", "--tail"}, std::nullopt, "--tail"},
      {{"gateway", "status", "--user"}, std::nullopt, "--user"},
      {{"gateway", "version", "--user"}, std::nullopt, "--user"},
      {{"gateway", "logs", "--user"}, std::nullopt, "--user"},
      {{"gateway", "start", "-f"}, std::nullopt},
      {{"gateway", "restart"}, std::nullopt, "restart"},
      {{"gateway", "status", "extra"}, std::nullopt, "extra"},
      {{"gateway"}, std::nullopt, "Usage: zinq gateway"},
  };
  check_rows<GatewayCommand>(rows, &gateway_command_from_matches);
}

TEST(CustodyGrammar, LinesGiveTheirValuesOrTheParsersRefusal) {
  using C = CustodyCommand;
  // The expected id comes from the same parser the command line uses, so the rows check that the
  // option reaches the command, not how an id is read.
  const auto id = core::parse_workspace_id(kGroupUrn).value();
  const std::string wallet_urn = "urn:zinq:wallet:6f0c2d7e-1b3a-4c5d-8e9f-0a1b2c3d4e5f";
  // An absent "--wallet" and an empty one both give an empty string, unlike the gateway's
  // "--target". "--workspace" is strict instead: it wants a complete URN with a lower-case prefix,
  // so a bare UUID, a shortened id and a name are refused, but the wallet kind of URN is accepted
  // as well as the workspace kind. The id must follow the option; given as a bare argument it
  // leaves "--workspace is required".
  const std::vector<Row<C>> rows = {
      {{"custody", "status"}, C{C::Status{""}}},
      {{"custody", "status", "--wallet", ""}, C{C::Status{""}}},
      {{"custody", "status", "--wallet", "did:key:z6MkExample"},
       C{C::Status{"did:key:z6MkExample"}}},
      // Taken as typed: the form of a wallet is the custodian's to judge.
      {{"custody", "status", "--wallet", " Not A DID "}, C{C::Status{" Not A DID "}}},
      {{"custody", "gc", "--workspace", kGroupUrn}, C{C::Gc{id}}},
      {{"custody", "gc", "--workspace", wallet_urn},
       C{C::Gc{core::parse_workspace_id(wallet_urn).value()}}},
      {{"custody", "offer"}, C{C::Offer{}}},
      {{"custody", "gc", "--workspace", "myname"},
       std::nullopt, "expected urn:zinq:{workspace,wallet,host,system,derived}:<uuid>"},
      {{"custody", "gc", "--workspace", "6f0c2d7e-1b3a-4c5d-8e9f-0a1b2c3d4e5f"}, std::nullopt,
       "--workspace"},
      {{"custody", "gc", "--workspace", "4e5f0a1b"}, std::nullopt, "--workspace"},
      {{"custody", "gc", "--workspace", "urn:zinq:workspace:nope"}, std::nullopt,
       "invalid UUID after prefix"},
      {{"custody", "gc", "--workspace", "URN:ZINQ:WORKSPACE:6f0c2d7e-1b3a-4c5d-8e9f-0a1b2c3d4e5f"},
       std::nullopt, "--workspace"},
      {{"custody", "gc"}, std::nullopt, "--workspace"},
      {{"custody", "gc", kGroupUrn}, std::nullopt, "--workspace is required"},
      {{"custody", "gc", "--workspace", kGroupUrn, "--workspace", kGroupUrn}, std::nullopt,
       "--workspace"},
      {{"custody", "offer", "--wallet", "x"}, std::nullopt, "--wallet"},
      {{"custody", "status", "--wallet"}, std::nullopt, "--wallet"},
      {{"custody", "status", "--wallet", "a", "--wallet", "b"}, std::nullopt, "--wallet"},
      {{"custody", "status", "--workspace", kGroupUrn}, std::nullopt, "--workspace"},
      {{"custody", "usage"}, std::nullopt, "usage"},
      {{"custody"}, std::nullopt, "Usage: zinq custody"},
  };
  check_rows<CustodyCommand>(rows, &custody_command_from_matches);
}

TEST(HostGrammar, LinesGiveTheirValuesOrTheParsersRefusal) {
  using H = HostCommand;
  const std::string did = "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK";
  // Parsed here for its error text, which one row below expects inside the parser's message: what
  // the converter says about a bad key must reach the user unchanged. The assertion comes first
  // because error() may be read only when there is no value.
  const auto bad_did = core::parse_node_ref("did:key:zNotAKey");
  ASSERT_FALSE(bad_did.has_value());
  // "host default" accepts names, DIDs and host:port. Sixty-four times "f" has the form of a hex
  // key and is refused as an invalid one, while sixty-four times "g" plus "x" is not hex at all
  // and passes as another kind of reference. For "recover", the name and the node id may both be
  // missing but not both be given. "--tail 0x10" is refused because the number is read as decimal.
  const std::vector<Row<H>> rows = {
      {{"host", "default", "bright-coral-fox"},
       H{H::Default{core::parse_node_ref("bright-coral-fox").value()}}},
      {{"host", "default", did}, H{H::Default{core::parse_node_ref(did).value()}}},
      {{"host", "uninstall"}, H{H::Uninstall{false}}},
      {{"host", "start", "--user"}, H{H::Start{true}}},
      {{"host", "stop", "--user"}, H{H::Stop{true}}},
      {{"host", "status"}, H{H::Status{}}},
      {{"host", "compact"}, H{H::Compact{}}},
      {{"host", "keys"}, H{H::Keys{}}},
      {{"hosts", "keys"}, H{H::Keys{}}},
      {{"host", "recover", "--name", "bright-coral-fox"},
       H{H::Recover{"bright-coral-fox", std::nullopt}}},
      {{"host", "recover", "--node-id", did}, H{H::Recover{std::nullopt, did}}},
      {{"host", "recover"}, H{H::Recover{std::nullopt, std::nullopt}}},
      {{"host", "version"}, H{H::Version{}}},
      {{"host", "logs", "-f"}, H{H::Logs{true, std::nullopt, std::nullopt}}},
      {{"host", "logs", "--tail", "+5", "--target", "zinq_host"},
       H{H::Logs{false, 5, "zinq_host"}}},
      // Every form of a node reference reaches the record as its converter classifies it.
      {{"host", "default", "localhost:4300"},
       H{H::Default{core::NodeRef{core::NodeRef::HostPort{"localhost", 4300}}}}},
      {{"host", "default", "bright-coral-fox-3f2a"},
       H{H::Default{core::parse_node_ref("bright-coral-fox-3f2a").value()}}},
      {{"host", "default", "did:key:zNotAKey"}, std::nullopt, bad_did.error().to_string()},
      {{"host", "default", std::string(64, 'f')}, std::nullopt, "not a valid Ed25519 public key"},
      {{"host", "default", std::string(64, 'g') + "x"},
       H{H::Default{core::parse_node_ref(std::string(64, 'g') + "x").value()}}},
      {{"host", "default"}, std::nullopt, "NODE_REF is required"},
      {{"host", "default", "a", "b"}, std::nullopt, "b"},
      {{"host", "recover", "--name", "a", "--node-id", did}, std::nullopt, "excludes"},
      {{"host", "status", "--user"}, std::nullopt, "--user"},
      {{"host", "keys", "--user"}, std::nullopt, "--user"},
      {{"host", "logs", "--tail", "-1"}, std::nullopt, "--tail"},
      {{"host", "logs", "--tail", kPastU64}, std::nullopt, "--tail"},
      {{"host", "logs", "--tail", "0x10"}, std::nullopt, "--tail"},
      {{"host", "reboot"}, std::nullopt, "reboot"},
      {{"host"}, std::nullopt, "Usage: zinq host"},
  };
  check_rows<HostCommand>(rows, &host_command_from_matches);
}

TEST(NodeGrammar, LinesGiveTheirValuesOrTheParsersRefusal) {
  using N = NodeCommand;
  // The list filters are filled in by name because most of them stay unset in any one row, and a
  // plain "node list" must equal a List with nothing set. The mixed case of "Gateway" and "SPARQL"
  // is deliberate input: it has to come back unchanged.
  N::List all_filters;
  all_filters.all = true;
  all_filters.kind = "Gateway";
  all_filters.capability = "SPARQL";
  all_filters.workspace = "not-an-id";
  all_filters.owner = "did:key:z6MkOwner";
  N::List mine;
  mine.mine = true;
  N::List router;
  router.kind = "router";
  // The row with just "--purge" shows that this flag alone sets the third field and implies
  // neither of the others. "--yes" has no short form, so "-y" is refused. "--mine" and "--owner"
  // cannot be combined, while "--all" goes together with the other filters. The "--port" row puts
  // a global option before the group's name.
  const std::vector<Row<N>> rows = {
      {{"node", "destroy", "--all", "--yes", "--purge"}, N{N::Destroy{true, true, true}}},
      {{"node", "destroy"}, N{N::Destroy{false, false, false}}},
      {{"node", "destroy", "--purge"}, N{N::Destroy{false, false, true}}},
      {{"node", "rename", "Bright"}, N{N::Rename{"Bright"}}},
      {{"node", "list"}, N{N::List{}}},
      // Filter values are stored as typed; the listing's criteria builder judges them.
      {{"node", "list", "--kind", "router"}, N{router}},
      {{"node", "list", "--all", "--kind", "Gateway", "--capability", "SPARQL", "--workspace",
        "not-an-id", "--owner", "did:key:z6MkOwner"},
       N{all_filters}},
      {{"node", "list", "--mine"}, N{mine}},
      {{"node", "status"}, N{N::Status{}}},
      {{"nodes", "status"}, N{N::Status{}}},
      {{"node", "version"}, N{N::Version{}}},
      {{"node", "ticket"}, N{N::Ticket{}}},
      {{"--port", "4300", "node", "ticket"}, N{N::Ticket{}}},
      {{"node", "logs", "--follow", "--tail", "3"}, N{N::Logs{true, 3, std::nullopt}}},
      {{"node", "logs", "--tail", "+5"}, N{N::Logs{false, 5, std::nullopt}}},
      {{"node", "list", "--owner", "did:key:z6MkOwner", "--mine"}, std::nullopt, "excludes"},
      {{"node", "rename"}, std::nullopt, "NAME is required"},
      {{"node", "rename", "a", "b"}, std::nullopt, "b"},
      {{"node", "logs", "--tail", "-1"}, std::nullopt, "--tail"},
      {{"node", "logs", "--tail", kPastU64}, std::nullopt, "--tail"},
      {{"node", "ticket", "--user"}, std::nullopt, "--user"},
      {{"node", "list", "--kind"}, std::nullopt, "--kind"},
      {{"node", "destroy", "-y"}, std::nullopt},
      {{"node", "ping"}, std::nullopt, "ping"},
      {{"node"}, std::nullopt, "Usage: zinq node"},
  };
  check_rows<NodeCommand>(rows, &node_command_from_matches);
}

// The service places of a test: every directory under one temporary one, a fake systemd.
struct ServiceFixture {
  // Declared first, so it exists before the paths made from it and is removed after the other
  // members are gone.
  testing::TempDir dir{"zinq-gateway-service"};
  node_identity::SnapshotEnv env;
  daemon::FakeSystemd systemd;
  ServicePlaces places;

  ServiceFixture() {
    env = node_identity::SnapshotEnv({{"ZINQ_DATA_DIR", (dir.path() / "data").string()},
                                      {"ZINQ_CONFIG_DIR", (dir.path() / "config").string()},
                                      {"HOME", (dir.path() / "home").string()}},
                                     dir.path());
    env.set_system_config_dir(dir.path() / "etc");
    systemd.set_unit_dir(dir.path() / "units");
    // These pointers lead to members of this same object, so the fixture must not be copied or
    // moved. Unlike a full install, the actions tested here get no programs in `bin`.
    places.runner = &systemd;
    places.env = &env;
    places.unit_dir = dir.path() / "units";
    places.install_dir = dir.path() / "lib";
    places.binaries_dir = dir.path() / "bin";
    places.system_base = dir.path() / "system";
    places.is_root = true;
  }

  // `text` with this fixture's directory spelled ROOT (two fixtures' texts compare equal).
  [[nodiscard]] std::string relative(std::string text) const {
    const std::string root = dir.path().string();
    // Each pass replaces one occurrence and searches again from the start, so "/tmp/a/units
    // /tmp/a/lib" with root "/tmp/a" becomes "ROOT/units ROOT/lib". The loop ends because "ROOT"
    // does not itself contain the absolute path.
    for (auto at = text.find(root); at != std::string::npos; at = text.find(root)) {
      text.replace(at, root.size(), "ROOT");
    }
    return text;
  }
  [[nodiscard]] std::vector<std::vector<std::string>> relative_calls() const {
    // A copy, so rewriting the words leaves the calls recorded by the fake as they were.
    auto calls = systemd.calls();
    for (auto& call : calls) {
      for (auto& word : call) word = relative(word);
    }
    return calls;
  }

  // Writes a manifest with one gateway and puts `node_id` in as given, without checking it. One
  // test relies on that to store an id that is no key.
  void write_gateway_entry(const std::string& node_id) {
    dir.write("config/identities.toml",
              "[meta]\nversion = 1\n\n[gateway]\nname = \"calm-gate\"\nnode_id = \"" + node_id +
                  "\"\nhttp_port = 4242\ncreated = \"2026-01-01T00:00:00Z\"\n");
  }
};

// RFC 8032's first test key: a valid node id.
const char* const kGatewayKeyHex =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

TEST(GatewayService, WithoutAGatewayIdentityNothingIsAsked) {
  using G = GatewayCommand;
  // Four ways to have no usable gateway: no manifest file at all, a manifest without a gateway,
  // text that is not TOML, and an entry whose id cannot be read. "bad-id" is a marker for that
  // last case, not the content of a file.
  for (const std::string& manifest :
       {std::string(), std::string("[meta]\nversion = 1\n"), std::string("not toml ["),
        std::string("bad-id")}) {
    SCOPED_TRACE(manifest);
    ServiceFixture f;
    if (manifest == "bad-id") {
      f.write_gateway_entry("z6MkNotAKey");
    } else if (!manifest.empty()) {
      f.dir.write("config/identities.toml", manifest);
    }
    for (const G& command : {G{G::Uninstall{}}, G{G::Start{true}}, G{G::Stop{}}}) {
      auto answer = run_gateway_service_action(command, f.places);
      ASSERT_FALSE(answer.has_value());
      // The three escaped bytes are an em dash in UTF-8. The user gets this one message in all
      // four cases, not the details of what is wrong with the manifest.
      EXPECT_EQ(answer.error(),
                "gateway identity not found \xE2\x80\x94 is the gateway installed?");
    }
    // The identity is looked up before systemd is asked, so a missing one must leave the runner
    // unused, for each of the three actions.
    EXPECT_TRUE(f.systemd.calls().empty());
  }
}

TEST(GatewayService, AnActionGivesTheServiceLayersAnswerForTheManifestsGateway) {
  using G = GatewayCommand;
  const auto gateway = core::parse_node_id_hex(kGatewayKeyHex).value();
  for (const bool user : {false, true}) {
    SCOPED_TRACE(user);
    // The same action asked of the service layer directly, on a fixture of its own.
    for (int action = 0; action < 3; ++action) {
      // Fresh fixtures for every action, so the recorded calls start empty and belong to this
      // action alone. Just the first one gets a manifest: the group's function has to find the
      // gateway there, while the direct request carries the id itself.
      ServiceFixture through_group;
      ServiceFixture direct;
      through_group.write_gateway_entry(std::string(kGatewayKeyHex));
      // This choice and the one for `request.action` below must keep the same order: 0 is
      // uninstall, 1 is start, 2 is stop. Otherwise two different actions would be compared.
      const G command = action == 0   ? G{G::Uninstall{user}}
                        : action == 1 ? G{G::Start{user}}
                                      : G{G::Stop{user}};
      ServiceRequest request;
      request.role = daemon::ServiceRole::Gateway;
      request.user_mode = user;
      request.gateway_node_id = gateway.did();
      request.action = action == 0   ? ServiceAction{ServiceUninstall{}}
                       : action == 1 ? ServiceAction{ServiceStart{}}
                                     : ServiceAction{ServiceStop{}};
      auto got = run_gateway_service_action(command, through_group.places);
      auto want = install_daemon_service(request, direct.places);
      // No service was installed, so an action may well end in an error. The test does not fix
      // which outcome is right; it asks that both ways agree on it, and then on the text.
      ASSERT_EQ(got.has_value(), want.has_value());
      const std::string got_text = got ? *got : got.error();
      const std::string want_text = want ? *want : want.error();
      // The texts may contain paths, and the two fixtures live in different directories, so these
      // are spelled ROOT before comparing.
      EXPECT_EQ(through_group.relative(got_text), direct.relative(want_text));
      // Without this, two empty call lists would be equal and the next comparison would pass
      // though nothing had been asked of systemd.
      EXPECT_FALSE(through_group.systemd.calls().empty());
      EXPECT_EQ(through_group.relative_calls(), direct.relative_calls());
    }
  }
  ServiceFixture f;
  f.write_gateway_entry(std::string(kGatewayKeyHex));
  // Status is a gateway command but not one this function carries out. The manifest is valid here,
  // so the refusal comes from the command itself, and it too must come before any call.
  EXPECT_FALSE(run_gateway_service_action(G{G::Status{}}, f.places).has_value());
  EXPECT_TRUE(f.systemd.calls().empty());
}

}  // namespace
}  // namespace zinq::cli
