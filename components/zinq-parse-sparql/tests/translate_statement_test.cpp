// What the plan text does not show: the prefix list with the caller's mappings, BASE, the
// dataset of FROM / FROM NAMED and USING, the graphs WITH gives update templates and WHERE
// patterns, and the blank nodes of data and templates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zinq/algebra/plan_text.hpp>
#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/parse_sparql/translate.hpp>

namespace zinq::parse_sparql {
namespace {

algebra::AlgebraStatement translate(const std::string& text,
                                    const std::vector<algebra::PrefixMapping>& caller = {}) {
  auto statement = parse_sparql(text);
  EXPECT_TRUE(statement) << text << ": " << (statement ? "" : statement.error());
  auto translated = translate_sparql_statement(*statement, caller);
  EXPECT_TRUE(translated) << text << ": " << (translated ? "" : translated.error().to_string());
  return std::move(*translated);
}

algebra::PrefixMapping mapping(const char* prefix, const char* ns) {
  return algebra::PrefixMapping{prefix, iri::Iri::known(ns)};
}

std::vector<std::string> quads_text(const std::vector<algebra::TriplePattern>& quads) {
  std::vector<std::string> out;
  for (const auto& q : quads) out.push_back(algebra::render_triple_pattern(q));
  return out;
}

TEST(TranslateStatement, PrefixesFirstDeclarationWinsAndCallerMappingsFollow) {
  const auto result = translate("PREFIX ex: <urn:a:> PREFIX ex: <urn:b:> ASK { ex:y ?p ?o }",
                                {mapping("ex", "urn:c:"), mapping("z", "urn:z:")});
  ASSERT_EQ(result.prefixes.size(), 3u);
  EXPECT_EQ(result.prefixes[0], mapping("ex", "urn:a:"));
  EXPECT_EQ(result.prefixes[1], mapping("ex", "urn:b:"));
  EXPECT_EQ(result.prefixes[2], mapping("z", "urn:z:"));
  EXPECT_EQ(algebra::render_plan(result.root), "Ask\n└── Bgp { <urn:a:y> ?p ?o }\n");
  // A caller mapping serves a prefix the statement does not declare.
  EXPECT_EQ(algebra::render_plan(translate("ASK { z:q ?p ?o }", {mapping("z", "urn:z:")}).root),
            "Ask\n└── Bgp { <urn:z:q> ?p ?o }\n");
}

TEST(TranslateStatement, BaseAndDataset) {
  const auto result =
      translate("BASE <urn:base/> SELECT * FROM <urn:d1> FROM NAMED <urn:n1> FROM <urn:d2> {}");
  ASSERT_TRUE(result.base);
  EXPECT_EQ(result.base->text(), "urn:base/");
  ASSERT_TRUE(result.dataset);
  EXPECT_EQ(result.dataset->default_graphs,
            (std::vector<iri::Iri>{iri::Iri::known("urn:d1"), iri::Iri::known("urn:d2")}));
  EXPECT_EQ(result.dataset->named_graphs, (std::vector<iri::Iri>{iri::Iri::known("urn:n1")}));
  EXPECT_FALSE(translate("ASK {}").dataset);
}

TEST(TranslateStatement, WithFillsTemplatesAndScopesWhere) {
  const auto with = translate(
      "WITH <urn:g> DELETE { ?s <urn:p> ?o } INSERT { GRAPH <urn:h> { ?s <urn:q> ?o } } "
      "WHERE { ?s <urn:p> ?o GRAPH ?x { ?s ?y ?z } }");
  const auto& modify = std::get<algebra::Modify>(with.root);
  EXPECT_EQ(quads_text(modify.delete_quads),
            std::vector<std::string>{"?s <urn:p> ?o GRAPH <urn:g>"});
  EXPECT_EQ(quads_text(modify.insert_quads),
            std::vector<std::string>{"?s <urn:q> ?o GRAPH <urn:h>"});
  EXPECT_FALSE(modify.dataset);
  EXPECT_EQ(algebra::render_plan(*modify.input),
            "Join\n├── Bgp { ?s <urn:p> ?o GRAPH <urn:g> }\n└── Graph [?x]\n"
            "    └── Bgp { ?s ?y ?z GRAPH ?x }\n");

  // USING gives the WHERE pattern its dataset; WITH still names the templates' graph.
  const auto with_using = translate(
      "WITH <urn:g> INSERT { ?s ?p ?o } USING <urn:u> USING NAMED <urn:n> WHERE { ?s ?p ?o }");
  const auto& modify2 = std::get<algebra::Modify>(with_using.root);
  EXPECT_EQ(quads_text(modify2.insert_quads),
            std::vector<std::string>{"?s ?p ?o GRAPH <urn:g>"});
  ASSERT_TRUE(modify2.dataset);
  EXPECT_EQ(modify2.dataset->default_graphs, (std::vector<iri::Iri>{iri::Iri::known("urn:u")}));
  EXPECT_EQ(modify2.dataset->named_graphs, (std::vector<iri::Iri>{iri::Iri::known("urn:n")}));
  EXPECT_EQ(algebra::render_plan(*modify2.input), "Bgp { ?s ?p ?o }\n");
}

TEST(TranslateStatement, DataAndTemplatesKeepBlankNodesApart) {
  const auto data = translate(
      "INSERT DATA { <urn:s> <urn:p> 'o' . [] <urn:p> [ <urn:q> _:x ] . "
      "GRAPH <urn:g> { <urn:a> <urn:b> _:x } }");
  EXPECT_EQ(quads_text(std::get<algebra::InsertData>(data.root).quads),
            (std::vector<std::string>{"<urn:s> <urn:p> \"o\"", "_:.a2 <urn:q> _:x",
                                      "_:.a1 <urn:p> _:.a2", "<urn:a> <urn:b> _:x GRAPH <urn:g>"}));
  const auto construct = translate("CONSTRUCT { [] <urn:p> [] . _:n <urn:q> ?o } WHERE { ?s ?p ?o }");
  const auto& templates = std::get<algebra::Construct>(construct.root).templates;
  ASSERT_EQ(templates.size(), 2u);
  EXPECT_EQ(templates[0].subject, algebra::TermPattern{algebra::BlankNodeLabel{".a1"}});
  EXPECT_EQ(templates[0].object, algebra::TermPattern{algebra::BlankNodeLabel{".a2"}});
  EXPECT_EQ(templates[1].subject, algebra::TermPattern{algebra::BlankNodeLabel{"n"}});
  // In a pattern the same blank nodes are variables that no query text can name.
  const auto select = translate("SELECT * { [] ?p _:n }");
  const auto& quad = std::get<algebra::Bgp>(select.root).patterns.at(0);
  EXPECT_EQ(quad.subject, algebra::variable_term(".a1"));
  EXPECT_EQ(quad.object, algebra::variable_term(".b_n"));
  EXPECT_TRUE(algebra::is_generated_variable(".a1"));
  EXPECT_FALSE(algebra::is_generated_variable("a1"));
}

// Data blocks: their quads in the order written, each plain triple in the default graph and
// each GRAPH block's in its graph, IRIs resolved against BASE; a term that cannot be an IRI
// fails the whole block, wherever it stands.
TEST(TranslateStatement, DataBlocksKeepTheirQuadsInOrder) {
  struct Case {
    std::string text;
    std::vector<std::string> quads;  // empty: the error
    std::string error;
  };
  const std::vector<Case> cases = {
      {"INSERT DATA { <urn:a> <urn:b> <urn:c> . GRAPH <urn:g> { <urn:d> <urn:e> 'x' , 'y' } "
       "<urn:h> <urn:i> 1 GRAPH <urn:g2> { <urn:k> a <urn:m> } <urn:a> <urn:b> <urn:c> }",
       {"<urn:a> <urn:b> <urn:c>", "<urn:d> <urn:e> \"x\" GRAPH <urn:g>",
        "<urn:d> <urn:e> \"y\" GRAPH <urn:g>",
        "<urn:h> <urn:i> \"1\"^^<http://www.w3.org/2001/XMLSchema#integer>",
        "<urn:k> a <urn:m> GRAPH <urn:g2>", "<urn:a> <urn:b> <urn:c>"},
       ""},
      {"BASE <http://e/a/b> PREFIX p: <http://e/p/> DELETE DATA { <rel> p:q <../up> . "
       "GRAPH <#g> { <http://e/x> <http://e/y> 'z'^^p:t } }",
       {"<http://e/a/rel> <http://e/p/q> <http://e/up>",
        "<http://e/x> <http://e/y> \"z\"^^<http://e/p/t> GRAPH <http://e/a/b#g>"},
       ""},
      {"INSERT DATA { <urn:a> <urn:b> <urn:c> . <rel> <urn:b> <urn:c> }", {}, "invalid IRI: rel"},
      {"INSERT DATA { <urn:a> <urn:b> <urn:c> GRAPH <urn:g> { <urn:a> <urn:b> 'x'^^<rel> } }",
       {}, "invalid IRI: rel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto statement = parse_sparql(c.text);
    ASSERT_TRUE(statement);
    auto translated = translate_sparql_statement(*statement, {});
    if (c.quads.empty()) {
      ASSERT_FALSE(translated);
      EXPECT_EQ(translated.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(translated) << translated.error().to_string();
    const auto* insert = std::get_if<algebra::InsertData>(&translated->root);
    const auto* remove = std::get_if<algebra::DeleteData>(&translated->root);
    ASSERT_TRUE(insert != nullptr || remove != nullptr);
    EXPECT_EQ(quads_text(insert != nullptr ? insert->quads : remove->quads), c.quads);
  }
}

// A block large enough that its list is prepared on several threads before the patterns are
// written: every quad still in order, whole, in its graph.
TEST(TranslateStatement, LargeDataBlocksKeepEveryQuad) {
  constexpr int kTriples = 40'000;
  std::string text = "INSERT DATA {\n";
  std::vector<std::string> expected;
  for (int i = 0; i < kTriples; ++i) {
    const std::string triple = "<urn:s" + std::to_string(i / 3) + "> <urn:p" +
                               std::to_string(i % 7) + "> \"v" + std::to_string(i) + "\"";
    if (i % 1000 == 999) {
      text += "GRAPH <urn:g" + std::to_string(i) + "> { " + triple + " }\n";
      expected.push_back(triple + " GRAPH <urn:g" + std::to_string(i) + ">");
    } else {
      text += triple + " .\n";
      expected.push_back(triple);
    }
  }
  const auto data = translate(text + "}");
  EXPECT_EQ(quads_text(std::get<algebra::InsertData>(data.root).quads), expected);
}

TEST(TranslateStatement, UpdateSequenceAndEmptyUpdate) {
  const auto sequence = translate("CLEAR ALL ; LOAD <urn:x> INTO GRAPH <urn:g> ; DROP DEFAULT");
  EXPECT_TRUE(std::holds_alternative<algebra::GraphManagement>(sequence.root));
  ASSERT_EQ(sequence.following_operations.size(), 2u);
  const auto& load = std::get<algebra::Load>(sequence.following_operations[0]);
  ASSERT_TRUE(load.destination);
  EXPECT_EQ(load.destination->text(), "urn:g");
  EXPECT_EQ(algebra::render_plan(sequence.following_operations[1]), "Drop DEFAULT\n");
}

// A flat run of elements or select items stacks one operator per element; past the bound the
// statement is refused instead of building a tree that every walk would recurse down.
TEST(TranslateStatement, LongFlatStatementsAreRefused) {
  std::string optionals = "ASK {";
  std::string items = "SELECT";
  for (int i = 0; i < 5000; ++i) {
    optionals += " OPTIONAL { ?s ?p ?o }";
    items += " (1 AS ?v" + std::to_string(i) + ")";
  }
  for (const std::string& text : {optionals + " }", items + " {}"}) {
    auto statement = parse_sparql(text);
    ASSERT_TRUE(statement);
    auto translated = translate_sparql_statement(*statement, {});
    ASSERT_FALSE(translated);
    EXPECT_EQ(translated.error().to_string(),
              "unexpected token at line 0, column 0: found more than 4096 stacked operators, "
              "expected a shorter statement");
  }
  std::string fine = "ASK {";
  for (int i = 0; i < 1000; ++i) fine += " OPTIONAL { ?s ?p ?o }";
  auto statement = parse_sparql(fine + " }");
  ASSERT_TRUE(statement);
  EXPECT_TRUE(translate_sparql_statement(*statement, {}));
}

TEST(TranslateStatement, TranslatingTwiceGivesEqualStatements) {
  const char* text =
      "PREFIX ex: <urn:e:> SELECT ?g (COUNT(*) AS ?n) { GRAPH ?g { ?s ex:p [] OPTIONAL { ?s "
      "ex:q ?x FILTER(?x > 1) } } } GROUP BY ?g HAVING (SUM(?x) > 2) ORDER BY ?n";
  auto statement = parse_sparql(text);
  ASSERT_TRUE(statement);
  auto first = translate_sparql_statement(*statement, {});
  auto second = translate_sparql_statement(*statement, {});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
}

}  // namespace
}  // namespace zinq::parse_sparql

namespace zinq::parse_sparql {
namespace {

// A function called by IRI reaches the plan as a CustomFunction when it is an XSD constructor
// (or the system's type-name function); any other IRI, or a cast with another number of
// arguments, is refused with an error naming it.
TEST(TranslateStatement, FunctionsCalledByIri) {
  const std::string xsd = "PREFIX xsd: <http://www.w3.org/2001/XMLSchema#> ";
  const auto cast = translate(xsd + "SELECT ?s { ?s ?p ?o FILTER(xsd:integer(?o) > 2) }");
  EXPECT_NE(algebra::render_plan(cast.root).find("<http://www.w3.org/2001/XMLSchema#integer>(?o)"),
            std::string::npos)
      << algebra::render_plan(cast.root);
  const auto ordered = translate(xsd + "SELECT ?s { ?s ?p ?o } ORDER BY xsd:integer(?o)");
  EXPECT_NE(algebra::render_plan(ordered.root).find("XMLSchema#integer>(?o)"), std::string::npos)
      << algebra::render_plan(ordered.root);
  struct Refused {
    std::string query;
    std::string error;
  };
  const std::vector<Refused> refused = {
      {"SELECT * { ?s ?p ?o FILTER(<http://ex/f>(?o)) }", "unknown function <http://ex/f>"},
      {xsd + "SELECT * { ?s ?p ?o FILTER xsd:date(?o) }",
       "unknown function <http://www.w3.org/2001/XMLSchema#date>"},
      {xsd + "SELECT (xsd:integer(?o, 2) AS ?x) { ?s ?p ?o }",
       "the cast <http://www.w3.org/2001/XMLSchema#integer> takes one argument"},
  };
  for (const Refused& r : refused) {
    auto statement = parse_sparql(r.query);
    ASSERT_TRUE(statement) << r.query << ": " << statement.error();
    auto translated = translate_sparql_statement(*statement, {});
    ASSERT_FALSE(translated) << r.query;
    EXPECT_NE(translated.error().to_string().find(r.error), std::string::npos)
        << r.query << ": " << translated.error().to_string();
  }
}

}  // namespace
}  // namespace zinq::parse_sparql
