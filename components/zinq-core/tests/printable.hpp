// Parameter texts as GoogleTest prints them into test names. ctest keeps the printed parameter
// in each test's name, so it must be the same on every build (no memory dumps) and plain enough
// to pass through CMake lists and shell quoting: printable ASCII stays, except ; [ ] " \ $,
// which are written as \xNN like every other byte.
#pragma once

#include <string>
#include <string_view>

namespace zinq::test_support {

inline std::string printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = c > 0x20 && c < 0x7F && c != ';' && c != '[' && c != ']' && c != '"' &&
                       c != '\\' && c != '$';
    if (plain) {
      out.push_back(ch);
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out.empty() ? "(empty)" : out;
}

}  // namespace zinq::test_support
