// The task table of `task list` and the elapsed time of a task.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "lib/char_slices.hpp"
#include "lib/terminal_text.hpp"
#include "zinq/cli/table.hpp"
#include "zinq/cli/task_command.hpp"

namespace zinq::cli {
namespace {

// Renders task infos as a table, newest first, and formats how long a task has taken. The shorter
// overloads take colour, clock and width from the process and pass them to the overloads that
// receive them as arguments, which read no clock or environment themselves. Every row of one table
// is therefore measured against the same `now_ms`. Small cell helpers shorten ids and callers and
// pick the colour of a state.
constexpr std::string_view kTaskEllipsis = "\xE2\x80\xA6";   // …
constexpr std::string_view kTaskMissing = "\xE2\x80\x94";    // —
constexpr std::string_view kOpenTaskMark = "\xE2\x86\xBB";   // ↻
constexpr std::string_view kDidKeyText = "did:key:";

// The cells that show a node's texts are made safe for the terminal after they are shortened.
std::string task_id_cell(std::string_view id) {
  // Up to 20 characters are shown whole; a longer id becomes the ellipsis and its last 12, so 36
  // characters shrink to 13.
  if (chars::count(id) <= 20) return terminal_safe(id);
  std::string out(kTaskEllipsis);
  append_terminal_safe(out, chars::last(id, 12));
  return out;
}

// Drops each "did:key:" wherever it stands, then keeps the first and last 4 characters of anything
// over 10: "did:key:z6MkabcdWXYZ" leaves 12 characters and shows as "z6Mk…WXYZ".
std::string task_client_cell(const std::optional<std::string>& caller) {
  if (!caller) return "anonymous";
  std::string rest;
  std::string_view text = *caller;
  for (std::size_t at = text.find(kDidKeyText); at != std::string_view::npos;
       at = text.find(kDidKeyText)) {
    rest += text.substr(0, at);
    text.remove_prefix(at + kDidKeyText.size());
  }
  rest += text;
  if (chars::count(rest) <= 10) return terminal_safe(rest);
  std::string out = terminal_safe(chars::first(rest, 4));
  out += kTaskEllipsis;
  append_terminal_safe(out, chars::last(rest, 4));
  return out;
}

// Yellow, green, the default colour, red, dark red: indices of the 256-colour palette.
PaletteColor state_colour(protocol::TaskState state) {
  using S = protocol::TaskState;
  // There is no default label, so the compiler can warn when TaskState gains an enumerator; a
  // value outside the cases gets the default colour.
  switch (state) {
    case S::Admitted:
    case S::Queued: return {11};
    case S::Running: return {10};
    case S::Done: return {std::nullopt};
    case S::Failed: return {9};
    case S::Cancelled: return {1};
  }
  return {std::nullopt};
}

// The unit is chosen before rounding: 999 gives "999ms", 1500 "1.5s", 59960 "60.0s" and 90000
// "1.5m". Minutes are the largest unit, so two hours read "120.0m".
std::string elapsed_text(std::uint64_t ms) {
  char buf[48];
  if (ms < 1'000) {
    std::snprintf(buf, sizeof buf, "%llums", static_cast<unsigned long long>(ms));
  } else if (ms < 60'000) {
    std::snprintf(buf, sizeof buf, "%.1fs", static_cast<double>(ms) / 1'000.0);
  } else {
    std::snprintf(buf, sizeof buf, "%.1fm", static_cast<double>(ms) / 60'000.0);
  }
  return buf;
}

}  // namespace

bool task_table_colour() {
  // NO_COLOR set to an empty text counts as not set.
  if (const char* no_color = std::getenv("NO_COLOR"); no_color != nullptr && *no_color != 0) {
    return false;
  }
  return ::isatty(STDOUT_FILENO) != 0;
}

std::uint64_t wall_clock_ms() {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge number.
  return since > 0 ? static_cast<std::uint64_t>(since) : 0;
}

std::string format_task_duration(const protocol::TaskTimestamps& timestamps) {
  return format_task_duration(timestamps, wall_clock_ms());
}

std::string format_task_duration(const protocol::TaskTimestamps& timestamps,
                                 std::uint64_t now_ms) {
  // A task that has not started has no duration, even if it carries a completion time.
  if (!timestamps.started_at) return std::string(kTaskMissing);
  const std::uint64_t start = *timestamps.started_at;
  if (timestamps.completed_at) {
    const std::uint64_t end = *timestamps.completed_at;
    return elapsed_text(end > start ? end - start : 0);
  }
  // The start may lie ahead of this clock; the unsigned difference would wrap, so it is held at 0.
  // Start 5000 and now 4000 give "0ms↻".
  std::string out = elapsed_text(now_ms > start ? now_ms - start : 0);
  out += kOpenTaskMark;
  return out;
}

std::string render_task_table(std::span<const protocol::TaskInfo> tasks, std::uint64_t limit) {
  return render_task_table(tasks, limit, TaskTableLook{task_table_colour(), wall_clock_ms(),
                                                       terminal_width()});
}

std::string render_task_table(std::span<const protocol::TaskInfo> tasks, std::uint64_t limit,
                              const TaskTableLook& look) {
  Table table = new_table();
  table.set_header({"ID", "Kind", "Status", "Phase", "Client", "Duration"});

  std::vector<const protocol::TaskInfo*> order;
  order.reserve(tasks.size());
  for (const auto& task : tasks) order.push_back(&task);
  // The sort is stable, so tasks created in the same millisecond keep the order they came in.
  // Pointers are sorted to avoid copying the tasks, which must outlive this call.
  std::stable_sort(order.begin(), order.end(),
                   [](const protocol::TaskInfo* a, const protocol::TaskInfo* b) {
                     return a->timestamps.created_at > b->timestamps.created_at;
                   });
  // The cut comes after the sort, so the newest tasks stay. A limit of 0 leaves only the header.
  if (order.size() > limit) order.resize(static_cast<std::size_t>(limit));

  for (const protocol::TaskInfo* task : order) {
    // The enumerator's value is the index into its wire names, so the names must stand in
    // enumerator order, counted from 0.
    const auto kind =
        protocol::wire_variants(task->kind).wire[static_cast<std::size_t>(task->kind)];
    const auto state =
        protocol::wire_variants(task->status).wire[static_cast<std::size_t>(task->status)];
    Cell status{std::string(state)};
    if (look.colour) status.palette_fg = state_colour(task->status);
    table.add_row({task_id_cell(task->id), std::string(kind), std::move(status),
                   task->phase ? terminal_safe(*task->phase) : std::string(kTaskMissing),
                   task_client_cell(task->origin.caller),
                   format_task_duration(task->timestamps, look.now_ms)});
  }
  return table.render_at(look.width);
}

}  // namespace zinq::cli
