/*
 * Keeps a per-thread pointer to the active context, falling back to a thread-wide one when none is
 * set. The guards swap a value in and put the old one back on destruction, so they must be
 * destroyed in reverse order.
 */
#include "zinq/runtime/task_context.hpp"

#include <utility>

namespace zinq::runtime {
namespace {

thread_local TaskContext* tl_current = nullptr;
thread_local TaskContext tl_thread_context;

}  // namespace

TaskContext& current_context() noexcept {
  return tl_current != nullptr ? *tl_current : tl_thread_context;
}

ContextGuard::ContextGuard(TaskContext* ctx) noexcept : previous_(tl_current) { tl_current = ctx; }

ContextGuard::~ContextGuard() { tl_current = previous_; }

// The context itself is remembered, so the old id returns to the same one even if the thread's
// current context differs by then.
TaskIdScope::TaskIdScope(std::string task_id)
    : ctx_(&current_context()), previous_(std::exchange(ctx_->task_id, std::move(task_id))) {}

TaskIdScope::~TaskIdScope() { ctx_->task_id = std::move(previous_); }

PermitScopeGuard::PermitScopeGuard(std::weak_ptr<const void> scope)
    : ctx_(&current_context()), previous_(std::exchange(ctx_->permit_scope, std::move(scope))) {}

PermitScopeGuard::~PermitScopeGuard() { ctx_->permit_scope = std::move(previous_); }

}  // namespace zinq::runtime
