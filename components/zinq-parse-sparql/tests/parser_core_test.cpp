// The tree's spans and trivia, the token and kind tables, the nesting cap and the error cap.
#include <zinq/parse_sparql/parse_sparql_syntax.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/parse_sparql/syntax_kind.hpp>
#include <zinq/parse_sparql/syntax_tree_text.hpp>
#include <zinq/tokenizer/tokenize.hpp>

#include "syntax_test_util.hpp"

namespace zinq::parse_sparql {
namespace {

using tokenizer::SparqlTokenKind;

// Reserving the full length first lets the loop append without reallocating, which matters for the
// inputs of 100000 copies further down. Zero copies give an empty string.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Every leaf in source order, with a check that interior spans cover their children.
void walk(const SyntaxNode& node, const std::function<void(const SyntaxNode&)>& visit) {
  if (!node.is_leaf() && !node.children.empty()) {
    EXPECT_EQ(node.start, node.children.front().start) << syntax_kind_name(node.kind);
    EXPECT_EQ(node.end, node.children.back().end) << syntax_kind_name(node.kind);
  }
  visit(node);
  for (const SyntaxNode& child : node.children) walk(child, visit);
}

TEST(ParserCore, LeavesKeepEveryTokenWithItsSpan) {
  const std::string text =
      "PREFIX ex: <urn:x:>\n# the query\nSELECT ?s (COUNT(*) AS ?n)\n"
      "WHERE { ?s ex:p/ex:q* [ ex:r 'v'@en ] ; a ?c {| ex:src <urn:s> |} . "
      "FILTER(?s != <urn:y> && !BOUND(?c)) VALUES ?c { ex:C UNDEF } }\n"
      "GROUP BY ?s ORDER BY DESC(?n) LIMIT 3 # done\n";
  const auto root = parse_sparql_syntax(text);
  ASSERT_TRUE(root) << root.error().diagnostic();
  EXPECT_EQ(syntax_tree_source(*root), text);
  EXPECT_EQ(root->start, 0U);
  EXPECT_EQ(root->end, text.size());
  std::size_t offset = 0;
  // The running offset proves that the leaves tile the text: each leaf must start where the
  // previous one ended, so a gap or an overlap fails at the leaf where it occurs. Whitespace and
  // comments have to be leaves too, or the offsets would not meet.
  walk(*root, [&](const SyntaxNode& node) {
    if (!node.is_leaf()) return;
    EXPECT_EQ(node.start, offset);
    EXPECT_EQ(text.substr(node.start, node.end - node.start), *node.text);
    offset = node.end;
  });
  // Catches a tail lost after the last leaf, which the checks inside the walk cannot see.
  EXPECT_EQ(offset, text.size());
}

TEST(ParserCore, TriviaBelongToTheNodeThatFollowsThem) {
  const std::string text = "PREFIX ex: <urn:x:>\nSELECT * {} # c\n";
  const auto root = parse_sparql_syntax(text);
  ASSERT_TRUE(root);
  // Fatal on a mismatch, because the lines below index children 0 to 4: the prefix declaration,
  // the query, then three trivia leaves.
  ASSERT_EQ(root->children.size(), 5U);
  const SyntaxNode& prefix = root->children[0];
  EXPECT_EQ(prefix.kind, SparqlSyntaxKind::PrefixDecl);
  EXPECT_EQ(prefix.start, 0U);
  // "PREFIX" takes 6 bytes, the space 1, "ex:" 3, the next space 1 and "<urn:x:>" 8, which makes
  // 19. The end is exclusive, so the line feed at byte 19 is outside the declaration.
  EXPECT_EQ(prefix.end, 19U);
  const SyntaxNode& query = root->children[1];
  EXPECT_EQ(query.kind, SparqlSyntaxKind::SelectQuery);
  EXPECT_EQ(query.start, 19U);  // the line feed in front of SELECT
  // The leading line feed sits one level further down, as the first leaf of the query's first
  // child, not as a direct child of the query.
  EXPECT_EQ(query.children.front().children.front().kind, SparqlSyntaxKind::Whitespace);
  // What follows the statement is the root's: the space, the comment and the last line feed.
  EXPECT_EQ(root->children[2].kind, SparqlSyntaxKind::Whitespace);
  EXPECT_EQ(root->children[3].kind, SparqlSyntaxKind::Comment);
  EXPECT_EQ(*root->children[3].text, "# c");
  EXPECT_EQ(*root->children[4].text, "\n");
  // 29 is the length of the expected text: 5 for "Root(", 11 for "PrefixDecl(", 6 for "PREFIX", 3
  // spaces, 3 for "ex:" and 1 closing space. A change to the expected string must change this
  // number with it.
  EXPECT_EQ(syntax_tree_text(*root, {.trivia = true}).substr(0, 29),
            "Root(PrefixDecl(PREFIX   ex: ");
}

TEST(ParserCore, TokenTablesAndLeafKinds) {
  EXPECT_EQ(sparql_token_description(SparqlTokenKind::PrefixNamespace), "prefix namespace");
  EXPECT_EQ(sparql_token_description(SparqlTokenKind::OpLBracePipe), "'{|'");
  EXPECT_EQ(sparql_token_description(SparqlTokenKind::Whitespace), "whitespace");
  EXPECT_EQ(sparql_token_description(SparqlTokenKind::Select), "'SELECT'");
  EXPECT_EQ(sparql_token_description(SparqlTokenKind::IriRef), "IRI");

  struct LeafCase {
    SparqlTokenKind token;
    SparqlSyntaxKind leaf;
  };
  // Spelling alone does not settle the kind: "{" is punctuation while "{|" is a keyword, and "/"
  // is an operator while "?" is punctuation.
  for (const LeafCase& c : std::vector<LeafCase>{
           {SparqlTokenKind::True, SparqlSyntaxKind::BooleanLiteral},
           {SparqlTokenKind::A, SparqlSyntaxKind::RdfType},
           {SparqlTokenKind::LongString2, SparqlSyntaxKind::StringLiteral},
           {SparqlTokenKind::LangTag, SparqlSyntaxKind::LangTag},
           {SparqlTokenKind::OpEq, SparqlSyntaxKind::Operator},
           {SparqlTokenKind::OpSlash, SparqlSyntaxKind::Operator},
           {SparqlTokenKind::OpLBrace, SparqlSyntaxKind::Punctuation},
           {SparqlTokenKind::OpQuestion, SparqlSyntaxKind::Punctuation},
           {SparqlTokenKind::OpLtLt, SparqlSyntaxKind::Punctuation},
           {SparqlTokenKind::OpGtGt, SparqlSyntaxKind::Punctuation},
           {SparqlTokenKind::OpLBracePipe, SparqlSyntaxKind::Keyword},
           {SparqlTokenKind::OpPipeRBrace, SparqlSyntaxKind::Keyword},
           {SparqlTokenKind::Undef, SparqlSyntaxKind::Keyword},
           {SparqlTokenKind::Explain, SparqlSyntaxKind::Keyword},
           {SparqlTokenKind::Comment, SparqlSyntaxKind::Comment},
       }) {
    EXPECT_EQ(leaf_kind(c.token), c.leaf) << sparql_token_description(c.token);
  }
  EXPECT_EQ(syntax_kind_name(SparqlSyntaxKind::Root), "Root");
  EXPECT_EQ(syntax_kind_name(SparqlSyntaxKind::DatatypeAnnotation), "DatatypeAnnotation");
  EXPECT_EQ(syntax_kind_name(SparqlSyntaxKind::Error), "Error");
}

TEST(ParserCore, AnnotationOpenerIsAKeywordLeaf) {
  const auto root = parse_sparql_syntax("SELECT * { ?s ?p ?o {| ?q ?r |} }");
  ASSERT_TRUE(root);
  std::vector<SparqlSyntaxKind> brackets;
  walk(*root, [&](const SyntaxNode& node) {
    // The leaf test comes first so that text is dereferenced only on leaves.
    if (node.is_leaf() && (*node.text == "{|" || *node.text == "|}")) brackets.push_back(node.kind);
  });
  // Comparing whole lists checks the count along with the kinds: exactly one opener and one closer
  // must turn up.
  EXPECT_EQ(brackets, (std::vector{SparqlSyntaxKind::Keyword, SparqlSyntaxKind::Keyword}));
}

// Deep nesting of every recursive form is refused with one error, never a stack overflow.
TEST(ParserCore, NestingIsCappedWithOneError) {
  constexpr std::size_t kDeep = 100000;
  // Many of these inputs are never closed, so the nesting error must win over complaints about
  // missing brackets. The "1 + " and " IN (1)" inputs hold no nested brackets, yet such chains
  // count towards the cap as well.
  const std::vector<std::string> deep = {
      "SELECT * " + repeat("{", kDeep),
      "SELECT * " + repeat("{ OPTIONAL ", kDeep),
      "SELECT * { FILTER" + repeat("(", kDeep),
      "SELECT " + repeat("(", kDeep),
      "SELECT * { FILTER(" + repeat("-", kDeep) + "1) }",
      "SELECT * { FILTER(" + repeat("!", kDeep) + "?x) }",
      "SELECT * { FILTER(" + repeat("1 + ", kDeep) + "1) }",
      "SELECT * { FILTER(?x" + repeat(" IN (1)", kDeep) + ") }",
      "SELECT * { FILTER(" + repeat("STR(", kDeep),
      "SELECT * { FILTER(" + repeat("EXISTS { FILTER(", kDeep),
      "SELECT * { " + repeat("SELECT * { ", kDeep),
      "SELECT * { ?s " + repeat("(", kDeep) + "<urn:p> ?o }",
      "SELECT * { ?s ?p " + repeat("[ ?p ", kDeep),
      "SELECT * { ?s ?p " + repeat("<< ", kDeep),
      "SELECT * { ?s ?p ?o " + repeat("{| ?p ?o ", kDeep),
  };
  for (const std::string& text : deep) {
    // The messages print only the first 40 characters, since the inputs run to hundreds of
    // thousands.
    const auto root = parse_sparql_syntax(text);
    ASSERT_FALSE(root) << text.substr(0, 40);
    // A list of errors would be a Multiple and give null here, so this check is what holds the
    // parser to a single error.
    const auto* error = root.error().get_if<tokenizer::UnexpectedToken>();
    ASSERT_NE(error, nullptr) << text.substr(0, 40) << ": " << root.error().diagnostic();
    EXPECT_EQ(error->expected, kNestingExpected);
  }
  // Well below the cap, nesting is fine.
  EXPECT_TRUE(parse_sparql_syntax("SELECT * " + repeat("{", 200) + repeat("}", 200)));
  EXPECT_TRUE(
      parse_sparql_syntax("SELECT * { FILTER" + repeat("(", 200) + "1" + repeat(")", 200) + " }"));
  EXPECT_TRUE(parse_sparql_syntax("SELECT * { FILTER(" + repeat("1 + ", 200) + "1) }"));
}

// A group that fails is not read again by the groups around it: unclosed sub-selects nested
// 200 deep give one "'}'" error per level, not a number of re-reads doubling with each level.
TEST(ParserCore, FailedGroupsAreReadOnce) {
  const auto root = parse_sparql_syntax("SELECT * { " + repeat("SELECT * { ", 200));
  ASSERT_FALSE(root);
  const auto* multiple = root.error().get_if<tokenizer::Multiple>();
  ASSERT_NE(multiple, nullptr);
  const auto* last = multiple->errors.back().get_if<tokenizer::TooManyErrors>();
  ASSERT_NE(last, nullptr);
  // The outer group and the 200 sub-selects make 201 unclosed groups. The last list entry carries
  // the number of errors left out, so listed plus left out gives the total; reading a failed group
  // twice would raise it.
  EXPECT_EQ(tokenizer::kMaxListedErrors + last->count, 201U);
}

TEST(ParserCore, ErrorListIsCapped) {
  const auto root = parse_sparql_syntax("SELECT * { " + repeat("1 ", 1000) + "}");
  ASSERT_FALSE(root);
  const auto* multiple = root.error().get_if<tokenizer::Multiple>();
  ASSERT_NE(multiple, nullptr);
  // The extra entry is the closing TooManyErrors, which stands after the listed errors.
  ASSERT_EQ(multiple->errors.size(), tokenizer::kMaxListedErrors + 1);
  const auto* rest = multiple->errors.back().get_if<tokenizer::TooManyErrors>();
  ASSERT_NE(rest, nullptr);
  // Each of the 1000 stray integers is one error; with 100 listed, 900 remain.
  EXPECT_EQ(rest->count, 900U);
  // The position is that of the first error left out. "SELECT * { " is 11 characters, so the first
  // integer is at column 12, and each "1 " is two wide: the 101st is at 12 + 200 = 212.
  EXPECT_EQ(rest->position.column, 12U + 2 * 100);
}

TEST(ParserCore, ErrorPositionsCountCharactersAndLines) {
  // "é" is two bytes but one column; positions are counted from the text, error by error.
  EXPECT_EQ(test_util::parse_to_text("SELECT * {\n  'é' ?p ?o .\n  1 }"),
            "error: unexpected token at line 2, column 3: found string literal, expected triple "
            "pattern or keyword | unexpected token at line 2, column 13: found '.', expected "
            "object | unexpected token at line 3, column 3: found integer, expected triple "
            "pattern or keyword");
}

}  // namespace
}  // namespace zinq::parse_sparql
