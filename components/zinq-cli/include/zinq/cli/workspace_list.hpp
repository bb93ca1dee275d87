#pragma once
// `workspace list`: its options (the record, their grammar and their conversion from the parsed
// command line) and the compact JSON row through which `workspace list --json` and
// `wallet list --json` print one workspace.

#include <cstdint>
#include <string>

#include "zinq/cli/workspace_list_options.hpp"
#include "zinq/protocol/records/workspace.hpp"

namespace CLI {
class App;
}

namespace zinq::cli {

inline constexpr std::uint8_t kDefaultWorkspaceListTtl = 2;
inline constexpr std::uint16_t kDefaultWorkspaceListMaxResults = 500;

// Adds the thirteen options to the `list` subcommand. Values are converted while the line is
// parsed: one that does not convert (or an integer out of its range) is the parser's
// invalid-value error with the converter's text; each option may be given once.
void workspace_list_options_args(CLI::App& list);

// The options of a parsed `list` subcommand, read by their names.
[[nodiscard]] WorkspaceListOptions workspace_list_options_from_matches(const CLI::App& list);

// One workspace as one compact JSON object (no line feed): the keys in a fixed order, absent
// optional keys left out (never null), strings escaped per RFC 8259 (and DEL as \u007f, bytes
// that are not UTF-8 as U+FFFD), instants in RFC 3339 UTC with "Z". A profile carries no seed
// phrase, and the row has no place for one. Never fails.
[[nodiscard]] std::string workspace_row_serialize(const protocol::WorkspaceProfile& profile);
// The same, appended to `out`.
void append_workspace_row(std::string& out, const protocol::WorkspaceProfile& profile);

}  // namespace zinq::cli
