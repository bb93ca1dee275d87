/*
 * Moves one cursor, pos_, through JSON text and turns what it passes into strings or 64-bit
 * numbers, or into nothing when a value is merely skipped. A successful read leaves the cursor
 * just past the value. A failed one returns a message from fail, which works out line and column
 * from the cursor, so several paths set the cursor back first to choose the place reported. For a
 * value of the wrong type, type_error still walks over it with skip_value, so broken syntax inside
 * it is reported ahead of the type.
 */
#include "strict_json_reader.hpp"

#include <limits>

#include "zinq/core/hex_text.hpp"
#include "zinq/iri/utf8.hpp"

namespace zinq::cli {
namespace {

// The decoder sets len to the size of the character it read, and the loop steps by that amount.
// Empty text passes.
bool text_is_utf8(std::string_view text) {
  for (std::size_t i = 0, len = 0; i < text.size(); i += len) {
    if (iri::decode_utf8_char(text, i, len) == iri::kUtf8Invalid) return false;
  }
  return true;
}

}  // namespace

JsonRead<void> StrictJsonReader::string_into(std::string& out) {
  if (at_end()) return fail("EOF while parsing a value");
  if (peek() != '"') return type_error("a string");
  auto text = read_string();
  if (!text) return std::unexpected(text.error());
  out = std::move(*text);
  return {};
}

JsonRead<void> StrictJsonReader::u64_into(std::uint64_t& out) {
  if (at_end()) return fail("EOF while parsing a value");
  const char c = peek();
  // A minus sign lands here too, so -1 is reported as an integer of the wrong type rather than as
  // bad syntax.
  if (c < '0' || c > '9') return type_error("u64");
  const std::size_t start = pos_;
  std::uint64_t value = 0;
  bool overflow = false;
  while (!at_end() && peek() >= '0' && peek() <= '9') {
    const auto digit = static_cast<std::uint64_t>(peek() - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With value
    // 1844674407370955161, a next digit of 5 gives exactly the maximum and passes, while 6 lowers
    // the bound to 1844674407370955160 and sets the flag. Scanning goes on so that a later
    // fraction or exponent is still seen.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
    value = value * 10 + digit;
    ++pos_;
  }
  if (c == '0' && pos_ - start > 1) {
    // Puts the cursor just after the first zero, so 007 at the start of the text fails at column
    // 1.
    pos_ = start + 1;
    return fail("invalid number: leading zero");
  }
  if (!at_end() && (peek() == '.' || peek() == 'e' || peek() == 'E')) {
    // Back to the first digit, because type_error reads the whole value again in order to quote
    // it, as in 1.5.
    pos_ = start;
    return type_error("u64");
  }
  if (overflow) {
    pos_ = start;
    return fail("number out of range for u64");
  }
  out = value;
  return {};
}

// The cursor must be on the first character of a value, not at the end, because it is read
// unchecked. That character selects the kind once skip_value has accepted the rest, and the text
// passed over is quoted for booleans and numbers.
JsonRead<std::string> StrictJsonReader::value_kind() {
  const char c = peek();
  const std::size_t start = pos_;
  if (auto skipped = skip_value(1); !skipped) return std::unexpected(skipped.error());
  const std::string_view seen = text_.substr(start, pos_ - start);
  if (c == '{') return std::string("map");
  if (c == '[') return std::string("sequence");
  if (c == '"') return std::string("string");
  if (c == 't' || c == 'f') return "boolean `" + std::string(seen) + "`";
  if (c == 'n') return std::string("null");
  if (seen.find_first_of(".eE") != std::string_view::npos) return "floating point `" + std::string(seen) + "`";
  return "integer `" + std::string(seen) + "`";
}

std::unexpected<std::string> StrictJsonReader::type_error(const std::string& expected) {
  auto kind = value_kind();
  if (!kind) return std::unexpected(kind.error());
  return fail("invalid type: " + *kind + ", expected " + expected);
}

JsonRead<void> StrictJsonReader::skip_value(int depth) {
  // Scalars count as a level too. With a limit of 128 and a start at 1, 128 nested arrays pass if
  // the innermost is empty, but a number inside it would be at depth 129 and fail.
  if (depth > options_.max_depth) return fail("recursion limit exceeded");
  skip_ws();
  if (at_end()) return fail("EOF while parsing a value");
  const char c = peek();
  if (c == '"') {
    auto s = read_string();
    if (!s) return std::unexpected(s.error());
    return {};
  }
  if (c == '{' || c == '[') {
    const char close = c == '{' ? '}' : ']';
    ++pos_;
    skip_ws();
    if (!at_end() && peek() == close) {
      ++pos_;
      return {};
    }
    for (;;) {
      // After a comma the loop always expects another member, so a trailing comma fails: in an
      // object for want of a key, in an array because the closing bracket is no value.
      skip_ws();
      if (c == '{') {
        if (at_end() || peek() != '"') return fail("key must be a string");
        if (auto key = read_string(); !key) return std::unexpected(key.error());
        skip_ws();
        if (at_end() || peek() != ':') return fail("expected `:`");
        ++pos_;
      }
      if (auto inner = skip_value(depth + 1); !inner) return inner;
      skip_ws();
      if (at_end()) return fail("EOF while parsing a value");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == close) {
        ++pos_;
        return {};
      }
      return fail(c == '{' ? "expected `,` or `}`" : "expected `,` or `]`");
    }
  }
  for (std::string_view word : {"true", "false", "null"}) {
    // Matches a prefix only; whatever follows the word is left for the caller to judge.
    if (text_.substr(pos_).starts_with(word)) {
      pos_ += word.size();
      return {};
    }
  }
  return skip_number();
}

JsonRead<void> StrictJsonReader::skip_number() {
  const std::size_t start = pos_;
  if (!at_end() && peek() == '-') ++pos_;
  const auto digits = [&] {
    const std::size_t from = pos_;
    while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    return pos_ - from;
  };
  if (at_end()) return fail("EOF while parsing a value");
  // A leading zero ends the integer part. In [01] the 1 stays unread, and the enclosing array then
  // rejects it for lack of a comma or bracket.
  if (peek() == '0') {
    ++pos_;
  } else if (digits() == 0) {
    pos_ = start;
    return fail("expected value");
  }
  if (!at_end() && peek() == '.') {
    ++pos_;
    if (digits() == 0) return fail("invalid number");
  }
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    ++pos_;
    if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
    if (digits() == 0) return fail("invalid number");
  }
  return {};
}

JsonRead<std::string> StrictJsonReader::read_string() {
  ++pos_;  // opening quote
  std::string out;
  while (!at_end()) {
    const char c = text_[pos_++];
    if (c == '"') {
      // Runs on the decoded text, after escapes have been replaced.
      if (options_.check_utf8 && !text_is_utf8(out)) return fail("invalid unicode in a string");
      return out;
    }
    if (static_cast<unsigned char>(c) < 0x20) return fail("control character while parsing a string");
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // Leaves the loop, not the switch below, so a backslash as the last character ends in the EOF
    // error.
    if (at_end()) break;
    const char e = text_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto cp = read_hex4();
        if (!cp) return std::unexpected(cp.error());
        std::uint32_t code = *cp;
        if (code >= 0xD800 && code <= 0xDBFF) {
          if (text_.substr(pos_, 2) != "\\u") return fail("lone leading surrogate in hex escape");
          pos_ += 2;
          auto low = read_hex4();
          if (!low) return std::unexpected(low.error());
          if (*low < 0xDC00 || *low > 0xDFFF) return fail("lone leading surrogate in hex escape");
          code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
          return fail("lone trailing surrogate in hex escape");
        }
        iri::append_utf8(out, static_cast<char32_t>(code));
        break;
      }
      default: return fail("invalid escape");
    }
  }
  return fail("EOF while parsing a string");
}

JsonRead<std::uint32_t> StrictJsonReader::read_hex4() {
  // Checked once up front, so the four reads below stay inside the text.
  if (pos_ + 4 > text_.size()) return fail("EOF while parsing a string");
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = core::hex_digit_value(text_[pos_++]);
    if (d < 0) return fail("invalid escape");
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  return v;
}

std::unexpected<std::string> StrictJsonReader::fail(const std::string& message) const {
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return std::unexpected(message + " at line " + std::to_string(line) + " column " + std::to_string(column));
}

}  // namespace zinq::cli
