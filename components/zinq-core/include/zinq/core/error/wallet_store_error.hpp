// WalletStoreError: errors of the wallet store. The I/O variant carries the display text of the
// underlying I/O error. A plain value; it joins the WalletStore category of SystemError.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <zinq/core/error_category.hpp>

namespace zinq::core {

struct WalletStoreError {
  static constexpr ErrorCategory kCategory = ErrorCategory::WalletStore;

  // "wallet store I/O: {}"
  struct Io {
    using Owner = WalletStoreError;
    std::string detail;
    bool operator==(const Io&) const = default;
  };

  // "wallet store format: {}"
  struct Format {
    using Owner = WalletStoreError;
    std::string detail;
    bool operator==(const Format&) const = default;
  };

  // "wallet store encryption: {}"
  struct Encryption {
    using Owner = WalletStoreError;
    std::string detail;
    bool operator==(const Encryption&) const = default;
  };

  // "wallet not found: {}"
  struct NotFound {
    using Owner = WalletStoreError;
    std::string query;
    bool operator==(const NotFound&) const = default;
  };

  // "wallet already exists: {}"
  struct Duplicate {
    using Owner = WalletStoreError;
    std::string urn;
    bool operator==(const Duplicate&) const = default;
  };

  using Variant = std::variant<Io, Format, Encryption, NotFound, Duplicate>;

  template <class V>
  requires detail::IsAlternative<V, Variant>::value WalletStoreError(V&& v)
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

  bool operator==(const WalletStoreError&) const = default;
};

}  // namespace zinq::core
