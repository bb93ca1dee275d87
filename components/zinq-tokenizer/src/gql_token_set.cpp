// The GQL token set: its keywords, display texts and dialect of the shared automaton.
#include <zinq/tokenizer/gql_token_set.hpp>

#include <array>
#include <cstddef>
#include <string_view>

#include "keyword_trie.hpp"
#include "property_graph_lexer.hpp"

namespace zinq::tokenizer {
namespace {

using detail::KeywordSpelling;

// The numbers are private to this token set: RETURN is 6 here but 2 in Cypher, so a kind means
// nothing without knowing its set. Within the set they must match the rows of kDescriptions.
// Shared prefixes share trie nodes: on "INSERT" the walk first records IN (30) after two letters,
// then replaces it with INSERT (18) after six. On "INSE" it keeps IN, with kind_end 2 and stop 4,
// which tells the caller that the word went on past the keyword.
constexpr std::array<KeywordSpelling, 59> kGqlKeywords{{
    KeywordSpelling{"MATCH", 0},      KeywordSpelling{"OPTIONAL", 1},
    KeywordSpelling{"MANDATORY", 2},  KeywordSpelling{"FILTER", 3},
    KeywordSpelling{"LET", 4},        KeywordSpelling{"FOR", 5},
    KeywordSpelling{"RETURN", 6},     KeywordSpelling{"WHERE", 7},
    KeywordSpelling{"ORDER", 8},      KeywordSpelling{"BY", 9},
    KeywordSpelling{"GROUP", 10},     KeywordSpelling{"HAVING", 11},
    KeywordSpelling{"ASC", 12},       KeywordSpelling{"DESC", 13},
    KeywordSpelling{"SKIP", 14},      KeywordSpelling{"LIMIT", 15},
    KeywordSpelling{"DISTINCT", 16},  KeywordSpelling{"AS", 17},
    KeywordSpelling{"INSERT", 18},    KeywordSpelling{"SET", 19},
    KeywordSpelling{"REMOVE", 20},    KeywordSpelling{"DELETE", 21},
    KeywordSpelling{"DETACH", 22},    KeywordSpelling{"CREATE", 23},
    KeywordSpelling{"DROP", 24},      KeywordSpelling{"MERGE", 25},
    KeywordSpelling{"AND", 26},       KeywordSpelling{"OR", 27},
    KeywordSpelling{"XOR", 28},       KeywordSpelling{"NOT", 29},
    KeywordSpelling{"IN", 30},        KeywordSpelling{"IS", 31},
    KeywordSpelling{"NULL", 32},      KeywordSpelling{"true", 33},
    KeywordSpelling{"false", 34},     KeywordSpelling{"EXISTS", 35},
    KeywordSpelling{"CASE", 36},      KeywordSpelling{"WHEN", 37},
    KeywordSpelling{"THEN", 38},      KeywordSpelling{"ELSE", 39},
    KeywordSpelling{"END", 40},       KeywordSpelling{"UNION", 41},
    KeywordSpelling{"EXCEPT", 42},    KeywordSpelling{"INTERSECT", 43},
    KeywordSpelling{"OTHERWISE", 44}, KeywordSpelling{"GRAPH", 45},
    KeywordSpelling{"USE", 46},       KeywordSpelling{"WITH", 47},
    KeywordSpelling{"ON", 48},        KeywordSpelling{"ALL", 49},
    KeywordSpelling{"CALL", 50},      KeywordSpelling{"YIELD", 51},
    KeywordSpelling{"UNWIND", 52},    KeywordSpelling{"COUNT", 53},
    KeywordSpelling{"SUM", 54},       KeywordSpelling{"AVG", 55},
    KeywordSpelling{"MIN", 56},       KeywordSpelling{"MAX", 57},
    KeywordSpelling{"COLLECT", 58},
}};

// Rows follow the numeric values of GqlTokenKind: 0 to 58 keywords, 59 to 65 names, parameters and
// literals, 66 to 91 operators and punctuation, 92 to 94 whitespace and comments. There is one
// string row, as only single quotes make strings here, and no '=~' row. A new keyword takes number
// 59 only if identifier and all rows after it move up by one.
constexpr std::array<std::string_view, 95> kDescriptions{{
    "'MATCH'",
    "'OPTIONAL'",
    "'MANDATORY'",
    "'FILTER'",
    "'LET'",
    "'FOR'",
    "'RETURN'",
    "'WHERE'",
    "'ORDER'",
    "'BY'",
    "'GROUP'",
    "'HAVING'",
    "'ASC'",
    "'DESC'",
    "'SKIP'",
    "'LIMIT'",
    "'DISTINCT'",
    "'AS'",
    "'INSERT'",
    "'SET'",
    "'REMOVE'",
    "'DELETE'",
    "'DETACH'",
    "'CREATE'",
    "'DROP'",
    "'MERGE'",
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
    "'CASE'",
    "'WHEN'",
    "'THEN'",
    "'ELSE'",
    "'END'",
    "'UNION'",
    "'EXCEPT'",
    "'INTERSECT'",
    "'OTHERWISE'",
    "'GRAPH'",
    "'USE'",
    "'WITH'",
    "'ON'",
    "'ALL'",
    "'CALL'",
    "'YIELD'",
    "'UNWIND'",
    "'COUNT'",
    "'SUM'",
    "'AVG'",
    "'MIN'",
    "'MAX'",
    "'COLLECT'",
    "identifier",
    "quoted identifier",
    "parameter",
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

// Compile-time settings for the automaton shared with Cypher. Differences between the two
// languages belong here as constants, so that a change for one leaves the other alone.
struct GqlDialect {
  using Kind = GqlTokenKind;
  static constexpr std::uint8_t error_code = GqlTokenSet::error_code;
  static constexpr std::uint8_t end_code = GqlTokenSet::end_code;
  // Double quotes delimit a name, not a string: "a b" is a quoted identifier in GQL, while the
  // Cypher dialect makes the same text a string literal.
  static constexpr Kind double_quoted = Kind::QuotedIdentifier;
  static constexpr Kind single_quoted = Kind::String;
  static constexpr bool has_backtick_identifiers = false;
  // Must agree with the token kinds: GQL has no kind for '=~', so there would be no value to
  // report if this were turned on.
  static constexpr bool has_regex_match = false;
  // The trie copies only symbols and kinds, not the spellings. If a spelling were listed twice,
  // the later entry's kind would silently win.
  static constexpr detail::KeywordTrie<256> keywords{kGqlKeywords};
};

}  // namespace

// The bounds check lets codes outside the table, from 95 up, yield an empty view instead of
// reading past the array.
std::string_view gql_token_description(GqlTokenKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < kDescriptions.size() ? kDescriptions[index] : std::string_view{};
}

// The dialect is fixed by the template argument, so no language test is made at run time. The
// cursor comes by reference because lexing state lives in it, including the hint about unclosed
// block comments, which spares repeated scans to the end of the text.
std::uint8_t GqlTokenSet::next_token(LexCursor& cursor) {
  return detail::PropertyGraphLexer<GqlDialect>::next_token(cursor);
}

}  // namespace zinq::tokenizer
