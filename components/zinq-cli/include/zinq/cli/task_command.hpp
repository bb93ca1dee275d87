#pragma once
// The `task` group: its parsed value, its grammar, and what `task list` and `task status` show
// of a task (the task table and the elapsed time).

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "zinq/cli/program_context.hpp"
#include "zinq/client_quic/connect.hpp"
#include "zinq/protocol/records/task.hpp"

namespace CLI {
class App;
}

namespace zinq::cli {

inline constexpr std::uint64_t kDefaultTaskListLimit = 20;

struct TaskCommand {
  struct List {
    std::optional<std::string> status;  // free text, not checked against the state names
    std::optional<std::string> kind;    // free text, not checked against the kind names
    std::uint64_t limit = kDefaultTaskListLimit;
    bool live = false;
  };
  struct Status {
    std::string id;  // as typed
  };
  struct Cancel {
    std::string id;  // as typed
  };
  std::variant<List, Status, Cancel> value;
};

// Adds `list`, `status` and `cancel` under the group's node.
void task_command_args(CLI::App& task);
// The parsed subcommand (the group requires one; `list` when none was parsed).
[[nodiscard]] TaskCommand task_command_from_matches(const CLI::App& task);

// How the table looks: colours or plain text, the clock of open tasks' durations, the width.
struct TaskTableLook {
  bool colour = false;
  std::uint64_t now_ms = 0;                // milliseconds since the Unix epoch
  std::optional<std::size_t> width;        // none: natural widths
};

// Colour unless NO_COLOR is set (and not empty) or standard output is no terminal.
[[nodiscard]] bool task_table_colour();
// Milliseconds since the Unix epoch by the wall clock, 0 before it.
[[nodiscard]] std::uint64_t wall_clock_ms();

// The newest `limit` tasks by creation time (a stable order: equal times keep the node's
// order) as a table of ID, Kind, Status, Phase, Client and Duration. With the terminal's look
// (colour as above, the wall clock, the terminal's width).
[[nodiscard]] std::string render_task_table(std::span<const protocol::TaskInfo> tasks,
                                            std::uint64_t limit);
[[nodiscard]] std::string render_task_table(std::span<const protocol::TaskInfo> tasks,
                                            std::uint64_t limit, const TaskTableLook& look);

// "—" before the start; "250ms", "1.5s", "2.5m" from start to completion, or to `now_ms`
// followed by "↻" while the task is open; 0 when a clock runs backwards.
[[nodiscard]] std::string format_task_duration(const protocol::TaskTimestamps& timestamps);
[[nodiscard]] std::string format_task_duration(const protocol::TaskTimestamps& timestamps,
                                               std::uint64_t now_ms);

// A task id as typed: "urn:zinq:task:" and 16 lower-case hex digits, or those digits alone.
// Gives the canonical URN, or "invalid task ID: {}" with the parser's text.
[[nodiscard]] std::expected<std::string, std::string> parse_task_id_arg(std::string_view text);

// The body of the group against the node `target` names. `list` sends its `--status` and
// `--kind` filters by their wire names (any other text is refused before connecting, with the
// names accepted) and gives the table or "No tasks."; `list --live` redraws the table on
// standard error every second (erasing the last one only on a terminal, colours unless
// NO_COLOR) and ends only on a write failure; `status` gives the detail lines, `cancel`
// "Task {} cancelled.".
[[nodiscard]] asio::awaitable<Outcome> run_task(TaskCommand command,
                                                client_quic::NodeTarget target,
                                                const ProgramContext& context);

}  // namespace zinq::cli
