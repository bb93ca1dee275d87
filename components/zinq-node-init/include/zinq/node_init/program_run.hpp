// The top-level run of a node program around its subcommand: for `serve`, logging for the node
// that the command line names (service or interactive flavour, with "node.log" files in the
// node's directory when the node is known, else the console only); then the subcommand; then
// its outcome: the text (if any) on standard output and exit status 0, or one "Error: {}" line
// on standard error and exit status 1.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <zinq/core/node_ref.hpp>
#include <zinq/node_identity/env.hpp>

namespace zinq::telemetry {
class LogRingBuffer;
}

namespace zinq::node_init {

inline constexpr std::string_view kNodeLogFileName = "node.log";
inline constexpr std::string_view kServiceVariable = "ZINQ_SERVICE";

// What the run needs of the parsed command line.
struct ProgramCommand {
  std::string subcommand;                  // "serve", "init", "destroy", "compact", "version"
  std::optional<std::string> node;         // the global --node option
  std::optional<std::uint16_t> quic_port;  // the global --quic-port option
  // Set by the run for the subcommand: the log ring and log directory that logging set up.
  std::shared_ptr<telemetry::LogRingBuffer> log_ring;
  std::optional<std::filesystem::path> log_dir;
};

// Runs the parsed subcommand: a text to print (possibly empty) or an error text.
using RunSubcommand = std::function<std::expected<std::string, std::string>(const ProgramCommand&)>;
// Picks the local node for a reference (none: the default one): its did:key text, or an error
// text, which the logging set-up drops.
using ResolveLocalNode =
    std::function<std::expected<std::string, std::string>(const std::optional<core::NodeRef>&)>;

struct ProgramHooks {
  RunSubcommand run_subcommand;
  ResolveLocalNode resolve_local_node;
  node_identity::Env* env = nullptr;  // the process environment when null
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

enum class LoggingFlavour {
  ServiceWithFile,
  ServiceConsole,
  InteractiveWithFile,
  InteractiveConsole,
};

struct LoggingPlan {
  LoggingFlavour flavour = LoggingFlavour::InteractiveConsole;
  std::optional<std::filesystem::path> node_dir;  // set for the two file flavours
};

// ZINQ_SERVICE is present, whatever its value.
[[nodiscard]] bool is_running_as_service(const node_identity::Env& env);
// The data directory joined with "host".
[[nodiscard]] std::expected<std::filesystem::path, std::string> host_node_dir(
    const node_identity::Env& env);
// `base` joined with the did:key text without its "did:key:" prefix.
[[nodiscard]] std::filesystem::path node_dir_for_id(const std::filesystem::path& base,
                                                    std::string_view did);

// The set-up `serve` gets. Fails only when --node is given and is not a node reference.
[[nodiscard]] std::expected<LoggingPlan, std::string> plan_logging(const ProgramCommand& command,
                                                                  const ProgramHooks& hooks,
                                                                  const node_identity::Env& env);

// Sets up logging when `setup_wanted` (for `serve`), runs the subcommand and reports its
// outcome. Returns on success; on failure logs "zinq-host exiting due to fatal error" {error},
// writes "Error: {}\n" to standard error and ends the process with status 1.
void init_logging(const ProgramCommand& command, bool setup_wanted, const ProgramHooks& hooks);

}  // namespace zinq::node_init
