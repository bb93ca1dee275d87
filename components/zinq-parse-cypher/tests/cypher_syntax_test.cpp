// The Cypher syntax tree: its shapes, its losslessness (leaf texts in order are the input, for
// broken statements too), the parser's error lists and caps, and the nesting limits of the parser
// and of the lowering.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <zinq/algebra_lpg/front_end_text.hpp>
#include <zinq/algebra_lpg/lpg_json.hpp>
#include <zinq/parse_cypher/parse_cypher.hpp>
#include <zinq/tokenizer/tokenize.hpp>

#include "parser/cypher_parser.hpp"

namespace zinq::parse_cypher {
namespace {

using Kind = CypherSyntaxKind;

// The significant structure of a node: Kind(children) for interior nodes, the text in quotes
// for leaves ("!" for an Error leaf).
std::string shape(const CypherSyntaxNode& node) {
  // A set text marks a leaf. The text is copied in unescaped, so the string literal 'x' prints as
  // ''x'' with doubled quotes in the expected rows. An Error leaf prints as a bare "!", so its
  // text does not appear.
  if (node.text) return node.kind == Kind::Error ? "!" : "'" + *node.text + "'";
  std::string out(cypher_syntax_kind_name(node.kind));
  out += '(';
  bool first = true;
  for (const CypherSyntaxNode& child : node.children) {
    // Trivia are skipped before the separator is written, so a comment or blank between two
    // children cannot leave a doubled or leading space in the shape.
    if (is_cypher_trivia(child.kind)) continue;
    if (!first) out += ' ';
    first = false;
    out += shape(child);
  }
  return out + ')';
}

// A failed parse gives "error: ..." instead of a shape. A row whose statement is refused then
// fails its comparison with the parser's own message in view, and the error value is not
// dereferenced.
std::string tree_shape(std::string_view text) {
  auto root = parse_cypher_syntax(text);
  if (!root) return "error: " + root.error().to_string();
  return shape(*root);
}

struct ShapeRow {
  std::string_view text;
  std::string_view expected;
};

// The expected shapes fix details that the lowering has to cope with. An arrow is two leaves, so
// --> reads as '-' '->' and <-- as '<-' '-'. A function call or property access sits directly in
// its ReturnItem without an Expression around it. NOT before EXISTS belongs to the ExistsClause.
// Precedence shows as depth: in 1 + 2 * 3 the product is the right operand of '+', and NOT a AND b
// groups as (NOT a) AND b.
TEST(CypherSyntax, TreeShapes) {
  const ShapeRow rows[] = {
      {"", "Root()"},
      {"MATCH (a)-->(b)<--(c)--(d) RETURN a",
       "Root(MatchClause('MATCH' PatternElement(NodePattern('(' 'a' ')') "
       "RelationshipPattern('-' '->') NodePattern('(' 'b' ')') RelationshipPattern('<-' '-') "
       "NodePattern('(' 'c' ')') RelationshipPattern('-' '-') NodePattern('(' 'd' ')'))) "
       "ReturnClause('RETURN' ReturnItem(Expression('a'))))"},
      {"MATCH (a)-[r:KNOWS*1..3]->(b) RETURN b",
       "Root(MatchClause('MATCH' PatternElement(NodePattern('(' 'a' ')') "
       "RelationshipPattern('-' '[' 'r' ':' 'KNOWS' QuantifierPattern('*' '1' '..' '3') ']' '->') "
       "NodePattern('(' 'b' ')'))) ReturnClause('RETURN' ReturnItem(Expression('b'))))"},
      {"MATCH (n:Person:Employee {name: 'x', age: 3}) RETURN n",
       "Root(MatchClause('MATCH' PatternElement(NodePattern('(' 'n' ':' 'Person' ':' 'Employee' "
       "PropertyMap('{' 'name' ':' Expression(''x'') ',' 'age' ':' Expression('3') '}') ')'))) "
       "ReturnClause('RETURN' ReturnItem(Expression('n'))))"},
      {"MATCH (a) WITH a MATCH (b) RETURN b",
       "Root(MatchClause('MATCH' PatternElement(NodePattern('(' 'a' ')'))) "
       "WithClause('WITH' ReturnItem(Expression('a'))) "
       "MatchClause('MATCH' PatternElement(NodePattern('(' 'b' ')'))) "
       "ReturnClause('RETURN' ReturnItem(Expression('b'))))"},
      {"WITH * WHERE x > 1 RETURN x",
       "Root(WithClause('WITH' '*' WhereClause('WHERE' Expression(Expression('x') '>' "
       "Expression('1')))) ReturnClause('RETURN' ReturnItem(Expression('x'))))"},
      {"RETURN x IS NOT NULL, count(*), count(DISTINCT n.x), a.b, [1, 2], []",
       "Root(ReturnClause('RETURN' ReturnItem(Expression(Expression('x') 'IS' 'NOT' 'NULL')) ',' "
       "ReturnItem(FunctionCall('count' '(' '*' ')')) ',' "
       "ReturnItem(FunctionCall('count' '(' 'DISTINCT' PropertyAccess('n' '.' 'x') ')')) ',' "
       "ReturnItem(PropertyAccess('a' '.' 'b')) ',' "
       "ReturnItem(Expression(ListLiteral('[' Expression('1') ',' Expression('2') ']'))) ',' "
       "ReturnItem(Expression(ListLiteral('[' ']')))))"},
      {"MATCH (n) WHERE NOT EXISTS { MATCH (n)-->(m) } RETURN n ORDER BY n DESC SKIP 1 LIMIT 2;",
       "Root(MatchClause('MATCH' PatternElement(NodePattern('(' 'n' ')')) WhereClause('WHERE' "
       "ExistsClause('NOT' 'EXISTS' '{' MatchClause('MATCH' PatternElement(NodePattern('(' 'n' "
       "')') RelationshipPattern('-' '->') NodePattern('(' 'm' ')'))) '}'))) "
       "ReturnClause('RETURN' ReturnItem(Expression('n')) OrderByClause('ORDER' 'BY' "
       "OrderItem(Expression('n') 'DESC')) SkipClause('SKIP' '1') LimitClause('LIMIT' '2')) ';')"},
      {"RETURN 1 + 2 * 3, NOT a AND b",
       "Root(ReturnClause('RETURN' ReturnItem(Expression(Expression('1') '+' "
       "Expression(Expression('2') '*' Expression('3')))) ',' ReturnItem(Expression("
       "Expression('NOT' Expression('a')) 'AND' Expression('b')))))"},
      // Keywords keep the letter case they were written in.
      {"match (n) return n", "Root(MatchClause('match' PatternElement(NodePattern('(' 'n' ')'))) "
                              "ReturnClause('return' ReturnItem(Expression('n'))))"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
  // statement tells which row failed.
  for (const ShapeRow& row : rows) EXPECT_EQ(tree_shape(row.text), row.expected) << row.text;
}

// Ranges are byte offsets with the end excluded. RETURN covers 10..16, so the blank at 16 opens
// the item. That blank, the line comment and the line feed come before the 1, yet they land in the
// innermost node, the Expression, which is why ReturnItem and Expression both start at 16 and not
// at 23. The line comment ends before its line feed, which goes to the next Whitespace leaf.
TEST(CypherSyntax, TriviaStayInTheNodeBeingBuilt) {
  auto root = parse_cypher_syntax("  /* a */ RETURN // b\n 1");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(cypher_syntax_outline(*root),
            "Root 0..24\n"
            "  Whitespace '  '\n"
            "  BlockComment '/* a */'\n"
            "  Whitespace ' '\n"
            "  ReturnClause 10..24\n"
            "    Keyword 'RETURN'\n"
            "    ReturnItem 16..24\n"
            "      Expression 16..24\n"
            "        Whitespace ' '\n"
            "        LineComment '// b'\n"
            "        Whitespace '\n '\n"
            "        IntegerLiteral '1'\n");
}

// Every error a parse records, each by its display text.
std::vector<std::string> error_texts(std::string_view text) {
  // parse_cypher_tree hands back a tree together with its errors, where parse_cypher_syntax gives
  // one or the other. A lexer error is held apart from the parser's list and is put first here.
  CypherParseOutcome outcome = parse_cypher_tree(text);
  std::vector<std::string> out;
  if (outcome.lex_error) out.push_back(outcome.lex_error->to_string());
  for (const tokenizer::ParseError& error : outcome.errors) out.push_back(error.to_string());
  return out;
}

// A failed expectation is recorded without consuming the token, so one mistake can give several
// errors at the same column. In the $x statement the two-byte é counts as one column, which puts
// the parameter at column 13 rather than 14.
TEST(CypherSyntax, EveryErrorIsListedInOrder) {
  // The stray x at column 14 fails three expectations in a row: the closing bracket, the dash and
  // the opening parenthesis of the next node. The parser then moves past it and reports the ']' at
  // column 15, where it wants that node closed.
  EXPECT_EQ(error_texts("MATCH (a)-[r x]->(b) RETURN a"),
            (std::vector<std::string>{
                "unexpected token at line 1, column 14: found identifier, expected ']'",
                "unexpected token at line 1, column 14: found identifier, expected '-'",
                "unexpected token at line 1, column 14: found identifier, expected '('",
                "unexpected token at line 1, column 15: found ']', expected ')'"}));
  // EXISTS is accepted here as a subquery in braces, not as a function call. After the missing '{'
  // and MATCH are recorded, "(n" is still read as a pattern, so the next complaint comes at the
  // dot in column 25.
  EXPECT_EQ(error_texts("MATCH (n) WHERE exists(n.prop) RETURN n"),
            (std::vector<std::string>{
                "unexpected token at line 1, column 23: found '(', expected '{'",
                "unexpected token at line 1, column 23: found '(', expected 'MATCH'",
                "unexpected token at line 1, column 25: found '.', expected ')'",
                "unexpected token at line 1, column 25: found '.', expected '}'"}));
  // Columns count characters, lines count line feeds.
  EXPECT_EQ(error_texts("MATCH (n)\nRETURN 'é', $x"),
            (std::vector<std::string>{
                "unexpected token at line 2, column 13: found parameter, expected expression"}));
  // A character the lexer cannot read gives a single entry, with no parser errors after it.
  EXPECT_EQ(error_texts("RETURN 1 ~"),
            (std::vector<std::string>{"unexpected character at line 1, column 10"}));
}

TEST(CypherSyntax, ErrorListsAreCapped) {
  std::string text = "MATCH (n {";
  // Each entry lacks the colon after its key and costs exactly one error, so the statement holds
  // 500. The first 100 are listed and the other 400 are folded into one closing TooManyErrors
  // entry.
  for (int i = 0; i < 500; ++i) text += i == 0 ? "a 1" : ", a 1";
  text += "}) RETURN n";
  auto root = parse_cypher_syntax(text);
  ASSERT_FALSE(root.has_value());
  const auto* multiple = root.error().get_if<tokenizer::Multiple>();
  ASSERT_NE(multiple, nullptr);
  // The extra element is the closing TooManyErrors entry. The summary text counts list entries,
  // hence 101 and not 500.
  ASSERT_EQ(multiple->errors.size(), tokenizer::kMaxListedErrors + 1);
  const auto* rest = multiple->errors.back().get_if<tokenizer::TooManyErrors>();
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(rest->count, 400u);
  EXPECT_EQ(root.error().to_string(), "101 parse error(s)");
}

// Statements good and broken: the tree holds every byte of each, in order.
TEST(CypherSyntax, TheTreeIsLossless) {
  // 300 open parentheses go past the 256-level limit, so the round trip is also checked where the
  // parser gives up on nesting.
  const std::string deep(300, '(');
  const std::string fixtures[] = {
      "",
      "   ",
      "// only a comment",
      "MATCH (n) RETURN n",
      " /* x */ MATCH (a)-[r:KNOWS*2..]->(b) WHERE a.name STARTS WITH 'A' RETURN b.name AS n;",
      "MATCH (a) WITH a MATCH (b) RETURN b ORDER BY b.x DESC SKIP 1 LIMIT 2",
      "CREATE (n) RETURN n",
      "MATCH (a)-[r x]->(b) RETURN a",
      "MATCH (n",
      "RETURN [x IN xs | x]",
      "MATCH (n) RETURN n UNION MATCH (m) RETURN m",
      "RETURN - -1 , , ,",
      "MATCH (n) WHERE EXISTS { (n)-->(m) } RETURN n",
      "RETURN 'é' + $x ^ 2 =~ 'y'",
      "MATCH (n {a 1, b 2}) RETURN n",
      deep,
      "RETURN " + deep + "1",
  };
  for (const std::string& text : fixtures) {
    CypherParseOutcome outcome = parse_cypher_tree(text);
    // The round trip is claimed here for statements that lex. A fixture that does not lex stops
    // the test instead of being compared.
    ASSERT_FALSE(outcome.lex_error.has_value()) << text;
    EXPECT_EQ(cypher_syntax_text(outcome.root), text);
  }
}

// Puts levels copies of open before middle and as many copies of close after it: "(", "1", ")"
// with 2 gives ((1)). Either side may be empty, so an empty open and middle with " - 1" as close
// yields a plain operator chain.
std::string nested(std::string_view open, std::string_view middle, std::string_view close,
                   std::size_t levels) {
  std::string out;
  for (std::size_t i = 0; i < levels; ++i) out += open;
  out += middle;
  for (std::size_t i = 0; i < levels; ++i) out += close;
  return out;
}

TEST(CypherSyntax, NestingIsCapped) {
  // The RETURN item is one level; each parenthesis one more.
  EXPECT_TRUE(parse_cypher("RETURN " + nested("(", "1", ")", 255)).has_value());
  // 256 parentheses plus the item make 257 levels. The refusal falls on the 1 itself: 7 characters
  // of "RETURN " and 256 parentheses put it at column 264.
  EXPECT_EQ(parse_cypher("RETURN " + nested("(", "1", ")", 256)).error(),
            "unexpected token at line 1, column 264: found integer, expected at most 256 levels "
            "of nesting");
  // Depth does not need brackets. A chain such as 1 - 1 - 1 groups to the left, and each further
  // operator wraps the tree so far in one more Expression, so long chains must meet the same limit
  // as parentheses, lists, calls, NOT, subqueries and property maps.
  const std::string deep_texts[] = {
      "RETURN " + nested("(", "1", ")", 100000),
      "RETURN " + nested("[", "1", "]", 100000),
      "RETURN " + nested("f(", "1", ")", 100000),
      "RETURN " + nested("NOT ", "a", "", 100000),
      "RETURN 1" + nested("", "", " - 1", 100000),
      "RETURN 1" + nested("", "", " AND a", 100000),
      "MATCH (n) WHERE " + nested("EXISTS { MATCH (n) WHERE ", "1", " }", 20000) + " RETURN n",
      "MATCH (n {a: " + nested("(", "1", ")", 20000) + "}) RETURN n",
  };
  for (const std::string& text : deep_texts) {
    auto query = parse_cypher(text);
    // The statements run to hundreds of thousands of characters, so a failure prints just the
    // first 40.
    ASSERT_FALSE(query.has_value()) << text.substr(0, 40);
    // The position and the token found differ from text to text, so just the common ending is
    // compared.
    EXPECT_TRUE(query.error().ends_with("expected at most 256 levels of nesting"))
        << query.error();
  }
  // A long flat list is no nesting at all.
  std::string wide = "RETURN [1";
  // The 10001 elements are siblings in one list, so the depth stays the same however many are
  // added.
  for (int i = 0; i < 10000; ++i) wide += ", 1";
  EXPECT_TRUE(parse_cypher(wide + "]").has_value());
}

TEST(CypherSyntax, StatementLengthIsBounded) {
  // One byte over the limit of 16777216. Blanks are one byte each, so the reported column equals
  // the position of the first byte past the limit.
  const std::string text(algebra_lpg::kLpgMaxStatementBytes + 1, ' ');
  EXPECT_EQ(parse_cypher(text).error(),
            "unexpected token at line 1, column 16777217: found statement of 16777217 bytes, "
            "expected at most 16777216 bytes");
}

CypherSyntaxNode leaf(Kind kind, std::string text) {
  CypherSyntaxNode node;
  node.kind = kind;
  node.text = std::move(text);
  return node;
}

// Leaves text unset, and that is what makes the node interior rather than a leaf.
CypherSyntaxNode interior(Kind kind, std::vector<CypherSyntaxNode> children) {
  CypherSyntaxNode node;
  node.kind = kind;
  node.children = std::move(children);
  return node;
}

// Builds the tree of a RETURN statement with one item around the given expression. The vectors are
// filled with push_back because an initializer list would copy the nodes, and with them the whole
// subtree, instead of moving them.
CypherSyntaxNode return_root(CypherSyntaxNode expression) {
  std::vector<CypherSyntaxNode> items;
  items.push_back(std::move(expression));
  std::vector<CypherSyntaxNode> clause;
  clause.push_back(leaf(Kind::Keyword, "RETURN"));
  clause.push_back(interior(Kind::ReturnItem, std::move(items)));
  std::vector<CypherSyntaxNode> root;
  root.push_back(interior(Kind::ReturnClause, std::move(clause)));
  return interior(Kind::Root, std::move(root));
}

// Trees are built by hand because these inputs have to reach the lowering without passing the
// parser's own checks. The lowering must therefore enforce the Root kind and the depth limit
// itself.
TEST(CypherLowering, RefusesWhatTheParserNeverBuilds) {
  EXPECT_EQ(lower_cypher_syntax(interior(Kind::MatchClause, {})).error().to_string(),
            "unexpected token at line 1, column 1: found MatchClause, expected Root node");
  // A name written in back-quotes keeps them.
  auto query = lower_cypher_syntax(return_root(leaf(Kind::Identifier, "`my var`")));
  ASSERT_TRUE(query.has_value());
  // The name is compared as JSON with the spans left out, so the result depends on kind and name
  // and not on positions the hand-built nodes lack.
  EXPECT_EQ(algebra_lpg::lpg_expr_json(query->return_clause.items.front().expression,
                                       algebra_lpg::LpgJsonSpans::Omit),
            R"({"kind":"Variable","name":"`my var`"})");
  // A tree nested deeper than any the parser builds is refused, not recursed into.
  CypherSyntaxNode deep = leaf(Kind::IntegerLiteral, "1");
  // Each pass wraps the tree so far in one more unary minus, so 1000 passes give 1000 nested
  // Expression nodes, well past the 256 allowed.
  for (int i = 0; i < 1000; ++i) {
    std::vector<CypherSyntaxNode> children;
    children.push_back(leaf(Kind::Operator, "-"));
    // deep is moved from here and given its new value on the next line, so it is not read in
    // between.
    children.push_back(std::move(deep));
    deep = interior(Kind::Expression, std::move(children));
  }
  // The lowering works on nodes and not tokens, so the message names the node kind, Expression,
  // where the parser's would name a token such as integer.
  EXPECT_EQ(lower_cypher_syntax(return_root(std::move(deep))).error().to_string(),
            "unexpected token at line 1, column 1: found Expression, expected at most 256 "
            "levels of nesting");
}

}  // namespace
}  // namespace zinq::parse_cypher
