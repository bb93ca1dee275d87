// A strict JSON cursor for the client's small answer readers: whitespace, strings (escapes,
// surrogate pairs, optionally a UTF-8 check), numbers, skipping a value of any shape under a
// depth bound, and errors that carry the line and column where reading stopped. Each reader
// derives from it and keeps only its own document's shape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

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
