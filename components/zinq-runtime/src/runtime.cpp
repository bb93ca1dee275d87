/*
 * Drives an execution context, either on worker threads it owns or, in the current-thread flavour,
 * with no thread started here. Shutdown stops the context and joins the workers; the destructor
 * runs it too.
 */
#include "zinq/runtime/runtime.hpp"

#include <algorithm>

namespace zinq::runtime {

Runtime::Runtime(std::size_t worker_threads)
    : flavour_(Flavour::MultiThread),
      ctx_(static_cast<int>(worker_threads == 0 ? std::max(1u, std::thread::hardware_concurrency())
                                                : worker_threads)) {
  std::size_t n = worker_threads == 0 ? std::max(1u, std::thread::hardware_concurrency())
                                      : worker_threads;
  // The work guard keeps run() from returning while the queue is empty, so it has to exist before
  // the threads start.
  work_.emplace(ctx_.get_executor());
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { ctx_.run(); });
}

Runtime::Runtime(CurrentThreadTag) : flavour_(Flavour::CurrentThread), ctx_(1) {}

std::unique_ptr<Runtime> Runtime::current_thread() {
  return std::unique_ptr<Runtime>(new Runtime(CurrentThreadTag{}));
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  work_.reset();
  // Makes run() return without draining the queue, so handlers still pending are not executed by
  // the workers.
  ctx_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace zinq::runtime
