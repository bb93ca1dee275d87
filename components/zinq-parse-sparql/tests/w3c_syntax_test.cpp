// Conformance over the syntax tests of the W3C SPARQL suites, queries and updates: every
// positive and negative syntax test that a manifest under testsuites/w3c/sparql declares. A
// positive test must go through parse_sparql (parser and lowering), a negative one must fail.
//
// tests/data/w3c_syntax_expected_failures.txt lists the tests whose outcome is known to differ,
// each with its reason; such a test must keep failing, so a fix shows as a test to take off the
// list. Registered only when ZINQ_SHARED_DIR holds the suites.
#include <zinq/parse_sparql/parse_sparql.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/parse_sparql/parse_sparql_syntax.hpp>
#include <zinq/parse_sparql/syntax_tree_text.hpp>

namespace zinq::parse_sparql::w3c_syntax_test {
namespace {

namespace fs = std::filesystem;

const fs::path kSuiteRoot = fs::path(ZINQ_SHARED_DIR) / "testsuites" / "w3c" / "sparql";
const fs::path kExpectedFailures =
    fs::path(ZINQ_TEST_DATA_DIR) / "w3c_syntax_expected_failures.txt";
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

struct SyntaxTest {
  std::string id;  // the file relative to the suites' root, as "sparql11/syntax-query/x.rq"
  fs::path file;
  bool positive = false;
};

// The Turtle statements of a manifest: split at a "." followed by white space, outside IRIs,
// strings and comments. Enough for the W3C manifests, which use no other nesting.
std::vector<std::string> turtle_statements(const std::string& text) {
  std::vector<std::string> statements(1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '#') {
      i = std::min(text.find('\n', i), text.size());
      continue;
    }
    if (c == '<' || c == '"') {
      const std::size_t close = text.find(c == '<' ? '>' : '"', i + 1);
      statements.back().append(text, i, close - i + 1);
      i = close;
      continue;
    }
    statements.back() += c;
    if (c == '.' &&
        (i + 1 == text.size() || std::isspace(static_cast<unsigned char>(text[i + 1])))) {
      statements.emplace_back();
    }
  }
  return statements;
}

// The manifests under the suites' root, in a fixed order.
std::vector<fs::path> manifests() {
  std::vector<fs::path> out;
  if (!fs::is_directory(kSuiteRoot)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(kSuiteRoot)) {
    if (entry.path().filename() == "manifest.ttl") out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<SyntaxTest> load_tests() {
  std::vector<SyntaxTest> tests;
  for (const fs::path& manifest : manifests()) {
    const fs::path dir = manifest.parent_path();
    const std::string suite = fs::relative(dir, kSuiteRoot).generic_string();
    for (const std::string& statement : turtle_statements(read_all(manifest))) {
      // mf:PositiveSyntaxTest, mf:PositiveSyntaxTest11, mf:PositiveUpdateSyntaxTest11 and the
      // negative ones.
      const bool positive = statement.find("mf:Positive") != std::string::npos;
      const bool negative = statement.find("mf:Negative") != std::string::npos;
      const bool syntax = statement.find("SyntaxTest") != std::string::npos;
      const std::size_t action = statement.find("mf:action");
      if ((!positive && !negative) || !syntax || action == std::string::npos) continue;
      const std::size_t open = statement.find('<', action);
      const std::size_t close = statement.find('>', open);
      const std::string name = statement.substr(open + 1, close - open - 1);
      tests.push_back({suite + "/" + name, dir / name, positive});
    }
  }
  return tests;
}

// Test id -> reason, from the checked-in list ("<id> <reason>" per line, "#" comments).
std::map<std::string, std::string> load_expected_failures() {
  std::map<std::string, std::string> out;
  std::istringstream lines(read_all(kExpectedFailures));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.front() == '#') continue;
    const std::size_t space = line.find(' ');
    out[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  return out;
}

std::string test_name(const SyntaxTest& test) {
  std::string name = test.id;
  std::replace_if(
      name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
      '_');
  return name;
}

void PrintTo(const SyntaxTest& test, std::ostream* out) { *out << test.id; }

class W3cQuerySyntax : public ::testing::TestWithParam<SyntaxTest> {};

TEST_P(W3cQuerySyntax, Outcome) {
  const SyntaxTest& test = GetParam();
  const std::string text = read_all(test.file);
  const auto statement = parse_sparql(text);
  const bool passes = statement.has_value() == test.positive;
  const auto expected = load_expected_failures();
  const auto listed = expected.find(test.id);
  if (listed != expected.end()) {
    EXPECT_FALSE(passes) << test.id << " now passes: take it off " << kExpectedFailures;
    return;
  }
  if (statement) {
    EXPECT_TRUE(test.positive) << "accepted a negative test:\n" << text;
    const auto root = parse_sparql_syntax(text);
    ASSERT_TRUE(root);
    EXPECT_EQ(syntax_tree_source(*root), text) << "the tree lost tokens";
  } else {
    EXPECT_FALSE(test.positive) << statement.error() << "\n" << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Suites, W3cQuerySyntax, ::testing::ValuesIn(load_tests()),
                         [](const ::testing::TestParamInfo<SyntaxTest>& param_info) {
                           return test_name(param_info.param);
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(W3cQuerySyntax);

// The counts for the record, and a check that the list names only tests that exist.
TEST(W3cQuerySyntaxSummary, Counts) {
  const std::vector<SyntaxTest> tests = load_tests();
  if (tests.empty()) GTEST_SKIP() << "W3C suites not found under " << kSuiteRoot;
  const auto expected = load_expected_failures();
  std::map<std::string, int> counts;
  for (const SyntaxTest& test : tests) {
    const std::string text = read_all(test.file);
    const std::string polarity = test.positive ? "positive" : "negative";
    const bool passes = parse_sparql(text).has_value() == test.positive;
    ++counts[polarity + (passes ? " passed" : " failed (listed)")];
  }
  for (const auto& [what, count] : counts) std::cout << "  " << what << ": " << count << "\n";
  for (const auto& [id, reason] : expected) {
    EXPECT_TRUE(std::any_of(tests.begin(), tests.end(),
                            [&](const SyntaxTest& test) { return test.id == id; }))
        << "listed but no such test: " << id;
    EXPECT_FALSE(reason.empty()) << id << " is listed without a reason";
  }
}

// Every query and update file of the suites, evaluation tests included, goes through
// parse_sparql: accepted or refused, never a crash (run under the sanitizers too).
TEST(W3cQuerySyntaxSummary, EveryFileParsesOrFails) {
  if (!fs::is_directory(kSuiteRoot)) GTEST_SKIP() << "W3C suites not found under " << kSuiteRoot;
  std::map<std::string, int> counts;
  for (const auto& entry : fs::recursive_directory_iterator(kSuiteRoot)) {
    const std::string extension = entry.path().extension().string();
    if (extension != ".rq" && extension != ".ru") continue;
    const bool accepted = parse_sparql(read_all(entry.path())).has_value();
    ++counts[extension + (accepted ? " accepted" : " refused")];
  }
  for (const auto& [what, count] : counts) std::cout << "  " << what << ": " << count << "\n";
}

}  // namespace
}  // namespace zinq::parse_sparql::w3c_syntax_test
