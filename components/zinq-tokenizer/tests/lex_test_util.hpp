// Test helpers: lex a whole text token by token, error spans included, as (code, text) pairs.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <zinq/tokenizer/token.hpp>

namespace zinq::tokenizer::testing {

// A code that stands for "an error span" in expectation tables, whatever the set's error code.
inline constexpr int kErr = -1;

struct Lexed {
  int code;  // a kind, or kErr
  std::string text;

  template <class Kind>
  Lexed(Kind kind, std::string_view t) : code(static_cast<int>(kind)), text(t) {}
  Lexed(int c, std::string_view t) : code(c), text(t) {}

  friend bool operator==(const Lexed&, const Lexed&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Lexed& l) {
    return os << (l.code == kErr ? std::string("ERR") : std::to_string(l.code)) << ":\"" << l.text
              << '"';
  }
};

// Every token and error span of `text`, in order. With `fresh_cursor` each call gets a cursor
// without hints, which must give the same result as one cursor reused over the text.
template <TokenSet Set>
std::vector<Lexed> lex_all(std::string_view text, bool fresh_cursor = false) {
  std::vector<Lexed> out;
  LexCursor cursor{.text = text};
  std::size_t offset = 0;
  for (;;) {
    if (fresh_cursor) cursor = LexCursor{.text = text};
    cursor.start = offset;
    const std::uint8_t code = Set::next_token(cursor);
    if (code == Set::end_code) break;
    if (cursor.end <= offset || cursor.end > text.size()) {
      out.emplace_back(-2, "<no progress>");
      break;
    }
    out.emplace_back(code == Set::error_code ? kErr : int{code},
                     text.substr(offset, cursor.end - offset));
    offset = cursor.end;
  }
  return out;
}

}  // namespace zinq::tokenizer::testing
