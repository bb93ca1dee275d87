// GspError: errors of the graph store protocol.
// A plain value; it joins the Gsp category of SystemError.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <zinq/core/error_category.hpp>

namespace zinq::core {

struct GspError {
  static constexpr ErrorCategory kCategory = ErrorCategory::Gsp;

  // "missing graph identifier: supply ?default or ?graph=<iri>"
  struct MissingGraphIdentifier {
    using Owner = GspError;
    bool operator==(const MissingGraphIdentifier&) const = default;
  };

  // "ambiguous graph identifier: supply ?default or ?graph=<iri>, not both"
  struct AmbiguousGraphIdentifier {
    using Owner = GspError;
    bool operator==(const AmbiguousGraphIdentifier&) const = default;
  };

  // "invalid graph IRI: {}"
  struct InvalidGraphIri {
    using Owner = GspError;
    std::string iri;
    bool operator==(const InvalidGraphIri&) const = default;
  };

  // "invalid graph target: {}"
  struct InvalidGraphTarget {
    using Owner = GspError;
    std::string detail;
    bool operator==(const InvalidGraphTarget&) const = default;
  };

  // "graph not found: {}"
  struct GraphNotFound {
    using Owner = GspError;
    std::string iri;
    bool operator==(const GraphNotFound&) const = default;
  };

  // "branch not found: {}"
  struct BranchNotFound {
    using Owner = GspError;
    std::string name;
    bool operator==(const BranchNotFound&) const = default;
  };

  // "missing required header: {}"
  struct MissingRequiredHeader {
    using Owner = GspError;
    std::string name;
    bool operator==(const MissingRequiredHeader&) const = default;
  };

  // "RDF parse error: {}"
  struct RdfParseError {
    using Owner = GspError;
    std::string detail;
    bool operator==(const RdfParseError&) const = default;
  };

  // "unsupported media type: {}"
  struct UnsupportedMediaType {
    using Owner = GspError;
    std::string content_type;
    bool operator==(const UnsupportedMediaType&) const = default;
  };

  using Variant = std::variant<MissingGraphIdentifier, AmbiguousGraphIdentifier, InvalidGraphIri,
                               InvalidGraphTarget, GraphNotFound, BranchNotFound,
                               MissingRequiredHeader, RdfParseError, UnsupportedMediaType>;

  template <class V>
  requires detail::IsAlternative<V, Variant>::value GspError(V&& v)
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

  bool operator==(const GspError&) const = default;
};

}  // namespace zinq::core
