// The shape loader against an outside SHACL engine: the fixture's shapes (every constraint
// component, every path form) are read by the loader, written back as Turtle from the schema
// alone, and the npm package shacl-engine must validate the fixture's data against the written
// shapes exactly as against the originals. The written text also reads back to the same schema.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "shacl_schema_turtle.hpp"
#include "shacl_test_support.hpp"

namespace zinq::host::shacl_oracle_test {
namespace {

constexpr std::string_view kSh = "http://www.w3.org/ns/shacl#";

std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string run_text(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  *status = ::pclose(pipe);
  return out;
}

// The lines of one report that the other lacks, each marked with the report it came from.
std::string report_differences(const std::string& original, const std::string& ours) {
  const auto lines = [](const std::string& text) {
    std::multiset<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.insert(line);
    return out;
  };
  const auto a = lines(original);
  const auto b = lines(ours);
  std::vector<std::string> only_a;
  std::vector<std::string> only_b;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only_a));
  std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(only_b));
  std::string out;
  for (const auto& line : only_a) out += "only with the original shapes: " + line + "\n";
  for (const auto& line : only_b) out += "only with the written shapes: " + line + "\n";
  return out;
}

TEST(ShaclOracle, WrittenBackShapesValidateAsTheOriginalsUnderShaclEngine) {
  const std::string modules = std::string(ZINQ_TOOLS_DIR) + "/npm/node_modules";
  const std::string env = "NODE_PATH='" + modules + "' ";
  if (std::system(("test -f '" + modules + "/shacl-engine/index.js' && command -v node "
                   ">/dev/null")
                      .c_str()) != 0) {
    GTEST_SKIP() << "node with the npm package shacl-engine not found (scripts/install-deps.sh "
                    "installs it under tools/npm)";
  }
  const std::filesystem::path source = ZINQ_SOURCE_DIR_HOST "/tests";
  const auto shapes_file = source / "data/shacl/shapes.ttl";
  const auto data_file = source / "data/shacl/data.ttl";

  auto schema = parse_shapes_graph(test::triples_of_turtle(slurp(shapes_file)));
  ASSERT_TRUE(schema) << schema.error().message();
  test::SchemaTurtle writer;
  const std::string written = writer.write(*schema);
  EXPECT_EQ(writer.faults(), std::vector<std::string>{});

  // The written text reads back to the same schema.
  auto reread = parse_shapes_graph(test::triples_of_turtle(written));
  ASSERT_TRUE(reread) << reread.error().message() << "\n" << written;
  EXPECT_EQ(test::sorted(*reread), test::sorted(*schema)) << written;

  const auto dir = std::filesystem::temp_directory_path() /
                   ("zinq-shacl-oracle-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto written_file = dir / "written.ttl";
  std::ofstream(written_file, std::ios::binary) << written;

  const std::string script = (source / "oracle/shacl_report.mjs").string();
  const auto report = [&](const std::filesystem::path& shapes) {
    int status = -1;
    std::string out = run_text(env + "node '" + script + "' '" + shapes.string() + "' '" +
                                   data_file.string() + "'",
                               &status);
    EXPECT_EQ(status, 0) << "shacl-engine failed on " << shapes;
    return out;
  };
  const std::string original = report(shapes_file);
  const std::string ours = report(written_file);
  EXPECT_EQ(report_differences(original, ours), "");

  // The fixture's data reaches every one of the 27 components.
  for (std::string_view name :
       {"Class", "Datatype", "NodeKind", "MinCount", "MaxCount", "MinExclusive", "MinInclusive",
        "MaxExclusive", "MaxInclusive", "MinLength", "MaxLength", "Pattern", "LanguageIn",
        "UniqueLang", "Equals", "Disjoint", "LessThan", "LessThanOrEquals", "And", "Or", "Not",
        "Xone", "Node", "QualifiedMinCount", "QualifiedMaxCount", "HasValue", "In", "Closed"}) {
    const std::string component = "<" + std::string(kSh) + std::string(name) +
                                  "ConstraintComponent>";
    EXPECT_NE(original.find(component), std::string::npos) << name << " never reported";
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zinq::host::shacl_oracle_test
