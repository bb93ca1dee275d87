// DiscoveryError: errors of the local discovery store and mDNS.
// A plain value; it joins the Discovery category of SystemError.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <zinq/core/error_category.hpp>

namespace zinq::core {

struct DiscoveryError {
  static constexpr ErrorCategory kCategory = ErrorCategory::Discovery;

  // "discovery store open failed: {}"
  struct StoreOpen {
    using Owner = DiscoveryError;
    std::string detail;
    bool operator==(const StoreOpen&) const = default;
  };

  // "discovery store transaction failed: {}"
  struct StoreTransaction {
    using Owner = DiscoveryError;
    std::string detail;
    bool operator==(const StoreTransaction&) const = default;
  };

  // "discovery store codec error: {}"
  struct Codec {
    using Owner = DiscoveryError;
    std::string detail;
    bool operator==(const Codec&) const = default;
  };

  // "native mDNS error: {}"
  struct NativeMdns {
    using Owner = DiscoveryError;
    std::string detail;
    bool operator==(const NativeMdns&) const = default;
  };

  using Variant = std::variant<StoreOpen, StoreTransaction, Codec, NativeMdns>;

  template <class V>
  requires detail::IsAlternative<V, Variant>::value DiscoveryError(V&& v)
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

  bool operator==(const DiscoveryError&) const = default;
};

}  // namespace zinq::core
