#pragma once
// The grammar of the `node` group: its subcommands declared into the group's parser node, and
// the parsed line turned back into a `NodeCommand`. Private to the program.

#include <CLI/CLI.hpp>

#include <expected>
#include <string>

#include "zinq/cli/node_command.hpp"

namespace zinq::cli {

// Adds the {'gateway': 'six subcommands', 'custody': '`status`, `gc` and `offer`', 'host': 'ten subcommands', 'node': 'seven subcommands'}, in the order of the group's help, with their arguments and help texts
// (the long texts when the tree is built for `--help`).
void node_command_args(CLI::App& group);

// The chosen subcommand with its converted values; an error text only when the line carries no
// subcommand or one the grammar does not have (the parser has refused such lines already).
[[nodiscard]] std::expected<NodeCommand, std::string> node_command_from_matches(const CLI::App& group);

}  // namespace zinq::cli
