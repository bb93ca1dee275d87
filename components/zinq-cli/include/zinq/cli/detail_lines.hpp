#pragma once
// The aligned detail line of the client's displays: two spaces, the label and its colon
// left-aligned in 10 columns (a longer one whole), one space, the value. No line break.

#include <cstdint>
#include <string>
#include <string_view>

namespace zinq::cli {

[[nodiscard]] std::string format_detail_line(std::string_view label, std::string_view value);
[[nodiscard]] std::string format_detail_line(std::string_view label, std::uint64_t value);

}  // namespace zinq::cli
