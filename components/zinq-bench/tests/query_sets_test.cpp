/*
 * Checks the query texts that the benchmark sends: their exact bytes, names, line layout, reasoner
 * directive and IRIs, and that the node's parsers accept them. The lists come from
 * lubm_sparql_queries, lubm_cypher_queries and lubm_star_queries, and list_cases pairs each with
 * the names and directives expected of it. Only the SPARQL list is compared with a golden file;
 * the layout rules cover all three. The last test checks which list bench_query_list picks for a
 * dataset and a language.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <zinq/parse_cypher/parse_cypher.hpp>
#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/test_data/lubm_vocabulary.hpp>

#include "zinq/bench/query_sets.hpp"

namespace zinq::bench {
namespace {

// Binary mode keeps CR LF as it is on every platform. A file that cannot be opened gives an empty
// string, so callers must check for that.
std::string read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> names_of(const std::vector<BenchQuery>& list) {
  std::vector<std::string> names;
  for (const auto& q : list) names.push_back(q.name);
  return names;
}

// Counts from 1: the prefix "S-Q" with count 2 gives S-Q1 and S-Q2.
std::vector<std::string> numbered(std::string_view prefix, int count) {
  std::vector<std::string> names;
  for (int i = 1; i <= count; ++i) names.push_back(std::string(prefix) + std::to_string(i));
  return names;
}

// The fourteen SPARQL texts, byte for byte, with the generator's IRIs written out: each text
// after a line "=== <name>" in the golden file.
TEST(QuerySets, SparqlListIsTheGoldenTextByteForByte) {
  std::string joined;
  // No line break is added after a text, because each one ends with its own CR LF; the next header
  // then starts on a new line.
  for (const auto& q : lubm_sparql_queries()) joined += "=== " + q.name + "\r\n" + q.text;
  const std::string golden =
      read_file_bytes(std::filesystem::path(ZINQ_TEST_SOURCE_DIR) / "golden" /
                      "lubm_sparql_queries.txt");
  // Tells a missing golden file apart from a changed text, and avoids a long difference against
  // nothing.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(joined, golden);
}

// One query list with what is expected of it. The directive includes its comment sign, which
// differs between SPARQL and Cypher, and its line end; with_directive names the queries that must
// begin with it.
struct ListCase {
  const char* label;
  std::vector<BenchQuery> list;
  std::vector<std::string> names;
  std::string_view directive;
  std::vector<std::string> with_directive;
};

std::vector<ListCase> list_cases() {
  // The SPARQL and Cypher lists need the directive on the same eight queries, while in the star
  // list all five carry it.
  const std::vector<std::string> lubm_directives = {"Q4", "Q5", "Q6", "Q7",
                                                    "Q8", "Q9", "Q10", "Q13"};
  return {
      {"sparql", lubm_sparql_queries(), numbered("Q", 14), "# zinq-reasoner: rdfs\r\n",
       lubm_directives},
      {"cypher", lubm_cypher_queries(), numbered("Q", 14), "// zinq-reasoner: rdfs\r\n",
       lubm_directives},
      {"star", lubm_star_queries(), numbered("S-Q", 5), "# zinq-reasoner: rdfs\r\n",
       numbered("S-Q", 5)},
  };
}

// Every text: CR LF line ends throughout (the last line too), spaces only, no trailing spaces,
// no placeholder left; extra trailing empty lines only on SPARQL Q1 (two) and Q6 (one); the
// directive line exactly on the queries that need the subclass closure.
TEST(QuerySets, NamesLayoutAndDirectives) {
  for (const auto& c : list_cases()) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(names_of(c.list), c.names);
    for (const auto& q : c.list) {
      SCOPED_TRACE(q.name);
      const std::string& t = q.text;
      // Stops the test for a shorter text, since size() - 2 below is unsigned and would wrap
      // around.
      ASSERT_GE(t.size(), 2u);
      EXPECT_EQ(t.substr(t.size() - 2), "\r\n");
      for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '\n') EXPECT_TRUE(i > 0 && t[i - 1] == '\r') << "bare LF at " << i;
        if (t[i] == '\r') EXPECT_TRUE(i + 1 < t.size() && t[i + 1] == '\n') << "bare CR at " << i;
        if (t[i] == '\r') EXPECT_NE(t[i - 1], ' ') << "trailing space before " << i;
      }
      EXPECT_EQ(t.find('\t'), std::string::npos);
      for (const char* token : {"{RDF}", "{UB}", "{UBS}", "{U0}"}) {
        EXPECT_EQ(t.find(token), std::string::npos) << token;
      }
      std::size_t extra_empty = 0;
      // Starts before the final CR LF and steps back over each further pair. For "}" followed by
      // three pairs, 7 bytes, end goes 5, 3, 1 and the count is 2. The test end >= 2 comes first
      // so that end - 2 cannot wrap.
      for (std::size_t end = t.size() - 2; end >= 2 && t.compare(end - 2, 2, "\r\n") == 0;
           end -= 2) {
        ++extra_empty;
      }
      // The label is compared as a string_view, because == on two char pointers would compare
      // addresses and not text.
      const std::size_t expected_empty =
          c.label == std::string_view("sparql") ? (q.name == "Q1" ? 2 : q.name == "Q6" ? 1 : 0)
                                                 : 0;
      EXPECT_EQ(extra_empty, expected_empty);
      const bool wants = std::find(c.with_directive.begin(), c.with_directive.end(), q.name) !=
                         c.with_directive.end();
      // Compares two bools, so a directive on a query that should not have it fails just like a
      // missing one. It must be the very first line of the text.
      EXPECT_EQ(t.starts_with(c.directive), wants);
    }
  }
}

// The IRIs are the generator's: namespaces and university 0 from the vocabulary.
TEST(QuerySets, TextsUseTheGeneratorsIris) {
  // The expected prefix lines are built from the vocabulary constants, so a namespace changed
  // there but not in the queries is caught here; otherwise such queries would match no generated
  // data.
  const std::string ub = "PREFIX ub: <" + std::string(test_data::kUnivBenchNamespace) + ">\r\n";
  const std::string ubs =
      "PREFIX ubs: <" + std::string(test_data::kUnivBenchStarNamespace) + ">\r\n";
  const std::string u0 = test_data::university_base_iri(0);
  for (const auto& q : lubm_sparql_queries()) EXPECT_NE(q.text.find(ub), std::string::npos);
  for (const auto& q : lubm_star_queries()) {
    SCOPED_TRACE(q.name);
    EXPECT_NE(q.text.find(ub), std::string::npos);
    // Holds in both directions: S-Q5 must not declare the annotation namespace, and the other star
    // queries must.
    EXPECT_EQ(q.text.find(ubs) != std::string::npos, q.name != "S-Q5");
  }
  // The first query stands for its list here: Cypher carries the IRI as a quoted string, SPARQL in
  // angle brackets.
  EXPECT_NE(lubm_cypher_queries()[0].text.find("'" + u0 + "/Department0/GraduateCourse0'"),
            std::string::npos);
  EXPECT_NE(lubm_star_queries()[0].text.find("<" + u0 + ">"), std::string::npos);
}

// The node's own parsers read every text as it is sent: CR LF line breaks, the directive and
// the other comment lines, RDF-star quoted triples.
TEST(QuerySets, EveryTextParses) {
  // Both lists go through the same SPARQL parser, so quoted triples need no special mode in this
  // call.
  for (const auto& list : {lubm_sparql_queries(), lubm_star_queries()}) {
    for (const auto& q : list) {
      const auto parsed = parse_sparql::parse_sparql(q.text);
      EXPECT_TRUE(parsed.has_value()) << q.name << ": " << (parsed ? "" : parsed.error());
    }
  }
  for (const auto& q : lubm_cypher_queries()) {
    const auto parsed = parse_cypher::parse_cypher(q.text);
    EXPECT_TRUE(parsed.has_value()) << q.name << ": " << (parsed ? "" : parsed.error());
  }
}

// Each supported pair of dataset and language must give exactly its list, in order; the fourth
// pair, the star dataset with Cypher, has no list and must come back as an error.
TEST(QuerySets, ListOfARun) {
  struct Case {
    BenchDataset dataset;
    BenchLanguage language;
    std::vector<BenchQuery> expected;
  };
  const Case cases[] = {
      {BenchDataset::Lubm, BenchLanguage::Sparql, lubm_sparql_queries()},
      {BenchDataset::Lubm, BenchLanguage::Cypher, lubm_cypher_queries()},
      {BenchDataset::LubmStar, BenchLanguage::Sparql, lubm_star_queries()},
  };
  for (const auto& c : cases) {
    const auto list = bench_query_list(c.dataset, c.language);
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(*list, c.expected);
  }
  const auto refused = bench_query_list(BenchDataset::LubmStar, BenchLanguage::Cypher);
  ASSERT_FALSE(refused.has_value());
  // Only the start of the message is fixed, so the rest of its wording can change freely.
  EXPECT_TRUE(refused.error().starts_with("internal error: ")) << refused.error();
  EXPECT_EQ(display_name(BenchDataset::LubmStar), "lubm-star");
  EXPECT_EQ(display_name(BenchLanguage::Cypher), "cypher");
}

}  // namespace
}  // namespace zinq::bench
