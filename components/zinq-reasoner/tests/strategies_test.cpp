// The two ways of answering a query with the reasoner directive, reading the inferred workspace
// an update rebuilt and rewriting the query over the stored data, give the same rows, also under
// GRAPH, for literal objects and for statements held by two graphs; and both agree with the
// closure that an rdflib script computes apart from the node (each graph entailing on its own
// with the schema of every graph).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <python_oracle.hpp>
#include <store_fixture.hpp>

#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/reasoner/rebuild.hpp>
#include <zinq/statement_pipeline/inferred_rebuild.hpp>
#include <zinq/statement_pipeline/pipeline.hpp>
#include <zinq/statement_pipeline/update.hpp>

namespace zinq::reasoner::strategies_test {
namespace {

using executor::testing::run_sync;
using executor::testing::TestStore;

const std::string kDefault = "urn:zinq:graph:default";

// Statements one a line, subject, predicate and object, with ex:, rdf:, rdfs: and owl: names.
struct Piece {
  std::string graph;
  std::string lines;
};

// The schema lies in the default graph but for one sub-property stated in g1. ann is a student
// in the default graph and in g2; bob teaches c1 in the default graph and in g1; ann is a member
// of dept in g1 and g2; cat is asserted a person in g1 and entailed one in g2; literals come
// through a sub-property, a domain and a range (which gives them nothing); a transitive chain
// runs through two graphs.
const std::vector<Piece> kDataset = {
    {kDefault, R"(ex:Student rdfs:subClassOf ex:Person .
ex:Professor rdfs:subClassOf ex:Person .
ex:headOf rdfs:subPropertyOf ex:worksFor .
ex:worksFor rdfs:subPropertyOf ex:memberOf .
ex:memberOf rdfs:domain ex:Person .
ex:teaches rdfs:domain ex:Professor .
ex:teaches rdfs:range ex:Course .
ex:nick rdfs:subPropertyOf ex:name .
ex:name rdfs:domain ex:Named .
ex:name rdfs:range ex:Text .
ex:Named rdfs:subClassOf ex:Agent .
ex:partOf rdf:type owl:TransitiveProperty .
ex:teaches owl:inverseOf ex:taughtBy .
ex:ann rdf:type ex:Student .
ex:ann ex:nick "Annie" .
ex:bob ex:teaches ex:c1 .
ex:dept ex:partOf ex:school .
)"},
    {"http://example.org/g1", R"(ex:advises rdfs:subPropertyOf ex:knows .
ex:bob ex:headOf ex:dept .
ex:ann ex:memberOf ex:dept .
ex:cat ex:nick "Cat"@en .
ex:cat ex:advises ex:ann .
ex:cat rdf:type ex:Person .
ex:bob ex:teaches ex:c1 .
ex:school ex:partOf ex:univ .
)"},
    {"http://example.org/g2", R"(ex:ann rdf:type ex:Student .
ex:ann ex:memberOf ex:dept .
ex:cat ex:worksFor ex:dept .
ex:dan ex:name "Dan" .
ex:dan ex:nick "7"^^xsd:integer .
ex:eve ex:headOf ex:lab .
)"},
};

// The piece's lines as N-Triples.
std::string ntriples(const std::string& lines) {
  static const std::regex name(R"(\b(ex|rdf|rdfs|owl|xsd):(\w+))");
  static const std::vector<std::pair<std::string, std::string>> spaces = {
      {"ex", "http://example.org/"},
      {"rdf", "http://www.w3.org/1999/02/22-rdf-syntax-ns#"},
      {"rdfs", "http://www.w3.org/2000/01/rdf-schema#"},
      {"owl", "http://www.w3.org/2002/07/owl#"},
      {"xsd", "http://www.w3.org/2001/XMLSchema#"}};
  std::string out;
  auto at = lines.cbegin();
  for (std::sregex_iterator it(lines.begin(), lines.end(), name), end; it != end; ++it) {
    out.append(at, lines.cbegin() + it->position());
    const auto space = std::find_if(spaces.begin(), spaces.end(), [&](const auto& s) { return s.first == (*it)[1]; });
    out += "<" + space->second + (*it)[2].str() + ">";
    at = lines.cbegin() + it->position() + it->length();
  }
  out.append(at, lines.cend());
  return out;
}

std::optional<std::string_view> graph_of(const std::string& graph) {
  if (graph == kDefault) return std::nullopt;
  return graph;
}

std::string read_data_file(const std::string& name) {
  std::ifstream file(std::string(ZINQ_TEST_DATA_DIR) + "/" + name);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Rows as sorted texts, and the strategy that served them.
std::pair<std::vector<std::string>, std::string> answer(const storage::StorageContext& state,
                                                        const std::string& text) {
  const runtime::CancellationToken cancel;
  auto run = run_sync(statement_pipeline::execute_query(state, text, {}, cancel));
  EXPECT_TRUE(run) << (run ? "" : run.error().to_string());
  if (!run) return {};
  const auto& solutions = std::get<statement_pipeline::SolutionsResult>(run->result);
  std::vector<std::string> rows;
  for (const auto& row : solutions.rows) rows.push_back(executor::testing::row_text(row, solutions.variables));
  std::sort(rows.begin(), rows.end());
  return {rows, run->reasoning_read_strategy.debug_text()};
}

std::set<std::string> as_set(const std::vector<std::string>& rows) { return {rows.begin(), rows.end()}; }

TEST(Strategies, WorkspaceAndRewriteGiveTheClosuresAnswers) {
  const auto python = executor::testing::find_python();
  if (!python) GTEST_SKIP() << "python3 is not installed";
  if (std::system((*python + " -c 'import rdflib' >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "python3-rdflib is not installed";
  }
  // All but the last statement at first; an update adds it and rebuilds the workspaces, as the
  // node does after every commit.
  TestStore store;
  std::string nquads;
  for (const auto& piece : kDataset) {
    std::istringstream lines(ntriples(piece.lines));
    std::string first;
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      nquads += line.substr(0, line.rfind('.')) + "<" + piece.graph + "> .\n";
      if (&piece != &kDataset.back() || lines.peek() != EOF) first += line + "\n";
    }
    store.add_turtle(first, graph_of(piece.graph));
  }
  {
    auto parsed = parse_sparql::parse_sparql(
        "INSERT DATA { GRAPH <http://example.org/g2> { <http://example.org/eve> "
        "<http://example.org/headOf> <http://example.org/lab> } }");
    ASSERT_TRUE(parsed);
    const runtime::CancellationToken cancel;
    statement_pipeline::UpdateOptions options;
    options.rebuild = statement_pipeline::inferred_workspace_rebuild({});
    ASSERT_TRUE(run_sync(statement_pipeline::execute_sparql_update(*parsed, store.writer(), cancel, options)));
  }

  struct Query {
    const char* profile;
    const char* text;
    // How the closure's plain answers compare: as a multiset, or (where the default graph
    // reads every graph, so a statement of two graphs answers twice there but once by
    // entailment) as a set.
    bool as_set = false;
    // The query over the closure when it differs.
    const char* over_closure = nullptr;
    // Whether it answers nothing, and whether a row may repeat (a pattern nothing entails
    // answering a statement of two graphs twice through the default graph).
    bool empty = false;
    bool repeats = false;
  };
  const std::vector<Query> queries = {
      {"rdfs", "SELECT ?x WHERE { ?x a ex:Person }", true},
      {"rdfs", "SELECT (COUNT(*) AS ?n) WHERE { ?x a ex:Person }", false,
       "SELECT (COUNT(DISTINCT ?x) AS ?n) WHERE { ?x a ex:Person }"},
      {"rdfs", "SELECT ?x ?d WHERE { ?x ex:memberOf ?d }", true},
      {"rdfs", "SELECT ?x ?g WHERE { GRAPH ?g { ?x a ex:Person } }"},
      {"rdfs", "SELECT ?x ?d WHERE { GRAPH ex:g1 { ?x ex:memberOf ?d } }"},
      {"rdfs", "SELECT ?x ?n WHERE { ?x ex:name ?n }", true},
      {"rdfs", "SELECT ?x ?n ?g WHERE { GRAPH ?g { ?x ex:name ?n } }"},
      {"rdfs", "SELECT ?x WHERE { ?x a ex:Agent }", true},
      {"rdfs", "SELECT ?x ?g WHERE { GRAPH ?g { ?x a ex:Named } }"},
      {"rdfs", "SELECT ?x WHERE { ?x a ex:Text }", false, nullptr, true},
      {"rdfs", "SELECT ?x WHERE { ?x a ex:Course }", true},
      {"rdfs", "SELECT ?x ?d WHERE { ?x a ex:Person . ?x ex:memberOf ?d }", true},
      {"rdfs", "SELECT ?x ?d WHERE { ?x a ex:Student . ?x ex:memberOf ?d }", true, nullptr, false, true},
      {"rdfs", "SELECT ?x ?y WHERE { ?x ex:knows ?y }", true},
      {"rdfs", "SELECT ?x ?y ?g WHERE { GRAPH ?g { ?x ex:knows ?y } }"},
      // Not entailed: both answer each graph's statement.
      {"rdfs", "SELECT ?c WHERE { ex:bob ex:teaches ?c }", false, nullptr, false, true},
      {"owl-rl", "SELECT ?c ?p WHERE { ?c ex:taughtBy ?p }", true},
      {"owl-rl", "SELECT ?c ?p ?g WHERE { GRAPH ?g { ?c ex:taughtBy ?p } }"},
      {"owl-rl", "SELECT ?x ?y WHERE { ?x ex:partOf ?y }", true},
      {"owl-rl", "SELECT ?x ?g WHERE { GRAPH ?g { ?x ex:partOf ex:univ } }"},
      {"owl-rl", "SELECT ?x WHERE { ?x a ex:Person }", true},
  };
  const std::string prefix = "PREFIX ex: <http://example.org/>\n";

  for (const char* profile : {"rdfs", "owl-rl"}) {
    SCOPED_TRACE(profile);
    const bool owl = std::string(profile) == "owl-rl";
    const auto script = (owl ? std::string("import sys\nsys.argv = ['', 'owl']\n") : std::string()) +
                        read_data_file("graph_closure.py");
    const auto closure_text = executor::testing::run_python(*python, script, nquads);
    ASSERT_TRUE(closure_text.has_value()) << "the rdflib script failed";
    TestStore closed;
    const auto closure = nlohmann::json::parse(*closure_text);
    for (auto it = closure.begin(); it != closure.end(); ++it) {
      std::string text;
      for (const auto& line : it.value()) text += line.get<std::string>() + "\n";
      closed.add_turtle(text, graph_of(it.key()));
    }
    std::vector<std::vector<std::string>> from_workspace;
    // Current after the update; after the first profile's rewrites, built again.
    ASSERT_TRUE(run_sync(rebuild_inferred_workspaces(store.writer(), std::nullopt)));
    for (const auto& q : queries) {
      if (std::string(q.profile) != profile) continue;
      SCOPED_TRACE(q.text);
      const auto [rows, strategy] = answer(store.writer(), "# zinq-reasoner: " + std::string(profile) + "\n" + prefix + q.text);
      EXPECT_EQ(strategy, owl ? "InferredWorkspace(OwlRl)" : "InferredWorkspace(Rdfs)");
      from_workspace.push_back(rows);
    }
    ASSERT_TRUE(store.writer().inferred_view_cache_clear());
    std::size_t n = 0;
    for (const auto& q : queries) {
      if (std::string(q.profile) != profile) continue;
      SCOPED_TRACE(q.text);
      const auto [rows, strategy] = answer(store.writer(), "# zinq-reasoner: " + std::string(profile) + "\n" + prefix + q.text);
      EXPECT_EQ(strategy, "QueryRewrite");
      EXPECT_EQ(from_workspace[n++], rows) << "the workspace and the rewrite differ";
      EXPECT_EQ(rows.empty(), q.empty);
      if (!q.repeats) EXPECT_EQ(rows.size(), as_set(rows).size()) << "a row repeats";
      const auto [plain, unused] = answer(closed.writer(), prefix + (q.over_closure ? q.over_closure : q.text));
      if (q.as_set) {
        EXPECT_EQ(as_set(rows), as_set(plain)) << "the rewrite and the closure differ";
      } else {
        EXPECT_EQ(rows, plain) << "the rewrite and the closure differ";
      }
    }
  }
}

}  // namespace
}  // namespace zinq::reasoner::strategies_test
