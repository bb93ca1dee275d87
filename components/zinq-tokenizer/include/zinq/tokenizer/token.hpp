// Token, LexCursor and the TokenSet contract: what every token set (SPARQL, Cypher, GQL) gives
// the generic `tokenize`.
//
// A token set numbers its N kinds 0..N-1 in a one-byte enumeration and uses two more codes of
// the same byte: N ("no token of the set starts here", the error code) and N+1 ("the text is
// used up", the end code). Neither code ever stands in a token list. The trivia kinds
// (whitespace and comments) are the last kinds of every set, so `kind >= first_trivia` drops
// them with one comparison.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>

namespace zinq::tokenizer {

// One lexed token. It views the caller's text and must not outlive it.
template <class Kind>
struct Token {
  std::string_view text;  // exactly the bytes from `start` to `end`
  std::size_t start = 0;  // byte offset of the first byte
  std::size_t end = 0;    // byte offset one past the last byte
  Kind kind{};

  friend bool operator==(const Token&, const Token&) = default;
};

// What a token set's `next_token` works on. The caller sets `text` once and `start` before each
// call; `next_token` sets `end`. `hints` lets successive calls over the same text skip bytes an
// earlier call already read (the rest of a word behind a keyword, a comment that never closes);
// it never changes which tokens come out, only how fast. Hints belong to `text`: take a fresh
// cursor for another text. A fresh cursor is always correct. Not to be shared between threads.
struct LexCursor {
  std::string_view text;
  std::size_t start = 0;
  std::size_t end = 0;

  struct Hints {
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    // Every character boundary in [word_from, word_end) begins a run of name characters that
    // ends at word_end, and no ":" follows it.
    std::size_t word_from = kNone;
    std::size_t word_end = kNone;
    // A block comment opened at this offset never closes; see the comment scanner.
    std::size_t unclosed_comment_at = kNone;
  } hints;
};

// The contract of a token set, fulfilled by SparqlTokenSet, CypherTokenSet and GqlTokenSet.
template <class T>
concept TokenSet = requires(LexCursor& cursor, typename T::Kind kind) {
  requires std::same_as<std::underlying_type_t<typename T::Kind>, std::uint8_t>;
  { T::kind_count } -> std::convertible_to<std::uint8_t>;
  { T::error_code } -> std::convertible_to<std::uint8_t>;
  { T::end_code } -> std::convertible_to<std::uint8_t>;
  { T::first_trivia } -> std::convertible_to<typename T::Kind>;
  // Lexes one token at `cursor.start`: returns a kind (with `end` set past it), the error code
  // (with `end` set past the bad span) or, at the end of the text, the end code (`end`
  // untouched). Reads nothing before `start`, allocates nothing.
  { T::next_token(cursor) } -> std::same_as<std::uint8_t>;
  // The fixed display text of a kind, as "'SELECT'" or "identifier".
  { T::description(kind) } -> std::same_as<std::string_view>;
};

}  // namespace zinq::tokenizer
