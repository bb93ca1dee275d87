// The options of `workspace list`: grammar and conversion from the parsed command line, with
// the value conversions every group shares.

#include <CLI/CLI.hpp>

#include "lib/value_conversions.hpp"
#include "program/group_args.hpp"
#include "zinq/cli/program_context.hpp"
#include "zinq/cli/workspace_list.hpp"

namespace zinq::cli {
namespace {

// One of the command-line kinds, matched exactly.
Converted<WorkspaceKindArg> convert_list_kind(std::string_view text) {
  if (auto kind = parse_workspace_kind_arg(text)) return *kind;
  // This list is written by hand, so it has to follow whatever parse_workspace_kind_arg accepts.
  return std::unexpected(
      std::string("possible values: workspace, wallet, system, host-root, derived"));
}

// Each option may be given once.
CLI::Option* list_option(CLI::App& app, const std::string& name, const std::string& help,
                         std::string_view value_name) {
  // With the Throw policy a repeated option is a parse error, rather than the last value winning
  // or the values being collected.
  return group_args::add_text(app, name, value_name, help)
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}
CLI::Option* list_flag(CLI::App& app, const std::string& name, const std::string& help) {
  return group_args::add_flag(app, name, help)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

// Gives nullopt when the option was not typed, which keeps "not given" distinct from a given zero.
// The conversion runs on the option found by name after parsing.
template <class T>
std::optional<T> list_value(const CLI::App& list, const char* name, Conversion<T> convert) {
  // An unregistered name yields null here instead of an exception, so a misspelled name reads as
  // an option that was not given.
  const CLI::Option* option = list.get_option_no_throw(name);
  if (option == nullptr || option->count() == 0) return std::nullopt;
  return converted_value(*option, convert);
}

}  // namespace

// Every name registered here is read back by workspace_list_options_from_matches. A new or renamed
// option has to change in both places, and the converter given here has to be the one used there.
void workspace_list_options_args(CLI::App& list) {
  list_flag(list, "--local",
            pick_help("Query only the connected node",
                      "Query only the connected node.\n\nBy default, `workspace list` searches "
                      "the graph."));
  // The default in the help text is not set on the option: without `--kind` the field stays empty,
  // and applying the default is left to the code that uses the options.
  converted(list_option(list, "--kind",
                        pick_help("Filter by workspace kind",
                                  "Filter by workspace kind.\n\nDefaults to `workspace`, matching "
                                  "the historical behavior of `zinq workspace list`."),
                        "KIND"),
            convert_list_kind);
  list_option(list, "--name", "Filter by workspace name prefix (case-insensitive)", "NAME");
  list_flag(list, "--public", "Only return publicly visible workspaces");
  converted(list_option(list, "--min-pages", "Minimum page count", "MIN_PAGES"), convert_u64);
  converted(list_option(list, "--owner", "Filter by owner DID", "OWNER"), convert_did_key);
  converted(list_option(list, "--hosted-on", "Filter by hosting node DID", "HOSTED_ON"),
            convert_node_id);
  converted(list_option(list, "--member", "Filter by member DID", "MEMBER"), convert_did_key);
  converted(list_option(list, "--mounted-in", "Filter by parent workspace ID", "MOUNTED_IN"),
            convert_workspace_id);
  list_flag(list, "--mine", "Show workspaces where the current user is owner or member");
  list_flag(list, "--owned", "Show workspaces owned by the current user");
  // The value ends up in eight bits, so 255 is the largest hop limit that fits; the result count
  // below has sixteen bits and ends at 65535.
  converted(list_option(list, "--ttl", "Hop limit for graph discovery", "TTL"), convert_u8);
  converted(list_option(list, "--max-results", "Maximum result count for graph discovery",
                        "MAX_RESULTS"),
            convert_u16);
}

// Expects a command that workspace_list_options_args set up and that has been parsed. It copies
// values without checking combinations: `--mine` with `--owned` sets both fields, and
// list_workspaces decides what that means.
WorkspaceListOptions workspace_list_options_from_matches(const CLI::App& list) {
  WorkspaceListOptions out;
  out.local = group_args::flag(list, "--local");
  out.kind = list_value<WorkspaceKindArg>(list, "--kind", convert_list_kind);
  out.name = group_args::text(list, "--name");
  out.public_only = group_args::flag(list, "--public");
  out.min_pages = list_value<std::uint64_t>(list, "--min-pages", convert_u64);
  out.owner = list_value<core::DidKey>(list, "--owner", convert_did_key);
  out.hosted_on = list_value<core::NodeId>(list, "--hosted-on", convert_node_id);
  out.member = list_value<core::DidKey>(list, "--member", convert_did_key);
  out.mounted_in = list_value<core::WorkspaceId>(list, "--mounted-in", convert_workspace_id);
  out.mine = group_args::flag(list, "--mine");
  out.owned = group_args::flag(list, "--owned");
  // Both discovery limits stay empty when absent; list_across_graph fills in the defaults.
  out.ttl = list_value<std::uint8_t>(list, "--ttl", convert_u8);
  out.max_results = list_value<std::uint16_t>(list, "--max-results", convert_u16);
  return out;
}

}  // namespace zinq::cli
