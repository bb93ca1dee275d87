#pragma once
// A text as a JSON string literal: quotes, backslashes and control characters escaped, every
// other byte as it is (so UTF-8 passes through unchanged).

#include <string>
#include <string_view>

namespace zinq::core {

// Appends `text` to `out` as a quoted JSON string.
void append_json_string(std::string& out, std::string_view text);

[[nodiscard]] std::string json_string(std::string_view text);

}  // namespace zinq::core
