#include "zinq/fs/toml_text.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "utf8.hpp"

namespace zinq::fs {
namespace {

enum class Context { Bare, Basic, MultiBasic, Literal, MultiLiteral, Comment };

// Decodes the sequence starting at text[i] (a byte >= 0x80): its code point and length, or a
// length of 0 when the bytes are not well-formed UTF-8 (overlong forms, surrogates and values
// past U+10FFFF included).
struct Decoded {
  char32_t cp = 0;
  std::size_t length = 0;
};

// Relies on sequence_length for all validity checks; an ASCII byte also gives length 0 here.
Decoded decode(std::string_view text, std::size_t i) {
  const std::size_t length = detail::sequence_length(text, i);
  if (length < 2) return {};
  // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or four
  // bytes. For C3 A9 that is 3, then 3 << 6 | 0x29 = U+00E9.
  char32_t cp = static_cast<unsigned char>(text[i]) & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return {cp, length};
}

std::size_t quote_run(std::string_view text, std::size_t i, char quote) {
  std::size_t n = 0;
  while (i + n < text.size() && text[i + n] == quote) ++n;
  return n;
}

}  // namespace

// Needs `escapes` sorted by line and column, which the left-to-right scan provides. With a
// six-wide escape at column 6, column 12 maps to 12 - 5 = 7, and column 8, inside the escape, maps
// to 6.
std::size_t PreparedToml::original_column(std::size_t line, std::size_t column) const {
  auto it = std::lower_bound(escapes.begin(), escapes.end(), line,
                             [](const Escape& e, std::size_t l) { return e.line < l; });
  std::size_t shift = 0;
  for (; it != escapes.end() && it->line == line && it->column < column; ++it) {
    if (column < std::size_t{it->column} + it->width) return it->column - shift;
    shift += it->width - 1;
  }
  return column - shift;
}

std::expected<PreparedToml, std::string> prepare_toml_text(std::string_view text) {
  PreparedToml out;
  out.text.reserve(text.size() + text.size() / 8);
  std::size_t i = 0;
  // A byte order mark is dropped and takes up no column.
  if (text.starts_with("\xEF\xBB\xBF")) i = 3;

  Context context = Context::Bare;
  std::uint32_t line = 1;
  std::uint32_t column = 1;           // in code points of the original text
  std::uint32_t prepared_column = 1;  // in the prepared text (ASCII, so bytes)

  // Copies `n` ASCII bytes from the input, keeping the positions.
  const auto copy = [&](std::size_t n) {
    for (std::size_t k = 0; k < n; ++k, ++i) {
      const char c = text[i];
      out.text += c;
      if (c == '\n') {
        ++line;
        column = prepared_column = 1;
      } else {
        ++column;
        ++prepared_column;
      }
    }
  };

  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      const Decoded d = decode(text, i);
      if (d.length == 0) {
        return std::unexpected(fmt::format("invalid UTF-8 at line {}, column {}", line, column));
      }
      switch (context) {
        case Context::Basic:
        case Context::MultiBasic: {
          const std::string escape = d.cp <= 0xFFFF ? fmt::format("\\u{:04X}", unsigned(d.cp))
                                                    : fmt::format("\\U{:08X}", unsigned(d.cp));
          // Must be recorded before prepared_column moves on, since the entry holds the column
          // where the escape starts.
          out.escapes.push_back({line, prepared_column, std::uint32_t(escape.size())});
          out.text += escape;
          prepared_column += std::uint32_t(escape.size());
          break;
        }
        case Context::Comment:
          // One space for one character keeps both columns in step, so no record is needed.
          out.text += ' ';
          ++prepared_column;
          break;
        case Context::Literal:
        case Context::MultiLiteral:
          return std::unexpected(fmt::format(
              "the character U+{:04X} at line {}, column {} is in a literal string ('...'), "
              "which is read as ASCII only here: write it in a double-quoted string",
              unsigned(d.cp), line, column));
        case Context::Bare:
          return std::unexpected(fmt::format(
              "the character U+{:04X} at line {}, column {} is outside any string (a bare key "
              "or value must be ASCII): write it in a double-quoted string",
              unsigned(d.cp), line, column));
      }
      i += d.length;
      ++column;
      continue;
    }

    const char c = text[i];
    switch (context) {
      case Context::Bare:
        if (c == '#') {
          context = Context::Comment;
        } else if (c == '"' || c == '\'') {
          // An empty string `""` is a run of two, so it opens as a single-line string and the
          // second quote closes it on the next pass.
          const bool multi = quote_run(text, i, c) >= 3;
          if (c == '"') context = multi ? Context::MultiBasic : Context::Basic;
          else context = multi ? Context::MultiLiteral : Context::Literal;
          copy(multi ? 3 : 1);
          continue;
        }
        break;
      case Context::Basic:
      case Context::MultiBasic:
        if (c == '\\') {
          if (i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80) {
            return std::unexpected(fmt::format(
                "a backslash before a non-ASCII character at line {}, column {} is no escape",
                line, column));
          }
          // The escaped character is taken with the backslash, so an escaped quote does not
          // end the string.
          copy(std::min<std::size_t>(2, text.size() - i));
          continue;
        }
        // A newline can't be part of a single-line string, so an unclosed one ends here and
        // doesn't swallow the lines after it.
        if (context == Context::Basic && (c == '"' || c == '\n')) {
          context = Context::Bare;
        } else if (context == Context::MultiBasic && c == '"') {
          // A run of three or more quotes ends the string; up to two of them may belong to it.
          const std::size_t run = quote_run(text, i, c);
          if (run >= 3) context = Context::Bare;
          copy(run);
          continue;
        }
        break;
      case Context::Literal:
        if (c == '\'' || c == '\n') context = Context::Bare;
        break;
      case Context::MultiLiteral:
        if (c == '\'') {
          const std::size_t run = quote_run(text, i, c);
          if (run >= 3) context = Context::Bare;
          copy(run);
          continue;
        }
        break;
      case Context::Comment:
        if (c == '\n') context = Context::Bare;
        break;
    }
    copy(1);
  }
  return out;
}

}  // namespace zinq::fs
