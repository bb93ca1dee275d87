#pragma once
// The runtime's shared executor under a task's strand: work spawned from a handler's task
// (a stream task, a heartbeat) gets a strand of its own instead of queueing on the handler's.

#include <asio/any_io_executor.hpp>

#include "zinq/runtime/spawn.hpp"

namespace zinq::network::detail {

inline asio::any_io_executor shared_executor(const asio::any_io_executor& executor) {
  if (const auto* task = executor.target<runtime::TaskExecutor>()) return task->inner().get_inner_executor();
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return strand->get_inner_executor();
  }
  return executor;
}

}  // namespace zinq::network::detail
