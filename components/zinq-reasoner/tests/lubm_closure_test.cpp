// The LUBM queries that ask for reasoning, on generated university data with the univ-bench
// property axioms: the answers with the reasoner directive over the asserted data equal the
// same texts without it over the closure that an independent script computes. Compared as sets:
// the generator may write a statement twice. Where the single-level rewrite and the closure
// knowingly differ, the query and profile sit in lubm_expected_differences.tsv with both row
// counts, so any other change in the answers still fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <python_oracle.hpp>
#include <store_fixture.hpp>

#include <zinq/statement_pipeline/pipeline.hpp>
#include <zinq/test_data/lubm_generator.hpp>

namespace zinq::reasoner {
namespace {

using executor::testing::ReadMode;
using executor::testing::TestStore;

// Lines of one university kept for the check: its first departments, enough for every query's
// constants (Department0 and its people, courses and sub-organisations) while the independent
// closure stays quick. The university's hasAlumnus statements, written last, are all kept.
constexpr std::size_t kDataLines = 8000;

std::string read_data_file(const std::string& name) {
  std::ifstream file(std::string(ZINQ_TEST_DATA_DIR) + "/" + name);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

struct LubmQuery {
  const char* name;
  const char* text;
};

// The LUBM texts that carry the reasoning directive, with university 0's IRIs filled in.
const LubmQuery kQueries[] = {
    {"Q4", "SELECT ?X ?Y1 ?Y2 ?Y3 WHERE { ?X rdf:type ub:Professor . "
           "?X ub:worksFor <http://www.University0.edu/Department0> . ?X ub:name ?Y1 . "
           "?X ub:emailAddress ?Y2 . ?X ub:telephone ?Y3 }"},
    {"Q5", "SELECT ?X WHERE { ?X rdf:type ub:Person . "
           "?X ub:memberOf <http://www.University0.edu/Department0> }"},
    {"Q6", "SELECT ?X WHERE { ?X rdf:type ub:Student }"},
    {"Q7", "SELECT ?X ?Y WHERE { ?X rdf:type ub:Student . ?Y rdf:type ub:Course . "
           "?X ub:takesCourse ?Y . "
           "<http://www.University0.edu/Department0/AssociateProfessor0> ub:teacherOf ?Y }"},
    {"Q8", "SELECT ?X ?Y ?Z WHERE { ?X rdf:type ub:Student . ?Y rdf:type ub:Department . "
           "?X ub:memberOf ?Y . ?Y ub:subOrganizationOf <http://www.University0.edu> . "
           "?X ub:emailAddress ?Z }"},
    {"Q9", "SELECT ?X ?Y ?Z WHERE { ?X rdf:type ub:Student . ?Y rdf:type ub:Faculty . "
           "?Z rdf:type ub:Course . ?X ub:advisor ?Y . ?Y ub:teacherOf ?Z . ?X ub:takesCourse ?Z }"},
    {"Q10", "SELECT ?X WHERE { ?X rdf:type ub:Student . "
            "?X ub:takesCourse <http://www.University0.edu/Department0/GraduateCourse0> }"},
    {"Q13", "SELECT ?X WHERE { ?X rdf:type ub:Person . <http://www.University0.edu> ub:hasAlumnus ?X }"},
};

constexpr const char* kPrefixes =
    "PREFIX rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#>\n"
    "PREFIX ub: <http://swat.cse.lehigh.edu/onto/univ-bench.owl#>\n";

// The answer rows as a set of texts, or the error's text as the only element.
std::set<std::string> answer(const storage::StorageContext& state, const std::string& text) {
  const runtime::CancellationToken cancel;
  auto run = executor::testing::run_sync(statement_pipeline::execute_query(state, text, {}, cancel));
  if (!run) return {"error: " + run.error().to_string()};
  const auto* solutions = std::get_if<statement_pipeline::SolutionsResult>(&run->result);
  if (solutions == nullptr) return {"error: not a SELECT result"};
  std::set<std::string> rows;
  for (const auto& row : solutions->rows) rows.insert(executor::testing::row_text(row, solutions->variables));
  return rows;
}

// "query profile rewrite-rows closure-rows" per line; '#' starts a comment.
std::map<std::pair<std::string, std::string>, std::pair<std::size_t, std::size_t>> expected_differences() {
  std::map<std::pair<std::string, std::string>, std::pair<std::size_t, std::size_t>> table;
  std::istringstream lines(read_data_file("lubm_expected_differences.tsv"));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string query;
    std::string profile;
    std::size_t by_rewrite = 0;
    std::size_t over_closure = 0;
    fields >> query >> profile >> by_rewrite >> over_closure;
    table[{query, profile}] = {by_rewrite, over_closure};
  }
  return table;
}

TEST(LubmClosure, DirectiveAnswersEqualThePlainQueriesOverTheClosure) {
  const auto python = executor::testing::find_python();
  if (!python) GTEST_SKIP() << "python3 is not installed";
  const std::string script = read_data_file("closure.py");

  std::string generated;
  test_data::StringWriter writer(generated);
  ASSERT_TRUE(test_data::write_lubm_ntriples({0, 1, 0}, writer));
  // Literal statements go through the closure script too: the domains of the e-mail and
  // telephone properties type their subjects.
  std::string axioms;
  {
    std::istringstream lines(read_data_file("univ-bench-axioms.nt"));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line[0] != '#') axioms += line + "\n";
    }
  }
  std::string data_lines;
  {
    std::istringstream lines(generated);
    std::size_t read = 0;
    for (std::string line; std::getline(lines, line); ++read) {
      if (read >= kDataLines && line.find("#hasAlumnus>") == std::string::npos) continue;
      data_lines += line + "\n";
    }
  }
  const std::string asserted = axioms + data_lines;
  const auto differences = expected_differences();

  TestStore plain;
  plain.add_turtle(asserted);
  for (const std::string profile : {"rdfs", "owl-rl"}) {
    SCOPED_TRACE(profile);
    const auto closure = executor::testing::run_python(
        *python, (profile == "owl-rl" ? "import sys\nsys.argv = ['', 'owl']\n" : "") + script, asserted);
    ASSERT_TRUE(closure.has_value());
    TestStore closed;
    closed.add_turtle(*closure);
    for (const auto& query : kQueries) {
      SCOPED_TRACE(query.name);
      const std::string text = std::string(kPrefixes) + query.text;
      const auto by_rewrite = answer(plain.read(ReadMode::Written), "# zinq-reasoner: " + profile + "\n" + text);
      const auto over_closure = answer(closed.read(ReadMode::Written), text);
      ASSERT_FALSE(by_rewrite.empty() || over_closure.empty()) << "every query answers on this data";
      ASSERT_NE(by_rewrite.begin()->rfind("error: ", 0), 0U) << *by_rewrite.begin();
      const auto known = differences.find({query.name, profile});
      if (known == differences.end()) {
        EXPECT_EQ(by_rewrite, over_closure);
      } else {
        EXPECT_EQ(by_rewrite.size(), known->second.first);
        EXPECT_EQ(over_closure.size(), known->second.second);
      }
    }
  }
}

}  // namespace
}  // namespace zinq::reasoner
