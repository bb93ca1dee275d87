// First-byte dispatch of the SPARQL automaton, with operators, IRIs, literals, numbers,
// language tags and trivia. Every scan reads forward from the cursor's start only.
#include "sparql_lexer.hpp"

#include <cstddef>
#include <cstdint>

#include "char_class.hpp"
#include "lex_common.hpp"

namespace zinq::tokenizer {

std::uint8_t SparqlTokenSet::next_token(LexCursor& cursor) {
  if (cursor.start >= cursor.text.size()) return end_code;
  return detail::SparqlLexer(cursor).lex();
}

namespace detail {

std::uint8_t SparqlLexer::one_or_two(char second, Kind two, Kind single) {
  return is_at(text_, start_ + 1, second) ? token(start_ + 2, two) : one(single);
}

std::uint8_t SparqlLexer::lex() {
  const unsigned char b = byte_at(text_, start_);
  switch (b) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
      return token(skip_class(text_, start_, kSpace), Kind::Whitespace);
    case '#':
      return token(line_end(text_, start_), Kind::Comment);
    case '!':
      return one_or_two('=', Kind::OpNotEq, Kind::OpBang);
    case '&':
      return is_at(text_, start_ + 1, '&') ? token(start_ + 2, Kind::OpAnd) : error(start_ + 1);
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
    case '-':
      return one(Kind::OpMinus);
    case '/':
      return one(Kind::OpSlash);
    case ';':
      return one(Kind::OpSemicolon);
    case '=':
      return one(Kind::OpEq);
    case '[':
      return one(Kind::OpLBracket);
    case ']':
      return one(Kind::OpRBracket);
    case '}':
      return one(Kind::OpRBrace);
    case '.':
      return digit_at(text_, start_ + 1) ? number() : one(Kind::OpDot);
    case ':':
      return prefixed_name(start_);
    case '<':
      return less_than();
    case '>':
      if (is_at(text_, start_ + 1, '>')) return token(start_ + 2, Kind::OpGtGt);
      return one_or_two('=', Kind::OpGtEq, Kind::OpGt);
    case '?':
    case '$':
      return variable();
    case '@':
      return language_tag();
    case '\'':
    case '"':
      return string(static_cast<char>(b));
    case '^':
      return one_or_two('^', Kind::OpDoubleCaret, Kind::OpCaret);
    case '{':
      return one_or_two('|', Kind::OpLBracePipe, Kind::OpLBrace);
    case '|':
      if (is_at(text_, start_ + 1, '}')) return token(start_ + 2, Kind::OpPipeRBrace);
      return one_or_two('|', Kind::OpOr, Kind::OpPipe);
    case '_':
      return is_at(text_, start_ + 1, ':') ? blank_node() : word();
    default:
      break;
  }
  if (has_class(b, kDigit)) return number();
  if (has_class(b, kLetter)) return word();
  if (b >= 0x80) {
    if (const Decoded d = decode(text_, start_); d.length != 0 && is_base_char(d.code_point)) {
      return word();
    }
  }
  return error(char_end(text_, start_));
}

// "<<", "<=", "<", or an IRI: IRI characters up to a closing ">". An IRI that never closes
// falls back to "<" (or "<=") and lexing resumes right after it. The IRI characters scanned end
// at the first "<", so no byte is scanned by two failed IRIs.
std::uint8_t SparqlLexer::less_than() {
  if (is_at(text_, start_ + 1, '<')) return token(start_ + 2, Kind::OpLtLt);
  std::size_t pos = start_ + 1;
  while (pos < text_.size() && has_class(byte_at(text_, pos), kIriAscii | kNonAscii)) ++pos;
  if (is_at(text_, pos, '>')) return token(pos + 1, Kind::IriRef);
  return one_or_two('=', Kind::OpLtEq, Kind::OpLt);
}

std::uint8_t SparqlLexer::number() {
  const NumberScan scan = scan_number(text_, start_);
  return token(scan.end, number_kind(scan.form, Kind::Integer, Kind::Decimal, Kind::Double));
}

// Short strings close at the first unescaped quote; long strings at the first run of three.
// A long string that never closes falls back to the empty short string of its first two quotes.
std::uint8_t SparqlLexer::string(char quote) {
  const bool single = quote == '\'';
  const std::size_t n = text_.size();
  if (is_at(text_, start_ + 1, quote) && is_at(text_, start_ + 2, quote)) {
    std::size_t pos = start_ + 3;
    while (pos < n) {
      const char c = text_[pos];
      if (c == '\\') {
        if (pos + 1 >= n || text_[pos + 1] == '\n') break;
        pos += 2;
      } else if (c == quote && is_at(text_, pos + 1, quote) && is_at(text_, pos + 2, quote)) {
        return token(pos + 3, single ? Kind::LongString1 : Kind::LongString2);
      } else {
        ++pos;
      }
    }
    return token(start_ + 2, single ? Kind::String1 : Kind::String2);
  }
  std::size_t bad_end = 0;
  const std::size_t end = scan_quoted(text_, start_, quote, bad_end);
  if (end == 0) return error(bad_end);
  return token(end, single ? Kind::String1 : Kind::String2);
}

// "@", letters, then groups of "-" with letters and digits.
std::uint8_t SparqlLexer::language_tag() {
  std::size_t pos = skip_class(text_, start_ + 1, kLetter);
  if (pos == start_ + 1) return error(start_ + 1);
  while (is_at(text_, pos, '-')) {
    const std::size_t group_end = skip_class(text_, pos + 1, kLetter | kDigit);
    if (group_end == pos + 1) break;
    pos = group_end;
  }
  return token(pos, Kind::LangTag);
}

}  // namespace detail
}  // namespace zinq::tokenizer
