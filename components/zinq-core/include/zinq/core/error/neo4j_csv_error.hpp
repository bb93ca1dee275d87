// Neo4jCsvError: errors of the reader of Neo4j's CSV import format.
// A plain value; it joins the Neo4jCsv category of SystemError.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <zinq/core/error_category.hpp>

namespace zinq::core {

struct Neo4jCsvError {
  static constexpr ErrorCategory kCategory = ErrorCategory::Neo4jCsv;

  // "Neo4j CSV: empty or missing header"
  struct EmptyHeader {
    using Owner = Neo4jCsvError;
    bool operator==(const EmptyHeader&) const = default;
  };

  // "Neo4j CSV: ambiguous header — contains both :ID and :START_ID"
  struct AmbiguousHeader {
    using Owner = Neo4jCsvError;
    bool operator==(const AmbiguousHeader&) const = default;
  };

  // "Neo4j CSV: missing required column: {}"
  struct MissingColumn {
    using Owner = Neo4jCsvError;
    std::string column;
    bool operator==(const MissingColumn&) const = default;
  };

  // "Neo4j CSV: duplicate column: {}"
  struct DuplicateColumn {
    using Owner = Neo4jCsvError;
    std::string column;
    bool operator==(const DuplicateColumn&) const = default;
  };

  // "Neo4j CSV: row {} has {} fields, expected {}"
  struct FieldCountMismatch {
    using Owner = Neo4jCsvError;
    std::uint64_t row = 0;
    std::uint64_t found = 0;
    std::uint64_t expected = 0;
    bool operator==(const FieldCountMismatch&) const = default;
  };

  // "Neo4j CSV: header is neither a node file (:ID) nor a relationship file (:START_ID + :END_ID +
  // :TYPE)"
  struct UnrecognizedFileType {
    using Owner = Neo4jCsvError;
    bool operator==(const UnrecognizedFileType&) const = default;
  };

  using Variant = std::variant<EmptyHeader, AmbiguousHeader, MissingColumn, DuplicateColumn,
                               FieldCountMismatch, UnrecognizedFileType>;

  template <class V>
  requires detail::IsAlternative<V, Variant>::value Neo4jCsvError(V&& v)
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

  bool operator==(const Neo4jCsvError&) const = default;
};

}  // namespace zinq::core
