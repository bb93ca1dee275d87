// The property-graph translation, shown by the plan text of the algebra it builds for Cypher and
// GQL queries, by its refusals and by the helpers it is made of.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <zinq/algebra/plan_text.hpp>
#include <zinq/algebra_lpg/lpg_fuzz_checks.hpp>
#include <zinq/algebra_lpg/translate.hpp>
#include <zinq/parse_cypher/parse_cypher.hpp>
#include <zinq/parse_gql/parse_gql.hpp>

namespace {

namespace alg = zinq::algebra;
namespace lpg = zinq::algebra_lpg;
using lpg::LpgVocabulary;

// Checks the translation from parsed Cypher and GQL queries to algebra trees, mostly by comparing
// rendered text. Query text goes through parsed into a query model, plan translates that model
// with a vocabulary and renders the root, and the table-driven tests compare the string with a
// stored plan or refusal. Other tests inspect the tree itself, where counts or node kinds matter,
// or call the helpers for name lookup, joining, expression equality and result columns directly.
// The vocabulary is built anew for each use, so a test that adds an entry affects no other.
LpgVocabulary example_vocabulary() {
  LpgVocabulary vocabulary;
  vocabulary.labels.emplace("Person", zinq::iri::Iri::known("http://ex.org/Person"));
  vocabulary.property_keys.emplace("name", zinq::iri::Iri::known("http://ex.org/name"));
  vocabulary.relationship_types.emplace("KNOWS", zinq::iri::Iri::known("http://ex.org/knows"));
  vocabulary.relationship_types.emplace("LIKES", zinq::iri::Iri::known("http://ex.org/likes"));
  return vocabulary;
}

// Hands back an empty query when parsing fails, after recording the failure with the text and the
// parser's message. EXPECT is used since gtest's ASSERT macros return without a value and so need
// a void function. A caller goes on after a bad text, and a later failure may just follow from the
// first.
lpg::LpgQuery parsed(std::string_view text, bool gql) {
  auto query = gql ? zinq::parse_gql::parse_gql(text) : zinq::parse_cypher::parse_cypher(text);
  EXPECT_TRUE(query.has_value()) << text << ": " << (query ? "" : query.error());
  return query ? std::move(*query) : lpg::LpgQuery{};
}

// The plan text of a query, or "error: " and the display text of the translation's error.
std::string plan(std::string_view text, bool gql = false,
                 const LpgVocabulary& vocabulary = example_vocabulary()) {
  const lpg::LpgQuery query = parsed(text, gql);
  auto statement = lpg::translate_lpg_query(query, vocabulary);
  // A refusal comes back as ordinary text, so one string comparison covers plans and refusals
  // alike. The tests below rely on the prefix standing at position 0.
  if (!statement) return "error: " + statement.error().to_string();
  // Rendering takes just the root, so a stray prefix or base would not show in the compared text;
  // these two checks cover what the string leaves out.
  EXPECT_TRUE(statement->prefixes.empty());
  EXPECT_FALSE(statement->base.has_value());
  return alg::render_plan(statement->root);
}

// The rows show when a property read may be a plain pattern and when it must stay optional. For
// n.age > 1 in a WHERE, a node without an age fails the condition anyway, so ?n <urn:zinq:age>
// ?n_age goes straight into the Bgp and, as it also binds ?n, replaces the scan over every
// subject. Under IS NULL or OR, or in RETURN, a missing value may still leave a valid row, so the
// read sits on the right of a LeftJoin. Turning one of those into a plain pattern would lose rows.
struct GoldenCase {
  bool gql;
  // A WITH in the query cuts the scope, which the plan shows as an inner Project. In MATCH (n)
  // WHERE n.age > 1 WITH n RETURN n.age, the Project [?n] drops ?n_age, so the age is read a
  // second time above it. Without that second read the column would be unbound.
  const char* query;
  // Matched byte for byte, including the box-drawing indentation and the newline after the last
  // node. Names starting with ?. are the hidden variables, and nodes and relationships take their
  // numbers from one running count: (a)-->(), (b)-->() gives ?.anon0, ?.rel1, ?.anon2 and ?.rel3.
  // Handing them out in another order alters the text of rows whose meaning stays the same.
  const char* plan;
};

// Vocabulary: Person, name, KNOWS and LIKES are mapped; every other name takes "urn:zinq:".
// Property reads join optionally beneath their reader, sort keys sit beneath the projection,
// anonymous elements and computed property-map values get hidden variables of their own, an
// undirected hop is a union of its two directions, a lone node is every subject once.
const GoldenCase kGolden[] = {
    // query shapes
    {false, R"q(MATCH (a:Person)-[:KNOWS]->(b) WHERE a.age > 30 RETURN b.name ORDER BY b.name LIMIT 10)q",
     R"plan(Slice [offset=0, limit=10]
└── Project [?b_name]
    └── Order [ASC(?b_name)]
        └── LeftJoin
            ├── Filter [(?a_age > "30"^^<http://www.w3.org/2001/XMLSchema#integer>)]
            │   └── Bgp {
            │           ?a a <http://ex.org/Person> .
            │           ?a <http://ex.org/knows> ?b .
            │           ?a <urn:zinq:age> ?a_age
            │       }
            └── Bgp { ?b <http://ex.org/name> ?b_name }
)plan"},
    {false, R"q(RETURN 1)q",
     R"plan(Project [?_expr]
└── Extend [?_expr = "1"^^<http://www.w3.org/2001/XMLSchema#integer>]
    └── Empty
)plan"},
    {false, R"q(MATCH (n) RETURN n)q",
     R"plan(Project [?n]
└── Distinct
    └── Project [?n]
        └── Bgp { ?n ?.p0 ?.o1 }
)plan"},
    {false, R"q(MATCH (n) RETURN n AS m)q",
     R"plan(Project [?m]
└── Extend [?m = ?n]
    └── Distinct
        └── Project [?n]
            └── Bgp { ?n ?.p0 ?.o1 }
)plan"},
    {false, R"q(MATCH (n) RETURN n.name, n.name)q",
     R"plan(Project [?n_name, ?n_name]
└── LeftJoin
    ├── Distinct
    │   └── Project [?n]
    │       └── Bgp { ?n ?.p0 ?.o1 }
    └── Bgp { ?n <http://ex.org/name> ?n_name }
)plan"},
    {false, R"q(RETURN *)q",
     R"plan(Project []
└── Empty
)plan"},
    {false, R"q(MATCH (n) WITH * RETURN n)q",
     R"plan(Project [?n]
└── Distinct
    └── Project [?n]
        └── Bgp { ?n ?.p0 ?.o1 }
)plan"},
    {false, R"q(RETURN count(*))q",
     R"plan(Project [?count_result]
└── Group [; ?count_result = COUNT(*)]
    └── Empty
)plan"},
    {false, R"q(MATCH (n) RETURN n.city, count(n) AS c)q",
     R"plan(Project [?n_city, ?c]
└── Group [?n_city; ?c = COUNT(?n)]
    └── LeftJoin
        ├── Distinct
        │   └── Project [?n]
        │       └── Bgp { ?n ?.p0 ?.o1 }
        └── Bgp { ?n <urn:zinq:city> ?n_city }
)plan"},
    {false, R"q(MATCH (n) RETURN n.city AS city, count(n))q",
     R"plan(Project [?city, ?count_result]
└── Group [?city; ?count_result = COUNT(?n)]
    └── Extend [?city = ?n_city]
        └── LeftJoin
            ├── Distinct
            │   └── Project [?n]
            │       └── Bgp { ?n ?.p0 ?.o1 }
            └── Bgp { ?n <urn:zinq:city> ?n_city }
)plan"},
    {false, R"q(RETURN count(x) ORDER BY count(x), count(y))q",
     R"plan(Project [?count_result]
└── Order [ASC(?count_result), ASC(?.agg0)]
    └── Group [; ?count_result = COUNT(?x), ?.agg0 = COUNT(?y)]
        └── Empty
)plan"},
    {false, R"q(MATCH (n) WITH count(n) AS c RETURN c)q",
     R"plan(Project [?c]
└── Project [?c]
    └── Group [; ?c = COUNT(?n)]
        └── Distinct
            └── Project [?n]
                └── Bgp { ?n ?.p0 ?.o1 }
)plan"},
    {false, R"q(MATCH (n) RETURN n SKIP 5)q",
     R"plan(Slice [offset=5]
└── Project [?n]
    └── Distinct
        └── Project [?n]
            └── Bgp { ?n ?.p0 ?.o1 }
)plan"},
    {false, R"q(MATCH (n) RETURN n LIMIT 0)q",
     R"plan(Slice [offset=0, limit=0]
└── Project [?n]
    └── Distinct
        └── Project [?n]
            └── Bgp { ?n ?.p0 ?.o1 }
)plan"},
    {false, R"q(MATCH (n) RETURN DISTINCT n.name ORDER BY n.name SKIP 1 LIMIT 2)q",
     R"plan(Slice [offset=1, limit=2]
└── Distinct
    └── Project [?n_name]
        └── Order [ASC(?n_name)]
            └── LeftJoin
                ├── Distinct
                │   └── Project [?n]
                │       └── Bgp { ?n ?.p0 ?.o1 }
                └── Bgp { ?n <http://ex.org/name> ?n_name }
)plan"},
    {false, R"q(MATCH (n) WITH n.name AS nm WHERE nm STARTS WITH 'A' RETURN nm)q",
     R"plan(Project [?nm]
└── Project [?nm]
    └── Filter [STRSTARTS(?nm, "A")]
        └── Extend [?nm = ?n_name]
            └── LeftJoin
                ├── Distinct
                │   └── Project [?n]
                │       └── Bgp { ?n ?.p0 ?.o1 }
                └── Bgp { ?n <http://ex.org/name> ?n_name }
)plan"},
    {false, R"q(MATCH (n) RETURN COUNT(DISTINCT n), Sum(n.v), min(n.v), max(n.v), avg(n.v))q",
     R"plan(Project [?count_result, ?sum_result, ?min_result, ?max_result, ?avg_result]
└── Group [; ?count_result = COUNT(DISTINCT ?n), ?sum_result = SUM(?n_v), ?min_result = MIN(?n_v), ?max_result = MAX(?n_v), ?avg_result = AVG(?n_v)]
    └── LeftJoin
        ├── Distinct
        │   └── Project [?n]
        │       └── Bgp { ?n ?.p0 ?.o1 }
        └── Bgp { ?n <urn:zinq:v> ?n_v }
)plan"},
    // patterns
    {false, R"q(MATCH (a:Person {name: 'Ann'})-[:KNOWS]->(b), (b)-[r]-(c) RETURN *)q",
     R"plan(Project [?a, ?b, ?r, ?c]
└── Join
    ├── Bgp {
    │       ?a a <http://ex.org/Person> .
    │       ?a <http://ex.org/name> "Ann" .
    │       ?a <http://ex.org/knows> ?b
    │   }
    └── Union
        ├── Bgp { ?b ?r ?c }
        └── Bgp { ?c ?r ?b }
)plan"},
    {false, R"q(MATCH (a)-[:KNOWS*1..3]->(b:Person) RETURN b)q",
     R"plan(Project [?b]
└── Join
    ├── VarLengthExpand [?a -?.rel0-> ?b, Out, 1..3, types=[<http://ex.org/knows>]]
    │   └── Bgp
    └── Bgp { ?b a <http://ex.org/Person> }
)plan"},
    {false, R"q(MATCH (a)-[*2]->(b)-[:T]->(c) RETURN c)q",
     R"plan(Project [?c]
└── Join
    ├── VarLengthExpand [?a -?.rel0-> ?b, Out, 2..2]
    │   └── Bgp
    └── Bgp { ?b <urn:zinq:T> ?c }
)plan"},
    {false, R"q(MATCH (a)-[*]-(b) RETURN b)q",
     R"plan(Project [?b]
└── VarLengthExpand [?a -?.rel0-> ?b, Both, 1..∞]
    └── Bgp
)plan"},
    {false, R"q(MATCH (a)-[:KNOWS*1..2]->(b)-[:LIKES*0..1]->(c) RETURN c)q",
     R"plan(Project [?c]
└── VarLengthExpand [?b -?.rel1-> ?c, Out, 0..1, types=[<http://ex.org/likes>]]
    └── VarLengthExpand [?a -?.rel0-> ?b, Out, 1..2, types=[<http://ex.org/knows>]]
        └── Bgp
)plan"},
    {false, R"q(MATCH (a)<-[:KNOWS]-(b) RETURN a)q",
     R"plan(Project [?a]
└── Bgp { ?b <http://ex.org/knows> ?a }
)plan"},
    {false, R"q(MATCH (n:A:B:A) RETURN n)q",
     R"plan(Project [?n]
└── Bgp {
        ?n a <urn:zinq:A> .
        ?n a <urn:zinq:B> .
        ?n a <urn:zinq:A>
    }
)plan"},
    {false, R"q(MATCH (n {a: 'Ann', b: 42, c: 1.50, d: true, e: y, f: 'urn:a'}) RETURN n)q",
     R"plan(Project [?n]
└── Filter [(?.value0 = "1.50"^^<http://www.w3.org/2001/XMLSchema#double>)]
    └── Bgp {
            ?n <urn:zinq:a> "Ann" .
            ?n <urn:zinq:b> "42"^^<http://www.w3.org/2001/XMLSchema#integer> .
            ?n <urn:zinq:c> ?.value0 .
            ?n <urn:zinq:d> "true"^^<http://www.w3.org/2001/XMLSchema#boolean> .
            ?n <urn:zinq:e> ?y .
            ?n <urn:zinq:f> "urn:a"
        }
)plan"},
    {false, R"q(MATCH (n {age: 1 + 2}) RETURN n)q",
     R"plan(Project [?n]
└── Filter [(?.value0 = ("1"^^<http://www.w3.org/2001/XMLSchema#integer> + "2"^^<http://www.w3.org/2001/XMLSchema#integer>))]
    └── Bgp { ?n <urn:zinq:age> ?.value0 }
)plan"},
    {false, R"q(MATCH (a)-->(b)-->(c) RETURN a)q",
     R"plan(Project [?a]
└── Bgp {
        ?a ?.rel0 ?b .
        ?b ?.rel1 ?c
    }
)plan"},
    {false, R"q(MATCH (a)-->(), (b)-->() RETURN a)q",
     R"plan(Project [?a]
└── Bgp {
        ?a ?.rel1 ?.anon0 .
        ?b ?.rel3 ?.anon2
    }
)plan"},
    {false, R"q(MATCH (a)-[:T]-(b)-[:T]-(c) RETURN a)q",
     R"plan(Project [?a]
└── Join
    ├── Union
    │   ├── Bgp { ?a <urn:zinq:T> ?b }
    │   └── Bgp { ?b <urn:zinq:T> ?a }
    └── Union
        ├── Bgp { ?b <urn:zinq:T> ?c }
        └── Bgp { ?c <urn:zinq:T> ?b }
)plan"},
    {false, R"q(MATCH (n), (n)-[:KNOWS]->(m) RETURN m)q",
     R"plan(Project [?m]
└── Bgp { ?n <http://ex.org/knows> ?m }
)plan"},
    {false, R"q(MATCH (a)-[:KNOWS]->(b) WITH b MATCH (b), (c) RETURN b, c)q",
     R"plan(Project [?b, ?c]
└── Join
    ├── Project [?b]
    │   └── Bgp { ?a <http://ex.org/knows> ?b }
    └── Distinct
        └── Project [?c]
            └── Bgp { ?c ?.p0 ?.o1 }
)plan"},
    // properties
    {false, R"q(MATCH (n) RETURN n.email)q",
     R"plan(Project [?n_email]
└── LeftJoin
    ├── Distinct
    │   └── Project [?n]
    │       └── Bgp { ?n ?.p0 ?.o1 }
    └── Bgp { ?n <urn:zinq:email> ?n_email }
)plan"},
    {false, R"q(MATCH (n) WHERE n.x IS NULL AND (n.a + 1) IS NOT NULL RETURN n)q",
     R"plan(Project [?n]
└── Filter [(!BOUND(?n_x) && COALESCE(sameTerm((?n_a + "1"^^<http://www.w3.org/2001/XMLSchema#integer>), (?n_a + "1"^^<http://www.w3.org/2001/XMLSchema#integer>)), "false"^^<http://www.w3.org/2001/XMLSchema#boolean>))]
    └── LeftJoin
        ├── LeftJoin
        │   ├── Distinct
        │   │   └── Project [?n]
        │   │       └── Bgp { ?n ?.p0 ?.o1 }
        │   └── Bgp { ?n <urn:zinq:x> ?n_x }
        └── Bgp { ?n <urn:zinq:a> ?n_a }
)plan"},
    {false, R"q(MATCH (n) RETURN n.name ORDER BY n.age)q",
     R"plan(Project [?n_name]
└── Order [ASC(?n_age)]
    └── LeftJoin
        ├── LeftJoin
        │   ├── Distinct
        │   │   └── Project [?n]
        │   │       └── Bgp { ?n ?.p0 ?.o1 }
        │   └── Bgp { ?n <http://ex.org/name> ?n_name }
        └── Bgp { ?n <urn:zinq:age> ?n_age }
)plan"},
    {false, R"q(MATCH (n:Person) WHERE n.age > 1 OR n.name IS NULL RETURN n)q",
     R"plan(Project [?n]
└── Filter [((?n_age > "1"^^<http://www.w3.org/2001/XMLSchema#integer>) || !BOUND(?n_name))]
    └── LeftJoin
        ├── LeftJoin
        │   ├── Bgp { ?n a <http://ex.org/Person> }
        │   └── Bgp { ?n <urn:zinq:age> ?n_age }
        └── Bgp { ?n <http://ex.org/name> ?n_name }
)plan"},
    {false, R"q(MATCH (n:Person) WHERE n.x IS NULL AND -n.age >= 2 AND n.name IN ['A'] RETURN n)q",
     R"plan(Project [?n]
└── Filter [((!BOUND(?n_x) && (-?n_age >= "2"^^<http://www.w3.org/2001/XMLSchema#integer>)) && ?n_name IN ("A"))]
    └── LeftJoin
        ├── Bgp {
        │       ?n a <http://ex.org/Person> .
        │       ?n <urn:zinq:age> ?n_age .
        │       ?n <http://ex.org/name> ?n_name
        │   }
        └── Bgp { ?n <urn:zinq:x> ?n_x }
)plan"},
    {false, R"q(MATCH (n) WHERE n.age > 1 WITH n RETURN n.age)q",
     R"plan(Project [?n_age]
└── LeftJoin
    ├── Project [?n]
    │   └── Filter [(?n_age > "1"^^<http://www.w3.org/2001/XMLSchema#integer>)]
    │       └── Bgp { ?n <urn:zinq:age> ?n_age }
    └── Bgp { ?n <urn:zinq:age> ?n_age }
)plan"},
    // expressions
    {false, R"q(MATCH (n) RETURN n.x = NULL, -n.x, NOT n.y, n.a <> n.b, n.a CONTAINS 'x', n.a ENDS WITH 'z')q",
     R"plan(Project [?_expr, ?_expr, ?_expr, ?_expr, ?_expr, ?_expr]
└── Extend [?_expr = STRENDS(?n_a, "z")]
    └── Extend [?_expr = CONTAINS(?n_a, "x")]
        └── Extend [?_expr = (?n_a != ?n_b)]
            └── Extend [?_expr = !?n_y]
                └── Extend [?_expr = -?n_x]
                    └── Extend [?_expr = (?n_x = ?_null)]
                        └── LeftJoin
                            ├── LeftJoin
                            │   ├── LeftJoin
                            │   │   ├── LeftJoin
                            │   │   │   ├── Distinct
                            │   │   │   │   └── Project [?n]
                            │   │   │   │       └── Bgp { ?n ?.p0 ?.o1 }
                            │   │   │   └── Bgp { ?n <urn:zinq:x> ?n_x }
                            │   │   └── Bgp { ?n <urn:zinq:y> ?n_y }
                            │   └── Bgp { ?n <urn:zinq:a> ?n_a }
                            └── Bgp { ?n <urn:zinq:b> ?n_b }
)plan"},
    {false, R"q(MATCH ()-[r]->() RETURN type(r))q",
     R"plan(Project [?type_result]
└── Extend [?type_result = COALESCE(IF((?r = <http://ex.org/knows>), "KNOWS", ?_null), IF((?r = <http://ex.org/likes>), "LIKES", ?_null), <urn:zinq:type>(?r))]
    └── Bgp { ?.anon0 ?r ?.anon1 }
)plan"},
    {false, R"q(MATCH (a)-[r:KNOWS]->(b) RETURN r, type(r))q",
     R"plan(Project [?r, ?type_result]
└── Extend [?type_result = "KNOWS"]
    └── Extend [?r = <http://ex.org/knows>]
        └── Bgp { ?a <http://ex.org/knows> ?b }
)plan"},
    {false, R"q(MATCH (a)-[r:KNOWS]->(b) WITH r, b AS c RETURN r, type(r), c)q",
     R"plan(Project [?r, ?type_result, ?c]
└── Extend [?type_result = "KNOWS"]
    └── Project [?r, ?c]
        └── Extend [?c = ?b]
            └── Extend [?r = <http://ex.org/knows>]
                └── Bgp { ?a <http://ex.org/knows> ?b }
)plan"},
    {false, R"q(MATCH (n) WHERE id(n) = 'http://ex.org/a' RETURN n.name = 'urn:x')q",
     R"plan(Project [?_expr]
└── Extend [?_expr = (?n_name = "urn:x")]
    └── LeftJoin
        ├── Filter [(?n = <http://ex.org/a>)]
        │   └── Extend [?n = <http://ex.org/a>]
        │       └── Distinct
        │           └── Project []
        │               └── Bgp { <http://ex.org/a> ?.p0 ?.o1 }
        └── Bgp { ?n <http://ex.org/name> ?n_name }
)plan"},
    {false, R"q(MATCH (n) WHERE id(n) IN ['http://ex.org/a', 'b'] RETURN n)q",
     R"plan(Project [?n]
└── Filter [?n IN (<http://ex.org/a>, "b")]
    └── Distinct
        └── Project [?n]
            └── Bgp { ?n ?.p0 ?.o1 }
)plan"},
    {false, R"q(MATCH (x:Person)-[:KNOWS]->(c) WHERE 'http://ex.org/c' = id(c) AND x.age > 1 RETURN x, c)q",
     R"plan(Project [?x, ?c]
└── Filter [((<http://ex.org/c> = ?c) && (?x_age > "1"^^<http://www.w3.org/2001/XMLSchema#integer>))]
    └── Extend [?c = <http://ex.org/c>]
        └── Bgp {
                ?x a <http://ex.org/Person> .
                ?x <http://ex.org/knows> <http://ex.org/c> .
                ?x <urn:zinq:age> ?x_age
            }
)plan"},
    {false, R"q(MATCH (a)-[:KNOWS*1..2]->(b) WHERE id(a) = 'http://ex.org/a' RETURN b)q",
     R"plan(Project [?b]
└── Filter [(?a = <http://ex.org/a>)]
    └── VarLengthExpand [?a -?.rel0-> ?b, Out, 1..2, types=[<http://ex.org/knows>]]
        └── Bgp
)plan"},
    {false, R"q(MATCH (n) WHERE NOT EXISTS { MATCH (n)-[:KNOWS]->(m) WHERE m.age > 3 } RETURN n)q",
     R"plan(Project [?n]
└── Filter [NOT EXISTS { Filter [(?m_age > "3"^^<http://www.w3.org/2001/XMLSchema#integer>)]
└── Bgp {
        ?n <http://ex.org/knows> ?m .
        ?m <urn:zinq:age> ?m_age
    }
 }]
    └── Distinct
        └── Project [?n]
            └── Bgp { ?n ?.p0 ?.o1 }
)plan"},
    {false, R"q(MATCH (n) WHERE n.a IN [1, 2] OR n.a XOR n.b RETURN n.a * 2 % 3 / 4)q",
     R"plan(Project [?_expr]
└── Extend [?_expr = (((?n_a * "2"^^<http://www.w3.org/2001/XMLSchema#integer>) % "3"^^<http://www.w3.org/2001/XMLSchema#integer>) / "4"^^<http://www.w3.org/2001/XMLSchema#integer>)]
    └── Filter [(?n_a IN ("1"^^<http://www.w3.org/2001/XMLSchema#integer>, "2"^^<http://www.w3.org/2001/XMLSchema#integer>) || (?n_a XOR ?n_b))]
        └── LeftJoin
            ├── LeftJoin
            │   ├── Distinct
            │   │   └── Project [?n]
            │   │       └── Bgp { ?n ?.p0 ?.o1 }
            │   └── Bgp { ?n <urn:zinq:a> ?n_a }
            └── Bgp { ?n <urn:zinq:b> ?n_b }
)plan"},
    // gql
    {true, R"q(MATCH (n) RETURN n.city AS city, count(n) AS c GROUP BY n.city)q",
     R"plan(Project [?city, ?c]
└── Extend [?city = ?n_city]
    └── Group [?n_city; ?c = COUNT(?n)]
        └── LeftJoin
            ├── Distinct
            │   └── Project [?n]
            │       └── Bgp { ?n ?.p0 ?.o1 }
            └── Bgp { ?n <urn:zinq:city> ?n_city }
)plan"},
    {true, R"q(MATCH (n) RETURN n.city AS city, count(n) AS c GROUP BY n.city HAVING count(n) > 1 ORDER BY c)q",
     R"plan(Project [?city, ?c]
└── Order [ASC(?c)]
    └── Filter [(?c > "1"^^<http://www.w3.org/2001/XMLSchema#integer>)]
        └── Extend [?city = ?n_city]
            └── Group [?n_city; ?c = COUNT(?n)]
                └── LeftJoin
                    ├── Distinct
                    │   └── Project [?n]
                    │       └── Bgp { ?n ?.p0 ?.o1 }
                    └── Bgp { ?n <urn:zinq:city> ?n_city }
)plan"},
    {true, R"q(MATCH (n) FILTER n.age > 1 RETURN n)q",
     R"plan(Project [?n]
└── Filter [(?n_age > "1"^^<http://www.w3.org/2001/XMLSchema#integer>)]
    └── Bgp { ?n <urn:zinq:age> ?n_age }
)plan"},
    {true, R"q(MATCH (n) LET x = n.name RETURN x)q",
     R"plan(Project [?x]
└── Extend [?x = ?n_name]
    └── LeftJoin
        ├── Distinct
        │   └── Project [?n]
        │       └── Bgp { ?n ?.p0 ?.o1 }
        └── Bgp { ?n <http://ex.org/name> ?n_name }
)plan"},
};

TEST(TranslateQuery, GoldenPlans) {
  // Among these rows, type(r) is settled during translation where it can be: for [r:KNOWS] it
  // becomes the literal "KNOWS", also after a WITH that passes r on. For a bare [r] the plan tests
  // ?r against KNOWS and then LIKES, so that row depends on which relationship types
  // example_vocabulary maps.
  for (const auto& c : kGolden) {
    EXPECT_EQ(plan(c.query, c.gql), c.plan) << c.query;
    // The text is parsed afresh because plan returns a string and keeps its query model to itself.
    // Nothing comes back from this check to compare, so it has to report a problem on its own.
    lpg::lpg_fuzz_check_translation(parsed(c.query, c.gql));
  }
}

// A GQL query and its Cypher twin translate to the same tree.
TEST(TranslateQuery, GqlTwinsOfCypher) {
  // Cypher text first, GQL text second. Where both are the same, the two parsers are what is
  // compared; other rows pair different spellings, such as WHERE with FILTER, or -[*1..2]-> with
  // -[]->{1,2}, both one to two hops.
  const std::pair<const char*, const char*> kTwins[] = {
      {"MATCH (a:Person)-[:KNOWS]->(b) WHERE a.age > 30 RETURN b.name ORDER BY b.name LIMIT 10",
       "MATCH (a:Person)-[:KNOWS]->(b) WHERE a.age > 30 RETURN b.name ORDER BY b.name LIMIT 10"},
      {"MATCH (n) WHERE n.age > 1 RETURN n", "MATCH (n) FILTER n.age > 1 RETURN n"},
      {"MATCH (n) RETURN n.city AS city, count(n) AS c",
       "MATCH (n) RETURN n.city AS city, count(n) AS c"},
      {"MATCH (a)-[:KNOWS]-(b)-[*1..2]->(c) RETURN DISTINCT c SKIP 1 LIMIT 3",
       "MATCH (a)-[:KNOWS]-(b)-[]->{1,2}(c) RETURN DISTINCT c SKIP 1 LIMIT 3"},
      {"MATCH (n:Person) WHERE id(n) = 'http://ex.org/a' AND EXISTS { MATCH (n)-[:LIKES]->(m) } "
       "RETURN n.name",
       "MATCH (n:Person) WHERE id(n) = 'http://ex.org/a' AND EXISTS { MATCH (n)-[:LIKES]->(m) } "
       "RETURN n.name"},
      {"MATCH (a)<-[r]-(b), (a)-->() RETURN a, r, b", "MATCH (a)<-[r]-(b), (a)-->() RETURN a, r, b"},
      {"MATCH (n) RETURN count(*), count(n.age) AS k ORDER BY k DESC",
       "MATCH (n) RETURN count(*), count(n.age) AS k ORDER BY k DESC"},
  };
  for (const auto& [cypher, gql] : kTwins) {
    const std::string expected = plan(cypher, false);
    EXPECT_EQ(plan(gql, true), expected) << gql;
    // Two queries refused with the same message would compare equal above, so the shared text must
    // also be a plan. With position 0, rfind can match at the start alone, which makes this a
    // starts-with test.
    EXPECT_EQ(expected.rfind("error", 0), std::string::npos) << expected;
  }
}

// What the translation does not take is refused with its own text, never answered otherwise.
TEST(TranslateQuery, Refusals) {
  const std::pair<const char*, const char*> kRefused[] = {
      {"RETURN count(x) + 1",
       "unexpected token at line 1, column 1: found aggregate inside an expression, expected "
       "Cypher aggregate must be a top-level function call"},
      {"MATCH (n) RETURN -count(n)",
       "unexpected token at line 1, column 1: found aggregate inside an expression, expected "
       "Cypher aggregate must be a top-level function call"},
      {"RETURN [1, 2]",
       "unexpected token at line 1, column 1: found list, expected expression (a list is only "
       "taken after IN)"},
      {"MATCH (n) WHERE n.a IN [[1]] RETURN n",
       "unexpected token at line 1, column 1: found list, expected expression (a list is only "
       "taken after IN)"},
      {"MATCH (n:Person) RETURN labels(n)",
       "unexpected token at line 1, column 1: found labels(), expected expression (a node's "
       "labels are not read back; test one with n:Label)"},
      {"MATCH (n) RETURN toUpper(n.name)",
       "unexpected token at line 1, column 1: found unknown function: toUpper, expected count, "
       "sum, avg, min, max, id or type"},
      {"MATCH (n) RETURN abs(count(n))",
       "unexpected token at line 1, column 1: found unknown function: abs, expected count, sum, "
       "avg, min, max, id or type"},
      {"MATCH (n) RETURN id()",
       "unexpected token at line 1, column 1: found unknown function: id, expected count, sum, "
       "avg, min, max, id or type"},
      {"RETURN a, *",
       "unexpected token at line 1, column 1: found *, expected expression (star handled at "
       "statement level)"},
  };
  for (const auto& [query, text] : kRefused) {
    EXPECT_EQ(plan(query), std::string("error: ") + text) << query;
  }
}

// Counts operators and, in addition, the triple patterns held in a Bgp, so a Bgp of one pattern
// counts as 2 and an empty one as 1. The walk recurses once per level of the tree, so its stack
// use grows with a chain of joins.
std::size_t node_count(const alg::AlgebraOp& op) {
  std::size_t count = 1;
  if (const auto* bgp = std::get_if<alg::Bgp>(&op)) count += bgp->patterns.size();
  for (const auto* child : alg::children(op)) count += node_count(*child);
  return count;
}

// Sixteen undirected hops make sixteen unions of two one-pattern Bgps joined in a row: the tree
// grows with the hops, not with two to the power of their number.
TEST(TranslateQuery, UndirectedHopsStayLinear) {
  std::string text = "MATCH (n0)";
  // Starts at 1 because n0 is already written: two rounds give MATCH
  // (n0)-[:KNOWS]-(n1)-[:KNOWS]-(n2). If the joins were spread over the unions, 16 hops would need
  // 2^16 = 65536 branches, while the count expected below is 1 + 15 + 16 + 64 = 96.
  for (int i = 1; i <= 16; ++i) text += "-[:KNOWS]-(n" + std::to_string(i) + ")";
  text += " RETURN n16";
  const lpg::LpgQuery query = parsed(text, false);
  auto statement = lpg::translate_lpg_query(query, example_vocabulary());
  ASSERT_TRUE(statement.has_value());
  // Project, 15 Joins, 16 Unions, 32 Bgps of one pattern each.
  EXPECT_EQ(node_count(statement->root), 1u + 15u + 16u + 32u * 2u);
}

// FOR over a written list of constants iterates its items; a list holding anything else is
// refused. (The GQL grammar reads no list literal, so the model is built here by hand.)
TEST(TranslateQuery, ForOverAWrittenList) {
  // Builds the model of a FOR that binds y to the given items, followed by a RETURN of y. The
  // items are taken by value and moved into the list, so a caller gives up its vector and needs a
  // new one for a second query. The two cases differ in nothing but the items, which ties the
  // later refusal to the list's content.
  auto query_over = [](std::vector<lpg::LpgExpr> items) {
    lpg::LpgQuery query;
    lpg::LpgExpr::List list;
    list.items = std::move(items);
    query.for_clause = lpg::LpgForClause{"y", lpg::LpgExpr(std::move(list)), {}};
    query.return_clause.items.push_back({std::nullopt, lpg::LpgExpr(lpg::LpgExpr::Variable{"y", {}}), {}});
    return query;
  };
  std::vector<lpg::LpgExpr> constants;
  constants.emplace_back(lpg::LpgExpr::Integer{1, {}});
  constants.emplace_back(lpg::LpgExpr::String{"two", {}});
  auto statement = lpg::translate_lpg_query(query_over(std::move(constants)), example_vocabulary());
  ASSERT_TRUE(statement.has_value());
  // The expected tree is a Project with a Values node directly beneath it, so no Join with Empty
  // is left in between. get_if gives null when the node is of another kind, hence the assertion
  // before each use. Both pointers lead into statement, which has to stay alive while they are
  // read.
  const auto* project = std::get_if<alg::Project>(&statement->root);
  ASSERT_NE(project, nullptr);
  const auto* values = std::get_if<alg::Values>(&*project->input);
  ASSERT_NE(values, nullptr);
  EXPECT_EQ(values->variables, std::vector<std::string>{"y"});
  // Asserted because the rows are indexed next. There is one row per item, in list order, with its
  // cell for y; the rendered integer carries its datatype and the string shows none.
  ASSERT_EQ(values->rows.size(), 2u);
  EXPECT_EQ(alg::render_term(*values->rows[0][0]),
            "\"1\"^^<http://www.w3.org/2001/XMLSchema#integer>");
  EXPECT_EQ(alg::render_term(*values->rows[1][0]), "\"two\"");
  // The single item is a variable that nothing in this query binds, so there is no fixed term to
  // put into a row of a Values node.
  std::vector<lpg::LpgExpr> computed;
  computed.emplace_back(lpg::LpgExpr::Variable{"x", {}});
  auto refused = lpg::translate_lpg_query(query_over(std::move(computed)), example_vocabulary());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "unexpected token at line 1, column 1: found list item, expected a constant (FOR "
            "iterates a written list of constants)");
}

// A statement that would stack thousands of operators (each undirected hop joins one more) is
// refused with a clear error rather than built into a tree too deep to walk.
TEST(TranslateQuery, TooManyStackedOperatorsAreRefused) {
  // Writes a path of undirected hops between distinct nodes, so path_of(2) holds three nodes. By
  // the wording of the expected message, nodes count as well as hops: 1000 hops bring 1001 nodes
  // and one return item, 2002 in all and below 4096, while 5000 hops pass the limit by themselves.
  auto path_of = [](int hops) {
    std::string text = "MATCH (n0)";
    for (int i = 1; i <= hops; ++i) text += "-[:KNOWS]-(n" + std::to_string(i) + ")";
    return text + " RETURN n0";
  };
  EXPECT_EQ(plan(path_of(5000)).substr(0, 7), "error: ");
  EXPECT_EQ(plan(path_of(5000)),
            "error: unexpected token at line 1, column 1: found query, expected at most 4096 "
            "hops, nodes, items, conditions and property reads in a query");
  // The accepted case holds the limit from the other side. With one Join fewer than hops, this
  // plan stacks 999 joins, and translating, rendering and destroying it must all work at that
  // depth. The text is checked by its beginning alone.
  EXPECT_EQ(plan(path_of(1000)).rfind("Project [?n0]", 0), 0u);
}

TEST(TranslateContext, NamesResolveThroughTheirTableOrTheFallback) {
  LpgVocabulary vocabulary = example_vocabulary();
  // The space makes the name unfit for the fallback, since urn:zinq:a b is no valid IRI, yet a
  // mapped name resolves without its text having to form one. The entry sits in the label table
  // alone, so the same name as a property key still ends in the error.
  vocabulary.labels.emplace("a b", zinq::iri::Iri::known("http://ex.org/AB"));
  struct Case {
    lpg::LpgNameKind kind;
    const char* name;
    const char* rendered;  // the term, or the error's display text
  };
  const Case kCases[] = {
      {lpg::LpgNameKind::PropertyKey, "name", "<http://ex.org/name>"},
      {lpg::LpgNameKind::PropertyKey, "age", "<urn:zinq:age>"},
      {lpg::LpgNameKind::PropertyKey, "Name", "<urn:zinq:Name>"},  // case counts
      {lpg::LpgNameKind::Label, "name", "<urn:zinq:name>"},        // tables are separate
      {lpg::LpgNameKind::RelationshipType, "KNOWS", "<http://ex.org/knows>"},
      {lpg::LpgNameKind::Label, "a b", "<http://ex.org/AB>"},  // mapped, whatever its text
      {lpg::LpgNameKind::PropertyKey, "a b", "invalid IRI: urn:zinq:a b"},
      {lpg::LpgNameKind::Label, "x>y", "invalid IRI: urn:zinq:x>y"},
  };
  for (const auto& c : kCases) {
    auto term = lpg::resolve_name(vocabulary, c.kind, c.name);
    EXPECT_EQ(term ? alg::render_term(*term) : term.error().to_string(), c.rendered) << c.name;
  }
  // The fallback is given the name alone, with no kind or vocabulary, and keeps its letter case.
  // An unmapped label and an unmapped property key of the same name therefore share one IRI.
  EXPECT_EQ(lpg::fallback_name_iri("toUpper")->text(), "urn:zinq:toUpper");
  ASSERT_FALSE(lpg::fallback_name_iri("a b").has_value());
  EXPECT_NE(lpg::fallback_name_iri("a b").error().get_if<zinq::tokenizer::InvalidIri>(), nullptr);
}

TEST(TranslateContext, EmptyIsNeutralForJoining) {
  const alg::AlgebraOp bgp = alg::Bgp{{alg::TriplePattern{alg::variable_term("s"),
                                                          alg::variable_term("p"),
                                                          alg::variable_term("o"), std::nullopt}}};
  // The result must be the other operand itself, with no Join around it. The golden plans reflect
  // this: none of them holds a Join with an Empty input, though a query without a MATCH ends in
  // Empty.
  EXPECT_EQ(lpg::join_or_identity(alg::Empty{}, bgp), bgp);
  EXPECT_EQ(lpg::join_or_identity(bgp, alg::Empty{}), bgp);
  EXPECT_EQ(lpg::join_or_identity(alg::Empty{}, alg::Empty{}), alg::AlgebraOp(alg::Empty{}));
  // A Values node with a column but no rows yields nothing, which is the opposite of Empty: joined
  // with it, a pattern has no results, while Empty leaves the pattern's results as they are. The
  // Join must therefore be kept; treating the two alike would turn no results into all of them.
  const alg::AlgebraOp values = alg::Values{{"x"}, {}};
  EXPECT_EQ(lpg::join_or_identity(bgp, values), alg::AlgebraOp(alg::Join{bgp, values}));
}

TEST(TranslateExpression, StructuralEquality) {
  // Each pair is the two items of one RETURN.
  const std::pair<const char*, bool> kPairs[] = {
      {"count(x), COUNT(x)", true},
      {"count(x), count(DISTINCT x)", false},
      {"n.a + 1, n.a + 1", true},
      {"n.a + 1, n.a - 1", false},
      {"1.0, 1.00", false},
      {"'a', 'a'", true},
      {"x IS NULL, x IS NOT NULL", false},
      {"x IN [1, 2], x IN [1, 2]", true},
      {"x IN [1, 2], x IN [1]", false},
      {"[1], [1]", false},
      {"NULL, NULL", true},
      {"f(a, b), F(a, b)", true},
  };
  for (const auto& [items, equal] : kPairs) {
    const lpg::LpgQuery query = parsed(std::string("RETURN ") + items, false);
    // Guards the indexing below, and catches the comma inside a call such as f(a, b) being taken
    // for the one between the items.
    ASSERT_EQ(query.return_clause.items.size(), 2u) << items;
    EXPECT_EQ(lpg::expressions_equal(query.return_clause.items[0].expression,
                                     query.return_clause.items[1].expression),
              equal)
        << items;
  }
}

// The columns come from the parsed query alone, without vocabulary or translation, which is why
// toUpper(n.name) gets the column toupper_result here though plan refuses it. The row with WITH b,
// count(a) AS k shows the scoping: a is gone after the WITH, so the star gives b, k and the newly
// matched c. Nameless relationships and a variable met a second time add no column.
TEST(TranslateQuery, ResultColumns) {
  const std::pair<const char*, std::vector<std::string>> kCases[] = {
      {"MATCH (a)-[r]->(b), (b)-->(c) RETURN *", {"a", "r", "b", "c"}},
      {"MATCH (n) RETURN n.name", {"n_name"}},
      {"MATCH (n) RETURN count(n)", {"count_result"}},
      {"MATCH (n) RETURN n.name AS name", {"name"}},
      {"RETURN 1 + 2", {"_expr"}},
      {"MATCH (n) RETURN toUpper(n.name), n", {"toupper_result", "n"}},
      {"MATCH (a)-->(b) WITH b, count(a) AS k MATCH (b)-->(c) RETURN *", {"b", "k", "c"}},
      {"RETURN *", {}},
  };
  for (const auto& [query, columns] : kCases) {
    EXPECT_EQ(lpg::lpg_result_columns(parsed(query, false)), columns) << query;
  }
}

}  // namespace
