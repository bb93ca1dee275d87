// The command tree: values, environment fallbacks from the inherited environment only, and
// the statuses of help, version and usage errors.

#include <zinq/host/cli.hpp>

#include <gtest/gtest.h>

#include <map>

#include <zinq/host/entry.hpp>
#include <zinq/host/subcommands.hpp>

namespace zinq::host {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

// The lambda keeps its own copy of `vars` and answers from it alone, so the variables of the
// process running the tests cannot change a result. A name missing from the map reads as unset.
// The map's transparent `std::less<>` lets `find` take the string_view without building a string.
std::variant<Cli, ParseExit> parse(std::vector<std::string> args, Vars vars = {}) {
  return parse_command_line(args, [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

// For command lines that must parse. An exit is recorded as a test failure with its status and
// text, and a default Cli is returned so that the test can go on; calling `std::get<Cli>` on an
// exit would throw instead.
Cli parsed(std::vector<std::string> args, Vars vars = {}) {
  auto result = parse(std::move(args), std::move(vars));
  if (auto* exit = std::get_if<ParseExit>(&result)) {
    ADD_FAILURE() << "status " << exit->status << ": " << exit->err;
    return {};
  }
  return std::get<Cli>(result);
}

// The counterpart of `parsed`, for command lines that must end in an exit. After a recorded
// failure the caller gets a default ParseExit.
ParseExit exited(std::vector<std::string> args, Vars vars = {}) {
  auto result = parse(std::move(args), std::move(vars));
  if (auto* exit = std::get_if<ParseExit>(&result)) return *exit;
  ADD_FAILURE() << "parsed";
  return {};
}

TEST(HostCli, StatusesOfHelpVersionAndUsageErrors) {
  auto none = exited({});
  // An empty command line is a usage error: the description goes to `err` with status 2, whereas
  // asking for help below gives status 0.
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("Node daemon runtime: NodeState, protocol executors, and QUIC lifecycle"),
            std::string::npos);
  EXPECT_EQ(exited({"-V"}).status, 0);
  EXPECT_EQ(exited({"-V"}).out, "zinq-host 0.12.3\n");
  EXPECT_EQ(exited({"--help"}).status, 0);
  EXPECT_EQ(exited({"help", "init"}).status, 0);
  EXPECT_NE(exited({"help", "init"}).out.find("--env-file-name"), std::string::npos);
  // Each list breaks one rule: an unknown subcommand, an option of another subcommand, a port one
  // above the 16-bit maximum of 65535, a port that is no number, an option without its value, a
  // value in the wrong letter case, and a surplus argument.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"bogus"},
           {"init", "--data-dir", "x"},       // only serve has it
           {"--quic-port", "65536", "version"},
           {"init", "--port", "abc"},
           {"-C"},
           {"init", "--output", "JSON"},
           {"version", "extra"},
       }) {
    EXPECT_EQ(exited(args).status, 2) << args[0] << " " << (args.size() > 1 ? args[1] : "");
  }
  // The refusal of a bad output format has to name both accepted values.
  auto output = exited({"init", "--output", "JSON"});
  EXPECT_NE(output.err.find("text"), std::string::npos) << output.err;
  EXPECT_NE(output.err.find("json"), std::string::npos) << output.err;
  // A value from the environment is held to the port range as well: 70000 does not fit 16 bits,
  // and even `version` is refused.
  EXPECT_EQ(exited({"version"}, {{"ZINQ_QUIC_PORT", "70000"}}).status, 2);
}

TEST(HostCli, GlobalOptionsStandBeforeOrAfterTheSubcommand) {
  const Cli before = parsed({"--node", "calm-otter", "-C", "/tmp", "serve"});
  const Cli after = parsed({"serve", "--node", "calm-otter", "-C", "/tmp"});
  // The whole structs are compared, so no field may record where an option stood.
  EXPECT_EQ(before, after);
  EXPECT_EQ(before.node, "calm-otter");
  EXPECT_EQ(before.directory, std::filesystem::path("/tmp"));
  const auto& serve = std::get<ServeCommand>(before.command);
  EXPECT_EQ(serve, ServeCommand{});  // host 0.0.0.0, no data dir, every flag off
  const Cli flags = parsed({"serve", "--no-relay", "--daemon", "--include-link-local",
                            "--include-docker", "--no-cgnat", "--no-private", "--no-public",
                            "--host", "127.0.0.1", "--data-dir", "d"});
  const auto& set = std::get<ServeCommand>(flags.command);
  EXPECT_TRUE(set.no_relay && set.daemon && set.include_link_local && set.include_docker &&
              set.no_cgnat && set.no_private && set.no_public);
  EXPECT_EQ(set.host, "127.0.0.1");
  EXPECT_EQ(set.data_dir, std::filesystem::path("d"));
  // `data_dir_option` tells the two sources of `data_dir` apart: it is true for `--data-dir` and
  // stays false when ZINQ_DATA_DIR supplied the path, as the next case shows.
  EXPECT_TRUE(set.data_dir_option);
  const Cli from_env = parsed({"serve"}, {{"ZINQ_DATA_DIR", "/env/data"}});
  EXPECT_EQ(std::get<ServeCommand>(from_env.command).data_dir, std::filesystem::path("/env/data"));
  EXPECT_FALSE(std::get<ServeCommand>(from_env.command).data_dir_option);
  EXPECT_TRUE(std::get<DestroyCommand>(parsed({"destroy", "--yes"}).command).yes);
  EXPECT_FALSE(std::get<DestroyCommand>(parsed({"destroy"}).command).yes);
  EXPECT_TRUE(std::holds_alternative<CompactCommand>(parsed({"compact"}).command));
  EXPECT_EQ(parsed({"-C", "/tmp", "version"}).subcommand_name(), "version");
}

// The rows fix the order of precedence: `--port`, then `--quic-port`, then ZINQ_QUIC_PORT, then
// 4244. With 4302 as the global option and 4300 in the environment, init records 4302; adding
// `--port 4303` makes it 4303. An explicit 0 is kept and does not fall back to 4244.
TEST(HostCli, InitPortTable) {
  struct Case {
    std::vector<std::string> args;
    Vars vars;
    std::uint16_t port;  // the port init records
  } cases[] = {
      {{"init"}, {}, 4244},
      {{"init"}, {{"ZINQ_QUIC_PORT", "4300"}}, 4300},
      {{"init", "--port", "4301"}, {{"ZINQ_QUIC_PORT", "4300"}}, 4301},
      {{"--quic-port", "4302", "init"}, {}, 4302},                          // what the client passes
      {{"--quic-port", "4302", "init"}, {{"ZINQ_QUIC_PORT", "4300"}}, 4302},
      {{"--quic-port", "4302", "init", "--port", "4303"}, {}, 4303},
      {{"init", "--port", "0"}, {}, 0},
  };
  for (const auto& c : cases) {
    const Cli cli = parsed(c.args, c.vars);
    EXPECT_EQ(init_port(cli), c.port) << c.args.size();
  }
  const Cli exported = parsed({"init"}, {{"ZINQ_QUIC_PORT", "4300"}});
  EXPECT_EQ(exported.quic_port, 4300);  // fills the global option too
  const Cli json = parsed({"init", "--output", "json", "--config-dir", "c", "--env-file-name", "n"});
  const auto& init = std::get<InitCommand>(json.command);
  EXPECT_EQ(init.output, InitOutputFormat::Json);
  EXPECT_EQ(init.config_dir, std::filesystem::path("c"));
  EXPECT_EQ(init.env_file_name, "n");
  EXPECT_EQ(std::get<InitCommand>(parsed({"init"}).command).output, InitOutputFormat::Text);
}

// The answer has two layers: an error for a reference that does not parse, and otherwise an
// optional that is empty when the globals name no node. A port alone means that port on localhost,
// and `--node` wins when both are given.
TEST(HostCli, NodeReferenceFromTheGlobals) {
  const Cli by_port = parsed({"--quic-port", "4250", "compact"});
  EXPECT_EQ(node_ref_from_globals(by_port).value(), core::localhost_address(4250));
  const Cli both = parsed({"--quic-port", "4250", "--node", "calm-otter", "compact"});
  auto named = node_ref_from_globals(both).value();
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(*named, core::parse_node_ref("calm-otter").value());
  EXPECT_FALSE(node_ref_from_globals(parsed({"compact"})).value().has_value());
  EXPECT_FALSE(node_ref_from_globals(parsed({"--node", "did:key:bogus", "compact"})).has_value());
}

// Both texts are compared whole, so a new version or build number has to be entered here and in
// the `-V` check above.
TEST(HostCli, VersionText) {
  EXPECT_EQ(host_version_text(),
            "zinq-host 0.12.3\n  binary version:    0.12.3\n  build number:      282");
  EXPECT_EQ(version_report_text("x", "1"), "x 1\n  binary version:    1\n  build number:      282");
}

}  // namespace
}  // namespace zinq::host
