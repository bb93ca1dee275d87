// Over every positive syntax test of the W3C SPARQL 1.0 syntax suites and the SPARQL 1.1 query
// syntax suite that our parser accepts: the formatted text parses to the same statement, a
// second formatting changes nothing, and the outside parser sparqljs reads the original and the
// formatted text to equal JSON.
#include <zinq/format_sparql/format_sparql.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/parse_sparql/model/model_text.hpp>
#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/parse_sparql/parse_sparql_syntax.hpp>

namespace zinq::format_sparql {
namespace {

namespace fs = std::filesystem;

const fs::path kSuites = fs::path(ZINQ_SHARED_DIR) / "testsuites" / "w3c" / "sparql";
constexpr const char* kSuiteDirs[] = {
    "sparql10/syntax-sparql1", "sparql10/syntax-sparql2", "sparql10/syntax-sparql3",
    "sparql10/syntax-sparql4", "sparql10/syntax-sparql5", "sparql11/syntax-query"};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Query {
  std::string id;  // "sparql11/syntax-query/syntax-select-expr-01.rq"
  std::string text;
};

// The positive syntax tests of one manifest: every entry (a line starting with ":") typed
// mf:PositiveSyntaxTest or mf:PositiveSyntaxTest11, by its mf:action file.
std::vector<Query> positive_queries() {
  std::vector<Query> out;
  for (const char* dir : kSuiteDirs) {
    const std::string manifest = read_all(kSuites / dir / "manifest.ttl");
    std::size_t at = 0;
    while ((at = manifest.find("\n:", at)) != std::string::npos) {
      const std::size_t end = std::min(manifest.find("\n:", at + 1), manifest.size());
      const std::string entry = manifest.substr(at, end - at);
      at = end;
      const std::size_t action = entry.find("mf:action");
      if (entry.find("mf:PositiveSyntaxTest") == std::string::npos || action == std::string::npos) {
        continue;
      }
      const std::size_t open = entry.find('<', action);
      const std::size_t close = entry.find('>', open);
      const std::string name = entry.substr(open + 1, close - open - 1);
      out.push_back({std::string(dir) + "/" + name, read_all(kSuites / dir / name)});
    }
  }
  return out;
}

// The statement model's text of `text`, or empty when our parser refuses it.
std::string model_of(const std::string& text) {
  const auto root = parse_sparql::parse_sparql_syntax(text);
  if (!root) return {};
  const auto statement = parse_sparql::lower_sparql_syntax(*root);
  if (!statement) return {};
  return parse_sparql::model::statement_text(*statement);
}

std::string format_text(const std::string& text) {
  return format_sparql(*parse_sparql::parse_sparql_syntax(text));
}

// The queries our parser accepts, each with its formatted text.
struct Formatted {
  Query query;
  std::string formatted;
};

const std::vector<Formatted>& accepted() {
  static const std::vector<Formatted> all = [] {
    std::vector<Formatted> out;
    for (Query& query : positive_queries()) {
      if (model_of(query.text).empty()) continue;
      std::string formatted = format_text(query.text);
      out.push_back({std::move(query), std::move(formatted)});
    }
    return out;
  }();
  return all;
}

TEST(W3cFormat, SuitesAreThere) {
  ASSERT_TRUE(fs::is_directory(kSuites)) << kSuites;
  // Most of the suites' positive tests are accepted; a count far below would mean the
  // manifests were misread rather than that the checks below passed.
  EXPECT_GT(accepted().size(), 150u);
  RecordProperty("accepted", std::to_string(accepted().size()));
  RecordProperty("positive", std::to_string(positive_queries().size()));
}

TEST(W3cFormat, FormattedTextParsesToTheSameStatementAndIsStable) {
  for (const Formatted& each : accepted()) {
    const std::string model = model_of(each.formatted);
    EXPECT_EQ(model, model_of(each.query.text))
        << each.query.id << "\n--- original\n" << each.query.text << "\n--- formatted\n"
        << each.formatted;
    if (model.empty()) continue;
    EXPECT_EQ(format_text(each.formatted), each.formatted)
        << each.query.id << ": formatting again changed the text";
  }
}

std::string hex(const std::string& text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The directory that holds the npm package sparqljs, or empty.
std::string sparqljs_modules() {
  for (const std::string dir : {std::string(ZINQ_TOOLS_DIR) + "/npm/node_modules",
                                std::string(std::getenv("NODE_PATH") ? std::getenv("NODE_PATH") : "")}) {
    if (!dir.empty() && fs::exists(fs::path(dir) / "sparqljs" / "package.json")) return dir;
  }
  return {};
}

TEST(W3cFormat, SparqljsReadsOriginalAndFormattedAlike) {
  const std::string modules = sparqljs_modules();
  if (modules.empty() || std::system("node --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "node with the npm package sparqljs not found (scripts/install-deps.sh "
                    "installs it under tools/npm)";
  }
  const fs::path dir = fs::temp_directory_path() /
                       ("zinq-format-sparqljs-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                        "-" + std::to_string(std::rand()));
  fs::create_directories(dir);
  {
    std::ofstream pairs(dir / "pairs");
    for (const Formatted& each : accepted()) {
      pairs << hex(each.query.text) << ' ' << hex(each.formatted) << '\n';
    }
  }
  const std::string command = "NODE_PATH='" + modules + "' node '" + ZINQ_TEST_SOURCE_DIR +
                              "/oracle/sparqljs_pairs.js' '" + (dir / "pairs").string() +
                              "' > '" + (dir / "out").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::istringstream lines(read_all(dir / "out"));
  std::size_t compared = 0;
  for (const Formatted& each : accepted()) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << "sparqljs stopped before " << each.query.id;
    if (line.starts_with("skip")) continue;
    ++compared;
    if (line == "same") continue;
    std::string expected, actual;
    if (line == "differ") {
      std::getline(lines, expected);
      std::getline(lines, actual);
    }
    ADD_FAILURE() << each.query.id << ": " << line << "\n" << expected << "\n" << actual
                  << "\n--- formatted\n" << each.formatted;
  }
  EXPECT_GT(compared, 100u);
  RecordProperty("compared", std::to_string(compared));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zinq::format_sparql
