// The Cypher token set: where it differs from GQL's, case by case.
#include <zinq/tokenizer/cypher_token_set.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lex_test_util.hpp"

namespace zinq::tokenizer {
namespace {

using testing::kErr;
using testing::Lexed;
using K = CypherTokenKind;

std::vector<Lexed> lex(std::string_view text) { return testing::lex_all<CypherTokenSet>(text); }

const Lexed kWs{K::Whitespace, " "};
// U+017F, the long s, in its two UTF-8 bytes; keyword matching takes it as an s, but it is no
// ASCII name character.
const std::string kLongS = "\xC5\xBF";

// next_token returns kinds, the error code and the end code through one byte, so the last two must
// lie outside the kinds' numbers.
TEST(CypherTokenSet, CodesAndDescriptions) {
  EXPECT_EQ(CypherTokenSet::error_code, 84);
  EXPECT_EQ(CypherTokenSet::end_code, 85);
  EXPECT_EQ(static_cast<int>(CypherTokenSet::first_trivia), 81);
  EXPECT_EQ(cypher_token_description(K::Descending), "'DESCENDING'");
  EXPECT_EQ(cypher_token_description(K::False), "'false'");
  // The two quote forms are separate kinds that share one description.
  EXPECT_EQ(cypher_token_description(K::String1), "string literal");
  EXPECT_EQ(cypher_token_description(K::String2), "string literal");
  EXPECT_EQ(cypher_token_description(K::OpRegexMatch), "'=~'");
  EXPECT_EQ(cypher_token_description(K::OpDotDot), "'..'");
}

// Keywords count only when they span the whole ASCII name run, so STARTSWITH is one identifier.
// Backticks know no escapes: a doubled backtick closes one identifier and opens the next, a
// backslash is plain content, and an unclosed one is an error to the end of the text. In the
// CONTAINS row the run ends at byte 7, before the long s, while the keyword ends at byte 9;
// reaching past the run, it wins, and "x" is lexed afresh. A leading long s that completes no
// keyword is an error up to where the keyword walk stops: after the long s for "UM", but after all
// of "TART", which STARTS could still continue.
TEST(CypherTokenSet, Cases) {
  const std::vector<std::pair<std::string, std::vector<Lexed>>> cases = {
      {"MATCH (n) WHERE n.name =~ 'A.*' RETURN n",
       {{K::Match, "MATCH"},
        kWs,
        {K::OpLParen, "("},
        {K::Identifier, "n"},
        {K::OpRParen, ")"},
        kWs,
        {K::Where, "WHERE"},
        kWs,
        {K::Identifier, "n"},
        {K::OpDot, "."},
        {K::Identifier, "name"},
        kWs,
        {K::OpRegexMatch, "=~"},
        kWs,
        {K::String1, "'A.*'"},
        kWs,
        {K::Return, "RETURN"},
        kWs,
        {K::Identifier, "n"}}},
      {"\"x\"", {{K::String2, "\"x\""}}},
      {"\"a\\\"b\"", {{K::String2, "\"a\\\"b\""}}},
      {"STARTS WITH", {{K::Starts, "STARTS"}, kWs, {K::With, "WITH"}}},
      {"ENDS WITH", {{K::Ends, "ENDS"}, kWs, {K::With, "WITH"}}},
      {"CONTAINS", {{K::Contains, "CONTAINS"}}},
      {"FILTER LET COLLECT",
       {{K::Identifier, "FILTER"}, kWs, {K::Identifier, "LET"}, kWs, {K::Identifier, "COLLECT"}}},
      {"ASCENDING DESCENDING ASC DESC",
       {{K::Ascending, "ASCENDING"},
        kWs,
        {K::Descending, "DESCENDING"},
        kWs,
        {K::Asc, "ASC"},
        kWs,
        {K::Desc, "DESC"}}},
      {"ENDSx ASCENDINGx STARTSWITH",
       {{K::Identifier, "ENDSx"},
        kWs,
        {K::Identifier, "ASCENDINGx"},
        kWs,
        {K::Identifier, "STARTSWITH"}}},
      {"`a\nb`", {{K::QuotedIdentifier, "`a\nb`"}}},
      {"`a``b`", {{K::QuotedIdentifier, "`a`"}, {K::QuotedIdentifier, "`b`"}}},
      {"``", {{K::QuotedIdentifier, "``"}}},
      {"`a\\`", {{K::QuotedIdentifier, "`a\\`"}}},
      {"`abc", {{kErr, "`abc"}}},
      {"$`x`", {{kErr, "$"}, {K::QuotedIdentifier, "`x`"}}},
      {"= ~", {{K::OpEq, "="}, kWs, {kErr, "~"}}},
      {"/***/",
       {{K::OpSlash, "/"},
        {K::OpStar, "*"},
        {K::OpStar, "*"},
        {K::OpStar, "*"},
        {K::OpSlash, "/"}}},
      {"/* c */", {{K::BlockComment, "/* c */"}}},
      {"// c", {{K::LineComment, "// c"}}},
      {"1.5e3 ..", {{K::Double, "1.5e3"}, kWs, {K::OpDotDot, ".."}}},
      {"<-->", {{K::OpLeftArrow, "<-"}, {K::OpArrow, "->"}}},
      {kLongS + "TARTS", {{K::Starts, kLongS + "TARTS"}}},
      {"END" + kLongS, {{K::Ends, "END" + kLongS}}},
      {"CONTAIN" + kLongS + "x", {{K::Contains, "CONTAIN" + kLongS}, {K::Identifier, "x"}}},
      {kLongS + "UM", {{kErr, kLongS}, {K::Identifier, "UM"}}},
      {kLongS + "TART", {{kErr, kLongS + "TART"}}},
  };
  // One loop runs every row, so the input is printed to tell which one failed.
  for (const auto& [text, expected] : cases) EXPECT_EQ(lex(text), expected) << "text: " << text;
}

}  // namespace
}  // namespace zinq::tokenizer
