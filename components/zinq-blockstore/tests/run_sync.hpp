// Drives a coroutine to its end on a single-threaded runtime, for tests. One runtime serves
// the whole test process: a blocking-pool job may still hold the runtime's executor for a
// moment after it has handed its result back, so the runtime must outlive every call.
#pragma once

#include <asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <zinq/runtime/runtime.hpp>

namespace zinq::blockstore::testing {

template <class T>
T run_sync(asio::awaitable<T> task) {
  static const auto runtime = runtime::Runtime::current_thread();
  auto result = runtime->block_on(std::move(task));
  if (!result) ADD_FAILURE() << "task ended without a value: " << result.error().to_string();
  return std::move(result).value();
}

}  // namespace zinq::blockstore::testing
