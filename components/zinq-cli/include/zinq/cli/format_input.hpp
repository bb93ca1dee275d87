// The body of `zinq format`: the SPARQL text from the argument, the file it names or standard
// input, checked by the SPARQL parser and returned in the formatter's layout.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace zinq::cli {

// The formatted text, or the error text to print:
// - an argument naming an existing regular file (not a directory) is read as UTF-8 text
//   ("Failed to read <path>: <cause>"); any other argument is the SPARQL text itself;
// - without an argument, standard input is read to its end ("Failed to read stdin: <cause>"),
//   unless it is a terminal: "No input provided. Pass a SPARQL string, file path, or pipe via
//   stdin." at once, without waiting for input;
// - a text that does not parse gives the parse error's display text alone.
[[nodiscard]] std::expected<std::string, std::string> format_sparql_input(
    const std::optional<std::string>& input);

}  // namespace zinq::cli
