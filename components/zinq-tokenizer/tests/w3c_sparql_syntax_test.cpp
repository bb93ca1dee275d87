// Every query and update of the W3C SPARQL syntax suites that a manifest marks as a positive
// syntax test lexes without error. Registered only when the shared test suites are present
// (ZINQ_SHARED_DIR/testsuites/w3c/sparql); otherwise no test of this suite exists.
#include <zinq/tokenizer/tokenize.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/tokenizer/sparql_token_set.hpp>

namespace zinq::tokenizer {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, not an error, so the test below checks that
// the file exists before it reads it.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The statements of a manifest: text up to a "." that ends a Turtle statement (outside IRIs and
// strings, followed by white space or the end).
std::vector<std::string> manifest_statements(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  char open = 0;  // '<' or '"' while inside an IRI or string
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    current += c;
    if (open != 0) {
      if ((open == '<' && c == '>') || (open == '"' && c == '"' && text[i - 1] != '\\')) open = 0;
      continue;
    }
    // The rest of a "#" comment is skipped up to the newline, so a quote, a "<" or a full stop in
    // it neither opens a string or IRI nor ends the statement. The "#" itself is kept.
    if (c == '#' && (i == 0 || text[i - 1] != '<')) {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
    } else if (c == '<' || c == '"') {
      open = c;
    } else if (c == '.' &&
               (i + 1 == text.size() || std::isspace(static_cast<unsigned char>(text[i + 1])))) {
      // White space must follow the full stop, so the one in 1.5 or in a dotted name does not
      // split. The clear() afterwards matters because a moved-from string has no specified
      // content.
      out.push_back(std::move(current));
      current.clear();
    }
  }
  // Text after the last terminating full stop is dropped, as it is no complete statement.
  return out;
}

struct SyntaxCase {
  std::string name;
  fs::path file;
};

// Runs while tests are being registered. Without the suites it returns an empty list.
std::vector<SyntaxCase> positive_syntax_cases() {
  std::vector<SyntaxCase> cases;
  const fs::path root = fs::path(ZINQ_SHARED_DIR) / "testsuites" / "w3c" / "sparql";
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return cases;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root, ec)) {
    if (entry.path().filename() != "manifest.ttl") continue;
    for (const std::string& statement : manifest_statements(read_file(entry.path()))) {
      // These are substring searches, so longer type names that begin the same way, such as
      // mf:PositiveSyntaxTest11, count too.
      const bool positive = statement.find("mf:PositiveSyntaxTest") != std::string::npos ||
                            statement.find("mf:PositiveUpdateSyntaxTest") != std::string::npos;
      const std::size_t action = statement.find("mf:action");
      if (!positive || action == std::string::npos) continue;
      const std::size_t open = statement.find('<', action);
      // When no "<" was found, open is npos and this search gives npos as well, so the one check
      // below covers both.
      const std::size_t close = statement.find('>', open);
      if (open == std::string::npos || close == std::string::npos) continue;
      const fs::path file =
          entry.path().parent_path() / statement.substr(open + 1, close - open - 1);
      // GoogleTest accepts only letters, digits and underscores in a parameter name: syntax/a-1.rq
      // becomes syntax_a_1_rq.
      std::string name = fs::relative(file, root).string();
      std::replace_if(
          name.begin(), name.end(),
          [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
      cases.push_back({name, file});
    }
  }
  // Directory iteration has no fixed order, so sorting keeps the test order stable. It also puts
  // equal names side by side, which std::unique needs, and GoogleTest refuses duplicate names.
  std::sort(cases.begin(), cases.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  cases.erase(std::unique(cases.begin(), cases.end(),
                          [](const auto& a, const auto& b) { return a.name == b.name; }),
              cases.end());
  return cases;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SyntaxCase. Without it a failure would print the raw bytes of the case.
void PrintTo(const SyntaxCase& c, std::ostream* os) { *os << c.name; }

class W3cSparqlSyntax : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(W3cSparqlSyntax, PositiveTestLexesWithoutError) {
  const fs::path& file = GetParam().file;
  ASSERT_TRUE(fs::exists(file)) << file;
  const std::string text = read_file(file);
  const auto tokens = tokenize<SparqlTokenSet>(text);
  // The streamed part is evaluated only when the check fails, so error() is never called on a
  // successful result.
  EXPECT_TRUE(tokens.has_value()) << file << ": " << tokens.error().diagnostic() << "\n" << text;
}

INSTANTIATE_TEST_SUITE_P(Suite, W3cSparqlSyntax, ::testing::ValuesIn(positive_syntax_cases()),
                         [](const ::testing::TestParamInfo<SyntaxCase>& case_info) {
                           return case_info.param.name;
                         });
// With an empty case list GoogleTest would otherwise report the uninstantiated suite as a failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(W3cSparqlSyntax);

}  // namespace
}  // namespace zinq::tokenizer
