// A node program with fake subcommands around init_logging, run by program_run_test:
//   fake_program <subcommand> [--node <ref>] [--quic-port <port>]
// "version" and "init" print a text, "empty" prints nothing, "fail" fails, "serve" logs one
// event and prints nothing. FAKE_LOCAL_NODE, when set, is the did:key of the local node.
#include <cstdlib>
#include <string>
#include <string_view>

#include <zinq/node_init/program_run.hpp>
#include <zinq/telemetry/log.hpp>
#include <zinq/telemetry/setup.hpp>

int main(int argc, char** argv) {
  using namespace zinq;
  node_init::ProgramCommand command;
  if (argc > 1) command.subcommand = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    if (option == "--node") command.node = argv[i + 1];
    if (option == "--quic-port") command.quic_port = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
  }
  const bool serve = command.subcommand == "serve";
  if (!serve) {
    // What the program's start-up installs before the runtime for every other subcommand.
    (void)telemetry::init_host_telemetry(telemetry::DEFAULT_WARN_FILTER);
  }
  node_init::ProgramHooks hooks;
  hooks.run_subcommand =
      [](const node_init::ProgramCommand& c) -> std::expected<std::string, std::string> {
    if (c.subcommand == "version") return "zinq-host 0.1.0";
    if (c.subcommand == "init") return "initialised";
    if (c.subcommand == "empty") return "";
    if (c.subcommand == "serve") {
      ZINQ_INFO("zinq_node_init", "fake serve ran");
      return "";
    }
    return std::unexpected("subcommand " + c.subcommand + " failed");
  };
  hooks.resolve_local_node =
      [](const std::optional<core::NodeRef>&) -> std::expected<std::string, std::string> {
    const char* did = std::getenv("FAKE_LOCAL_NODE");
    if (did == nullptr) return std::unexpected("no local node");
    return std::string(did);
  };
  node_init::init_logging(command, serve, hooks);
  return 0;
}
