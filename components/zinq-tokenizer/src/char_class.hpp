// Byte classes and UTF-8 helpers shared by the lexers. Class membership of ASCII bytes is one
// table look-up; non-ASCII characters are decoded and tested against code-point ranges.
//
// The lexers take any bytes: invalid UTF-8 is never read past the end of the text and simply
// matches no character class, so it lexes as error tokens.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zinq::tokenizer::detail {

enum ByteClass : std::uint16_t {
  kSpace = 1 << 0,        // blank, tab, line feed, carriage return
  kDigit = 1 << 1,        // 0-9
  kLetter = 1 << 2,       // A-Z a-z
  kPgName = 1 << 3,       // GQL/Cypher name characters: letters, digits, "_"
  kVarAscii = 1 << 4,     // SPARQL variable characters in ASCII: letters, digits, "_"
  kNameAscii = 1 << 5,    // SPARQL name characters in ASCII: letters, digits, "_", "-", "."
  kLocalAscii = 1 << 6,   // SPARQL local-name characters in ASCII: name characters, "%", ":"
  kIriAscii = 1 << 7,     // SPARQL IRI body bytes: every byte but "<", ">" and 0x00-0x20
  kLocalEscape = 1 << 8,  // characters a backslash may escape in a local name
  kNonAscii = 1 << 9,     // 0x80-0xFF
};

constexpr std::array<std::uint16_t, 256> make_byte_classes() {
  std::array<std::uint16_t, 256> t{};
  for (int b = 0; b < 256; ++b) {
    std::uint16_t c = 0;
    const bool letter = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
    const bool digit = b >= '0' && b <= '9';
    if (b == ' ' || b == '\t' || b == '\n' || b == '\r') c |= kSpace;
    if (digit) c |= kDigit;
    if (letter) c |= kLetter;
    if (letter || digit || b == '_') c |= kPgName | kVarAscii | kNameAscii | kLocalAscii;
    if (b == '-' || b == '.') c |= kNameAscii | kLocalAscii;
    if (b == '%' || b == ':') c |= kLocalAscii;
    if (b > 0x20 && b != '<' && b != '>') c |= kIriAscii;
    if (std::string_view("_~.-!$&'()*+,;=/?#@%").find(static_cast<char>(b)) !=
        std::string_view::npos) {
      c |= kLocalEscape;
    }
    if (b >= 0x80) c |= kNonAscii;
    t[static_cast<std::size_t>(b)] = c;
  }
  return t;
}

inline constexpr std::array<std::uint16_t, 256> kByteClasses = make_byte_classes();

constexpr bool has_class(unsigned char byte, std::uint16_t classes) {
  return (kByteClasses[byte] & classes) != 0;
}

inline unsigned char byte_at(std::string_view text, std::size_t pos) {
  return static_cast<unsigned char>(text[pos]);
}

inline bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// One decoded character; `length` 0 means the bytes at that offset are no valid UTF-8 character
// (bad lead byte, missing continuation, overlong form, surrogate, beyond U+10FFFF).
struct Decoded {
  char32_t code_point = 0;
  std::size_t length = 0;
};

inline Decoded decode(std::string_view text, std::size_t pos) {
  const unsigned char lead = byte_at(text, pos);
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (lead < 0x80) return {lead, 1};
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return {};
  }
  if (text.size() - pos < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char b = byte_at(text, pos + i);
    if (!is_continuation(b)) return {};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, length};
}

// The end of the character that begins at `pos` (< text.size()). For bytes that are no valid
// character: the lead byte and the continuation bytes after it, so error spans stay whole.
inline std::size_t char_end(std::string_view text, std::size_t pos) {
  if (const Decoded d = decode(text, pos); d.length != 0) return pos + d.length;
  ++pos;
  while (pos < text.size() && is_continuation(byte_at(text, pos))) ++pos;
  return pos;
}

struct CodePointRange {
  char32_t lo;
  char32_t hi;
};

// SPARQL PN_CHARS_BASE within the Basic Multilingual Plane.
inline constexpr std::array<CodePointRange, 13> kBaseRanges{{{'A', 'Z'},
                                                             {'a', 'z'},
                                                             {0xC0, 0xD6},
                                                             {0xD8, 0xF6},
                                                             {0xF8, 0x2FF},
                                                             {0x370, 0x37D},
                                                             {0x37F, 0x1FFF},
                                                             {0x200C, 0x200D},
                                                             {0x2070, 0x218F},
                                                             {0x2C00, 0x2FEF},
                                                             {0x3001, 0xD7FF},
                                                             {0xF900, 0xFDCF},
                                                             {0xFDF0, 0xFFFD}}};

// The name characters beyond base characters, digits, "_", "-" and ".".
inline constexpr std::array<CodePointRange, 3> kNameExtraRanges{
    {{0xB7, 0xB7}, {0x300, 0x36F}, {0x203F, 0x2040}}};

template <std::size_t N>
constexpr bool in_ranges(const std::array<CodePointRange, N>& ranges, char32_t c) {
  for (const CodePointRange& r : ranges) {
    if (c >= r.lo && c <= r.hi) return true;
  }
  return false;
}

constexpr bool is_base_char(char32_t c) { return in_ranges(kBaseRanges, c); }
constexpr bool is_name_extra(char32_t c) { return in_ranges(kNameExtraRanges, c); }
constexpr bool is_name_char(char32_t c) {
  return (c < 0x80 && has_class(static_cast<unsigned char>(c), kNameAscii)) ||
         in_ranges(kBaseRanges, c) || in_ranges(kNameExtraRanges, c);
}

// Which first bytes begin some non-ASCII character of the given ranges. An error span that stops
// at a character whose first byte could still have continued takes in that whole character.
constexpr std::size_t lead_byte(char32_t c) {
  return c < 0x800 ? 0xC0 | (c >> 6) : 0xE0 | (c >> 12);
}

template <std::size_t N>
constexpr void mark_leads(std::array<bool, 256>& t, const std::array<CodePointRange, N>& ranges) {
  for (const CodePointRange& r : ranges) {
    if (r.hi < 0x80) continue;
    for (std::size_t b = lead_byte(r.lo < 0x80 ? 0x80 : r.lo); b <= lead_byte(r.hi); ++b)
      t[b] = true;
  }
}

constexpr std::array<bool, 256> make_base_leads() {
  std::array<bool, 256> t{};
  mark_leads(t, kBaseRanges);
  return t;
}
constexpr std::array<bool, 256> make_name_leads() {
  std::array<bool, 256> t = make_base_leads();
  mark_leads(t, kNameExtraRanges);
  return t;
}

inline constexpr std::array<bool, 256> kBaseLead = make_base_leads();
inline constexpr std::array<bool, 256> kNameLead = make_name_leads();

}  // namespace zinq::tokenizer::detail
