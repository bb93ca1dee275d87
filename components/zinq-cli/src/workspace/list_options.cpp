// The options of `workspace list`: grammar and conversion from the parsed command line.

#include <CLI/CLI.hpp>

#include <charconv>
#include <limits>

#include "zinq/cli/program_context.hpp"
#include "zinq/cli/workspace_list.hpp"

namespace zinq::cli {
namespace {

// CLI11 takes a description only by const reference (another argument is a variable to fill).
CLI::Option* list_option(CLI::App& app, const std::string& name, const std::string& help) {
  return app.add_option(name, help);
}
CLI::Option* list_flag(CLI::App& app, const std::string& name, const std::string& help) {
  return app.add_flag(name, help);
}

// Decimal digits after at most one "+", within `max`.
std::expected<std::uint64_t, std::string> parse_list_bounded(std::string_view text,
                                                             std::uint64_t max) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t value = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  if (digits.empty() || ptr != end || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return std::unexpected("invalid digit found in string");
  }
  if (ec == std::errc::result_out_of_range || value > max) {
    return std::unexpected(std::string(text) + " is not in 0..=" + std::to_string(max));
  }
  return value;
}

CLI::Validator list_bounded_check(std::uint64_t max) {
  return CLI::Validator(
      [max](std::string& text) -> std::string {
        auto value = parse_list_bounded(text, max);
        return value ? std::string() : value.error();
      },
      "");
}

CLI::Validator list_did_check() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        auto did = core::parse_did_key(text);
        return did ? std::string() : did.error().to_string();
      },
      "");
}

CLI::Validator list_node_id_check() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        auto id = core::parse_node_id_text(text);
        return id ? std::string() : id.error().to_string();
      },
      "");
}

CLI::Validator list_workspace_id_check() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        auto id = core::parse_workspace_id(text);
        return id ? std::string() : id.error().to_string();
      },
      "");
}

CLI::Validator list_kind_check() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (parse_workspace_kind_arg(text)) return {};
        return "invalid value '" + text +
               "' (possible values: workspace, wallet, system, host-root, derived)";
      },
      "");
}

CLI::Option* list_once(CLI::Option* option) {
  return option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

// The value of an option given once (validated by the parser), or none.
const std::string* list_value(const CLI::App& list, const char* name) {
  const CLI::Option* option = list.get_option_no_throw(name);
  if (option == nullptr || option->count() == 0 || option->results().empty()) return nullptr;
  return &option->results().front();
}

bool list_flag(const CLI::App& list, const char* name) {
  const CLI::Option* option = list.get_option_no_throw(name);
  return option != nullptr && option->count() > 0;
}

}  // namespace

void workspace_list_options_args(CLI::App& list) {
  list_once(list_flag(list, "--local", pick_help("Query only the connected node",
                                          "Query only the connected node.\n\nBy default, "
                                          "`workspace list` searches the graph.")));
  list_once(list_option(list, "--kind", pick_help("Filter by workspace kind",
                                           "Filter by workspace kind.\n\nDefaults to "
                                           "`workspace`, matching the historical behavior of "
                                           "`zinq workspace list`.")))
      ->type_name("<KIND>")
      ->check(list_kind_check());
  list_once(list_option(list, "--name", "Filter by workspace name prefix (case-insensitive)"))
      ->type_name("<NAME>");
  list_once(list_flag(list, "--public", "Only return publicly visible workspaces"));
  list_once(list_option(list, "--min-pages", "Minimum page count"))
      ->type_name("<MIN_PAGES>")
      ->check(list_bounded_check(std::numeric_limits<std::uint64_t>::max()));
  list_once(list_option(list, "--owner", "Filter by owner DID"))
      ->type_name("<OWNER>")
      ->check(list_did_check());
  list_once(list_option(list, "--hosted-on", "Filter by hosting node DID"))
      ->type_name("<HOSTED_ON>")
      ->check(list_node_id_check());
  list_once(list_option(list, "--member", "Filter by member DID"))
      ->type_name("<MEMBER>")
      ->check(list_did_check());
  list_once(list_option(list, "--mounted-in", "Filter by parent workspace ID"))
      ->type_name("<MOUNTED_IN>")
      ->check(list_workspace_id_check());
  list_once(list_flag(list, "--mine", "Show workspaces where the current user is owner or member"));
  list_once(list_flag(list, "--owned", "Show workspaces owned by the current user"));
  list_once(list_option(list, "--ttl", "Hop limit for graph discovery"))
      ->type_name("<TTL>")
      ->check(list_bounded_check(std::numeric_limits<std::uint8_t>::max()));
  list_once(list_option(list, "--max-results", "Maximum result count for graph discovery"))
      ->type_name("<MAX_RESULTS>")
      ->check(list_bounded_check(std::numeric_limits<std::uint16_t>::max()));
}

WorkspaceListOptions workspace_list_options_from_matches(const CLI::App& list) {
  // Every value passed its check while the line was parsed; a value that fails here anyway
  // is left out rather than guessed.
  WorkspaceListOptions out;
  out.local = list_flag(list, "--local");
  if (const auto* v = list_value(list, "--kind")) out.kind = parse_workspace_kind_arg(*v);
  if (const auto* v = list_value(list, "--name")) out.name = *v;
  out.public_only = list_flag(list, "--public");
  if (const auto* v = list_value(list, "--min-pages")) {
    const auto n = parse_list_bounded(*v, std::numeric_limits<std::uint64_t>::max());
    if (n) out.min_pages = *n;
  }
  if (const auto* v = list_value(list, "--owner")) {
    if (auto did = core::parse_did_key(*v)) out.owner = std::move(*did);
  }
  if (const auto* v = list_value(list, "--hosted-on")) {
    if (auto id = core::parse_node_id_text(*v)) out.hosted_on = std::move(*id);
  }
  if (const auto* v = list_value(list, "--member")) {
    if (auto did = core::parse_did_key(*v)) out.member = std::move(*did);
  }
  if (const auto* v = list_value(list, "--mounted-in")) {
    if (auto id = core::parse_workspace_id(*v)) out.mounted_in = std::move(*id);
  }
  out.mine = list_flag(list, "--mine");
  out.owned = list_flag(list, "--owned");
  if (const auto* v = list_value(list, "--ttl")) {
    if (auto n = parse_list_bounded(*v, std::numeric_limits<std::uint8_t>::max())) {
      out.ttl = static_cast<std::uint8_t>(*n);
    }
  }
  if (const auto* v = list_value(list, "--max-results")) {
    if (auto n = parse_list_bounded(*v, std::numeric_limits<std::uint16_t>::max())) {
      out.max_results = static_cast<std::uint16_t>(*n);
    }
  }
  return out;
}

}  // namespace zinq::cli
