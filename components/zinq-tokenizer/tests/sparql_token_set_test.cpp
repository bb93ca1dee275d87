// The SPARQL token set, case by case: (text, expected tokens and error spans).
#include <zinq/tokenizer/sparql_token_set.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lex_test_util.hpp"

namespace zinq::tokenizer::sparql_token_set_test {
namespace {

using testing::kErr;
using testing::Lexed;
using K = SparqlTokenKind;

// One row of a table: the input and the complete sequence it must lex to, so a surplus or absent
// token fails the row too.
struct Case {
  std::string text;
  std::vector<Lexed> expected;
};

std::vector<Lexed> lex(std::string_view text) { return testing::lex_all<SparqlTokenSet>(text); }

// EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the text is printed
// because the failure line is the same for each row.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(lex(c.text), c.expected) << "text: " << c.text;
}

// This matches exactly one space. A run of blanks lexes as one token with a longer text and needs
// its own entry.
const Lexed kWs{K::Whitespace, " "};

// The 7 is a marker beyond the two-byte text: finding it unchanged shows that reaching the end
// does not write cursor.end. Callers must therefore test for the end code before they read the
// span, as lex_all does.
TEST(SparqlTokenSet, EndCodeAtTheEnd) {
  LexCursor cursor{.text = "?x", .start = 2, .end = 7};
  EXPECT_EQ(SparqlTokenSet::next_token(cursor), SparqlTokenSet::end_code);
  EXPECT_EQ(cursor.end, 7u);
  LexCursor empty{.text = ""};
  // This pins the number itself, not just the constant, so renumbering the kinds shows up here.
  EXPECT_EQ(SparqlTokenSet::next_token(empty), 170);
}

// Operators take the longest match from the left, with no blanks needed around them. "|||" is "||"
// then "|", while "!!=" is "!" then "!=" because "!!" is no operator. A lone "&" starts "&&" but
// is no token itself, so the third "&" of "&&&" is an error.
TEST(SparqlTokenSet, Punctuation) {
  check({
      {"SELECT*WHERE{?s?p?o}",
       {{K::Select, "SELECT"},
        {K::OpStar, "*"},
        {K::Where, "WHERE"},
        {K::OpLBrace, "{"},
        {K::Variable, "?s"},
        {K::Variable, "?p"},
        {K::Variable, "?o"},
        {K::OpRBrace, "}"}}},
      {"|||", {{K::OpOr, "||"}, {K::OpPipe, "|"}}},
      {"{||}", {{K::OpLBracePipe, "{|"}, {K::OpPipeRBrace, "|}"}}},
      {"<<<", {{K::OpLtLt, "<<"}, {K::OpLt, "<"}}},
      {">>>", {{K::OpGtGt, ">>"}, {K::OpGt, ">"}}},
      {"^^^", {{K::OpDoubleCaret, "^^"}, {K::OpCaret, "^"}}},
      {"==", {{K::OpEq, "="}, {K::OpEq, "="}}},
      {"!!=", {{K::OpBang, "!"}, {K::OpNotEq, "!="}}},
      {"&", {{kErr, "&"}}},
      {"&&&", {{K::OpAnd, "&&"}, {kErr, "&"}}},
      {">=", {{K::OpGtEq, ">="}}},
      {"(),;[]/-+",
       {{K::OpLParen, "("},
        {K::OpRParen, ")"},
        {K::OpComma, ","},
        {K::OpSemicolon, ";"},
        {K::OpLBracket, "["},
        {K::OpRBracket, "]"},
        {K::OpSlash, "/"},
        {K::OpMinus, "-"},
        {K::OpPlus, "+"}}},
  });
}

// A "<" opens an IRI if a ">" is reached before a blank; otherwise the lexer goes back and takes
// "<<", "<=" or "<". This makes blanks matter in comparisons: "?a<?b&&?c>?d" holds the IRI
// "<?b&&?c>", whereas "?x<=?y" has no ">" and stays a comparison. "<=>" is an IRI because that
// match is longer than "<=".
TEST(SparqlTokenSet, IrisAndTheLessThanFamily) {
  check({
      {"<>", {{K::IriRef, "<>"}}},
      {"<=>", {{K::IriRef, "<=>"}}},
      {"<http://a/b#c>", {{K::IriRef, "<http://a/b#c>"}}},
      {"?x<=?y", {{K::Variable, "?x"}, {K::OpLtEq, "<="}, {K::Variable, "?y"}}},
      {"?a<?b&&?c>?d", {{K::Variable, "?a"}, {K::IriRef, "<?b&&?c>"}, {K::Variable, "?d"}}},
      {"<a b>", {{K::OpLt, "<"}, {K::A, "a"}, kWs, {kErr, "b"}, {K::OpGt, ">"}}},
      {"<<?s ?p ?o>>",
       {{K::OpLtLt, "<<"},
        {K::Variable, "?s"},
        kWs,
        {K::Variable, "?p"},
        kWs,
        {K::Variable, "?o"},
        {K::OpGtGt, ">>"}}},
      {"<a\\\"{}|^`\x7F\xF0\x9F\x98\x80>", {{K::IriRef, "<a\\\"{}|^`\x7F\xF0\x9F\x98\x80>"}}},
      {"<abc", {{K::OpLt, "<"}, {K::A, "a"}, {kErr, "bc"}}},
      {"<=x", {{K::OpLtEq, "<="}, {kErr, "x"}}},
  });
}

// The longest match decides between a keyword and a name, so "ASK:x" and even "SELECT.:" are
// names, not a keyword with a remainder. What may start a local part differs by character: "-",
// "." before a letter, "%" and ":" are accepted, "+" is not. The digits after "%" are not checked
// here, as "ex:%zz" shows.
TEST(SparqlTokenSet, PrefixedNamesAndPrefixes) {
  // A backslash belongs to a local name only before a character that may be escaped. In "ex:a\qb"
  // the q is none, so the name ends after a, the backslash is one error and qb another. Accepted
  // escapes stay in the token text undecoded.
  check({
      {"ex:", {{K::PrefixNamespace, "ex:"}}},
      {"ex: x", {{K::PrefixNamespace, "ex:"}, kWs, {kErr, "x"}}},
      {"::", {{K::PrefixedName, "::"}}},
      {":a", {{K::PrefixedName, ":a"}}},
      {"ex:a:b", {{K::PrefixedName, "ex:a:b"}}},
      {"ex:%zz ex:+a ex:-a ex:.a",
       {{K::PrefixedName, "ex:%zz"},
        kWs,
        {K::PrefixNamespace, "ex:"},
        {K::OpPlus, "+"},
        {K::A, "a"},
        kWs,
        {K::PrefixedName, "ex:-a"},
        kWs,
        {K::PrefixedName, "ex:.a"}}},
      {"ex:a\\.b", {{K::PrefixedName, "ex:a\\.b"}}},
      {"ex:a\\qb", {{K::PrefixedName, "ex:a"}, {kErr, "\\"}, {kErr, "qb"}}},
      {":c\\~z\\.", {{K::PrefixedName, ":c\\~z\\."}}},
      {"ASK:x", {{K::PrefixedName, "ASK:x"}}},
      {"selected:", {{K::PrefixNamespace, "selected:"}}},
      {"a:", {{K::PrefixNamespace, "a:"}}},
      {"_x: __:", {{K::PrefixNamespace, "_x:"}, kWs, {K::PrefixNamespace, "__:"}}},
      {"SELECT.:", {{K::PrefixNamespace, "SELECT.:"}}},
      {"A:b", {{K::PrefixedName, "A:b"}}},
      {"ex:caf\xC3\xA9\xC2\xB7x", {{K::PrefixedName, "ex:caf\xC3\xA9\xC2\xB7x"}}},
  });
}

// "+" after a name is the one-or-more path operator, never part of the name.
TEST(SparqlTokenSet, PlusEndsANameForPaths) {
  // When "+" directly follows the colon there is no local part, so the token is the prefix alone
  // and not an empty prefixed name.
  check({
      {":p+", {{K::PrefixedName, ":p"}, {K::OpPlus, "+"}}},
      {"ex:knows+ ?o", {{K::PrefixedName, "ex:knows"}, {K::OpPlus, "+"}, kWs, {K::Variable, "?o"}}},
      {"ex:+", {{K::PrefixNamespace, "ex:"}, {K::OpPlus, "+"}}},
  });
}

// A local name or blank-node label never ends with an unescaped ".": that "." separates triples.
TEST(SparqlTokenSet, TrailingDotIsNoPartOfAName) {
  // A dot is kept only if the name goes on after it, so the lexer must look past a run of dots
  // before it commits. "ex:a.b." keeps the first dot and gives back the second; "ex:a.." gives
  // back both. An escaped dot counts as an ordinary name character, so "ex:a\.." ends after the
  // escape and only the last dot is separate.
  check({
      {"?s a ex:C.",
       {{K::Variable, "?s"}, kWs, {K::A, "a"}, kWs, {K::PrefixedName, "ex:C"}, {K::OpDot, "."}}},
      {"ex:C .", {{K::PrefixedName, "ex:C"}, kWs, {K::OpDot, "."}}},
      {"ex:a.b.", {{K::PrefixedName, "ex:a.b"}, {K::OpDot, "."}}},
      {"ex:a..", {{K::PrefixedName, "ex:a"}, {K::OpDot, "."}, {K::OpDot, "."}}},
      {"ex:.", {{K::PrefixNamespace, "ex:"}, {K::OpDot, "."}}},
      {"_:b1.", {{K::BlankNode, "_:b1"}, {K::OpDot, "."}}},
      {"_:b1.x", {{K::BlankNode, "_:b1.x"}}},
      {"_:.", {{K::PrefixNamespace, "_:"}, {K::OpDot, "."}}},
      {"ex:a\\..", {{K::PrefixedName, "ex:a\\."}, {K::OpDot, "."}}},
  });
}

// A blank-node label takes precedence over a longer prefixed name: "_:a:b" is "_:a" then ":b",
// although "ex:a:b" is a single name. Only where no label can start, as in "_:-a" or "_:.a", is
// the underscore read as an ordinary prefix. Labels may begin with a digit.
TEST(SparqlTokenSet, BlankNodes) {
  check({
      {"_:b1", {{K::BlankNode, "_:b1"}}},
      {"_:1a", {{K::BlankNode, "_:1a"}}},
      {"_:a+b", {{K::BlankNode, "_:a"}, {K::OpPlus, "+"}, {kErr, "b"}}},
      {"_:-a", {{K::PrefixedName, "_:-a"}}},
      {"_:.a", {{K::PrefixedName, "_:.a"}}},
      {"_:a:b", {{K::BlankNode, "_:a"}, {K::PrefixedName, ":b"}}},
      {"_:", {{K::PrefixNamespace, "_:"}}},
      {"_: x", {{K::PrefixNamespace, "_:"}, kWs, {kErr, "x"}}},
      {"_", {{kErr, "_"}}},
      {"_abc", {{kErr, "_abc"}}},
      {"_:1_2_3_", {{K::BlankNode, "_:1_2_3_"}}},
  });
}

// The two sigils differ when no name follows: "?" is still an operator, "$" is an error. Names may
// start with a digit or underscore. U+00B7 ends a variable although a local name such as
// "ex:café·x" may contain it, so "?x·y" leaves two separate error spans behind the variable.
TEST(SparqlTokenSet, Variables) {
  check({
      {"?x $x ?1 ?_ $1",
       {{K::Variable, "?x"},
        kWs,
        {K::Variable, "$x"},
        kWs,
        {K::Variable, "?1"},
        kWs,
        {K::Variable, "?_"},
        kWs,
        {K::Variable, "$1"}}},
      {"?", {{K::OpQuestion, "?"}}},
      {"$", {{kErr, "$"}}},
      {"??x", {{K::OpQuestion, "?"}, {K::Variable, "?x"}}},
      {"?x-y", {{K::Variable, "?x"}, {K::OpMinus, "-"}, {kErr, "y"}}},
      {"?x\xC2\xB7y", {{K::Variable, "?x"}, {kErr, "\xC2\xB7"}, {kErr, "y"}}},
      {"$\xC2\xA0", {{kErr, "$"}, {kErr, "\xC2\xA0"}}},
      {"?\xC3\xA9t\xC3\xA9", {{K::Variable, "?\xC3\xA9t\xC3\xA9"}}},
      {"?x\xF0\x9F\x98\x80", {{K::Variable, "?x"}, {kErr, "\xF0\x9F\x98\x80"}}},
  });
}

// A dot or exponent joins a number only if digits follow, otherwise the lexer returns to the last
// complete number. "1..2" is "1", "." and ".2", while "1e-" is the integer "1" and one error span
// "e-". A leading sign is an operator of its own, so "-1" is two tokens.
TEST(SparqlTokenSet, Numbers) {
  check({
      {"1.5 .5 00.5", {{K::Decimal, "1.5"}, kWs, {K::Decimal, ".5"}, kWs, {K::Decimal, "00.5"}}},
      {"1e5 1E+5 1.5E-3 .5e3",
       {{K::Double, "1e5"},
        kWs,
        {K::Double, "1E+5"},
        kWs,
        {K::Double, "1.5E-3"},
        kWs,
        {K::Double, ".5e3"}}},
      {"1.", {{K::Integer, "1"}, {K::OpDot, "."}}},
      {"1.e5", {{K::Integer, "1"}, {K::OpDot, "."}, {kErr, "e5"}}},
      {"1..2", {{K::Integer, "1"}, {K::OpDot, "."}, {K::Decimal, ".2"}}},
      {"1e", {{K::Integer, "1"}, {kErr, "e"}}},
      {"1e-", {{K::Integer, "1"}, {kErr, "e-"}}},
      {"1.5e", {{K::Decimal, "1.5"}, {kErr, "e"}}},
      {"12abc", {{K::Integer, "12"}, {K::A, "a"}, {kErr, "bc"}}},
      {"0x1F", {{K::Integer, "0"}, {kErr, "x1F"}}},
      {"-1", {{K::OpMinus, "-"}, {K::Integer, "1"}}},
  });
}

// Short strings may contain a raw line feed, and a backslash pairs with any character tried here
// except a line feed. A string that cannot be closed falls back to what is complete: "'''abc"
// gives the empty string "''" and an error "'abc". Seven quotes are an empty long string of six
// and one stray quote.
TEST(SparqlTokenSet, Strings) {
  check({
      {"'a\nb'", {{K::String1, "'a\nb'"}}},
      {"'a\\qb'", {{K::String1, "'a\\qb'"}}},
      {"\"a\\\"b\"", {{K::String2, "\"a\\\"b\""}}},
      {"'' \"\"", {{K::String1, "''"}, kWs, {K::String2, "\"\""}}},
      {"'abc", {{kErr, "'abc"}}},
      {"'ab\\\ncd'", {{kErr, "'ab\\"}, {K::Whitespace, "\n"}, {kErr, "cd"}, {kErr, "'"}}},
      {"'''abc", {{K::String1, "''"}, {kErr, "'abc"}}},
      {"'''a''b'''", {{K::LongString1, "'''a''b'''"}}},
      {"''''''", {{K::LongString1, "''''''"}}},
      {"''''", {{K::String1, "''"}, {K::String1, "''"}}},
      {"'''''''", {{K::LongString1, "''''''"}, {kErr, "'"}}},
      {"\"\"\"x\ny\"\"\"", {{K::LongString2, "\"\"\"x\ny\"\"\""}}},
      {"'''a\\\nb'''",
       {{K::String1, "''"},
        {kErr, "'a\\"},
        {K::Whitespace, "\n"},
        {kErr, "b"},
        {K::String1, "''"},
        {kErr, "'"}}},
      {"'\xF0\x9F\x98\x80'", {{K::String1, "'\xF0\x9F\x98\x80'"}}},
  });
}

// A hyphen belongs to the tag only when a letter or digit follows, so "@en-" gives the hyphen back
// as a minus. Digits are accepted in later parts, as in "x1", but not directly after "@".
TEST(SparqlTokenSet, LanguageTags) {
  check({
      {"@en @EN @en-US-x1",
       {{K::LangTag, "@en"}, kWs, {K::LangTag, "@EN"}, kWs, {K::LangTag, "@en-US-x1"}}},
      {"@en-", {{K::LangTag, "@en"}, {K::OpMinus, "-"}}},
      {"@en--US", {{K::LangTag, "@en"}, {K::OpMinus, "-"}, {K::OpMinus, "-"}, {kErr, "US"}}},
      {"@", {{kErr, "@"}}},
      {"@1", {{kErr, "@"}, {K::Integer, "1"}}},
  });
}

// A comment stops before the line feed but keeps a carriage return, so CR LF is split between
// comment and whitespace. Form feed, vertical tab and U+00A0 are not whitespace.
TEST(SparqlTokenSet, TriviaAndErrorCharacters) {
  // Error spans differ in extent: characters that could begin a prefix are gathered into one span,
  // dots and hyphens included ("AB.CD"), while symbols such as "~" and "%" are one error each. A
  // byte order mark joins the word behind it, so SELECT after it is not recognised as a keyword.
  check({
      {"#c\r\nx", {{K::Comment, "#c\r"}, {K::Whitespace, "\n"}, {kErr, "x"}}},
      {"#", {{K::Comment, "#"}}},
      {" \t\r\n", {{K::Whitespace, " \t\r\n"}}},
      {"\f \v", {{kErr, "\f"}, kWs, {kErr, "\v"}}},
      {"\xC2\xA0", {{kErr, "\xC2\xA0"}}},
      {"~%\\`\x7F", {{kErr, "~"}, {kErr, "%"}, {kErr, "\\"}, {kErr, "`"}, {kErr, "\x7F"}}},
      {"KQ foo", {{kErr, "KQ"}, kWs, {kErr, "foo"}}},
      {"A\xC2\xA0", {{kErr, "A\xC2\xA0"}}},  // U+00A0 shares its first byte with U+00B7
      {"A ", {{kErr, "A"}, kWs}},
      {"\xEF\xBB\xBFSELECT ?x", {{kErr, "\xEF\xBB\xBFSELECT"}, kWs, {K::Variable, "?x"}}},
      {"\xF0\x9F\x98\x80", {{kErr, "\xF0\x9F\x98\x80"}}},
      {"AB.CD foo-bar", {{kErr, "AB.CD"}, kWs, {kErr, "foo-bar"}}},
  });
}

}  // namespace
}  // namespace zinq::tokenizer::sparql_token_set_test
