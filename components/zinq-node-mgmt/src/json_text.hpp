// A small JSON reader and writer for the client's own files and tickets: members keep their
// order and repeats (so that a reader can refuse a member given twice), numbers keep their
// text, nesting is limited, and the writer has a compact and a two-space pretty form.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zinq::node_mgmt::json {

struct Value {
  enum class Type { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::string text;  // the string, or the number as written
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;

  static Value string(std::string s) {
    Value v;
    v.type = Type::String;
    v.text = std::move(s);
    return v;
  }
  static Value number(std::string digits) {
    Value v;
    v.type = Type::Number;
    v.text = std::move(digits);
    return v;
  }
  static Value array() {
    Value v;
    v.type = Type::Array;
    return v;
  }
  static Value object() {
    Value v;
    v.type = Type::Object;
    return v;
  }
};

inline constexpr std::size_t kMaxDepth = 128;

// One value and nothing but whitespace after it; the error names line and column.
[[nodiscard]] std::expected<Value, std::string> parse(std::string_view text);

// Compact (no whitespace) or pretty (two spaces per level, no final line break).
[[nodiscard]] std::string write(const Value& value, bool pretty);

// "invalid type: {found}, expected {what}"
[[nodiscard]] std::string type_error(const Value& found, std::string_view what);

}  // namespace zinq::node_mgmt::json
