// A blocking mutex that owns its value and is poisoned when a holder fails: a guard destroyed
// while an exception unwinds marks the mutex poisoned, and every later lock() returns the
// error "<name> lock poisoned" (e.g. "ring buffer lock poisoned") instead of handing out
// state that may be half changed. For short critical sections on plain threads; never hold
// it across co_await.
#pragma once

#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <utility>

#include "zinq/runtime/error.hpp"

namespace zinq::runtime {

template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
      owner_->mu_.unlock();
    }

    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    int exceptions_;
  };

  // `name` names the lock in the poisoned error text.
  template <class... Args>
  explicit PoisonMutex(std::string name, Args&&... args)
      : name_(std::move(name)), value_(std::forward<Args>(args)...) {}

  [[nodiscard]] std::expected<Guard, RuntimeError> lock() {
    mu_.lock();
    if (poisoned_) {
      mu_.unlock();
      return std::unexpected(RuntimeError(RuntimeError::Kind::Poisoned, name_));
    }
    return Guard(this);
  }

  [[nodiscard]] bool is_poisoned() {
    std::lock_guard lock(mu_);
    return poisoned_;
  }

  // For owners that can restore a consistent state after a failure.
  void clear_poison() {
    std::lock_guard lock(mu_);
    poisoned_ = false;
  }

 private:
  std::string name_;
  std::mutex mu_;
  bool poisoned_ = false;  // guarded by mu_
  T value_;                // guarded by mu_
};

}  // namespace zinq::runtime
