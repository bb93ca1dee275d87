// UTF-8 checks for file contents, names and environment values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zinq::fs::detail {

// Length of the well-formed sequence starting at s[i] (1 for ASCII), or 0 when it is ill-formed
// (overlong forms, surrogates, values past U+10FFFF, a sequence cut off by the end).
[[nodiscard]] std::size_t sequence_length(std::string_view s, std::size_t i);

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view s);

}  // namespace zinq::fs::detail
