/*
 * Escapes text for JSON, XML, CSV and N-Triples in one pass over its bytes. The public functions
 * differ in the byte table and the callbacks they hand to escape_loop, which copies plain runs
 * whole, checks non-ASCII sequences with utf8_sequence and leaves the special bytes to the
 * callback of the syntax. The table and the callback of one syntax must agree: a byte the table
 * calls plain never reaches the callback. Output is appended during the scan, so after a false
 * return the string may hold part of the text.
 */
#include "text_escape.hpp"

#include <array>
#include <cstddef>

namespace zinq::executor::serialize {

namespace {

// JSON escapes take the lower-case digits, XML references and N-Triples escapes the upper-case
// ones.
constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// The length of the well-formed UTF-8 sequence that starts at `p` (whose first byte is 0x80 or
// above), with its code point; 0 when the bytes there are not one.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end, std::uint32_t& cp) {
  const unsigned char b0 = p[0];
  const auto available = static_cast<std::size_t>(end - p);
  // The bound is tested before the byte, so a sequence cut off by the end of the text is refused
  // without reading past it.
  auto cont = [&](std::size_t i) { return i < available && (p[i] & 0xC0) == 0x80; };
  // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only start overlong forms of
  // ASCII, so all of these fall through to the final 0. Example: C3 A9 gives 0x03 << 6 | 0x29 =
  // 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return 0;
    cp = (std::uint32_t{b0} & 0x1F) << 6 | (p[1] & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    // No overlong forms and no surrogates.
    if (b0 == 0xE0 && p[1] < 0xA0) return 0;
    if (b0 == 0xED && p[1] >= 0xA0) return 0;
    cp = (std::uint32_t{b0} & 0x0F) << 12 | (std::uint32_t{p[1]} & 0x3F) << 6 | (p[2] & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    // After F0, a second byte below 0x90 would be an overlong form of a code point under 0x10000;
    // after F4, one from 0x90 up would pass 0x10FFFF, the last code point.
    if (b0 == 0xF0 && p[1] < 0x90) return 0;
    if (b0 == 0xF4 && p[1] >= 0x90) return 0;
    cp = (std::uint32_t{b0} & 0x07) << 18 | (std::uint32_t{p[1]} & 0x3F) << 12 |
         (std::uint32_t{p[2]} & 0x3F) << 6 | (p[3] & 0x3F);
    return 4;
  }
  return 0;
}

// Byte classes: 0 copies as is; 1 is a non-ASCII lead byte (checked, then copied); anything
// else is handled by the syntax's own switch.
enum : std::uint8_t { kPlain = 0, kMulti = 1, kSpecial = 2 };
using ClassTable = std::array<std::uint8_t, 256>;

constexpr bool iri_forbidden(unsigned c) {
  return c <= 0x20 || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' ||
         c == '^' || c == '`' || c == '\\';
}

template <class Special>
constexpr ClassTable make_table(Special special) {
  ClassTable table{};
  for (unsigned c = 0; c < 256; ++c) {
    // High bytes are classed before `special` is asked, so a syntax decides only about ASCII.
    table[c] = c >= 0x80 ? kMulti : (special(c) ? kSpecial : kPlain);
  }
  return table;
}

constexpr ClassTable kJson = make_table([](unsigned c) { return c < 0x20 || c == '"' || c == '\\'; });
constexpr ClassTable kJsonIri = make_table([](unsigned c) { return iri_forbidden(c); });
// A carriage return is special even in character data, because an XML parser turns a raw one into
// a line feed.
constexpr ClassTable kXml = make_table(
    [](unsigned c) { return (c < 0x20 && c != '\t' && c != '\n') || c == '"' || c == '&' || c == '<' || c == '>'; });
constexpr ClassTable kXmlAttribute = make_table(
    [](unsigned c) { return c < 0x20 || c == '"' || c == '&' || c == '<' || c == '>'; });
// An ampersand may stand in an IRI but has to be a reference in XML, so it is added to the IRI
// set.
constexpr ClassTable kXmlIri = make_table([](unsigned c) { return iri_forbidden(c) || c == '&'; });
// No byte is special here: an unquoted field goes through the loop for the UTF-8 check alone.
constexpr ClassTable kCsv = make_table([](unsigned) { return false; });
constexpr ClassTable kCsvQuoted = make_table([](unsigned c) { return c == '"'; });
constexpr ClassTable kNtString = make_table(
    [](unsigned c) { return c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\\'; });
constexpr ClassTable kNtIri = make_table([](unsigned c) { return iri_forbidden(c); });

// Walks `text`, copying plain runs and checked multi-byte sequences, and calls
// `on_special(byte)` for every special byte; `on_multi(cp)` may refuse a code point.
template <class OnSpecial, class OnMulti>
bool escape_loop(std::string& out, std::string_view text, const ClassTable& table,
                 Failure& failure, OnSpecial on_special, OnMulti on_multi) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  // The bytes from `run` to `p` are scanned but not yet copied. Plain and multi-byte characters
  // only move `p`, so one append covers them all.
  const auto* run = begin;
  const auto* p = begin;
  while (p < end) {
    const std::uint8_t cls = table[*p];
    if (cls == kPlain) {
      ++p;
      continue;
    }
    if (cls == kMulti) {
      std::uint32_t cp = 0;
      const std::size_t n = utf8_sequence(p, end, cp);
      if (n == 0) {
        // For InvalidUtf8 the value is the byte offset within this text; for XmlCharacter it is
        // the refused character itself.
        failure = Failure{ResultWriteErrorKind::InvalidUtf8, static_cast<std::uint32_t>(p - begin), {}};
        return false;
      }
      if (!on_multi(cp)) {
        failure = Failure{ResultWriteErrorKind::XmlCharacter, cp, {}};
        return false;
      }
      p += n;
      continue;
    }
    // The pending run has to go out before the callback appends its replacement, or the two would
    // change places.
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (!on_special(*p)) {
      failure = Failure{ResultWriteErrorKind::XmlCharacter, *p, {}};
      return false;
    }
    ++p;
    run = p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(end - run));
  return true;
}

constexpr bool any_code_point(std::uint32_t) { return true; }
// XML 1.0 holds every non-ASCII character but the two non-characters at the end of the BMP
// (surrogates never decode).
constexpr bool xml_code_point(std::uint32_t cp) { return cp != 0xFFFE && cp != 0xFFFF; }

// Two digits are enough because special bytes are ASCII.
void hex_escape(std::string& out, const char* prefix, unsigned c, const char* digits) {
  out += prefix;
  out.push_back(digits[(c >> 4) & 0xF]);
  out.push_back(digits[c & 0xF]);
}

}  // namespace

// en and en-US pass; an empty tag, "en-", "en--US" and "1en" fail. The length of a group is not
// limited.
bool language_tag_ok(std::string_view tag) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  while (i < tag.size() && letter(tag[i])) ++i;
  if (i == 0) return false;
  while (i < tag.size()) {
    if (tag[i] != '-') return false;
    const std::size_t start = ++i;
    while (i < tag.size() && (letter(tag[i]) || digit(tag[i]))) ++i;
    if (i == start) return false;
  }
  return true;
}

// The closing quote is written even when the loop fails, so only the return value tells whether
// the string is complete.
bool json_string(std::string& out, std::string_view text, bool iri, Failure& failure) {
  out.push_back('"');
  const bool ok = escape_loop(
      out, text, iri ? kJsonIri : kJson, failure,
      [&](unsigned char c) {
        switch (c) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\t': out += iri ? "\\u0009" : "\\t"; break;
          case '\n': out += iri ? "\\u000a" : "\\n"; break;
          case '\r': out += iri ? "\\u000d" : "\\r"; break;
          default: hex_escape(out, "\\u00", c, kHexLower);
        }
        return true;
      },
      any_code_point);
  out.push_back('"');
  return ok;
}

bool xml_text(std::string& out, std::string_view text, bool attribute, bool iri, Failure& failure) {
  // `iri` wins over `attribute`. The switch below serves all three tables, and the table decides
  // which of its cases can be reached.
  const ClassTable& table = iri ? kXmlIri : (attribute ? kXmlAttribute : kXml);
  return escape_loop(
      out, text, table, failure,
      [&](unsigned char c) {
        switch (c) {
          case '"': out += "&quot;"; return true;
          case '&': out += "&amp;"; return true;
          case '<': out += "&lt;"; return true;
          case '>': out += "&gt;"; return true;
          case '\t': out += "&#9;"; return true;
          case '\n': out += "&#10;"; return true;
          case '\r': out += "&#13;"; return true;
          default:
            if (c < 0x20) return false;  // no XML 1.0 document can hold it
            // Only the IRI table sends printable characters this far: a space becomes &#x20; and
            // "{" becomes &#x7B;.
            hex_escape(out, "&#x", c, kHexUpper);
            out.push_back(';');
            return true;
        }
      },
      xml_code_point);
}

bool csv_field(std::string& out, std::string_view text, Failure& failure) {
  auto copy = [](unsigned char) { return true; };
  // Quotes are added only for a comma, a quote or a line break. Inside them just the quote
  // changes: a"b is written as "a""b".
  if (text.find_first_of(",\"\n\r") == std::string_view::npos) {
    return escape_loop(out, text, kCsv, failure, copy, any_code_point);
  }
  out.push_back('"');
  const bool ok = escape_loop(
      out, text, kCsvQuoted, failure,
      [&](unsigned char) {
        out += "\"\"";
        return true;
      },
      any_code_point);
  out.push_back('"');
  return ok;
}

bool ntriples_string(std::string& out, std::string_view text, Failure& failure) {
  return escape_loop(
      out, text, kNtString, failure,
      [&](unsigned char c) {
        switch (c) {
          case '\t': out += "\\t"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '"': out += "\\\""; break;
          // The table lets only the backslash get here.
          default: out += "\\\\"; break;
        }
        return true;
      },
      any_code_point);
}

bool ntriples_iri(std::string& out, std::string_view text, Failure& failure) {
  return escape_loop(
      out, text, kNtIri, failure,
      [&](unsigned char c) {
        hex_escape(out, "\\u00", c, kHexUpper);
        return true;
      },
      any_code_point);
}

}  // namespace zinq::executor::serialize
