// The bodies of `task list`, `task status` and `task cancel` over the node's task service.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "lib/terminal_text.hpp"
#include "zinq/cli/table.hpp"
#include "zinq/cli/task_command.hpp"
#include "zinq/client_quic/service_calls.hpp"
#include "zinq/protocol/wire_schema.hpp"
#include "zinq/runtime/time.hpp"
#include "zinq/task/task_id.hpp"

namespace zinq::cli {
namespace {

using client_quic::QuicClientError;

constexpr std::string_view kNoTasks = "No tasks.";
constexpr std::string_view kMissing = "\xE2\x80\x94";  // —
constexpr std::string_view kTaskUrnPrefix = "urn:zinq:task:";
// Pause after a table was drawn; a failed poll waits for the longer time below before asking
// again.
constexpr auto kLiveRedraw = std::chrono::seconds(1);
constexpr auto kLiveRetry = std::chrono::seconds(2);

void write_to(std::FILE* file, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), file);
  // Flushed at once, so that a poll error is visible during the sleep that follows it.
  std::fflush(file);
}

// Uses the enumerator's number as an index, so the wire names must be listed in enumerator order.
// filter_value depends on the same order in the other direction.
template <class Enum>
std::string_view wire_name(Enum value) {
  return protocol::wire_variants(value).wire[static_cast<std::size_t>(value)];
}

// The value of one of the listing's filters, by its wire name; any other text is refused with
// the names it could have been.
template <class Enum>
std::expected<std::optional<Enum>, std::string> filter_value(const std::optional<std::string>& text,
                                                             std::string_view what) {
  // No text means no filter, which is a success holding an empty optional and not an error.
  if (!text) return std::optional<Enum>();
  // The default value serves only to select the list of names for this enum.
  const auto names = protocol::wire_variants(Enum{}).wire;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *text) return std::optional<Enum>(static_cast<Enum>(i));
  }
  std::string accepted;
  for (const auto name : names) {
    if (!accepted.empty()) accepted += ", ";
    accepted += name;
  }
  return std::unexpected("invalid task " + std::string(what) + " \"" + terminal_safe(*text) +
                         "\" (expected one of: " + accepted + ")");
}

bool live_colour(bool err_is_terminal) {
  // NO_COLOR counts only when it is not empty; an empty value is treated as unset.
  if (const char* no_color = std::getenv("NO_COLOR"); no_color != nullptr && *no_color != 0) {
    return false;
  }
  return err_is_terminal;
}

// Assumes text without a newline at its end, as a rendered table has. "No tasks." therefore counts
// as one line.
std::size_t line_count(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// What the node answered other than the one expected: its error, or the answer named.
QuicClientError task_answer_error(const protocol::TaskResult& result) {
  // A refusal by the node takes the same error type as a failed connection, so callers need a
  // single error path.
  if (const auto* error = std::get_if<protocol::TaskResult::Error>(&result.value)) {
    return QuicClientError::protocol(client_quic::kTaskAlpn, error->code + ": " + error->message);
  }
  return QuicClientError::protocol(client_quic::kTaskAlpn,
                                   "unexpected result: " + protocol::diagnostic_text(result));
}

asio::awaitable<std::expected<std::vector<protocol::TaskInfo>, QuicClientError>> list_tasks(
    client_quic::QuicClient& client, const protocol::TaskOperation::List& filters) {
  protocol::TaskRequest request;
  request.operation.value = filters;
  // Kept in a variable before it is awaited, for the compiler reason given in run_task.
  auto answered = client_quic::task_request(client, std::move(request));
  auto result = co_await std::move(answered);
  if (!result) co_return std::unexpected(std::move(result.error()));
  if (auto* list = std::get_if<protocol::TaskResult::TaskList>(&result->value)) {
    co_return std::move(list->tasks);
  }
  co_return std::unexpected(task_answer_error(*result));
}

std::string task_table_text(const std::vector<protocol::TaskInfo>& tasks, std::uint64_t limit,
                            const TaskTableLook& look) {
  if (tasks.empty()) return std::string(kNoTasks);
  return render_task_table(tasks, limit, look);
}

std::string or_missing(const std::optional<std::string>& text) {
  return text ? terminal_safe(*text) : std::string(kMissing);
}

// Polls and redraws on standard error for as long as writing there works; failed polls are
// reported and tried again. The only return is the write error. The client, filters and context
// are references used across every suspension, so the caller must keep them alive until then.
asio::awaitable<Outcome> run_live_list(client_quic::QuicClient& client,
                                       const protocol::TaskOperation::List& filters,
                                       std::uint64_t limit, const ProgramContext& context) {
  // Erasing needs a terminal; elsewhere each pass's table follows the last one.
  const bool erase = context.err_is_terminal;
  const bool colour = live_colour(context.err_is_terminal);
  std::size_t drawn = 0;
  for (;;) {
    auto listed = co_await list_tasks(client, filters);
    if (!listed) {
      write_to(context.err, "poll error: " + listed.error().to_string() + "\n");
      // The next redraw erases the error line with the table above it.
      if (erase) drawn += 1;
      co_await runtime::sleep_for(kLiveRetry);
      continue;
    }
    std::string frame;
    if (erase) {
      // Moves up one line and clears it, once for each line drawn. A four-line table leaves the
      // cursor on the fifth line, so four steps reach its top; a poll error printed below it makes
      // that five.
      for (std::size_t i = 0; i < drawn; ++i) frame += "\x1b[1A\x1b[2K";
    }
    const std::string table =
        task_table_text(*listed, limit, TaskTableLook{colour, wall_clock_ms(), terminal_width()});
    frame += table;
    frame += '\n';
    // Erasing and drawing travel in one write. A short write or failed flush ends the loop, as
    // there would be nobody left to show the table to.
    if (std::fwrite(frame.data(), 1, frame.size(), context.err) != frame.size() ||
        std::fflush(context.err) != 0) {
      co_return std::unexpected(std::string("terminal error: failed to write to standard error"));
    }
    // Replaces the old count instead of adding to it, since the frame just written has erased
    // those lines.
    drawn = line_count(table);
    co_await runtime::sleep_for(kLiveRedraw);
  }
}

// Labels are padded to 11 columns to line up the values. Text supplied by the node or its clients
// passes through terminal_safe, while kind and status come from the fixed wire names. Fields
// without a value show a dash.
std::string task_detail_text(const protocol::TaskInfo& task) {
  std::string out = "Task:      " + terminal_safe(task.id);
  out += "\nKind:      ";
  out += wire_name(task.kind);
  out += "\nStatus:    ";
  out += wire_name(task.status);
  out += "\nPhase:     " + or_missing(task.phase);
  out += "\nClient:    " + terminal_safe(task::task_client_key(task.origin));
  out += "\nWorkspace: " + or_missing(task.workspace_id);
  out += "\nDuration:  " + format_task_duration(task.timestamps);
  out += "\nError:     " + or_missing(task.error);
  return out;
}

asio::awaitable<std::expected<client_quic::QuicClient, std::string>> connect(
    const client_quic::NodeTarget& target, const ProgramContext& context) {
  // A copy, because the context is shared and read-only while the port flag belongs to this target
  // alone.
  auto options = context.connect;
  options.port_given = target.port_given;
  auto dialled = client_quic::connect_to_node(target.target, std::move(options));
  auto client = co_await std::move(dialled);
  // The task service shows a user the tasks of their session.
  if (client) discover_session_token(context, *client);
  co_return client;
}

// Sends one Get or Cancel and keeps the answer of the kind `Wanted`.
template <class Wanted>
asio::awaitable<std::expected<Wanted, QuicClientError>> ask_one(client_quic::QuicClient& client,
                                                                protocol::TaskOperation operation) {
  protocol::TaskRequest request;
  request.operation = std::move(operation);
  auto answered = client_quic::task_request(client, std::move(request));
  auto result = co_await std::move(answered);
  if (!result) co_return std::unexpected(std::move(result.error()));
  // An answer of another kind is an error even if the request itself went through, so a Cancel is
  // reported as done only on a Cancelled answer.
  if (auto* wanted = std::get_if<Wanted>(&result->value)) co_return std::move(*wanted);
  co_return std::unexpected(task_answer_error(*result));
}

}  // namespace

// Returns the id as the parser writes it, not as it was typed. The 16 digits 0123456789abcdef
// become urn:zinq:task:0123456789abcdef before parsing. Any other text, including upper-case
// digits, goes to the parser unchanged and is accepted or refused there.
std::expected<std::string, std::string> parse_task_id_arg(std::string_view text) {
  // The table shows ids by their hex digits: those alone name the task as well.
  const bool bare_hex =
      text.size() == 16 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      });
  const std::string urn = bare_hex ? std::string(kTaskUrnPrefix) + std::string(text)
                                   : std::string(text);
  auto id = task::parse_task_urn(urn);
  if (!id) return std::unexpected("invalid task ID: " + terminal_safe(id.error().to_string()));
  return id->str();
}

// The command and target are taken by value, so the coroutine owns them while it is suspended. The
// context is a reference and must outlive the whole run.
asio::awaitable<Outcome> run_task(TaskCommand command, client_quic::NodeTarget target,
                                  const ProgramContext& context) {
  if (const auto* list = std::get_if<TaskCommand::List>(&command.value)) {
    protocol::TaskOperation::List filters;
    // Both filters are checked before connecting, so a mistyped name fails without contacting the
    // node.
    auto status = filter_value<protocol::TaskState>(list->status, "status");
    if (!status) co_return std::unexpected(status.error());
    auto kind = filter_value<protocol::TaskKind>(list->kind, "kind");
    if (!kind) co_return std::unexpected(kind.error());
    filters.status = *status;
    filters.kind = *kind;
    auto client = co_await connect(target, context);
    if (!client) co_return std::unexpected(client.error());
    // The live list takes over from here and hands back its own outcome; the code below prints one
    // listing.
    if (list->live) co_return co_await run_live_list(*client, filters, list->limit, context);
    auto listed = co_await list_tasks(*client, filters);
    if (!listed) co_return std::unexpected("failed to list tasks: " + listed.error().to_string());
    if (listed->empty()) co_return std::string(kNoTasks);
    co_return render_task_table(*listed, list->limit);
  }

  // List has returned by now, leaving Status or Cancel. A further kind of command needs its own
  // branch above, or std::get for Cancel would throw.
  const bool status = std::holds_alternative<TaskCommand::Status>(command.value);
  const std::string& typed = status ? std::get<TaskCommand::Status>(command.value).id
                                    : std::get<TaskCommand::Cancel>(command.value).id;
  // Parsed before connecting, like the filters, so a bad id is reported without a connection.
  auto id = parse_task_id_arg(typed);
  if (!id) co_return std::unexpected(id.error());
  auto client = co_await connect(target, context);
  if (!client) co_return std::unexpected(client.error());
  if (status) {
    protocol::TaskOperation get{protocol::TaskOperation::Get{*id}};
    // The awaitable is named first: GCC 12 destroys a by-value argument built inside an awaited
    // call twice.
    auto asking = ask_one<protocol::TaskResult::Task>(*client, std::move(get));
    auto got = co_await std::move(asking);
    if (!got) co_return std::unexpected("failed to get task: " + got.error().to_string());
    co_return task_detail_text(got->task);
  }
  // The same order as for Get: build the operation, name the awaitable, then await it.
  protocol::TaskOperation cancel{protocol::TaskOperation::Cancel{*id}};
  auto cancelling = ask_one<protocol::TaskResult::Cancelled>(*client, std::move(cancel));
  auto done = co_await std::move(cancelling);
  if (!done) co_return std::unexpected("failed to cancel task: " + done.error().to_string());
  // Shows the parsed id, so a task named by bare digits is confirmed by its full form.
  co_return "Task " + *id + " cancelled.";
}

}  // namespace zinq::cli
