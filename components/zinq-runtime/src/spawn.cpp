/*
 * Maps an exception that escaped a task to a runtime error: an operation_aborted code counts as
 * cancellation only when the caller says the task was aborted, and is otherwise an ordinary
 * failure.
 */
#include "zinq/runtime/spawn.hpp"

#include <stdexcept>
#include <string>

namespace zinq::runtime::detail {

RuntimeError describe_task_failure(std::exception_ptr error, bool aborted) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    if (aborted && e.code() == asio::error::operation_aborted) {
      return RuntimeError(RuntimeError::Kind::TaskCancelled);
    }
    return RuntimeError(RuntimeError::Kind::TaskFailed, e.what());
  } catch (const std::exception& e) {
    return RuntimeError(RuntimeError::Kind::TaskFailed, e.what());
  } catch (...) {
    return RuntimeError(RuntimeError::Kind::TaskFailed, "unknown exception");
  }
}

}  // namespace zinq::runtime::detail
