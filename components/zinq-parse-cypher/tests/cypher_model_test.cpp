// Cypher statements to the property-graph query model, rendered as JSON (spans left out except
// in the span rows below), or to the exact error text that parse_cypher returns.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <zinq/algebra_lpg/lpg_json.hpp>
#include <zinq/parse_cypher/parse_cypher.hpp>

namespace zinq::parse_cypher {
namespace {

using algebra_lpg::LpgJsonSpans;

// Runs Cypher statements through parse_cypher and compares the result, as one string, with the
// text expected for it. This helper folds success and failure into a single string, so accepted
// and refused statements can share a table. Both tests loop over a table of rows and differ in the
// table and in whether spans are rendered: kRows pins down what a statement means, kSpanRows where
// its parts lie in the source. The rows do not depend on one another, so a new case is just a new
// row.
std::string outcome(std::string_view text, LpgJsonSpans spans) {
  // Failures from two stages arrive here in the same form. "MATCH (n) RETURN n SKIP -1" breaks the
  // grammar, because SKIP takes an integer token and finds "-" at column 25. "RETURN
  // 9223372036854775808" is grammatical, as the digits form one integer token, and is refused only
  // when the number is converted, being one more than the largest signed 64-bit value. A row
  // therefore checks the whole way from text to model, not the parser by itself.
  auto query = parse_cypher(text);
  // The prefix keeps the two outcomes apart, since the JSON starts with "{". A single error brings
  // its line and column, while several are reduced to a count: "MATCH (a)-[r x]->(b) RETURN a"
  // expects "4 parse error(s)", so such a row does not check positions or wording. Columns start
  // at 1 and count characters, not bytes. In "RETURN 'é' +" the "+" is the twelfth character and
  // the end is reported at column 13, although é takes two bytes in UTF-8.
  if (!query) return "error: " + query.error();
  // Reached only with a model, so the dereference is valid. The rendering has its own key order:
  // return_clause comes before with_clauses and match_clause, though RETURN is last in the
  // statement. Parts that were not written leave no key, so "RETURN 1" has no match_clause and a
  // plain RETURN has no "distinct". Empty lists can still show, as in "args":[] for f() and
  // "items":[] beside "star":true. As strings are compared, a change of key order or of these
  // omissions in the renderer breaks rows whose model is unchanged.
  return algebra_lpg::lpg_query_json(*query, spans);
}

// An aggregate filled by position, statement first and expected result second. Both members have
// the same type, so swapping them still compiles and shows up only as a failing row. The views
// point into string literals, which live as long as the program; this is what lets the tables be
// constexpr and need no allocation. Do not fill a Row from a temporary std::string, as the view
// would dangle. Both tables use this type, and which span mode applies is decided by the test, not
// by the row.
struct Row {
  std::string_view text;
  std::string_view expected;
};

// Grouped by topic, with the rules visible in the expectations. Hop counts: "*" means 1 to
// unbounded, "*3" exactly 3, "*..3" 1 to 3 and "*2.." 2 to unbounded; without a star there is no
// min or max. Operators bind from OR, the loosest, through XOR and AND to NOT, so "a OR b XOR c
// AND d" is a OR (b XOR (c AND d)). Subtraction groups to the left: 1 - 2 - 3 is (1 - 2) - 3.
// Comparisons do not chain: "a < b < c" ends at the second "<", column 27.
constexpr Row kRows[] = {
    // Statements without MATCH, and the final stage's MATCH.
    {R"q(MATCH (n) RETURN n)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"n"}}]},"match_clause":{"patterns":[{"start":{"variable":"n"}}]}})j"},
    {R"q(RETURN 1)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Integer","value":1}}]}})j"},
    {R"q(mAtCh (n) ReTuRn n)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"n"}}]},"match_clause":{"patterns":[{"start":{"variable":"n"}}]}})j"},
    {R"q(MATCH (a) WITH a MATCH (a)-[r]->(b) RETURN b)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"b"}}]},"with_clauses":[{"match_clause":{"patterns":[{"start":{"variable":"a"}}]},"items":[{"expression":{"kind":"Variable","name":"a"}}]}],"match_clause":{"patterns":[{"start":{"variable":"a"},"hops":[{"variable":"r","direction":"Outgoing","target":{"variable":"b"}}]}]}})j"},
    {R"q(MATCH (n) WITH * RETURN n)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"n"}}]},"with_clauses":[{"match_clause":{"patterns":[{"start":{"variable":"n"}}]},"star":true,"items":[]}]})j"},
    {R"q(WITH * WHERE x > 1 RETURN x)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"x"}}]},"with_clauses":[{"star":true,"items":[],"where":{"kind":"Binary","op":"Gt","left":{"kind":"Variable","name":"x"},"right":{"kind":"Integer","value":1}}}]})j"},
    {R"q(MATCH (n) WITH DISTINCT n.a AS a, n ORDER BY a SKIP 1 LIMIT 2 WHERE a > 0 RETURN a)q",
     R"j(error: unexpected token at line 1, column 63: found 'WHERE', expected end of statement)j"},
    {R"q(MATCH (n) WITH n WHERE n.a > 0 ORDER BY n.a SKIP 1 LIMIT 2 RETURN n)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"n"}}]},"with_clauses":[{"match_clause":{"patterns":[{"start":{"variable":"n"}}]},"items":[{"expression":{"kind":"Variable","name":"n"}}],"where":{"kind":"Binary","op":"Gt","left":{"kind":"Property","variable":"n","key":"a"},"right":{"kind":"Integer","value":0}},"order_by":[{"expression":{"kind":"Property","variable":"n","key":"a"},"ascending":true}],"skip":1,"limit":2}]})j"},
    // RETURN *, DISTINCT, SKIP and LIMIT, ORDER BY.
    {R"q(RETURN *)q",
     R"j({"return_clause":{"star":true,"items":[]}})j"},
    {R"q(RETURN *, n)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Star"}},{"expression":{"kind":"Variable","name":"n"}}]}})j"},
    {R"q(RETURN DISTINCT n SKIP 5 LIMIT 10)q",
     R"j({"return_clause":{"distinct":true,"items":[{"expression":{"kind":"Variable","name":"n"}}],"skip":5,"limit":10}})j"},
    {R"q(MATCH (n) RETURN n ORDER BY n.age desc, n.name)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"n"}}],"order_by":[{"expression":{"kind":"Property","variable":"n","key":"age"},"ascending":false},{"expression":{"kind":"Property","variable":"n","key":"name"},"ascending":true}]},"match_clause":{"patterns":[{"start":{"variable":"n"}}]}})j"},
    {R"q(MATCH (n) RETURN n ORDER BY n.a ASCENDING, n.b DESCENDING, n.c ASC)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"n"}}],"order_by":[{"expression":{"kind":"Property","variable":"n","key":"a"},"ascending":true},{"expression":{"kind":"Property","variable":"n","key":"b"},"ascending":false},{"expression":{"kind":"Property","variable":"n","key":"c"},"ascending":true}]},"match_clause":{"patterns":[{"start":{"variable":"n"}}]}})j"},
    // Keywords match after full Unicode upper-casing (U+017F upper-cases to S).
    {R"q(RETURN diſtinct n)q",
     R"j({"return_clause":{"distinct":true,"items":[{"expression":{"kind":"Variable","name":"n"}}]}})j"},
    {R"q(MATCH (n) RETURN n ORDER BY n DEſC)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"n"}}],"order_by":[{"expression":{"kind":"Variable","name":"n"},"ascending":false}]},"match_clause":{"patterns":[{"start":{"variable":"n"}}]}})j"},
    {R"q(MATCH (n) WHERE n.a ſTARTS WITH "x" RETURN n)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"n"}}]},"match_clause":{"patterns":[{"start":{"variable":"n"}}],"where":{"kind":"Binary","op":"StartsWith","left":{"kind":"Property","variable":"n","key":"a"},"right":{"kind":"String","value":"x"}}}})j"},
    // Comparisons, string tests, null tests, IN and EXISTS.
    {R"q(MATCH (n) WHERE n.name STARTS WITH 'A' RETURN n)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"n"}}]},"match_clause":{"patterns":[{"start":{"variable":"n"}}],"where":{"kind":"Binary","op":"StartsWith","left":{"kind":"Property","variable":"n","key":"name"},"right":{"kind":"String","value":"A"}}}})j"},
    {R"q(MATCH (n) WHERE n.name ENDS WITH 'z' OR n.name CONTAINS 'q' RETURN n)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"n"}}]},"match_clause":{"patterns":[{"start":{"variable":"n"}}],"where":{"kind":"Binary","op":"Or","left":{"kind":"Binary","op":"EndsWith","left":{"kind":"Property","variable":"n","key":"name"},"right":{"kind":"String","value":"z"}},"right":{"kind":"Binary","op":"Contains","left":{"kind":"Property","variable":"n","key":"name"},"right":{"kind":"String","value":"q"}}}}})j"},
    {R"q(MATCH (x) WHERE x IS NULL RETURN x)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"x"}}]},"match_clause":{"patterns":[{"start":{"variable":"x"}}],"where":{"kind":"IsNull","operand":{"kind":"Variable","name":"x"}}}})j"},
    {R"q(MATCH (x) WHERE x IS NOT NULL RETURN x)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"x"}}]},"match_clause":{"patterns":[{"start":{"variable":"x"}}],"where":{"kind":"IsNotNull","operand":{"kind":"Variable","name":"x"}}}})j"},
    {R"q(MATCH (n) WHERE NOT EXISTS { MATCH (n)-[r]->(m) } RETURN n)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"n"}}]},"match_clause":{"patterns":[{"start":{"variable":"n"}}],"where":{"kind":"Exists","pattern":{"patterns":[{"start":{"variable":"n"},"hops":[{"variable":"r","direction":"Outgoing","target":{"variable":"m"}}]}]},"negated":true}}})j"},
    {R"q(MATCH (n) WHERE EXISTS { MATCH (n)-->(m) WHERE m.x <> 1 } RETURN n)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"n"}}]},"match_clause":{"patterns":[{"start":{"variable":"n"}}],"where":{"kind":"Exists","pattern":{"patterns":[{"start":{"variable":"n"},"hops":[{"direction":"Outgoing","target":{"variable":"m"}}]}],"where":{"kind":"Binary","op":"Neq","left":{"kind":"Property","variable":"m","key":"x"},"right":{"kind":"Integer","value":1}}}}}})j"},
    {R"q(RETURN x IN [1, 2], x IN y, x IN [])q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"In","operand":{"kind":"Variable","name":"x"},"list":[{"kind":"Integer","value":1},{"kind":"Integer","value":2}]}},{"expression":{"kind":"In","operand":{"kind":"Variable","name":"x"},"list":[{"kind":"Variable","name":"y"}]}},{"expression":{"kind":"In","operand":{"kind":"Variable","name":"x"},"list":[]}}]}})j"},
    {R"q(RETURN count(*), count(DISTINCT n), Sum(n.x), f(), f(a, b))q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"FunctionCall","name":"count","args":[{"kind":"Variable","name":"*"}]}},{"expression":{"kind":"FunctionCall","name":"count","args":[{"kind":"Variable","name":"n"}],"distinct":true}},{"expression":{"kind":"FunctionCall","name":"Sum","args":[{"kind":"Property","variable":"n","key":"x"}]}},{"expression":{"kind":"FunctionCall","name":"f","args":[]}},{"expression":{"kind":"FunctionCall","name":"f","args":[{"kind":"Variable","name":"a"},{"kind":"Variable","name":"b"}]}}]}})j"},
    // Precedence and grouping.
    {R"q(RETURN 1 + 2 * 3, 1 - 2 - 3, NOT a AND b, a OR b XOR c AND d)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Binary","op":"Add","left":{"kind":"Integer","value":1},"right":{"kind":"Binary","op":"Mul","left":{"kind":"Integer","value":2},"right":{"kind":"Integer","value":3}}}},{"expression":{"kind":"Binary","op":"Sub","left":{"kind":"Binary","op":"Sub","left":{"kind":"Integer","value":1},"right":{"kind":"Integer","value":2}},"right":{"kind":"Integer","value":3}}},{"expression":{"kind":"Binary","op":"And","left":{"kind":"Unary","op":"Not","operand":{"kind":"Variable","name":"a"}},"right":{"kind":"Variable","name":"b"}}},{"expression":{"kind":"Binary","op":"Or","left":{"kind":"Variable","name":"a"},"right":{"kind":"Binary","op":"Xor","left":{"kind":"Variable","name":"b"},"right":{"kind":"Binary","op":"And","left":{"kind":"Variable","name":"c"},"right":{"kind":"Variable","name":"d"}}}}}]}})j"},
    {R"q(RETURN NOT NOT a, -1, +x, (1 + 2) * 3, 7 % 2 / 1)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Unary","op":"Not","operand":{"kind":"Unary","op":"Not","operand":{"kind":"Variable","name":"a"}}}},{"expression":{"kind":"Unary","op":"Neg","operand":{"kind":"Integer","value":1}}},{"expression":{"kind":"Unary","op":"Plus","operand":{"kind":"Variable","name":"x"}}},{"expression":{"kind":"Binary","op":"Mul","left":{"kind":"Binary","op":"Add","left":{"kind":"Integer","value":1},"right":{"kind":"Integer","value":2}},"right":{"kind":"Integer","value":3}}},{"expression":{"kind":"Binary","op":"Div","left":{"kind":"Binary","op":"Mod","left":{"kind":"Integer","value":7},"right":{"kind":"Integer","value":2}},"right":{"kind":"Integer","value":1}}}]}})j"},
    {R"q(RETURN a = b, a <> b, a < b, a > b, a <= b, a >= b)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Binary","op":"Eq","left":{"kind":"Variable","name":"a"},"right":{"kind":"Variable","name":"b"}}},{"expression":{"kind":"Binary","op":"Neq","left":{"kind":"Variable","name":"a"},"right":{"kind":"Variable","name":"b"}}},{"expression":{"kind":"Binary","op":"Lt","left":{"kind":"Variable","name":"a"},"right":{"kind":"Variable","name":"b"}}},{"expression":{"kind":"Binary","op":"Gt","left":{"kind":"Variable","name":"a"},"right":{"kind":"Variable","name":"b"}}},{"expression":{"kind":"Binary","op":"Lte","left":{"kind":"Variable","name":"a"},"right":{"kind":"Variable","name":"b"}}},{"expression":{"kind":"Binary","op":"Gte","left":{"kind":"Variable","name":"a"},"right":{"kind":"Variable","name":"b"}}}]}})j"},
    {R"q(RETURN [1, 'two', [3.0]], null, TRUE, false)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"List","items":[{"kind":"Integer","value":1},{"kind":"String","value":"two"},{"kind":"List","items":[{"kind":"Float","text":"3.0"}]}]}},{"expression":{"kind":"Null"}},{"expression":{"kind":"Boolean","value":true}},{"expression":{"kind":"Boolean","value":false}}]}})j"},
    // Patterns: directions, quantifiers, labels and property maps.
    {R"q(MATCH (a)-->(b)<--(c)--(d) RETURN a)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"a"}}]},"match_clause":{"patterns":[{"start":{"variable":"a"},"hops":[{"direction":"Outgoing","target":{"variable":"b"}},{"direction":"Incoming","target":{"variable":"c"}},{"direction":"Both","target":{"variable":"d"}}]}]}})j"},
    {R"q(MATCH (a)<-[r]->(b) RETURN a)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"a"}}]},"match_clause":{"patterns":[{"start":{"variable":"a"},"hops":[{"variable":"r","direction":"Incoming","target":{"variable":"b"}}]}]}})j"},
    {R"q(MATCH (a)-[r:KNOWS*2..]->(b), (a)<-[*]-(b), (a)-[*3]-(b) RETURN a)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"a"}}]},"match_clause":{"patterns":[{"start":{"variable":"a"},"hops":[{"variable":"r","rel_type":"KNOWS","direction":"Outgoing","min":2,"max":"unbounded","target":{"variable":"b"}}]},{"start":{"variable":"a"},"hops":[{"direction":"Incoming","min":1,"max":"unbounded","target":{"variable":"b"}}]},{"start":{"variable":"a"},"hops":[{"direction":"Both","min":3,"max":3,"target":{"variable":"b"}}]}]}})j"},
    {R"q(MATCH (a)-[*1..3]->(b) RETURN b)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"b"}}]},"match_clause":{"patterns":[{"start":{"variable":"a"},"hops":[{"direction":"Outgoing","min":1,"max":3,"target":{"variable":"b"}}]}]}})j"},
    {R"q(MATCH (a)-[*..3]-(b) RETURN b)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"b"}}]},"match_clause":{"patterns":[{"start":{"variable":"a"},"hops":[{"direction":"Both","min":1,"max":3,"target":{"variable":"b"}}]}]}})j"},
    {R"q(MATCH (n:Person {name: 'Ann', age: 30}) RETURN n)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"n"}}]},"match_clause":{"patterns":[{"start":{"variable":"n","labels":["Person"],"properties":[{"key":"name","value":{"kind":"String","value":"Ann"}},{"key":"age","value":{"kind":"Integer","value":30}}]}}]}})j"},
    {R"q(MATCH (n:Person:Employee {name: 'x', age: 3}) RETURN n)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"n"}}]},"match_clause":{"patterns":[{"start":{"variable":"n","labels":["Person","Employee"],"properties":[{"key":"name","value":{"kind":"String","value":"x"}},{"key":"age","value":{"kind":"Integer","value":3}}]}}]}})j"},
    {R"q(MATCH (n {}) RETURN n)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"n"}}]},"match_clause":{"patterns":[{"start":{"variable":"n"}}]}})j"},
    {R"q(MATCH (n {a: 1 + 2, b: [1]}) RETURN n)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"n"}}]},"match_clause":{"patterns":[{"start":{"variable":"n","properties":[{"key":"a","value":{"kind":"Binary","op":"Add","left":{"kind":"Integer","value":1},"right":{"kind":"Integer","value":2}}},{"key":"b","value":{"kind":"List","items":[{"kind":"Integer","value":1}]}}]}}]}})j"},
    // Literals: strings have their escapes decoded (mended: they were kept as written).
    {R"q(RETURN 'a\nb')q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"String","value":"a\u000ab"}}]}})j"},
    {R"q(RETURN 'O\'Brien', "a\"b", 'caf\u00e9', '\uD83D\uDE00', '\U0001F600', 'a\\b', '\t\b\f\r')q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"String","value":"O'Brien"}},{"expression":{"kind":"String","value":"a\"b"}},{"expression":{"kind":"String","value":"café"}},{"expression":{"kind":"String","value":"😀"}},{"expression":{"kind":"String","value":"😀"}},{"expression":{"kind":"String","value":"a\\b"}},{"expression":{"kind":"String","value":"\u0009\u0008\u000c\u000d"}}]}})j"},
    {R"q(RETURN 1.5e3, .5, 2.0)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Float","text":"1.5e3"}},{"expression":{"kind":"Float","text":".5"}},{"expression":{"kind":"Float","text":"2.0"}}]}})j"},
    {R"q(RETURN 9223372036854775807)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Integer","value":9223372036854775807}}]}})j"},
    // Errors of the lowering.
    {R"q()q",
     R"j(error: unexpected end of input at line 1, column 1: expected RETURN clause)j"},
    {R"q(// only a comment)q",
     R"j(error: unexpected end of input at line 1, column 1: expected RETURN clause)j"},
    {R"q(OPTIONAL MATCH (n) RETURN n)q",
     R"j(error: unexpected token at line 1, column 1: found 'OPTIONAL', expected end of statement)j"},
    // Out of range numbers are refused (mended: they gave 0, no limit, or a single hop).
    {R"q(RETURN 9223372036854775808)q",
     R"j(error: invalid numeric literal at line 1, column 1: integer out of range: 9223372036854775808)j"},
    {R"q(RETURN n LIMIT 18446744073709551616)q",
     R"j(error: invalid numeric literal at line 1, column 1: count out of range: 18446744073709551616)j"},
    {R"q(RETURN n SKIP 99999999999999999999)q",
     R"j(error: invalid numeric literal at line 1, column 1: count out of range: 99999999999999999999)j"},
    {R"q(MATCH (a)-[*18446744073709551616]->(b) RETURN b)q",
     R"j(error: invalid numeric literal at line 1, column 1: hop bound out of range: 18446744073709551616)j"},
    {R"q(MATCH (a)-[*1..18446744073709551616]->(b) RETURN b)q",
     R"j(error: invalid numeric literal at line 1, column 1: hop bound out of range: 18446744073709551616)j"},
    {R"q(RETURN n LIMIT 18446744073709551615)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"n"}}],"limit":18446744073709551615}})j"},
    // Malformed escapes are refused.
    {R"q(RETURN 'bad \q')q",
     R"j(error: unexpected token at line 1, column 1: found string literal, expected valid escape sequence)j"},
    {R"q(RETURN '\uD83D')q",
     R"j(error: unexpected token at line 1, column 1: found string literal, expected valid escape sequence)j"},
    {R"q(RETURN '\uDE00')q",
     R"j(error: unexpected token at line 1, column 1: found string literal, expected valid escape sequence)j"},
    {R"q(RETURN '\u12')q",
     R"j(error: unexpected token at line 1, column 1: found string literal, expected valid escape sequence)j"},
    {R"q(RETURN '\U00110000')q",
     R"j(error: unexpected token at line 1, column 1: found string literal, expected valid escape sequence)j"},
    // Mutations are refused, DETACH and REMOVE included (mended: those two passed).
    {R"q(CREATE (n))q",
     R"j(error: unexpected token at line 1, column 1: found 'CREATE', expected 'MATCH' (mutations not supported))j"},
    {R"q(  /* c */ CREATE (n))q",
     R"j(error: unexpected token at line 1, column 11: found 'CREATE', expected 'MATCH' (mutations not supported))j"},
    {R"q(delete n)q",
     R"j(error: unexpected token at line 1, column 1: found 'DELETE', expected 'MATCH' (mutations not supported))j"},
    {R"q(DETACH DELETE n)q",
     R"j(error: unexpected token at line 1, column 1: found 'DETACH', expected 'MATCH' (mutations not supported))j"},
    {R"q(REMOVE n.x)q",
     R"j(error: unexpected token at line 1, column 1: found 'REMOVE', expected 'MATCH' (mutations not supported))j"},
    {R"q(SET n.x = 1)q",
     R"j(error: unexpected token at line 1, column 1: found 'SET', expected 'MATCH' (mutations not supported))j"},
    {R"q(MERGE (n))q",
     R"j(error: unexpected token at line 1, column 1: found 'MERGE', expected 'MATCH' (mutations not supported))j"},
    // Tokens after the statement are refused, but for one final ";" (mended: they were dropped).
    {R"q(MATCH (n) RETURN n;)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"n"}}]},"match_clause":{"patterns":[{"start":{"variable":"n"}}]}})j"},
    {R"q(MATCH (n) RETURN n ; // done)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"n"}}]},"match_clause":{"patterns":[{"start":{"variable":"n"}}]}})j"},
    {R"q(MATCH (n) SET n.x = 1)q",
     R"j(error: unexpected token at line 1, column 11: found 'SET', expected end of statement)j"},
    {R"q(MATCH (a) MATCH (b) RETURN a)q",
     R"j(error: unexpected token at line 1, column 11: found 'MATCH', expected end of statement)j"},
    {R"q(MATCH (n) RETURN n UNION MATCH (m) RETURN m)q",
     R"j(error: unexpected token at line 1, column 20: found 'UNION', expected end of statement)j"},
    {R"q(MATCH (n) RETURN n LIMIT 10 SKIP 5)q",
     R"j(error: unexpected token at line 1, column 29: found 'SKIP', expected end of statement)j"},
    {R"q(RETURN n.a.b)q",
     R"j(error: unexpected token at line 1, column 11: found '.', expected end of statement)j"},
    {R"q(MATCH (n) WHERE n.name =~ 'A.*' RETURN n)q",
     R"j(error: unexpected token at line 1, column 24: found '=~', expected end of statement)j"},
    {R"q(RETURN 1;;)q",
     R"j(error: unexpected token at line 1, column 10: found ';', expected end of statement)j"},
    {R"q(RETURN 1; RETURN 2)q",
     R"j(error: unexpected token at line 1, column 11: found 'RETURN', expected end of statement)j"},
    {R"q(UNWIND [1] AS x RETURN x)q",
     R"j(error: unexpected token at line 1, column 1: found 'UNWIND', expected end of statement)j"},
    {R"q(MATCH (n) RETURN n, a < b < c)q",
     R"j(error: unexpected token at line 1, column 27: found '<', expected end of statement)j"},
    // A relationship needs its closing dash (mended: (a)-[r](b) was a hop).
    {R"q(MATCH (a)-[r](b) RETURN a)q",
     R"j(error: unexpected token at line 1, column 14: found '(', expected '-')j"},
    {R"q(MATCH (a)-(b) RETURN a)q",
     R"j(error: unexpected token at line 1, column 11: found '(', expected '-')j"},
    {R"q(MATCH (a)<-[r](b) RETURN a)q",
     R"j(error: unexpected token at line 1, column 15: found '(', expected '-')j"},
    // Parse errors.
    {R"q(MATCH (n) RETURN n SKIP -1)q",
     R"j(error: unexpected token at line 1, column 25: found '-', expected integer)j"},
    {R"q(MATCH (n) RETURN n LIMIT $x)q",
     R"j(error: unexpected token at line 1, column 26: found parameter, expected integer)j"},
    {R"q(RETURN n AS `x`)q",
     R"j(error: unexpected token at line 1, column 13: found quoted identifier, expected identifier)j"},
    {R"q(RETURN n AS RETURN)q",
     R"j(error: unexpected token at line 1, column 13: found 'RETURN', expected identifier)j"},
    {R"q(MATCH (a)-[r x]->(b) RETURN a)q",
     R"j(error: 4 parse error(s))j"},
    {R"q(MATCH (n)q",
     R"j(error: unexpected end of input at line 1, column 9: expected ')')j"},
    {R"q(MATCH (`my var`) RETURN n)q",
     R"j(error: unexpected token at line 1, column 8: found quoted identifier, expected ')')j"},
    {R"q(MATCH (n:`L`) RETURN n)q",
     R"j(error: 2 parse error(s))j"},
    {R"q(RETURN $name)q",
     R"j(error: unexpected token at line 1, column 8: found parameter, expected expression)j"},
    {R"q(RETURN `n`)q",
     R"j(error: unexpected token at line 1, column 8: found quoted identifier, expected expression)j"},
    {R"q(RETURN CASE WHEN 1 THEN 2 END)q",
     R"j(error: unexpected token at line 1, column 8: found 'CASE', expected expression)j"},
    {R"q(RETURN {a: 1})q",
     R"j(error: unexpected token at line 1, column 8: found '{', expected expression)j"},
    {R"q(RETURN - -1)q",
     R"j(error: unexpected token at line 1, column 10: found '-', expected expression)j"},
    {R"q(RETURN [x IN xs | x])q",
     R"j(error: unexpected token at line 1, column 17: found '|', expected ']')j"},
    {R"q(MATCH (n) WHERE EXISTS { (n)-->(m) } RETURN n)q",
     R"j(error: unexpected token at line 1, column 26: found '(', expected 'MATCH')j"},
    {R"q(MATCH (n) WHERE exists(n.prop) RETURN n)q",
     R"j(error: 4 parse error(s))j"},
    {R"q(MATCH (n) WHERE)q",
     R"j(error: unexpected end of input at line 1, column 16: expected expression)j"},
    {R"q(RETURN)q",
     R"j(error: unexpected end of input at line 1, column 7: expected expression)j"},
    {R"q(MATCH (n) WHERE x IS 1 RETURN n)q",
     R"j(error: unexpected token at line 1, column 22: found integer, expected 'NULL')j"},
    {R"q(MATCH (a)-[:A|B]->(b) RETURN a)q",
     R"j(error: 4 parse error(s))j"},
    {R"q(RETURN 'é' +)q",
     R"j(error: unexpected end of input at line 1, column 13: expected expression)j"},
    {R"q(RETURN 1 =)q",
     R"j(error: unexpected end of input at line 1, column 11: expected expression)j"},
};

// Where a rule has a limit, the table tends to hold both sides of it, so keep such pairs together
// when changing one. The integer literal 9223372036854775807 is accepted and the next number
// refused. LIMIT accepts 18446744073709551615, the largest unsigned 64-bit value, and refuses one
// more; a hop bound is refused at that same number. One final ";" passes, even with a comment
// after it, while "RETURN 1;;" fails at column 10, the second semicolon.
TEST(CypherModel, StatementsLowerToTheirModelOrError) {
  // Some rows also fix how many errors are reported, not just that there is one. In "MATCH (n)
  // RETURN n SKIP -1" the "-1" is still unread after the failed SKIP, but parse_statement does not
  // complain about leftover tokens once an error is recorded. The row therefore expects the single
  // message about the integer. If the leftovers were reported too, the result would become a
  // count, "2 parse error(s)", and the position would be lost. Keep this in mind when changing the
  // error recovery.
  for (const Row& row : kRows) {
    // EXPECT_EQ lets the loop continue after a mismatch, so one run lists all the differing rows.
    // The statement is added to the failure output because the expected text does not always
    // identify the row: five malformed escapes share the same message. With spans omitted, source
    // offsets stay out of the JSON, so the rows with "MATCH (n) RETURN n" and "mAtCh (n) ReTuRn n"
    // expect the same text. Error messages still carry their line and column in this mode.
    EXPECT_EQ(outcome(row.text, LpgJsonSpans::Omit), row.expected) << row.text;
  }
}

// Spans: an interior node's span starts at the trivia in front of its first token; literals and
// names carry their leaf's span; a stage runs from its MATCH to the end of its WITH.
constexpr Row kSpanRows[] = {
    {"MATCH (n) RETURN n",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"n","span":[17,18]},"span":[16,18]}],"span":[9,18]},"match_clause":{"patterns":[{"start":{"variable":"n","span":[5,9]},"span":[5,9]}],"span":[0,9]},"span":[0,18]})j"},
    {" MATCH (a)-[r:T*2..]->(b) WHERE a.x = 1 RETURN count(*) AS c ORDER BY c DESC LIMIT 1;",
     R"j({"return_clause":{"items":[{"expression":{"kind":"FunctionCall","name":"count","args":[{"kind":"Variable","name":"*","span":[53,54]}],"span":[46,55]},"alias":"c","span":[46,60]}],"order_by":[{"expression":{"kind":"Variable","name":"c","span":[70,71]},"ascending":false,"span":[69,76]}],"limit":1,"span":[39,84]},"match_clause":{"patterns":[{"start":{"variable":"a","span":[6,10]},"hops":[{"variable":"r","rel_type":"T","direction":"Outgoing","min":2,"max":"unbounded","span":[10,22],"target":{"variable":"b","span":[22,25]}}],"span":[6,25]}],"where":{"kind":"Binary","op":"Eq","left":{"kind":"Property","variable":"a","key":"x","span":[31,35]},"right":{"kind":"Integer","value":1,"span":[38,39]},"span":[31,39]},"span":[1,39]},"span":[0,85]})j"},
    {"MATCH (a) WITH a MATCH (b) RETURN b",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"b","span":[34,35]},"span":[33,35]}],"span":[26,35]},"with_clauses":[{"match_clause":{"patterns":[{"start":{"variable":"a","span":[5,9]},"span":[5,9]}],"span":[0,9]},"items":[{"expression":{"kind":"Variable","name":"a","span":[15,16]},"span":[14,16]}],"span":[9,16],"stage_span":[0,16]}],"match_clause":{"patterns":[{"start":{"variable":"b","span":[22,26]},"span":[22,26]}],"span":[16,26]},"span":[0,35]})j"},
};

// Spans are byte offsets with the end excluded. In "MATCH (n) RETURN n" the MATCH clause is [0,9]
// and RETURN is [9,18], starting at the space before the keyword, because expect stores that space
// as the clause's first child and finish_node takes the start from there. The return item is
// [16,18] for the same reason, while the name inside it is the leaf itself, [17,18]. A change in
// who takes the trivia, a clause or its parent, would move these numbers even though the model
// keeps its meaning.
TEST(CypherModel, SpansFollowTheSyntaxNodes) {
  // The second row begins with a space and ends with ";" to show what belongs to the statement
  // alone. The whole query is [0,85], but MATCH starts at 1, since parse_statement takes leading
  // trivia into the Root, and RETURN ends at 84, before the semicolon. In its WHERE, a.x is
  // [31,35] with the space in front, as a property is an interior node, while the literal 1 is
  // just [38,39]. The item [46,60] covers "AS c" as well, and the alias has no span of its own.
  for (const Row& row : kSpanRows) {
    // Include adds the offsets, so spacing inside these statements matters: one more space shifts
    // the numbers after it. The third row shows the two spans of a stage. For "MATCH (a) WITH a
    // MATCH (b) RETURN b" the WITH clause is [9,16], and stage_span is [0,16], because the stage
    // also owns the MATCH before it. The second MATCH, [16,26], belongs to the final stage and is
    // rendered at the top level next to the RETURN clause, [26,35]. Neighbouring clauses meet
    // without a gap.
    EXPECT_EQ(outcome(row.text, LpgJsonSpans::Include), row.expected) << row.text;
  }
}

}  // namespace
}  // namespace zinq::parse_cypher
