// Cypher and GQL end to end against an outside engine: a Turtle file is loaded and committed,
// each property-graph query runs through its parser and `run_lpg_statement` with the state's
// own vocabulary, and its solutions, written as SPARQL XML and read back, must equal what roqet
// answers for a hand-written SPARQL query of the same meaning over the same file (multisets;
// the variables named as the columns). A query's GQL twin must answer the same again.
// Skipped when roqet is missing.
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <zinq/parse_cypher/parse_cypher.hpp>
#include <zinq/parse_gql/parse_gql.hpp>
#include <zinq/statement_pipeline/lpg_statement.hpp>

#include "../../zinq-executor/tests/w3c_suite.hpp"
#include "roqet_command.hpp"

namespace zinq::statement_pipeline::lpg_roqet_oracle_test {
namespace {

using namespace executor::w3c;  // NOLINT
using executor::testing::ReadMode;
using executor::testing::run_sync;
using executor::testing::TestStore;

// The cases below lean on particular facts here. Dee has no age and only Ann has an email, which
// tests missing properties; Eve carries two types and knows nobody; Ann, Bob and Cid know each
// other in a cycle, so unbounded paths could loop. Names are unique, so a returned name stands for
// one node, and companies have names too, so a query without a label can reach them. A changed
// triple changes what many cases exercise, though both engines still read the same text.
constexpr std::string_view kData = R"(@prefix ex: <http://example.org/> .
ex:ann a ex:Person ; ex:name "Ann" ; ex:age 30 ; ex:email "ann@example.org" ;
  ex:knows ex:bob, ex:cid ; ex:worksAt ex:acme .
ex:bob a ex:Person ; ex:name "Bob" ; ex:age 25 ; ex:knows ex:cid ; ex:worksAt ex:acme .
ex:cid a ex:Person ; ex:name "Cid" ; ex:age 41 ; ex:knows ex:ann ; ex:worksAt ex:init .
ex:dee a ex:Person ; ex:name "Dee" ; ex:knows ex:eve .
ex:eve a ex:Person, ex:Robot ; ex:name "Eve" ; ex:age 3 .
ex:acme a ex:Company ; ex:name "Acme" .
ex:init a ex:Company ; ex:name "Initech" .
)";

// One meaning written up to three times. The SPARQL text must name its variables as the
// property-graph columns are named, since the two variable sets are compared: `p.name` becomes
// `?p_name`, an unaliased `count(p)` becomes `?count_result`, and `AS lo` becomes `?lo`.
struct Case {
  const char* name;
  const char* cypher;
  const char* gql;  // null: the same text; empty: no twin
  const char* sparql;  // after the PREFIX line
};

// Rows are compared with their duplicates, so DISTINCT in the SPARQL text is part of the meaning.
// The undirected case from Ann expects Bob once and Cid twice, because Ann knows Cid and Cid knows
// Ann. Variable length gives each end once: 1..2 from Ann reaches Cid both directly and through
// Bob, yet the SELECT DISTINCT keeps one Cid beside Bob and Ann. The unbounded case from Bob is
// spelled out to four hops, which is enough for this data: Cid, Ann and Bob are all reached within
// three.
const std::vector<Case> kCases = {
    {"label and property", "MATCH (p:Person) RETURN p.name", nullptr,
     "SELECT ?p_name WHERE { ?p a ex:Person . ?p ex:name ?p_name . }"},
    {"missing property", "MATCH (p:Person) RETURN p.name, p.email", nullptr,
     "SELECT ?p_name ?p_email WHERE { ?p a ex:Person . ?p ex:name ?p_name . "
     "OPTIONAL { ?p ex:email ?p_email } }"},
    // The GQL front end reads no IS NULL.
    {"is null", "MATCH (p:Person) WHERE p.age IS NULL RETURN p.name", "",
     "SELECT ?p_name WHERE { ?p a ex:Person . ?p ex:name ?p_name . "
     "OPTIONAL { ?p ex:age ?a } FILTER(!BOUND(?a)) }"},
    {"is not null", "MATCH (p:Person) WHERE p.email IS NOT NULL RETURN p.name", "",
     "SELECT ?p_name WHERE { ?p a ex:Person ; ex:email ?e . ?p ex:name ?p_name . }"},
    {"outgoing", "MATCH (a:Person)-[:knows]->(b) RETURN a.name, b.name", nullptr,
     "SELECT ?a_name ?b_name WHERE { ?a a ex:Person ; ex:knows ?b . "
     "?a ex:name ?a_name . ?b ex:name ?b_name . }"},
    {"incoming", "MATCH (a)<-[:worksAt]-(b:Person) RETURN a.name, b.name", nullptr,
     "SELECT ?a_name ?b_name WHERE { ?b a ex:Person ; ex:worksAt ?a . "
     "?a ex:name ?a_name . ?b ex:name ?b_name . }"},
    {"undirected", "MATCH (a:Person {name: 'Ann'})-[:knows]-(b) RETURN b.name", nullptr,
     "SELECT ?b_name WHERE { ?a a ex:Person ; ex:name \"Ann\" "
     "{ ?a ex:knows ?b } UNION { ?b ex:knows ?a } ?b ex:name ?b_name . }"},
    {"two undirected hops", "MATCH (a:Person {name: 'Dee'})-[:knows]-(b)-[:knows]-(c) RETURN c.name",
     nullptr,
     "SELECT ?c_name WHERE { ?a a ex:Person ; ex:name \"Dee\" "
     "{ ?a ex:knows ?b } UNION { ?b ex:knows ?a } { ?b ex:knows ?c } UNION { ?c ex:knows ?b } "
     "?c ex:name ?c_name . }"},
    {"two anonymous nodes", "MATCH (a:Person)-[:knows]->()-[:knows]->() RETURN a.name", nullptr,
     "SELECT ?a_name WHERE { ?a a ex:Person ; ex:knows ?x . ?x ex:knows ?y . "
     "?a ex:name ?a_name . }"},
    {"anonymous start", "MATCH ()-[:worksAt]->(c) RETURN c.name", nullptr,
     "SELECT ?c_name WHERE { ?x ex:worksAt ?c . ?c ex:name ?c_name . }"},
    {"variable length 1..2", "MATCH (a:Person {name: 'Ann'})-[:knows*1..2]->(b) RETURN b.name",
     "MATCH (a:Person {name: 'Ann'})-[:knows]->{1,2}(b) RETURN b.name",
     "SELECT DISTINCT ?b_name WHERE { ?a a ex:Person ; ex:name \"Ann\" "
     "{ ?a ex:knows ?b } UNION { ?a ex:knows ?m . ?m ex:knows ?b } ?b ex:name ?b_name . }"},
    {"variable length unbounded", "MATCH (d:Person {name: 'Bob'})-[:knows*]->(x) RETURN x.name",
     "",
     "SELECT DISTINCT ?x_name WHERE { ?d a ex:Person ; ex:name \"Bob\" "
     "{ ?d ex:knows ?x } UNION { ?d ex:knows ?m . ?m ex:knows ?x } "
     "UNION { ?d ex:knows ?m . ?m ex:knows ?n . ?n ex:knows ?x } "
     "UNION { ?d ex:knows ?m . ?m ex:knows ?n . ?n ex:knows ?o . ?o ex:knows ?x } "
     "?x ex:name ?x_name . }"},
    {"variable length from 0", "MATCH (a:Person {name: 'Dee'})-[:knows*0..1]->(b) RETURN b.name",
     "MATCH (a:Person {name: 'Dee'})-[:knows]->{0,1}(b) RETURN b.name",
     "SELECT ?b_name WHERE { { ?a a ex:Person ; ex:name \"Dee\" ; ex:name ?b_name } UNION "
     "{ ?a a ex:Person ; ex:name \"Dee\" ; ex:knows ?b . ?b ex:name ?b_name } }"},
    {"order by a key not returned",
     "MATCH (p:Person)-[:worksAt]->() RETURN p.name ORDER BY p.age DESC LIMIT 2", nullptr,
     "SELECT ?p_name WHERE { ?p a ex:Person ; ex:worksAt ?c ; ex:age ?a ; ex:name ?p_name } "
     "ORDER BY DESC(?a) LIMIT 2"},
    {"skip and limit", "MATCH (p:Person) RETURN p.name ORDER BY p.name SKIP 1 LIMIT 2",
     nullptr,
     "SELECT ?p_name WHERE { ?p a ex:Person . ?p ex:name ?p_name . } "
     "ORDER BY ?p_name OFFSET 1 LIMIT 2"},
    {"comparison", "MATCH (p:Person) WHERE p.age > 26 RETURN p.name", nullptr,
     "SELECT ?p_name WHERE { ?p a ex:Person ; ex:age ?a FILTER(?a > 26) . "
     "?p ex:name ?p_name . }"},
    {"or over a missing property", "MATCH (p:Person) WHERE p.age > 26 OR p.name = 'Dee' RETURN p.name",
     nullptr,
     "SELECT ?p_name WHERE { ?p a ex:Person . ?p ex:name ?p_name . "
     "OPTIONAL { ?p ex:age ?a } FILTER(?a > 26 || ?p_name = \"Dee\") }"},
    // The GQL front end reads no IN.
    {"in a list", "MATCH (p:Person) WHERE p.name IN ['Ann', 'Eve', 'Zed'] RETURN p.name", "",
     "SELECT ?p_name WHERE { ?p a ex:Person ; ex:name ?p_name FILTER(?p_name IN (\"Ann\", \"Eve\", \"Zed\")) }"},
    {"property map", "MATCH (p:Person {age: 25}) RETURN p.name", nullptr,
     "SELECT ?p_name WHERE { ?p a ex:Person ; ex:age 25 . ?p ex:name ?p_name . }"},
    {"two labels", "MATCH (p:Person:Robot) RETURN p.name", nullptr,
     "SELECT ?p_name WHERE { ?p a ex:Person, ex:Robot . ?p ex:name ?p_name . }"},
    // roqet reads no EXISTS: a distinct join and an optional part left unbound say the same here.
    {"exists with where",
     "MATCH (p:Person) WHERE EXISTS { MATCH (p)-[:knows]->(q) WHERE q.age > 35 } RETURN p.name",
     nullptr,
     "SELECT DISTINCT ?p_name WHERE { ?p a ex:Person ; ex:name ?p_name ; ex:knows ?q . "
     "?q ex:age ?qa FILTER(?qa > 35) }"},
    {"not exists", "MATCH (p:Person) WHERE NOT EXISTS { MATCH (p)-[:knows]->() } RETURN p.name",
     nullptr,
     "SELECT ?p_name WHERE { ?p a ex:Person ; ex:name ?p_name OPTIONAL { ?p ex:knows ?q } "
     "FILTER(!BOUND(?q)) }"},
    {"count without keys", "MATCH (p:Person) RETURN count(p)", nullptr,
     "SELECT (COUNT(?p) AS ?count_result) WHERE { ?p a ex:Person }"},
    {"count star", "MATCH (a)-[:knows]->(b) RETURN count(*)", nullptr,
     "SELECT (COUNT(*) AS ?count_result) WHERE { ?a ex:knows ?b }"},
    {"count with a key", "MATCH (p:Person)-[:worksAt]->(c) RETURN c.name, count(p)", nullptr,
     "SELECT ?c_name (COUNT(?p) AS ?count_result) WHERE { ?p a ex:Person ; ex:worksAt ?c . "
     "?c ex:name ?c_name . } GROUP BY ?c_name"},
    // The executor sums to an xsd:decimal where roqet keeps xsd:integer: SUM is left out.
    {"min max count",
     "MATCH (p:Person)-[:worksAt]->() RETURN min(p.age) AS lo, max(p.age) AS hi, count(p) AS n",
     nullptr,
     "SELECT (MIN(?a) AS ?lo) (MAX(?a) AS ?hi) (COUNT(?p) AS ?n) WHERE { ?p a ex:Person ; "
     "ex:worksAt ?c ; ex:age ?a }"},
    {"min and max over a missing property", "MATCH (p:Person) RETURN min(p.age) AS lo, max(p.age) AS hi",
     nullptr,
     "SELECT (MIN(?a) AS ?lo) (MAX(?a) AS ?hi) WHERE { ?p a ex:Person OPTIONAL { ?p ex:age ?a } }"},
    {"distinct", "MATCH (p:Person)-[:knows]->(q) RETURN DISTINCT q.name", nullptr,
     "SELECT DISTINCT ?q_name WHERE { ?p a ex:Person ; ex:knows ?q . ?q ex:name ?q_name . }"},
    {"aliases", "MATCH (p:Person)-[:worksAt]->(c) RETURN c.name AS company, p AS who", nullptr,
     "SELECT ?company ?who WHERE { ?who a ex:Person ; ex:worksAt ?c . ?c ex:name ?company }"},
    {"with and a filter on an aggregate",
     "MATCH (p:Person)-[:knows]->(q) WITH p, count(q) AS n WHERE n > 1 RETURN p.name, n", "",
     "SELECT ?p_name (COUNT(?q) AS ?n) WHERE { ?p a ex:Person ; ex:knows ?q ; ex:name ?p_name } "
     "GROUP BY ?p_name HAVING (COUNT(?q) > 1)"},
    {"with then match", "MATCH (c:Company) WITH c MATCH (p)-[:worksAt]->(c) RETURN c.name, p.name", "",
     "SELECT ?c_name ?p_name WHERE { ?c a ex:Company . ?p ex:worksAt ?c . "
     "?c ex:name ?c_name . ?p ex:name ?p_name . }"},
    {"shared node in two patterns",
     "MATCH (a:Person)-[:worksAt]->(c), (b:Person)-[:worksAt]->(c) WHERE a.name < b.name "
     "RETURN a.name, b.name",
     nullptr,
     "SELECT ?a_name ?b_name WHERE { ?a a ex:Person ; ex:worksAt ?c . ?b a ex:Person ; ex:worksAt ?c . "
     "?a ex:name ?a_name . ?b ex:name ?b_name . FILTER(?a_name < ?b_name) }"},
    {"id against an IRI", "MATCH (p) WHERE id(p) = 'http://example.org/cid' RETURN p.name", nullptr,
     "SELECT ?p_name WHERE { ex:cid ex:name ?p_name }"},
};

// The solutions of one property-graph query as read back from SPARQL XML.
std::expected<std::pair<std::vector<std::string>, std::vector<Row>>, std::string> ours(
    const storage::StorageContext& state, const algebra_lpg::LpgVocabulary& vocabulary,
    const std::expected<algebra_lpg::LpgQuery, std::string>& parsed) {
  // Each stage puts its own word before its error, so a failed case tells whether parsing, running
  // or writing broke. A parse error arrives here as a value and is reported under the case's name
  // by the caller.
  if (!parsed) return std::unexpected("parse: " + parsed.error());
  runtime::CancellationToken cancel;
  // The two empty arguments ask for no reasoning profiles and the default run options, so the
  // answer rests on the loaded triples alone, as roqet's does.
  auto result = run_sync(run_lpg_statement(*parsed, vocabulary, state, {}, {}, cancel));
  if (!result) return std::unexpected("run: " + result.error());
  // Every query in the table is a read with a RETURN, so the result must hold solutions;
  // `std::get` throws if it holds another alternative.
  const auto& solutions = std::get<SolutionsResult>(*result);
  // Writing the rows as XML and reading them back puts them through the same `read_srx` that reads
  // roqet's document. Both sides then reach the comparison in one form, and the XML writer is
  // tested on the way.
  auto written = executor::write_select_results(solutions.variables, solutions.rows,
                                                executor::ResultFormat::Xml);
  if (!written) return std::unexpected("write: " + written.error().to_string());
  return read_srx(*written);
}

// The triples are set up once for both engines, then each case gets one answer from roqet and one
// or two from this pipeline. Every pipeline answer is checked against roqet's rather than against
// the other language, so a mistake shared by both front ends still shows.
TEST(LpgRoqetOracle, CypherAndGqlAnswerAsHandWrittenSparql) {
  // The probe runs before any file or store is made, so a skipped test leaves nothing behind. A
  // shell that cannot find the command also returns a nonzero status.
  if (std::system("roqet -v >/dev/null 2>&1") != 0) GTEST_SKIP() << "roqet is not installed";
  // The process id keeps test processes running at the same time from overwriting each other's
  // data and query files.
  const fs::path dir = fs::temp_directory_path() / ("zinq-lpg-roqet-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path data = dir / "data.ttl";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before roqet opens it. A named stream would still hold text in its buffer when the
  // command runs.
  std::ofstream(data) << kData;
  TestStore store;
  store.add_turtle(kData);
  const storage::StorageContext& state = store.read(ReadMode::Eager);
  const runtime::CancellationToken live;
  // The vocabulary is read from the loaded state once and serves all cases, since nothing is
  // written to the store after this point. It is what turns short names such as `Person` or
  // `knows` into the `ex:` IRIs that the SPARQL texts spell out.
  const auto vocabulary = run_sync(state_lpg_vocabulary(state, live));
  std::size_t compared = 0;
  for (const Case& c : kCases) {
    const fs::path query = dir / "q.rq";
    // Each case overwrites the same file, as opening the stream truncates it, and the stream
    // closes at the end of the statement, before the command below starts.
    std::ofstream(query) << "PREFIX ex: <http://example.org/>\n" << c.sparql;
    auto theirs_xml = oracle::results_document_of("roqet -i sparql -r xml -D '" + data.string() + "' '" +
                                  query.string() + "' 2>/dev/null");
    // Without roqet's answer there is nothing to compare with, so the whole test ends here. A
    // failure on the pipeline's side is only recorded, and the loop goes on to the next run.
    ASSERT_TRUE(theirs_xml) << c.name << ": roqet gave no answer";
    const auto [their_variables, their_rows] = read_srx(*theirs_xml);
    std::vector<std::pair<std::string, std::expected<algebra_lpg::LpgQuery, std::string>>> runs;
    runs.emplace_back("Cypher", parse_cypher::parse_cypher(c.cypher));
    // The null test must come first, because the second half reads the first character. Null
    // reuses the Cypher text for GQL, a text of its own is parsed as given, and an empty one adds
    // no second run.
    if (c.gql == nullptr || *c.gql != 0) {
      runs.emplace_back("GQL", parse_gql::parse_gql(c.gql != nullptr ? c.gql : c.cypher));
    }
    for (const auto& [language, parsed] : runs) {
      auto answer = ours(state, *vocabulary, parsed);
      // The message after the macro is evaluated only when the check fails, so `error()` is not
      // called on an answer that holds a value.
      EXPECT_TRUE(answer) << c.name << " (" << language << "): " << answer.error();
      if (!answer) continue;
      // This counts runs that gave an answer, before their content is checked, so a wrong answer
      // still counts and fails on its own below.
      ++compared;
      const auto& [our_variables, our_rows] = *answer;
      // Columns are compared as sets because the order of columns is not part of the check.
      // Comparing them apart from the rows also catches a wrong name where a row leaves that
      // variable unbound.
      EXPECT_EQ(std::set(our_variables.begin(), our_variables.end()),
                std::set(their_variables.begin(), their_variables.end()))
          << c.name << " (" << language << ")";
      // The order of rows is not compared, so the ORDER BY cases show their sorting through the
      // rows that LIMIT keeps. Of the workers Cid (41), Ann (30) and Bob (25), the descending sort
      // with LIMIT 2 must keep Cid and Ann; SKIP 1 LIMIT 2 over the five sorted names must keep
      // Bob and Cid.
      EXPECT_TRUE(isomorphic(their_rows, our_rows))
          << c.name << " (" << language << ")\nroqet:\n" << rows_text(their_rows) << "ours:\n"
          << rows_text(our_rows);
    }
  }
  fs::remove_all(dir);
  // The table's 33 cases, six of them without a twin, make 60 runs. The floor of 50 keeps the test
  // from passing on a table that has lost much of its content, and must be lowered if many cases
  // are removed on purpose.
  EXPECT_GE(compared, 50U);
}

}  // namespace
}  // namespace zinq::statement_pipeline::lpg_roqet_oracle_test
