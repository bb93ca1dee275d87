// GQL statements to the property-graph query model, rendered as JSON (spans left out except in
// the span rows), or to the exact error text that parse_gql returns.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <zinq/algebra_lpg/lpg_json.hpp>
#include <zinq/parse_gql/parse_gql.hpp>

namespace zinq::parse_gql {
namespace {

using algebra_lpg::LpgJsonSpans;

// Folds both results of parse_gql into one string, so a table row needs a single expected text
// whether the statement is accepted or refused. A row that expects an error but gets a model then
// fails with the full JSON in the output, and a row that expects JSON fails with the error text.
// The spans argument matters on success alone: an error message carries its own line and column
// whichever mode is passed.
std::string outcome(std::string_view text, LpgJsonSpans spans) {
  auto query = parse_gql(text);
  // The error has to be handled before the model is read, because dereferencing a result without a
  // value is invalid. The prefix keeps a refusal from being mistaken for a model, whose JSON
  // starts with a brace. A single parse error is given in full, but several collapse into a count:
  // MATCH (a)-[r]->{1}(b) RETURN a yields "error: 2 parse error(s)", so rows of that kind pin how
  // many errors there are and not which ones. The separate messages are pinned in the syntax tests
  // through parse_gql_tree.
  if (!query) return "error: " + query.error();
  // Comparing rendered text makes the checks strict about more than the model's content. The order
  // of the JSON keys, the absence of blanks, the spelling of numbers and the choice of which
  // default values are left out are all part of the comparison. A change in lpg_query_json can
  // therefore break many rows at once with the parser untouched; when that happens, look at the
  // renderer before editing the expected texts.
  return algebra_lpg::lpg_query_json(*query, spans);
}

// One statement and the exact string that outcome must return for it. Both members are views on
// string literals, which live for the whole program, so the table can be constexpr and owns no
// memory. Do not fill a row from a temporary std::string, as the view would outlive its
// characters. Rows have no name; the statement itself identifies a failing row.
struct Row {
  // The statement is written as a raw literal that ends at )q followed by a quote, so parentheses,
  // quotes and backslashes reach the parser unchanged. This matters for the escape rows: in 'x\ty'
  // the parser receives a backslash and a letter t and must decode the pair itself. With an
  // ordinary literal the C++ compiler would turn it into a tab first, and the row would no longer
  // test the decoding. Characters beyond ASCII, such as the long s in diſtinct, are written
  // directly.
  std::string_view text;
  std::string_view expected;
};

// Keys follow the renderer's order, not the statement's: return_clause, filters, let_bindings,
// match_clause, for_clause. Absent parts have no key: an empty property map {} leaves no
// properties and distinct appears when true, yet f() still shows empty args and a sort item states
// ascending even without ASC. Some syntax leaves no trace, such as the path variable in MATCH p =
// (a)-->(b). NOT directly before EXISTS becomes negated on the Exists node, but NOT (EXISTS ...)
// becomes a Unary Not around it. An arrow on both sides, (a)<-[u]->(b), counts as Incoming.
constexpr Row kRows[] = {
    // Clauses in their order: MATCH, FILTER, LET, FOR, RETURN.
    {R"q(RETURN 1)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Integer","value":1}}]}})j"},
    {R"q(MATCH (n) RETURN n)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"n"}}]},"match_clause":{"patterns":[{"start":{"variable":"n"}}]}})j"},
    {R"q(MATCH (n) RETURN n;)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"n"}}]},"match_clause":{"patterns":[{"start":{"variable":"n"}}]}})j"},
    {R"q(MATCH (n) FILTER n.a > 1 FILTER n.b < 2 RETURN n)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"n"}}]},"filters":[{"kind":"Binary","op":"Gt","left":{"kind":"Property","variable":"n","key":"a"},"right":{"kind":"Integer","value":1}},{"kind":"Binary","op":"Lt","left":{"kind":"Property","variable":"n","key":"b"},"right":{"kind":"Integer","value":2}}],"match_clause":{"patterns":[{"start":{"variable":"n"}}]}})j"},
    {R"q(LET x = 1, y = x + 1 RETURN y)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"y"}}]},"let_bindings":[{"name":"x","expression":{"kind":"Integer","value":1}},{"name":"y","expression":{"kind":"Binary","op":"Add","left":{"kind":"Variable","name":"x"},"right":{"kind":"Integer","value":1}}}]})j"},
    {R"q(FOR x IN y RETURN x)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"x"}}]},"for_clause":{"variable":"x","expression":{"kind":"Variable","name":"y"}}})j"},
    {R"q(MATCH (n) FILTER n.a = 1 LET b = n.b FOR x IN b RETURN x)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"x"}}]},"filters":[{"kind":"Binary","op":"Eq","left":{"kind":"Property","variable":"n","key":"a"},"right":{"kind":"Integer","value":1}}],"let_bindings":[{"name":"b","expression":{"kind":"Property","variable":"n","key":"b"}}],"match_clause":{"patterns":[{"start":{"variable":"n"}}]},"for_clause":{"variable":"x","expression":{"kind":"Variable","name":"b"}}})j"},
    {R"q(RETURN DISTINCT a, b AS c GROUP BY a HAVING count(*) > 1 ORDER BY a DESC SKIP 2 LIMIT 3)q",
     R"j({"return_clause":{"distinct":true,"items":[{"expression":{"kind":"Variable","name":"a"}},{"expression":{"kind":"Variable","name":"b"},"alias":"c"}],"group_by":[{"kind":"Variable","name":"a"}],"having":{"kind":"Binary","op":"Gt","left":{"kind":"FunctionCall","name":"count","args":[{"kind":"Variable","name":"*"}]},"right":{"kind":"Integer","value":1}},"order_by":[{"expression":{"kind":"Variable","name":"a"},"ascending":false}],"skip":2,"limit":3}})j"},
    {R"q(RETURN a GROUP BY a, b ORDER BY a ASC, b)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"a"}}],"group_by":[{"kind":"Variable","name":"a"},{"kind":"Variable","name":"b"}],"order_by":[{"expression":{"kind":"Variable","name":"a"},"ascending":true},{"expression":{"kind":"Variable","name":"b"},"ascending":true}]}})j"},
    {R"q(RETURN a LIMIT 18446744073709551615)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"a"}}],"limit":18446744073709551615}})j"},
    // Keywords match after full Unicode upper-casing (U+017F upper-cases to S).
    {R"q(RETURN diſtinct n)q",
     R"j({"return_clause":{"distinct":true,"items":[{"expression":{"kind":"Variable","name":"n"}}]}})j"},
    {R"q(MATCH (n) RETURN n ORDER BY n DEſC)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"n"}}],"order_by":[{"expression":{"kind":"Variable","name":"n"},"ascending":false}]},"match_clause":{"patterns":[{"start":{"variable":"n"}}]}})j"},
    // Patterns: labels, property maps, directions, quantifiers, path variables.
    {R"q(MATCH (n:Person:Employee {}) RETURN n)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"n"}}]},"match_clause":{"patterns":[{"start":{"variable":"n","labels":["Person","Employee"]}}]}})j"},
    {R"q(MATCH (n {name: 'Ann', age: 30}) RETURN n)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"n"}}]},"match_clause":{"patterns":[{"start":{"variable":"n","properties":[{"key":"name","value":{"kind":"String","value":"Ann"}},{"key":"age","value":{"kind":"Integer","value":30}}]}}]}})j"},
    {R"q(MATCH (a)<-[r]-(b), (a)-[s]->(b), (a)-[t]-(b), (a)-(b), (a)<-[u]->(b) RETURN a)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"a"}}]},"match_clause":{"patterns":[{"start":{"variable":"a"},"hops":[{"variable":"r","direction":"Incoming","target":{"variable":"b"}}]},{"start":{"variable":"a"},"hops":[{"variable":"s","direction":"Outgoing","target":{"variable":"b"}}]},{"start":{"variable":"a"},"hops":[{"variable":"t","direction":"Both","target":{"variable":"b"}}]},{"start":{"variable":"a"},"hops":[{"direction":"Both","target":{"variable":"b"}}]},{"start":{"variable":"a"},"hops":[{"variable":"u","direction":"Incoming","target":{"variable":"b"}}]}]}})j"},
    {R"q(MATCH (a)-[:KNOWS]-(b), (a)-(c), (a)<-(d) RETURN a)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"a"}}]},"match_clause":{"patterns":[{"start":{"variable":"a"},"hops":[{"rel_type":"KNOWS","direction":"Both","target":{"variable":"b"}}]},{"start":{"variable":"a"},"hops":[{"direction":"Both","target":{"variable":"c"}}]},{"start":{"variable":"a"},"hops":[{"direction":"Incoming","target":{"variable":"d"}}]}]}})j"},
    {R"q(MATCH (a)-[r]->{1,3}(b) RETURN a)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"a"}}]},"match_clause":{"patterns":[{"start":{"variable":"a"},"hops":[{"variable":"r","direction":"Outgoing","min":1,"max":3,"target":{"variable":"b"}}]}]}})j"},
    {R"q(MATCH p = (a)-->(b) RETURN a)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"a"}}]},"match_clause":{"patterns":[{"start":{"variable":"a"},"hops":[{"direction":"Outgoing","target":{"variable":"b"}}]}]}})j"},
    // Expressions.
    {R"q(RETURN a - b - c, a * b + c, (1 + 2) * 3, 7 % 2 / 1)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Binary","op":"Sub","left":{"kind":"Binary","op":"Sub","left":{"kind":"Variable","name":"a"},"right":{"kind":"Variable","name":"b"}},"right":{"kind":"Variable","name":"c"}}},{"expression":{"kind":"Binary","op":"Add","left":{"kind":"Binary","op":"Mul","left":{"kind":"Variable","name":"a"},"right":{"kind":"Variable","name":"b"}},"right":{"kind":"Variable","name":"c"}}},{"expression":{"kind":"Binary","op":"Mul","left":{"kind":"Binary","op":"Add","left":{"kind":"Integer","value":1},"right":{"kind":"Integer","value":2}},"right":{"kind":"Integer","value":3}}},{"expression":{"kind":"Binary","op":"Div","left":{"kind":"Binary","op":"Mod","left":{"kind":"Integer","value":7},"right":{"kind":"Integer","value":2}},"right":{"kind":"Integer","value":1}}}]}})j"},
    {R"q(RETURN NOT a = b, NOT NOT a, -1, +x)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Unary","op":"Not","operand":{"kind":"Binary","op":"Eq","left":{"kind":"Variable","name":"a"},"right":{"kind":"Variable","name":"b"}}}},{"expression":{"kind":"Unary","op":"Not","operand":{"kind":"Unary","op":"Not","operand":{"kind":"Variable","name":"a"}}}},{"expression":{"kind":"Unary","op":"Neg","operand":{"kind":"Integer","value":1}}},{"expression":{"kind":"Unary","op":"Plus","operand":{"kind":"Variable","name":"x"}}}]}})j"},
    {R"q(RETURN a = b, a <> b, a < b, a > b, a <= b, a >= b, a AND b OR c XOR d)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Binary","op":"Eq","left":{"kind":"Variable","name":"a"},"right":{"kind":"Variable","name":"b"}}},{"expression":{"kind":"Binary","op":"Neq","left":{"kind":"Variable","name":"a"},"right":{"kind":"Variable","name":"b"}}},{"expression":{"kind":"Binary","op":"Lt","left":{"kind":"Variable","name":"a"},"right":{"kind":"Variable","name":"b"}}},{"expression":{"kind":"Binary","op":"Gt","left":{"kind":"Variable","name":"a"},"right":{"kind":"Variable","name":"b"}}},{"expression":{"kind":"Binary","op":"Lte","left":{"kind":"Variable","name":"a"},"right":{"kind":"Variable","name":"b"}}},{"expression":{"kind":"Binary","op":"Gte","left":{"kind":"Variable","name":"a"},"right":{"kind":"Variable","name":"b"}}},{"expression":{"kind":"Binary","op":"Or","left":{"kind":"Binary","op":"And","left":{"kind":"Variable","name":"a"},"right":{"kind":"Variable","name":"b"}},"right":{"kind":"Binary","op":"Xor","left":{"kind":"Variable","name":"c"},"right":{"kind":"Variable","name":"d"}}}}]}})j"},
    {R"q(RETURN a.b, f(), g(a, b))q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Property","variable":"a","key":"b"}},{"expression":{"kind":"FunctionCall","name":"f","args":[]}},{"expression":{"kind":"FunctionCall","name":"g","args":[{"kind":"Variable","name":"a"},{"kind":"Variable","name":"b"}]}}]}})j"},
    {R"q(MATCH (n) FILTER NOT EXISTS { MATCH (n)-[r]->(m) WHERE m.x = 1 } RETURN n)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"n"}}]},"filters":[{"kind":"Exists","pattern":{"patterns":[{"start":{"variable":"n"},"hops":[{"variable":"r","direction":"Outgoing","target":{"variable":"m"}}]}],"where":{"kind":"Binary","op":"Eq","left":{"kind":"Property","variable":"m","key":"x"},"right":{"kind":"Integer","value":1}}},"negated":true}],"match_clause":{"patterns":[{"start":{"variable":"n"}}]}})j"},
    {R"q(MATCH (n) FILTER NOT (EXISTS { MATCH (n)-->(m) }) RETURN n)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"n"}}]},"filters":[{"kind":"Unary","op":"Not","operand":{"kind":"Exists","pattern":{"patterns":[{"start":{"variable":"n"},"hops":[{"direction":"Outgoing","target":{"variable":"m"}}]}]}}}],"match_clause":{"patterns":[{"start":{"variable":"n"}}]}})j"},
    {R"q(RETURN count(*), count(DISTINCT *), count(DISTINCT n), Count(n))q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"FunctionCall","name":"count","args":[{"kind":"Variable","name":"*"}]}},{"expression":{"kind":"FunctionCall","name":"count","args":[{"kind":"Variable","name":"*"}],"distinct":true}},{"expression":{"kind":"FunctionCall","name":"count","args":[{"kind":"Variable","name":"n"}],"distinct":true}},{"expression":{"kind":"FunctionCall","name":"Count","args":[{"kind":"Variable","name":"n"}]}}]}})j"},
    {R"q(RETURN sum(n.x), avg(n.x), min(n.x), max(n.x), collect(n))q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"FunctionCall","name":"sum","args":[{"kind":"Property","variable":"n","key":"x"}]}},{"expression":{"kind":"FunctionCall","name":"avg","args":[{"kind":"Property","variable":"n","key":"x"}]}},{"expression":{"kind":"FunctionCall","name":"min","args":[{"kind":"Property","variable":"n","key":"x"}]}},{"expression":{"kind":"FunctionCall","name":"max","args":[{"kind":"Property","variable":"n","key":"x"}]}},{"expression":{"kind":"FunctionCall","name":"collect","args":[{"kind":"Variable","name":"n"}]}}]}})j"},
    {R"q(RETURN 1.5, 2.5e10, .5, TrUe, false, null)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Float","text":"1.5"}},{"expression":{"kind":"Float","text":"2.5e10"}},{"expression":{"kind":"Float","text":".5"}},{"expression":{"kind":"Boolean","value":true}},{"expression":{"kind":"Boolean","value":false}},{"expression":{"kind":"Null"}}]}})j"},
    {R"q(RETURN 9223372036854775807)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Integer","value":9223372036854775807}}]}})j"},
    // Conjunction over literals, with one alias each.
    {R"q(RETURN true AND true AS tt, true AND false AS tf, false AND true AS ft, false AND false AS ff)q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"Binary","op":"And","left":{"kind":"Boolean","value":true},"right":{"kind":"Boolean","value":true}},"alias":"tt"},{"expression":{"kind":"Binary","op":"And","left":{"kind":"Boolean","value":true},"right":{"kind":"Boolean","value":false}},"alias":"tf"},{"expression":{"kind":"Binary","op":"And","left":{"kind":"Boolean","value":false},"right":{"kind":"Boolean","value":true}},"alias":"ft"},{"expression":{"kind":"Binary","op":"And","left":{"kind":"Boolean","value":false},"right":{"kind":"Boolean","value":false}},"alias":"ff"}]}})j"},
    // Strings: escapes and doubled quotes are decoded (mended: they were kept as written).
    {R"q(RETURN 'it''s', '''', 'a''''b')q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"String","value":"it's"}},{"expression":{"kind":"String","value":"'"}},{"expression":{"kind":"String","value":"a''b"}}]}})j"},
    {R"q(RETURN 'a\\b', 'x\ty', 'caf\u00e9', '\U0001F600', 'O\'Brien')q",
     R"j({"return_clause":{"items":[{"expression":{"kind":"String","value":"a\\b"}},{"expression":{"kind":"String","value":"x\u0009y"}},{"expression":{"kind":"String","value":"café"}},{"expression":{"kind":"String","value":"😀"}},{"expression":{"kind":"String","value":"O'Brien"}}]}})j"},
    // Errors of the lowering.
    {R"q()q",
     R"j(error: unexpected end of input at line 1, column 1: expected RETURN clause)j"},
    {R"q(// only a comment)q",
     R"j(error: unexpected end of input at line 1, column 1: expected RETURN clause)j"},
    // Out of range numbers are refused (mended: 0, no limit, or a single hop).
    {R"q(RETURN 9223372036854775808, -5)q",
     R"j(error: invalid numeric literal at line 1, column 1: integer out of range: 9223372036854775808)j"},
    {R"q(RETURN a LIMIT 18446744073709551616)q",
     R"j(error: invalid numeric literal at line 1, column 1: count out of range: 18446744073709551616)j"},
    {R"q(RETURN a SKIP 18446744073709551616)q",
     R"j(error: invalid numeric literal at line 1, column 1: count out of range: 18446744073709551616)j"},
    {R"q(MATCH (a)-[r]->{1,18446744073709551616}(b) RETURN a)q",
     R"j(error: invalid numeric literal at line 1, column 1: hop bound out of range: 18446744073709551616)j"},
    {R"q(MATCH (a)-[r]->{18446744073709551616,1}(b) RETURN a)q",
     R"j(error: invalid numeric literal at line 1, column 1: hop bound out of range: 18446744073709551616)j"},
    // Malformed escapes are refused.
    {R"q(RETURN 'x\q')q",
     R"j(error: unexpected token at line 1, column 1: found string literal, expected valid escape sequence)j"},
    {R"q(RETURN '\uD800')q",
     R"j(error: unexpected token at line 1, column 1: found string literal, expected valid escape sequence)j"},
    // Tokens after the statement are refused, but for one final ";" (mended: they were dropped).
    {R"q(OPTIONAL MATCH (n) RETURN n)q",
     R"j(error: unexpected token at line 1, column 1: found 'OPTIONAL', expected end of statement)j"},
    {R"q(USE g MATCH (n) RETURN n)q",
     R"j(error: unexpected token at line 1, column 1: found 'USE', expected end of statement)j"},
    {R"q(INSERT (n))q",
     R"j(error: unexpected token at line 1, column 1: found 'INSERT', expected end of statement)j"},
    {R"q(CALL foo() RETURN 1)q",
     R"j(error: unexpected token at line 1, column 1: found 'CALL', expected end of statement)j"},
    {R"q(MATCH (a) MATCH (b) RETURN a)q",
     R"j(error: unexpected token at line 1, column 11: found 'MATCH', expected end of statement)j"},
    {R"q(MATCH (n) LET a = 1 FILTER a RETURN n)q",
     R"j(error: unexpected token at line 1, column 21: found 'FILTER', expected end of statement)j"},
    {R"q(MATCH (n) RETURN n RETURN n)q",
     R"j(error: unexpected token at line 1, column 20: found 'RETURN', expected end of statement)j"},
    {R"q(MATCH (n) RETURN n UNION MATCH (m) RETURN m)q",
     R"j(error: unexpected token at line 1, column 20: found 'UNION', expected end of statement)j"},
    {R"q(MATCH (n) RETURN n EXCEPT MATCH (m) RETURN m)q",
     R"j(error: unexpected token at line 1, column 20: found 'EXCEPT', expected end of statement)j"},
    {R"q(MATCH (n) RETURN n INTERSECT MATCH (m) RETURN m)q",
     R"j(error: unexpected token at line 1, column 20: found 'INTERSECT', expected end of statement)j"},
    {R"q(MATCH (n) RETURN n OTHERWISE MATCH (m) RETURN m)q",
     R"j(error: unexpected token at line 1, column 20: found 'OTHERWISE', expected end of statement)j"},
    {R"q(MATCH (n) RETURN n LIMIT 1 SKIP 1)q",
     R"j(error: unexpected token at line 1, column 28: found 'SKIP', expected end of statement)j"},
    {R"q(RETURN a < b < c)q",
     R"j(error: unexpected token at line 1, column 14: found '<', expected end of statement)j"},
    {R"q(RETURN a.b.c)q",
     R"j(error: unexpected token at line 1, column 11: found '.', expected end of statement)j"},
    {R"q(RETURN 1; RETURN 2)q",
     R"j(error: unexpected token at line 1, column 11: found 'RETURN', expected end of statement)j"},
    {R"q(MATCH (a)->(b) RETURN a)q",
     R"j(error: unexpected token at line 1, column 10: found '->', expected end of statement)j"},
    // A bracketed relationship needs its closing dash (mended: (a)-[r](b) was a hop).
    {R"q(MATCH (a)-[r](b) RETURN a)q",
     R"j(error: unexpected token at line 1, column 14: found '(', expected '-')j"},
    {R"q(MATCH (a)<-[r](b) RETURN a)q",
     R"j(error: unexpected token at line 1, column 15: found '(', expected '-')j"},
    // Parse errors.
    {R"q(MATCH (n) RETURN n SKIP k)q",
     R"j(error: unexpected token at line 1, column 25: found identifier, expected integer)j"},
    {R"q(MATCH (n) RETURN n ORDER n.a)q",
     R"j(error: unexpected token at line 1, column 26: found identifier, expected 'BY')j"},
    {R"q(MATCH (n)q",
     R"j(error: unexpected end of input at line 1, column 9: expected ')')j"},
    {R"q(MATCH (a)-[:A|B]->(b) RETURN a)q",
     R"j(error: 4 parse error(s))j"},
    {R"q(MATCH x (a) RETURN a)q",
     R"j(error: 2 parse error(s))j"},
    {R"q(MATCH (a)-[r]->{1}(b) RETURN a)q",
     R"j(error: 2 parse error(s))j"},
    {R"q(RETURN - -1)q",
     R"j(error: unexpected token at line 1, column 10: found '-', expected expression)j"},
    {R"q(RETURN *)q",
     R"j(error: 2 parse error(s))j"},
    {R"q(RETURN $p)q",
     R"j(error: unexpected token at line 1, column 8: found parameter, expected expression)j"},
    {R"q(RETURN "q")q",
     R"j(error: unexpected token at line 1, column 8: found quoted identifier, expected expression)j"},
    {R"q(RETURN [1])q",
     R"j(error: unexpected token at line 1, column 8: found '[', expected expression)j"},
    {R"q(RETURN CASE WHEN a THEN b END)q",
     R"j(error: unexpected token at line 1, column 8: found 'CASE', expected expression)j"},
    {R"q(RETURN a IS NULL)q",
     R"j(error: unexpected token at line 1, column 10: found 'IS', expected end of statement)j"},
    {R"q(MATCH (n) WHERE)q",
     R"j(error: unexpected end of input at line 1, column 16: expected expression)j"},
    {R"q(FOR IN y RETURN 1)q",
     R"j(error: unexpected token at line 1, column 5: found 'IN', expected identifier)j"},
    {R"q(LET = 1 RETURN 1)q",
     R"j(error: unexpected token at line 1, column 5: found '=', expected identifier)j"},
    {R"q(RETURN a AS "b")q",
     R"j(error: unexpected token at line 1, column 13: found quoted identifier, expected identifier)j"},
    {R"q(RETURN 'é' +)q",
     R"j(error: unexpected end of input at line 1, column 13: expected expression)j"},
};

// The "expected end of statement" rows show how far a statement is read. One optional MATCH, then
// FILTERs, LET, FOR and RETURN are taken in that order, and the first token that fits none of the
// remaining places is reported. In MATCH (n) LET a = 1 FILTER a RETURN n the LET has closed the
// FILTER position, so FILTER is named at column 21. OPTIONAL MATCH (n) RETURN n has nothing that
// can be taken first, so the message points at column 1.
TEST(GqlModel, StatementsLowerToTheirModelOrError) {
  // Rows are independent, as outcome keeps nothing between calls, so they can be added or
  // regrouped without touching this loop. The order in the table serves the reader and has no
  // effect on the result.
  for (const Row& row : kRows) {
    // EXPECT rather than ASSERT lets the run continue after a mismatch, so one run lists every row
    // that a change affects. The statement is streamed because the compared strings alone may not
    // reveal it: several rows share one expected text, for example MATCH (n) RETURN n with and
    // without the final semicolon. Leaving spans out is what lets those two agree, since their
    // lengths differ.
    EXPECT_EQ(outcome(row.text, LpgJsonSpans::Omit), row.expected) << row.text;
  }
}

// Spans: a property entry and a LET binding carry the value's node (with the trivia in front of
// it), a FOR clause its whole node.
TEST(GqlModel, SpansFollowTheSyntaxNodes) {
  // Spans are half-open offsets into the statement, and a node's span starts at the blank before
  // it while a bare token's does not. In LET x = 2 the digit is at offset 40, so the value has
  // [40,41] and the binding [39,41]. The property value 1 has [13,14] and its entry [12,14]. On
  // the left of the filter, n.a starts at 24 but is a node of its own, hence [23,27]; the literal
  // 1 beside it is a token, hence [30,31]. The FOR clause [41,52] likewise includes the blank
  // before FOR.
  EXPECT_EQ(
      outcome("MATCH (n {a: 1}) FILTER n.a > 1 LET x = 2 FOR y IN x RETURN y",
              LpgJsonSpans::Include),
      R"j({"return_clause":{"items":[{"expression":{"kind":"Variable","name":"y","span":[60,61]},"span":[59,61]}],"span":[52,61]},"filters":[{"kind":"Binary","op":"Gt","left":{"kind":"Property","variable":"n","key":"a","span":[23,27]},"right":{"kind":"Integer","value":1,"span":[30,31]},"span":[23,31]}],"let_bindings":[{"name":"x","expression":{"kind":"Integer","value":2,"span":[40,41]},"span":[39,41]}],"match_clause":{"patterns":[{"start":{"variable":"n","properties":[{"key":"a","value":{"kind":"Integer","value":1,"span":[13,14]},"span":[12,14]}],"span":[5,16]},"span":[5,16]}],"span":[0,16]},"for_clause":{"variable":"y","expression":{"kind":"Variable","name":"x","span":[51,52]},"span":[41,52]},"span":[0,61]})j");
}

}  // namespace
}  // namespace zinq::parse_gql
