/*
 * Turns the program's arguments into a Cli value, or into a ParseExit that carries a status and
 * the texts for stdout and stderr. CLI11 fills local option variables and one struct per
 * subcommand; after the parse, the struct of the chosen subcommand is completed and moved into the
 * command variant. Settings that also have an environment variable are looked up through the
 * caller's lookup function, and a flag records whether the command line gave them. host_main's run
 * calls this before it loads any env file, so values that only a file sets are not seen here.
 */
#include <zinq/host/cli.hpp>

#include <CLI/CLI.hpp>

#include <charconv>
#include <sstream>

namespace zinq::host {
namespace {

// A decimal 0..65535, as the parser reads port values.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Wider than a port, so that 70000 is read whole and then refused by the range test instead of
  // overflowing. from_chars takes no leading space or plus sign, and a rest such as the x in "80x"
  // leaves ptr short of end.
  std::uint32_t value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

constexpr const char* kDirectoryHelp =
    "Change to this directory before executing the subcommand.\n\nThis affects the discovery of "
    "`.env` files and the resolution of relative paths, like the `-C` option of git.";
// The env note is help text only: the variable is not bound to the option but read through the
// lookup function after the parse.
constexpr const char* kQuicPortHelp =
    "QUIC port of the peer endpoint; overrides node resolution [env: ZINQ_QUIC_PORT]";
constexpr const char* kEnvFileHelp =
    "Path to an encrypted env file containing `ZINQ_NODE_SECRET`; its values take precedence "
    "over the standard `.env` chain";

}  // namespace

std::string_view Cli::subcommand_name() const {
  // Indexed by the variant's position, so the names must stay in the order of the command
  // alternatives; reordering or adding one there needs the same change here.
  static constexpr std::string_view kNames[] = {"serve", "init", "destroy", "compact", "version"};
  return kNames[command.index()];
}

// Expects the arguments without the program's name. A ParseExit means that the program should end
// with that status, whether it carries requested help or an error.
std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args,
                                                const InheritedEnv& inherited) {
  CLI::App app{"Node daemon runtime: NodeState, protocol executors, and QUIC lifecycle",
               std::string(kProgramName)};
  app.set_version_flag("-V,--version", std::string(kProgramName) + " " + std::string(kVersion));
  app.require_subcommand(1);
  // Lets the program's own options also stand after the subcommand, as in "serve --node x".
  // Subcommands copy this setting when they are created, so it must come before the add_subcommand
  // calls.
  app.fallthrough();

  Cli cli;
  std::optional<std::string> directory;
  std::optional<std::string> env_file;
  std::optional<std::uint16_t> quic_port;
  app.add_option("-C,--directory", directory, kDirectoryHelp)->type_name("DIRECTORY");
  app.add_option("--node", cli.node, "Node ID or unique prefix (for multi-node hosts)")
      ->type_name("NODE");
  auto* quic_port_option =
      app.add_option("--quic-port", quic_port, kQuicPortHelp)->type_name("QUIC_PORT");
  app.add_option("--env-file", env_file, kEnvFileHelp)->type_name("ENV_FILE");

  // The options write into these locals by reference during the parse, so they must live until it
  // ends.
  ServeCommand serve_args;
  std::optional<std::string> data_dir;
  auto* serve = app.add_subcommand("serve", "Start the node daemon (foreground)");
  auto* data_dir_option = serve->add_option(
      "--data-dir", data_dir,
      "Data root directory for all host state.\n\nWhen omitted, resolved via `ZINQ_DATA_DIR` or "
      "the platform-appropriate default. [env: ZINQ_DATA_DIR]");
  data_dir_option->type_name("DATA_DIR");
  // The default shown in the help is the value the field holds at this moment.
  serve->add_option("--host", serve_args.host, "Host to bind to")
      ->type_name("HOST")
      ->capture_default_str();
  serve->add_flag("--no-relay", serve_args.no_relay,
                  "Disable relay servers and DHT (LAN-only mDNS discovery).");
  serve->add_flag("--daemon", serve_args.daemon,
                  "Run as an OS daemon — use system log sink (`os_log` / journald) instead of "
                  "file");
  serve->add_flag("--include-link-local", serve_args.include_link_local,
                  "Advertise link-local addresses (`169.254.x`, `fe80::`) to peers");
  serve->add_flag("--include-docker", serve_args.include_docker,
                  "Advertise Docker bridge addresses (`172.17–31.x`) to peers");
  serve->add_flag("--no-cgnat", serve_args.no_cgnat,
                  "Do not advertise CGNAT/Tailscale addresses (`100.64.0.0/10`)");
  serve->add_flag("--no-private", serve_args.no_private,
                  "Do not advertise RFC 1918 private addresses");
  serve->add_flag("--no-public", serve_args.no_public, "Do not advertise public IP addresses");

  InitCommand init_args;
  std::optional<std::uint16_t> port;
  std::optional<std::string> config_dir;
  std::string output = "text";
  auto* init = app.add_subcommand("init", "Initialize a new node (identity + default workspace)");
  auto* port_option =
      init->add_option("--port", port, "QUIC port for this node [default: 4244] [env: ZINQ_QUIC_PORT]")
          ->type_name("PORT");
  init->add_option("--config-dir", config_dir, "Config directory containing `identities.toml`")
      ->type_name("CONFIG_DIR");
  init->add_option("--env-file-name", init_args.env_file_name,
                   "Name of the identity env file to write.\n\nWhen omitted, auto-derived from "
                   "the node count (`.env.node1`, `.env.node2`, …).")
      ->type_name("ENV_FILE_NAME");
  init->add_option("--output", output,
                   "Output format:\n  text  Human-readable text (default)\n  json  "
                   "Machine-readable JSON ([`InitOutput`])")
      ->check(CLI::IsMember({"text", "json"}))
      ->type_name("OUTPUT")
      ->capture_default_str();

  DestroyCommand destroy_args;
  auto* destroy = app.add_subcommand(
      "destroy",
      "Destroy all local data for the selected node.\n\nChecks that no server is running (via "
      "PID file) before removing the data directory. Use `--yes` to skip the interactive "
      "prompt.");
  destroy->add_flag("--yes", destroy_args.yes, "Skip the interactive confirmation prompt");

  auto* compact = app.add_subcommand(
      "compact",
      "Compact pack files for the selected node's block store.\n\nThe node must not be running. "
      "Opens the block store directly and runs pack-file compaction to reclaim space from dead "
      "entries.");
  auto* version = app.add_subcommand("version", "Print version information and exit");

  auto* help = app.add_subcommand("help", "Print the help of the program or of a subcommand");
  std::optional<std::string> help_topic;
  help->add_option("SUBCOMMAND", help_topic, "The subcommand to show");

  if (args.empty()) return ParseExit{2, "", app.help()};
  // CLI11's parse of a vector takes arguments from the back, so the first argument must be last.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  std::ostringstream out;
  std::ostringstream err;
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // Help and version requests also arrive as exceptions, with code 0. CLI11's various error
    // codes are all folded into 2.
    const int code = app.exit(e, out, err);
    return ParseExit{code == 0 ? 0 : 2, out.str(), err.str()};
  }
  // Handled before the environment is read, so a malformed port variable cannot stop the help from
  // being printed.
  if (help->parsed()) {
    if (!help_topic) return ParseExit{0, app.help(), ""};
    // "help" itself is not in this list, so "help help" ends with status 2.
    for (auto* sub : {serve, init, destroy, compact, version}) {
      if (sub->get_name() == *help_topic) return ParseExit{0, sub->help(), ""};
    }
    return ParseExit{2, "", "error: the subcommand '" + *help_topic + "' wasn't recognized\n"};
  }

  // Options with a variable read it from the inherited environment, as the parser would.
  std::optional<std::uint16_t> env_port;
  // Checked even if --quic-port is given: a value such as 70000 ends any remaining subcommand with
  // status 2.
  if (auto text = inherited(kQuicPortVariable)) {
    env_port = parse_port(*text);
    if (!env_port) {
      return ParseExit{2, "", "error: invalid value '" + *text + "' for ZINQ_QUIC_PORT: not a "
                              "port (0-65535)\n\nFor more information, try '--help'.\n"};
    }
  }
  cli.directory = directory;
  cli.env_file = env_file;
  // Kept apart from the value, because quic_port may also come from the environment.
  cli.quic_port_option = quic_port_option->count() > 0;
  cli.quic_port = cli.quic_port_option ? quic_port : env_port;

  if (serve->parsed()) {
    // The flag is true only for the command line; run then copies the directory into the
    // environment for the code that follows.
    serve_args.data_dir_option = data_dir_option->count() > 0;
    if (serve_args.data_dir_option) {
      serve_args.data_dir = *data_dir;
    } else if (auto from_env = inherited(kDataDirVariable)) {
      serve_args.data_dir = *from_env;
    }
    cli.command = serve_args;
  } else if (init->parsed()) {
    init_args.port_option = port_option->count() > 0;
    // --port wins, then the variable, then 4244: with ZINQ_QUIC_PORT=5000 and no --port the port
    // is 5000 and port_option stays false. --quic-port plays no part here.
    init_args.port = init_args.port_option ? *port : env_port.value_or(4244);
    if (config_dir) init_args.config_dir = *config_dir;
    // IsMember has already refused anything but "text" and "json".
    init_args.output = output == "json" ? InitOutputFormat::Json : InitOutputFormat::Text;
    cli.command = init_args;
  } else if (destroy->parsed()) {
    cli.command = destroy_args;
  } else if (compact->parsed()) {
    cli.command = CompactCommand{};
  } else {
    // One subcommand is required and help has returned above, so only version is left.
    cli.command = VersionCommand{};
  }
  return cli;
}

}  // namespace zinq::host
