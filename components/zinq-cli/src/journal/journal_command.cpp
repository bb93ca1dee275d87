// The `journal` group's grammar and its parsed value.

#include <CLI/CLI.hpp>

#include "lib/value_conversions.hpp"
#include "program/command_tree.hpp"
#include "zinq/cli/journal_command.hpp"

namespace zinq::cli {
namespace {

// CLI11 takes a description only by const reference (another argument is a variable to fill).
CLI::Option* journal_option(CLI::App& app, const std::string& name, const std::string& help) {
  return app.add_option(name, help);
}
CLI::Option* journal_flag(CLI::App& app, const std::string& name, const std::string& help) {
  return app.add_flag(name, help);
}

}  // namespace

void journal_command_args(CLI::App& journal) {
  auto* show = journal.add_subcommand(
      "show", pick_help("Show recent journal entries",
                        "Show recent journal entries.\n\nDisplays the append-only activity event "
                        "stream from the connected node. Use `--follow` for a continuously "
                        "scrolling live view."));
  converted(journal_option(*show, "-n,--limit", "Maximum number of entries to display")
                ->type_name("<LIMIT>")
                ->default_str(std::to_string(kDefaultJournalLimit)),
            convert_u64);
  journal_flag(*show, "-f,--follow", "Keep streaming new entries as they arrive")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  journal_option(*show, "--workspace", "Filter by workspace ID")->type_name("<WORKSPACE>");
}

JournalCommand journal_command_from_matches(const CLI::App& journal) {
  JournalCommand::Show show;
  const CLI::App* sub = journal.get_subcommand("show");
  if (sub == nullptr) return {show};
  if (const CLI::Option* limit = sub->get_option_no_throw("--limit")) {
    show.limit = converted_value(*limit, convert_u64).value_or(kDefaultJournalLimit);
  }
  const CLI::Option* follow = sub->get_option_no_throw("--follow");
  show.follow = follow != nullptr && follow->count() > 0;
  if (const CLI::Option* workspace = sub->get_option_no_throw("--workspace");
      workspace != nullptr && workspace->count() > 0 && !workspace->results().empty()) {
    show.workspace = workspace->results().front();
  }
  return {show};
}

CommandPlugin journal_command_plugin() {
  return {[](CLI::App& node) -> CommandArm {
            journal_command_args(node);
            return [](const ArmCall&) -> asio::awaitable<Outcome> {
              // The journal's body is not in this build yet.
              co_return std::unexpected(not_built_text("journal show"));
            };
          },
          true, false};
}

}  // namespace zinq::cli
