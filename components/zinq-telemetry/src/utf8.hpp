// UTF-8 validation shared by the writers, the environment readers and the log file reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace zinq::telemetry::detail {

// Length of the valid UTF-8 sequence at the start of `s` (non-empty), or 0.
std::size_t utf8_sequence(std::string_view s);

// Runs of ASCII, the bulk of any log, are passed eight bytes at a time.
inline bool valid_utf8(std::string_view s) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint64_t word = 0;
    if (s.size() - i >= sizeof word) {
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & kHighBits) == 0) {
        i += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = utf8_sequence(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace zinq::telemetry::detail
