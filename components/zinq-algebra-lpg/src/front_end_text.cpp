/*
 * Turns the raw text of number and string tokens into values, with nullopt for anything malformed
 * or out of range. The integer readers share one digit loop: read_i64 strips the sign and passes
 * the magnitude to read_u64. decode_string_literal walks the body between the quotes once,
 * resolving backslash escapes through hex_at and simple_escape and writing code points with
 * append_utf8. Nothing is kept between calls.
 */
#include <zinq/algebra_lpg/front_end_text.hpp>

#include <limits>

namespace zinq::algebra_lpg {
namespace {

// Picks the length by range: 0xE9 falls below 0x800 and gives C3 A9, while 0x1F600 takes four
// bytes, F0 9F 98 80. Surrogates and values above 0x10FFFF are not checked here, so the caller has
// to refuse them first.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// `digits` hex digits of `text` from `at`; nullopt when they are not all there.
std::optional<std::uint32_t> hex_at(std::string_view text, std::size_t at, std::size_t digits) {
  if (at + digits > text.size()) return std::nullopt;
  std::uint32_t code = 0;
  for (std::size_t i = at; i < at + digits; ++i) {
    const char c = text[i];
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Eight digits, the most asked for here, exactly fill 32 bits, so the product cannot lose a
    // digit.
    code = code * 16 + digit;
  }
  return code;
}

std::optional<char> simple_escape(char c) {
  switch (c) {
    case 't': return '\t';
    case 'b': return '\b';
    case 'n': return '\n';
    case 'r': return '\r';
    case 'f': return '\f';
    case '"': return '"';
    case '\'': return '\'';
    case '\\': return '\\';
    default: return std::nullopt;
  }
}

}  // namespace

// Takes one optional '+' and then digits only; an empty text or a lone '+' gives nullopt.
std::optional<std::uint64_t> read_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. With value
    // 1844674407370955161 a digit 5 still fits and gives the maximum, while a digit 6 lowers the
    // bound to ...160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::int64_t> read_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // read_u64 accepts a '+' of its own, so without this test "-+5" would be read as -5.
  if (text.empty() || text.front() == '+') return std::nullopt;
  const std::optional<std::uint64_t> magnitude = read_u64(text);
  if (!magnitude) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative side reaches one further than the positive. That one magnitude,
    // 9223372036854775808, has no positive int64 to negate, so the minimum is returned directly.
    if (*magnitude > kMax + 1) return std::nullopt;
    return *magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                  : -static_cast<std::int64_t>(*magnitude);
  }
  if (*magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

// A token that does not start with a quote is returned as it stands, backslashes included. With
// doubled_quotes set, 'it''s' becomes it's; without it, a quote inside the body is copied like any
// other character.
std::optional<std::string> decode_string_literal(std::string_view token, bool doubled_quotes) {
  if (token.empty()) return std::string();
  const char quote = token.front();
  if (quote != '\'' && quote != '"') return std::string(token);
  std::string_view body = token.substr(1);
  if (!body.empty() && body.back() == quote) body.remove_suffix(1);
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (doubled_quotes && c == quote) {
      // Inside the body a quote only stands doubled; the second one is dropped.
      if (i + 1 < body.size() && body[i + 1] == quote) ++i;
      out += quote;
      continue;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash that ends the body has nothing to escape, so the whole literal is refused.
    if (i + 1 >= body.size()) return std::nullopt;
    const char escaped = body[i + 1];
    if (escaped == 'U') {
      const std::optional<std::uint32_t> code = hex_at(body, i + 2, 8);
      if (!code || *code > 0x10FFFF || (*code >= 0xD800 && *code <= 0xDFFF)) return std::nullopt;
      append_utf8(out, *code);
      // Moves from the backslash to the last of the eight digits; the loop's own ++i then steps
      // past the escape.
      i += 9;
      continue;
    }
    if (escaped == 'u') {
      std::optional<std::uint32_t> code = hex_at(body, i + 2, 4);
      if (!code) return std::nullopt;
      // Now at the last digit of this escape, so a following one has its backslash at i + 1, its
      // 'u' at i + 2 and its digits from i + 3.
      i += 5;
      // A low surrogate is only valid as the second half of a pair, so one met first is an error.
      if (*code >= 0xDC00 && *code <= 0xDFFF) return std::nullopt;
      if (*code >= 0xD800 && *code <= 0xDBFF) {
        // A high surrogate takes the low one of the next \u escape.
        if (i + 2 >= body.size() || body[i + 1] != '\\' || body[i + 2] != 'u') return std::nullopt;
        const std::optional<std::uint32_t> low = hex_at(body, i + 3, 4);
        if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
        code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
        i += 6;
      }
      append_utf8(out, *code);
      continue;
    }
    const std::optional<char> plain = simple_escape(escaped);
    if (!plain) return std::nullopt;
    out += *plain;
    ++i;
  }
  return out;
}

}  // namespace zinq::algebra_lpg
