// The GQL token set, case by case: (text, expected tokens and error spans).
#include <zinq/tokenizer/gql_token_set.hpp>

#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lex_test_util.hpp"

namespace zinq::tokenizer::gql_token_set_test {
namespace {

using testing::kErr;
using testing::Lexed;
using K = GqlTokenKind;

std::vector<Lexed> lex(std::string_view text) { return testing::lex_all<GqlTokenSet>(text); }

using Cases = std::vector<std::pair<std::string, std::vector<Lexed>>>;
// EXPECT_EQ lets the remaining rows run after a mismatch, and the streamed text names the row that
// failed.
void check(const Cases& cases) {
  for (const auto& [text, expected] : cases) EXPECT_EQ(lex(text), expected) << "text: " << text;
}

const Lexed kWs{K::Whitespace, " "};
// U+017F, two bytes in UTF-8, matched as an s inside keywords.
const std::string kLongS = "\xC5\xBF";
// U+212A, three bytes in UTF-8, matched as a k inside keywords.
const std::string kKelvin = "\xE2\x84\xAA";

// Kinds, the error code and the end code share the one byte next_token returns, so a change in the
// number of kinds moves these values.
TEST(GqlTokenSet, CodesAndDescriptions) {
  EXPECT_EQ(GqlTokenSet::error_code, 95);
  EXPECT_EQ(GqlTokenSet::end_code, 96);
  EXPECT_EQ(static_cast<int>(GqlTokenSet::first_trivia), 92);
  EXPECT_EQ(gql_token_description(K::Match), "'MATCH'");
  EXPECT_EQ(gql_token_description(K::True), "'true'");
  EXPECT_EQ(gql_token_description(K::OpArrow), "'->'");
  EXPECT_EQ(gql_token_description(K::OpPipe), "'|'");
  EXPECT_EQ(gql_token_description(K::Identifier), "identifier");
  EXPECT_EQ(gql_token_description(K::BlockComment), "block comment");
}

TEST(GqlTokenSet, EveryKeywordInAnyCaseAndOnlyWhole) {
  // Kinds 0 to 58 are the keywords; the bound must follow when keywords are added or removed, or
  // some go untested.
  for (int kind = 0; kind <= 58; ++kind) {
    const std::string_view d = gql_token_description(static_cast<K>(kind));
    // Drops the quotes around the description: "'MATCH'" has 7 characters, so 5 are taken from
    // index 1 and leave MATCH.
    std::string word(d.substr(1, d.size() - 2));
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lex(word), (std::vector<Lexed>{{kind, word}})) << word;
    word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    EXPECT_EQ(lex(word), (std::vector<Lexed>{{kind, word}})) << word;
    // The underscore lengthens the name run past the keyword: "match" ends at 5 but the run of
    // "match_" ends at 6, so the whole run is an identifier.
    EXPECT_EQ(lex(word + "_"), (std::vector<Lexed>{{K::Identifier, word + "_"}})) << word;
  }
}

// A parameter takes the whole name run after "$" without looking at keywords, hence "$MATCH". A
// digit cannot begin its name, so "$1" gives an error for "$" alone and then an integer.
TEST(GqlTokenSet, Statements) {
  check({
      {"MATCH (n:Person {name: 'x'}) RETURN n",
       {{K::Match, "MATCH"},
        kWs,
        {K::OpLParen, "("},
        {K::Identifier, "n"},
        {K::OpColon, ":"},
        {K::Identifier, "Person"},
        kWs,
        {K::OpLBrace, "{"},
        {K::Identifier, "name"},
        {K::OpColon, ":"},
        kWs,
        {K::String, "'x'"},
        {K::OpRBrace, "}"},
        {K::OpRParen, ")"},
        kWs,
        {K::Return, "RETURN"},
        kWs,
        {K::Identifier, "n"}}},
      {"mAtCh", {{K::Match, "mAtCh"}}},
      {"MATCHMATCH MATCHES match_ Match9 NULLS",
       {{K::Identifier, "MATCHMATCH"},
        kWs,
        {K::Identifier, "MATCHES"},
        kWs,
        {K::Identifier, "match_"},
        kWs,
        {K::Identifier, "Match9"},
        kWs,
        {K::Identifier, "NULLS"}}},
      {"MATCH(", {{K::Match, "MATCH"}, {K::OpLParen, "("}}},
      {"$MATCH $_x1 $1",
       {{K::Parameter, "$MATCH"},
        kWs,
        {K::Parameter, "$_x1"},
        kWs,
        {kErr, "$"},
        {K::Integer, "1"}}},
  });
}

// Each step looks at the current byte and at most the next one, from left to right: "<->" becomes
// "<-" and ">", because "<-" is taken before the rest is seen. In "1..3" the number leaves both
// dots to the range operator. Bytes that begin no token here, such as "!" or "~", are errors of
// one character, and so is the backtick, which this dialect does not use for identifiers.
TEST(GqlTokenSet, Operators) {
  check({
      {"<->", {{K::OpLeftArrow, "<-"}, {K::OpGt, ">"}}},
      {"-->", {{K::OpMinus, "-"}, {K::OpArrow, "->"}}},
      {"<--", {{K::OpLeftArrow, "<-"}, {K::OpMinus, "-"}}},
      {"...", {{K::OpDotDot, ".."}, {K::OpDot, "."}}},
      {"[1..3]",
       {{K::OpLBracket, "["},
        {K::Integer, "1"},
        {K::OpDotDot, ".."},
        {K::Integer, "3"},
        {K::OpRBracket, "]"}}},
      {"<><=>=", {{K::OpNotEq, "<>"}, {K::OpLtEq, "<="}, {K::OpGtEq, ">="}}},
      {"a!=b", {{K::Identifier, "a"}, {kErr, "!"}, {K::OpEq, "="}, {K::Identifier, "b"}}},
      {"==", {{K::OpEq, "="}, {K::OpEq, "="}}},
      {"=~", {{K::OpEq, "="}, {kErr, "~"}}},
      {"%^|;,",
       {{K::OpPercent, "%"},
        {K::OpCaret, "^"},
        {K::OpPipe, "|"},
        {K::OpSemicolon, ";"},
        {K::OpComma, ","}}},
      {"#&?@\\`", {{kErr, "#"}, {kErr, "&"}, {kErr, "?"}, {kErr, "@"}, {kErr, "\\"}, {kErr, "`"}}},
  });
}

// A dot or an exponent joins the number only when digits follow. So "1." gives back the dot, and
// "1e+" gives back both "e" and "+". A complete number also ends before whatever cannot extend it,
// without an error: "1.5e3.2" is a double and then the decimal ".2".
TEST(GqlTokenSet, Numbers) {
  check({
      {"1.5 .5 1e3 .5e3 1.5E-3",
       {{K::Decimal, "1.5"},
        kWs,
        {K::Decimal, ".5"},
        kWs,
        {K::Double, "1e3"},
        kWs,
        {K::Double, ".5e3"},
        kWs,
        {K::Double, "1.5E-3"}}},
      {"1.", {{K::Integer, "1"}, {K::OpDot, "."}}},
      {"1.e3", {{K::Integer, "1"}, {K::OpDot, "."}, {K::Identifier, "e3"}}},
      {"1e", {{K::Integer, "1"}, {K::Identifier, "e"}}},
      {"1e+", {{K::Integer, "1"}, {K::Identifier, "e"}, {K::OpPlus, "+"}}},
      {"1.5e3.2", {{K::Double, "1.5e3"}, {K::Decimal, ".2"}}},
      {"1e3e3", {{K::Double, "1e3"}, {K::Identifier, "e3"}}},
      {"00012", {{K::Integer, "00012"}}},
      {"0x1F", {{K::Integer, "0"}, {K::Identifier, "x1F"}}},
      {"1_000", {{K::Integer, "1"}, {K::Identifier, "_000"}}},
  });
}

// Only a backslash escapes a quote; a doubled quote closes one string and opens another. A bare
// newline may stand inside a string, but not right after a backslash: there the error ends behind
// the backslash, lexing resumes at the newline, and the last quote is left as an error of its own.
TEST(GqlTokenSet, StringsAndQuotedIdentifiers) {
  check({
      {"'a\\'b'", {{K::String, "'a\\'b'"}}},
      {"'a\\'", {{kErr, "'a\\'"}}},
      {"'it''s'", {{K::String, "'it'"}, {K::String, "'s'"}}},
      {"'''x'''", {{K::String, "''"}, {K::String, "'x'"}, {K::String, "''"}}},
      {"\"a\"\"b\"", {{K::QuotedIdentifier, "\"a\""}, {K::QuotedIdentifier, "\"b\""}}},
      {"'a\nb'", {{K::String, "'a\nb'"}}},
      {"'a\\\nb'", {{kErr, "'a\\"}, {K::Whitespace, "\n"}, {K::Identifier, "b"}, {kErr, "'"}}},
  });
}

TEST(GqlTokenSet, Comments) {
  check({
      {"// x\r\ny", {{K::LineComment, "// x\r"}, {K::Whitespace, "\n"}, {K::Identifier, "y"}}},
      {"/**/", {{K::BlockComment, "/**/"}}},
      {"/* a */", {{K::BlockComment, "/* a */"}}},
      {"/*a*b*/", {{K::BlockComment, "/*a*b*/"}}},
      {"/* * */", {{K::BlockComment, "/* * */"}}},
      {"/** doc */", {{K::BlockComment, "/** doc */"}}},
      {"/****/", {{K::BlockComment, "/****/"}}},
      {"/* a ***/", {{K::BlockComment, "/* a ***/"}}},
      {"/* a **/ b */", {{K::BlockComment, "/* a **/ b */"}}},
      {"/***/",
       {{K::OpSlash, "/"},
        {K::OpStar, "*"},
        {K::OpStar, "*"},
        {K::OpStar, "*"},
        {K::OpSlash, "/"}}},
      {"/*x", {{K::OpSlash, "/"}, {K::OpStar, "*"}, {K::Identifier, "x"}}},
      {"/* a /* b */ c */",
       {{K::BlockComment, "/* a /* b */"},
        kWs,
        {K::Identifier, "c"},
        kWs,
        {K::OpStar, "*"},
        {K::OpSlash, "/"}}},
      {"/* x\n y */", {{K::BlockComment, "/* x\n y */"}}},
  });
  // "/***/", "/*****/", "/* a **/" and "/** doc **/" are no comments.
  for (const std::string text : {"/*****/", "/* a **/", "/** doc **/"}) {
    // The first token is enough: when the opening is no comment, it is lexed as a lone slash.
    EXPECT_NE(lex(text).front().code, static_cast<int>(K::BlockComment)) << text;
  }
}

// A comment that never closes is searched for once; later openings only look at the stars right
// after them. These texts check that this gives the same tokens as searching every time.
TEST(GqlTokenSet, UnclosedCommentsLexAsWithoutHints) {
  for (const std::string text : {"/* /* /*", "/*/**/", "/* x /*/ y", "/* a /***/", "/* /**/ */",
                                 "/*  /*** /* /*/ ", "/* /**/", "/**/*/* /***/ /*"}) {
    // The second run uses fresh cursors, so hints kept from earlier calls cannot influence it.
    EXPECT_EQ(lex(text), testing::lex_all<GqlTokenSet>(text, /*fresh_cursor=*/true)) << text;
  }
  // Comparing two runs would miss an error common to both, so one result is spelled out. The
  // opening at byte 0 meets two stars before the last slash and fails, while the one at byte 2
  // closes.
  check({{"/*/**/", {{K::OpSlash, "/"}, {K::OpStar, "*"}, {K::BlockComment, "/**/"}}}});
}

// Form feed, vertical tab and the no-break space are not whitespace here. An error covers a whole
// UTF-8 character, so the two bytes of U+00A0 give one error rather than two.
TEST(GqlTokenSet, WhitespaceAndErrorCharacters) {
  check({
      {" \t\r\n", {{K::Whitespace, " \t\r\n"}}},
      {"\f\v\xC2\xA0", {{kErr, "\f"}, {kErr, "\v"}, {kErr, "\xC2\xA0"}}},
      {"a\xC3\xA9", {{K::Identifier, "a"}, {kErr, "\xC3\xA9"}}},
      {"\x7F\x01", {{kErr, "\x7F"}, {kErr, "\x01"}}},
  });
}

// A keyword begun by a long s is accepted without regard to what follows, so its SET splits off
// the "x", where plain "SETx" would be one identifier. With an ASCII start the keyword must reach
// the end of the run or beyond: EXISTS with a long s ends at byte 7, past the run "EXI", but
// without its last letter no keyword is complete and "EXI" becomes an identifier.
TEST(GqlTokenSet, LongSAndKelvinSign) {
  check({
      {kLongS + "um", {{K::Sum, kLongS + "um"}}},
      {"S" + kKelvin + "IP", {{K::Skip, "S" + kKelvin + "IP"}}},
      {kLongS + "ETx", {{K::Set, kLongS + "ET"}, {K::Identifier, "x"}}},
      {kLongS + "x", {{kErr, kLongS}, {K::Identifier, "x"}}},
      {kLongS + "KIx", {{kErr, kLongS + "KI"}, {K::Identifier, "x"}}},
      {"EXI" + kLongS + "T", {{K::Identifier, "EXI"}, {kErr, kLongS}, {K::Identifier, "T"}}},
      {"EXI" + kLongS + "TS", {{K::Exists, "EXI" + kLongS + "TS"}}},
      {"A" + kKelvin, {{K::Identifier, "A"}, {kErr, kKelvin}}},
      // The trade mark sign begins like the Kelvin sign that SKIP could take next: the error takes
      // it in; "ž" begins like a long s, which no keyword takes after "S".
      {kLongS + "\xE2\x84\xA2", {{kErr, kLongS + "\xE2\x84\xA2"}}},
      {kLongS + "\xC5\xBE", {{kErr, kLongS}, {kErr, "\xC5\xBE"}}},
      {"\xC5\xBE", {{kErr, "\xC5\xBE"}}},
  });
}

}  // namespace
}  // namespace zinq::tokenizer::gql_token_set_test
