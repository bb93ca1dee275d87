#include "program/group_args.hpp"

#include <algorithm>

#include "lib/value_conversions.hpp"

namespace zinq::cli::group_args {
namespace {

CLI::Option* finish(CLI::Option* option, std::string_view value_name, std::string_view group) {
  if (!value_name.empty()) option->type_name("<" + std::string(value_name) + ">");
  option->group(std::string(group));
  return option;
}

const CLI::Option& option_of(const CLI::App& sub, const std::string& name) {
  return *sub.get_option(name);  // throws the parser's OptionNotFound for an undeclared name
}

}  // namespace

CLI::Option* add_flag(CLI::App& sub, const std::string& names, std::string_view help,
                      std::string_view group) {
  return finish(sub.add_flag(names)->description(std::string(help)), {}, group);
}

CLI::Option* add_text(CLI::App& sub, const std::string& name, std::string_view value_name,
                      std::string_view help, std::string_view group) {
  return finish(sub.add_option(name)->description(std::string(help)), value_name, group);
}

CLI::Option* add_unsigned(CLI::App& sub, const std::string& name, std::string_view value_name,
                          std::string_view help, std::string_view group) {
  return converted(add_text(sub, name, value_name, help, group), convert_u64);
}

CLI::Option* add_workspace_id(CLI::App& sub, const std::string& name,
                              std::string_view value_name, std::string_view help,
                              std::string_view group) {
  return converted(add_text(sub, name, value_name, help, group), convert_workspace_id);
}

CLI::Option* add_node_ref(CLI::App& sub, const std::string& name, std::string_view value_name,
                          std::string_view help, std::string_view group) {
  return converted(add_text(sub, name, value_name, help, group), convert_node_ref);
}

const CLI::App& matched_subcommand(const CLI::App& group,
                                   std::span<const std::string_view> names) {
  const auto chosen = group.get_subcommands();
  if (chosen.empty()) throw CLI::RequiredError("a subcommand");
  const CLI::App& sub = *chosen.front();
  if (std::find(names.begin(), names.end(), sub.get_name()) == names.end()) {
    throw CLI::ExtrasError(group.get_name(), {sub.get_name()});
  }
  return sub;
}

bool flag(const CLI::App& sub, const std::string& name) { return option_of(sub, name).count() > 0; }

std::optional<std::string> text(const CLI::App& sub, const std::string& name) {
  return option_text(option_of(sub, name));
}

std::optional<std::uint64_t> unsigned_value(const CLI::App& sub, const std::string& name) {
  return converted_value(option_of(sub, name), convert_u64);
}

core::WorkspaceId workspace_id(const CLI::App& sub, const std::string& name) {
  return converted_value(option_of(sub, name), convert_workspace_id).value();
}

core::NodeRef node_ref(const CLI::App& sub, const std::string& name) {
  return converted_value(option_of(sub, name), convert_node_ref).value();
}

}  // namespace zinq::cli::group_args
