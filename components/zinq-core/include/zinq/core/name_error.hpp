// NameError: the error of every name and identifier parser (branch, workspace and node names,
// node ids, branch and workspace ids). Each variant carries `kind`, a static text naming what
// was validated ("branch", "workspace", "node", "node_id", "branch_id", "workspace_id"); `kind`
// and `message` must point at text of static storage duration (string literals).
//
// A NameError is a plain value; it is the payload of the Validation category of SystemError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <zinq/core/error_category.hpp>
#include <zinq/iri/iri.hpp>

namespace zinq::core {

struct NameError {
  static constexpr ErrorCategory kCategory = ErrorCategory::Validation;

  // "{kind} name must not be empty"
  struct Empty {
    using Owner = NameError;
    std::string_view kind;
    bool operator==(const Empty&) const = default;
  };
  // "{kind} name is {actual} bytes, exceeding the maximum of {maximum}"
  struct TooLong {
    using Owner = NameError;
    std::uint64_t actual = 0;
    std::uint64_t maximum = 0;
    std::string_view kind;
    bool operator==(const TooLong&) const = default;
  };
  // "character {character} at byte offset {offset} is not allowed in {kind} names", the
  // character in single quotes with quotes, backslashes and control characters escaped.
  struct InvalidCharacter {
    using Owner = NameError;
    char32_t character = 0;
    std::uint64_t offset = 0;
    std::string_view kind;
    bool operator==(const InvalidCharacter&) const = default;
  };
  // "empty segment at position {position} in {kind} name" (segments counted from 0)
  struct EmptySegment {
    using Owner = NameError;
    std::uint64_t position = 0;
    std::string_view kind;
    bool operator==(const EmptySegment&) const = default;
  };
  // "segment {segment} must not start or end with a hyphen in {kind} name", the segment in
  // double quotes with quotes, backslashes and control characters escaped.
  struct SegmentBoundaryHyphen {
    using Owner = NameError;
    std::string segment;
    std::string_view kind;
    bool operator==(const SegmentBoundaryHyphen&) const = default;
  };
  // "consecutive hyphens are not allowed in {kind} names"
  struct ConsecutiveHyphens {
    using Owner = NameError;
    std::string_view kind;
    bool operator==(const ConsecutiveHyphens&) const = default;
  };
  // "invalid {kind}: {message} (got: {value})"
  struct InvalidFormat {
    using Owner = NameError;
    std::string_view kind;
    std::string value;
    std::string_view message;
    bool operator==(const InvalidFormat&) const = default;
  };
  // "invalid {kind}: {display of source}"; `source` is the underlying cause.
  struct InvalidIri {
    using Owner = NameError;
    iri::IriParseError source;
    std::string_view kind;
    bool operator==(const InvalidIri&) const = default;
  };

  using Variant = std::variant<Empty, TooLong, InvalidCharacter, EmptySegment,
                               SegmentBoundaryHyphen, ConsecutiveHyphens, InvalidFormat, InvalidIri>;

  template <class V>
    requires detail::IsAlternative<V, Variant>::value
  NameError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit by design

  Variant value;

  // The display text.
  [[nodiscard]] std::string to_string() const;
  // Variant name and fields, for logs and test failures.
  [[nodiscard]] std::string debug_string() const;
  // The kind word of what was validated.
  [[nodiscard]] std::string_view kind() const;
  // The underlying cause: the IRI error of InvalidIri, null for every other variant.
  [[nodiscard]] const iri::IriParseError* source() const;

  template <class T>
  [[nodiscard]] const T* get_if() const {
    return std::get_if<T>(&value);
  }

  bool operator==(const NameError&) const = default;
};

// The display text of `error` (same as error.to_string()).
[[nodiscard]] std::string name_error_display(const NameError& error);

// Quoted, escaped forms used in displays: 'c' for a character and "s" for a text, escaping
// quotes of the same kind, backslashes and control characters (\t \r \n \0, others \u{..}).
[[nodiscard]] std::string quote_char(char32_t c);
[[nodiscard]] std::string quote_text(std::string_view s);

}  // namespace zinq::core
