// The automaton shared by the GQL and Cypher token sets. The two differ only in their keywords,
// their kind numbers and three patterns (what a double quote opens, backtick identifiers, "=~"),
// all given by the `Dialect` parameter; see gql_token_set.cpp and cypher_token_set.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <zinq/tokenizer/token.hpp>

#include "char_class.hpp"
#include "keyword_trie.hpp"
#include "lex_common.hpp"

namespace zinq::tokenizer::detail {

template <class Dialect>
class PropertyGraphLexer {
  using Kind = typename Dialect::Kind;

 public:
  static std::uint8_t next_token(LexCursor& cursor) {
    const std::string_view text = cursor.text;
    const std::size_t s = cursor.start;
    if (s >= text.size()) return Dialect::end_code;
    PropertyGraphLexer lexer{cursor, text, s};
    return lexer.lex();
  }

 private:
  PropertyGraphLexer(LexCursor& cursor, std::string_view text, std::size_t start)
      : cursor_(cursor), text_(text), start_(start) {}

  std::uint8_t token(std::size_t end, Kind kind) {
    cursor_.end = end;
    return static_cast<std::uint8_t>(kind);
  }
  std::uint8_t error(std::size_t end) {
    cursor_.end = end;
    return Dialect::error_code;
  }
  std::uint8_t one(Kind kind) { return token(start_ + 1, kind); }
  // A one-character token, or a two-character one when `second` follows.
  std::uint8_t one_or_two(char second, Kind two, Kind single) {
    return is_at(text_, start_ + 1, second) ? token(start_ + 2, two) : one(single);
  }

  std::uint8_t lex() {
    const unsigned char b = byte_at(text_, start_);
    switch (b) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        return token(skip_class(text_, start_, kSpace), Kind::Whitespace);
      case '"':
        return quoted('"', Dialect::double_quoted);
      case '\'':
        return quoted('\'', Dialect::single_quoted);
      case '`':
        return Dialect::has_backtick_identifiers ? backtick() : error(start_ + 1);
      case '$':
        return parameter();
      case '.':
        if (is_at(text_, start_ + 1, '.')) return token(start_ + 2, Kind::OpDotDot);
        if (digit_at(text_, start_ + 1)) return number();
        return one(Kind::OpDot);
      case '/':
        return slash();
      case '-':
        return one_or_two('>', Kind::OpArrow, Kind::OpMinus);
      case '<':
        if (is_at(text_, start_ + 1, '-')) return token(start_ + 2, Kind::OpLeftArrow);
        if (is_at(text_, start_ + 1, '=')) return token(start_ + 2, Kind::OpLtEq);
        return one_or_two('>', Kind::OpNotEq, Kind::OpLt);
      case '>':
        return one_or_two('=', Kind::OpGtEq, Kind::OpGt);
      case '=':
        if constexpr (Dialect::has_regex_match) {
          return one_or_two('~', Kind::OpRegexMatch, Kind::OpEq);
        } else {
          return one(Kind::OpEq);
        }
      case '%':
        return one(Kind::OpPercent);
      case '(':
        return one(Kind::OpLParen);
      case ')':
        return one(Kind::OpRParen);
      case '*':
        return one(Kind::OpStar);
      case '+':
        return one(Kind::OpPlus);
      case ',':
        return one(Kind::OpComma);
      case ';':
        return one(Kind::OpSemicolon);
      case ':':
        return one(Kind::OpColon);
      case '[':
        return one(Kind::OpLBracket);
      case ']':
        return one(Kind::OpRBracket);
      case '^':
        return one(Kind::OpCaret);
      case '{':
        return one(Kind::OpLBrace);
      case '}':
        return one(Kind::OpRBrace);
      case '|':
        return one(Kind::OpPipe);
      default:
        break;
    }
    if (has_class(b, kDigit)) return number();
    if (has_class(b, kLetter) || b == '_') return word();
    if (b == 0xC5) return long_s_word();
    return error(char_end(text_, start_));
  }

  std::uint8_t quoted(char quote, Kind kind) {
    std::size_t bad_end = 0;
    const std::size_t end = scan_quoted(text_, start_, quote, bad_end);
    return end != 0 ? token(end, kind) : error(bad_end);
  }

  // Backtick identifiers have no escapes: the next backtick closes.
  std::uint8_t backtick() {
    const std::size_t close = text_.find('`', start_ + 1);
    return close == std::string_view::npos ? error(text_.size())
                                           : token(close + 1, Kind::QuotedIdentifier);
  }

  std::uint8_t parameter() {
    const std::size_t first = start_ + 1;
    if (first >= text_.size()) return error(first);
    const unsigned char b = byte_at(text_, first);
    if (!has_class(b, kLetter) && b != '_') return error(first);
    return token(skip_class(text_, first, kPgName), Kind::Parameter);
  }

  std::uint8_t number() {
    const NumberScan scan = scan_number(text_, start_);
    return token(scan.end, number_kind(scan.form, Kind::Integer, Kind::Decimal, Kind::Double));
  }

  std::uint8_t slash() {
    if (is_at(text_, start_ + 1, '/')) return token(line_end(text_, start_), Kind::LineComment);
    if (is_at(text_, start_ + 1, '*')) {
      if (const std::size_t end = scan_block_comment(cursor_, start_); end != 0) {
        return token(end, Kind::BlockComment);
      }
    }
    return one(Kind::OpSlash);
  }

  static KeywordWalk walk(std::string_view text, std::size_t start) {
    return walk_keywords(Dialect::keywords, text, start, text.size(),
                         [](std::uint8_t) { return true; });
  }

  // A run of ASCII name characters is one token: the keyword it spells whole, else an
  // identifier. Only a keyword spelled with a long s or Kelvin sign can reach past the run
  // (those are no name characters), and then it ends with its last letter.
  std::uint8_t word() {
    const std::size_t run_end = skip_class(text_, start_, kPgName);
    const KeywordWalk w = walk(text_, start_);
    if (w.kind != kNoKeyword && w.kind_end >= run_end) {
      return token(w.kind_end, static_cast<Kind>(w.kind));
    }
    return token(run_end, Kind::Identifier);
  }

  // U+017F begins the keywords with an s; anything else that begins with its first byte, or a
  // long s that completes no keyword, is an error up to where no keyword could go on.
  std::uint8_t long_s_word() {
    const KeywordWalk w = walk(text_, start_);
    if (w.kind != kNoKeyword) return token(w.kind_end, static_cast<Kind>(w.kind));
    if (w.stop == start_) return error(char_end(text_, start_));
    return error(w.stopped_inside_char ? char_end(text_, w.stop) : w.stop);
  }

  LexCursor& cursor_;
  std::string_view text_;
  std::size_t start_;
};

}  // namespace zinq::tokenizer::detail
