// Prepares TOML text for toml++ 3.3, whose test for non-ASCII whitespace runs into an
// unreachable branch (undefined behaviour) for most code points from U+00A1 to U+FEFE. The
// prepared text is ASCII only, and reads as the same document: a non-ASCII character inside a
// double-quoted string becomes its \uXXXX or \UXXXXXXXX escape, one inside a comment becomes a
// space, and one anywhere else (a bare key, a literal string, a bare value), where TOML has no
// escape for it, is refused with its line and column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zinq::fs {

struct PreparedToml {
  // One escape written in place of one character: where it starts in the prepared text
  // (1-based line and column) and how many columns it takes.
  struct Escape {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    std::uint32_t width = 0;
  };

  std::string text;
  std::vector<Escape> escapes;  // in text order

  // The column in the original text (in code points, 1-based, as toml++ counts) of a position
  // toml++ reports in `text`. Lines are the same in both; a position inside an escape maps to
  // the character it stands for.
  [[nodiscard]] std::size_t original_column(std::size_t line, std::size_t column) const;
};

// The text ready for toml++, or why it cannot be: invalid UTF-8, a non-ASCII character outside
// a double-quoted string or comment, or a backslash right before a non-ASCII character (no
// escape). A byte order mark at the start is dropped.
[[nodiscard]] std::expected<PreparedToml, std::string> prepare_toml_text(std::string_view text);

}  // namespace zinq::fs
