// TaskError: errors of task admission and task state. Task ids and states are carried as their
// display text, since those types belong to the task manager above this library. A plain value; it
// joins the Task category of SystemError.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <zinq/core/error_category.hpp>

namespace zinq::core {

struct TaskError {
  static constexpr ErrorCategory kCategory = ErrorCategory::Task;

  // "task admission queue is full ({}/{})"
  struct QueueFull {
    using Owner = TaskError;
    std::uint64_t depth = 0;
    std::uint64_t max = 0;
    bool operator==(const QueueFull&) const = default;
  };

  // "per-client task limit exceeded ({}/{}) for client {}"
  struct PerClientLimitExceeded {
    using Owner = TaskError;
    std::uint64_t active = 0;
    std::uint64_t limit = 0;
    std::string client_key;
    bool operator==(const PerClientLimitExceeded&) const = default;
  };

  // "node is shutting down, task admission refused"
  struct NodeShuttingDown {
    using Owner = TaskError;
    bool operator==(const NodeShuttingDown&) const = default;
  };

  // "task not found: {}"
  struct NotFound {
    using Owner = TaskError;
    std::string id;
    bool operator==(const NotFound&) const = default;
  };

  // "invalid task transition from {} to {}"
  struct InvalidTransition {
    using Owner = TaskError;
    std::string from;
    std::string to;
    bool operator==(const InvalidTransition&) const = default;
  };

  using Variant = std::variant<QueueFull, PerClientLimitExceeded, NodeShuttingDown, NotFound,
                               InvalidTransition>;

  template <class V>
  requires detail::IsAlternative<V, Variant>::value TaskError(V&& v)
      : value(std::forward<V>(v)) {}  // NOLINT: implicit by design

  Variant value;

  // The display text.
  [[nodiscard]] std::string to_string() const;
  // Variant name and fields, for logs and test failures.
  [[nodiscard]] std::string debug_string() const;

  template <class T>
  [[nodiscard]] const T* get_if() const {
    return std::get_if<T>(&value);
  }

  bool operator==(const TaskError&) const = default;
};

}  // namespace zinq::core
