#pragma once
// The program `zinq`: the early directory change, the env files of the working directory, the
// command line with its tree, the dispatcher and the exit statuses (0 success, also help and
// version; 1 an error outcome or a failed directory change; 2 a rejected command line).

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zinq/cli/program_context.hpp"
#include "zinq/client_quic/connect.hpp"

namespace zinq::cli {

inline constexpr std::string_view kProgramName = "zinq";

// --- Start-up ------------------------------------------------------------------------------

// The directory of the early -C walk: "-C" takes the next word, "-C<dir>" the rest of its word,
// a later one wins. The walk stops at "--" and passes over the value of every option that takes
// one, so that a query text or a graph name never moves the directory.
[[nodiscard]] std::optional<std::string> early_change_dir(std::span<const std::string> args);

// One env file considered at start-up and why it was skipped, if it was.
struct EnvFileNotice {
  std::filesystem::path file;
  std::string reason;  // empty: loaded
};

// Loads `.env`, then `.env.local`, of `dir` into the process environment: variables already set
// keep their values, secret names stay in the in-process overlay. A file that is not a regular
// file of this user, or that group or others may write, is skipped (a foreign directory must not
// choose the node a command talks to). Returns the files skipped, with their reasons.
std::vector<EnvFileNotice> load_working_dir_env_files(const std::filesystem::path& dir);
// The names of the variables that those env files set in this process.
[[nodiscard]] std::set<std::string, std::less<>>& env_file_variable_names();

// --- Command line --------------------------------------------------------------------------

enum class Shell : std::uint8_t { Bash, Elvish, Fish, Powershell, Zsh };

class CommandTree;  // the built definition; owns the plug-ins' parsed state

struct ParsedCommandLine {
  GlobalOptions globals;
  std::string command;              // the command's own name ("workspace" for "workspaces")
  std::optional<CommandArm> arm;    // none: the command is not built yet
  bool takes_target = false;
  bool runs_locally = true;         // the command's arm needs no worker threads
  std::shared_ptr<CommandTree> tree;
};

// The parser's own answer: help, version, or a rejection, with what it prints where.
struct ParseExit {
  int status = 2;
  std::string out;
  std::string err;
};

// The definition is built with the short help texts, or with the long ones when `--help`
// stands before any "--".
[[nodiscard]] std::variant<ParsedCommandLine, ParseExit> parse_command_line(
    std::span<const std::string> args);

// The completion script of `shell` for the whole tree.
[[nodiscard]] std::string completion_script(Shell shell);

// --- Dispatch ------------------------------------------------------------------------------

// First rule that applies: --ticket (or ZINQ_TICKET); --host; --node; "localhost" with --port
// or 4242. Fails only on a --node text that names no node form.
[[nodiscard]] std::expected<client_quic::NodeTarget, std::string> node_target_from_cli(
    const GlobalOptions& globals);
// The target when any of --node, --port, --host and --ticket is present, else none.
[[nodiscard]] std::optional<client_quic::NodeTarget> explicit_node_target(
    const GlobalOptions& globals);

// Changes into -C when the early walk did not, derives the target for a command that takes one,
// and runs the command's arm (or answers "`zinq {}` is not built yet").
[[nodiscard]] asio::awaitable<Outcome> dispatch_command(const ParsedCommandLine& line,
                                                        ProgramContext& context,
                                                        bool early_dir_changed);

// The text of `zinq version`: four lines, no final line break.
[[nodiscard]] std::string version_text();

// The whole run: the process's exit status.
int zinq_main(int argc, char** argv);

}  // namespace zinq::cli
