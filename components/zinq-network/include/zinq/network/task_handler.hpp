#pragma once
// TaskHandler: the task service on "zinq/task/1". Each bidirectional stream carries one
// TaskRequest frame (type 190) and gets one TaskResponse frame (type 191), then the node
// finishes its side. The streams of one connection are served concurrently, each in a task of
// its own.
//
// Who calls decides what the caller sees: the node's operator (the node's own peer key, or a
// live session of an Active Owner of the host workspace) every task; another session's user
// its own tasks; a caller without a live session none. The task executor applies that.
//
// One stream, in order:
//  - a frame that cannot be read ends the stream with no answer;
//  - a frame of another type is answered with version 1 and the Error result
//    {"PROTOCOL_ERROR", "expected TaskRequest, got {type name}"};
//  - a payload that does not decode, or names a malformed task id, ends the stream with no
//    answer ("task request decode failed: {}");
//  - DEBUG "task management request" {operation}; the executor's answer is written.
// A stream that ends with an error logs ERROR "task stream error" {error}. Its debug form is
// "TaskHandler { .. }". Target: "zinq_network::handler::task".

#include <asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "zinq/endpoint/endpoint.hpp"
#include "zinq/network/node_operator.hpp"

namespace zinq::task {
class TaskExecutor;
}

namespace zinq::network {

inline constexpr std::string_view TASK_ALPN = "zinq/task/1";
inline constexpr std::string_view TASK_HANDLER_TARGET = "zinq_network::handler::task";

class TaskHandler final : public endpoint::ProtocolHandler {
 public:
  // `executor` must not be null.
  TaskHandler(std::shared_ptr<task::TaskExecutor> executor, OperatorPolicy operators);
  ~TaskHandler() override;

  [[nodiscard]] asio::awaitable<void> accept(endpoint::Connection connection) override;

  [[nodiscard]] std::string debug_text() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zinq::network
