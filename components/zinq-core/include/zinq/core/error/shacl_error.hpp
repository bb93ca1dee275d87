// ShaclError: errors of reading SHACL shapes.
// A plain value; it joins the Shacl category of SystemError.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <zinq/core/error_category.hpp>

namespace zinq::core {

struct ShaclError {
  static constexpr ErrorCategory kCategory = ErrorCategory::Shacl;

  // "shape {}: missing required property {}"
  struct MissingProperty {
    using Owner = ShaclError;
    std::string shape;
    std::string property;
    bool operator==(const MissingProperty&) const = default;
  };

  // "shape {}: property {} expected {}, found {}"
  struct InvalidPropertyValue {
    using Owner = ShaclError;
    std::string shape;
    std::string property;
    std::string expected;
    std::string found;
    bool operator==(const InvalidPropertyValue&) const = default;
  };

  // "invalid IRI: {}"
  struct InvalidIri {
    using Owner = ShaclError;
    std::string iri;
    bool operator==(const InvalidIri&) const = default;
  };

  // "shape not found: {}"
  struct ShapeNotFound {
    using Owner = ShaclError;
    std::string shape;
    bool operator==(const ShapeNotFound&) const = default;
  };

  // "malformed RDF list at node {}: {}"
  struct MalformedList {
    using Owner = ShaclError;
    std::string node;
    std::string detail;
    bool operator==(const MalformedList&) const = default;
  };

  // "unknown sh:nodeKind value: {}"
  struct UnknownNodeKind {
    using Owner = ShaclError;
    std::string value;
    bool operator==(const UnknownNodeKind&) const = default;
  };

  // "unknown sh:severity value: {}"
  struct UnknownSeverity {
    using Owner = ShaclError;
    std::string value;
    bool operator==(const UnknownSeverity&) const = default;
  };

  using Variant = std::variant<MissingProperty, InvalidPropertyValue, InvalidIri, ShapeNotFound,
                               MalformedList, UnknownNodeKind, UnknownSeverity>;

  template <class V>
  requires detail::IsAlternative<V, Variant>::value ShaclError(V&& v)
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

  bool operator==(const ShaclError&) const = default;
};

}  // namespace zinq::core
