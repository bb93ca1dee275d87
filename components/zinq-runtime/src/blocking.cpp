#include "zinq/runtime/blocking.hpp"

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace zinq::runtime {
namespace {

std::size_t pick_threads(std::size_t requested) {
  if (requested != 0) return requested;
  return std::max<std::size_t>(8, 2 * std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

BlockingPool::BlockingPool(std::size_t threads)
    : threads_(pick_threads(threads)), pool_(threads_) {}

BlockingPool::~BlockingPool() { pool_.join(); }

void BlockingPool::join() { pool_.join(); }

BlockingPool& default_blocking_pool() {
  // Never destroyed: jobs may still be queued while static destructors run.
  static auto* pool = new BlockingPool();
  return *pool;
}

namespace detail {

asio::execution_context::id BlockingJobs::id;

BlockingJobs::BlockingJobs(asio::execution_context& owner)
    : asio::execution_context::service(owner) {}

void BlockingJobs::begin() {
  std::lock_guard lock(mu_);
  ++in_flight_;
}

bool BlockingJobs::closing() {
  std::lock_guard lock(mu_);
  return closing_;
}

void BlockingJobs::end() noexcept {
  // Notified under the lock: shutdown cannot return (and the service cannot be destroyed)
  // before this thread has let go of the mutex, and nothing is touched after that.
  std::lock_guard lock(mu_);
  --in_flight_;
  if (in_flight_ == 0) idle_.notify_all();
}

void BlockingJobs::shutdown() {
  std::unique_lock lock(mu_);
  closing_ = true;
  idle_.wait(lock, [this] { return in_flight_ == 0; });
}

RuntimeError describe_blocking_failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return RuntimeError(RuntimeError::Kind::BlockingFailed, e.what());
  } catch (...) {
    return RuntimeError(RuntimeError::Kind::BlockingFailed, "unknown exception");
  }
}

}  // namespace detail
}  // namespace zinq::runtime
