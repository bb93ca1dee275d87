// The layout: the two worked inputs byte for byte, then one table of the cases where a rule is
// easy to get subtly wrong. Every input also goes through the parser again after formatting.
#include <zinq/format_sparql/format_sparql.hpp>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <zinq/parse_sparql/parse_sparql_syntax.hpp>

namespace zinq::format_sparql {
namespace {

std::string format_text(std::string_view text) {
  const auto root = parse_sparql::parse_sparql_syntax(text);
  if (!root) return "parse error: " + root.error().to_string();
  return format_sparql(*root);
}

TEST(FormatSparql, SelectWithPrefixesOptionalFilterAndModifiers) {
  EXPECT_EQ(format_text("prefix foaf: <urn:ex:foaf#> prefix ex: <urn:ex:> select distinct ?name "
                        "?mbox where { ?p a foaf:Person ; foaf:name ?name , ?alt . optional { ?p "
                        "foaf:mbox ?mbox } filter(?name != 'x') } order by desc(?name) limit 10"),
            "PREFIX foaf: <urn:ex:foaf#>\n"
            "PREFIX ex:   <urn:ex:>\n"
            "\n"
            "SELECT DISTINCT ?name ?mbox WHERE {\n"
            "  ?p a foaf:Person ;\n"
            "    foaf:name ?name , ?alt .\n"
            "  OPTIONAL {\n"
            "    ?p foaf:mbox ?mbox .\n"
            "  }\n"
            "  FILTER(?name != 'x')\n"
            "}\n"
            "ORDER BY DESC(?name)\n"
            "LIMIT 10\n");
}

TEST(FormatSparql, CommentsAndUnion) {
  EXPECT_EQ(format_text("#people\nSELECT * WHERE { { ?s a ?t } UNION { ?s ?p ?o } #either\n}"),
            "#people\n"
            "SELECT * WHERE {\n"
            "  {\n"
            "    ?s a ?t .\n"
            "  } UNION {\n"
            "    ?s ?p ?o .\n"
            "  }\n"
            "  #either\n"
            "}\n");
}

TEST(FormatSparql, TreeThatWritesNothingGivesOneLineBreak) {
  parse_sparql::SyntaxNode root;
  EXPECT_EQ(format_sparql(root), "\n");
  root.children.push_back({parse_sparql::SparqlSyntaxKind::Whitespace, " \n\t", 0, 3, {}});
  EXPECT_EQ(format_sparql(root), "\n");
  // Trailing white space of any kind goes, U+3000 (three bytes) included.
  root.children.push_back({parse_sparql::SparqlSyntaxKind::Comment, "#x\u3000 \t", 3, 10, {}});
  EXPECT_EQ(format_sparql(root), "#x\n");
}

struct LayoutCase {
  std::string_view input;
  std::string_view expected;
};

class FormatSparqlLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(FormatSparqlLayout, Case) {
  const LayoutCase& c = GetParam();
  const std::string formatted = format_text(c.input);
  EXPECT_EQ(formatted, c.expected) << c.input;
  EXPECT_EQ(format_text(formatted), formatted) << "formatting again changed the text";
}

const LayoutCase kLayoutCases[] = {
    // An empty group.
    {"SELECT * WHERE {}", "SELECT * WHERE { }\n"},
    // A nested group outside a union is followed by nothing.
    {"SELECT * WHERE { { ?s ?p ?o } ?a ?b ?c }",
     "SELECT * WHERE {\n  {\n    ?s ?p ?o .\n  }?a ?b ?c .\n}\n"},
    {"SELECT * WHERE { ?a ?b ?c { ?s ?p ?o } }",
     "SELECT * WHERE {\n  ?a ?b ?c .\n  {\n    ?s ?p ?o .\n  }}\n"},
    // " ." and " ;" whatever the input had; a dangling ";" disappears.
    {"SELECT * WHERE { ?s ?p ?o ; }", "SELECT * WHERE {\n  ?s ?p ?o .\n}\n"},
    {"SELECT * WHERE { ?s ?p ?o;?q ?r.?x ?y ?z }",
     "SELECT * WHERE {\n  ?s ?p ?o ;\n    ?q ?r .\n  ?x ?y ?z .\n}\n"},
    // Comments: after a pattern on a line of their own; inside a path or between two pairs lost.
    {"SELECT * WHERE { ?s ?p ?o . #c  \n}", "SELECT * WHERE {\n  ?s ?p ?o .\n  #c\n}\n"},
    {"SELECT * WHERE { ?s <urn:a>/#c\n<urn:b> ?o ; #d\n?q ?r }",
     "SELECT * WHERE {\n  ?s <urn:a>/<urn:b> ?o ;\n    ?q ?r .\n}\n"},
    // Aggregates.
    {"SELECT (count(distinct ?x) as ?n) WHERE { ?x ?p ?o }",
     "SELECT (COUNT( DISTINCT ?x) AS ?n) WHERE {\n  ?x ?p ?o .\n}\n"},
    {"SELECT (group_concat(?x;separator=',') AS ?g) WHERE { ?x ?p ?o }",
     "SELECT (GROUP_CONCAT(?x ; SEPARATOR = ',') AS ?g) WHERE {\n  ?x ?p ?o .\n}\n"},
    {"SELECT (COUNT(*) AS ?n) WHERE { ?x ?p ?o }",
     "SELECT (COUNT(*) AS ?n) WHERE {\n  ?x ?p ?o .\n}\n"},
    // A comment in front of a select expression stays, and the expression keeps its spaces.
    {"SELECT ?p #c\n(COUNT(*) AS ?n) WHERE { ?x ?p ?o }",
     "SELECT ?p \n#c\n(COUNT(*) AS ?n) WHERE {\n  ?x ?p ?o .\n}\n"},
    // Members of a negated property set that the parser took without "|" stay apart.
    {"PREFIX ex: <urn:e:> SELECT * { ?a !(ex:b ex:c a) ?d }",
     "PREFIX ex: <urn:e:>\n\nSELECT * {\n  ?a !(ex:b ex:c a) ?d .\n}\n"},
    // Bracketed blank nodes, triple terms, collections.
    {"SELECT * WHERE { [ <urn:p> ?o ] <urn:q> [<urn:p> ?o] }",
     "SELECT * WHERE {\n  [ <urn:p> ?o ] <urn:q> [ <urn:p> ?o ] .\n}\n"},
    {"SELECT * WHERE { [] <urn:q> 1 }", "SELECT * WHERE {\n  [ ] <urn:q> 1 .\n}\n"},
    {"SELECT * WHERE { <<?s ?p ?o>> <urn:q> 1 }",
     "SELECT * WHERE {\n  << ?s ?p ?o >> <urn:q> 1 .\n}\n"},
    {"SELECT * WHERE { ?s <urn:p> (1 2) }", "SELECT * WHERE {\n  ?s <urn:p> ( 1 2 ) .\n}\n"},
    // PREFIX alignment counts bytes: "éé:" is five bytes, "abc:" four.
    {"PREFIX éé: <urn:e#> PREFIX abc: <urn:a#> SELECT * WHERE {}",
     "PREFIX éé: <urn:e#>\nPREFIX abc:  <urn:a#>\n\nSELECT * WHERE { }\n"},
    {"prefix ex: <urn:ex:> ask {}", "PREFIX ex: <urn:ex:>\n\nASK\n{ }\n"},
    // VERSION stays on the query's line; a trailing VALUES follows the last clause directly.
    {"VERSION '1.2' SELECT * WHERE {}", "VERSION '1.2'SELECT * WHERE { }\n"},
    {"SELECT * WHERE { } VALUES ?x { 1 }", "SELECT * WHERE { }VALUES ?x { 1 }\n"},
    // "a", "true" and "false" keep their case; keywords are upper-cased, "{|" and "|}" unchanged.
    {"select * where { ?s a ?o . ?s ?p true , FALSE }",
     "SELECT * WHERE {\n  ?s a ?o .\n  ?s ?p true , FALSE .\n}\n"},
    {"select * where { ?s ?p ?o {| <urn:q> 1 |} }",
     "SELECT * WHERE {\n  ?s ?p ?o {| <urn:q> 1 |} .\n}\n"},
    {"select ?x where { filter(sameTerm(?x, ?y) && isIri(?x)) }",
     "SELECT ?x WHERE {\n  FILTER(SAMETERM(?x, ?y) && ISIRI(?x))\n}\n"},
    {"select * where { ?s ?p ?n filter regex(?n,'x') }",
     "SELECT * WHERE {\n  ?s ?p ?n .\n  FILTER REGEX(?n, 'x')\n}\n"},
    // A directive stands on its own line, then a blank line; ASK puts its group on the next line.
    {"explain select * where { ?s ?p ?o }", "EXPLAIN\n\nSELECT * WHERE {\n  ?s ?p ?o .\n}\n"},
    {"ask { ?s ?p ?o }", "ASK\n{\n  ?s ?p ?o .\n}\n"},
    // BIND, MINUS, GRAPH, a sub-select.
    {"SELECT * WHERE { bind(1+2 as ?x) minus { ?x ?p ?o } graph ?g { ?s ?p ?o } }",
     "SELECT * WHERE {\n  BIND(1 + 2 AS ?x)\n  MINUS {\n    ?x ?p ?o .\n  }\n  GRAPH ?g {\n"
     "    ?s ?p ?o .\n  }\n}\n"},
    {"SELECT * WHERE { { select ?s where { ?s ?p ?o } limit 1 } }",
     "SELECT * WHERE {\n  {\n    SELECT ?s WHERE {\n      ?s ?p ?o .\n    }\n    LIMIT 1\n  }}\n"},
    // The WITH graph and a USING graph keep a space before the next keyword, prefixed or not.
    {"PREFIX ex: <urn:ex:> WITH ex:g DELETE { ?s ?p ?o } USING ex:u WHERE { ?s ?p ?o }",
     "PREFIX ex: <urn:ex:>\n\nWITH ex:g DELETE {\n  ?s ?p ?o .\n}\nUSING ex:u WHERE {\n"
     "  ?s ?p ?o .\n}\n"},
    {"insert data { <urn:a> <urn:b> <urn:c> } ; clear all",
     "INSERT DATA {\n  <urn:a> <urn:b> <urn:c> .\n};\nCLEAR ALL\n"},
};

INSTANTIATE_TEST_SUITE_P(Edges, FormatSparqlLayout, ::testing::ValuesIn(kLayoutCases));

}  // namespace
}  // namespace zinq::format_sparql
