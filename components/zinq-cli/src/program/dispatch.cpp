// The dispatcher: one routine between the parsed line and the command bodies.

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "program/command_tree.hpp"
#include "zinq/cli/program.hpp"
#include "zinq/cli/version_texts.hpp"
#include "zinq/constants/build_version.hpp"

namespace zinq::cli {
namespace {

constexpr std::string_view kProtocols[] = {
    "zinq/sparql/1", "zinq/cypher/1", "zinq/gql/1", "zinq/delegation/1",
    "zinq/branch/1", "zinq/branch-replication/1", "zinq/graph-store/1", "zinq/admin/1"};

}  // namespace

// The most detailed switch wins if several are set. An empty result means that none was given,
// which lets a caller pick its own default.
std::optional<std::string_view> local_log_level(const GlobalOptions& globals) {
  if (globals.trace) return "trace";
  if (globals.debug) return "debug";
  if (globals.verbose) return "info";
  return std::nullopt;
}

std::string_view remote_log_level(const GlobalOptions& globals) {
  return local_log_level(globals).value_or("warn");
}

// A ticket taken from the environment is already in the globals here and is treated like one typed
// on the line.
std::expected<client_quic::NodeTarget, std::string> node_target_from_cli(
    const GlobalOptions& globals) {
  client_quic::NodeTargetOptions options;
  options.ticket = globals.ticket;
  options.host = globals.host;
  options.node = globals.node;
  options.port = globals.port;
  return client_quic::node_target_from_options(options);
}

// Gives nothing both when no target option was set and when the target could not be derived. A
// caller that needs the error text has to use node_target_from_cli.
std::optional<client_quic::NodeTarget> explicit_node_target(const GlobalOptions& globals) {
  if (!globals.node && !globals.port && !globals.host && !globals.ticket) return std::nullopt;
  auto target = node_target_from_cli(globals);
  if (!target) return std::nullopt;
  return *std::move(target);
}

std::string version_text() {
  std::string protocols;
  for (const auto alpn : kProtocols) {
    if (!protocols.empty()) protocols += ", ";
    protocols += alpn;
  }
  return version_block(kProgramName, constants::kBinaryVersion) + "\n" +
         version_line("protocol versions:", protocols);
}

asio::awaitable<Outcome> dispatch_command(const ParsedCommandLine& line, ProgramContext& context,
                                          bool early_dir_changed) {
  // The flag says that `-C` has already been applied. Applying a relative path twice would go too
  // deep: `-C data` would end in data/data.
  if (!early_dir_changed && line.globals.change_dir) {
    if (::chdir(line.globals.change_dir->c_str()) != 0) {
      // Saved first, because building the message may change errno.
      const int error = errno;
      co_return std::unexpected("Cannot change to directory " + line.globals.change_dir->string() +
                                ": " + std::strerror(error));
    }
  }
  // Comes before the target is derived, so a command without a body says so even if its target
  // options are wrong.
  if (!line.arm) co_return std::unexpected(not_built_text(line.command));
  std::optional<client_quic::NodeTarget> target;
  if (line.takes_target) {
    auto derived = node_target_from_cli(line.globals);
    if (!derived) co_return std::unexpected(derived.error());
    target = *std::move(derived);
  }
  // The call holds references and a pointer into this coroutine's frame and its arguments.
  // Awaiting the arm keeps the frame alive until it ends; the target is null for commands that
  // take none.
  ArmCall call{context, line.globals, target ? &*target : nullptr};
  co_return co_await (*line.arm)(call);
}

}  // namespace zinq::cli
