// Translation into the query algebra, shown as EXPLAIN plan texts (IRIs compacted with the
// statement's prefixes and a caller mapping for xsd:). The cases are those of the statement,
// pattern, path, expression and update translations, and the places where the translation
// follows SPARQL's algebra: an OPTIONAL group's filters condition its LeftJoin; BIND extends and
// later elements join; every aggregate is computed by the Group under a variable; GROUP BY
// expressions are bound first; ORDER BY sits below the projection and CONSTRUCT stays the root;
// GRAPH reaches into sub-selects and EXISTS, through a hidden variable where the group binds the
// graph variable itself or holds a MINUS; blank nodes of patterns are variables no query can
// name; inverted members of a negated property set match backwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zinq/algebra/plan_text.hpp>
#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/parse_sparql/translate.hpp>

namespace zinq::parse_sparql::translate_golden_test {
namespace {

// Gives the caller's side of the prefix table: one mapping, which explain hands to the translation
// beside whatever PREFIX lines a statement has. It is why "1"^^xsd:int translates in a query that
// declares no prefix, while "1"^^yy:int ends in "error: invalid IRI: yy:int". Another mapping
// added here would make its prefix valid in the cases as well, and could shorten IRIs that the
// expected plans now spell out in full, such as those of rdf:first and rdf:rest.
std::vector<algebra::PrefixMapping> xsd_mapping() {
  // The namespace has to keep its closing '#': a prefixed name is the namespace with the local
  // part put straight after it, so xsd:integer and the full datatype IRI match only when the '#'
  // belongs to the namespace.
  return {algebra::PrefixMapping{"xsd", iri::Iri::known("http://www.w3.org/2001/XMLSchema#")}};
}

// The plan text of every operation of the statement, or "error: " and the error's text.
std::string explain(const std::string& text) {
  // Parsing and translation are two steps that can each fail, and either failure is turned into
  // text rather than ending the test. A statement that must be refused can therefore stand in the
  // same table as one that must give a plan.
  auto statement = parse_sparql(text);
  // Returns before the result is dereferenced, as it holds no statement on failure. Both steps
  // share the prefix "error: ", so an expected error text does not tell which of the two refused
  // the statement; moving a check from one step to the other keeps a case green as long as the
  // wording stays the same.
  if (!statement) return "error: " + statement.error();
  auto translated = translate_sparql_statement(*statement, xsd_mapping());
  // This error is an object that needs to_string(), unlike the parser's, which is joined to the
  // text directly. Its message is part of the expected value, so rewording an error in the
  // translation changes the cases that quote it.
  if (!translated) return "error: " + translated.error().to_string();
  // The map is built from the prefixes the translation returns, not from xsd_mapping() again. They
  // have to include both the statement's own and the caller's, since the expected plans show ex:p
  // as well as xsd:integer. One map serves the first operation and the following ones.
  const algebra::PrefixMap map = algebra::build_prefix_map(translated->prefixes);
  // Shortening works on the finished plan text, not on the terms of the plan. An IRI that no
  // mapping covers stays in angle brackets, like <urn:p>, so a case without PREFIX lines shows its
  // IRIs in full.
  std::string out = algebra::compact_iris_in_text(algebra::render_plan(translated->root), map);
  // An update request may hold several operations separated by ';'. The first one is the root and
  // the others come here in their written order. For INSERT DATA ; CLEAR ALL ; DELETE DATA the
  // root gives "InsertData (1 quads)" and the loop runs twice, adding "Clear ALL" and "DeleteData
  // (1 quads)". For a single operation the list is empty and no separator appears.
  for (const auto& op : translated->following_operations) {
    // The rendered text before this point ends with a line break, so "-- then" starts on a line of
    // its own without adding one in front. The separator is made here and is not part of what
    // render_plan returns, but the expected texts contain it all the same.
    out += "-- then\n" + algebra::compact_iris_in_text(algebra::render_plan(op), map);
  }
  // The text is returned untrimmed, with the line break that closes the last plan line. That is
  // why the expected plans have their closing )plan" on a separate line, while the expected
  // errors, which have no such line break, are plain string literals.
  return out;
}

// One case of the table: a statement and the exact text that explain must return for it. It holds
// bare pointers and owns nothing, so the test framework can copy it freely, but the text behind
// them must outlive the tests. String literals do; the c_str() of a temporary string would not.
struct Golden {
  // The whole statement as a user would write it. Double quotes need escaping here, so many cases
  // use SPARQL's single quotes instead. The plan prints strings with double quotes in either case:
  // 'o' in a query comes out as "o".
  const char* query;
  // Compared character by character, including the names the translation makes up, which start
  // with "?.": ?.a1 for [], ?.b_b for _:b, ?.key1, ?.agg1 and ?.graph1. The numbers follow the
  // order of creation, so a reordering inside the translation alters them. In (1 (?x) ()) the
  // outer list takes ?.a1 and ?.a2, the inner list ?.a3, and only then the third outer cell ?.a4.
  // A raw string must begin right after its opening parenthesis, as a line break there would count
  // as part of the plan.
  const char* plan;
};

// The fixture only carries the parameter type and keeps no state between cases. The expected plans
// rely on the same for the translation: made-up names start again at 1 for each statement. If that
// numbering ran on from one statement to the next, a case's result would depend on which cases had
// run before it.
class TranslateGolden : public testing::TestWithParam<Golden> {};

// The body runs once per table entry as a separate test, so a wrong plan in one case neither hides
// nor stops the others.
TEST_P(TranslateGolden, PlanText) {
  // The left side is a std::string, which makes this a comparison of contents; with two char
  // pointers EXPECT_EQ would compare addresses. The query is added to the failure message because
  // the generated test name carries only the entry's index.
  EXPECT_EQ(explain(GetParam().query), GetParam().plan) << GetParam().query;
}

// A plan reads from the inside out: the most indented node yields the first solutions. In the case
// with SUM, COUNT and AVG, SUM(?o) stands alone under AS, so the Group computes it as ?s and the
// HAVING filter reuses ?s. AVG(?o) sits inside AVG(?o) * 2, so it becomes ?.agg1 and an Extend
// above the filter makes ?d from it. FILTER(?a), written before an OPTIONAL, still ends up above
// the LeftJoin, since a filter applies to its whole group. In the last case ?g joins the
// sub-select's group key and projection, which keeps the counts separate per graph.
const Golden kGoldens[] = {
        {"BASE <x/> ASK {}",
         "error: invalid IRI: x/"},
        // Relative references resolve against the base.
        {"BASE <http://e/a/b> ASK { <rel> <../up> <#f> }",
         R"plan(Ask
└── Bgp { <http://e/a/rel> <http://e/up> <http://e/a/b#f> }
)plan"},
        {"BASE <http://e/a/> PREFIX p: <q/> ASK { p:x <http://other/../y> ?o }",
         R"plan(Ask
└── Bgp { p:x <http://other/../y> ?o }
)plan"},
        {"ASK { <rel> ?p ?o }", "error: invalid IRI: rel"},
        // A GROUP BY key named with AS is bound to that variable, which the projection uses.
        {"SELECT ?k (COUNT(*) AS ?n) { ?s ?p ?o } GROUP BY (STR(?o) AS ?k)",
         R"plan(Project [?k, ?n]
└── Group [?k; ?n = COUNT(*)]
    └── Extend [?k = STR(?o)]
        └── Bgp { ?s ?p ?o }
)plan"},
        {"PREFIX ex: <urn:a:> PREFIX ex: <urn:b:> ASK { ex:y ?p ?o }",
         R"plan(Ask
└── Bgp { ex:y ?p ?o }
)plan"},
        {"PREFIX ex: <rel/> ASK {}",
         "error: invalid IRI: rel/"},
        {"SELECT * WHERE { ?s ?p ?o } LIMIT 5",
         R"plan(Slice [offset=0, limit=5]
└── Bgp { ?s ?p ?o }
)plan"},
        {"SELECT ?s WHERE { ?s ?p ?o } OFFSET 3",
         R"plan(Slice [offset=3]
└── Project [?s]
    └── Bgp { ?s ?p ?o }
)plan"},
        {"SELECT ?s WHERE { ?s ?p ?o } LIMIT 0",
         R"plan(Slice [offset=0, limit=0]
└── Project [?s]
    └── Bgp { ?s ?p ?o }
)plan"},
        {"SELECT (COUNT(?x) AS ?n) WHERE { ?x ?p ?o }",
         R"plan(Project [?n]
└── Group [; ?n = COUNT(?x)]
    └── Bgp { ?x ?p ?o }
)plan"},
        {"SELECT ?x WHERE { ?x ?p ?o } GROUP BY ?x HAVING (SUM(?o) > 2)",
         R"plan(Project [?x]
└── Filter [(?.agg1 > "2"^^xsd:integer)]
    └── Group [?x; ?.agg1 = SUM(?o)]
        └── Bgp { ?x ?p ?o }
)plan"},
        {"SELECT (SUM(?o) AS ?s) (COUNT(DISTINCT ?o) AS ?c) (AVG(?o) * 2 AS ?d) WHERE { ?x ?p ?o } HAVING (SUM(?o) > 2 && COUNT(DISTINCT ?o) < 5)",
         R"plan(Project [?s, ?c, ?d]
└── Extend [?d = (?.agg1 * "2"^^xsd:integer)]
    └── Filter [((?s > "2"^^xsd:integer) && (?c < "5"^^<http://www.w3.org/2001/XMLSchema#integer>))]
        └── Group [; ?s = SUM(?o), ?c = COUNT(DISTINCT ?o), ?.agg1 = AVG(?o)]
            └── Bgp { ?x ?p ?o }
)plan"},
        {"SELECT ?a ?b WHERE { ?a ?p ?b } ORDER BY ?a DESC(?b)",
         R"plan(Project [?a, ?b]
└── Order [ASC(?a), DESC(?b)]
    └── Bgp { ?a ?p ?b }
)plan"},
        {"SELECT DISTINCT ?x WHERE { ?x ?p ?o } ORDER BY ?o LIMIT 1 OFFSET 2",
         R"plan(Slice [offset=2, limit=1]
└── Distinct
    └── Project [?x]
        └── Order [ASC(?o)]
            └── Bgp { ?x ?p ?o }
)plan"},
        {"SELECT REDUCED ?x WHERE { ?x ?p ?o }",
         R"plan(Reduced
└── Project [?x]
    └── Bgp { ?x ?p ?o }
)plan"},
        {"SELECT (?o + 1 AS ?y) (STR(?y) AS ?z) WHERE { ?x ?p ?o }",
         R"plan(Project [?y, ?z]
└── Extend [?z = STR(?y)]
    └── Extend [?y = (?o + "1"^^xsd:integer)]
        └── Bgp { ?x ?p ?o }
)plan"},
        {"SELECT ?k (GROUP_CONCAT(?o ; SEPARATOR=\", \") AS ?all) (SAMPLE(?o) AS ?one) WHERE { ?x ?p ?o } GROUP BY (LCASE(STR(?x))) ?p",
         R"plan(Project [?k, ?all, ?one]
└── Group [?.key1, ?p; ?all = GROUP_CONCAT(?o), ?one = SAMPLE(?o)]
    └── Extend [?.key1 = LCASE(STR(?x))]
        └── Bgp { ?x ?p ?o }
)plan"},
        {"SELECT (LCASE(STR(?x)) AS ?k) (MAX(?o) AS ?m) WHERE { ?x ?p ?o } GROUP BY (LCASE(STR(?x)))",
         R"plan(Project [?k, ?m]
└── Extend [?k = ?.key1]
    └── Group [?.key1; ?m = MAX(?o)]
        └── Extend [?.key1 = LCASE(STR(?x))]
            └── Bgp { ?x ?p ?o }
)plan"},
        {"CONSTRUCT { ?s <urn:p> ?o . _:n <urn:q> [] } WHERE { ?s ?p ?o } ORDER BY ?s LIMIT 10",
         R"plan(Construct (2 triples)
└── Slice [offset=0, limit=10]
    └── Order [ASC(?s)]
        └── Bgp { ?s ?p ?o }
)plan"},
        {"CONSTRUCT {} WHERE { ?s ?p ?o }",
         R"plan(Construct (0 triples)
└── Bgp { ?s ?p ?o }
)plan"},
        {"CONSTRUCT { <urn:a> <urn:b> <urn:c> } WHERE {}",
         R"plan(Construct (1 triples)
└── Empty
)plan"},
        {"DESCRIBE *",
         R"plan(Describe []
└── Empty
)plan"},
        {"DESCRIBE <urn:x>",
         R"plan(Describe [<urn:x>]
└── Empty
)plan"},
        {"DESCRIBE ?s <urn:y> WHERE { ?s ?p ?o } LIMIT 2",
         R"plan(Describe [?s, <urn:y>]
└── Slice [offset=0, limit=2]
    └── Bgp { ?s ?p ?o }
)plan"},
        {"ASK FROM <urn:g> FROM NAMED <urn:h> { ?s ?p ?o }",
         R"plan(Ask
└── Bgp { ?s ?p ?o }
)plan"},
        {"ASK {}",
         R"plan(Ask
└── Empty
)plan"},
        {"ASK { {} }",
         R"plan(Ask
└── Empty
)plan"},
        {"ASK { ?s ?p ?o {} }",
         R"plan(Ask
└── Bgp { ?s ?p ?o }
)plan"},
        {"ASK { FILTER(?x) }",
         R"plan(Ask
└── Filter [?x]
    └── Empty
)plan"},
        {"ASK { ?s ?p ?o FILTER(?a) OPTIONAL { ?s <urn:q> ?b } FILTER(?b) }",
         R"plan(Ask
└── Filter [?b]
    └── Filter [?a]
        └── LeftJoin
            ├── Bgp { ?s ?p ?o }
            └── Bgp { ?s <urn:q> ?b }
)plan"},
        {"ASK { OPTIONAL { ?s ?p ?o FILTER(?o = 1) FILTER(?s != ?o) } }",
         R"plan(Ask
└── LeftJoin [((?o = "1"^^xsd:integer) && (?s != ?o))]
    ├── Empty
    └── Bgp { ?s ?p ?o }
)plan"},
        {"ASK { ?s ?p ?o MINUS { ?s <urn:q> ?x } }",
         R"plan(Ask
└── Minus
    ├── Bgp { ?s ?p ?o }
    └── Bgp { ?s <urn:q> ?x }
)plan"},
        {"ASK { BIND(1 AS ?x) ?s ?p ?o }",
         R"plan(Ask
└── Join
    ├── Extend [?x = "1"^^xsd:integer]
    │   └── Empty
    └── Bgp { ?s ?p ?o }
)plan"},
        {"ASK { ?s ?p ?o BIND(?o AS ?x) {} }",
         R"plan(Ask
└── Extend [?x = ?o]
    └── Bgp { ?s ?p ?o }
)plan"},
        {"ASK { ?s ?p ?o BIND(?o AS ?x) OPTIONAL { ?x ?q ?y } }",
         R"plan(Ask
└── LeftJoin
    ├── Extend [?x = ?o]
    │   └── Bgp { ?s ?p ?o }
    └── Bgp { ?x ?q ?y }
)plan"},
        {"ASK { BIND(1 AS ?x) { SELECT ?y { ?y ?p ?o } } }",
         R"plan(Ask
└── Join
    ├── Extend [?x = "1"^^xsd:integer]
    │   └── Empty
    └── Project [?y]
        └── Bgp { ?y ?p ?o }
)plan"},
        {"ASK { ?s ?p ?o LATERAL { SELECT ?y { ?s ?q ?y } LIMIT 1 } }",
         R"plan(Ask
└── Lateral
    ├── Bgp { ?s ?p ?o }
    └── Slice [offset=0, limit=1]
        └── Project [?y]
            └── Bgp { ?s ?q ?y }
)plan"},
        {"ASK { { ?a ?b ?c } UNION { ?d ?e ?f } UNION { ?g ?h ?i } }",
         R"plan(Ask
└── Union
    ├── Bgp { ?a ?b ?c }
    ├── Bgp { ?d ?e ?f }
    └── Bgp { ?g ?h ?i }
)plan"},
        {"ASK { GRAPH ?g { ?s ?p ?o GRAPH <urn:h> { ?a ?b ?c } } }",
         R"plan(Ask
└── Graph [?g]
    └── Join
        ├── Bgp { ?s ?p ?o GRAPH ?g }
        └── Graph [<urn:h>]
            └── Bgp { ?a ?b ?c GRAPH <urn:h> }
)plan"},
        {"ASK { GRAPH ?g { ?s ?p ?o FILTER NOT EXISTS { ?s <urn:q> ?x } OPTIONAL { ?s <urn:r>/<urn:t>* ?y } } }",
         R"plan(Ask
└── Graph [?g]
    └── Filter [NOT EXISTS { Bgp { ?s <urn:q> ?x GRAPH ?g }
 }]
        └── LeftJoin
            ├── Bgp { ?s ?p ?o GRAPH ?g }
            └── Path { ?s <urn:r>/<urn:t>* ?y } GRAPH ?g
)plan"},
        // The group binds ?g itself or holds a MINUS: the graph travels in a hidden variable
        // and ?g takes it afterwards, where the group left ?g unbound or bound to that graph.
        {"SELECT ?g ?s { GRAPH ?g { ?s ?p ?o OPTIONAL { ?s ?p ?g } } }",
         R"plan(Project [?g, ?s]
└── Extend [?g = ?.graph1]
    └── Filter [(!BOUND(?g) || sameTerm(?g, ?.graph1))]
        └── Graph [?.graph1]
            └── LeftJoin
                ├── Bgp { ?s ?p ?o GRAPH ?.graph1 }
                └── Bgp { ?s ?p ?g GRAPH ?.graph1 }
)plan"},
        {"SELECT ?a { GRAPH ?g { ?a <urn:p> <urn:o> MINUS { ?b <urn:p> <urn:o> } } }",
         R"plan(Project [?a]
└── Extend [?g = ?.graph1]
    └── Filter [(!BOUND(?g) || sameTerm(?g, ?.graph1))]
        └── Graph [?.graph1]
            └── Minus
                ├── Bgp { ?a <urn:p> <urn:o> GRAPH ?.graph1 }
                └── Bgp { ?b <urn:p> <urn:o> GRAPH ?.graph1 }
)plan"},
        {"ASK { GRAPH <urn:g> { SELECT (COUNT(*) AS ?n) { ?s ?p ?o } } }",
         R"plan(Ask
└── Graph [<urn:g>]
    └── Project [?n]
        └── Group [; ?n = COUNT(*)]
            └── Bgp { ?s ?p ?o GRAPH <urn:g> }
)plan"},
        {"ASK { GRAPH ?g { SERVICE SILENT <urn:svc> { ?s ?p ?o } } }",
         R"plan(Ask
└── Graph [?g]
    └── Service SILENT [<urn:svc>]
        └── Bgp { ?s ?p ?o }
)plan"},
        {"SELECT * { ?s ?p ?a } VALUES (?a ?b) { (1 UNDEF) (<urn:x> \"y\"@fr) }",
         R"plan(Join
├── Bgp { ?s ?p ?a }
└── Values [?a, ?b] (2 rows)
)plan"},
        {"ASK { ?s <urn:p> ?o . ?s <urn:q>/<urn:r> ?x . ?x <urn:t> ?y }",
         R"plan(Ask
└── Join
    ├── Bgp {
    │       ?s <urn:p> ?o .
    │       ?x <urn:t> ?y
    │   }
    └── Path { ?s <urn:q>/<urn:r> ?x }
)plan"},
        {"PREFIX ex: <urn:e:> ASK { ?s ^ex:p ?o . ?s (ex:a|ex:b)+ ?o . ?s !(ex:c|ex:d|ex:e) ?o . ?s ex:f? ?o }",
         R"plan(Ask
└── Join
    ├── Join
    │   ├── Join
    │   │   ├── Path { ?s ^ex:p ?o }
    │   │   └── Path { ?s ex:a|ex:b+ ?o }
    │   └── Path { ?s !(ex:c|ex:d|ex:e) ?o }
    └── Path { ?s ex:f? ?o }
)plan"},
        {"PREFIX ex: <urn:e:> ASK { ?s ex:a/zz:b ?o }",
         "error: invalid IRI: zz:b"},
        {"ASK { ?s ?p \"1\"^^xsd:int }",
         R"plan(Ask
└── Bgp { ?s ?p "1"^^xsd:int }
)plan"},
        {"ASK { ?s ?p \"1\"^^yy:int }",
         "error: invalid IRI: yy:int"},
        {"ASK { << ?s <urn:p> 'o' >> ?q [] }",
         R"plan(Ask
└── Bgp { << ?s <urn:p> "o" >> ?q ?.a1 }
)plan"},
        {"ASK { <x> ?p ?o }",
         "error: invalid IRI: x"},
        {"ASK { <//host/p> ?p ?o }",
         "error: invalid IRI: //host/p"},
        // Signed numbers keep their sign in the lexical form; the sign must touch the number.
        {"ASK { <urn:x> ?p +5, -18, -1.5, +2e3 }",
         R"plan(Ask
└── Bgp {
        <urn:x> ?p "+5"^^xsd:integer .
        <urn:x> ?p "-18"^^xsd:integer .
        <urn:x> ?p "-1.5"^^xsd:decimal .
        <urn:x> ?p "+2e3"^^xsd:double
    }
)plan"},
        {"ASK { <urn:x> ?p + 5 }",
         "error: unexpected token at line 0, column 0: found space after the sign, expected a "
         "signed number written together"},
        // A collection is a chain of fresh blank nodes through rdf:first and rdf:rest; "()" is
        // rdf:nil; a collection outside a triple is refused.
        {"ASK { ?s <urn:p> (1 (?x) ()) }",
         R"plan(Ask
└── Bgp {
        ?.a1 <http://www.w3.org/1999/02/22-rdf-syntax-ns#first> "1"^^xsd:integer .
        ?.a1 <http://www.w3.org/1999/02/22-rdf-syntax-ns#rest> ?.a2 .
        ?.a3 <http://www.w3.org/1999/02/22-rdf-syntax-ns#first> ?x .
        ?.a3 <http://www.w3.org/1999/02/22-rdf-syntax-ns#rest> <http://www.w3.org/1999/02/22-rdf-syntax-ns#nil> .
        ?.a2 <http://www.w3.org/1999/02/22-rdf-syntax-ns#first> ?.a3 .
        ?.a2 <http://www.w3.org/1999/02/22-rdf-syntax-ns#rest> ?.a4 .
        ?.a4 <http://www.w3.org/1999/02/22-rdf-syntax-ns#first> <http://www.w3.org/1999/02/22-rdf-syntax-ns#nil> .
        ?.a4 <http://www.w3.org/1999/02/22-rdf-syntax-ns#rest> <http://www.w3.org/1999/02/22-rdf-syntax-ns#nil> .
        ?s <urn:p> ?.a1
    }
)plan"},
        {"ASK { GRAPH (1) { ?s ?p ?o } }",
         "error: unexpected token at line 0, column 0: found collection, expected term "
         "(collections stand only in triples)"},
        // CONSTRUCT WHERE: the pattern, triples only, is the template too.
        {"CONSTRUCT FROM <urn:d> WHERE { ?s <urn:p> ?o . _:b <urn:q> ?s }",
         R"plan(Construct (2 triples)
└── Bgp {
        ?s <urn:p> ?o .
        ?.b_b <urn:q> ?s
    }
)plan"},
        {"CONSTRUCT WHERE { ?s ?p ?o FILTER(?o) }",
         "error: unexpected token at line 0, column 0: found pattern, expected triples in the "
         "pattern of CONSTRUCT WHERE"},
        {"CONSTRUCT FROM <urn:d> { ?s ?p ?o }",
         "error: unexpected token at line 1, column 24: found '{', expected WHERE"},
        {"ASK { xx:a ?p ?o }",
         "error: invalid IRI: xx:a"},
        {"INSERT DATA { <urn:s> <urn:p> 'o' . GRAPH <urn:g> { <urn:a> <urn:b> <urn:c> } }",
         R"plan(InsertData (2 quads)
)plan"},
        {"INSERT DATA { GRAPH <urn:g> { GRAPH <urn:h> { <urn:a> <urn:b> <urn:c> } } }",
         "error: unexpected token at line 0, column 0: found GRAPH block, expected triples without variables in INSERT DATA"},
        {"INSERT DATA { GRAPH <urn:g> { } }",
         R"plan(InsertData (0 quads)
)plan"},
        {"INSERT DATA { GRAPH zz:g { } }",
         "error: invalid IRI: zz:g"},
        {"DELETE DATA { <urn:a> <urn:b> [] }",
         "error: unexpected token at line 0, column 0: found blank node, expected triples without variables or blank nodes in DELETE DATA"},
        {"DELETE { ?s ?p ?o } WHERE { ?s ?p ?o }",
         R"plan(Modify [delete=1, insert=0]
└── Bgp { ?s ?p ?o }
)plan"},
        {"INSERT { ?s <urn:p> _:n } WHERE { ?s ?p ?o }",
         R"plan(Modify [delete=0, insert=1]
└── Bgp { ?s ?p ?o }
)plan"},
        {"WITH <urn:g> DELETE { ?s ?p ?o } USING <urn:u> WHERE { ?s ?p ?o }",
         R"plan(Modify [delete=1, insert=0]
└── Bgp { ?s ?p ?o }
)plan"},
        {"LOAD SILENT <urn:src> INTO GRAPH <urn:g>",
         R"plan(Load SILENT <urn:src>
)plan"},
        {"LOAD <urn:src>",
         R"plan(Load <urn:src>
)plan"},
        {"CLEAR ALL",
         R"plan(Clear ALL
)plan"},
        {"CLEAR NAMED",
         R"plan(Clear NAMED
)plan"},
        {"CLEAR DEFAULT",
         R"plan(Clear DEFAULT
)plan"},
        {"DROP SILENT GRAPH <urn:g>",
         R"plan(Drop SILENT GRAPH <urn:g>
)plan"},
        {"CREATE GRAPH <urn:g>",
         R"plan(Create GRAPH <urn:g>
)plan"},
        {"CREATE DEFAULT",
         "error: invalid IRI: "},
        {"COPY DEFAULT TO <urn:g>",
         R"plan(Copy DEFAULT TO GRAPH <urn:g>
)plan"},
        {"ADD <urn:a> TO <urn:b>",
         R"plan(Add GRAPH <urn:a> TO GRAPH <urn:b>
)plan"},
        {"MOVE SILENT GRAPH <urn:a> TO DEFAULT",
         R"plan(Move SILENT GRAPH <urn:a> TO DEFAULT
)plan"},
        {"CREATE BRANCH 'b' FROM 'main'",
         R"plan(CreateBranch ["b" FROM "main"]
)plan"},
        {"CREATE BRANCH 'b'",
         R"plan(CreateBranch ["b"]
)plan"},
        {"DROP SILENT BRANCH 'b'",
         R"plan(DropBranch ["b"]
)plan"},
        {"INSERT DATA { <urn:a> <urn:b> <urn:c> } ; CLEAR ALL ; DELETE DATA { <urn:a> <urn:b> <urn:c> }",
         R"plan(InsertData (1 quads)
-- then
Clear ALL
-- then
DeleteData (1 quads)
)plan"},
        {"ASK { FILTER(BOUND(?x)) }",
         R"plan(Ask
└── Filter [BOUND(?x)]
    └── Empty
)plan"},
        {"ASK { FILTER(BOUND(?x, ?y)) }",
         "error: invalid IRI: BOUND requires a single variable argument"},
        {"ASK { FILTER(BOUND(\"x\")) }",
         "error: invalid IRI: BOUND requires a single variable argument"},
        {"ASK { FILTER(BOUND(<urn:x>)) }",
         "error: invalid IRI: BOUND requires a single variable argument"},
        {"ASK { FILTER(BOUND()) }",
         "error: invalid IRI: BOUND requires a single variable argument"},
        {"ASK { FILTER(!BOUND(?x)) }",
         R"plan(Ask
└── Filter [!BOUND(?x)]
    └── Empty
)plan"},
        {"SELECT (IF(?c, 1, 2) AS ?a) (IF(?c, 1) AS ?b) (IF() AS ?d) (IF(?c, 1, 2, 3) AS ?e) {}",
         R"plan(Project [?a, ?b, ?d, ?e]
└── Extend [?e = IF(?c, "1"^^xsd:integer, "2"^^xsd:integer)]
    └── Extend [?d = IF(a, a, a)]
        └── Extend [?b = IF(?c, "1"^^xsd:integer, a)]
            └── Extend [?a = IF(?c, "1"^^xsd:integer, "2"^^xsd:integer)]
                └── Empty
)plan"},
        {"SELECT (COALESCE() AS ?a) (COALESCE(?a, ?b, ?c) AS ?b) {}",
         R"plan(Project [?a, ?b]
└── Extend [?b = COALESCE(?a, ?b, ?c)]
    └── Extend [?a = COALESCE()]
        └── Empty
)plan"},
        {"ASK { FILTER(?a > ?b && ?x IN (1) && ?x IN () && ?x NOT IN (1, 2) && -?x = +?y) }",
         R"plan(Ask
└── Filter [(((((?a > ?b) && ?x IN ("1"^^xsd:integer)) && ?x IN ()) && ?x NOT IN ("1"^^xsd:integer, "2"^^xsd:integer)) && (-?x = +?y))]
    └── Empty
)plan"},
        {"SELECT (COUNT(*) AS ?a) (COUNT(DISTINCT ?x) AS ?b) (SUM(*) AS ?c) (AVG(DISTINCT *) AS ?d) (GROUP_CONCAT(?x; SEPARATOR=\", \") AS ?e) (MAX(?x; SEPARATOR=\"x\") AS ?f) { ?x ?p ?o }",
         R"plan(Project [?a, ?b, ?c, ?d, ?e, ?f]
└── Group [; ?a = COUNT(*), ?b = COUNT(DISTINCT ?x), ?c = SUM(*), ?d = AVG(DISTINCT *), ?e = GROUP_CONCAT(?x), ?f = MAX(?x)]
    └── Bgp { ?x ?p ?o }
)plan"},
        {"ASK { FILTER(NOT EXISTS { ?s ?p ?o } || EXISTS { ?s ?p zz:x }) }",
         "error: invalid IRI: zz:x"},
        {"SELECT (IRI(?x) AS ?a) (URI(?x) AS ?b) (isURI(?x) AS ?c) (RAND() AS ?d) (REGEX(?x) AS ?e) (REPLACE(?x, \"a\", \"b\") AS ?f) (sameTerm(?x, ?y) AS ?g) {}",
         R"plan(Project [?a, ?b, ?c, ?d, ?e, ?f, ?g]
└── Extend [?g = sameTerm(?x, ?y)]
    └── Extend [?f = REPLACE(?x, "a", "b")]
        └── Extend [?e = REGEX(?x)]
            └── Extend [?d = RAND()]
                └── Extend [?c = isIRI(?x)]
                    └── Extend [?b = IRI(?x)]
                        └── Extend [?a = IRI(?x)]
                            └── Empty
)plan"},
        {"ASK { BRANCH 'dev' { ?s ?p ?o } HISTORY 'main' { ?s ?p ?o } DELTA FROM 'a' TO 'b' { ?s ?p ?o } }",
         R"plan(Ask
└── Join
    ├── Join
    │   ├── Branch ["dev"]
    │   │   └── Bgp { ?s ?p ?o }
    │   └── History ["main"]
    │       └── Bgp { ?s ?p ?o }
    └── Delta ["a" -> "b"]
        └── Bgp { ?s ?p ?o }
)plan"},
        {"SELECT ?s { GRAPH ?g { SELECT ?s { ?s ?p ?o } } }",
         R"plan(Project [?s]
└── Graph [?g]
    └── Project [?s, ?g]
        └── Bgp { ?s ?p ?o GRAPH ?g }
)plan"},
        {"SELECT ?s { ?s <urn:p> [] . [] <urn:q> _:b . _:b <urn:r> ?s }",
         R"plan(Project [?s]
└── Bgp {
        ?s <urn:p> ?.a1 .
        ?.a2 <urn:q> ?.b_b .
        ?.b_b <urn:r> ?s
    }
)plan"},
        {"SELECT * { ?s !(<urn:a>|^<urn:b>) ?o . ?s !^<urn:c> ?o . ?s !(^<urn:d>|^<urn:e>) ?o }",
         R"plan(Join
├── Join
│   ├── Path { ?s !(<urn:a>)|^!(<urn:b>) ?o }
│   └── Path { ?s ^!(<urn:c>) ?o }
└── Path { ?s ^!(<urn:d>|<urn:e>) ?o }
)plan"},
        {"WITH <urn:g> DELETE { ?s <urn:p> ?o } INSERT { GRAPH <urn:h> { ?s <urn:p> ?o } } WHERE { ?s <urn:p> ?o GRAPH ?x { ?a ?b ?c } }",
         R"plan(Modify [delete=1, insert=1]
└── Join
    ├── Bgp { ?s <urn:p> ?o GRAPH <urn:g> }
    └── Graph [?x]
        └── Bgp { ?a ?b ?c GRAPH ?x }
)plan"},
        {"SELECT ?g (COUNT(*) AS ?n) { ?g ?p ?o } GROUP BY ?g HAVING (COUNT(*) > 2) ORDER BY DESC(SUM(?o)) LIMIT 3",
         R"plan(Slice [offset=0, limit=3]
└── Project [?g, ?n]
    └── Order [DESC(?.agg1)]
        └── Filter [(?n > "2"^^xsd:integer)]
            └── Group [?g; ?n = COUNT(*), ?.agg1 = SUM(?o)]
                └── Bgp { ?g ?p ?o }
)plan"},
        {"SELECT ?s { GRAPH ?g { SELECT ?s (COUNT(?o) AS ?n) { ?s ?p ?o } GROUP BY ?s } }",
         R"plan(Project [?s]
└── Graph [?g]
    └── Project [?s, ?n, ?g]
        └── Group [?s, ?g; ?n = COUNT(?o)]
            └── Bgp { ?s ?p ?o GRAPH ?g }
)plan"},
};

// Binds the table to the test; without this line no PlanText case would run. It has to come after
// kGoldens, whose size ValuesIn takes from the array type, so a new entry is picked up with no
// count to update. Tests are named by position, as in Statements/TranslateGolden.PlanText/0, so an
// entry inserted in the middle shifts the number of those after it, and a test filter that names a
// number then selects a different statement.
INSTANTIATE_TEST_SUITE_P(Statements, TranslateGolden, testing::ValuesIn(kGoldens));

}  // namespace
}  // namespace zinq::parse_sparql::translate_golden_test
