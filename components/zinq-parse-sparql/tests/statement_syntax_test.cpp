// Syntax trees of the statement forms: declarations, pragmas, the query forms other than SELECT,
// update operations and sequences, branch statements; and the errors of their required parts.
#include <string_view>

#include <gtest/gtest.h>

#include "syntax_test_util.hpp"

namespace zinq::parse_sparql {
namespace {

using test_util::parse_to_text;

// Checks the shape of the syntax tree for statement-level texts, before any lowering to the model.
// Rows of text and expected print go through parse_to_text, which gives either the tree as nested
// kinds or "error: " and the recorded errors joined by " | ". Because the tree keeps tokens in the
// order they were written, these rows also fix where keywords, separators and declarations end up
// among the nodes.
struct Case {
  // A view of a string literal; the framework holds the row until its test runs, so the characters
  // must live that long.
  std::string_view text;
  // Keywords and punctuation appear as written between the nested kinds. A text the parser refuses
  // has its errors here, and one mistake may record two: "PREFIX ex:a" is reported at column 8 as
  // a bad namespace and again as no statement keyword.
  std::string_view tree;
};

// Shows a failing row by its text. It must share the namespace of Case for GoogleTest to find it.
void PrintTo(const Case& c, std::ostream* out) { *out << c.text; }

// Stateless; it carries the row type for the three suites, whose prefixes must differ.
class StatementSyntax : public ::testing::TestWithParam<Case> {};

// Trees and errors are compared as whole strings, so an extra or missing error fails a row as
// surely as a wrong node does.
TEST_P(StatementSyntax, Tree) { EXPECT_EQ(parse_to_text(GetParam().text), GetParam().tree); }

INSTANTIATE_TEST_SUITE_P(
    Forms, StatementSyntax,
    ::testing::Values(
        Case{"VERSION 1.2 ASK {}",
             "Root(VersionDecl(VERSION 1.2) AskQuery(ASK WhereClause(GroupGraphPattern({ }))))"},
        Case{"VERSION ASK {}",
             "Root(VersionDecl(VERSION) AskQuery(ASK WhereClause(GroupGraphPattern({ }))))"},
        Case{"EXPLAIN BRANCH 'dev' ASOF 'x' ASK {}",
             "Root(Pragma(EXPLAIN) Pragma(BRANCH 'dev') Pragma(ASOF 'x') AskQuery(ASK "
             "WhereClause(GroupGraphPattern({ }))))"},
        Case{"EXPLAIN PREFIX p: <urn:p:> ASK {}",
             "Root(Pragma(EXPLAIN) PrefixDecl(PREFIX p: <urn:p:>) AskQuery(ASK "
             "WhereClause(GroupGraphPattern({ }))))"},
        Case{"PREFIX p: <urn:p:> EXPLAIN ASK {}",
             "Root(PrefixDecl(PREFIX p: <urn:p:>) Pragma(EXPLAIN) AskQuery(ASK "
             "WhereClause(GroupGraphPattern({ }))))"},
        Case{"COMMIT 'fix' AUTHOR 'me' INSERT DATA {}",
             "Root(Pragma(COMMIT 'fix' AUTHOR 'me') InsertData(INSERT DATA GroupGraphPattern({ "
             "})))"},
        Case{"BRANCH <urn:b> ASK {}",
             "error: unexpected token at line 1, column 1: found 'BRANCH', expected query or "
             "update keyword"},
        Case{"ASK FROM NAMED {}",
             "error: unexpected token at line 1, column 16: found '{', expected IRI"},
        Case{"DESCRIBE * <urn:a>",
             "error: unexpected token at line 1, column 12: found IRI, expected end of input"},
        Case{"DESCRIBE WHERE {}",
             "error: unexpected token at line 1, column 10: found 'WHERE', expected IRI, "
             "variable or '*' after DESCRIBE"},
        Case{"JSON { { } WHERE {}", "Root(JsonQuery(JSON { { } WHERE { }))"},
        Case{"JSON { \"a\" : ?x } WHERE {}",
             "Root(JsonQuery(JSON { \"a\" : ?x } WhereClause(WHERE GroupGraphPattern({ }))))"},
        Case{"PREFIX ex:a <urn:x:> ASK {}",
             "error: unexpected token at line 1, column 8: found prefixed name, expected prefix "
             "namespace | unexpected token at line 1, column 8: found prefixed name, expected "
             "query or update keyword"}));

// A sequence is flat: operations, the ";" tokens and later declarations are siblings under Root,
// and a closing ";" may end the text. WITH commits to a DELETE or INSERT, so "WITH <urn:g> WHERE"
// fails at column 14.
INSTANTIATE_TEST_SUITE_P(
    Updates, StatementSyntax,
    ::testing::Values(
        Case{"INSERT DATA {}", "Root(InsertData(INSERT DATA GroupGraphPattern({ })))"},
        Case{"INSERT DATA {} ; BASE <urn:b> CLEAR ALL ;",
             "Root(InsertData(INSERT DATA GroupGraphPattern({ })) ; BaseDecl(BASE <urn:b>) "
             "ClearUpdate(CLEAR ALL) ;)"},
        Case{"WITH <urn:g> INSERT { } USING NAMED <urn:n> WHERE {}",
             "Root(Modify(WITH IriRef(<urn:g>) INSERT GroupGraphPattern({ }) DatasetClause(USING "
             "NAMED IriRef(<urn:n>)) WhereClause(WHERE GroupGraphPattern({ }))))"},
        Case{"WITH <urn:g> WHERE {}",
             "error: unexpected token at line 1, column 14: found 'WHERE', expected 'DELETE' or "
             "'INSERT'"},
        Case{"LOAD <urn:d> INTO <urn:g>",
             "Root(LoadUpdate(LOAD IriRef(<urn:d>) INTO IriRef(<urn:g>)))"},
        Case{"LOAD", "error: unexpected end of input at line 1, column 5: expected IRI"},
        Case{"CLEAR SILENT ALL", "Root(ClearUpdate(CLEAR SILENT ALL))"},
        Case{"CLEAR", "error: unexpected end of input at line 1, column 6: expected GRAPH, "
                      "DEFAULT, NAMED or ALL"},
        Case{"COPY DEFAULT TO GRAPH <urn:g>",
             "Root(CopyUpdate(COPY DEFAULT TO GRAPH IriRef(<urn:g>)))"},
        Case{"ADD SILENT <urn:a> TO <urn:b>",
             "Root(AddUpdate(ADD SILENT IriRef(<urn:a>) TO IriRef(<urn:b>)))"}));

// SILENT is accepted between DROP and BRANCH; written after the name, it is left over and reported
// as text past the end. "CREATE SILENT" leads to the graph form, hence the list of graph targets
// in that error. A branch name is a short string literal, so a triple-quoted one is refused.
INSTANTIATE_TEST_SUITE_P(
    Branches, StatementSyntax,
    ::testing::Values(
        Case{"CREATE BRANCH 'feature/x' FROM 'main'",
             "Root(CreateBranch(CREATE BRANCH 'feature/x' FROM 'main'))"},
        Case{"DROP SILENT BRANCH 'x'", "Root(DropBranch(DROP SILENT BRANCH 'x'))"},
        Case{"DROP BRANCH 'x' SILENT",
             "error: unexpected token at line 1, column 17: found 'SILENT', expected end of "
             "input"},
        Case{"CREATE SILENT BRANCH 'x'",
             "error: unexpected token at line 1, column 15: found 'BRANCH', expected GRAPH, "
             "DEFAULT, NAMED or ALL"},
        Case{"CREATE BRANCH '''x'''",
             "error: unexpected token at line 1, column 15: found long string literal, expected "
             "branch name"},
        Case{"CREATE BRANCH 'x' FROM",
             "error: unexpected end of input at line 1, column 23: expected branch name"}));

}  // namespace
}  // namespace zinq::parse_sparql
