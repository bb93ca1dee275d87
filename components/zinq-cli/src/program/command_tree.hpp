#pragma once
// The built command tree of `zinq` (CLI11), shared by the parser, the completions and the
// dispatcher. Private to the program.

#include <CLI/CLI.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zinq/cli/program.hpp"
#include "zinq/cli/program_context.hpp"

namespace zinq::cli {

// The hidden aliases: accepted in place of the command's name, shown nowhere.
struct CommandAlias {
  std::string_view alias;
  std::string_view name;
};
inline constexpr CommandAlias kHiddenAliases[] = {
    {"hosts", "host"}, {"gateways", "gateway"}, {"nodes", "node"}, {"tasks", "task"},
    {"workspaces", "workspace"}};

class CommandTree {
 public:
  // With `only`, the grammar of that command alone is built; the others get their name and
  // about, which is all the top-level help shows (an empty name builds none). The start of a
  // one-command line then does not pay for every group's options and help texts.
  explicit CommandTree(bool long_help, std::optional<std::string_view> only = std::nullopt);
  CommandTree(const CommandTree&) = delete;
  CommandTree& operator=(const CommandTree&) = delete;

  struct Entry {
    std::string name;
    CLI::App* node = nullptr;
    bool group = false;
    std::optional<CommandArm> arm;
    bool takes_target = false;
    bool runs_locally = true;
  };

  CLI::App app;
  GlobalOptions globals;
  std::vector<Entry> commands;  // the nineteen, in the order of the help
  // The words after a command this build has no grammar for.
  std::vector<std::string> unbuilt_args;
};

// Whether the tree being built shows long help texts (set while a CommandTree is constructed).
[[nodiscard]] bool building_long_help();

// The built-in plug-ins (the rest come from the seams).
[[nodiscard]] CommandPlugin version_command_plugin();
[[nodiscard]] CommandPlugin completions_command_plugin();
[[nodiscard]] CommandPlugin install_command_plugin();
[[nodiscard]] CommandPlugin upgrade_command_plugin();
[[nodiscard]] CommandPlugin format_command_plugin();
[[nodiscard]] CommandPlugin logoff_command_plugin();
[[nodiscard]] CommandPlugin login_command_plugin();
[[nodiscard]] CommandPlugin client_command_plugin();
[[nodiscard]] CommandPlugin workspace_command_plugin();
[[nodiscard]] CommandPlugin bench_command_plugin();
// service_groups.cpp
[[nodiscard]] CommandPlugin gateway_command_plugin();
[[nodiscard]] CommandPlugin custody_command_plugin();
[[nodiscard]] CommandPlugin host_command_plugin();
[[nodiscard]] CommandPlugin node_command_plugin();
[[nodiscard]] CommandPlugin task_command_plugin();     // src/task
[[nodiscard]] CommandPlugin journal_command_plugin();  // src/journal

// The answer of a command whose body this build does not have.
[[nodiscard]] std::string not_built_text(std::string_view command);

// Option checks whose message is the reference parser's own error; `description` is the
// validator's name in help (none by default).
[[nodiscard]] CLI::Validator workspace_ref_check(std::string description = "");
[[nodiscard]] CLI::Validator branch_ref_check(std::string description = "");

}  // namespace zinq::cli
