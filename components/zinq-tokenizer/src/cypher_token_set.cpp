// The Cypher token set: its keywords, display texts and dialect of the shared automaton.
#include <zinq/tokenizer/cypher_token_set.hpp>

#include <array>
#include <cstddef>
#include <string_view>

#include "keyword_trie.hpp"
#include "property_graph_lexer.hpp"

namespace zinq::tokenizer {
namespace {

using detail::KeywordSpelling;

// Each number is the kind that walk_keywords reports and also the row of kDescriptions holding the
// keyword's text, so the two tables must stay in step: "RETURN" is 2 and row 2 reads 'RETURN'.
// Keywords may be prefixes of one another, since the trie keeps a kind on inner nodes too:
// "ASCEND" records AS (24), then ASC (17) ending after 3 bytes, and stops after 6. The case
// written here does not affect matching, because insert folds it; "true" also matches "TRUE".
constexpr std::array<KeywordSpelling, 46> kCypherKeywords{{
    KeywordSpelling{"MATCH", 0},       KeywordSpelling{"OPTIONAL", 1},
    KeywordSpelling{"RETURN", 2},      KeywordSpelling{"WITH", 3},
    KeywordSpelling{"UNWIND", 4},      KeywordSpelling{"UNION", 5},
    KeywordSpelling{"ALL", 6},         KeywordSpelling{"CREATE", 7},
    KeywordSpelling{"DELETE", 8},      KeywordSpelling{"DETACH", 9},
    KeywordSpelling{"SET", 10},        KeywordSpelling{"REMOVE", 11},
    KeywordSpelling{"MERGE", 12},      KeywordSpelling{"ON", 13},
    KeywordSpelling{"WHERE", 14},      KeywordSpelling{"ORDER", 15},
    KeywordSpelling{"BY", 16},         KeywordSpelling{"ASC", 17},
    KeywordSpelling{"ASCENDING", 18},  KeywordSpelling{"DESC", 19},
    KeywordSpelling{"DESCENDING", 20}, KeywordSpelling{"SKIP", 21},
    KeywordSpelling{"LIMIT", 22},      KeywordSpelling{"DISTINCT", 23},
    KeywordSpelling{"AS", 24},         KeywordSpelling{"CASE", 25},
    KeywordSpelling{"WHEN", 26},       KeywordSpelling{"THEN", 27},
    KeywordSpelling{"ELSE", 28},       KeywordSpelling{"END", 29},
    KeywordSpelling{"AND", 30},        KeywordSpelling{"OR", 31},
    KeywordSpelling{"XOR", 32},        KeywordSpelling{"NOT", 33},
    KeywordSpelling{"IN", 34},         KeywordSpelling{"IS", 35},
    KeywordSpelling{"NULL", 36},       KeywordSpelling{"true", 37},
    KeywordSpelling{"false", 38},      KeywordSpelling{"EXISTS", 39},
    KeywordSpelling{"COUNT", 40},      KeywordSpelling{"CALL", 41},
    KeywordSpelling{"YIELD", 42},      KeywordSpelling{"STARTS", 43},
    KeywordSpelling{"ENDS", 44},       KeywordSpelling{"CONTAINS", 45},
}};

// Indexed by the numeric value of CypherTokenKind: rows 0 to 45 are the keywords, 46 to 53 names,
// parameters and literals, 54 to 80 operators and punctuation, 81 to 83 whitespace and comments.
// Inserting a row shifts every later one, so the enum and the keyword numbers must move with it.
// Too few rows would still compile and leave empty texts at the end.
constexpr std::array<std::string_view, 84> kDescriptions{{
    "'MATCH'",
    "'OPTIONAL'",
    "'RETURN'",
    "'WITH'",
    "'UNWIND'",
    "'UNION'",
    "'ALL'",
    "'CREATE'",
    "'DELETE'",
    "'DETACH'",
    "'SET'",
    "'REMOVE'",
    "'MERGE'",
    "'ON'",
    "'WHERE'",
    "'ORDER'",
    "'BY'",
    "'ASC'",
    "'ASCENDING'",
    "'DESC'",
    "'DESCENDING'",
    "'SKIP'",
    "'LIMIT'",
    "'DISTINCT'",
    "'AS'",
    "'CASE'",
    "'WHEN'",
    "'THEN'",
    "'ELSE'",
    "'END'",
    "'AND'",
    "'OR'",
    "'XOR'",
    "'NOT'",
    "'IN'",
    "'IS'",
    "'NULL'",
    "'true'",
    "'false'",
    "'EXISTS'",
    "'COUNT'",
    "'CALL'",
    "'YIELD'",
    "'STARTS'",
    "'ENDS'",
    "'CONTAINS'",
    "identifier",
    "quoted identifier",
    "parameter",
    "string literal",
    "string literal",
    "integer",
    "decimal",
    "double",
    "'='",
    "'<>'",
    "'<'",
    "'>'",
    "'<='",
    "'>='",
    "'+'",
    "'-'",
    "'*'",
    "'/'",
    "'%'",
    "'^'",
    "'=~'",
    "'->'",
    "'<-'",
    "'('",
    "')'",
    "'{'",
    "'}'",
    "'['",
    "']'",
    "'.'",
    "','",
    "';'",
    "':'",
    "'|'",
    "'..'",
    "whitespace",
    "line comment",
    "block comment",
}};

struct CypherDialect {
  using Kind = CypherTokenKind;
  static constexpr std::uint8_t error_code = CypherTokenSet::error_code;
  static constexpr std::uint8_t end_code = CypherTokenSet::end_code;
  // Both quote styles give strings but keep separate kinds, so the quote used can still be told
  // from the token; their display text is the same.
  static constexpr Kind double_quoted = Kind::String2;
  static constexpr Kind single_quoted = Kind::String1;
  static constexpr bool has_backtick_identifiers = true;
  static constexpr bool has_regex_match = true;
  // Built at compile time; the root takes one of the 256 nodes, and a keyword list that needs more
  // stops the build at the throw in insert.
  static constexpr detail::KeywordTrie<256> keywords{kCypherKeywords};
};

}  // namespace

// Gives an empty view for a value past the table, such as 84. The views point at string literals,
// so callers may keep them.
std::string_view cypher_token_description(CypherTokenKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < kDescriptions.size() ? kDescriptions[index] : std::string_view{};
}

std::uint8_t CypherTokenSet::next_token(LexCursor& cursor) {
  return detail::PropertyGraphLexer<CypherDialect>::next_token(cursor);
}

}  // namespace zinq::tokenizer
