// CustodyError: errors of the custody service and its client.
// A plain value; it joins the Custody category of SystemError.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <zinq/core/error_category.hpp>

namespace zinq::core {

struct CustodyError {
  static constexpr ErrorCategory kCategory = ErrorCategory::Custody;

  // "zivurerav actor stopped: {}"
  struct ActorStopped {
    using Owner = CustodyError;
    std::string detail;
    bool operator==(const ActorStopped&) const = default;
  };

  // "custody read error: {}"
  struct Read {
    using Owner = CustodyError;
    std::string detail;
    bool operator==(const Read&) const = default;
  };

  // "custody write error: {}"
  struct Write {
    using Owner = CustodyError;
    std::string detail;
    bool operator==(const Write&) const = default;
  };

  // "custody block not found: {}"
  struct BlockNotFound {
    using Owner = CustodyError;
    std::string detail;
    bool operator==(const BlockNotFound&) const = default;
  };

  // "custody store open failed: {}"
  struct StoreOpen {
    using Owner = CustodyError;
    std::string detail;
    bool operator==(const StoreOpen&) const = default;
  };

  // "invalid custody policy: {}"
  struct PolicyValidation {
    using Owner = CustodyError;
    std::string detail;
    bool operator==(const PolicyValidation&) const = default;
  };

  using Variant =
      std::variant<ActorStopped, Read, Write, BlockNotFound, StoreOpen, PolicyValidation>;

  template <class V>
  requires detail::IsAlternative<V, Variant>::value CustodyError(V&& v)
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

  bool operator==(const CustodyError&) const = default;
};

}  // namespace zinq::core
