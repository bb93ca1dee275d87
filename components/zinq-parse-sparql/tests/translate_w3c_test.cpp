// Every query and update of the W3C SPARQL suites goes through parse_sparql and, when it
// parses, translate_sparql_statement and render_plan without a crash (errors are allowed: the
// dialect departs from SPARQL in documented places). A translated tree's copy equals it, and
// replacing any one operator of the copy by another makes them differ. Skips without the suites.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/algebra/plan_text.hpp>
#include <zinq/algebra/variables.hpp>
#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/parse_sparql/translate.hpp>

namespace zinq::parse_sparql {
namespace {

namespace fs = std::filesystem;

const fs::path kSuiteRoot = fs::path(ZINQ_SHARED_DIR) / "testsuites" / "w3c" / "sparql";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The operators of a tree in pre-order, children in order.
void preorder(algebra::AlgebraOp& op, std::vector<algebra::AlgebraOp*>& out) {
  out.push_back(&op);
  for (algebra::AlgebraOp* child : algebra::children(op)) preorder(*child, out);
}

TEST(TranslateW3c, EveryFileTranslatesWithoutCrashAndCopiesCompareEqual) {
  if (!fs::is_directory(kSuiteRoot)) GTEST_SKIP() << "W3C suites not found under " << kSuiteRoot;
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(kSuiteRoot)) {
    const auto ext = entry.path().extension();
    if (entry.is_regular_file() && (ext == ".rq" || ext == ".ru")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());

  std::size_t parsed = 0;
  std::size_t translated = 0;
  for (const auto& file : files) {
    auto statement = parse_sparql(read_all(file));
    if (!statement) continue;
    ++parsed;
    auto result = translate_sparql_statement(*statement, {});
    if (!result) continue;
    ++translated;
    const algebra::AlgebraStatement& source = *result;
    const std::string plan = algebra::render_plan(source.root);
    EXPECT_FALSE(plan.empty());
    (void)algebra::compact_iris_in_text(plan, algebra::build_prefix_map(source.prefixes));
    algebra::VariableSet variables;
    algebra::collect_pattern_variables(source.root, variables);

    algebra::AlgebraStatement copy = source;
    ASSERT_EQ(copy, source) << file;
    EXPECT_EQ(algebra::render_plan(copy.root), plan) << file;

    std::vector<algebra::AlgebraOp*> nodes;
    preorder(copy.root, nodes);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      algebra::AlgebraStatement changed = source;
      std::vector<algebra::AlgebraOp*> changed_nodes;
      preorder(changed.root, changed_nodes);
      algebra::AlgebraOp& node = *changed_nodes[i];
      if (std::holds_alternative<algebra::Empty>(node)) {
        node = algebra::Bgp{};
      } else {
        node = algebra::Empty{};
      }
      EXPECT_NE(changed, source) << file << " node " << i;
    }
  }
  std::cout << "W3C files: " << files.size() << ", parsed: " << parsed
            << ", translated: " << translated << '\n';
  EXPECT_GT(translated, 0u);
}

}  // namespace
}  // namespace zinq::parse_sparql
