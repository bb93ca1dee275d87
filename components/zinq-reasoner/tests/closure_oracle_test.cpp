// Answers by rewrite equal the plain query over the closure that an independent script computes
// (RDFS rules, then the OWL property rules), as multisets: no triple of the fixture is stored
// twice, so a repeated row is a fault of the rewrite. Where the single-level rewrite and the
// closure knowingly differ, the query is listed with its expected surplus of rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <python_oracle.hpp>
#include <store_fixture.hpp>

#include <zinq/reasoner/loaders.hpp>
#include <zinq/reasoner/rewrite.hpp>

namespace zinq::reasoner {
namespace {

using executor::testing::TestStore;
using executor::testing::ReadMode;

constexpr const char* kPrefix = "PREFIX ex: <http://example.org/> ";

// Sub-class chain (Professor < Faculty < Person, Student < Person), a sub-property chain
// (headOf < worksFor < memberOf), a domain and a range, a domain and a range of a property with
// literal values, an equivalence, an inverse, a symmetric and a transitive property.
constexpr const char* kOntology = R"(
<http://example.org/Faculty> <http://www.w3.org/2000/01/rdf-schema#subClassOf> <http://example.org/Person> .
<http://example.org/Professor> <http://www.w3.org/2000/01/rdf-schema#subClassOf> <http://example.org/Faculty> .
<http://example.org/Student> <http://www.w3.org/2000/01/rdf-schema#subClassOf> <http://example.org/Person> .
<http://example.org/worksFor> <http://www.w3.org/2000/01/rdf-schema#subPropertyOf> <http://example.org/memberOf> .
<http://example.org/headOf> <http://www.w3.org/2000/01/rdf-schema#subPropertyOf> <http://example.org/worksFor> .
<http://example.org/teaches> <http://www.w3.org/2000/01/rdf-schema#domain> <http://example.org/Professor> .
<http://example.org/teaches> <http://www.w3.org/2000/01/rdf-schema#range> <http://example.org/Course> .
<http://example.org/email> <http://www.w3.org/2000/01/rdf-schema#domain> <http://example.org/Person> .
<http://example.org/email> <http://www.w3.org/2000/01/rdf-schema#range> <http://example.org/Address> .
<http://example.org/Human> <http://www.w3.org/2002/07/owl#equivalentClass> <http://example.org/Person> .
<http://example.org/teaches> <http://www.w3.org/2002/07/owl#inverseOf> <http://example.org/taughtBy> .
<http://example.org/knows> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> <http://www.w3.org/2002/07/owl#SymmetricProperty> .
<http://example.org/partOf> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> <http://www.w3.org/2002/07/owl#TransitiveProperty> .
)";

constexpr const char* kData = R"(
<http://example.org/ann> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> <http://example.org/Student> .
<http://example.org/ann> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> <http://example.org/Person> .
<http://example.org/bob> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> <http://example.org/Professor> .
<http://example.org/bob> <http://example.org/teaches> <http://example.org/c1> .
<http://example.org/cat> <http://example.org/teaches> <http://example.org/c2> .
<http://example.org/bob> <http://example.org/headOf> <http://example.org/dept> .
<http://example.org/cat> <http://example.org/worksFor> <http://example.org/dept> .
<http://example.org/ann> <http://example.org/memberOf> <http://example.org/dept> .
<http://example.org/ann> <http://example.org/knows> <http://example.org/bob> .
<http://example.org/dept> <http://example.org/partOf> <http://example.org/school> .
<http://example.org/school> <http://example.org/partOf> <http://example.org/univ> .
<http://example.org/lab> <http://example.org/partOf> <http://example.org/dept> .
<http://example.org/dan> <http://example.org/email> "dan@example.org" .
)";

std::vector<std::string> rows(const TestStore& /*unused*/, const storage::StorageContext& state,
                              const algebra::AlgebraOp& op, const std::vector<std::string>& vars) {
  runtime::CancellationToken cancel;
  executor::QueryDataset dataset;
  executor::ExecutionContext context{state, dataset, cancel};
  auto solutions = executor::testing::run_sync(executor::evaluate_algebra(op, context));
  EXPECT_TRUE(solutions.has_value()) << (solutions ? "" : solutions.error().to_string());
  std::vector<std::string> out;
  if (!solutions) return out;
  for (const auto& s : *solutions) out.push_back(executor::testing::row_text(s, vars));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ClosureOracle, RewriteAnswersEqualTheClosure) {
  const auto python = executor::testing::find_python();
  if (!python) GTEST_SKIP() << "python3 is not installed";
  std::ifstream file(std::string(ZINQ_TEST_DATA_DIR) + "/closure.py");
  std::stringstream script;
  script << file.rdbuf();
  const std::string asserted = std::string(kOntology) + kData;

  struct Query {
    const char* text;
    std::vector<std::string> vars;
    // Rows the rewrite gives beyond the closure: rdfs, owl-rl.
    int surplus_rdfs = 0;
    int surplus_owl = 0;
  };
  const std::vector<Query> queries = {
      {"SELECT ?x WHERE { ?x a ex:Person }", {"x"}},
      {"SELECT ?x WHERE { ?x a ex:Faculty }", {"x"}},
      {"SELECT ?x WHERE { ?x a ex:Course }", {"x"}},
      {"SELECT (COUNT(?x) AS ?n) WHERE { ?x a ex:Person }", {"n"}},
      {"SELECT ?x ?d WHERE { ?x ex:memberOf ?d }", {"x", "d"}},
      {"SELECT ?x WHERE { ?x a ex:Student . ?x ex:memberOf ex:dept }", {"x"}},
      {"SELECT ?x ?y WHERE { ?x ex:partOf ?y }", {"x", "y"}},
      {"SELECT ?x ?y WHERE { ?x ex:knows ?y }", {"x", "y"}},
      {"SELECT ?c ?p WHERE { ?c ex:taughtBy ?p }", {"c", "p"}},
      {"SELECT ?x WHERE { ?x ex:partOf ex:univ . ?x a ex:Person }", {"x"}},
      // Equivalences are followed by the rewrite alone: Human gets the four persons.
      {"SELECT ?x WHERE { ?x a ex:Human }", {"x"}, 0, 4},
      // A literal is of no class through a range: neither the rewrite nor the closure types it.
      {"SELECT ?x WHERE { ?x a ex:Address }", {"x"}},
  };

  for (const bool owl : {false, true}) {
    SCOPED_TRACE(owl ? "owl-rl" : "rdfs");
    const auto closure =
        executor::testing::run_python(*python, (owl ? "import sys\nsys.argv = ['', 'owl']\n" : "") + script.str(), asserted);
    ASSERT_TRUE(closure.has_value());
    TestStore plain;
    plain.add_turtle(asserted);
    TestStore closed;
    closed.add_turtle(*closure);
    // The schema as the query's reasoning stage reads it from the stored triples.
    const auto& stored = plain.read(ReadMode::Written);
    RewriteSchema schema = executor::testing::run_sync(load_rdfs_schema(stored));
    OwlPropertyAxioms axioms;
    if (owl) {
      executor::testing::run_sync([&]() -> asio::awaitable<int> {
        co_await load_owl_equivalences(stored, schema);
        co_return 0;
      }());
      axioms = executor::testing::run_sync(load_owl_property_axioms(stored));
    }
    const auto profiles = parse_reasoning_profiles(owl ? "owl-rl" : "rdfs");
    for (const auto& q : queries) {
      SCOPED_TRACE(q.text);
      const auto statement = executor::testing::translate(std::string(kPrefix) + q.text);
      const auto rewritten = rewrite_query_for_reasoning(statement.root, profiles, schema, owl ? &axioms : nullptr);
      const auto by_rewrite = rows(plain, plain.read(ReadMode::Written), rewritten, q.vars);
      const auto over_closure = rows(closed, closed.read(ReadMode::Written), statement.root, q.vars);
      const int surplus = owl ? q.surplus_owl : q.surplus_rdfs;
      if (surplus == 0) {
        EXPECT_EQ(by_rewrite, over_closure);
      } else {
        EXPECT_EQ(static_cast<int>(by_rewrite.size()) - static_cast<int>(over_closure.size()), surplus);
      }
    }
  }
}

}  // namespace
}  // namespace zinq::reasoner
