// What the Turtle and N-Triples readers share below their grammars: UTF-8 decoding and encoding,
// the character classes of the W3C productions (PN_CHARS and friends, IRIREF, LANGTAG), hex
// digits, and IRI checks and resolution.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <zinq/iri/iri.hpp>

namespace zinq::rdf_model {

inline constexpr std::string_view kRdfType = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type";
inline constexpr std::string_view kRdfFirst = "http://www.w3.org/1999/02/22-rdf-syntax-ns#first";
inline constexpr std::string_view kRdfRest = "http://www.w3.org/1999/02/22-rdf-syntax-ns#rest";
inline constexpr std::string_view kRdfNil = "http://www.w3.org/1999/02/22-rdf-syntax-ns#nil";
inline constexpr std::string_view kXsdInteger = "http://www.w3.org/2001/XMLSchema#integer";
inline constexpr std::string_view kXsdDecimal = "http://www.w3.org/2001/XMLSchema#decimal";
inline constexpr std::string_view kXsdDouble = "http://www.w3.org/2001/XMLSchema#double";
inline constexpr std::string_view kXsdBoolean = "http://www.w3.org/2001/XMLSchema#boolean";
inline constexpr std::string_view kXsdStringIri = "http://www.w3.org/2001/XMLSchema#string";

// Decodes one UTF-8 character from [p, end). Returns its length (1 to 4), or 0 when the bytes
// there are not a well-formed, complete sequence (overlong forms, surrogates and values above
// U+10FFFF included).
[[nodiscard]] std::size_t decode_utf8(const char* p, const char* end, char32_t& out);

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t cp);

// The value of a hexadecimal digit, or -1.
[[nodiscard]] constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[nodiscard]] constexpr bool is_ascii_alpha(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
[[nodiscard]] constexpr bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

// PN_CHARS_BASE of Turtle 1.1 / N-Triples 1.1.
[[nodiscard]] constexpr bool is_pn_chars_base(char32_t c) {
  return is_ascii_alpha(c) || (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) ||
         (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
         (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0xEFFFF);
}
// PN_CHARS_U: PN_CHARS_BASE and "_".
[[nodiscard]] constexpr bool is_pn_chars_u(char32_t c) { return c == '_' || is_pn_chars_base(c); }
// PN_CHARS: PN_CHARS_U, "-", digits, U+00B7, U+0300..U+036F, U+203F..U+2040.
[[nodiscard]] constexpr bool is_pn_chars(char32_t c) {
  return is_pn_chars_u(c) || c == '-' || is_ascii_digit(c) || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// Characters that IRIREF does not admit, written or produced by an escape: controls and space,
// and <>"{}|^`\.
[[nodiscard]] constexpr bool is_iri_forbidden(char32_t c) {
  return c <= 0x20 || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' ||
         c == '^' || c == '`' || c == '\\';
}

// True when the text begins with a scheme and ":" (RFC 3986: ALPHA *( ALPHA / DIGIT / "+" /
// "-" / "." ) ":"), i.e. it is an absolute IRI rather than a relative reference.
[[nodiscard]] bool has_scheme(std::string_view text);

// LANGTAG without the "@": [a-zA-Z]+ ("-" [a-zA-Z0-9]+)*.
[[nodiscard]] bool is_valid_language_tag(std::string_view tag);

// Resolves IRI references against a document's base (RFC 3986 section 5.2). Without a base a
// relative reference is kept as written: the readers have no base of their own.
class IriResolver {
 public:
  // Sets the base; a relative text is resolved against the current base first. The error text
  // says why the base is not an IRI.
  [[nodiscard]] std::expected<void, std::string> set_base(std::string_view text);
  [[nodiscard]] bool has_base() const { return base_.has_value(); }

  // Resolves `reference` in place. An absolute reference is kept as it is.
  [[nodiscard]] std::expected<void, std::string> resolve(std::string& reference) const;

 private:
  std::optional<iri::Iri> base_;
};

}  // namespace zinq::rdf_model
