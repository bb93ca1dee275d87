// JoiningThread: a thread that is joined when it goes (destroyed, or replaced by assignment),
// for code that runs one helper beside itself and must not outlive it. It stands where
// std::jthread would: that is not in every standard library this builds with (the fuzz build's
// libc++ lacks it), and nothing here uses its stop tokens.
#pragma once

#include <thread>
#include <utility>

namespace zinq::core {

class JoiningThread {
 public:
  JoiningThread() noexcept = default;
  template <class F, class... Args>
  explicit JoiningThread(F&& f, Args&&... args)
      : thread_(std::forward<F>(f), std::forward<Args>(args)...) {}
  JoiningThread(JoiningThread&&) noexcept = default;
  JoiningThread& operator=(JoiningThread&& other) noexcept {
    if (this != &other) {
      join_if_running();
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  ~JoiningThread() { join_if_running(); }

  [[nodiscard]] bool joinable() const noexcept { return thread_.joinable(); }
  void join() { thread_.join(); }

 private:
  void join_if_running() noexcept {
    if (thread_.joinable()) thread_.join();
  }
  std::thread thread_;
};

}  // namespace zinq::core
