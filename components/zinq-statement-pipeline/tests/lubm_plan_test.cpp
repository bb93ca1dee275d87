// The join orders the optimiser chooses for the fourteen LUBM queries over one generated
// university with the rdf:type statements its class hierarchy entails (as the benchmark loads
// it), read from the EXPLAIN text: every query's patterns sit in one basic graph pattern, each
// pattern after the first shares a variable with those before it (no cross product), and the
// first is one of the most selective, measured by running every pattern on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <zinq/statement_pipeline/pipeline.hpp>
#include <zinq/test_data/lubm_generator.hpp>

#include "../../zinq-executor/tests/store_fixture.hpp"
#include "../../zinq-test-data/tests/run_command.hpp"

namespace zinq::statement_pipeline {
namespace {

using executor::testing::ReadMode;
using executor::testing::run_sync;
using executor::testing::TestStore;

constexpr const char* kPrefixes =
    "PREFIX rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#>\n"
    "PREFIX ub: <http://swat.cse.lehigh.edu/onto/univ-bench.owl#>\n";

struct LubmQuery {
  const char* name;
  const char* where;
};

// The benchmark's fourteen queries without their reasoning directive, university 0's IRIs
// filled in.
const LubmQuery kQueries[] = {
    {"Q1",
     "?X rdf:type ub:GraduateStudent . "
     "?X ub:takesCourse <http://www.University0.edu/Department0/GraduateCourse0>"},
    {"Q2",
     "?X rdf:type ub:GraduateStudent . ?Y rdf:type ub:University . ?Z rdf:type ub:Department . "
     "?X ub:memberOf ?Z . ?Z ub:subOrganizationOf ?Y . ?X ub:undergraduateDegreeFrom ?Y"},
    {"Q3",
     "?X rdf:type ub:Publication . "
     "?X ub:publicationAuthor <http://www.University0.edu/Department0/AssistantProfessor0>"},
    {"Q4",
     "?X rdf:type ub:Professor . ?X ub:worksFor <http://www.University0.edu/Department0> . "
     "?X ub:name ?Y1 . ?X ub:emailAddress ?Y2 . ?X ub:telephone ?Y3"},
    {"Q5", "?X rdf:type ub:Person . ?X ub:memberOf <http://www.University0.edu/Department0>"},
    {"Q6", "?X rdf:type ub:Student"},
    {"Q7",
     "?X rdf:type ub:Student . ?Y rdf:type ub:Course . ?X ub:takesCourse ?Y . "
     "<http://www.University0.edu/Department0/AssociateProfessor0> ub:teacherOf ?Y"},
    {"Q8",
     "?X rdf:type ub:Student . ?Y rdf:type ub:Department . ?X ub:memberOf ?Y . "
     "?Y ub:subOrganizationOf <http://www.University0.edu> . ?X ub:emailAddress ?Z"},
    {"Q9",
     "?X rdf:type ub:Student . ?Y rdf:type ub:Faculty . ?Z rdf:type ub:Course . "
     "?X ub:advisor ?Y . ?Y ub:teacherOf ?Z . ?X ub:takesCourse ?Z"},
    {"Q10",
     "?X rdf:type ub:Student . "
     "?X ub:takesCourse <http://www.University0.edu/Department0/GraduateCourse0>"},
    {"Q11", "?X rdf:type ub:ResearchGroup . ?X ub:subOrganizationOf <http://www.University0.edu>"},
    {"Q12",
     "?X rdf:type ub:Chair . ?Y rdf:type ub:Department . ?X ub:worksFor ?Y . "
     "?Y ub:subOrganizationOf <http://www.University0.edu>"},
    {"Q13", "?X rdf:type ub:Person . <http://www.University0.edu> ub:hasAlumnus ?X"},
    {"Q14", "?X rdf:type ub:UndergraduateStudent"},
};

// The patterns of the plan's basic graph patterns, in plan order, one list per Bgp.
std::vector<std::vector<std::string>> plan_patterns(const std::string& plan) {
  std::vector<std::vector<std::string>> out;
  std::istringstream lines(plan);
  bool inside = false;
  for (std::string line; std::getline(lines, line);) {
    if (const auto open = line.find("Bgp {"); open != std::string::npos) {
      out.emplace_back();
      // A pattern alone is written on the line: "Bgp { ?s ?p ?o }".
      if (line.ends_with(" }")) {
        out.back().push_back(line.substr(open + 6, line.size() - open - 8));
      } else {
        inside = true;
      }
      continue;
    }
    const auto first = line.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    line = line.substr(first);
    if (inside && line == "}") {
      inside = false;
      continue;
    }
    if (!inside) continue;
    if (line.size() >= 2 && line.ends_with(" .")) line.resize(line.size() - 2);
    out.back().push_back(line);
  }
  return out;
}

std::set<std::string> variables_of(const std::string& pattern) {
  static const std::regex kVariable(R"(\?[A-Za-z0-9_]+)");
  std::set<std::string> out;
  for (auto it = std::sregex_iterator(pattern.begin(), pattern.end(), kVariable);
       it != std::sregex_iterator(); ++it) {
    out.insert(it->str());
  }
  return out;
}

// The patterns of a group written as patterns separated by " . ".
std::size_t separated_patterns(std::string_view where) {
  std::size_t count = 1;
  for (auto at = where.find(" . "); at != std::string_view::npos; at = where.find(" . ", at + 3)) {
    ++count;
  }
  return count;
}

class LubmPlanTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string generated;
    test_data::StringWriter writer(generated);
    ASSERT_TRUE(test_data::write_lubm_ntriples({0, 1, 0}, writer));
    // The entailed types come from the benchmark's own closure script, run as the benchmark
    // runs it: over the file twice.
    const auto file = std::filesystem::temp_directory_path() /
                      ("zinq-lubm-plan-" + std::to_string(::getpid()) + ".nt");
    std::ofstream(file) << generated;
    const auto entailed =
        test_data::testing::run_command("awk -f '" ZINQ_LUBM_BENCH_DIR "/rdfs_closure.awk' '" +
                                        file.string() + "' '" + file.string() + "'");
    std::filesystem::remove(file);
    ASSERT_TRUE(entailed.has_value()) << "awk could not run the closure script";
    store_ = new TestStore();
    store_->add_turtle(generated + *entailed);
  }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
  }

  static QueryRun run(const std::string& text) { return run_on(store_->read(ReadMode::Written), text); }
  static QueryRun run_on(const storage::StorageContext& context, const std::string& text) {
    const runtime::CancellationToken cancel;
    return run_sync(execute_query(context, text, {}, cancel));
  }
  static std::size_t rows_of(const std::string& where) {
    auto answered = run(std::string(kPrefixes) + "SELECT * WHERE { " + where + " }");
    EXPECT_TRUE(answered) << where << ": " << answered.error().to_string();
    if (!answered) return 0;
    return std::get<SolutionsResult>(answered->result).rows.size();
  }

  static void check_join_orders(const storage::StorageContext& context);

  static TestStore* store_;
};

TestStore* LubmPlanTest::store_ = nullptr;

// The plans made on `context` (the rows counted on the written state, which holds the same).
void LubmPlanTest::check_join_orders(const storage::StorageContext& context) {
  for (const LubmQuery& query : kQueries) {
    SCOPED_TRACE(query.name);
    auto explained =
        run_on(context, std::string(kPrefixes) + "EXPLAIN SELECT * WHERE { " + query.where + " }");
    ASSERT_TRUE(explained) << explained.error().to_string();
    const std::string plan = std::get<ExplainResult>(explained->result).final_plan;
    SCOPED_TRACE(plan);
    const auto bgps = plan_patterns(plan);
    ASSERT_EQ(bgps.size(), 1U) << "the patterns join in one basic graph pattern";
    const std::vector<std::string>& patterns = bgps.front();
    ASSERT_EQ(patterns.size(), separated_patterns(query.where))
        << "every pattern of the query is in the plan";

    std::set<std::string> bound = variables_of(patterns.front());
    for (std::size_t i = 1; i < patterns.size(); ++i) {
      const std::set<std::string> names = variables_of(patterns[i]);
      bool shares = false;
      for (const auto& name : names) shares = shares || bound.contains(name);
      EXPECT_TRUE(shares) << patterns[i] << " joins nothing before it";
      bound.insert(names.begin(), names.end());
    }

    std::size_t fewest = std::numeric_limits<std::size_t>::max();
    for (const auto& pattern : patterns) fewest = std::min(fewest, rows_of(pattern));
    EXPECT_EQ(rows_of(patterns.front()), fewest)
        << patterns.front() << " is not the most selective";
  }
}

TEST_F(LubmPlanTest, JoinOrdersAreConnectedAndStartFromTheMostSelectivePattern) {
  check_join_orders(store_->read(ReadMode::Written));
}

// A state read from its commit holds no index list in memory until a query asks for one (as a
// node reads its workspaces): the plans must be those made with every list at hand.
TEST_F(LubmPlanTest, JoinOrdersOnALazilyReadStateStartFromTheMostSelectivePattern) {
  const storage::StorageContext& lazy = store_->read(ReadMode::Lazy);
  ASSERT_TRUE(lazy.po_index.lazy());
  ASSERT_TRUE(lazy.predicate_index.lazy());
  check_join_orders(lazy);
  // And each plan is the very one made on the state held whole in memory.
  for (const LubmQuery& query : kQueries) {
    SCOPED_TRACE(query.name);
    const std::string text = std::string(kPrefixes) + "EXPLAIN SELECT * WHERE { " + query.where + " }";
    auto on_lazy = run_on(lazy, text);
    auto in_memory = run(text);
    ASSERT_TRUE(on_lazy && in_memory);
    EXPECT_EQ(std::get<ExplainResult>(on_lazy->result).final_plan,
              std::get<ExplainResult>(in_memory->result).final_plan);
  }
}

}  // namespace
}  // namespace zinq::statement_pipeline
