// The `task` group's grammar and its parsed value.

#include <CLI/CLI.hpp>

#include "lib/value_conversions.hpp"
#include "program/command_tree.hpp"
#include "program/group_args.hpp"
#include "zinq/cli/task_command.hpp"

namespace zinq::cli {
namespace {

// Declares the list, status and cancel subcommands on a CLI11 group and turns the parsed group
// back into a TaskCommand value. task_command_plugin joins the two halves: its callback adds the
// grammar to the node, and the arm it returns reads that same CLI::App when a call arrives and
// passes the value to run_task. Option names are the only link between the halves, so a name
// changed in the grammar must change in task_command_from_matches too.
void add_task_id(CLI::App& sub, const char* help) {
  group_args::add_positional(sub, "id", help)->type_name("<ID>");
}

}  // namespace

void task_command_args(CLI::App& task) {
  auto* list = task.add_subcommand(
      "list", pick_help("List tasks on the connected node",
                        "List tasks on the connected node.\n\nShows active and recent tasks with "
                        "their ID, kind, status, and elapsed time. Use `--live` for a "
                        "continuously updating display."));
  group_args::add_text(*list, "--status", "STATUS",
                       "Filter by task status (e.g. running, done, failed)");
  group_args::add_text(*list, "--kind", "KIND", "Filter by task kind (e.g. `query`, `gsp_write`)");
  // default_str puts into the help the same constant that task_command_from_matches falls back to,
  // so the two cannot drift apart.
  converted(group_args::add_text(*list, "-n,--limit", "LIMIT", "Maximum number of tasks to display")
                ->default_str(std::to_string(kDefaultTaskListLimit)),
            convert_u64);
  // With the Throw policy a second `--live` on one command line is a parse error.
  group_args::add_flag(*list, "--live", "Keep the table open and refresh in real time")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  auto* status = task.add_subcommand(
      "status", pick_help("Show detailed status for a single task",
                          "Show detailed status for a single task.\n\nDisplays the full task "
                          "metadata including progress, phase, timestamps, and child tasks."));
  add_task_id(*status, "Task ID to query (URN or hex)");
  auto* cancel = task.add_subcommand(
      "cancel", pick_help("Cancel a running or queued task",
                          "Cancel a running or queued task.\n\nSends a cancellation request to "
                          "the node. The task transitions to the Cancelled state; child tasks "
                          "are also cancelled."));
  add_task_id(*cancel, "Task ID to cancel (URN or hex)");
}

// Status and cancel are taken only when they were parsed; everything else becomes a List, so a
// bare group lists tasks with the default limit. The group must have been built by
// task_command_args.
TaskCommand task_command_from_matches(const CLI::App& task) {
  if (const CLI::App* status = task.get_subcommand("status");
      status != nullptr && status->parsed()) {
    return {TaskCommand::Status{group_args::text_or_empty(*status, "id")}};
  }
  if (const CLI::App* cancel = task.get_subcommand("cancel");
      cancel != nullptr && cancel->parsed()) {
    return {TaskCommand::Cancel{group_args::text_or_empty(*cancel, "id")}};
  }
  TaskCommand::List list;
  if (const CLI::App* sub = task.get_subcommand("list"); sub != nullptr) {
    list.status = group_args::text(*sub, "--status");
    list.kind = group_args::text(*sub, "--kind");
    if (const CLI::Option* limit = sub->get_option_no_throw("--limit")) {
      list.limit = converted_value(*limit, convert_u64).value_or(kDefaultTaskListLimit);
    }
    list.live = group_args::flag(*sub, "--live");
  }
  return {std::move(list)};
}

CommandPlugin task_command_plugin() {
  return {[](CLI::App& node) -> CommandArm {
            task_command_args(node);
            CLI::App* group = &node;
            // The closure keeps a bare pointer, so the CLI::App must outlive the arm. An asio
            // awaitable starts lazily: the closure and `call` must still be alive when the
            // coroutine first runs.
            return [group](const ArmCall& call) -> asio::awaitable<Outcome> {
              TaskCommand command = task_command_from_matches(*group);
              auto run = run_task(std::move(command), *call.target, call.context);
              co_return co_await std::move(run);
            };
          },
          true, false};
}

}  // namespace zinq::cli
