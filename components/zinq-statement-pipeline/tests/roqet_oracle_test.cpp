// End to end against an outside engine: a Turtle file is loaded and committed, each query text
// runs through `execute_query`, its solutions are written as SPARQL XML by the result writer
// and read back, and the rows must equal what roqet (rasqal) answers for the same file and
// query, as multisets with blank nodes up to renaming. ASK answers are compared as booleans.
// roqet 0.9.33 as packaged refuses "-r json" for SELECT results, so both sides go through
// SPARQL XML. Skipped when roqet is missing.
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <zinq/statement_pipeline/pipeline.hpp>

#include "../../zinq-executor/tests/w3c_suite.hpp"
#include "roqet_command.hpp"

namespace zinq::statement_pipeline::roqet_oracle_test {
namespace {

using namespace executor::w3c;  // NOLINT
using executor::testing::ReadMode;
using executor::testing::run_sync;
using executor::testing::TestStore;

constexpr std::string_view kData = R"(@prefix ex: <http://example.org/> .
@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .
ex:ann a ex:Person ; ex:name "Ann"@en ; ex:age 30 ; ex:knows ex:bob, ex:cid ; ex:score 4.5 .
ex:bob a ex:Person ; ex:name "Bob" ; ex:age 25 ; ex:knows ex:cid ; ex:score 2 .
ex:cid a ex:Person ; ex:name "Cid" ; ex:knows ex:ann ; ex:mail "cid@example.org" .
ex:dee a ex:Robot ; ex:name "Dee"@de ; ex:age 41 ; ex:score "7"^^xsd:double .
ex:doc ex:title "Notes" ; ex:author ex:ann, ex:bob ; ex:year 2019 .
ex:old ex:title "Old" ; ex:author ex:cid ; ex:year 1999 .
)";

struct Case {
  const char* name;
  const char* where;  // the query after the PREFIX line
  // Why roqet's own answer is wrong, for the queries where it is; those are not compared.
  const char* oracle_fault = nullptr;
};

// The queries; the shapes the optimiser rewrites (joins with unions, filters over joins,
// conjunctions, constant conditions, OPTIONAL beside a shared variable) are all here.
const std::vector<Case> kCases = {
    {"basic", "SELECT ?s ?n WHERE { ?s ex:name ?n }"},
    {"join", "SELECT ?a ?b WHERE { ?a ex:knows ?b . ?b ex:knows ?a }"},
    {"type and property", "SELECT ?s ?age WHERE { ?s a ex:Person ; ex:age ?age }"},
    {"filter pushed left", "SELECT * WHERE { ?s ex:age ?age . ?d ex:author ?s FILTER(?age > 26) }"},
    {"split filter", "SELECT * WHERE { ?s ex:age ?a . ?d ex:year ?y FILTER(?a < 40 && ?y > 2000) }"},
    {"constant true conjunct", "SELECT ?s WHERE { ?s ex:age ?a FILTER(?a > 1 && 1 < 2) }"},
    {"constant false", "SELECT * WHERE { ?s ?p ?o FILTER(1 = 2) }"},
    {"false and", "SELECT * WHERE { ?s ex:age ?a FILTER(false && ?a > 1) }"},
    {"optional shares a filter variable",
     "SELECT * WHERE { { ?s ex:name ?n OPTIONAL { ?s ex:age ?a } } { ?x ex:year ?a2 } "
     "FILTER(!BOUND(?a) || ?a < ?a2) }"},
    {"optional variable bound on the other side",
     "SELECT ?s ?a WHERE { { ?s ex:name ?n OPTIONAL { ?s ex:age ?a } } { ?t ex:age ?a } "
     "FILTER(?a > 20 && ?n != \"zzz\") }"},
    {"union distributed", "SELECT ?s ?v WHERE { ?s a ex:Person { ?s ex:age ?v } UNION { ?s ex:mail ?v } }"},
    {"union on the left", "SELECT ?s ?v WHERE { { ?s ex:age ?v } UNION { ?s ex:score ?v } ?s ex:knows ?k }"},
    {"two unions", "SELECT * WHERE { { ?s ex:age ?v } UNION { ?s ex:score ?v } "
                   "{ ?s ex:knows ?k } UNION { ?s ex:mail ?k } }"},
    {"optional", "SELECT ?s ?m WHERE { ?s a ex:Person OPTIONAL { ?s ex:mail ?m } }"},
    {"nested optional", "SELECT * WHERE { ?d ex:title ?t OPTIONAL { ?d ex:author ?a OPTIONAL { ?a ex:age ?g } } }"},
    // roqet 0.9.33 fails to execute MINUS ("Query execution failed"): the W3C minus tests
    // cover it instead.
    {"not exists over a join",
     "SELECT ?s ?k WHERE { ?s ex:knows ?k . ?k ex:name ?n FILTER NOT EXISTS { ?k ex:knows ?s } }"},
    {"exists naming the other side",
     "SELECT * WHERE { ?s ex:age ?a . ?d ex:author ?x FILTER EXISTS { ?s ex:knows ?x } }"},
    {"bind", "SELECT ?s ?label WHERE { ?s ex:name ?n BIND(CONCAT(STR(?n), \"!\") AS ?label) }",
     "roqet answers two rows of four, with garbage bytes in one label"},
    {"values", "SELECT ?s ?a WHERE { VALUES ?s { ex:ann ex:dee ex:nobody } ?s ex:age ?a }",
     "roqet binds ?a to an IRI of the VALUES list instead of the stored age"},
    {"regex and lang", "SELECT ?s WHERE { ?s ex:name ?n FILTER(REGEX(STR(?n), \"^[AB]\") || LANG(?n) = \"de\") }"},
    {"in", "SELECT ?s WHERE { ?s ex:age ?a FILTER(?a IN (25, 41)) }"},
    {"numeric mix", "SELECT ?s WHERE { ?s ex:score ?x FILTER(?x >= 2.5) }"},
    {"distinct", "SELECT DISTINCT ?p WHERE { ?s ?p ?o }"},
    {"count group", "SELECT ?s (COUNT(?k) AS ?c) WHERE { ?s ex:knows ?k } GROUP BY ?s"},
    {"having and max", "SELECT ?s (MAX(?y) AS ?m) WHERE { ?d ex:author ?s ; ex:year ?y } "
                       "GROUP BY ?s HAVING (MAX(?y) > 2000)"},
    {"order offset limit", "SELECT ?n WHERE { ?s ex:name ?n } ORDER BY ?n OFFSET 1 LIMIT 2"},
    {"functions", "SELECT ?s (UCASE(?n) AS ?u) (STRLEN(?n) AS ?l) (IF(isIRI(?s), 1, 0) AS ?i) "
                  "WHERE { ?s ex:name ?n }"},
    {"coalesce", "SELECT ?s (COALESCE(?m, \"none\") AS ?c) WHERE { ?s a ex:Person OPTIONAL { ?s ex:mail ?m } }"},
    {"ask true", "ASK { ex:ann ex:knows ex:bob }"},
    {"ask false", "ASK { ex:bob ex:knows ex:ann }"},
};

std::optional<bool> srx_boolean(const std::string& xml) {
  if (xml.find("<boolean>true</boolean>") != std::string::npos) return true;
  if (xml.find("<boolean>false</boolean>") != std::string::npos) return false;
  return std::nullopt;
}

TEST(RoqetOracle, SameAnswers) {
  if (std::system("roqet -v >/dev/null 2>&1") != 0) GTEST_SKIP() << "roqet is not installed";
  const fs::path dir = fs::temp_directory_path() / ("zinq-roqet-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path data = dir / "data.ttl";
  std::ofstream(data) << kData;
  TestStore store;
  store.add_turtle(kData);
  const storage::StorageContext& state = store.read(ReadMode::Written);
  runtime::CancellationToken cancel;
  std::size_t compared = 0;
  for (const Case& c : kCases) {
    const std::string text = std::string("PREFIX ex: <http://example.org/>\n") + c.where;
    const fs::path query = dir / "q.rq";
    std::ofstream(query) << text;
    auto theirs = oracle::results_document_of("roqet -i sparql -r xml -D '" + data.string() + "' '" +
                              query.string() + "' 2>/dev/null");
    if (!theirs) {
      std::cout << "roqet cannot run: " << c.name << "\n";
      continue;
    }
    if (c.oracle_fault != nullptr) {
      std::cout << "roqet is wrong on " << c.name << ": " << c.oracle_fault << "\n";
      continue;
    }
    ++compared;
    auto ours = run_sync(execute_query(state, text, {}, cancel));
    ASSERT_TRUE(ours) << c.name << ": " << ours.error().to_string();
    if (const auto* boolean = std::get_if<BooleanResult>(&ours->result)) {
      EXPECT_EQ(srx_boolean(*theirs), boolean->value) << c.name;
      continue;
    }
    const auto& solutions = std::get<SolutionsResult>(ours->result);
    auto written = executor::write_select_results(solutions.variables, solutions.rows,
                                                  executor::ResultFormat::Xml);
    ASSERT_TRUE(written) << c.name << ": " << written.error().to_string();
    const auto [our_variables, our_rows] = read_srx(*written);
    const auto [their_variables, their_rows] = read_srx(*theirs);
    EXPECT_EQ(std::set(our_variables.begin(), our_variables.end()),
              std::set(their_variables.begin(), their_variables.end())) << c.name;
    EXPECT_TRUE(isomorphic(their_rows, our_rows))
        << c.name << "\nroqet:\n" << rows_text(their_rows) << "ours:\n" << rows_text(our_rows);
  }
  fs::remove_all(dir);
  // The comparison only counts when the oracle answered most of the queries.
  EXPECT_GE(compared, 24u);
}

}  // namespace
}  // namespace zinq::statement_pipeline::roqet_oracle_test
