#pragma once
// Character counts and slices of UTF-8 texts for the shortened cells of views: a character is a
// code point (a continuation byte never starts one), so a slice never splits a character.
// Private to the client library.

#include <cstddef>
#include <string_view>

#include <zinq/iri/utf8.hpp>

namespace zinq::cli::chars {

[[nodiscard]] inline bool continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

[[nodiscard]] inline std::size_t count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += continuation_byte(c) ? 0 : 1;
  return n;
}

// The first `n` characters.
[[nodiscard]] inline std::string_view first(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    if (continuation_byte(text[pos])) continue;
    if (seen == n) return text.substr(0, pos);
    ++seen;
  }
  return text;
}

// The length of the well-formed UTF-8 sequence at `pos` (lead byte at least 0x80), or 0 when the
// bytes there are no such sequence (overlong forms and surrogates included).
[[nodiscard]] inline std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
  std::size_t len = 0;
  return iri::decode_utf8_char(text, pos, len) == iri::kUtf8Invalid ? 0 : len;
}

// The last `n` characters.
[[nodiscard]] inline std::string_view last(std::string_view text, std::size_t n) {
  if (n == 0) return text.substr(text.size());
  std::size_t seen = 0;
  for (std::size_t pos = text.size(); pos > 0; --pos) {
    if (continuation_byte(text[pos - 1])) continue;
    if (++seen == n) return text.substr(pos - 1);
  }
  return text;
}

}  // namespace zinq::cli::chars
