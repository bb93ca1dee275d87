/*
 * Answers one task request at a time by choosing a branch on the operation it holds and asking the
 * registry. Problems come back as error results inside the response, not as exceptions. What a
 * caller may see is decided here: an operator sees everything, a user the tasks recorded under its
 * own did, an anonymous caller nothing. Get and Cancel test the single record with sees_task,
 * while List and Journal narrow the query before the registry runs it. check_task_request_ids is a
 * separate test of the ids alone.
 */
#include "zinq/task/executor.hpp"

#include <type_traits>
#include <variant>

namespace zinq::task {

namespace {

using protocol::TaskOperation;
using protocol::TaskResult;

TaskResult error_result(std::string code, std::string message) {
  return TaskResult{TaskResult::Error{std::move(code), std::move(message)}};
}

// A task whose origin has no caller is visible to operators only, since an absent caller matches
// no user.
bool sees_task(const TaskCaller& caller, const TaskInfo& info) {
  switch (caller.kind) {
    case TaskCaller::Kind::Operator:
      return true;
    case TaskCaller::Kind::User:
      return info.origin.caller && *info.origin.caller == caller.did;
    case TaskCaller::Kind::Anonymous:
      return false;
  }
  // Reached only when kind holds a value outside the enumerators; such a caller sees nothing.
  return false;
}

}  // namespace

asio::awaitable<TaskResponse> TaskExecutor::handle_task_request(TaskRequest request,
                                                                TaskCaller caller) const {
  TaskResponse response;
  response.version = request.version;
  TaskRegistry& reg = *registry_;
  const bool is_operator = caller.kind == TaskCaller::Kind::Operator;
  auto& op = request.operation.value;

  if (auto* list = std::get_if<TaskOperation::List>(&op)) {
    TaskFilter filter{std::move(list->caller_did), std::move(list->workspace_id), list->status,
                      list->kind};
    std::vector<TaskInfo> tasks;
    bool may_match = true;
    // A user asking for another caller's tasks gets an empty list, not an error. Without
    // may_match, the overwrite of caller_did below would answer that request with the user's own
    // tasks instead.
    if (!is_operator) {
      if (caller.kind == TaskCaller::Kind::Anonymous ||
          (filter.caller_did && *filter.caller_did != caller.did)) {
        may_match = false;
      }
      filter.caller_did = caller.did;
    }
    if (may_match) tasks = co_await reg.list_tasks(std::move(filter));
    response.result = TaskResult{TaskResult::TaskList{std::move(tasks)}};
  } else if (auto* get = std::get_if<TaskOperation::Get>(&op)) {
    // An id that does not parse, an unknown task and a task of another caller all leave through
    // the same NOT_FOUND answer, so the reply does not tell them apart.
    std::optional<TaskInfo> info;
    if (auto id = parse_task_urn(get->task_id)) info = co_await reg.get_task(*id);
    if (info && sees_task(caller, *info)) {
      response.result = TaskResult{TaskResult::Task{std::move(*info)}};
    } else {
      response.result = error_result("NOT_FOUND", "task " + get->task_id + " not found");
    }
  } else if (auto* get_result = std::get_if<TaskOperation::GetResult>(&op)) {
    response.result = error_result(
        "NOT_IMPLEMENTED", "result retrieval not yet implemented for task " + get_result->task_id);
  } else if (auto* cancel = std::get_if<TaskOperation::Cancel>(&op)) {
    auto id = parse_task_urn(cancel->task_id);
    // Starts as NotFound and stays so when the id does not parse or the caller may not see the
    // task; only cancel_task replaces it.
    std::expected<void, TaskError> outcome =
        std::unexpected(TaskError(TaskError::NotFound{cancel->task_id}));
    if (id) {
      bool allowed = is_operator;
      if (!allowed) {
        auto info = co_await reg.get_task(*id);
        allowed = info && sees_task(caller, *info);
      }
      if (allowed) outcome = co_await reg.cancel_task(*id);
    }
    if (outcome) {
      response.result = TaskResult{TaskResult::Cancelled{cancel->task_id}};
    } else {
      response.result = error_result("CANCEL_FAILED", outcome.error().to_string());
    }
  } else if (auto* journal = std::get_if<TaskOperation::Journal>(&op)) {
    JournalQuery query{journal->since_seq, std::move(journal->workspace_id), std::nullopt,
                       journal->limit};
    std::vector<ActivityRecord> entries;
    // The registry matches this against the caller of the task behind each record. An anonymous
    // caller never gets that far and receives an empty journal.
    if (!is_operator) query.caller = caller.did;
    if (is_operator || caller.kind == TaskCaller::Kind::User) {
      entries = co_await reg.read_task_journal(std::move(query));
    }
    response.result = TaskResult{TaskResult::Journal{std::move(entries)}};
  } else {
    response.result =
        error_result("NOT_IMPLEMENTED", "task event subscription not yet implemented");
  }
  co_return response;
}

// Stops at the first malformed id and returns its format error, which handle_task_request would
// fold into NOT_FOUND or CANCEL_FAILED. Operations other than these four pass unchecked.
std::expected<void, core::NameError> check_task_request_ids(const TaskRequest& request) {
  return std::visit(
      [](const auto& op) -> std::expected<void, core::NameError> {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, TaskOperation::Get> ||
                      std::is_same_v<Op, TaskOperation::GetResult> ||
                      std::is_same_v<Op, TaskOperation::Cancel>) {
          if (auto id = parse_task_urn(op.task_id); !id) return std::unexpected(id.error());
        } else if constexpr (std::is_same_v<Op, TaskOperation::Subscribe>) {
          for (const auto& text : op.task_ids) {
            if (auto id = parse_task_urn(text); !id) return std::unexpected(id.error());
          }
        }
        return {};
      },
      request.operation.value);
}

}  // namespace zinq::task
