/*
 * Checks what tokenize returns on success and on failure, and how errors and their positions are
 * located and printed. A successful call yields tokens with their text and byte span, trivia
 * included. A failed one yields a ParseError: the bare error if there is one, or a Multiple that
 * lists them in text order up to a cap. Positions combine a line and column counted from 1 with a
 * byte offset counted from 0, and source_position_at is tested on its own for the same arithmetic.
 * The last tests fix the exact wording of to_string and diagnostic.
 */
#include <zinq/tokenizer/tokenize.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/tokenizer/cypher_token_set.hpp>
#include <zinq/tokenizer/gql_token_set.hpp>
#include <zinq/tokenizer/sparql_token_set.hpp>

namespace zinq::tokenizer::tokenize_test {
namespace {

// Empty input is a success with an empty list, not an unexpected end of input.
TEST(Tokenize, EmptyTextYieldsNoTokens) {
  EXPECT_TRUE(tokenize<GqlTokenSet>("")->empty());
  EXPECT_TRUE(tokenize<SparqlTokenSet>("")->empty());
  EXPECT_TRUE(tokenize<CypherTokenSet>("")->empty());
}

// The spans are half-open byte ranges: "MATCH (n) " takes 10 bytes, so RETURN runs from 10 up to,
// but not including, 16.
TEST(Tokenize, KeepsTriviaAndSpans) {
  const auto tokens = tokenize<GqlTokenSet>("MATCH (n) RETURN n");
  ASSERT_TRUE(tokens.has_value());
  ASSERT_EQ(tokens->size(), 9u);
  using K = GqlTokenKind;
  const std::vector<K> kinds{K::Match,      K::Whitespace, K::OpLParen,
                             K::Identifier, K::OpRParen,   K::Whitespace,
                             K::Return,     K::Whitespace, K::Identifier};
  for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ((*tokens)[i].kind, kinds[i]) << i;
  const Token<K>& ret = (*tokens)[6];
  EXPECT_EQ(ret.text, "RETURN");
  EXPECT_EQ(ret.start, 10u);
  EXPECT_EQ(ret.end, 16u);
  EXPECT_GE(ret.kind, K::Match);
  // Trivia is recognised by comparing a kind with first_trivia, which works only while the enum
  // keeps trivia kinds behind the keywords. Token 6 is RETURN, token 5 the blank before it.
  EXPECT_LT((*tokens)[6].kind, GqlTokenSet::first_trivia);
  EXPECT_GE((*tokens)[5].kind, GqlTokenSet::first_trivia);
}

// A single error comes back directly, without a Multiple around it, so callers have to handle both
// shapes.
TEST(Tokenize, OneErrorIsReturnedAlone) {
  const auto result = tokenize<GqlTokenSet>("#");
  ASSERT_FALSE(result.has_value());
  const ParseError& error = result.error();
  ASSERT_NE(error.get_if<UnexpectedCharacter>(), nullptr);
  EXPECT_EQ(error.get_if<UnexpectedCharacter>()->position, (SourcePosition{1, 1, 0}));
  EXPECT_EQ(error.to_string(), "unexpected character at line 1, column 1");
}

TEST(Tokenize, SeveralErrorsAreCollectedInOrder) {
  const auto result = tokenize<GqlTokenSet>("a # b # c");
  ASSERT_FALSE(result.has_value());
  const Multiple* multiple = result.error().get_if<Multiple>();
  ASSERT_NE(multiple, nullptr);
  EXPECT_EQ(result.error().to_string(), "2 parse error(s)");
  ASSERT_EQ(multiple->errors.size(), 2u);
  // The first "#" is the third character, hence column 3 at offset 2; the second is at column 7,
  // offset 6. The valid tokens between them are not returned.
  EXPECT_EQ(multiple->errors[0], ParseError(UnexpectedCharacter{{1, 3, 2}}));
  EXPECT_EQ(multiple->errors[1], ParseError(UnexpectedCharacter{{1, 7, 6}}));
}

TEST(Tokenize, ErrorSpansAreWholeCharacters) {
  const auto one = tokenize<GqlTokenSet>("\xC3\xA9");  // é: one error over two bytes
  ASSERT_FALSE(one.has_value());
  EXPECT_NE(one.error().get_if<UnexpectedCharacter>(), nullptr);

  // Each character is an error of its own. The first takes three bytes, so the second stands at
  // column 2 but offset 3.
  const auto two = tokenize<GqlTokenSet>("\xE6\x97\xA5\xE6\x9C\xAC");  // 日本
  ASSERT_FALSE(two.has_value());
  const Multiple* multiple = two.error().get_if<Multiple>();
  ASSERT_NE(multiple, nullptr);
  ASSERT_EQ(multiple->errors.size(), 2u);
  EXPECT_EQ(multiple->errors[0], ParseError(UnexpectedCharacter{{1, 1, 0}}));
  EXPECT_EQ(multiple->errors[1], ParseError(UnexpectedCharacter{{1, 2, 3}}));
}

// The error stands at the opening quote, and the rest of the string adds no further ones. Its type
// is UnexpectedCharacter, not Unterminated.
TEST(Tokenize, UnclosedStringIsOneError) {
  const auto result = tokenize<GqlTokenSet>("'abc");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ParseError(UnexpectedCharacter{{1, 1, 0}}));
}

TEST(Tokenize, PositionsOfErrorsAcrossLines) {
  // Line feeds end lines; carriage returns are ordinary characters.
  const auto result = tokenize<SparqlTokenSet>("?x\r\n  ~ \"\xC3\xA9\" ~\n~");
  ASSERT_FALSE(result.has_value());
  const Multiple* multiple = result.error().get_if<Multiple>();
  ASSERT_NE(multiple, nullptr);
  ASSERT_EQ(multiple->errors.size(), 3u);
  EXPECT_EQ(multiple->errors[0], ParseError(UnexpectedCharacter{{2, 3, 6}}));
  EXPECT_EQ(multiple->errors[1], ParseError(UnexpectedCharacter{{2, 9, 13}}));
  EXPECT_EQ(multiple->errors[2], ParseError(UnexpectedCharacter{{3, 1, 15}}));
}

TEST(Tokenize, CapsTheListedErrorsAndCountsTheRest) {
  // Each "~" is a separate error span, so the length of the text is also the number of errors.
  // Parentheses select the count-and-character constructor.
  const std::string text(kMaxListedErrors + 250, '~');
  const auto result = tokenize<SparqlTokenSet>(text);
  ASSERT_FALSE(result.has_value());
  const Multiple* multiple = result.error().get_if<Multiple>();
  ASSERT_NE(multiple, nullptr);
  // The extra entry is the closing TooManyErrors, which carries the number of unlisted errors and
  // the position of the first of them.
  ASSERT_EQ(multiple->errors.size(), kMaxListedErrors + 1);
  EXPECT_EQ(multiple->errors[kMaxListedErrors - 1],
            ParseError(UnexpectedCharacter{{1, kMaxListedErrors, kMaxListedErrors - 1}}));
  const TooManyErrors* more = multiple->errors.back().get_if<TooManyErrors>();
  ASSERT_NE(more, nullptr);
  EXPECT_EQ(more->count, 250u);
  EXPECT_EQ(more->position, (SourcePosition{1, kMaxListedErrors + 1, kMaxListedErrors}));
  // The column is spelled out in this text, so a change of kMaxListedErrors has to be followed
  // here.
  EXPECT_EQ(multiple->errors.back().to_string(),
            "250 more error(s) from line 1, column 101 not listed");
}

TEST(SourcePositionAt, CountsLinesAndCharacters) {
  struct Case {
    std::string_view text;
    std::size_t offset;
    SourcePosition expected;
  };
  const Case cases[] = {
      {"x\r\ny", 3, {2, 1, 3}},     // CR LF is one line break
      {"ab\rc", 4, {1, 5, 4}},      // a lone CR is none
      {"\xC3\xA9x", 2, {1, 2, 2}},  // columns count characters
      {"abc", 3, {1, 4, 3}},        // the end of the text
      {"abc", 10, {1, 4, 10}},      // beyond it: the end, with the offset kept
      {"a\n\nb", 3, {3, 1, 3}},    {"", 0, {1, 1, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(source_position_at(c.text, c.offset), c.expected) << c.text << " @" << c.offset;
  }
}

// The byte offset appears only in the diagnostic form; the display form leaves it out.
TEST(SourcePosition, DisplayAndDiagnostic) {
  const SourcePosition p{2, 5, 17};
  EXPECT_EQ(p.to_string(), "line 2, column 5");
  EXPECT_EQ(p.diagnostic(), "SourcePosition { line: 2, column: 5, offset: 17 }");
}

TEST(ParseError, DisplayTexts) {
  const SourcePosition p{1, 7, 6};
  // Each row converts a concrete error to ParseError. The quotes around RETURN are part of the
  // string passed in, not added by the formatting, and a Multiple prints just its count, not the
  // errors inside.
  const std::pair<ParseError, std::string_view> cases[] = {
      {UnexpectedCharacter{p}, "unexpected character at line 1, column 7"},
      {UnexpectedToken{p, "'RETURN'", "expression"},
       "unexpected token at line 1, column 7: found 'RETURN', expected expression"},
      {UnexpectedEof{p, "')'"}, "unexpected end of input at line 1, column 7: expected ')'"},
      {UndefinedPrefix{"ex", p}, "undefined prefix ex at line 1, column 7"},
      {Unterminated{"string", p}, "unterminated string starting at line 1, column 7"},
      {InvalidNumericLiteral{p, "too large"},
       "invalid numeric literal at line 1, column 7: too large"},
      {Multiple{{UnexpectedCharacter{p}, InvalidIri{"x"}, InvalidIri{"y"}}}, "3 parse error(s)"},
      {InvalidIri{"http://a b"}, "invalid IRI: http://a b"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

TEST(ParseError, DiagnosticNamesEveryField) {
  const SourcePosition p{1, 7, 6};
  EXPECT_EQ(ParseError(UnexpectedToken{p, "'RETURN'", "expression"}).diagnostic(),
            "UnexpectedToken { position: SourcePosition { line: 1, column: 7, offset: 6 }, "
            "found: \"'RETURN'\", expected: \"expression\" }");
  // Quotes, backslashes and line feeds in a field are escaped, so the prefix a, quote, b,
  // backslash, line feed prints on one line. The doubled backslashes here are the C++ literal's
  // own escaping on top of that.
  EXPECT_EQ(ParseError(UndefinedPrefix{"a\"b\\\n", p}).diagnostic(),
            "UndefinedPrefix { prefix: \"a\\\"b\\\\\\n\", position: SourcePosition { line: 1, "
            "column: 7, offset: 6 } }");
  // Nested errors are printed in full and in list order, unlike in to_string.
  EXPECT_EQ(ParseError(Multiple{{InvalidIri{"x"}, UnexpectedCharacter{p}}}).diagnostic(),
            "Multiple { errors: [InvalidIri { iri: \"x\" }, UnexpectedCharacter { position: "
            "SourcePosition { line: 1, column: 7, offset: 6 } }] }");
}

}  // namespace
}  // namespace zinq::tokenizer::tokenize_test
