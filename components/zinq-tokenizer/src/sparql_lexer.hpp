// The SPARQL automaton, one member per family of tokens: sparql_lexer.cpp holds the first-byte
// dispatch, operators, IRIs, literals, numbers and trivia; sparql_names.cpp the words (keywords,
// prefixes, prefixed names), blank nodes and variables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <zinq/tokenizer/sparql_token_set.hpp>
#include <zinq/tokenizer/token.hpp>

#include "keyword_trie.hpp"

namespace zinq::tokenizer::detail {

inline constexpr std::size_t kSparqlTrieCapacity = 1024;
extern const KeywordTrie<kSparqlTrieCapacity> kSparqlKeywordTrie;

class SparqlLexer {
  using Kind = SparqlTokenKind;

 public:
  explicit SparqlLexer(LexCursor& cursor) : cursor_(cursor), text_(cursor.text), start_(cursor.start) {}

  // The token at the cursor's start, which lies inside the text.
  std::uint8_t lex();

 private:
  std::uint8_t token(std::size_t end, Kind kind) {
    cursor_.end = end;
    return static_cast<std::uint8_t>(kind);
  }
  std::uint8_t error(std::size_t end) {
    cursor_.end = end;
    return SparqlTokenSet::error_code;
  }
  std::uint8_t one(Kind kind) { return token(start_ + 1, kind); }
  std::uint8_t one_or_two(char second, Kind two, Kind single);

  // sparql_lexer.cpp
  std::uint8_t less_than();
  std::uint8_t number();
  std::uint8_t string(char quote);
  std::uint8_t language_tag();

  // sparql_names.cpp
  std::uint8_t word();
  std::uint8_t prefixed_name(std::size_t colon);
  std::uint8_t blank_node();
  std::uint8_t variable();

  LexCursor& cursor_;
  std::string_view text_;
  std::size_t start_;
};

}  // namespace zinq::tokenizer::detail
