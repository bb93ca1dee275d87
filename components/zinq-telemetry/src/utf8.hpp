// UTF-8 validation shared by the writers, the environment readers and the log file reader.
#pragma once

#include <cstddef>
#include <string_view>

namespace zinq::telemetry::detail {

// Length of the valid UTF-8 sequence at the start of `s` (non-empty), or 0.
std::size_t utf8_sequence(std::string_view s);

inline bool valid_utf8(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = utf8_sequence(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

}  // namespace zinq::telemetry::detail
