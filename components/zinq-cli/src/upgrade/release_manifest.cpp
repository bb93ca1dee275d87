// The strict reader of the release manifest. Errors carry the line and column where reading
// stopped.
#include <cstdint>
#include <limits>
#include <span>

#include "zinq/cli/upgrade.hpp"
#include "zinq/core/hex_text.hpp"
#include "zinq/iri/utf8.hpp"

namespace zinq::cli {
namespace {

constexpr int kManifestMaxDepth = 128;

bool manifest_text_is_utf8(std::string_view text) {
  for (std::size_t i = 0, len = 0; i < text.size(); i += len) {
    if (iri::decode_utf8_char(text, i, len) == iri::kUtf8Invalid) return false;
  }
  return true;
}

template <class T>
using Read = std::expected<T, std::string>;

class ManifestCursor {
 public:
  explicit ManifestCursor(std::string_view text) : text_(text) {}

  Read<ReleaseManifest> read() {
    skip_ws();
    auto manifest = read_manifest();
    if (!manifest) return manifest;
    skip_ws();
    if (!at_end()) return fail("trailing characters");
    return manifest;
  }

 private:
  // One record, as an object of named members or an array of its values in member order.
  // `slot(i)` reads member i at the cursor.
  template <class Slot>
  Read<void> read_record(std::string_view what, std::span<const std::string_view> names, Slot&& slot) {
    if (at_end()) return fail("EOF while parsing a value");
    std::vector<bool> seen(names.size(), false);
    if (peek() == '{') {
      ++pos_;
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
          std::size_t index = names.size();
          for (std::size_t i = 0; i < names.size(); ++i) {
            if (*key == names[i]) index = i;
          }
          if (index < names.size()) {
            if (seen[index]) return fail("duplicate field `" + *key + "`");
            seen[index] = true;
            if (auto value = slot(index); !value) return value;
          } else if (auto skipped = skip_value(1); !skipped) {
            return skipped;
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
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (!seen[i]) return fail("missing field `" + std::string(names[i]) + "`");
      }
      return {};
    }
    if (peek() == '[') {
      ++pos_;
      std::size_t count = 0;
      const auto wrong_length = [&] {
        return fail("invalid length " + std::to_string(count) + ", expected struct " + std::string(what) +
                    " with " + std::to_string(names.size()) + " elements");
      };
      skip_ws();
      if (!at_end() && peek() == ']') {
        ++pos_;
      } else {
        for (;;) {
          skip_ws();
          if (count == names.size()) return wrong_length();
          if (auto value = slot(count); !value) return value;
          ++count;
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
      if (count != names.size()) return wrong_length();
      return {};
    }
    return type_error("struct " + std::string(what));
  }

  Read<ReleaseManifest> read_manifest() {
    static constexpr std::string_view kNames[] = {"version", "binary_version", "build_number", "artifacts"};
    ReleaseManifest manifest;
    auto done = read_record("ReleaseManifest", kNames, [&](std::size_t i) -> Read<void> {
      switch (i) {
        case 0: return string_into(manifest.version);
        case 1: return string_into(manifest.binary_version);
        case 2: return u64_into(manifest.build_number);
        default: return read_artifacts(manifest.artifacts);
      }
    });
    if (!done) return std::unexpected(done.error());
    return manifest;
  }

  Read<void> read_artifacts(std::vector<ArtifactEntry>& out) {
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() != '[') return type_error("a sequence");
    ++pos_;
    skip_ws();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      skip_ws();
      auto entry = read_artifact();
      if (!entry) return std::unexpected(entry.error());
      out.push_back(std::move(*entry));
      skip_ws();
      if (at_end()) return fail("EOF while parsing a list");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return {};
      }
      return fail("expected `,` or `]`");
    }
  }

  Read<ArtifactEntry> read_artifact() {
    static constexpr std::string_view kNames[] = {"platform", "arch", "url", "sha256", "size"};
    ArtifactEntry entry;
    auto done = read_record("ArtifactEntry", kNames, [&](std::size_t i) -> Read<void> {
      switch (i) {
        case 0: return string_into(entry.platform);
        case 1: return string_into(entry.arch);
        case 2: return string_into(entry.url);
        case 3: return string_into(entry.sha256);
        default: return u64_into(entry.size);
      }
    });
    if (!done) return std::unexpected(done.error());
    return entry;
  }

  Read<void> string_into(std::string& out) {
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() != '"') return type_error("a string");
    auto text = read_string();
    if (!text) return std::unexpected(text.error());
    out = std::move(*text);
    return {};
  }

  // A non-negative integer within 64 bits: no sign, fraction or exponent.
  Read<void> u64_into(std::uint64_t& out) {
    if (at_end()) return fail("EOF while parsing a value");
    const char c = peek();
    if (c < '0' || c > '9') return type_error("u64");
    const std::size_t start = pos_;
    std::uint64_t value = 0;
    bool overflow = false;
    while (!at_end() && peek() >= '0' && peek() <= '9') {
      const auto digit = static_cast<std::uint64_t>(peek() - '0');
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      value = value * 10 + digit;
      ++pos_;
    }
    if (c == '0' && pos_ - start > 1) {
      pos_ = start + 1;
      return fail("invalid number: leading zero");
    }
    if (!at_end() && (peek() == '.' || peek() == 'e' || peek() == 'E')) {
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

  // "invalid type: <what was found>, expected <expected>"; the value is consumed.
  std::unexpected<std::string> type_error(const std::string& expected) {
    const char c = peek();
    const std::size_t start = pos_;
    if (auto skipped = skip_value(1); !skipped) return std::unexpected(skipped.error());
    const std::string seen(text_.substr(start, pos_ - start));
    std::string kind;
    if (c == '{') kind = "map";
    else if (c == '[') kind = "sequence";
    else if (c == '"') kind = "string";
    else if (c == 't' || c == 'f') kind = "boolean `" + seen + "`";
    else if (c == 'n') kind = "null";
    else if (seen.find_first_of(".eE") != std::string::npos) kind = "floating point `" + seen + "`";
    else kind = "integer `" + seen + "`";
    return fail("invalid type: " + kind + ", expected " + expected);
  }

  Read<void> skip_value(int depth) {
    if (depth > kManifestMaxDepth) return fail("recursion limit exceeded");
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

  Read<void> skip_number() {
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

  Read<std::string> read_string() {
    ++pos_;  // opening quote
    std::string out;
    while (!at_end()) {
      const char c = text_[pos_++];
      if (c == '"') {
        if (!manifest_text_is_utf8(out)) return fail("invalid unicode in a string");
        return out;
      }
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

  Read<std::uint32_t> read_hex4() {
    if (pos_ + 4 > text_.size()) return fail("EOF while parsing a string");
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = core::hex_digit_value(text_[pos_++]);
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

  [[nodiscard]] std::unexpected<std::string> fail(const std::string& message) const {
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

std::expected<ReleaseManifest, std::string> read_release_manifest(std::string_view body) {
  return ManifestCursor(body).read();
}

}  // namespace zinq::cli
