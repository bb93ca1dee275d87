// BranchError: errors of branch management. Branch states are carried as their display text, since
// the state type belongs to the branch manager above this library. A plain value; it joins the
// Branch category of SystemError.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <zinq/core/error_category.hpp>

namespace zinq::core {

struct BranchError {
  static constexpr ErrorCategory kCategory = ErrorCategory::Branch;

  // "branch not found: {}"
  struct NotFound {
    using Owner = BranchError;
    std::string ref_str;
    bool operator==(const NotFound&) const = default;
  };

  // "branch already exists: {}"
  struct AlreadyExists {
    using Owner = BranchError;
    std::string name;
    bool operator==(const AlreadyExists&) const = default;
  };

  // "cannot delete the main branch"
  struct CannotDeleteMain {
    using Owner = BranchError;
    bool operator==(const CannotDeleteMain&) const = default;
  };

  // "merge conflict: {}"
  struct MergeConflict {
    using Owner = BranchError;
    std::string detail;
    bool operator==(const MergeConflict&) const = default;
  };

  // "branch has no head: {}"
  struct NoHead {
    using Owner = BranchError;
    std::string name;
    bool operator==(const NoHead&) const = default;
  };

  // "invalid branch state transition: {} -> {}"
  struct InvalidTransition {
    using Owner = BranchError;
    std::string from;
    std::string to;
    bool operator==(const InvalidTransition&) const = default;
  };

  using Variant = std::variant<NotFound, AlreadyExists, CannotDeleteMain, MergeConflict, NoHead,
                               InvalidTransition>;

  template <class V>
  requires detail::IsAlternative<V, Variant>::value BranchError(V&& v)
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

  bool operator==(const BranchError&) const = default;
};

}  // namespace zinq::core
