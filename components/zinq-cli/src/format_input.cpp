#include "zinq/cli/format_input.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <utility>

#include <zinq/format_sparql/format_sparql.hpp>
#include <zinq/parse_sparql/parse_sparql_syntax.hpp>

namespace zinq::cli {
namespace {

constexpr std::string_view kNoInput =
    "No input provided. Pass a SPARQL string, file path, or pipe via stdin.";
constexpr std::string_view kNotUtf8 = "the text is not valid UTF-8";

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto byte = static_cast<unsigned char>(text[i + k]);
      if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

std::expected<std::string, std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string(std::strerror(errno)));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::string(std::strerror(errno)));
  return text;
}

std::expected<std::string, std::string> read_stdin() {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got == 0) return text;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

// The SPARQL text the command was given, or the error text.
std::expected<std::string, std::string> source_text(const std::optional<std::string>& input) {
  if (input) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*input, ec)) return *input;
    auto text = read_file(*input);
    if (text && !valid_utf8(*text)) text = std::unexpected(std::string(kNotUtf8));
    if (!text) return std::unexpected("Failed to read " + *input + ": " + text.error());
    return text;
  }
  if (::isatty(STDIN_FILENO) == 1) return std::unexpected(std::string(kNoInput));
  auto text = read_stdin();
  if (text && !valid_utf8(*text)) text = std::unexpected(std::string(kNotUtf8));
  if (!text) return std::unexpected("Failed to read stdin: " + text.error());
  return text;
}

}  // namespace

std::expected<std::string, std::string> format_sparql_input(
    const std::optional<std::string>& input) {
  auto text = source_text(input);
  if (!text) return std::unexpected(std::move(text.error()));
  const auto root = parse_sparql::parse_sparql_syntax(*text);
  if (!root) return std::unexpected(root.error().to_string());
  return format_sparql::format_sparql(*root);
}

}  // namespace zinq::cli
