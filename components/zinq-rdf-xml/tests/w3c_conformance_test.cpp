// The W3C RDF 1.1 RDF/XML test suite: negative syntax tests must be refused, and evaluation
// tests must give a graph isomorphic to the expected N-Triples. A test listed in
// data/w3c_expected_failures.txt must still fail (the list says why each does); any other test
// must pass. No suite folder, no test.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <zinq/rdf_model/graph_isomorphism.hpp>
#include <zinq/rdf_ntriples/ntriples_reader.hpp>
#include <zinq/rdf_xml/rdf_xml_reader.hpp>

#include "w3c_rdfxml_cases.hpp"

namespace {

namespace fs = std::filesystem;
using zinq::rdf_model::RdfTriple;
using zinq::rdf_xml::test::W3cCase;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, not an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Without the list file the map is empty and all cases must pass. If a name is listed twice, the
// later reason wins.
std::map<std::string, std::string> expected_failures() {
  std::map<std::string, std::string> out;
  std::ifstream in(ZINQ_TEST_DATA_DIR "/w3c_expected_failures.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // "a-test | why" gives the key "a-test" and the reason "why", the 3 being the length of the
    // separator. A line without it is a name with an empty reason.
    const auto bar = line.find(" | ");
    out[line.substr(0, bar)] = bar == std::string::npos ? "" : line.substr(bar + 3);
  }
  return out;
}

struct Case {
  W3cCase w3c;
  // Optional, because a listed test may have an empty reason and still counts as listed.
  std::optional<std::string> expected_failure;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
void PrintTo(const Case& c, std::ostream* out) { *out << c.w3c.name; }

std::vector<Case> load() {
  const auto failures = expected_failures();
  std::vector<Case> out;
  for (W3cCase& c : zinq::rdf_xml::test::load_w3c_rdfxml_cases()) {
    Case item{std::move(c), std::nullopt};
    // Looks the name up in item, since c has been moved from by now.
    if (auto f = failures.find(item.w3c.name); f != failures.end()) item.expected_failure = f->second;
    out.push_back(std::move(item));
  }
  return out;
}

// Empty when the test passes, else why not.
std::string run_case(const W3cCase& c) {
  const std::string document = read_file(c.action);
  zinq::rdf_xml::RdfXmlOptions options;
  options.base = c.base;
  auto read = zinq::rdf_xml::parse_rdf_xml(document, options);
  // Returns before result is used, which negative entries do not have. Any refusal counts,
  // whatever its message.
  if (c.negative) return read ? "accepted a document that must be refused" : "";
  if (!read) return "refused: " + read.error().detail;
  // The same triples when every byte arrives on its own.
  zinq::rdf_model::ChunkedSource source(document, 1);
  std::vector<RdfTriple> dripped;
  auto again = zinq::rdf_xml::read_rdf_xml(
      source, [&](const RdfTriple& t) { dripped.push_back(t); return true; }, options);
  // An exact comparison, order included, so it is stricter than the isomorphism check below.
  if (!again || dripped != *read) return "reading byte by byte gives another result";
  auto expected = zinq::rdf_ntriples::parse_ntriples(read_file(c.result));
  if (!expected) return "expected result unreadable: " + expected.error().to_string();
  if (!zinq::rdf_model::isomorphic(*read, *expected)) {
    std::string got;
    for (const RdfTriple& t : *read) got += zinq::rdf_model::to_ntriples(t) + "\n";
    return "graph differs from the expected result; got:\n" + got;
  }
  return "";
}

class W3cRdfXml : public testing::TestWithParam<Case> {};

TEST_P(W3cRdfXml, Conforms) {
  const Case& c = GetParam();
  const std::string fault = run_case(c.w3c);
  if (c.expected_failure) {
    // A listed test that starts to pass fails here, which keeps the list from going stale.
    EXPECT_FALSE(fault.empty()) << c.w3c.name << " passes now: remove it from w3c_expected_failures.txt";
  } else {
    EXPECT_TRUE(fault.empty()) << c.w3c.name << (c.w3c.negative ? " (negative)" : " (eval)") << ": " << fault;
  }
}

std::string case_name(const testing::TestParamInfo<Case>& info) {
  std::string out;
  // GoogleTest admits only letters, digits and underscores in names: "rdfms-xmllang-test006"
  // becomes "rdfms_xmllang_test006". The cast matters because isalnum is undefined for negative
  // values.
  for (char ch : info.param.w3c.name) out.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
  return out;
}

// With no suite folder load() returns nothing, and GoogleTest would otherwise report the
// uninstantiated suite as a failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(W3cRdfXml);
INSTANTIATE_TEST_SUITE_P(RdfXml, W3cRdfXml, testing::ValuesIn(load()), case_name);

}  // namespace
