// TaskExecutor: the task operations service. It answers one TaskRequest with one TaskResponse
// from the node's registry at the moment of the call: list, get, cancel and the journal, and
// "NOT_IMPLEMENTED" for result retrieval and subscription. Every refusal is an Error result;
// the answer's version is always the request's.
//
// The service is told who calls. The node's operator sees and steers every task; any other
// caller lists, gets, cancels and reads journal entries of its own tasks only (those whose
// origin names its DID), and another caller's task looks exactly like an unknown one. An
// anonymous caller owns no task. A `caller_did` inside a request is only a filter.
//
// Stateless apart from the shared registry; any number of concurrent calls may share it.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "zinq/protocol/records/task.hpp"
#include "zinq/task/registry.hpp"

namespace zinq::task {

using protocol::TaskRequest;
using protocol::TaskResponse;

struct TaskCaller {
  enum class Kind : std::uint8_t { Operator, User, Anonymous };
  Kind kind = Kind::Anonymous;
  std::string did;  // User: the session's DID

  [[nodiscard]] static TaskCaller node_operator() { return {Kind::Operator, {}}; }
  [[nodiscard]] static TaskCaller user(std::string did) { return {Kind::User, std::move(did)}; }
  [[nodiscard]] static TaskCaller anonymous() { return {Kind::Anonymous, {}}; }
};

class TaskExecutor {
 public:
  explicit TaskExecutor(std::shared_ptr<TaskRegistry> registry) : registry_(std::move(registry)) {}

  [[nodiscard]] asio::awaitable<TaskResponse> handle_task_request(TaskRequest request,
                                                                  TaskCaller caller) const;

  [[nodiscard]] const std::shared_ptr<TaskRegistry>& registry() const noexcept { return registry_; }

 private:
  std::shared_ptr<TaskRegistry> registry_;
};

// The request's task ids checked in their text form; the handler answers a request that fails
// here as undecodable ("invalid task_id: ...").
[[nodiscard]] std::expected<void, core::NameError> check_task_request_ids(
    const TaskRequest& request);

}  // namespace zinq::task
