// The GQL syntax tree: its shapes, its losslessness (leaf texts in order are the input, for broken
// statements too), the parser's error lists and caps, and the nesting limits.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <zinq/algebra_lpg/front_end_text.hpp>
#include <zinq/parse_gql/parse_gql.hpp>
#include <zinq/tokenizer/tokenize.hpp>

#include "parser/gql_parser.hpp"

namespace zinq::parse_gql {
namespace {

using Kind = GqlSyntaxKind;

// Renders a tree as kind(child child ...) by recursion, with leaves as quoted token text. An
// interior node without visible children still prints its parentheses, which is why empty input
// gives Root().
std::string shape(const GqlSyntaxNode& node) {
  // A node is a leaf exactly when its text is set. An error leaf prints as a bare "!" without its
  // text.
  if (node.text) return node.kind == Kind::Error ? "!" : "'" + *node.text + "'";
  std::string out(gql_syntax_kind_name(node.kind));
  out += '(';
  bool first = true;
  for (const GqlSyntaxNode& child : node.children) {
    // Skipping before the separator is handled keeps trivia from leaving stray blanks; this is
    // also why a flag is used and not the child's index.
    if (is_gql_trivia(child.kind)) continue;
    if (!first) out += ' ';
    first = false;
    out += shape(child);
  }
  return out + ')';
}

// Goes through parse_gql_syntax, which returns an error in place of a tree for a faulty statement,
// so a bad row shows its message in the comparison.
std::string tree_shape(std::string_view text) {
  auto root = parse_gql_syntax(text);
  if (!root) return "error: " + root.error().to_string();
  return shape(*root);
}

struct ShapeRow {
  std::string_view text;
  std::string_view expected;
};

TEST(GqlSyntax, TreeShapes) {
  const ShapeRow rows[] = {
      {"", "Root()"},
      {"// a comment\n", "Root()"},
      {"MATCH (n) RETURN n;",
       "Root(MatchClause('MATCH' PatternElement(NodePattern('(' 'n' ')'))) "
       "ReturnClause('RETURN' ReturnItem(Expression('n'))) ';')"},
      {"MATCH p = (a)-[r:T]->{1, 3}(b:L:M {k: 1}) WHERE a.x = 1 RETURN b",
       "Root(MatchClause('MATCH' PatternElement('p' '=' NodePattern('(' 'a' ')') "
       "RelationshipPattern('-' '[' 'r' ':' 'T' ']' '->' QuantifierPattern('{' '1' ',' '3' '}')) "
       "NodePattern('(' 'b' ':' 'L' ':' 'M' PropertyMap('{' 'k' ':' Expression('1') '}') ')')) "
       "WhereClause('WHERE' Expression(PropertyAccess('a' '.' 'x') '=' Expression('1')))) "
       "ReturnClause('RETURN' ReturnItem(Expression('b'))))"},
      {"MATCH (a)-(b)<-(c)--(d) RETURN a",
       "Root(MatchClause('MATCH' PatternElement(NodePattern('(' 'a' ')') RelationshipPattern('-') "
       "NodePattern('(' 'b' ')') RelationshipPattern('<-') NodePattern('(' 'c' ')') "
       "RelationshipPattern('-' '-') NodePattern('(' 'd' ')'))) "
       "ReturnClause('RETURN' ReturnItem(Expression('a'))))"},
      {"FILTER a FILTER b LET x = 1, y = x FOR z IN y RETURN DISTINCT z AS w GROUP BY z HAVING w "
       "ORDER BY z DESC SKIP 1 LIMIT 2",
       "Root(FilterClause('FILTER' Expression('a')) FilterClause('FILTER' Expression('b')) "
       "LetClause('LET' 'x' '=' Expression('1') ',' 'y' '=' Expression('x')) "
       "ForClause('FOR' 'z' 'IN' Expression('y')) ReturnClause('RETURN' 'DISTINCT' "
       "ReturnItem(Expression('z') 'AS' 'w') GroupByClause('GROUP' 'BY' Expression('z') 'HAVING' "
       "Expression('w')) OrderByClause('ORDER' 'BY' OrderItem(Expression('z') 'DESC')) "
       "SkipClause('SKIP' '1') LimitClause('LIMIT' '2')))"},
      {"RETURN NOT EXISTS { MATCH (n) }, NOT (EXISTS { MATCH (n) }), count(DISTINCT *), sum(x)",
       "Root(ReturnClause('RETURN' ReturnItem(ExistsClause('NOT' 'EXISTS' '{' "
       "MatchClause('MATCH' PatternElement(NodePattern('(' 'n' ')'))) '}')) ',' "
       "ReturnItem(Expression('NOT' Expression('(' ExistsClause('EXISTS' '{' MatchClause('MATCH' "
       "PatternElement(NodePattern('(' 'n' ')'))) '}') ')'))) ',' "
       "ReturnItem(FunctionCall('count' '(' 'DISTINCT' '*' ')')) ',' "
       "ReturnItem(FunctionCall('sum' '(' Expression('x') ')'))))"},
      // Back-to-back literals are one leaf.
      {"RETURN 'it''s'", "Root(ReturnClause('RETURN' ReturnItem(Expression(''it''s''))))"},
  };
  for (const ShapeRow& row : rows) EXPECT_EQ(tree_shape(row.text), row.expected) << row.text;
}

// Uses parse_gql_tree because its outcome keeps the separate errors that parse_gql folds into a
// count. A lexer error, if present, is put first.
std::vector<std::string> error_texts(std::string_view text) {
  GqlParseOutcome outcome = parse_gql_tree(text);
  std::vector<std::string> out;
  if (outcome.lex_error) out.push_back(outcome.lex_error->to_string());
  for (const tokenizer::ParseError& error : outcome.errors) out.push_back(error.to_string());
  return out;
}

TEST(GqlSyntax, EveryErrorIsListedInOrder) {
  // Both errors name the same token: after {1 the parser wants a comma and then an integer, and
  // the brace at column 18 is neither.
  EXPECT_EQ(error_texts("MATCH (a)-[r]->{1}(b) RETURN a"),
            (std::vector<std::string>{
                "unexpected token at line 1, column 18: found '}', expected ','",
                "unexpected token at line 1, column 18: found '}', expected integer"}));
  // The missing parenthesis is reported at x, which is then read as the node's variable, so the
  // real parenthesis at column 9 stands where the closing one is due.
  EXPECT_EQ(error_texts("MATCH x (a) RETURN a"),
            (std::vector<std::string>{
                "unexpected token at line 1, column 7: found identifier, expected '('",
                "unexpected token at line 1, column 9: found '(', expected ')'"}));
  // Just the first error is pinned; the ones that follow from it may change with the parser's
  // recovery.
  EXPECT_EQ(error_texts("MATCH (a)-[:A|B]->(b) RETURN a").front(),
            "unexpected token at line 1, column 14: found '|', expected ']'");
  // Columns count characters: the error after "é" is at column 13, not 14.
  EXPECT_EQ(error_texts("RETURN 'é' + $p"),
            (std::vector<std::string>{
                "unexpected token at line 1, column 14: found parameter, expected expression"}));
}

TEST(GqlSyntax, ErrorListsAreCapped) {
  std::string text = "MATCH (n {";
  // Each entry lacks its colon and gives one error, 500 in total.
  for (int i = 0; i < 500; ++i) text += i == 0 ? "a 1" : ", a 1";
  text += "}) RETURN n";
  auto root = parse_gql_syntax(text);
  ASSERT_FALSE(root.has_value());
  const auto* multiple = root.error().get_if<tokenizer::Multiple>();
  ASSERT_NE(multiple, nullptr);
  // The list holds 100 errors and one closing entry that stands for the other 400. The message
  // counts the entries of the list, hence 101 and not 500.
  ASSERT_EQ(multiple->errors.size(), tokenizer::kMaxListedErrors + 1);
  const auto* rest = multiple->errors.back().get_if<tokenizer::TooManyErrors>();
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(rest->count, 400u);
  EXPECT_EQ(root.error().to_string(), "101 parse error(s)");
}

TEST(GqlSyntax, TheTreeIsLossless) {
  // 300 levels exceed the nesting cap of 256, so these fixtures check that the tokens past the
  // refusal still end up in the tree.
  const std::string deep(300, '(');
  const std::string fixtures[] = {
      "",
      "  /* c */ ",
      "MATCH (n) RETURN n;",
      " MATCH p = (a)-[r:T]->{1, 3}(b) WHERE a.x = 'it''s' FILTER b.y > 1 LET z = 2 RETURN z;",
      "MATCH (a)-[:A|B]->(b) RETURN a",
      "MATCH (n",
      "MATCH (n) RETURN n EXCEPT MATCH (m) RETURN m",
      "RETURN - -1 , , ,",
      "INSERT (n)",
      "MATCH (a)-[r]->{1}(b) RETURN a",
      deep,
      "RETURN " + deep + "1",
  };
  for (const std::string& text : fixtures) {
    // parse_gql_tree yields a tree beside its errors, which the broken fixtures need. Joining the
    // leaves must give back blanks and comments too.
    GqlParseOutcome outcome = parse_gql_tree(text);
    ASSERT_FALSE(outcome.lex_error.has_value()) << text;
    EXPECT_EQ(gql_syntax_text(outcome.root), text);
  }
}

// Builds open repeated, middle, then close repeated: "(", "1", ")" with 2 levels gives ((1)). With
// open and middle empty it is just a repeated suffix, which makes operator chains.
std::string nested(std::string_view open, std::string_view middle, std::string_view close,
                   std::size_t levels) {
  std::string out;
  for (std::size_t i = 0; i < levels; ++i) out += open;
  out += middle;
  for (std::size_t i = 0; i < levels; ++i) out += close;
  return out;
}

TEST(GqlSyntax, NestingIsCapped) {
  // The expression inside the parentheses takes a level too, so 255 pairs reach the limit of 256.
  // With 256 pairs the literal is one level too deep; it stands at column 264, after the 7
  // characters of "RETURN " and 256 parentheses.
  EXPECT_TRUE(parse_gql("RETURN " + nested("(", "1", ")", 255)).has_value());
  EXPECT_EQ(parse_gql("RETURN " + nested("(", "1", ")", 256)).error(),
            "unexpected token at line 1, column 264: found integer, expected at most 256 levels "
            "of nesting");
  // Operator chains are included because 1 - 1 - 1 nests to the left and grows a level per
  // operator without a bracket. Such depths must end in an error and not exhaust the stack.
  const std::string deep_texts[] = {
      "RETURN " + nested("(", "1", ")", 100000),
      "RETURN " + nested("f(", "1", ")", 100000),
      "RETURN " + nested("NOT ", "a", "", 100000),
      "RETURN 1" + nested("", "", " - 1", 100000),
      "RETURN 1" + nested("", "", " OR a", 100000),
      "MATCH (n) WHERE " + nested("EXISTS { MATCH (n) WHERE ", "1", " }", 20000) + " RETURN n",
  };
  for (const std::string& text : deep_texts) {
    auto query = parse_gql(text);
    ASSERT_FALSE(query.has_value()) << text.substr(0, 40);
    // The refused token and its column differ from text to text, so just the ending is compared.
    EXPECT_TRUE(query.error().ends_with("expected at most 256 levels of nesting"))
        << query.error();
  }
}

TEST(GqlSyntax, StatementLengthIsBounded) {
  // One byte over the limit of 16 MiB. A blank statement would be refused anyway for its missing
  // RETURN, so the full message is compared to prove that the length was the reason.
  const std::string text(algebra_lpg::kLpgMaxStatementBytes + 1, ' ');
  EXPECT_EQ(parse_gql(text).error(),
            "unexpected token at line 1, column 16777217: found statement of 16777217 bytes, "
            "expected at most 16777216 bytes");
}

// Sets text and leaves children empty, while interior does the reverse; whether text is set is
// what tells the two kinds apart.
GqlSyntaxNode leaf(Kind kind, std::string text) {
  GqlSyntaxNode node;
  node.kind = kind;
  node.text = std::move(text);
  return node;
}

GqlSyntaxNode interior(Kind kind, std::vector<GqlSyntaxNode> children) {
  GqlSyntaxNode node;
  node.kind = kind;
  node.children = std::move(children);
  return node;
}

// Calls the lowering directly on hand-built trees, since the parser's own nesting cap would stop a
// statement of this depth first. The lowering has to enforce its root kind and depth limit by
// itself.
TEST(GqlLowering, RefusesWhatTheParserNeverBuilds) {
  EXPECT_EQ(lower_gql_syntax(interior(Kind::ReturnClause, {})).error().to_string(),
            "unexpected token at line 1, column 1: found ReturnClause, expected Root node");
  GqlSyntaxNode deep = leaf(Kind::IntegerLiteral, "1");
  // Wraps the literal in 1000 Expression nodes, each holding NOT and the previous tree, far past
  // the limit of 256.
  for (int i = 0; i < 1000; ++i) {
    // Children are pushed and moved because a braced list would copy its elements, duplicating the
    // whole nested tree at each level.
    std::vector<GqlSyntaxNode> children;
    children.push_back(leaf(Kind::Keyword, "NOT"));
    children.push_back(std::move(deep));
    deep = interior(Kind::Expression, std::move(children));
  }
  std::vector<GqlSyntaxNode> item;
  item.push_back(std::move(deep));
  std::vector<GqlSyntaxNode> clause;
  clause.push_back(leaf(Kind::Keyword, "RETURN"));
  clause.push_back(interior(Kind::ReturnItem, std::move(item)));
  std::vector<GqlSyntaxNode> root;
  root.push_back(interior(Kind::ReturnClause, std::move(clause)));
  EXPECT_EQ(lower_gql_syntax(interior(Kind::Root, std::move(root))).error().to_string(),
            "unexpected token at line 1, column 1: found Expression, expected at most 256 levels "
            "of nesting");
}

}  // namespace
}  // namespace zinq::parse_gql
