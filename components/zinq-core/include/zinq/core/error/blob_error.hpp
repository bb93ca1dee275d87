// BlobError: errors of the blob store and its HTTP access.
// A plain value; it joins the Blob category of SystemError.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <zinq/core/error_category.hpp>

namespace zinq::core {

struct BlobError {
  static constexpr ErrorCategory kCategory = ErrorCategory::Blob;

  // "blob not found: {}"
  struct NotFound {
    using Owner = BlobError;
    std::string cid;
    bool operator==(const NotFound&) const = default;
  };

  // "unauthorized: missing or invalid API key"
  struct Unauthorized {
    using Owner = BlobError;
    bool operator==(const Unauthorized&) const = default;
  };

  // "invalid CID: {}"
  struct InvalidCid {
    using Owner = BlobError;
    std::string detail;
    bool operator==(const InvalidCid&) const = default;
  };

  // "blob store error: {}"
  struct StoreError {
    using Owner = BlobError;
    std::string detail;
    bool operator==(const StoreError&) const = default;
  };

  using Variant = std::variant<NotFound, Unauthorized, InvalidCid, StoreError>;

  template <class V>
  requires detail::IsAlternative<V, Variant>::value BlobError(V&& v)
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

  bool operator==(const BlobError&) const = default;
};

}  // namespace zinq::core
