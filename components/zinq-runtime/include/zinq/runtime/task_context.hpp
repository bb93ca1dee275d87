// Task-local context: what a unit of asynchronous work carries across its suspension points.
//
// Coroutines resume on whichever worker thread runs their completion, so a plain thread-local
// would leak one task's state into another. Instead every task started with `spawn` owns one
// TaskContext, and its executor (ContextExecutor, see context_executor.hpp) installs that
// context as the thread's current one around every resumption and removes it afterwards. Code
// outside such a task (plain threads, the blocking pool) sees a per-thread context instead.
//
// The logging core keeps the innermost entered span here; `current_task_id` names the task a
// unit of work runs for. Only the running task touches its own context, so it needs no lock;
// a spawned child starts with a copy of its parent's context.
//
// This header is Asio-free on purpose: the logging core includes it.
#pragma once

#include <memory>
#include <string>

namespace zinq::runtime {

struct TaskContext {
  // The innermost entered span; its type belongs to the logging core.
  std::shared_ptr<const void> span;
  // Text of the task id the current work runs for; empty outside a task scope.
  std::string task_id;
  // The permit the current work runs under, when a component holds one for it (the bouncer
  // while it loads a workspace): a request that component receives from inside that work is
  // nested and must not wait for a permit of its own. Weak, so a task spawned during the work
  // that outlives it finds the scope expired.
  std::weak_ptr<const void> permit_scope;
};

// The context of the running task, or of this thread when no task is running on it.
[[nodiscard]] TaskContext& current_context() noexcept;

// Installs `ctx` as the current context for the guard's lifetime (restoring the previous one
// after). Executors use it around every resumption of a task.
class ContextGuard {
 public:
  explicit ContextGuard(TaskContext* ctx) noexcept;
  ~ContextGuard();
  ContextGuard(const ContextGuard&) = delete;
  ContextGuard& operator=(const ContextGuard&) = delete;

 private:
  TaskContext* previous_;
};

// Sets the current task id for the guard's lifetime; safe to hold across co_await inside a
// spawned task, since the context travels with the task.
class TaskIdScope {
 public:
  explicit TaskIdScope(std::string task_id);
  ~TaskIdScope();
  TaskIdScope(const TaskIdScope&) = delete;
  TaskIdScope& operator=(const TaskIdScope&) = delete;

 private:
  TaskContext* ctx_;
  std::string previous_;
};

// Sets the current permit scope for the guard's lifetime; like TaskIdScope, safe to hold across
// co_await inside a spawned task.
class PermitScopeGuard {
 public:
  explicit PermitScopeGuard(std::weak_ptr<const void> scope);
  ~PermitScopeGuard();
  PermitScopeGuard(const PermitScopeGuard&) = delete;
  PermitScopeGuard& operator=(const PermitScopeGuard&) = delete;

 private:
  TaskContext* ctx_;
  std::weak_ptr<const void> previous_;
};

// The task id of the current scope, empty when none is set.
[[nodiscard]] inline const std::string& current_task_id() noexcept {
  return current_context().task_id;
}

}  // namespace zinq::runtime
