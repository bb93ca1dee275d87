// The strict reader of the browser sign-in's poll answer. Errors carry the line and column
// where reading stopped.
#include <cstdint>

#include "zinq/core/hex_text.hpp"
#include "zinq/iri/utf8.hpp"
#include "zinq/cli/wallet.hpp"

namespace zinq::cli {
namespace {

constexpr int kMaxDepth = 128;

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::expected<PollSuccess, std::string> read() {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    std::expected<PollSuccess, std::string> record = std::unexpected(std::string());
    if (peek() == '{') {
      record = read_object();
    } else if (peek() == '[') {
      record = read_array();
    } else {
      auto kind = value_kind();
      if (!kind) return std::unexpected(kind.error());
      return fail("invalid type: " + *kind + ", expected struct PollSuccess");
    }
    if (!record) return record;
    skip_ws();
    if (!at_end()) return fail("trailing characters");
    return record;
  }

 private:
  std::expected<PollSuccess, std::string> read_object() {
    ++pos_;  // '{'
    std::optional<std::string> id;
    std::optional<std::string> name;
    skip_ws();
    if (!at_end() && peek() == '}') {
      ++pos_;
    } else {
      for (;;) {
        skip_ws();
        if (at_end()) return fail("EOF while parsing an object");
        if (peek() != '"') return fail("key must be a string");
        auto key = read_string();
        if (!key) return std::unexpected(key.error());
        skip_ws();
        if (at_end() || peek() != ':') return fail("expected `:`");
        ++pos_;
        skip_ws();
        if (*key == "walletId" || *key == "walletName") {
          auto& slot = *key == "walletId" ? id : name;
          if (slot) return fail("duplicate field `" + *key + "`");
          auto value = string_field();
          if (!value) return std::unexpected(value.error());
          slot = std::move(*value);
        } else if (auto skipped = skip_value(1); !skipped) {
          return std::unexpected(skipped.error());
        }
        skip_ws();
        if (at_end()) return fail("EOF while parsing an object");
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        if (peek() == '}') {
          ++pos_;
          break;
        }
        return fail("expected `,` or `}`");
      }
    }
    if (!id) return fail("missing field `walletId`");
    if (!name) return fail("missing field `walletName`");
    return PollSuccess{std::move(*id), std::move(*name)};
  }

  std::expected<PollSuccess, std::string> read_array() {
    ++pos_;  // '['
    std::vector<std::string> fields;
    skip_ws();
    if (!at_end() && peek() == ']') {
      ++pos_;
    } else {
      for (;;) {
        skip_ws();
        if (fields.size() == 2) return fail("trailing characters: expected struct PollSuccess with 2 elements");
        auto value = string_field();
        if (!value) return std::unexpected(value.error());
        fields.push_back(std::move(*value));
        skip_ws();
        if (at_end()) return fail("EOF while parsing a list");
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        if (peek() == ']') {
          ++pos_;
          break;
        }
        return fail("expected `,` or `]`");
      }
    }
    if (fields.size() < 2) {
      return fail("invalid length " + std::to_string(fields.size()) + ", expected struct PollSuccess with 2 elements");
    }
    return PollSuccess{std::move(fields[0]), std::move(fields[1])};
  }

  std::expected<std::string, std::string> string_field() {
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() == '"') return read_string();
    auto kind = value_kind();
    if (!kind) return std::unexpected(kind.error());
    return fail("invalid type: " + *kind + ", expected a string");
  }

  // What the value at the cursor is, for an "invalid type" message; the value is consumed.
  std::expected<std::string, std::string> value_kind() {
    const char c = peek();
    const std::size_t start = pos_;
    if (auto skipped = skip_value(1); !skipped) return std::unexpected(skipped.error());
    const std::string_view seen = text_.substr(start, pos_ - start);
    if (c == '{') return std::string("map");
    if (c == '[') return std::string("sequence");
    if (c == 't' || c == 'f') return "boolean `" + std::string(seen) + "`";
    if (c == 'n') return std::string("null");
    if (seen.find_first_of(".eE") != std::string_view::npos) return "floating point `" + std::string(seen) + "`";
    return "integer `" + std::string(seen) + "`";
  }

  std::expected<void, std::string> skip_value(int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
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
      if (text_.substr(pos_).starts_with(word)) {
        pos_ += word.size();
        return {};
      }
    }
    return skip_number();
  }

  std::expected<void, std::string> skip_number() {
    const std::size_t start = pos_;
    if (!at_end() && peek() == '-') ++pos_;
    const auto digits = [&] {
      const std::size_t from = pos_;
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
      return pos_ - from;
    };
    if (at_end()) return fail("EOF while parsing a value");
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

  std::expected<std::string, std::string> read_string() {
    ++pos_;  // opening quote
    std::string out;
    while (!at_end()) {
      const char c = text_[pos_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character while parsing a string");
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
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

  std::expected<std::uint32_t, std::string> read_hex4() {
    if (pos_ + 4 > text_.size()) return fail("EOF while parsing a string");
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      const int d = core::hex_digit_value(c);
      if (d < 0) return fail("invalid escape");
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
  }

  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }
  [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }
  [[nodiscard]] char peek() const { return text_[pos_]; }

  template <class T = PollSuccess>
  std::unexpected<std::string> fail(const std::string& message) const {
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

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::expected<PollSuccess, std::string> read_poll_success(std::string_view body) { return Reader(body).read(); }

}  // namespace zinq::cli
