// StorageError: errors of reading and writing blocks and pages.
// A plain value; it joins the Storage category of SystemError.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <zinq/core/error_category.hpp>

namespace zinq::core {

struct StorageError {
  static constexpr ErrorCategory kCategory = ErrorCategory::Storage;

  // "block store read error: {}"
  struct Read {
    using Owner = StorageError;
    std::string detail;
    bool operator==(const Read&) const = default;
  };

  // "block store write error: {}"
  struct Write {
    using Owner = StorageError;
    std::string detail;
    bool operator==(const Write&) const = default;
  };

  // "CID mismatch: expected {}, got {}"
  struct CidMismatch {
    using Owner = StorageError;
    std::string expected;
    std::string actual;
    bool operator==(const CidMismatch&) const = default;
  };

  // "block not found: {}"
  struct BlockNotFound {
    using Owner = StorageError;
    std::string detail;
    bool operator==(const BlockNotFound&) const = default;
  };

  // "page error: {}"
  struct Page {
    using Owner = StorageError;
    std::string detail;
    bool operator==(const Page&) const = default;
  };

  using Variant = std::variant<Read, Write, CidMismatch, BlockNotFound, Page>;

  template <class V>
  requires detail::IsAlternative<V, Variant>::value StorageError(V&& v)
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

  bool operator==(const StorageError&) const = default;
};

}  // namespace zinq::core
