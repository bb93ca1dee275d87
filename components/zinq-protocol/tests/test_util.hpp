/*
 * Converts between byte vectors and hex text and builds small pieces of CBOR, so tests can state
 * expected bytes readably. The hex reader takes either case, while the writer gives lower case
 * with two digits per byte, so outputs compare as plain strings.
 */
#pragma once
// Hex helpers for byte vectors in tests.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "zinq/protocol/cbor.hpp"

namespace zinq::protocol {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in RecordError's own
// namespace.
inline void PrintTo(const RecordError& error, std::ostream* os) { *os << error.to_string(); }
}  // namespace zinq::protocol

namespace zinq::protocol::test {

// "a1 62 6f 70" or "a1626f70": whitespace ignored.
inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int high = -1;
  for (char c : text) {
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    // Other characters are skipped too, even between the two digits of a byte.
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// The CBOR head plus text of `s`.
inline std::vector<std::uint8_t> text_item(std::string_view s) {
  std::vector<std::uint8_t> out;
  std::size_t n = s.size();
  // The shortest head is chosen by length: 5 gives 65, 30 gives 78 1E, and 300 gives 79 01 2C,
  // high byte first.
  if (n < 24) {
    out.push_back(static_cast<std::uint8_t>(0x60 | n));
  } else if (n < 256) {
    out = {0x78, static_cast<std::uint8_t>(n)};
  } else {
    out = {0x79, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  }
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

inline std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace zinq::protocol::test
