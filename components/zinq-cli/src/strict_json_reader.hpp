// A strict JSON cursor for the client's small answer readers: whitespace, strings (escapes,
// surrogate pairs, optionally a UTF-8 check), numbers, skipping a value of any shape under a
// depth bound, and errors that carry the line and column where reading stopped. Each reader
// derives from it and keeps only its own document's shape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zinq::cli {

template <class T>
using JsonRead = std::expected<T, std::string>;

class StrictJsonReader {
 public:
  struct Options {
    int max_depth = 128;
    // Whether a decoded string must be valid UTF-8 ("invalid unicode in a string").
    bool check_utf8 = false;
  };

  StrictJsonReader(std::string_view text, Options options) : text_(text), options_(options) {}

 protected:
  // One record, as an object of named members or an array of its values in member order.
  // `slot(i)` reads member i at the cursor. An array with more values than members fails with
  // `overlong` where given, else with its length.
  template <class Slot>
  JsonRead<void> read_record(std::string_view what, std::span<const std::string_view> names, Slot&& slot,
                             std::string_view overlong = {}) {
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
          if (count == names.size()) return overlong.empty() ? wrong_length() : fail(std::string(overlong));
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

  // The string at the cursor, which is at its opening quote.
  JsonRead<std::string> read_string();
  // A non-negative integer within 64 bits: no sign, fraction or exponent.
  JsonRead<void> u64_into(std::uint64_t& out);
  JsonRead<void> string_into(std::string& out);
  // Skips the value at the cursor; `depth` counts the containers it is inside of.
  JsonRead<void> skip_value(int depth);
  // What the value at the cursor is, for an "invalid type" message; the value is consumed.
  JsonRead<std::string> value_kind();
  // "invalid type: <what was found>, expected <expected>"; the value is consumed.
  std::unexpected<std::string> type_error(const std::string& expected);

  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }
  [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }
  [[nodiscard]] char peek() const { return text_[pos_]; }
  [[nodiscard]] std::unexpected<std::string> fail(const std::string& message) const;

  std::string_view text_;
  std::size_t pos_ = 0;

 private:
  JsonRead<void> skip_number();
  JsonRead<std::uint32_t> read_hex4();

  Options options_;
};

}  // namespace zinq::cli
