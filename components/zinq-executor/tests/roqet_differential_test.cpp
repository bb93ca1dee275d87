// Generated data (IRIs and xsd:integer literals) and generated queries (basic graph patterns,
// OPTIONAL with a filter, UNION, MINUS, BIND, EXISTS, sub-selects, GROUP BY with the seven
// aggregates, ORDER BY with LIMIT, DISTINCT), evaluated here and by roqet (rasqal) from the same
// N-Triples file. Results are compared as multisets, and in order where the ORDER BY keys cover
// every selected variable. roqet reads no EXISTS and executes no MINUS; for those it is given the
// same query written with OPTIONAL and !BOUND, or as a join. Where the two disagree and SPARQL sides with this executor, the query
// family is listed below with the reason; any other disagreement fails the test.
//
// roqet's Debian build writes no SPARQL JSON results, so its SPARQL XML results are read.
// Skips with a message when roqet is not installed.
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "w3c_suite.hpp"

namespace zinq::executor::roqet_differential_test {
namespace {

using namespace w3c;  // NOLINT
// The suite's rows, not a batch neighbour's of the same name.
using w3c::Row;

constexpr std::string_view kXsd = "http://www.w3.org/2001/XMLSchema#";

// The query families where roqet 0.9.33 departs from SPARQL 1.1 and this executor follows it.
const std::map<std::string, std::string>& known_disagreements() {
  static const std::map<std::string, std::string> known = {
      {"aggregates over unbound values",
       "roqet counts unbound values in COUNT(?x) and leaves the SUM of no values unbound; SPARQL "
       "counts bound values only, and the sum of nothing is 0"},
      {"bind with an error",
       "roqet drops a solution whose BIND expression is in error; SPARQL keeps it with the "
       "variable unbound"},
      {"count distinct beside other bindings",
       "roqet's COUNT(DISTINCT ?s) counts the group's distinct solutions, not its distinct "
       "values of ?s (3 for the two subjects of three solutions)"},
      {"group by keys of mixed kinds",
       "roqet's GROUP BY over keys mixing IRIs and numbers puts solutions into the wrong groups "
       "(10 solutions for a key the data give one)"},
      {"min and max of IRIs",
       "roqet leaves MIN and MAX of IRIs unbound; SPARQL takes them in ORDER BY order"},
      {"sub-select",
       "roqet counts one member per group inside a sub-select (even alone, with a FILTER "
       "outside); the same GROUP BY at the top counts right"},
  };
  return known;
}

struct Generated {
  std::string family;
  std::string text;
  bool ordered = false;
  // What roqet is given when it cannot read `text`: the same query in SPARQL 1.0 terms (roqet
  // 0.9.33 parses no EXISTS and fails to execute MINUS).
  std::string for_roqet = {};
};

// Solutions of `left` without a solution of ?s `predicate` `object`, as OPTIONAL and !BOUND say
// it: what NOT EXISTS { ?s predicate object }, and MINUS of that pattern, give.
std::string without_match(const std::string& left, const std::string& predicate,
                          const std::string& object) {
  return "SELECT ?s ?o { " + left + " OPTIONAL { ?s " + predicate + " ?w FILTER(sameTerm(?w, " +
         object + ")) } FILTER(!BOUND(?w)) }";
}

class Generator {
 public:
  explicit Generator(std::uint32_t seed) : random_(seed) {}

  // 150 subjects; :p0-:p2 hold integers, :p3-:p4 IRIs of subjects, :p5 either. Each triple
  // once: roqet keeps a triple given twice twice.
  std::string data() {
    std::string nt;
    std::set<std::string> seen;
    for (int s = 0; s < kSubjects && seen.size() < 1990; ++s) {
      for (int p = 0; p < 6; ++p) {
        const int values = pick(0, p == 5 ? 1 : 2);
        for (int v = 0; v < values; ++v) {
          const bool number = p < 3 || (p == 5 && pick(0, 1) == 0);
          std::string line = "<http://e/s" + std::to_string(s) + "> <http://e/p" + std::to_string(p) + "> ";
          line += number ? "\"" + std::to_string(pick(0, 30)) + "\"^^<" + std::string(kXsd) + "integer>"
                         : "<http://e/s" + std::to_string(pick(0, kSubjects - 1)) + ">";
          line += " .\n";
          if (seen.insert(line).second) nt += line;
        }
      }
    }
    return nt;
  }

  Generated query() {
    const std::string a = predicate();
    const std::string b = predicate();
    const std::string n = std::to_string(pick(0, 30));
    const std::string c = pick(0, 1) == 0 ? n : ":s" + std::to_string(pick(0, kSubjects - 1));
    const std::string numeric = ":p" + std::to_string(pick(0, 2));
    switch (pick(0, 16)) {
      case 0: return {"bgp chain", "SELECT * { ?s " + a + " ?o . ?o " + b + " ?x }"};
      case 1: return {"bgp constant", "SELECT ?s ?o { ?s " + a + " ?o . ?s " + b + " " + c + " }"};
      case 2:
        return {"optional filter",
                "SELECT * { ?s " + a + " ?a OPTIONAL { ?s " + b + " ?b FILTER(?b > " + n + ") } }"};
      case 3:
        return {"optional filter on both sides",
                "SELECT * { ?s " + numeric + " ?a OPTIONAL { ?s :p" + std::to_string(pick(0, 2)) +
                    " ?b FILTER(?b < ?a) } }"};
      case 4: return {"union", "SELECT * { { ?s " + a + " ?o } UNION { ?s " + b + " ?o } }"};
      case 5:
        return {"minus", "SELECT * { ?s " + a + " ?o MINUS { ?s " + b + " " + c + " } }", false,
                without_match("?s " + a + " ?o", b, c)};
      case 6:
        // No shared variable: MINUS removes nothing.
        return {"minus disjoint", "SELECT * { ?s " + a + " ?o MINUS { ?x " + b + " ?y } }", false,
                "SELECT ?s ?o { ?s " + a + " ?o }"};
      case 7:
        if (pick(0, 3) == 0) {
          return {"bind with an error", "SELECT * { ?s :p3 ?o BIND(?o + " + n + " AS ?z) }"};
        }
        return {"bind", "SELECT * { ?s " + numeric + " ?o BIND(?o * 2 - " + n + " AS ?z) }"};
      case 8:
        // The triples of one pattern are distinct, so DISTINCT over the join is EXISTS.
        return {"exists", "SELECT * { ?s " + a + " ?o FILTER EXISTS { ?o " + b + " ?x } }", false,
                "SELECT DISTINCT ?s ?o { ?s " + a + " ?o . ?o " + b + " ?x }"};
      case 9:
        return {"not exists",
                "SELECT * { ?s " + a + " ?o FILTER NOT EXISTS { ?s " + b + " " + c + " } }",
                false, without_match("?s " + a + " ?o", b, c)};
      case 10:
        return {"sub-select",
                "SELECT * { ?s " + a + " ?o { SELECT ?s (COUNT(?x) AS ?c) { ?s " + b +
                    " ?x } GROUP BY ?s } }"};
      case 11:
        return {"group by numbers",
                "SELECT ?s (COUNT(?o) AS ?count) (SUM(?o) AS ?sum) (MIN(?o) AS ?min) "
                "(MAX(?o) AS ?max) (AVG(?o) AS ?avg) (SAMPLE(?s) AS ?sample) "
                "(GROUP_CONCAT(?o) AS ?gc) { ?s " + numeric + " ?o } GROUP BY ?s"};
      case 12:
        if (pick(0, 3) == 0) {
          return {"min and max of IRIs",
                  "SELECT ?o (MIN(?s) AS ?min) (MAX(?s) AS ?max) { ?s " + a + " ?o } GROUP BY ?o"};
        }
        if (pick(0, 3) == 0) {
          return {"count distinct beside other bindings",
                  "SELECT ?o (COUNT(DISTINCT ?s) AS ?subjects) { ?s " + a + " ?o OPTIONAL { ?s " +
                      numeric + " ?x } } GROUP BY ?o"};
        }
        if (pick(0, 3) == 0) {
          return {"aggregates over unbound values",
                  "SELECT ?o (COUNT(*) AS ?count) (COUNT(?x) AS ?values) (SUM(?x) AS ?sum) { ?s " +
                      a + " ?o OPTIONAL { ?o " + numeric + " ?x } } GROUP BY ?o"};
        }
        // :p5 holds IRIs and numbers: its objects as keys are a family of their own.
        return {a == ":p5" ? "group by keys of mixed kinds" : "group by object",
                "SELECT ?o (COUNT(*) AS ?count) (COUNT(?x) AS ?values) (MIN(?x) AS ?min) "
                "(MAX(?x) AS ?max) (SUM(?x) AS ?sum) { ?s " + a + " ?o . ?s " + numeric +
                    " ?x } GROUP BY ?o"};
      case 13:
        return {"aggregate without groups",
                "SELECT (COUNT(*) AS ?count) (SUM(?o) AS ?sum) (AVG(?o) AS ?avg) "
                "(MIN(?o) AS ?min) (MAX(?o) AS ?max) { ?s " + numeric + " ?o FILTER(?o > " + n +
                    ") }"};
      case 14:
        return {"order limit",
                "SELECT ?s ?o { ?s " + a + " ?o } ORDER BY " +
                    (pick(0, 1) == 0 ? "DESC(?o)" : "?o") + " ?s LIMIT " +
                    std::to_string(pick(1, 12)),
                true};
      case 15:
        return {"order limit over every triple",
                "SELECT ?s ?p ?o { ?s ?p ?o } ORDER BY " + std::string(pick(0, 1) ? "DESC(?o)" : "?o") +
                    " ?s ?p OFFSET " + std::to_string(pick(0, 5)) + " LIMIT " +
                    std::to_string(pick(1, 12)),
                true};
      default:
        return {"distinct", "SELECT DISTINCT ?o ?x { ?s " + a + " ?o OPTIONAL { ?o " + b +
                                " ?x } }"};
    }
  }

 private:
  static constexpr int kSubjects = 150;
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  std::string predicate() { return ":p" + std::to_string(pick(0, 5)); }
  std::mt19937 random_;
};

// A value as both sides are compared: integers and decimals by their numeric value, so that
// an xsd:decimal sum of integers equals roqet's xsd:integer one (a deliberate choice here), and
// non-integral decimals to 15 significant digits;
// GROUP_CONCAT's members sorted, their order being unspecified.
std::string comparable(const std::string& name, const Value& value) {
  static const std::regex number(
      R"re("([+-]?)0*([0-9]*)(?:\.([0-9]*?)0*)?"\^\^<http://www.w3.org/2001/XMLSchema#(integer|decimal)>)re");
  std::smatch m;
  if (std::regex_match(value.text, m, number)) {
    std::string digits = m[2].str().empty() ? "0" : m[2].str();
    std::string text = (m[1] == "-" && (digits != "0" || m[3].length() > 0) ? "-" : "") + digits;
    if (m[3].length() > 0) {
      // A quotient such as AVG's is as precise as the implementation makes it: roqet keeps 18
      // digits, this executor a double's 17; 15 significant digits are compared.
      char rounded[40];
      std::snprintf(rounded, sizeof rounded, "%.15g", std::strtod((text + "." + m[3].str()).c_str(), nullptr));
      text = rounded;
    }
    return "number " + text;
  }
  if (name == "gc" && value.text.size() >= 2) {
    std::vector<std::string> parts;
    std::istringstream words(value.text.substr(1, value.text.find_last_of('"') - 1));
    for (std::string word; words >> word;) parts.push_back(word);
    std::ranges::sort(parts);
    std::string out = "concat";
    for (const auto& part : parts) out += " " + part;
    return out;
  }
  return value.text;
}

std::vector<std::string> comparable_rows(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& row : rows) {
    std::string text;
    for (const auto& [name, value] : row) text += name + "=" + comparable(name, value) + "  ";
    out.push_back(std::move(text));
  }
  return out;
}

TEST(RoqetDifferential, GeneratedQueriesAgree) {
  if (std::system("command -v roqet >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "roqet not installed (Debian package rasqal-utils)";
  }
  std::string dir_template = (fs::temp_directory_path() / "zinq-roqet-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir_template.data()), nullptr);
  const fs::path dir(dir_template);

  Generator generator(27);
  const std::string data = generator.data();
  std::ofstream(dir / "data.nt") << data;
  constexpr int kQueries = 120;
  std::vector<Generated> queries;
  for (int i = 0; i < kQueries; ++i) {
    queries.push_back(generator.query());
    char name[16];
    std::snprintf(name, sizeof name, "q%03d.rq", i);
    const Generated& query = queries.back();
    std::ofstream(dir / name) << "PREFIX : <http://e/>\n"
                              << (query.for_roqet.empty() ? query.text : query.for_roqet) << "\n";
  }
  // Four roqet processes at a time; each writes q*.rq.srx. roqet exits with 2 after warnings,
  // so a run counts as failed when it wrote no results document.
  const std::string command = "cd '" + dir.string() +
                              "' && ls q*.rq | xargs -P 4 -I{} sh -c "
                              "'roqet -q -i sparql -r xml -D data.nt {} > {}.srx 2> {}.err; true'";
  ASSERT_EQ(std::system(command.c_str()), 0) << "roqet did not run; see " << dir;

  testing::TestStore store;
  store.add_turtle(data);
  const storage::StorageContext& state = store.read(testing::ReadMode::Written);
  int agreed = 0;
  std::map<std::string, int> known_counts;
  for (int i = 0; i < kQueries; ++i) {
    const Generated& query = queries[static_cast<std::size_t>(i)];
    char name[24];
    std::snprintf(name, sizeof name, "q%03d.rq.srx", i);
    const std::string document = read_all(dir / name);
    if (document.find("<sparql") == std::string::npos) {
      ADD_FAILURE() << "roqet gave no results for " << query.text << ": "
                    << read_all(dir / (std::string(name, 7) + ".err"));
      continue;
    }
    auto [variables, expected] = read_srx(document);
    const auto statement = testing::translate("PREFIX : <http://e/>\n" + query.text);
    runtime::CancellationToken cancel;
    QueryDataset dataset;
    ExecutionContext context{state, dataset, cancel};
    auto solutions = testing::run_sync(evaluate_operator(statement.root, context));
    ASSERT_TRUE(solutions) << query.text << ": " << solutions.error().to_string();
    std::vector<Row> actual;
    for (const Solution& solution : *solutions) {
      Row row;
      for (const std::string& variable : variables) {
        if (const auto* value = solution.find(variable)) row[variable] = actual_value(*value);
      }
      actual.push_back(std::move(row));
    }
    auto want = comparable_rows(expected);
    auto got = comparable_rows(actual);
    if (!query.ordered) {
      std::ranges::sort(want);
      std::ranges::sort(got);
    }
    if (want == got) {
      ++agreed;
      continue;
    }
    const auto known = known_disagreements().find(query.family);
    if (known != known_disagreements().end()) {
      ++known_counts[query.family];
      continue;
    }
    // The rows only one side gives (for an ordered query, the two lists).
    std::vector<std::string> only_roqet;
    std::vector<std::string> only_here;
    if (query.ordered) {
      only_roqet = want;
      only_here = got;
    } else {
      std::ranges::set_difference(want, got, std::back_inserter(only_roqet));
      std::ranges::set_difference(got, want, std::back_inserter(only_here));
    }
    std::string detail = "only from roqet:\n";
    for (const auto& row : only_roqet) detail += "  " + row + "\n";
    detail += "only from here:\n";
    for (const auto& row : only_here) detail += "  " + row + "\n";
    ADD_FAILURE() << query.family << ": " << query.text << "\n" << detail.substr(0, 3000);
  }
  std::cout << "roqet agrees on " << agreed << " of " << kQueries << " generated queries\n";
  for (const auto& [family, count] : known_counts) {
    std::cout << "  known disagreement, " << family << " (" << count
              << "): " << known_disagreements().at(family) << "\n";
  }
  // ZINQ_ROQET_KEEP=1 keeps the data, queries and roqet's answers for a look.
  if (std::getenv("ZINQ_ROQET_KEEP") != nullptr) {
    std::cout << "kept in " << dir << "\n";
  } else {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

}  // namespace
}  // namespace zinq::executor::roqet_differential_test
