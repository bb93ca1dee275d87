#pragma once
// The grammar of the `client` group: query, explain, update, import and branch (list, create,
// delete), declared into the group's parser node, and the parsed line turned back into a
// `ClientCommand`. Private to the program.

#include <CLI/CLI.hpp>

#include <expected>
#include <string>

#include "zinq/cli/client_command.hpp"

namespace zinq::cli {

// Adds the subcommands, in the order of the group's help, with their arguments and help texts
// (the long texts when the tree is built for `--help`).
void client_command_args(CLI::App& group);

// The chosen subcommand with its converted values; an error text only when the line carries no
// subcommand or one the grammar does not have (the parser has refused such lines already).
[[nodiscard]] std::expected<ClientCommand, std::string> client_command_from_matches(
    const CLI::App& group);

}  // namespace zinq::cli
