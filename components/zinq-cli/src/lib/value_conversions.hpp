#pragma once
// The value conversions of the command groups' arguments, and the adaptor that runs one inside
// the command-line parser (CLI11): a value the conversion refuses is the parser's invalid-value
// error, "invalid value '{text}' for '{VALUE NAME}': {reason}", before any body runs. After the
// parse the groups take the converted values back out of the parsed options with the same
// conversion, which can no longer fail. Private to the program.

#include <CLI/CLI.hpp>

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "zinq/cli/client_command.hpp"
#include "zinq/cli/workspace_values.hpp"
#include "zinq/client_quic/result_lines.hpp"
#include "zinq/core/branch_id.hpp"
#include "zinq/core/did_key.hpp"
#include "zinq/core/name.hpp"
#include "zinq/core/node_id.hpp"
#include "zinq/core/node_ref.hpp"
#include "zinq/core/workspace_id.hpp"
#include "zinq/core/workspace_ref.hpp"

namespace zinq::cli {

// A converted value, or the reason the text was refused.
template <class T>
using Converted = std::expected<T, std::string>;

template <class T>
using Conversion = Converted<T> (*)(std::string_view);

// --- Unsigned integers ---------------------------------------------------------------------

// ASCII digits after at most one leading "+": no other sign, no spaces, no unit, at most `max`.
// Reasons: "cannot parse an integer from an empty text", "invalid digit found in '{text}'",
// "number too large: at most {max}".
[[nodiscard]] Converted<std::uint64_t> convert_unsigned(std::string_view text, std::uint64_t max);
[[nodiscard]] Converted<std::uint64_t> convert_u64(std::string_view text);
[[nodiscard]] Converted<std::uint32_t> convert_u32(std::string_view text);
[[nodiscard]] Converted<std::uint16_t> convert_u16(std::string_view text);
[[nodiscard]] Converted<std::uint8_t> convert_u8(std::string_view text);

// --- References and names ------------------------------------------------------------------

// The workspace reference parser; fails only on a workspace URN prefix without a valid id.
[[nodiscard]] Converted<core::WorkspaceRef> convert_workspace_ref(std::string_view text);
// The text as typed with what the reference parser made of it (the bodies resolve the text).
[[nodiscard]] Converted<WorkspaceArg> convert_workspace_arg(std::string_view text);
// A text whose first 16 bytes are exactly "urn:zinq:branch:" is a branch id, with no fall-back
// to a name when it is not one; any other text (also the prefix in capitals) is a branch name
// after ASCII lower-casing.
[[nodiscard]] Converted<core::BranchRef> convert_branch_ref(std::string_view text);
// ASCII upper-case letters lower-cased, then the branch name's own checks: Feature/X is
// feature/x.
[[nodiscard]] Converted<core::BranchName> convert_branch_name(std::string_view text);
// One of the six node reference forms; fails only on a malformed did:key or 64-digit key.
[[nodiscard]] Converted<core::NodeRef> convert_node_ref(std::string_view text);
// A full workspace id ("urn:zinq:workspace:<uuid>" and the other kinds); no name, no short id.
[[nodiscard]] Converted<core::WorkspaceId> convert_workspace_id(std::string_view text);

// A node id as its "did:key:" form or as 64 hexadecimal digits (core::parse_node_id_text).
[[nodiscard]] Converted<core::NodeId> convert_node_id(std::string_view text);
// A "did:key:" identity (core::parse_did_key).
[[nodiscard]] Converted<core::DidKey> convert_did_key(std::string_view text);

// --- Value sets (matched exactly: case matters, no abbreviation) ---------------------------

// "always-loaded" or "on-demand"; the reason lists both.
[[nodiscard]] Converted<RetentionPolicyArg> convert_retention_policy(std::string_view text);
// "json" or "tsv"; the reason lists both.
[[nodiscard]] Converted<client_quic::OutputFormat> convert_output_format(std::string_view text);
// The command-line value and its help: ("json", "SPARQL Results JSON"), ("tsv", ...).
[[nodiscard]] PossibleValue output_format_possible_value(client_quic::OutputFormat format);

// --- The parser adaptor --------------------------------------------------------------------

// The invalid-value text of a refused value: "invalid value '{text}' for '{value_name}':
// {reason}". `value_name` is the option's value name as help shows it ("<IDLE_TTL>").
[[nodiscard]] std::string invalid_value_text(std::string_view text, std::string_view value_name,
                                             std::string_view reason);

// The value name help shows for `option`: its type name ("<IDLE_TTL>"), or for a positional
// named by its value name, that name in angle brackets ("<WORKSPACE>").
[[nodiscard]] std::string value_name_of(const CLI::Option& option);

// A check that runs `convert` on every value of the option while the line is parsed; a refusal
// becomes the parser's invalid-value error for the option (its value name read from `option`
// when the check runs, see value_name_of). The check has no description of its own in help.
template <class T>
[[nodiscard]] CLI::Validator conversion_check(const CLI::Option* option, Conversion<T> convert) {
  return CLI::Validator(
      [option, convert](std::string& text) -> std::string {
        auto converted = convert(text);
        if (converted) return std::string();
        return invalid_value_text(text, value_name_of(*option), converted.error());
      },
      "");
}

// Adds the conversion's check to `option` and returns it.
template <class T>
CLI::Option* converted(CLI::Option* option, Conversion<T> convert) {
  option->check(conversion_check<T>(option, convert));
  return option;
}

// The option's value after a successful parse: the typed text, else the registered default
// text, converted. None when neither is there.
[[nodiscard]] std::optional<std::string> option_text(const CLI::Option& option);

template <class T>
[[nodiscard]] std::optional<T> converted_value(const CLI::Option& option, Conversion<T> convert) {
  auto text = option_text(option);
  if (!text) return std::nullopt;
  auto value = convert(*text);
  if (!value) return std::nullopt;
  return *std::move(value);
}

}  // namespace zinq::cli
