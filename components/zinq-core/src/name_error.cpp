/*
 * Renders a NameError as text in two forms and gives access to what it carries. to_string makes a
 * sentence, debug_string a form with type and field names; both visit the variant in `value` and
 * choose the wording by alternative type at compile time. quote_char and quote_text put characters
 * and strings in quotes and share append_escaped, so both follow the same escape rules.
 */
#include <zinq/core/name_error.hpp>

#include <string>
#include <type_traits>

#include "utf8.hpp"

namespace zinq::core {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_hex(std::string& out, std::uint32_t v) {
  std::string digits;
  // The lowest digit comes out first, so each new one goes in front: 0x1B yields "b", then "1b".
  // Testing at the end lets zero give "0" instead of nothing.
  do {
    digits.insert(digits.begin(), kHex[v & 15]);
    v >>= 4;
  } while (v != 0);
  out += digits;
}

// Appends `c` escaped as in a quoted form whose quote character is `quote`.
void append_escaped(std::string& out, char32_t c, char quote) {
  switch (c) {
    case U'\0': out += "\\0"; return;
    case U'\t': out += "\\t"; return;
    case U'\r': out += "\\r"; return;
    case U'\n': out += "\\n"; return;
    case U'\\': out += "\\\\"; return;
    default: break;
  }
  // Only the surrounding quote character needs a backslash; a double quote inside single quotes
  // stays as it is.
  if (c == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
  } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c > 0x10FFFF ||
             (c >= 0xD800 && c <= 0xDFFF)) {
    out += "\\u{";
    append_hex(out, c);
    out += '}';
  } else {
    detail::append_utf8(out, c);
  }
}

std::string kind_text(std::string_view kind) { return std::string(kind); }

}  // namespace

std::string quote_char(char32_t c) {
  std::string out = "'";
  append_escaped(out, c, '\'');
  out += '\'';
  return out;
}

std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    bool valid = false;
    // The loop moves on by `len`, so decode_utf8 has to report at least one byte for invalid input
    // too, or the loop would not end.
    const char32_t c = detail::decode_utf8(s, i, len, valid);
    if (valid) {
      append_escaped(out, c, '"');
    } else {
      // A byte that does not decode is shown by its value, in exactly two digits: 0xFF becomes
      // \xff.
      out += "\\x";
      const auto b = static_cast<std::uint8_t>(s[i]);
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string NameError::to_string() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Empty>) {
          return kind_text(e.kind) + " name must not be empty";
        } else if constexpr (std::is_same_v<T, TooLong>) {
          return kind_text(e.kind) + " name is " + std::to_string(e.actual) +
                 " bytes, exceeding the maximum of " + std::to_string(e.maximum);
        } else if constexpr (std::is_same_v<T, InvalidCharacter>) {
          return "character " + quote_char(e.character) + " at byte offset " +
                 std::to_string(e.offset) + " is not allowed in " + kind_text(e.kind) + " names";
        } else if constexpr (std::is_same_v<T, EmptySegment>) {
          // Positions count from zero, so the branch name "a//b" reads "empty segment at position
          // 1 in branch name".
          return "empty segment at position " + std::to_string(e.position) + " in " +
                 kind_text(e.kind) + " name";
        } else if constexpr (std::is_same_v<T, SegmentBoundaryHyphen>) {
          return "segment " + quote_text(e.segment) + " must not start or end with a hyphen in " +
                 kind_text(e.kind) + " name";
        } else if constexpr (std::is_same_v<T, ConsecutiveHyphens>) {
          return "consecutive hyphens are not allowed in " + kind_text(e.kind) + " names";
        } else if constexpr (std::is_same_v<T, InvalidFormat>) {
          return "invalid " + kind_text(e.kind) + ": " + std::string(e.message) +
                 " (got: " + e.value + ")";
        } else {
          // Takes whatever alternative the tests above did not name and reads its `source`, so a
          // new alternative without that member stops the build here until it gets its own branch.
          return "invalid " + kind_text(e.kind) + ": " + e.source.to_string();
        }
      },
      value);
}

std::string NameError::debug_string() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        // Built before the type is tested, so every alternative must have a `kind`.
        const std::string kind = "kind: " + quote_text(e.kind);
        if constexpr (std::is_same_v<T, Empty>) {
          return "Empty { " + kind + " }";
        } else if constexpr (std::is_same_v<T, TooLong>) {
          return "TooLong { actual: " + std::to_string(e.actual) +
                 ", maximum: " + std::to_string(e.maximum) + ", " + kind + " }";
        } else if constexpr (std::is_same_v<T, InvalidCharacter>) {
          return "InvalidCharacter { character: " + quote_char(e.character) +
                 ", offset: " + std::to_string(e.offset) + ", " + kind + " }";
        } else if constexpr (std::is_same_v<T, EmptySegment>) {
          return "EmptySegment { position: " + std::to_string(e.position) + ", " + kind + " }";
        } else if constexpr (std::is_same_v<T, SegmentBoundaryHyphen>) {
          return "SegmentBoundaryHyphen { segment: " + quote_text(e.segment) + ", " + kind +
                 " }";
        } else if constexpr (std::is_same_v<T, ConsecutiveHyphens>) {
          return "ConsecutiveHyphens { " + kind + " }";
        } else if constexpr (std::is_same_v<T, InvalidFormat>) {
          return "InvalidFormat { " + kind + ", value: " + quote_text(e.value) +
                 ", message: " + quote_text(e.message) + " }";
        } else {
          return "InvalidIri { source: " + e.source.to_string() + ", " + kind + " }";
        }
      },
      value);
}

// The lambda must return the same type for each alternative, or std::visit does not compile.
std::string_view NameError::kind() const {
  return std::visit([](const auto& e) { return e.kind; }, value);
}

// Null unless the error holds an InvalidIri. The pointer leads into this object, so it must not be
// used after the error is destroyed or assigned another alternative.
const iri::IriParseError* NameError::source() const {
  const auto* e = std::get_if<InvalidIri>(&value);
  return e ? &e->source : nullptr;
}

std::string name_error_display(const NameError& error) { return error.to_string(); }

}  // namespace zinq::core
