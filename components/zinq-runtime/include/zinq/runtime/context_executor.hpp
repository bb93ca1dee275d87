// An executor adaptor that carries a TaskContext: every function it runs (every resumption of
// a coroutine spawned on it) runs with that context installed as the thread's current one.
//
// `spawn` wraps each task's strand in one of these, so spans entered and task ids set inside a
// task survive suspension points and thread hops. Copies share the one context; it is touched
// only by the functions the adaptor runs, which the inner strand serialises.
#pragma once

#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>

#include <memory>
#include <type_traits>
#include <utility>

#include "zinq/runtime/task_context.hpp"

namespace zinq::runtime {

template <class Inner>
class ContextExecutor {
 public:
  ContextExecutor(Inner inner, std::shared_ptr<TaskContext> ctx)
      : inner_(std::move(inner)), ctx_(std::move(ctx)) {}

  [[nodiscard]] const Inner& inner() const noexcept { return inner_; }
  [[nodiscard]] const std::shared_ptr<TaskContext>& context_ptr() const noexcept { return ctx_; }

  template <class Property>
    requires asio::can_query<const Inner&, Property>::value
  decltype(auto) query(const Property& p) const {
    return asio::query(inner_, p);
  }

  template <class Property>
    requires asio::can_require<const Inner&, Property>::value
  auto require(const Property& p) const {
    using Next = std::decay_t<decltype(asio::require(inner_, p))>;
    return ContextExecutor<Next>(asio::require(inner_, p), ctx_);
  }

  template <class Property>
    requires asio::can_prefer<const Inner&, Property>::value
  auto prefer(const Property& p) const {
    using Next = std::decay_t<decltype(asio::prefer(inner_, p))>;
    return ContextExecutor<Next>(asio::prefer(inner_, p), ctx_);
  }

  template <class Function>
  void execute(Function&& f) const {
    asio::execution::execute(inner_, Invoker<std::decay_t<Function>>{ctx_, std::forward<Function>(f)});
  }

  friend bool operator==(const ContextExecutor& a, const ContextExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.ctx_ == b.ctx_;
  }
  friend bool operator!=(const ContextExecutor& a, const ContextExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  template <class F>
  struct Invoker {
    std::shared_ptr<TaskContext> ctx;
    F f;
    void operator()() {
      ContextGuard guard(ctx.get());
      std::move(f)();
    }
  };

  Inner inner_;
  std::shared_ptr<TaskContext> ctx_;
};

}  // namespace zinq::runtime
