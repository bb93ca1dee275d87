#pragma once
// Declaring and reading the options of the host, node, gateway and custody groups. Every
// subcommand's options form an argument group named after its variant (its help heading); the
// group restricts nothing. Values are converted while the line is parsed, so a bad one is the
// parser's invalid-value error; after a successful parse the readers below cannot fail except on
// a name the declaration does not have (a programming error, thrown as the parser's own error).

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zinq/core/node_ref.hpp"
#include "zinq/core/workspace_id.hpp"

namespace zinq::cli::group_args {

// A flag ("--user" or "-f,--follow").
CLI::Option* add_flag(CLI::App& sub, const std::string& names, std::string_view help,
                      std::string_view group);
// An option or (a name without "-") a positional taking one text as typed, shown as <VALUE>.
CLI::Option* add_text(CLI::App& sub, const std::string& name, std::string_view value_name,
                      std::string_view help, std::string_view group);
// An unsigned 64-bit decimal: digits after at most one "+", no unit, range-checked.
CLI::Option* add_unsigned(CLI::App& sub, const std::string& name, std::string_view value_name,
                          std::string_view help, std::string_view group);
// A full workspace id URN ("urn:zinq:<kind>:<uuid>"); names and short ids are refused.
CLI::Option* add_workspace_id(CLI::App& sub, const std::string& name,
                              std::string_view value_name, std::string_view help,
                              std::string_view group);
// A node reference in any of its forms; a malformed did:key or 64-hex node id is refused.
CLI::Option* add_node_ref(CLI::App& sub, const std::string& name, std::string_view value_name,
                          std::string_view help, std::string_view group);

// The one subcommand of `group` that was matched; the parser's missing-subcommand error when
// none was, its unrecognised-subcommand error when it is not among `names`.
const CLI::App& matched_subcommand(const CLI::App& group, std::span<const std::string_view> names);

[[nodiscard]] bool flag(const CLI::App& sub, const std::string& name);
[[nodiscard]] std::optional<std::string> text(const CLI::App& sub, const std::string& name);
[[nodiscard]] std::optional<std::uint64_t> unsigned_value(const CLI::App& sub,
                                                          const std::string& name);
[[nodiscard]] core::WorkspaceId workspace_id(const CLI::App& sub, const std::string& name);
[[nodiscard]] core::NodeRef node_ref(const CLI::App& sub, const std::string& name);

}  // namespace zinq::cli::group_args
