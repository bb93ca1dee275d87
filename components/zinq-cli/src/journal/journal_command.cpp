// The `journal` group's grammar and its parsed value.

#include <CLI/CLI.hpp>

#include "lib/value_conversions.hpp"
#include "program/command_tree.hpp"
#include "program/group_args.hpp"
#include "zinq/cli/journal_command.hpp"

namespace zinq::cli {
void journal_command_args(CLI::App& journal) {
  auto* show = journal.add_subcommand(
      "show", pick_help("Show recent journal entries",
                        "Show recent journal entries.\n\nDisplays the append-only activity event "
                        "stream from the connected node. Use `--follow` for a continuously "
                        "scrolling live view."));
  // The default is given as text for the help output; the same constant is the fallback when the
  // matches are read, so the two cannot drift apart.
  converted(group_args::add_text(*show, "-n,--limit", "LIMIT",
                                 "Maximum number of entries to display")
                ->default_str(std::to_string(kDefaultJournalLimit)),
            convert_u64);
  // A repeated --follow is a parse error instead of being counted or merged.
  group_args::add_flag(*show, "-f,--follow", "Keep streaming new entries as they arrive")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  group_args::add_text(*show, "--workspace", "WORKSPACE", "Filter by workspace ID");
}

JournalCommand journal_command_from_matches(const CLI::App& journal) {
  JournalCommand::Show show;
  const CLI::App* sub = journal.get_subcommand("show");
  if (sub == nullptr) return {show};
  if (const CLI::Option* limit = sub->get_option_no_throw("--limit")) {
    show.limit = converted_value(*limit, convert_u64).value_or(kDefaultJournalLimit);
  }
  show.follow = group_args::flag(*sub, "--follow");
  show.workspace = group_args::text(*sub, "--workspace");
  return {show};
}

CommandPlugin journal_command_plugin() {
  return {[](CLI::App& node) -> CommandArm {
            // Arguments are declared when the tree is built, but the matches are read only when
            // the arm runs, after parsing. The arm keeps a bare pointer to the node, so the
            // command tree must outlive it.
            journal_command_args(node);
            CLI::App* group = &node;
            return [group](const ArmCall& call) -> asio::awaitable<Outcome> {
              JournalCommand command = journal_command_from_matches(*group);
              // `call` is held by reference across the await, so the caller must keep it and its
              // target alive until the coroutine ends.
              auto run = run_journal(std::move(command), *call.target, call.context);
              co_return co_await std::move(run);
            };
          },
          true, false};
}

}  // namespace zinq::cli
