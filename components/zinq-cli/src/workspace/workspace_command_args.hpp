#pragma once
// The grammar of the `workspace` group: its nineteen subcommands declared into the group's
// parser node, and the parsed line turned back into a `WorkspaceCommand`. Private to the
// program.

#include <CLI/CLI.hpp>

#include <expected>
#include <string>

#include "zinq/cli/workspace_command.hpp"

namespace zinq::cli {

// Adds the subcommands, in the order of the group's help, with their arguments and help texts
// (the long texts when the tree is built for `--help`).
void workspace_command_args(CLI::App& group);

// The chosen subcommand with its converted values; an error text only when the line carries no
// subcommand or one the grammar does not have (the parser has refused such lines already).
[[nodiscard]] std::expected<WorkspaceCommand, std::string> workspace_command_from_matches(
    const CLI::App& group);

// The hook of `workspace list`: the listing's own options are declared into `list` here, and
// read back from it. Until the listing's options land the record is empty and `list` takes no
// arguments.
void workspace_list_options_hook(CLI::App& list);
[[nodiscard]] WorkspaceListOptions workspace_list_options_from_hook(const CLI::App& list);

}  // namespace zinq::cli
