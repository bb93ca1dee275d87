// Where something stands in a source text: the line and column shown to users, and the byte
// offset that code works with.
//
// Lines and columns are 1-based; only a line feed ends a line (a carriage return is an ordinary
// character) and columns count characters, not bytes. Offsets are byte offsets into UTF-8.
// SourcePosition is a plain value, free to copy and share between threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zinq::tokenizer {

struct SourcePosition {
  std::size_t line = 1;
  std::size_t column = 1;
  std::size_t offset = 0;

  // "line {line}, column {column}"; the offset is not shown.
  [[nodiscard]] std::string to_string() const;
  // "SourcePosition { line: 2, column: 5, offset: 17 }", for logs and test failures.
  [[nodiscard]] std::string diagnostic() const;

  friend bool operator==(const SourcePosition&, const SourcePosition&) = default;
};

// The position of byte `offset` of `text`. The offset should lie on a character boundary (token
// boundaries and the text's length always do). An offset beyond the text gives the line and
// column of the end of the text and keeps the offset as given. Costs one pass over the text up
// to the offset, so it suits reporting an error, not positioning every token.
[[nodiscard]] SourcePosition source_position_at(std::string_view text, std::size_t offset);

}  // namespace zinq::tokenizer
