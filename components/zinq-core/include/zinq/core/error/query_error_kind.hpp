// QueryErrorKind: errors of SPARQL queries: the Sparql category.
// A plain value; it joins the Sparql category of SystemError.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <zinq/core/error_category.hpp>

namespace zinq::core {

struct QueryErrorKind {
  static constexpr ErrorCategory kCategory = ErrorCategory::Sparql;

  // "parse error: {}"
  struct Parse {
    using Owner = QueryErrorKind;
    std::string detail;
    bool operator==(const Parse&) const = default;
  };

  // "execution error: {}"
  struct Execution {
    using Owner = QueryErrorKind;
    std::string detail;
    bool operator==(const Execution&) const = default;
  };

  // "query cancelled"
  struct Cancelled {
    using Owner = QueryErrorKind;
    bool operator==(const Cancelled&) const = default;
  };

  using Variant = std::variant<Parse, Execution, Cancelled>;

  template <class V>
  requires detail::IsAlternative<V, Variant>::value QueryErrorKind(V&& v)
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

  bool operator==(const QueryErrorKind&) const = default;
};

}  // namespace zinq::core
