/*
 * Reads JSON text into a tree of `Value` by recursive descent and writes such a tree back as text.
 * Parsing first checks the encoding of the whole input, then walks it with a single shared
 * position: each parsing method starts at the first character of its construct and leaves the
 * position just behind it. The first error ends the walk and takes its line and column from where
 * the position stands at that moment. Writing is a matching recursion that appends to one output
 * string.
 */
#include "json_text.hpp"

#include <cstdint>

#include "zinq/core/json_string.hpp"

namespace zinq::node_mgmt::json {
namespace {

// Holds a view of the text and not a copy, so the text must outlive the parser. The position is
// never reset, so one parser reads one document.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<Value, std::string> document() {
    auto v = value(0);
    if (!v) return v;
    skip_ws();
    if (pos_ != text_.size()) return fail("trailing characters");
    return v;
  }

 private:
  std::unexpected<std::string> fail(std::string_view what) const {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return std::unexpected(std::string(what) + " at line " + std::to_string(line) +
                           " column " + std::to_string(column));
  }

  void skip_ws() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // The position moves only on a full match, so the caller can try one word after another from the
  // same place.
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  std::expected<Value, std::string> value(std::size_t depth) {
    skip_ws();
    if (pos_ >= text_.size()) return fail("EOF while parsing a value");
    char c = text_[pos_];
    if (c == '{' || c == '[') {
      // The limit bounds the recursion and with it the use of the stack. The outermost container
      // is opened at depth 0, so 128 nested containers are accepted and the 129th is refused.
      if (depth >= kMaxDepth) return fail("recursion limit exceeded");
      return c == '{' ? object(depth + 1) : array(depth + 1);
    }
    if (c == '"') {
      auto s = string();
      if (!s) return std::unexpected(s.error());
      return Value::string(std::move(*s));
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    // A fresh value is already null with a false boolean, which is why "null" is returned as it is
    // and "false" sets the type alone. What follows the word is not checked here: in "truex" the
    // word matches and the caller then refuses the "x".
    Value v;
    if (literal("true")) {
      v.type = Value::Type::Bool;
      v.boolean = true;
      return v;
    }
    if (literal("false")) {
      v.type = Value::Type::Bool;
      return v;
    }
    if (literal("null")) return v;
    return fail("expected value");
  }

  // Checks the grammar and keeps the text without converting it, so no precision is lost and range
  // checks are left to the reader of the value.
  std::expected<Value, std::string> number() {
    std::size_t start = pos_;
    auto digits = [&] {
      std::size_t n = 0;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
        ++pos_;
        ++n;
      }
      return n;
    };
    if (text_[pos_] == '-') ++pos_;
    // A leading zero stands alone: in "01" the number ends after the 0, and the caller refuses the
    // 1 as an unexpected character.
    if (pos_ < text_.size() && text_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return fail("invalid number");
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return fail("invalid number");
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (digits() == 0) return fail("invalid number");
    }
    return Value::number(std::string(text_.substr(start, pos_ - start)));
  }

  // Returns 0 to 0xFFFF, or -1 when fewer than four characters are left or one is not a
  // hexadecimal digit. On a bad digit the position has already moved past it, which shows in the
  // reported column.
  int hex4() {
    if (pos_ + 4 > text_.size()) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_++];
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return -1;
      v = v << 4 | d;
    }
    return v;
  }

  // The number of bytes follows from the size of the code point. U+00E9 takes two: 0xC0 | 3 =
  // 0xC3, then 0x80 | 0x29 = 0xA9. The caller has already combined or refused surrogates, so none
  // is encoded here.
  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // The text is valid UTF-8 already (files are read as text); control characters must be
  // escaped.
  std::expected<std::string, std::string> string() {
    ++pos_;
    std::string out;
    while (true) {
      if (pos_ >= text_.size()) return fail("EOF while parsing a string");
      char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      // Without the cast, the bytes of multi-byte characters would be negative where `char` is
      // signed and would be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) {
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= text_.size()) return fail("EOF while parsing a string");
      char e = text_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          int cp = hex4();
          if (cp < 0) return fail("invalid escape");
          // Code points above U+FFFF are written as two escapes, and the second must follow at
          // once. For D83D and DE00 the sum is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          if (cp >= 0xD800 && cp < 0xDC00) {
            if (!literal("\\u")) return fail("lone leading surrogate in hex escape");
            int lo = hex4();
            // A failed `hex4` gives -1, which is below 0xDC00, so this one test also covers
            // malformed digits.
            if (lo < 0xDC00 || lo >= 0xE000) return fail("invalid surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            return fail("lone trailing surrogate in hex escape");
          }
          put_utf8(out, static_cast<std::uint32_t>(cp));
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
  }

  std::expected<Value, std::string> array(std::size_t depth) {
    ++pos_;
    Value v = Value::array();
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return v;
    }
    // After a comma another value is required, so a trailing comma as in "[1,]" fails with
    // "expected value" at the bracket.
    while (true) {
      auto item = value(depth);
      if (!item) return item;
      v.items.push_back(std::move(*item));
      skip_ws();
      if (pos_ >= text_.size()) return fail("EOF while parsing a list");
      char c = text_[pos_++];
      if (c == ']') return v;
      if (c != ',') return fail("expected `,` or `]`");
    }
  }

  std::expected<Value, std::string> object(std::size_t depth) {
    ++pos_;
    Value v = Value::object();
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return v;
    }
    while (true) {
      skip_ws();
      if (pos_ >= text_.size()) return fail("EOF while parsing an object");
      // This test also refuses a trailing comma, because a closing brace after it is not the start
      // of a key.
      if (text_[pos_] != '"') return fail("key must be a string");
      auto key = string();
      if (!key) return std::unexpected(key.error());
      skip_ws();
      if (pos_ >= text_.size() || text_[pos_] != ':') return fail("expected `:`");
      ++pos_;
      auto item = value(depth);
      if (!item) return item;
      v.members.emplace_back(std::move(*key), std::move(*item));
      skip_ws();
      if (pos_ >= text_.size()) return fail("EOF while parsing an object");
      char c = text_[pos_++];
      if (c == '}') return v;
      if (c != ',') return fail("expected `,` or `}`");
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};


// `level` is the depth of the value's own brackets: its contents are indented one level further
// and the closing bracket returns to `level`. Empty containers skip both line breaks and stay as
// [] or {}.
void write_value(std::string& out, const Value& v, bool pretty, std::size_t level) {
  auto newline = [&](std::size_t l) {
    if (!pretty) return;
    out += '\n';
    out.append(2 * l, ' ');
  };
  switch (v.type) {
    case Value::Type::Null: out += "null"; break;
    case Value::Type::Bool: out += v.boolean ? "true" : "false"; break;
    // The text goes out without quotes or a check, so whoever builds a number value must supply
    // valid JSON digits.
    case Value::Type::Number: out += v.text; break;
    case Value::Type::String: core::append_json_string(out, v.text); break;
    case Value::Type::Array:
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i != 0) out += ',';
        newline(level + 1);
        write_value(out, v.items[i], pretty, level + 1);
      }
      if (!v.items.empty()) newline(level);
      out += ']';
      break;
    case Value::Type::Object:
      out += '{';
      for (std::size_t i = 0; i < v.members.size(); ++i) {
        if (i != 0) out += ',';
        newline(level + 1);
        core::append_json_string(out, v.members[i].first);
        out += pretty ? ": " : ":";
        write_value(out, v.members[i].second, pretty, level + 1);
      }
      if (!v.members.empty()) newline(level);
      out += '}';
      break;
  }
}

}  // namespace

// The offset of the first byte that does not start a well-formed UTF-8 sequence (overlong
// forms, surrogates and code points above U+10FFFF included), or npos.
std::size_t invalid_utf8_at(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    // `n` is the number of continuation bytes. `lo` and `hi` limit only the first of them: E0 and
    // F0 raise the lower bound to exclude overlong forms, ED lowers the upper bound to exclude
    // surrogates, and F4 lowers it to stop at U+10FFFF.
    std::size_t n = 0;
    unsigned lo = 0x80;
    unsigned hi = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms; a stray continuation
    // byte or anything from F5 upwards also ends in the last branch.
    if (b >= 0xC2 && b <= 0xDF) {
      n = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      // A sequence cut off by the end of the text is reported at its first byte, like any other
      // malformed one.
      if (i + k >= s.size()) return i;
      auto c = static_cast<unsigned char>(s[i + k]);
      unsigned min = k == 1 ? lo : 0x80;
      unsigned max = k == 1 ? hi : 0xBF;
      if (c < min || c > max) return i;
    }
    i += n + 1;
  }
  return std::string_view::npos;
}

std::expected<Value, std::string> parse(std::string_view text) {
  // The check has to come first, because the parser copies bytes above 0x7F into strings without
  // looking at them.
  if (auto bad = invalid_utf8_at(text); bad != std::string_view::npos) {
    return std::unexpected("invalid UTF-8 at byte " + std::to_string(bad));
  }
  return Parser(text).document();
}

std::string write(const Value& value, bool pretty) {
  std::string out;
  write_value(out, value, pretty, 0);
  return out;
}

// Scalars are shown with their value and containers by kind only: the number 5 where a node id was
// wanted gives "invalid type: number 5, expected a node id".
std::string type_error(const Value& found, std::string_view what) {
  std::string kind;
  switch (found.type) {
    case Value::Type::Null: kind = "null"; break;
    case Value::Type::Bool: kind = found.boolean ? "boolean `true`" : "boolean `false`"; break;
    case Value::Type::Number: kind = "number " + found.text; break;
    case Value::Type::String: kind = "string \"" + found.text + "\""; break;
    case Value::Type::Array: kind = "sequence"; break;
    case Value::Type::Object: kind = "map"; break;
  }
  return "invalid type: " + kind + ", expected " + std::string(what);
}

}  // namespace zinq::node_mgmt::json
