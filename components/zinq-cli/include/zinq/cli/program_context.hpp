#pragma once
// What the program `zinq` hands the body of a command, and the one way a command's grammar and
// body join the command tree.
//
// Every one of the nineteen commands has a node in the tree (its name, about text and, for a
// group, the rule that a subcommand is required). A command whose plug-in is present gets its
// grammar added under that node and its arm run by the dispatcher; a command without one answers
// "`zinq <name>` is not built yet" (status 1), or, named bare when it is a group, prints its help
// on standard error (status 2).
//
// A plug-in is a grammar function: it adds its subcommands, options and positionals under the
// node it is given, binding them to state of its own (a shared_ptr the arm captures), and gives
// back the arm that the dispatcher awaits once the command line is parsed. The plug-ins of
// `session`, `wallet` and `upload`, and the two seams of the context below, are each defined in a
// file of their own under src/program/seams/, so that the bodies land without touching the tree.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zinq/client_quic/client.hpp"
#include "zinq/client_quic/connect.hpp"
#include "zinq/core/workspace_id.hpp"

namespace CLI {
class App;
}

namespace zinq::cli {

// The session token stored for the current directory, none when no session was created there,
// or the text of why it could not be read.
using SessionTokenLoader =
    std::function<std::expected<std::optional<std::string>, std::string>()>;

// The one workspace a typed reference names (a URN, a name, a short id, ...), asked of the node
// behind the client where the text alone does not settle it; or the error text to show.
using WorkspaceRefResolver =
    std::function<asio::awaitable<std::expected<core::WorkspaceId, std::string>>(
        client_quic::QuicClient&, std::string ref)>;

// A command's outcome: the text to print (nothing when empty) or the error message.
using Outcome = std::expected<std::string, std::string>;

// The ten global options, as parsed (any depth of the tree; ZINQ_TICKET stands in for --ticket).
struct GlobalOptions {
  std::optional<std::filesystem::path> change_dir;
  std::optional<std::string> node;
  std::optional<std::uint16_t> port;
  std::optional<std::string> host;
  std::optional<std::string> ticket;
  bool verbose = false;
  bool debug = false;
  bool trace = false;
  bool long_ids = false;  // --long
  bool json = false;
};

// "trace", "debug", "info" or none (the default filter).
[[nodiscard]] std::optional<std::string_view> local_log_level(const GlobalOptions& globals);
// "trace", "debug", "info" or "warn": the level a command asks a node's log stream for.
[[nodiscard]] std::string_view remote_log_level(const GlobalOptions& globals);

struct ProgramContext {
  // Set by the session store; the default finds no token.
  SessionTokenLoader load_session_token;
  // Set by workspace resolution; the default takes a full workspace URN and refuses any other
  // text with an error that says so.
  WorkspaceRefResolver resolve_workspace_ref;
  // The active wallet's DID text or why there is none (`workspace list --mine`); unset: the
  // wallet selection of the working directory and the wallet store.
  std::function<std::expected<std::string, std::string>()> active_wallet_did;
  // How commands reach their node (tests point discovery at their own directory).
  client_quic::ConnectOptions connect;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  // Whether standard error is a terminal (progress lines are drawn only there).
  bool err_is_terminal = false;
};

// The context of a real run: the seams below, this process's discovery, stdout and stderr.
[[nodiscard]] ProgramContext default_program_context();

// What the dispatcher hands an arm.
struct ArmCall {
  ProgramContext& context;
  const GlobalOptions& globals;
  // The node target derived from the global options, for a command that takes one.
  const client_quic::NodeTarget* target = nullptr;
};

using CommandArm = std::function<asio::awaitable<Outcome>(const ArmCall&)>;
// Adds the command's grammar under `node` and gives the arm that runs the parsed command.
using CommandGrammar = std::function<CommandArm(CLI::App& node)>;

struct CommandPlugin {
  CommandGrammar grammar;
  // The dispatcher derives the node target before the arm runs (a command that needs a target
  // for only some subcommands sets false and calls node_target_from_cli itself).
  bool takes_target = true;
  // The arm does no network or file work worth threads (version, completions, argument checks),
  // or its work is one sequential conversation with a node: the run then needs no worker
  // threads, whose start (and hand-offs) cost more than such a command.
  bool runs_locally = false;
};

// The help text a grammar registers: the long one while `--help` builds the tree (when there is
// one), else the short one.
[[nodiscard]] std::string pick_help(std::string_view short_help, std::string_view long_help = {});

// --- Seams, one file each under src/program/seams/ ------------------------------------------
// session_seam.cpp: the session token of the working directory (default: none).
[[nodiscard]] SessionTokenLoader session_token_loader();
// workspace_ref_seam.cpp: the workspace resolver (default: URNs only).
[[nodiscard]] WorkspaceRefResolver workspace_ref_resolver();
// session_seam.cpp, wallet_seam.cpp, upload_seam.cpp: the plug-ins of those commands (none: the
// command is not built yet).
[[nodiscard]] std::optional<CommandPlugin> session_command_plugin();
[[nodiscard]] std::optional<CommandPlugin> wallet_command_plugin();
[[nodiscard]] std::optional<CommandPlugin> upload_command_plugin();

// The resolver used before workspace resolution lands: a full URN, else
// "workspace reference '{ref}' is not a workspace URN (urn:zinq:workspace:<uuid>); naming a
// workspace by name or short id is not supported by this build".
[[nodiscard]] asio::awaitable<std::expected<core::WorkspaceId, std::string>> resolve_workspace_urn_only(
    client_quic::QuicClient& client, std::string ref);

// Step of every command that talks to a node, after connecting and before its first request: the
// stored token goes on the client (replacing any); none leaves it; a failure is the warning
// "session token discovery failed: {}" and leaves it.
void discover_session_token(const ProgramContext& context, client_quic::QuicClient& client);

}  // namespace zinq::cli
