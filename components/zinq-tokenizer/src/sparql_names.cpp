// Words, prefixed names, blank nodes and variables of the SPARQL automaton.
//
// A word is a run of name characters that begins with a base character or "_". Followed by
// ":" it is a prefix; otherwise it yields the longest keyword it begins with and the rest of the
// run is lexed afresh, or, beginning no keyword, it is one error token.
//
// Local names follow SPARQL 1.1: they may hold ":" and the backslash escapes of PN_LOCAL_ESC, and
// neither a local name nor a blank-node label ends with an unescaped "." (that "." is the triple
// separator of `?s a ex:C.`).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "char_class.hpp"
#include "keyword_trie.hpp"
#include "lex_common.hpp"
#include "sparql_lexer.hpp"

namespace zinq::tokenizer::detail {
namespace {

constexpr auto kKeywordA = static_cast<std::uint8_t>(SparqlTokenKind::A);

// Name characters from `pos` to the end of their run.
std::size_t scan_name_chars(std::string_view text, std::size_t pos) {
  return scan_chars(text, pos, kNameAscii, is_name_char);
}

// The end of a local part that begins at `pos`, without trailing unescaped dots; `pos` itself
// when there is none.
std::size_t scan_local_part(std::string_view text, std::size_t pos) {
  const std::size_t n = text.size();
  std::size_t kept = pos;
  while (pos < n) {
    const unsigned char b = byte_at(text, pos);
    if (b == '\\') {
      if (pos + 1 >= n || !has_class(byte_at(text, pos + 1), kLocalEscape)) break;
      pos += 2;
      kept = pos;
    } else if (b < 0x80) {
      if (!has_class(b, kLocalAscii)) break;
      ++pos;
      if (b != '.') kept = pos;
    } else {
      const Decoded d = decode(text, pos);
      if (d.length == 0 || !is_name_char(d.code_point)) break;
      pos += d.length;
      kept = pos;
    }
  }
  return kept;
}

}  // namespace

std::uint8_t SparqlLexer::word() {
  LexCursor::Hints& hints = cursor_.hints;
  std::size_t run_end = 0;
  if (hints.word_from != LexCursor::Hints::kNone && hints.word_from <= start_ &&
      start_ < hints.word_end) {
    // The rest of a run read by an earlier call: same end, and no ":" after it.
    run_end = hints.word_end;
  } else {
    run_end = scan_name_chars(text_, start_);
    if (is_at(text_, run_end, ':')) return prefixed_name(run_end);
    hints.word_from = start_;
    hints.word_end = run_end;
  }

  const bool lower_a = text_[start_] == 'a';
  const KeywordWalk walk =
      walk_keywords(kSparqlKeywordTrie, text_, start_, run_end,
                    [lower_a](std::uint8_t kind) { return kind != kKeywordA || lower_a; });
  if (walk.kind != kNoKeyword) return token(walk.kind_end, static_cast<Kind>(walk.kind));

  // No keyword: the whole run is one error, taking in a following character whose first byte
  // could still have continued the run.
  if (run_end < text_.size() && kNameLead[byte_at(text_, run_end)]) {
    return error(char_end(text_, run_end));
  }
  return error(run_end);
}

// `colon` is the offset of the ":" that ends the prefix begun at the cursor's start.
std::uint8_t SparqlLexer::prefixed_name(std::size_t colon) {
  const std::size_t local_start = colon + 1;
  const std::size_t local_end = scan_local_part(text_, local_start);
  if (local_end == local_start) return token(local_start, Kind::PrefixNamespace);
  return token(local_end, Kind::PrefixedName);
}

// At "_:". A label of name characters that begins with a base character, digit or "_" is a blank
// node; with "%" in it, or beginning with another local-name character, the text is a prefixed
// name with the prefix "_"; anything else leaves the prefix namespace "_:" alone. "+" is never
// part of a name: it is the one-or-more path operator (`?s :p+ ?o`, `?s _:p+ ?o`).
std::uint8_t SparqlLexer::blank_node() {
  const std::size_t label = start_ + 2;
  const std::size_t colon = start_ + 1;
  if (label >= text_.size()) return token(label, Kind::PrefixNamespace);
  const Decoded first = decode(text_, label);
  if (first.length == 0) return token(label, Kind::PrefixNamespace);
  const char32_t c = first.code_point;
  const bool label_start = is_base_char(c) || (c >= '0' && c <= '9') || c == '_';
  if (!label_start) {
    const bool local_start = c == '-' || c == '.' || c == '%' || is_name_extra(c);
    return local_start ? prefixed_name(colon) : token(label, Kind::PrefixNamespace);
  }
  std::size_t pos = label + first.length;
  std::size_t kept = pos;
  const std::size_t n = text_.size();
  while (pos < n) {
    const unsigned char b = byte_at(text_, pos);
    if (b == '%') return prefixed_name(colon);
    if (b < 0x80) {
      if (!has_class(b, kNameAscii)) break;
      ++pos;
      if (b != '.') kept = pos;
      continue;
    }
    const Decoded d = decode(text_, pos);
    if (d.length == 0 || !is_name_char(d.code_point)) break;
    pos += d.length;
    kept = pos;
  }
  return token(kept, Kind::BlankNode);
}

// "?" or "$" and one or more variable characters (base characters, digits, "_").
std::uint8_t SparqlLexer::variable() {
  const std::size_t first = start_ + 1;
  const std::size_t n = text_.size();
  const std::size_t pos = scan_chars(text_, first, kVarAscii, is_base_char);
  if (pos > first) return token(pos, Kind::Variable);
  if (text_[start_] == '?') return one(Kind::OpQuestion);
  // A lone "$" is an error, taking in a following character whose first byte could have begun
  // a variable character.
  if (first < n && kBaseLead[byte_at(text_, first)]) return error(char_end(text_, first));
  return error(first);
}

}  // namespace zinq::tokenizer::detail
