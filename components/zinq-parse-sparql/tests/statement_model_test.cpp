// Golden tests of parse_sparql: each text's statement printed as text (model_text.hpp), or the
// error text it returns.
#include <zinq/parse_sparql/parse_sparql.hpp>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <zinq/parse_sparql/model/model_text.hpp>
#include <zinq/parse_sparql/parse_sparql_syntax.hpp>

namespace zinq::parse_sparql {
namespace {

// Parses SPARQL texts and compares what comes out, as one line of text, with an expected string.
// The four parameterized suites send their rows through model_of, which folds success and failure
// into one string, so a row can expect a printed statement or an error in the same way. The single
// tests below them look at what a printed line can't show: lowering a tree that no text produces,
// the source spans stored in the model, and whether a copied statement outlives its original. Two
// of them call lower_sparql_syntax on a tree directly, the other two start from text through
// parse_sparql.
std::string model_of(std::string_view text) {
  // The result holds either a statement or an error that is already a string, since it is joined
  // to "error: " as it stands. The lowering function tested further down returns an error object
  // instead, which needs to_string().
  auto statement = parse_sparql(text);
  // The "error: " prefix keeps a refusal from matching a printed statement, so rows that expect
  // one begin with it. Several errors collapse into a count here: "SELECT * { ?s ?p } LIMIT" gives
  // "error: 2 parse error(s)". To see the single errors of such a text, use the syntax tree tests,
  // whose helper joins them with " | ".
  if (!statement) return "error: " + statement.error();
  // Dereferencing is valid only after the check above has ruled out the error case.
  return model::statement_text(*statement);
}

// One row of a table. Both members are views that own nothing, and the test framework keeps the
// rows until the tests run, so they must point at string literals or other storage that lives as
// long as the program. A row built from a temporary std::string would leave dangling views.
struct Golden {
  // The source text after C++ has read its own escapes: "'fix\\n'" in a row hands the parser a
  // backslash and an n, so that decoding the escape is the parser's work and not the compiler's.
  std::string_view text;
  std::string_view model;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Golden. It makes reports show the SPARQL text of a row; without it the framework would fall back
// to dumping the bytes of the struct.
void PrintTo(const Golden& golden, std::ostream* out) { *out << golden.text; }

// Holds no state; it exists to tie the Golden parameter type to the suites. The suites
// instantiated on it need distinct prefixes (QueryForms, Updates, Patterns, Errors). By default a
// test's name ends in the index of its row, so a row inserted in the middle renumbers the ones
// after it.
class StatementModel : public ::testing::TestWithParam<Golden> {};

// The comparison is exact down to the blanks, which matter in these prints. "Ask( where=" keeps a
// blank after the bracket, and Modify prints two blanks before "where" when there is no USING
// clause; with one, the two blanks stand before USING and one before "where". Columns in error
// texts count from 1, and an unexpected end is placed one past the last character: "DROP" has four
// characters and reports column 5.
TEST_P(StatementModel, Prints) { EXPECT_EQ(model_of(GetParam().text), GetParam().model); }

// The prologue, pragmas and query forms.
INSTANTIATE_TEST_SUITE_P(
    QueryForms, StatementModel,
    ::testing::Values(
        Golden{"ASK {}", "Ask( where={})"},
        Golden{"PREFIX a: <urn:a:> PREFIX a: <urn:b:> ASK {}",
               "PREFIX a: <urn:a:> PREFIX a: <urn:b:> Ask( where={})"},
        Golden{"PREFIX : <urn:x:> ASK {}", "PREFIX : <urn:x:> Ask( where={})"},
        Golden{"BASE <urn:x:> BASE <urn:y:> ASK {}", "BASE <urn:y:> Ask( where={})"},
        Golden{"VERSION '1.2' ASK {}", "Ask( where={})"},
        Golden{"VERSION 1.2 ASK {}", "Ask( where={})"},
        Golden{"BRANCH 'dev' SELECT * {}", "Pragma(branch=\"dev\") Select(* where={})"},
        Golden{"EXPLAIN ASOF 'yesterday' ASK {}",
               "Pragma(explain) Pragma(asof=\"yesterday\") Ask( where={})"},
        // Pragmas stand before or after the prologue.
        Golden{"EXPLAIN PREFIX : <urn:x:> ASK {}", "PREFIX : <urn:x:> Pragma(explain) Ask( where={})"},
        Golden{"PREFIX : <urn:x:> EXPLAIN ASK {}", "PREFIX : <urn:x:> Pragma(explain) Ask( where={})"},
        Golden{"COMMIT MESSAGE 'fix\\n' INSERT DATA {}",
               "Pragma(message=\"fix\\n\") InsertData({})"},
        Golden{"COMMIT 'fix' AUTHOR 'me' INSERT DATA {}", "Pragma(commit) InsertData({})"},
        Golden{"COMMIT AUTHOR <urn:me> INSERT DATA {}",
               "Pragma(author=\"<urn:me>\") InsertData({})"},
        Golden{"SELECT DISTINCT ?x {}", "Select(distinct (?x) where={})"},
        Golden{"SELECT (?x AS ?y) ?z {}", "Select(((?x AS ?y) ?z) where={})"},
        Golden{"SELECT ?x { } VALUES ?x { 1 }", "Select((?x) where={Values((?x) (int:1))})"},
        Golden{"SELECT ?x { ?x ?p ?o } VALUES (?x ?y) { (1 UNDEF) }",
               "Select((?x) where={Triples((?x ?p ?o)) Values((?x ?y) (int:1 UNDEF))})"},
        Golden{"SELECT * {} LIMIT 10 OFFSET 5", "Select(* where={} limit=10 offset=5)"},
        Golden{"SELECT * {} OFFSET 5 LIMIT 10", "Select(* where={} limit=10 offset=5)"},
        Golden{"SELECT ?k {} GROUP BY (?a + 1 AS ?k) ?b",
               "Select((?k) where={} group=(((+ ?a int:1) AS ?k) ?b))"},
        Golden{"SELECT * {} LIMIT 18446744073709551616", "Select(* where={})"},
        Golden{"SELECT * {} ORDER BY ?a DESC(?b)", "Select(* where={} order=(?a desc:?b))"},
        Golden{"SELECT ?s (COUNT(*) AS ?n) { ?s ?p ?o } GROUP BY ?s HAVING (COUNT(?o) > 1)",
               "Select((?s (COUNT(*) AS ?n)) where={Triples((?s ?p ?o))} group=(?s) having=((> "
               "COUNT(?o) int:1)))"},
        Golden{"SELECT * FROM <urn:d> FROM NAMED ex:g {}",
               "Select(* FROM <urn:d> FROM NAMED ex:g where={})"},
        Golden{"CONSTRUCT { ?s <urn:p> ?o } WHERE { ?s ?p ?o } LIMIT 3",
               "Construct(Triples((?s <urn:p> ?o))) where={Triples((?s ?p ?o))} limit=3"},
        Golden{"DESCRIBE *", "Describe(*)"},
        Golden{"DESCRIBE <urn:a> ?x WHERE { ?x ?p ?o }",
               "Describe(<urn:a> ?x) where={Triples((?x ?p ?o))}"},
        Golden{"ASK FROM <urn:g> { ?s ?p ?o }", "Ask( FROM <urn:g> where={Triples((?s ?p ?o))})"}));

// Update operations, sequences and branch statements.
INSTANTIATE_TEST_SUITE_P(
    Updates, StatementModel,
    ::testing::Values(
        Golden{"INSERT DATA { <urn:s> <urn:p> 'o' }", "InsertData({Triples((<urn:s> <urn:p> \"o\"))})"},
        Golden{"INSERT DATA { GRAPH <urn:g> { <urn:s> <urn:p> <urn:o> } }",
               "InsertData({Graph(<urn:g> {Triples((<urn:s> <urn:p> <urn:o>))})})"},
        Golden{"INSERT DATA {} ; INSERT DATA {} ;", "InsertData({}) ; InsertData({})"},
        Golden{"PREFIX a: <urn:a:> INSERT DATA {} ; PREFIX b: <urn:b:> DELETE DATA { a:s b:p 1 }",
               "PREFIX a: <urn:a:> PREFIX b: <urn:b:> InsertData({}) ; DeleteData({Triples((a:s "
               "b:p int:1))})"},
        Golden{"INSERT { <urn:s> <urn:p> <urn:o> } WHERE {}",
               "Modify(insert={Triples((<urn:s> <urn:p> <urn:o>))}  where={})"},
        Golden{"DELETE { ?s ?p ?o } INSERT { ?s ?p 1 } WHERE { ?s ?p ?o }",
               "Modify(delete={Triples((?s ?p ?o))} insert={Triples((?s ?p int:1))}  "
               "where={Triples((?s ?p ?o))})"},
        Golden{"WITH <urn:g> DELETE { ?s ?p ?o } USING <urn:u> USING NAMED <urn:n> WHERE { ?s ?p ?o }",
               "Modify(with=<urn:g> delete={Triples((?s ?p ?o))}  USING <urn:u> USING NAMED "
               "<urn:n> where={Triples((?s ?p ?o))})"},
        Golden{"LOAD <urn:doc> INTO GRAPH <urn:g>", "Load(<urn:doc> into=<urn:g>)"},
        Golden{"LOAD SILENT <urn:doc>", "Load(silent <urn:doc>)"},
        Golden{"DROP SILENT ALL", "Drop(silent ALL)"},
        Golden{"CLEAR DEFAULT", "Clear(DEFAULT)"},
        Golden{"CLEAR NAMED", "Clear(NAMED)"},
        Golden{"CREATE GRAPH <urn:g>", "Create(<urn:g>)"},
        Golden{"ADD <urn:a> TO <urn:b>", "Add(<urn:a> to <urn:b>)"},
        Golden{"MOVE GRAPH <urn:a> TO DEFAULT", "Move(<urn:a> to DEFAULT)"},
        Golden{"COPY DEFAULT TO GRAPH <urn:b>", "Copy(DEFAULT to <urn:b>)"},
        Golden{"CREATE BRANCH 'feature' FROM 'main'", "CreateBranch(\"feature\" from=\"main\")"},
        Golden{"DROP BRANCH 'feature'", "DropBranch(\"feature\")"},
        Golden{"DROP SILENT BRANCH 'x'", "DropBranch(silent \"x\")"}));

// Patterns, triples, terms, paths and expressions.
INSTANTIATE_TEST_SUITE_P(
    Patterns, StatementModel,
    ::testing::Values(
        Golden{"ASK { ?s ?p ?o . ?s :q/:r ?x . ?x :t ?y }",
               "Ask( where={Triples((?s ?p ?o) (?x :t ?y)) Path(?s Seq(:q :r) ?x)})"},
        Golden{"ASK { ?s :p ?a, ?b ; :q ?c }",
               "Ask( where={Triples((?s :p ?a) (?s :p ?b) (?s :q ?c))})"},
        Golden{"ASK { { ?s :p ?o } UNION { ?s :q ?o } UNION { ?s :r ?o } }",
               "Ask( where={Union({Triples((?s :p ?o))} {Triples((?s :q ?o))} {Triples((?s :r "
               "?o))})})"},
        Golden{"ASK { ?s :p [ :q ?o ; :r [] ] }",
               "Ask( where={Triples(([1] :q ?o) ([1] :r [2]) (?s :p [1]))})"},
        Golden{"ASK { [ :q ?o ] . [] :p [] }",
               "Ask( where={Triples(([1] :q ?o) ([2] :p [3]))})"},
        Golden{"ASK { ?s :p ?o {| :source ?src ; :at 1 |} }",
               "Ask( where={Triples((?s :p ?o) (<<?s :p ?o>> :source ?src) (<<?s :p ?o>> :at "
               "int:1))})"},
        Golden{"ASK { << ?s ?p << ?a ?b ?c >> >> :q 'x'@en-GB }",
               "Ask( where={Triples((<<?s ?p <<?a ?b ?c>>>> :q \"x\"@en-GB))})"},
        Golden{"ASK { ?s :p \"a\\nb\\u00e9\\\"\", '''x'y''', \"1\"^^xsd:int, 1e0, 007, 1.5, TRUE, "
               "false, _:b1 }",
               "Ask( where={Triples((?s :p \"a\\nb\xc3\xa9\\\"\") (?s :p \"x'y\") (?s :p "
               "\"1\"^^xsd:int) (?s :p dbl:1e0) (?s :p int:007) (?s :p dec:1.5) (?s :p true) (?s "
               ":p false) (?s :p _:b1))})"},
        Golden{"ASK { ?s ex:a\\.b ex:c:d . $x a <> }",
               "Ask( where={Triples((?s ex:a.b ex:c:d) (?x a <>))})"},
        Golden{"ASK { ?s <urn:\\u00e9> ?o }", "Ask( where={Triples((?s <urn:\xc3\xa9> ?o))})"},
        Golden{"ASK { ?s :p/:q|:r ?o . ?s ^:p/!:q ?o . ?s (:p/:q)* ?o }",
               "Ask( where={Path(?s Alt(Seq(:p :q) :r) ?o) Path(?s Seq(Inv(:p) Not(:q)) ?o) "
               "Path(?s Star(Seq(:p :q)) ?o)})"},
        Golden{"ASK { ?s !(:p|^:q|a) ?o . ?s a/rdfs:sub* ?o . ?s :a|:b|:c ?o . ?s <urn:p>+/:q? ?o }",
               "Ask( where={Path(?s Not(:p ^:q <http://www.w3.org/1999/02/22-rdf-syntax-ns#type>) "
               "?o) Path(?s Seq(<http://www.w3.org/1999/02/22-rdf-syntax-ns#type> Star(rdfs:sub)) "
               "?o) Path(?s Alt(:a Alt(:b :c)) ?o) Path(?s Seq(Plus(<urn:p>) Opt(:q)) ?o)})"},
        Golden{"ASK { ?s !^:p ?o . ?s !(^:p) ?o . ?s !( :a | ^ :b | ^a ) ?o }",
               "Ask( where={Path(?s Not(^:p) ?o) Path(?s Not(^:p) ?o) Path(?s Not(:a ^:b "
               "^<http://www.w3.org/1999/02/22-rdf-syntax-ns#type>) ?o)})"},
        Golden{"ASK { FILTER(1 + 2 * 3 > -?x && !BOUND(?x) || isIRI(?x)) }",
               "Ask( where={Filter((|| (&& (> (+ int:1 (* int:2 int:3)) (- ?x)) (! fn4(?x))) "
               "fn44(?x)))})"},
        Golden{"ASK { FILTER(?x NOT IN (1, 2) && ?y IN () && NOT EXISTS { ?s ?p ?o } && (?z)) }",
               "Ask( where={Filter((&& (&& (&& (?x NOT IN (int:1, int:2)) (?y IN ())) NOT "
               "EXISTS{Triples((?s ?p ?o))}) ?z))})"},
        Golden{"SELECT (GROUP_CONCAT(DISTINCT ?x ; SEPARATOR = \", \") AS ?g) (NOW() AS ?n) {}",
               "Select(((GROUP_CONCAT(DISTINCT ?x SEPARATOR=\", \") AS ?g) (fn31() AS ?n)) "
               "where={})"},
        Golden{"ASK { OPTIONAL { ?s ?p ?o } MINUS { ?s ?p 1 } LATERAL { } BIND(?a + 1 AS ?y) "
               "GRAPH ?g { } SERVICE silent <urn:e> { } SERVICE <urn:e> { } }",
               "Ask( where={Optional({Triples((?s ?p ?o))}) Minus({Triples((?s ?p int:1))}) "
               "Lateral({}) Bind((+ ?a int:1) AS ?y) Graph(?g {}) Service(silent <urn:e> {}) "
               "Service(<urn:e> {})})"},
        Golden{"ASK { BRANCH 'dev' { } HISTORY 'main' { } DELTA FROM 'a' TO 'b' { } DELTA TO 'b' "
               "{ } DELTA { } }",
               "Ask( where={Branch(\"dev\" {}) History(\"main\" {}) Delta(\"a\" \"b\" {}) "
               "Delta(\"\" \"b\" {}) Delta(\"\" \"\" {})})"},
        Golden{"ASK { { SELECT ?x { ?x ?p ?o } } { } VALUES ?x { <urn:a> } }",
               "Ask( where={{Select((?x) where={Triples((?x ?p ?o))})} {} Values((?x) (<urn:a>))})"}));

// What is refused, and the error texts.
INSTANTIATE_TEST_SUITE_P(
    Errors, StatementModel,
    ::testing::Values(
        Golden{"", "error: unexpected end of input at line 1, column 1: expected query or update "
                   "keyword"},
        Golden{"OPTIONAL {}", "error: unexpected token at line 1, column 1: found 'OPTIONAL', "
                              "expected query or update keyword"},
        Golden{"PREFIX ex: <urn:x:>", "error: unexpected end of input at line 1, column 20: "
                                      "expected query or update keyword"},
        Golden{"ASK {} %", "error: unexpected character at line 1, column 8"},
        Golden{"SELECT * { ?s ?p } LIMIT", "error: 2 parse error(s)"},
        Golden{"ASK {} LIMIT 1", "error: unexpected token at line 1, column 8: found 'LIMIT', "
                                 "expected end of input"},
        Golden{"ASK", "error: unexpected end of input at line 1, column 4: expected WHERE clause "
                      "or '{'"},
        Golden{"JSON { \"a\": ?x } WHERE { ?x ?p ?o }",
               "error: unexpected token at line 0, column 0: found JSON query, expected SELECT, "
               "CONSTRUCT, DESCRIBE or ASK query (JSON queries are not supported)"},
        Golden{"CONSTRUCT WHERE { ?s ?p ?o }",
               "Construct(Triples((?s ?p ?o))) where={Triples((?s ?p ?o))}"},
        // DELETE WHERE: the pattern is the delete template, so it holds what a template may.
        Golden{"DELETE WHERE { ?s ?p ?o }",
               "Modify(delete={Triples((?s ?p ?o))}  where={Triples((?s ?p ?o))})"},
        Golden{"DELETE WHERE { GRAPH ?g { ?s <urn:p> ?o } }",
               "Modify(delete={Graph(?g {Triples((?s <urn:p> ?o))})}  "
               "where={Graph(?g {Triples((?s <urn:p> ?o))})})"},
        Golden{"DELETE WHERE { _:b ?p ?o }",
               "error: unexpected token at line 0, column 0: found blank node, expected triples "
               "without blank nodes in a DELETE template"},
        Golden{"DELETE WHERE { ?s ?p ?o FILTER(?o) }",
               "error: unexpected token at line 0, column 0: found pattern, expected triples "
               "without blank nodes in a DELETE template"},
        Golden{"DELETE WHERE { OPTIONAL { ?s ?p ?o } }",
               "error: unexpected token at line 0, column 0: found pattern, expected triples "
               "without blank nodes in a DELETE template"},
        Golden{"DELETE WHERE { ?s ?p ?o } INSERT { ?s ?p 1 }",
               "error: unexpected token at line 1, column 27: found 'INSERT', expected end of "
               "input"},
        Golden{"WITH <urn:g> DELETE WHERE { ?s ?p ?o }",
               "error: unexpected token at line 1, column 21: found 'WHERE', expected '{'"},
        Golden{"DELETE WHERE", "error: unexpected end of input at line 1, column 13: expected '{'"},
        Golden{"MERGE BRANCH 'x'", "error: unexpected token at line 1, column 1: found 'MERGE', "
                                   "expected query or update keyword"},
        Golden{"COMMIT MESSAGE 'fix' AUTHOR 'me' INSERT DATA {}",
               "error: unexpected token at line 1, column 22: found 'AUTHOR', expected query or "
               "update keyword"},
        // A destructive operation never falls back to the default graph.
        Golden{"DROP", "error: unexpected end of input at line 1, column 5: expected GRAPH, "
                       "DEFAULT, NAMED or ALL"},
        Golden{"CLEAR GRAPH ?g", "error: unexpected token at line 1, column 13: found variable, "
                                 "expected IRI"},
        Golden{"MOVE <urn:a> <urn:b>", "error: unexpected token at line 1, column 14: found IRI, "
                                       "expected 'TO'"},
        Golden{"COPY <urn:a> TO", "error: unexpected end of input at line 1, column 16: expected "
                                  "IRI, GRAPH or DEFAULT"},
        Golden{"DELETE {} USING <urn:g>", "error: unexpected end of input at line 1, column 24: "
                                          "expected 'WHERE'"},
        Golden{"INSERT DATA {} ; ; INSERT DATA {}",
               "error: unexpected token at line 1, column 18: found ';', expected end of input"},
        Golden{"CREATE BRANCH", "error: unexpected end of input at line 1, column 14: expected "
                                "branch name"},
        Golden{"ASK { ?s ?p \"\\uD800\" }",
               "error: unexpected token at line 0, column 0: found invalid escape sequence in "
               "string, expected string"},
        Golden{"ASK { ?s :p ?o {| :q ?v |} . ?s :p/:q ?o {| :r 1 |} }",
               "error: unexpected token at line 0, column 0: found annotation, expected a triple "
               "whose predicate is not a path"},
        Golden{"ASK { FILTER(<< ?s ?p [ :q 1 ] >>) }",
               "error: unexpected token at line 0, column 0: found blank node property list, "
               "expected term (property lists stand only in triples)"}));

// Lowering accepts a tree only from its Root node. Passing a subtree, even of a kind that is valid
// below Root, has to come back as an error and not as a statement.
TEST(LowerSparqlSyntax, RefusesARootOfAnotherKind) {
  // SelectQuery is a kind the parser places directly under Root, so the node is refused for where
  // it stands and not for being unknown. Its optional member is empty, both offsets are zero and
  // it has no children.
  const SyntaxNode select{SparqlSyntaxKind::SelectQuery, std::nullopt, 0, 0, {}};
  // Called directly because parse_sparql takes a text and builds the tree itself, which leaves no
  // way to hand it this node.
  const auto lowered = lower_sparql_syntax(select);
  // Stops the test here if lowering succeeds, since the next step reads an error that would not
  // exist.
  ASSERT_FALSE(lowered);
  EXPECT_EQ(lowered.error().to_string(),
            "unexpected token at line 1, column 1: found SelectQuery, expected Root node");
}

// Makes a tree with declarations but no statement by parsing a complete text and then cutting off
// its last child. Lowering must keep the prefix, fill in a SELECT body and give that body a span.
TEST(LowerSparqlSyntax, APrologueAloneGivesTheDefaultBody) {
  // The parser refuses such a text; a tree built without a statement lowers to SELECT *.
  auto root = parse_sparql_syntax("PREFIX ex: <urn:x:> ASK {}");
  // The tree has to exist before it is edited: pop_back needs a non-empty child list, and a
  // successful parse of this text supplies the prefix declaration and the ASK query.
  ASSERT_TRUE(root);
  // The text ends with the closing brace of the query, so the last child is the AskQuery node.
  // Only the child list changes; root->end keeps the value the parser gave it, which the span
  // check at the end relies on.
  root->children.pop_back();
  // Takes the edited tree, not the text, so the parser has no chance to refuse the missing
  // statement.
  const auto lowered = lower_sparql_syntax(*root);
  // Needed before the dereferences below; a failed lowering would have no body to look at.
  ASSERT_TRUE(lowered);
  // The default body has no pattern at all. It prints "Select(*)", where the text "SELECT * {}"
  // would print "Select(* where={})" with an empty group.
  EXPECT_EQ(model::statement_text(*lowered), "PREFIX ex: <urn:x:> Select(*)");
  // The body is a variant, and std::get throws if it holds another alternative, so a body of the
  // wrong kind fails the test here and not at a misread span.
  const auto& body = std::get<model::SelectQuery>(lowered->body);
  // With no statement node to take a range from, the default body spans the whole root. It
  // therefore starts at 0, although the prefix declaration occupies that part of the text.
  EXPECT_EQ(body.span.start, 0u);
  // Compared with root->end and not with a written number, so the check follows the tree even if
  // the text above is changed.
  EXPECT_EQ(body.span.end, root->end);
}

// Pins down where a node's source range begins: at the end of what precedes it, not at its own
// first token. Code that cuts a statement out of the text by its span gets the blanks in front of
// it too.
TEST(LowerSparqlSyntax, SpansIncludeTheTriviaInFront) {
  // The line break and two blanks between the declaration and ASK are the point of this text: they
  // separate the end of one node (18) from the first letter of the next (21).
  const auto statement = parse_sparql("PREFIX p: <urn:p:>\n  ASK { ?s ?p ?o }");
  // The span checks below read through the statement, so a parse error has to end the test first.
  ASSERT_TRUE(statement);
  // Nothing stands before the first declaration, so its range starts at the beginning of the text.
  EXPECT_EQ(statement->prefixes.front().span.start, 0u);
  // Ends are exclusive: "PREFIX p: <urn:p:>" takes the 18 characters at offsets 0 to 17.
  EXPECT_EQ(statement->prefixes.front().span.end, 18u);
  // A reference into the statement's variant, valid as long as the statement is neither destroyed
  // nor assigned another body.
  const auto& ask = std::get<model::AskQuery>(statement->body);
  // 18 is the offset of the line break; the A of ASK is at 21. The range thus begins exactly where
  // the declaration's ended, with no gap between them.
  EXPECT_EQ(ask.span.start, 18u);
  // The query text is 16 characters long and starts at 21, and 21 + 16 = 37, the length of the
  // whole text.
  EXPECT_EQ(ask.span.end, 37u);
}

// Copies a statement, wipes the original and prints the copy. If the copy still pointed into nodes
// owned by the original, the print would show changed content or read freed memory.
TEST(LowerSparqlSyntax, ModelValuesCopyDeep) {
  // The filter nests a triple term in a triple term and an addition in a comparison, so both terms
  // and expressions that contain others of their own kind have to be copied.
  auto statement = parse_sparql("ASK { FILTER(<< ?a ?b << ?c ?d ?e >> >> = ?x + 1) }");
  // Both the copy and the reset dereference the result, so it must hold a statement.
  ASSERT_TRUE(statement);
  // The copy must be taken before the reset on the next line, which replaces the original's
  // content with a default statement.
  const model::SparqlStatement copy = *statement;
  *statement = model::SparqlStatement{};
  // Expects the full text, inner triple term included. The sum is the right operand of "=",
  // because "+" binds more tightly than the comparison.
  EXPECT_EQ(model::statement_text(copy),
            "Ask( where={Filter((= <<?a ?b <<?c ?d ?e>>>> (+ ?x int:1)))})");
}

}  // namespace
}  // namespace zinq::parse_sparql
