// The one-character backslash escapes that the SPARQL, Cypher and GQL string literals share.
#pragma once

#include <optional>

namespace zinq::tokenizer {

// What `\c` stands for in a string literal (t b n r f " ' \); nullopt for any other `c`.
[[nodiscard]] constexpr std::optional<char> string_escape_char(char c) {
  switch (c) {
    case 't': return '\t';
    case 'b': return '\b';
    case 'n': return '\n';
    case 'r': return '\r';
    case 'f': return '\f';
    case '"': return '"';
    case '\'': return '\'';
    case '\\': return '\\';
    default: return std::nullopt;
  }
}

}  // namespace zinq::tokenizer
