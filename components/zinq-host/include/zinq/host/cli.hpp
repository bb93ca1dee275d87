// The command line of zinq-host: four global options (before or after the subcommand), the
// subcommands serve, init, destroy, compact and version, and `help [SUBCOMMAND]`.
//
// An option with an environment variable takes it from the environment the process inherited,
// read while parsing: env files are loaded only afterwards, so a variable written only into
// ".env" fills no option. The command-line client runs `zinq-host init --quic-port P
// --config-dir D --env-file-name N --output json` and reads the InitOutput it prints, so these
// names are an interface between programs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zinq::host {

inline constexpr std::string_view kProgramName = "zinq-host";
inline constexpr std::string_view kVersion = "0.12.3";
inline constexpr std::string_view kBuildNumber = "282";
inline constexpr std::string_view kQuicPortVariable = "ZINQ_QUIC_PORT";
inline constexpr std::string_view kDataDirVariable = "ZINQ_DATA_DIR";

enum class InitOutputFormat { Text, Json };

struct ServeCommand {
  std::optional<std::filesystem::path> data_dir;  // --data-dir, else ZINQ_DATA_DIR
  std::string host = "0.0.0.0";
  bool no_relay = false;
  bool daemon = false;
  bool include_link_local = false;
  bool include_docker = false;
  bool no_cgnat = false;
  bool no_private = false;
  bool no_public = false;
  bool data_dir_option = false;  // --data-dir was on the command line
  friend bool operator==(const ServeCommand&, const ServeCommand&) = default;
};

struct InitCommand {
  std::uint16_t port = 4244;  // --port, else ZINQ_QUIC_PORT, else 4244
  bool port_option = false;   // --port was on the command line
  std::optional<std::filesystem::path> config_dir;
  std::optional<std::string> env_file_name;
  InitOutputFormat output = InitOutputFormat::Text;
  friend bool operator==(const InitCommand&, const InitCommand&) = default;
};

struct DestroyCommand {
  bool yes = false;
  friend bool operator==(const DestroyCommand&, const DestroyCommand&) = default;
};
struct CompactCommand {
  friend bool operator==(const CompactCommand&, const CompactCommand&) = default;
};
struct VersionCommand {
  friend bool operator==(const VersionCommand&, const VersionCommand&) = default;
};

using HostCommand =
    std::variant<ServeCommand, InitCommand, DestroyCommand, CompactCommand, VersionCommand>;

struct Cli {
  std::optional<std::filesystem::path> directory;
  std::optional<std::string> node;
  std::optional<std::uint16_t> quic_port;  // --quic-port, else ZINQ_QUIC_PORT
  bool quic_port_option = false;           // --quic-port was on the command line
  std::optional<std::filesystem::path> env_file;
  HostCommand command;
  friend bool operator==(const Cli&, const Cli&) = default;

  [[nodiscard]] bool is_serve() const { return std::holds_alternative<ServeCommand>(command); }
  // "serve", "init", "destroy", "compact", "version".
  [[nodiscard]] std::string_view subcommand_name() const;
};

// Help, version, a usage error or no arguments: what to print and the status to end with.
struct ParseExit {
  int status = 0;
  std::string out;  // standard output
  std::string err;  // standard error
};

// The inherited environment, as the parser reads it.
using InheritedEnv = std::function<std::optional<std::string>(std::string_view name)>;

// `args` without the program name. Usage errors end with status 2, help and -V with 0; no
// arguments at all show the help on standard error with status 2.
[[nodiscard]] std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args,
                                                              const InheritedEnv& inherited);

}  // namespace zinq::host
