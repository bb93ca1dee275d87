// The one trimming rule of the client's own text files and prompts (token files, seed phrases
// read from a terminal or a pipe): ASCII white space off both ends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zinq::cli::detail {

inline std::string trim_blank(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

}  // namespace zinq::cli::detail
