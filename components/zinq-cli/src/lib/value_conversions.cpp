/*
 * Converts the raw texts of command-line options into typed values, giving either the value or a
 * message for the user. The integer converters share one digit loop bounded by the target type's
 * maximum, and the identifier converters hand the text to the core parsers and turn their errors
 * into strings. Choice values are matched against a fixed list, which also supplies the error
 * message. The last functions build the wording of an invalid-value error and read an option's
 * name and effective text.
 */
#include "lib/value_conversions.hpp"

#include <utf8proc.h>

#include "zinq/core/utf8_error.hpp"

namespace zinq::cli {
namespace {

// The offset of the first ill-formed UTF-8 sequence, if any (the shell hands over raw bytes).
std::optional<std::size_t> conversions_invalid_utf8_offset(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    utf8proc_int32_t code_point = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                                    static_cast<utf8proc_ssize_t>(text.size() - pos), &code_point);
    // A negative result marks an ill-formed or cut-off sequence. Stopping at zero as well keeps
    // the loop from standing still.
    if (n <= 0) return pos;
    pos += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

}  // namespace

// Accepts one leading '+' and then only decimal digits, up to and including `max`: "+7" gives 7,
// while "-1" and "++7" are refused for an invalid digit and "+" counts as empty.
Converted<std::uint64_t> convert_unsigned(std::string_view text, std::uint64_t max) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected("cannot parse an integer from an empty text");
  std::uint64_t value = 0;
  bool too_large = false;
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      return std::unexpected("invalid digit found in '" + std::string(text) + "'");
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Every digit is still checked after an overflow, so "99999999999999999999x" is refused for
    // its letter, as a text that is no number at all.
    if (value > (max - digit) / 10) too_large = true;
    // The test above divides instead of multiplying, so it cannot overflow itself. With max 255,
    // "255" passes since 25 <= (255 - 5) / 10 = 25, and "256" fails since 25 > (255 - 6) / 10 =
    // 24.
    if (!too_large) value = value * 10 + digit;
  }
  if (too_large) return std::unexpected("number too large: at most " + std::to_string(max));
  return value;
}

namespace {

template <class T>
Converted<T> conversions_convert_to(std::string_view text) {
  auto value = convert_unsigned(text, std::numeric_limits<T>::max());
  if (!value) return std::unexpected(std::move(value).error());
  // The cast loses nothing, because the value was already held to T's maximum.
  return static_cast<T>(*value);
}

}  // namespace

Converted<std::uint64_t> convert_u64(std::string_view text) {
  return conversions_convert_to<std::uint64_t>(text);
}
Converted<std::uint32_t> convert_u32(std::string_view text) {
  return conversions_convert_to<std::uint32_t>(text);
}
Converted<std::uint16_t> convert_u16(std::string_view text) {
  return conversions_convert_to<std::uint16_t>(text);
}
Converted<std::uint8_t> convert_u8(std::string_view text) {
  return conversions_convert_to<std::uint8_t>(text);
}

Converted<core::WorkspaceRef> convert_workspace_ref(std::string_view text) {
  // Checked before parsing, so ill-formed bytes are reported with their offset and the parser only
  // sees well-formed text.
  if (auto offset = conversions_invalid_utf8_offset(text)) {
    return std::unexpected(core::Utf8Error{*offset}.to_string());
  }
  auto parsed = core::parse_workspace_ref(text);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  return *std::move(parsed);
}

Converted<WorkspaceArg> convert_workspace_arg(std::string_view text) {
  auto parsed = convert_workspace_ref(text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  // Keeps the text as typed beside the parsed reference.
  return WorkspaceArg{std::string(text), *std::move(parsed)};
}

Converted<core::BranchRef> convert_branch_ref(std::string_view text) {
  // The prefix is compared byte for byte: "URN:ZINQ:BRANCH:..." goes on as a name.
  if (text.size() >= core::kBranchIdPrefix.size() && text.starts_with(core::kBranchIdPrefix)) {
    // A text with the id prefix is committed to being an id: if it does not parse, that error is
    // returned and it is not tried as a name.
    auto id = core::parse_branch_id(text);
    if (!id) return std::unexpected(id.error().to_string());
    return core::BranchRef{*std::move(id)};
  }
  auto name = convert_branch_name(text);
  if (!name) return std::unexpected(std::move(name).error());
  return core::BranchRef{*std::move(name)};
}

Converted<core::BranchName> convert_branch_name(std::string_view text) {
  auto name = core::branch_name_from_text(text);
  if (!name) return std::unexpected(name.error().to_string());
  return *std::move(name);
}

Converted<core::NodeRef> convert_node_ref(std::string_view text) {
  auto parsed = core::parse_node_ref(text);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  return *std::move(parsed);
}

Converted<core::NodeId> convert_node_id(std::string_view text) {
  auto parsed = core::parse_node_id_text(text);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  return *std::move(parsed);
}

Converted<core::DidKey> convert_did_key(std::string_view text) {
  auto parsed = core::parse_did_key(text);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  return *std::move(parsed);
}

Converted<core::WorkspaceId> convert_workspace_id(std::string_view text) {
  auto parsed = core::parse_workspace_id(text);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  return *std::move(parsed);
}

// The list of accepted values is built only on failure, from the same table of arguments, so a new
// policy there appears in the message too.
Converted<RetentionPolicyArg> convert_retention_policy(std::string_view text) {
  if (auto arg = parse_retention_policy_arg(text)) return *arg;
  std::string values;
  for (const auto arg : kRetentionPolicyArgs) {
    values += values.empty() ? "" : ", ";
    values += retention_policy_possible_value(arg).value;
  }
  return std::unexpected("possible values: " + values);
}

PossibleValue output_format_possible_value(client_quic::OutputFormat format) {
  switch (format) {
    case client_quic::OutputFormat::Json:
      return {"json", "SPARQL Results JSON"};
    case client_quic::OutputFormat::Tsv:
      return {"tsv", "Tab-separated values"};
  }
  // Reached only by a value outside the enumerators, which is described as JSON.
  return {"json", "SPARQL Results JSON"};
}

Converted<client_quic::OutputFormat> convert_output_format(std::string_view text) {
  constexpr client_quic::OutputFormat kFormats[] = {client_quic::OutputFormat::Json,
                                                    client_quic::OutputFormat::Tsv};
  // The list grows while the formats are tried, so it is complete exactly when none has matched.
  // The match is case-sensitive: "JSON" is refused.
  std::string values;
  for (const auto format : kFormats) {
    if (output_format_possible_value(format).value == text) return format;
    values += values.empty() ? "" : ", ";
    values += output_format_possible_value(format).value;
  }
  return std::unexpected("possible values: " + values);
}

std::string invalid_value_text(std::string_view text, std::string_view value_name,
                               std::string_view reason) {
  return "invalid value '" + std::string(text) + "' for '" + std::string(value_name) +
         "': " + std::string(reason);
}

// Prefers the type name set on the option, such as "LIMIT", and otherwise puts the option's own
// name in angle brackets.
std::string value_name_of(const CLI::Option& option) {
  if (!option.get_type_name().empty()) return option.get_type_name();
  return "<" + option.get_name() + ">";
}

// What the user gave wins over the default, and only the first of several results is used. An
// empty default counts as no default, so the result is nullopt.
std::optional<std::string> option_text(const CLI::Option& option) {
  if (!option.results().empty()) return option.results().front();
  if (!option.get_default_str().empty()) return option.get_default_str();
  return std::nullopt;
}

}  // namespace zinq::cli
