// The productions' edge cases as tables: each input with its tree printed as nested kinds (trivia
// left out), or with the display texts of the errors it records.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "syntax_test_util.hpp"

namespace zinq::parse_sparql::syntax_tree_test {
namespace {

using test_util::expression_text;
using test_util::group_text;
using test_util::parse_to_text;
using test_util::path_text;

// Runs tables of inputs through the parser and compares the printed tree or errors with an
// expected string. run_cases does the work and takes the function that shows an input:
// parse_to_text for whole texts, or group_text, expression_text and path_text, which wrap a
// fragment in a SELECT query and strip the fixed outer print again. Small helpers build the longer
// expected strings. Errors are not stripped, so their columns count from the start of the wrapped
// query and not of the fragment.
struct Case {
  // For the wrapping functions this is a fragment. Its first character lands at column 11 in
  // group_text (after "SELECT * {"), 18 in expression_text (after "SELECT * {FILTER(") and 14 in
  // path_text (after "SELECT * {?s ").
  std::string input;
  // Owned strings and not views, because many rows join the results of helpers at run time. A
  // value ending in " | ..." asks run_cases for a match on the first errors only.
  std::string expected;
};

// The name includes its question mark, since the tree prints the token as written: var("?x") gives
// "Variable(?x)".
std::string var(const std::string& name) { return "Variable(" + name + ")"; }

// A triple of three variables, as the tree prints it.
std::string triple(const std::string& s, const std::string& p, const std::string& o) {
  // Subject and object are wrapped in nodes of their own, while the predicate stands directly in
  // PredicateObject. All three arguments are passed through var, so this fits only triples made of
  // variables; rows with other terms spell out their tree.
  return "TriplePattern(Subject(" + var(s) + ") PredicateObjectList(PredicateObject(" + var(p) +
         " ObjectList(" + var(o) + "))))";
}
// A block of exactly one triple with no "." after it. The dot is printed inside BasicGraphPattern,
// so rows that contain one have to combine triple() with the dot themselves.
std::string bgp(const std::string& s, const std::string& p, const std::string& o) {
  return "BasicGraphPattern(" + triple(s, p, o) + ")";
}
// Meant for a non-empty content. An empty group prints as "GroupGraphPattern({ })" with a single
// blank, whereas an empty argument here would produce two, so rows with empty groups write them
// out.
std::string group(const std::string& inner) { return "GroupGraphPattern({ " + inner + " })"; }

// "unexpected token at line 1, column N: found F, expected E".
std::string found(int column, const std::string& what, const std::string& expected) {
  // The line is fixed at 1, so this suits only errors on the first line of the query. Quotes are
  // up to the caller: keywords and punctuation are passed as "'LIMIT'", token classes such as
  // "variable" without quotes.
  return "unexpected token at line 1, column " + std::to_string(column) + ": found " + what +
         ", expected " + expected;
}

// An expectation ending in " | ..." names the first errors only: the errors that follow them
// (the enclosing group reporting the tokens left unread) are not part of the case.
void run_cases(const std::vector<Case>& cases, std::string (*show)(std::string_view)) {
  // The leading separator is part of the marker, so cutting the marker off leaves a complete error
  // text without a trailing " | ".
  constexpr std::string_view kMore = " | ...";
  // A plain loop in one test, not a parameterized suite: a row has no test name of its own and is
  // identified by the input in its failure message.
  for (const Case& c : cases) {
    // Not const, because the tail of the error list may be replaced below. show is a plain
    // function pointer, which the helpers fit since they are free functions with this exact
    // signature.
    std::string actual = show(c.input);
    // Rows without the marker skip this block and must match in full, down to the last recorded
    // error.
    if (c.expected.ends_with(kMore)) {
      // The errors the row does name. For "error: A | ..." this is "error: A".
      const std::string head = c.expected.substr(0, c.expected.size() - kMore.size());
      // With the head "error: A", an actual "error: A | B | C" is shortened to "error: A | ..."
      // and then equals the expectation. An actual "error: A" alone is left as it is and fails, so
      // the marker demands at least one further error. When the first errors differ, nothing is
      // shortened and the failure shows the whole list.
      if (actual.starts_with(head + " | ")) actual = head + std::string(kMore);
    }
    // EXPECT and not ASSERT, so one bad row does not hide the rows after it. The input is added to
    // the message because the expected text alone often doesn't reveal which row it belongs to.
    EXPECT_EQ(actual, c.expected) << "input: " << c.input;
  }
}

// Covers what may start a text and what may follow its statement. After a faulty declaration the
// parser goes on at the same token, which is then reported a second time: in "PREFIX <urn:x:>
// SELECT * {}" the IRI at column 8 is first not a namespace and then not a statement keyword.
// Comments count toward positions, so "# note", six characters long, ends at column 7. Repeated
// prefixes are kept as separate nodes and not rejected.
TEST(SyntaxTree, StatementAndPrologue) {
  // The tree of "SELECT * {}" without the WHERE keyword. A query that writes WHERE prints that
  // word inside WhereClause, so this constant doesn't fit there.
  const std::string empty_select =
      "SelectQuery(SelectClause(SELECT *) WhereClause(GroupGraphPattern({ })))";
  // These rows are whole texts, so a column can be counted in the row itself: in "SELECT * {}
  // LIMIT 5 LIMIT 10" the first 20 characters are used up and the second LIMIT is at 21. Trailing
  // text is reported as a missing end of input, whether it is a repeated clause, a ";" or a stray
  // brace.
  run_cases(
      {
          {"",
           "error: unexpected end of input at line 1, column 1: expected query or update "
           "keyword"},
          {"# note",
           "error: unexpected end of input at line 1, column 7: expected query or "
           "update keyword"},
          {"OPTIONAL {}", "error: " + found(1, "'OPTIONAL'", "query or update keyword")},
          {"PREFIX ex: <urn:x:> OPTIONAL",
           "error: " + found(21, "'OPTIONAL'", "query or update keyword")},
          {"PREFIX <urn:x:> SELECT * {}", "error: " + found(8, "IRI", "prefix namespace") + " | " +
                                              found(8, "IRI", "query or update keyword")},
          {"PREFIX ex:a <urn:x:> SELECT * {}",
           "error: " + found(8, "prefixed name", "prefix namespace") + " | " +
               found(8, "prefixed name", "query or update keyword")},
          {"PREFIX ex: ex:b SELECT * {}",
           "error: " + found(12, "prefixed name", "IRI") + " | " +
               found(12, "prefixed name", "query or update keyword")},
          {"PREFIX ex: <urn:x:> PREFIX ex: <urn:y:> BASE <urn:b> SELECT * {}",
           "Root(PrefixDecl(PREFIX ex: <urn:x:>) PrefixDecl(PREFIX ex: <urn:y:>) "
           "BaseDecl(BASE <urn:b>) " +
               empty_select + ")"},
          {"SELECT * {}", "Root(" + empty_select + ")"},
          // A text holds one statement, and nothing may follow it.
          {"SELECT * {} }", "error: " + found(13, "'}'", "end of input")},
          {"SELECT * {} LIMIT 5 LIMIT 10", "error: " + found(21, "'LIMIT'", "end of input")},
          {"SELECT * {} OFFSET 5 LIMIT 10 OFFSET 1",
           "error: " + found(31, "'OFFSET'", "end of input")},
          // LIMIT and OFFSET come in either order, each at most once.
          {"SELECT * {} OFFSET 5 LIMIT 10",
           "Root(SelectQuery(SelectClause(SELECT *) WhereClause(GroupGraphPattern({ })) "
           "OffsetClause(OFFSET 5) LimitClause(LIMIT 10)))"},
          {"SELECT * {} LIMIT 1 LIMIT 2", "error: " + found(21, "'LIMIT'", "end of input")},
          {"SELECT * {} OFFSET 1 LIMIT 2 OFFSET 3",
           "error: " + found(30, "'OFFSET'", "end of input")},
          {"SELECT * {} ; SELECT * {}", "error: " + found(13, "';'", "end of input")},
          {"SELECT * {} # trailing comment\n", "Root(" + empty_select + ")"},
          // A character no token matches fails the parse wherever it stands.
          {"SELECT * {} ~", "error: unexpected character at line 1, column 13"},
      },
      parse_to_text);
}

// Covers the SELECT list and the clauses after the pattern. How a condition starts decides how far
// it reaches. "HAVING ?n > 1" starts with a variable and takes in the whole comparison, but
// "HAVING COUNT(?x) > 1" ends after the call, so the ">" at column 30 is left over; in brackets
// the same comparison is accepted. Likewise a bracketed GROUP BY item becomes a SelectVar when it
// has AS and a ParenExpr when it doesn't.
TEST(SyntaxTree, SelectAndModifiers) {
  // Missing parts are reported at the token found in their place. That holds in a nested query
  // too: in "SELECT * { { SELECT * {} LIMIT } }" the brace at column 32 stands where the integer
  // should be. A list that ends too early surfaces as a missing pattern, as in "SELECT ?x,?y",
  // where the comma at column 10 is met while WHERE or "{" is expected.
  run_cases(
      {
          {"SELECT * WHERE { }",
           "Root(SelectQuery(SelectClause(SELECT *) WhereClause(WHERE GroupGraphPattern({ }))))"},
          {"SELECT DISTINCT ?x (?y + 1 AS ?z) { }",
           "Root(SelectQuery(SelectClause(SELECT DISTINCT SelectVar(?x) SelectVar(( "
           "BinaryExpr(Variable(?y) + IntegerLiteral(1)) AS ?z ))) "
           "WhereClause(GroupGraphPattern({ }))))"},
          {"SELECT REDUCED (COUNT(*) AS ?n) {}",
           "Root(SelectQuery(SelectClause(SELECT REDUCED SelectVar(( Aggregate(COUNT ( * )) AS "
           "?n ))) WhereClause(GroupGraphPattern({ }))))"},
          {"SELECT (?y ?z) { }", "error: " + found(12, "variable", "'AS'")},
          {"SELECT (?y AS) { }", "error: " + found(14, "')'", "variable")},
          {"SELECT (?y AS ?z { }", "error: " + found(18, "'{'", "')'")},
          {"SELECT ( AS ?z) { }", "error: " + found(10, "'AS'", "expression")},
          {"SELECT WHERE { }", "error: " + found(8, "'WHERE'", "variable or '*' after SELECT")},
          {"SELECT ?x,?y WHERE { }", "error: " + found(10, "','", "WHERE clause or '{'")},
          {"SELECT ?x",
           "error: unexpected end of input at line 1, column 10: expected WHERE "
           "clause or '{'"},
          {"SELECT * ?x WHERE { }", "error: " + found(10, "variable", "WHERE clause or '{'")},
          {"SELECT * FROM <g> FROM NAMED ex:h {}",
           "Root(SelectQuery(SelectClause(SELECT *) DatasetClause(FROM IriRef(<g>)) "
           "DatasetClause(FROM NAMED PrefixedName(ex:h)) WhereClause(GroupGraphPattern({ }))))"},
          {"SELECT * FROM NAMED {}", "error: " + found(21, "'{'", "IRI")},
          {"SELECT ?x WHERE { } ORDER BY DESC(?x) ?y LIMIT 10 OFFSET 5",
           "Root(SelectQuery(SelectClause(SELECT SelectVar(?x)) WhereClause(WHERE "
           "GroupGraphPattern({ })) OrderClause(ORDER BY OrderCondition(DESC ( Variable(?x) )) "
           "OrderCondition(Variable(?y))) LimitClause(LIMIT 10) OffsetClause(OFFSET 5)))"},
          {"SELECT * {} ORDER BY (?x) ASC(?y)",
           "Root(SelectQuery(SelectClause(SELECT *) WhereClause(GroupGraphPattern({ })) "
           "OrderClause(ORDER BY OrderCondition(ParenExpr(( Variable(?x) ))) "
           "OrderCondition(ASC ( Variable(?y) )))))"},
          // ASC and DESC without brackets would lose the direction.
          {"SELECT * {} ORDER BY DESC ?x", "error: " + found(27, "variable", "'('")},
          // A built-in call is a condition of its own; it does not continue into an expression.
          {"SELECT * {} ORDER BY STR(?x)",
           "Root(SelectQuery(SelectClause(SELECT *) WhereClause(GroupGraphPattern({ })) "
           "OrderClause(ORDER BY OrderCondition(FunctionCall(STR ( Variable(?x) ))))))"},
          {"SELECT ?g {} GROUP BY ?g HAVING (SUM(?v) > 10)",
           "Root(SelectQuery(SelectClause(SELECT SelectVar(?g)) WhereClause(GroupGraphPattern({ "
           "})) GroupClause(GROUP BY Variable(?g)) HavingClause(HAVING ParenExpr(( "
           "BinaryExpr(Aggregate(SUM ( Variable(?v) )) > IntegerLiteral(10)) )))))"},
          {"SELECT * {} GROUP BY ?a ?b HAVING ?n > 1",
           "Root(SelectQuery(SelectClause(SELECT *) WhereClause(GroupGraphPattern({ })) "
           "GroupClause(GROUP BY Variable(?a) Variable(?b)) HavingClause(HAVING "
           "BinaryExpr(Variable(?n) > IntegerLiteral(1)))))"},
          {"SELECT * {} GROUP BY ?a + ?b",
           "Root(SelectQuery(SelectClause(SELECT *) WhereClause(GroupGraphPattern({ })) "
           "GroupClause(GROUP BY BinaryExpr(Variable(?a) + Variable(?b)))))"},
          {"SELECT * {} GROUP BY (?a AS ?b) (?c) STR(?d)",
           "Root(SelectQuery(SelectClause(SELECT *) WhereClause(GroupGraphPattern({ })) "
           "GroupClause(GROUP BY SelectVar(( Variable(?a) AS ?b )) ParenExpr(( Variable(?c) )) "
           "FunctionCall(STR ( Variable(?d) )))))"},
          {"SELECT * {} GROUP BY (?a AS 1)", "error: " + found(29, "integer", "variable")},
          {"SELECT * {} GROUP BY",
           "error: unexpected end of input at line 1, column 21: "
           "expected GROUP BY condition"},
          {"SELECT * {} HAVING COUNT(?x) > 1", "error: " + found(30, "'>'", "end of input")},
          {"SELECT * {} LIMIT ?n", "error: " + found(19, "variable", "integer")},
          {"SELECT * { { SELECT * {} LIMIT } }", "error: " + found(32, "'}'", "integer")},
          {"SELECT * {} VALUES (?x ?y) { (1 2) (UNDEF 'a') }",
           "Root(SelectQuery(SelectClause(SELECT *) WhereClause(GroupGraphPattern({ })) "
           "ValuesPattern(VALUES ( ?x ?y ) { ValuesDataRow(( 1 2 )) ValuesDataRow(( UNDEF "
           "StringLiteral('a') )) })))"},
      },
      parse_to_text);
}

// Covers the elements of a group and how they are told apart. UNION takes the element before it as
// its left side, which may be a braced group or a block of triples, and a chain of UNIONs stays in
// one UnionPattern. Triples around a FILTER form two separate blocks. A "." after OPTIONAL, MINUS
// or LATERAL belongs to the group and not to a triples block.
TEST(SyntaxTree, GroupGraphPatterns) {
  // The bare triple, without its BasicGraphPattern, for rows in which a "." follows it inside the
  // block; bgp() would close the block too early.
  const std::string t = triple("?s", "?p", "?o");
  // Columns are 11 plus the offset in the fragment: in " FILTER () " the closing bracket is at
  // offset 9 and is reported at 20. After a failed element the group reads on from the same token,
  // so one mistake can yield several errors. With "DELTA TO 'b' FROM 'a' { }", FROM at column 25
  // is reported twice and 'a' at 30 once, while the braces that remain read as an ordinary group.
  run_cases(
      {
          {" ?s ?p ?o . ?a ?b ?c . ",
           "BasicGraphPattern(" + t + " . " + triple("?a", "?b", "?c") + " .)"},
          {" ?s ?p ?o FILTER(?o > 1) ?a ?b ?c ",
           bgp("?s", "?p", "?o") +
               " FilterPattern(FILTER ( BinaryExpr(Variable(?o) > "
               "IntegerLiteral(1)) )) " +
               bgp("?a", "?b", "?c")},
          {" { ?a ?b ?c } UNION { ?d ?e ?f } UNION { ?g ?h ?i } ",
           "UnionPattern(" + group(bgp("?a", "?b", "?c")) + " UNION " +
               group(bgp("?d", "?e", "?f")) + " UNION " + group(bgp("?g", "?h", "?i")) + ")"},
          {" ?s ?p ?o UNION { ?a ?b ?c } ", "UnionPattern(" + bgp("?s", "?p", "?o") + " UNION " +
                                                group(bgp("?a", "?b", "?c")) + ")"},
          // A stray UNION would silently turn a union into a join.
          {" OPTIONAL { ?a ?b ?c } UNION { ?d ?e ?f } ",
           "error: " + found(34, "'UNION'", "triple pattern or keyword")},
          // Triples are joined by ".": without it the second would read as a new pattern.
          {" ?s ?p ?o ?a ?b ?c ", "error: " + found(21, "variable", "'.'")},
          {" ?s ?p ?o . SELECT * { ?x ?y ?z } ",
           "BasicGraphPattern(" + t +
               " .) SubSelect(SelectQuery(SelectClause(SELECT *) "
               "WhereClause(" +
               group(bgp("?x", "?y", "?z")) + ")))"},
          {" { SELECT ?x FROM <g> { ?x ?p ?o } VALUES ?x { 1 } } ",
           group("SubSelect(SelectQuery(SelectClause(SELECT SelectVar(?x)) DatasetClause(FROM "
                 "IriRef(<g>)) WhereClause(" +
                 group(bgp("?x", "?p", "?o")) +
                 ") ValuesPattern(VALUES ?x { ValuesDataRow(1) })))")},
          {" FILTER ?x > 3 ", "FilterPattern(FILTER BinaryExpr(Variable(?x) > IntegerLiteral(3)))"},
          {" FILTER () ", "error: " + found(20, "')'", "expression")},
          {" FILTER (?x ", "error: " + found(23, "'}'", "')'")},
          {" OPTIONAL { ?s ?p ?o } MINUS { } LATERAL { } . ",
           "OptionalPattern(OPTIONAL " + group(bgp("?s", "?p", "?o")) +
               ") MinusPattern(MINUS GroupGraphPattern({ })) LateralPattern(LATERAL "
               "GroupGraphPattern({ })) ."},
          {" GRAPH 'g' { } ", "GraphPattern(GRAPH StringLiteral('g') GroupGraphPattern({ }))"},
          {" GRAPH { } ", "error: " + found(18, "'{'", "graph name")},
          {" SERVICE SILENT <e> { } ",
           "ServicePattern(SERVICE SILENT IriRef(<e>) GroupGraphPattern({ }))"},
          {" BRANCH 'dev' { } BRANCH { } HISTORY 'main' { } ",
           "BranchPattern(BRANCH 'dev' GroupGraphPattern({ })) BranchPattern(BRANCH "
           "GroupGraphPattern({ })) HistoryPattern(HISTORY 'main' GroupGraphPattern({ }))"},
          {" BRANCH '''dev''' { } ",
           "error: " + found(19, "long string literal", "'{'") + " | " +
               found(19, "long string literal", "triple pattern or keyword")},
          {" DELTA FROM 'a' TO 'b' { } DELTA TO 'b' { } DELTA { } ",
           "DeltaPattern(DELTA FROM 'a' TO 'b' GroupGraphPattern({ })) DeltaPattern(DELTA TO "
           "'b' GroupGraphPattern({ })) DeltaPattern(DELTA GroupGraphPattern({ }))"},
          {" DELTA TO 'b' FROM 'a' { } ",
           "error: " + found(25, "'FROM'", "'{'") + " | " +
               found(25, "'FROM'", "triple pattern or keyword") + " | " +
               found(30, "string literal", "triple pattern or keyword")},
          {" DELTA FROM { } ", "error: " + found(23, "'{'", "branch name")},
          {" 'x' ?p ?o ", "error: " + found(12, "string literal", "triple pattern or keyword") +
                              " | " + found(22, "'}'", "object")},
          {" ( 1 2 ) ?p ?o ",
           "BasicGraphPattern(TriplePattern(Subject(Collection(( IntegerLiteral(1) "
           "IntegerLiteral(2) ))) PredicateObjectList(PredicateObject(Variable(?p) "
           "ObjectList(Variable(?o))))))"},
          {" ( 1 ?p ?o ", "error: " + found(22, "'}'", "')'")},
          // A call by IRI is a constraint; its arguments must not pass as a list.
          {" FILTER xsd:integer(?o) ",
           "FilterPattern(FILTER FunctionCall(PrefixedName(xsd:integer) ( Variable(?o) )))"},
          {" OPTIONAL ?s ?p ?o ", "error: " + found(21, "variable", "'{'")},
          {" ASOF 'x' ", "error: " + found(12, "'ASOF'", "triple pattern or keyword") + " | " +
                             found(17, "string literal", "triple pattern or keyword")},
      },
      group_text);
  // Unclosed texts go in a second table because group_text would add the closing brace that they
  // are meant to lack. After the word WHERE, an unfinished group records two errors at the same
  // place: the missing "}" and then the missing group. Without WHERE, as in the last row, only the
  // missing "}" is recorded.
  run_cases(
      {
          {"SELECT * WHERE { ?s ?p ?o",
           "error: unexpected end of input at line 1, column 26: expected '}' | unexpected end "
           "of input at line 1, column 26: expected '{' after WHERE"},
          {"SELECT * WHERE ?s", "error: " + found(16, "variable", "'{' after WHERE")},
          {"SELECT * { { } ",
           "error: unexpected end of input at line 1, column 16: expected "
           "'}'"},
      },
      parse_to_text);
}

// Covers subjects, predicate lists, objects and the forms of terms. The tree has one TriplePattern
// per written subject: ";" and "," stay inside it as tokens, and splitting it into single triples
// is left to the lowering. An annotation is printed inside the ObjectList, right after the object
// it belongs to. "[ :p ?o ]" can stand alone as a triple, but an empty "[]" still needs a
// predicate.
TEST(SyntaxTree, TriplesAndTerms) {
  // Opens two nodes and closes neither, so each use must supply their brackets. After "RdfType(a)
  // ObjectList(Variable(?c" come five: for Variable, ObjectList, PredicateObject,
  // PredicateObjectList and TriplePattern.
  const std::string po = "PredicateObjectList(PredicateObject(";
  // When a fragment stops short, the token reported is often the closing brace added by
  // group_text. " ?s ?p " is seven characters long, so that brace is at 11 + 7 = 18, and it is
  // found where an object is expected. Signs and language tags are separate tokens within their
  // literal, hence "IntegerLiteral(- 1)" and "StringLiteral('a' @en)".
  run_cases(
      {
          {" ?s :p ?o ; :q ?o2 , ?o3 . ",
           "BasicGraphPattern(TriplePattern(Subject(Variable(?s)) " + po +
               "PrefixedName(:p) ObjectList(Variable(?o))) ; PredicateObject(PrefixedName(:q) "
               "ObjectList(Variable(?o2) , Variable(?o3))))) .)"},
          {" ?s :p ?o ; ; :q ?r ; ",
           "BasicGraphPattern(TriplePattern(Subject(Variable(?s)) " + po +
               "PrefixedName(:p) ObjectList(Variable(?o))) ; ; PredicateObject(PrefixedName(:q) "
               "ObjectList(Variable(?r))) ;)))"},
          {" ?s a ?c . ?s ?p a ",
           "BasicGraphPattern(TriplePattern(Subject(Variable(?s)) " + po +
               "RdfType(a) ObjectList(Variable(?c))))) . TriplePattern(Subject(Variable(?s)) " +
               po + "Variable(?p) ObjectList(RdfType(a))))))"},
          {" ?s ?p ?o {| :source ?src |} ",
           "BasicGraphPattern(TriplePattern(Subject(Variable(?s)) " + po +
               "Variable(?p) ObjectList(Variable(?o) AnnotationPattern({| " + po +
               "PrefixedName(:source) ObjectList(Variable(?src)))) |}))))))"},
          {" ?s ?p ?o {| :a ?b {| :c ?d |} |} ",
           "BasicGraphPattern(TriplePattern(Subject(Variable(?s)) " + po +
               "Variable(?p) ObjectList(Variable(?o) AnnotationPattern({| " + po +
               "PrefixedName(:a) ObjectList(Variable(?b) AnnotationPattern({| " + po +
               "PrefixedName(:c) ObjectList(Variable(?d)))) |})))) |}))))))"},
          {" << ?s ?p ?o >> :q ?v ",
           "BasicGraphPattern(TriplePattern(Subject(TripleTerm(<< Variable(?s) Variable(?p) "
           "Variable(?o) >>)) " +
               po + "PrefixedName(:q) ObjectList(Variable(?v))))))"},
          {" ?x :says << ?s ?p << ?a ?b ?c >> >> ",
           "BasicGraphPattern(TriplePattern(Subject(Variable(?x)) " + po +
               "PrefixedName(:says) ObjectList(TripleTerm(<< Variable(?s) Variable(?p) "
               "TripleTerm(<< Variable(?a) Variable(?b) Variable(?c) >>) >>))))))"},
          {" << [ :p 1 ] :q ?o >> :r ?v ",
           "BasicGraphPattern(TriplePattern(Subject(TripleTerm(<< BlankNodeAnon([ " + po +
               "PrefixedName(:p) ObjectList(IntegerLiteral(1)))) ]) PrefixedName(:q) "
               "Variable(?o) >>)) " +
               po + "PrefixedName(:r) ObjectList(Variable(?v))))))"},
          {" [ :p ?o ] :q ?r . [] :q ?r . ?s :p [ :q ?r ] . [ :p ?o ] . ",
           "BasicGraphPattern(TriplePattern(Subject(BlankNodeAnon([ " + po +
               "PrefixedName(:p) ObjectList(Variable(?o)))) ])) " + po +
               "PrefixedName(:q) ObjectList(Variable(?r))))) . TriplePattern(Subject("
               "BlankNodeAnon([ ])) " +
               po +
               "PrefixedName(:q) ObjectList(Variable(?r))))) . "
               "TriplePattern(Subject(Variable(?s)) " +
               po +
               "PrefixedName(:p) ObjectList("
               "BlankNodeAnon([ " +
               po +
               "PrefixedName(:q) ObjectList(Variable(?r)))) ]))))) . "
               "TriplePattern(Subject(BlankNodeAnon([ " +
               po +
               "PrefixedName(:p) ObjectList("
               "Variable(?o)))) ]))) .)"},
          {" ?s ?p 'a'@en, '5'^^xsd:int, \"\"\"x\"\"\", _:b, 1.5, 1e3, true ",
           "BasicGraphPattern(TriplePattern(Subject(Variable(?s)) " + po +
               "Variable(?p) ObjectList(StringLiteral('a' @en) , StringLiteral('5' ^^ "
               "PrefixedName(xsd:int)) , StringLiteral(\"\"\"x\"\"\") , BlankNodeLabel(_:b) , "
               "DecimalLiteral(1.5) , DoubleLiteral(1e3) , BooleanLiteral(true))))))"},
          // Missing parts of a triple would drop or change the pattern.
          {" ?s ?p ", "error: " + found(18, "'}'", "object")},
          {" ?s ?p ?o , ", "error: " + found(23, "'}'", "object")},
          {" ?s . ", "error: " + found(15, "'.'", "predicate")},
          {" [] . ", "error: " + found(15, "'.'", "predicate")},
          {" ?s ?p '5'^^ ", "error: " + found(24, "'}'", "IRI")},
          {" ?s ?p -1 ",
           "BasicGraphPattern(TriplePattern(Subject(Variable(?s)) PredicateObjectList("
           "PredicateObject(Variable(?p) ObjectList(IntegerLiteral(- 1))))))"},
          {" ?s ?p ( 1 2 ) ",
           "BasicGraphPattern(TriplePattern(Subject(Variable(?s)) PredicateObjectList("
           "PredicateObject(Variable(?p) ObjectList(Collection(( IntegerLiteral(1) "
           "IntegerLiteral(2) )))))))"},
          {" [ :p ?o :q ?r ", "error: " + found(20, "prefixed name", "']'")},
          {" << ?s ?p ?o :q ?v ", "error: " + found(24, "prefixed name", "'>>'")},
          {" << ?s ?p >> :q ?v ", "error: " + found(21, "'>>'", "object")},
          {" ?s ?p ?o {| :a ?b ", "error: " + found(30, "'}'", "'|}'")},
          {" ?s ?p ?o {| |} ", "error: " + found(24, "'|}'", "predicate")},
      },
      group_text);
}

// Covers the two forms of VALUES. A single bare variable takes bare values, one per row; a
// bracketed list takes bracketed rows, even when it names one variable or none. The variable count
// sets the row length: for (?x ?y) the row "(1)" fails at its closing bracket, column 31, where
// the second value is due, and for (?x) the row "(1 2)" fails at the 2.
TEST(SyntaxTree, ValuesBlocks) {
  // Strings are nodes within a row, while IRIs, names, numbers and booleans are printed as bare
  // tokens. A value that isn't allowed ends the block, and the group then reads it as the start of
  // something else. So in " VALUES ?x { ?y } " the variable at column 24 is reported where "}" was
  // due, then taken as a subject, and the brace at 27 is reported as a missing predicate.
  run_cases(
      {
          {" VALUES ?x { 1 2 3 } ",
           "ValuesPattern(VALUES ?x { ValuesDataRow(1) ValuesDataRow(2) ValuesDataRow(3) })"},
          {" VALUES (?x ?y) { (1 2) (UNDEF 'a') } ",
           "ValuesPattern(VALUES ( ?x ?y ) { ValuesDataRow(( 1 2 )) ValuesDataRow(( UNDEF "
           "StringLiteral('a') )) })"},
          {" VALUES () { () } ", "ValuesPattern(VALUES ( ) { ValuesDataRow(( )) })"},
          {" VALUES ?x { 'a'@en 'b'^^xsd:string <urn:c> ex:d true 2.5 } ",
           "ValuesPattern(VALUES ?x { ValuesDataRow(StringLiteral('a' @en)) "
           "ValuesDataRow(StringLiteral('b' ^^ PrefixedName(xsd:string))) "
           "ValuesDataRow(<urn:c>) ValuesDataRow(ex:d) ValuesDataRow(true) "
           "ValuesDataRow(2.5) })"},
          {" VALUES { 1 } ", "error: " + found(19, "'{'", "variable or '('")},
          {" VALUES ?x ", "error: " + found(22, "'}'", "'{'")},
          {" VALUES (?x) { 1 } ", "error: " + found(26, "integer", "'}'") + " | " +
                                      found(26, "integer", "triple pattern or keyword")},
          {" VALUES ?x { -1 } ", "error: " + found(24, "'-'", "'}'") + " | " +
                                     found(24, "'-'", "triple pattern or keyword") + " | " +
                                     found(25, "integer", "triple pattern or keyword")},
          {" VALUES ?x { ?y } ",
           "error: " + found(24, "variable", "'}'") + " | " + found(27, "'}'", "predicate")},
          // Rows hold one value per variable.
          {" VALUES (?x ?y) { (1) } ", "error: " + found(31, "')'", "data value")},
          {" VALUES (?x) { (1 2) } ", "error: " + found(29, "integer", "')'")},
          {" VALUES (?x { (1) } ", "error: " + found(23, "'{'", "')'")},
      },
      group_text);
}

// Covers how operators group. From loosest to tightest the rows show "||", "&&", "=", "<", "+",
// "*" and the unary signs, so "?a = ?b < ?c" compares ?a with the result of the second comparison.
// Chains of one operator group to the left: "?a - ?b - ?c" is (?a - ?b) - ?c. IN binds more
// tightly than "=" on either side of it. Brackets are kept as ParenExpr nodes and are not dropped.
TEST(SyntaxTree, Expressions) {
  // Columns are 18 plus the offset in the fragment. The wrapper's own ")" can be taken by an
  // unclosed fragment: in "?x IN (1" it closes the list, and the parser then meets "}" at column
  // 27 while still waiting for the bracket of FILTER. Rows ending in " | ..." are those where
  // unread tokens cause further errors in the group.
  run_cases(
      {
          {"1 + 2 * 3",
           "BinaryExpr(IntegerLiteral(1) + BinaryExpr(IntegerLiteral(2) * IntegerLiteral(3)))"},
          {"1 * 2 + 3",
           "BinaryExpr(BinaryExpr(IntegerLiteral(1) * IntegerLiteral(2)) + IntegerLiteral(3))"},
          {"?a - ?b - ?c",
           "BinaryExpr(BinaryExpr(" + var("?a") + " - " + var("?b") + ") - " + var("?c") + ")"},
          {"?a || ?b && ?c",
           "BinaryExpr(" + var("?a") + " || BinaryExpr(" + var("?b") + " && " + var("?c") + "))"},
          {"?a = ?b = ?c",
           "BinaryExpr(BinaryExpr(" + var("?a") + " = " + var("?b") + ") = " + var("?c") + ")"},
          {"?a = ?b < ?c",
           "BinaryExpr(" + var("?a") + " = BinaryExpr(" + var("?b") + " < " + var("?c") + "))"},
          {"?a < ?b < ?c",
           "BinaryExpr(BinaryExpr(" + var("?a") + " < " + var("?b") + ") < " + var("?c") + ")"},
          {"-?x * 2", "BinaryExpr(UnaryExpr(- " + var("?x") + ") * IntegerLiteral(2))"},
          {"!?a && ?b", "BinaryExpr(UnaryExpr(! " + var("?a") + ") && " + var("?b") + ")"},
          {"?x NOT IN (1, 2)",
           "InExpr(" + var("?x") + " NOT IN ( IntegerLiteral(1) , IntegerLiteral(2) ))"},
          {"?x IN ()", "InExpr(" + var("?x") + " IN ( ))"},
          {"?x IN (1) = true",
           "BinaryExpr(InExpr(" + var("?x") + " IN ( IntegerLiteral(1) )) = BooleanLiteral(true))"},
          {"?x = ?y IN (1)",
           "BinaryExpr(" + var("?x") + " = InExpr(" + var("?y") + " IN ( IntegerLiteral(1) )))"},
          {"!BOUND(?x)", "UnaryExpr(! FunctionCall(BOUND ( " + var("?x") + " )))"},
          {"NOT EXISTS { ?s ?p ?o }",
           "ExistsExpr(NOT EXISTS " + group(bgp("?s", "?p", "?o")) + ")"},
          {"EXISTS { }", "ExistsExpr(EXISTS GroupGraphPattern({ }))"},
          {"COUNT(*) + COUNT(DISTINCT ?x) + SUM(*) + AVG(DISTINCT *)",
           "BinaryExpr(BinaryExpr(BinaryExpr(Aggregate(COUNT ( * )) + Aggregate(COUNT ( "
           "DISTINCT " +
               var("?x") +
               " ))) + Aggregate(SUM ( * ))) + Aggregate(AVG ( DISTINCT * "
               ")))"},
          {"GROUP_CONCAT(?x ; SEPARATOR = '-')",
           "Aggregate(GROUP_CONCAT ( " + var("?x") + " ; SEPARATOR = StringLiteral('-') ))"},
          {"RAND() + REGEX(?x) + COALESCE()",
           "BinaryExpr(BinaryExpr(FunctionCall(RAND ( )) + FunctionCall(REGEX ( " + var("?x") +
               " ))) + FunctionCall(COALESCE ( )))"},
          {"IF(?a, 1, 'x')",
           "FunctionCall(IF ( " + var("?a") + " , IntegerLiteral(1) , StringLiteral('x') ))"},
          {"((?x))", "ParenExpr(( ParenExpr(( " + var("?x") + " )) ))"},
          // Missing operands and brackets are errors, not shorter expressions.
          {"?x > ", "error: " + found(23, "')'", "expression")},
          {"?x NOT ?y", "error: " + found(21, "'NOT'", "')'") + " | ..."},
          {"NOT ?y", "error: " + found(22, "variable", "'EXISTS'") + " | ..."},
          {"- ", "error: " + found(20, "')'", "expression")},
          {"?x IN 1", "error: " + found(24, "integer", "'('") + " | ..."},
          {"?x IN (1,)", "error: " + found(27, "')'", "expression")},
          {"?x IN (1", "error: " + found(27, "'}'", "')'")},
          {"GROUP_CONCAT(?x ; )", "error: " + found(36, "')'", "'SEPARATOR'")},
          {"GROUP_CONCAT(?x ; SEPARATOR '-')",
           "error: " + found(46, "string literal", "'='") + " | ..."},
          {"COUNT()", "error: " + found(24, "')'", "expression")},
          {"RAND", "error: " + found(22, "')'", "'('")},
          {"STR(?x", "error: " + found(25, "'}'", "')'")},
          {"CONCAT(?a, )", "error: " + found(29, "')'", "expression")},
          // A call by IRI: the IRI and its argument list, here and unbracketed after FILTER.
          {"<urn:f>(?x)", "FunctionCall(IriRef(<urn:f>) ( Variable(?x) ))"},
          {"xsd:integer (?x, 2)",
           "FunctionCall(PrefixedName(xsd:integer) ( Variable(?x) , IntegerLiteral(2) ))"},
          {"<urn:f>()", "FunctionCall(IriRef(<urn:f>) ( ))"},
          {"<urn:f>(?x", "error: " + found(29, "'}'", "')'")},
      },
      expression_text);
  // BIND is an element of a group and not an expression, so these rows use group_text and their
  // columns start at 11: in " BIND(?x ?y) " the second variable is at offset 9, column 20. The
  // expression, AS and the variable are all required, and the error names the first one missing.
  run_cases(
      {
          {" BIND(?x AS ?y) ", "BindPattern(BIND ( " + var("?x") + " AS ?y ))"},
          {" BIND(?x ?y) ", "error: " + found(20, "variable", "'AS'")},
          {" BIND(?x AS) ", "error: " + found(22, "')'", "variable")},
          {" BIND(AS ?y) ", "error: " + found(17, "'AS'", "expression")},
          {" BIND ?x ", "error: " + found(17, "variable", "'('") + " | ..."},
      },
      group_text);
}

// Covers the verb of a triple. A plain predicate stays an ordinary term node; PropertyPath appears
// once an operator or bracket is involved. "/" binds more tightly than "|", and a chain of "|"
// stays flat in one node here, though the model nests it to the right. The two prefix operators
// differ: "^ex:p*" inverts the repeated path, while "!ex:p*" repeats the negated one. Inside a
// negation "a" is a bare token, elsewhere an RdfType node.
TEST(SyntaxTree, PropertyPaths) {
  // The wrapper puts ?o after the path, so an operator without its operand runs into that
  // variable. In "ex:p/" the path starts at column 14 and takes five characters, a blank follows
  // at 19, and ?o is reported at 20 where a path is expected. An empty "()" is refused as a path,
  // but "!()" is accepted as an empty negated set.
  run_cases(
      {
          {"ex:p", "PrefixedName(ex:p)"},
          {"a", "RdfType(a)"},
          {"ex:p/ex:q|ex:r",
           "PropertyPath(PropertyPath(PrefixedName(ex:p) / PrefixedName(ex:q)) | "
           "PrefixedName(ex:r))"},
          {"ex:p|ex:q|ex:r",
           "PropertyPath(PrefixedName(ex:p) | PrefixedName(ex:q) | PrefixedName(ex:r))"},
          {"^ex:p/ex:q", "PropertyPath(PropertyPath(^ PrefixedName(ex:p)) / PrefixedName(ex:q))"},
          {"^ex:p*", "PropertyPath(^ PropertyPath(PrefixedName(ex:p) *))"},
          {"(ex:p/ex:q)+",
           "PropertyPath(( PropertyPath(PrefixedName(ex:p) / PrefixedName(ex:q)) ) +)"},
          {"!(^ex:p | a)", "PropertyPath(! ( ^ PrefixedName(ex:p) | a ))"},
          {"!ex:p*", "PropertyPath(PropertyPath(! PrefixedName(ex:p)) *)"},
          {"!a", "PropertyPath(! a)"},
          {"(ex:p)*?", "PropertyPath(PropertyPath(( PrefixedName(ex:p) ) *) ?)"},
          {"!(ex:a ex:b)", "PropertyPath(! ( PrefixedName(ex:a) PrefixedName(ex:b) ))"},
          {"!()", "PropertyPath(! ( ))"},
          {"<urn:p>+ / a?",
           "PropertyPath(PropertyPath(IriRef(<urn:p>) +) / "
           "PropertyPath(RdfType(a) ?))"},
          // A path operator without its operand is an error, not a shorter path.
          {"ex:p/", "error: " + found(20, "variable", "path")},
          {"ex:p|", "error: " + found(20, "variable", "path")},
          {"^", "error: " + found(16, "variable", "path")},
          {"()", "error: " + found(15, "')'", "path")},
          {"(ex:p", "error: " + found(20, "variable", "')'")},
          {"!", "error: " + found(16, "variable", "IRI or 'a'")},
          {"!(ex:a", "error: " + found(21, "variable", "')'")},
          {"!(^)", "error: " + found(17, "')'", "IRI or 'a'")},
      },
      path_text);
}

}  // namespace
}  // namespace zinq::parse_sparql::syntax_tree_test
