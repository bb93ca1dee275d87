#pragma once
// Declaring and reading the arguments of the gateway, custody, host and node groups. Values are
// converted while the line is parsed (lib/value_conversions.hpp), so a bad one is the parser's
// invalid-value error; after a successful parse the readers below cannot fail on a declared
// name.

#include <CLI/CLI.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zinq/core/node_ref.hpp"
#include "zinq/core/workspace_id.hpp"

namespace zinq::cli::group_args {

// A flag ("--user" or "-f,--follow").
CLI::Option* add_flag(CLI::App& sub, const std::string& names, std::string_view help);
// An option taking one text as typed, shown as <VALUE_NAME>.
CLI::Option* add_text(CLI::App& sub, const std::string& name, std::string_view value_name,
                      std::string_view help);
// A required positional named by its value name, its text as typed.
CLI::Option* add_positional(CLI::App& sub, const std::string& value_name, std::string_view help);
// An unsigned 64-bit decimal option: digits after at most one "+", no unit, range-checked.
CLI::Option* add_unsigned(CLI::App& sub, const std::string& name, std::string_view value_name,
                          std::string_view help);
// A full workspace id URN ("urn:zinq:<kind>:<uuid>"); names, short ids and bare UUIDs refused.
CLI::Option* add_workspace_id(CLI::App& sub, const std::string& name,
                              std::string_view value_name, std::string_view help);
// A required positional node reference in any of its forms; a malformed did:key or 64-digit
// node id is refused.
CLI::Option* add_node_ref_positional(CLI::App& sub, const std::string& value_name,
                                     std::string_view help);

// The one subcommand of `group` that was matched, when it is among `names`; otherwise the
// text of why not (the parser has refused such lines already).
[[nodiscard]] std::expected<const CLI::App*, std::string> matched_subcommand(
    const CLI::App& group, std::span<const std::string_view> names);

[[nodiscard]] bool flag(const CLI::App& sub, const std::string& name);
[[nodiscard]] std::optional<std::string> text(const CLI::App& sub, const std::string& name);
[[nodiscard]] std::optional<std::uint64_t> unsigned_value(const CLI::App& sub,
                                                          const std::string& name);
[[nodiscard]] core::WorkspaceId workspace_id(const CLI::App& sub, const std::string& name);
[[nodiscard]] core::NodeRef node_ref(const CLI::App& sub, const std::string& name);

}  // namespace zinq::cli::group_args
