/*
 * Declares CLI11 options that bind no variable and reads their values back after the parse. Each
 * typed adder puts a converter on the plain text or positional adder, and the matching reader
 * passes that same converter again, so the two sides of a pair must change together. The readers
 * find an option by its name in the subcommand, so declaration and reading must spell it alike.
 */
#include "program/group_args.hpp"

#include <algorithm>

#include "lib/value_conversions.hpp"

namespace zinq::cli::group_args {

CLI::Option* add_flag(CLI::App& sub, const std::string& names, std::string_view help) {
  return sub.add_flag(names)->description(std::string(help));
}

CLI::Option* add_text(CLI::App& sub, const std::string& name, std::string_view value_name,
                      std::string_view help) {
  // The brackets are added here, so callers pass the bare name: "NODE" is shown as "<NODE>".
  return sub.add_option(name)
      ->description(std::string(help))
      ->type_name("<" + std::string(value_name) + ">");
}

CLI::Option* add_positional(CLI::App& sub, const std::string& value_name, std::string_view help) {
  return sub.add_option(value_name)->description(std::string(help))->required();
}

CLI::Option* add_unsigned(CLI::App& sub, const std::string& name, std::string_view value_name,
                          std::string_view help) {
  return converted(add_text(sub, name, value_name, help), convert_u64);
}

CLI::Option* add_workspace_id(CLI::App& sub, const std::string& name,
                              std::string_view value_name, std::string_view help) {
  return converted(add_text(sub, name, value_name, help), convert_workspace_id);
}

CLI::Option* add_node_ref_positional(CLI::App& sub, const std::string& value_name,
                                     std::string_view help) {
  return converted(add_positional(sub, value_name, help), convert_node_ref);
}

std::expected<const CLI::App*, std::string> matched_subcommand(
    const CLI::App& group, std::span<const std::string_view> names) {
  // Called without a filter, CLI11 returns the subcommands that were parsed, not those declared.
  // Only the first is looked at.
  const auto chosen = group.get_subcommands();
  if (chosen.empty()) return std::unexpected("a subcommand is required but one was not provided");
  const CLI::App* sub = chosen.front();
  if (std::find(names.begin(), names.end(), sub->get_name()) == names.end()) {
    return std::unexpected("unrecognized subcommand '" + sub->get_name() + "'");
  }
  return sub;
}

bool flag(const CLI::App& sub, const std::string& name) {
  // get_option throws for a name this subcommand never declared, here and in the readers below. A
  // repeated flag counts above one and still reads as true.
  return sub.get_option(name)->count() > 0;
}

std::optional<std::string> text(const CLI::App& sub, const std::string& name) {
  return option_text(*sub.get_option(name));
}

std::optional<std::uint64_t> unsigned_value(const CLI::App& sub, const std::string& name) {
  return converted_value(*sub.get_option(name), convert_u64);
}

core::WorkspaceId workspace_id(const CLI::App& sub, const std::string& name) {
  // value() throws when there is no value, so read only an option that is required or known to be
  // given; unsigned_value hands the optional back instead.
  return converted_value(*sub.get_option(name), convert_workspace_id).value();
}

core::NodeRef node_ref(const CLI::App& sub, const std::string& name) {
  return converted_value(*sub.get_option(name), convert_node_ref).value();
}

}  // namespace zinq::cli::group_args
