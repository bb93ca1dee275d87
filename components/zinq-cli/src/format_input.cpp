/*
 * Finds the SPARQL text a command was given, parses it and returns it formatted. An argument
 * naming a regular file is read from disk, any other argument is itself the query, and with no
 * argument the text comes from stdin. Bytes from a file or stdin must be valid UTF-8 before they
 * reach the parser. Each step passes its error text up, and nothing is formatted unless the parse
 * succeeds.
 */
#include "zinq/cli/format_input.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <utility>

#include <zinq/format_sparql/format_sparql.hpp>
#include <zinq/fs/file_ops.hpp>
#include <zinq/parse_sparql/parse_sparql_syntax.hpp>
#include <zinq/protocol/cbor_reader.hpp>

namespace zinq::cli {
namespace {

constexpr std::string_view kNoInput =
    "No input provided. Pass a SPARQL string, file path, or pipe via stdin.";
constexpr std::string_view kNotUtf8 = "the text is not valid UTF-8";

// The file's bytes, or the system's text for why they could not be read (opening or any read
// on the way).
std::expected<std::string, std::string> read_file(const std::string& path) {
  auto bytes = fs::blocking::fs_read(path);
  if (!bytes) return std::unexpected(std::move(bytes.error().detail));
  return std::string(bytes->begin(), bytes->end());
}

// Reads until end of file; an empty pipe gives an empty string and not an error.
std::expected<std::string, std::string> read_stdin() {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got == 0) return text;
    if (got < 0) {
      // A signal interrupted the read before any data came, so it is simply tried again.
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
    // With `ec` passed, a failed lookup gives false instead of throwing. A mistyped path or a
    // directory is therefore taken as query text, and the complaint comes from the parser.
    if (!std::filesystem::is_regular_file(*input, ec)) return *input;
    auto text = read_file(*input);
    // Turned into an error here so that it gets the same `Failed to read` prefix as a failed read.
    if (text && !protocol::valid_utf8(*text)) text = std::unexpected(std::string(kNotUtf8));
    if (!text) return std::unexpected("Failed to read " + *input + ": " + text.error());
    return text;
  }
  // On a terminal the read would sit waiting for typed input, so the usage hint is returned
  // instead.
  if (::isatty(STDIN_FILENO) == 1) return std::unexpected(std::string(kNoInput));
  auto text = read_stdin();
  if (text && !protocol::valid_utf8(*text)) text = std::unexpected(std::string(kNotUtf8));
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
