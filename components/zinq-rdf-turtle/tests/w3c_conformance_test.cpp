// The W3C RDF 1.1 Turtle and N-Triples test suites: positive and negative syntax tests, and
// evaluation tests whose triples must be isomorphic to the expected N-Triples. The manifests are
// read with our own Turtle reader, so a fault of the reader could drop cases without a sound:
// the number of entries of each manifest is pinned and checked first. A test listed in data/w3c_expected_failures.txt must still
// fail (the list says why each does); any other test must pass. No suite folder, no test.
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
#include <zinq/rdf_turtle/turtle_reader.hpp>

namespace {

namespace fs = std::filesystem;
using zinq::rdf_model::RdfTriple;

constexpr const char* kSuites = ZINQ_SHARED_DIR "/testsuites/w3c/rdf/rdf11/";
constexpr const char* kMf = "http://www.w3.org/2001/sw/DataAccess/tests/test-manifest#";
constexpr const char* kRdft = "http://www.w3.org/ns/rdftest#";
constexpr const char* kRdf = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";

struct W3cCase {
  std::string suite;   // folder name
  std::string name;    // the fragment of the entry's IRI
  std::string type;    // local name of the rdft: class
  std::string action;  // file name
  std::string result;  // file name, evaluation tests only
  std::string base;    // the action's published address
  std::optional<std::string> expected_failure;
};

void PrintTo(const W3cCase& c, std::ostream* out) { *out << c.suite << "/" << c.name; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string file_name(const std::string& iri) { return iri.substr(iri.rfind('/') + 1); }

std::map<std::string, std::string> expected_failures() {
  std::map<std::string, std::string> out;
  std::ifstream in(ZINQ_TEST_DATA_DIR "/w3c_expected_failures.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto bar = line.find(" | ");
    out[line.substr(0, bar)] = bar == std::string::npos ? "" : line.substr(bar + 3);
  }
  return out;
}

std::vector<W3cCase> load_suite(const std::string& suite) {
  const fs::path dir = fs::path(kSuites) / suite;
  if (!fs::exists(dir / "manifest.ttl")) return {};
  const std::string base = "https://w3c.github.io/rdf-tests/rdf/rdf11/" + suite + "/";
  zinq::rdf_turtle::TurtleOptions options;
  options.base = base + "manifest.ttl";
  auto triples = zinq::rdf_turtle::parse_turtle(read_file(dir / "manifest.ttl"), options);
  if (!triples) return {};
  // subject text -> predicate -> object texts
  std::map<std::string, std::multimap<std::string, std::string>> props;
  auto text = [](const auto& term) -> std::string {
    if (const auto* iri = std::get_if<zinq::rdf_model::Iri>(&term)) return iri->text;
    if (const auto* node = std::get_if<zinq::rdf_model::BlankNode>(&term)) return "_:" + node->label;
    return "";
  };
  auto object_text = [&](const zinq::rdf_model::RdfObject& term) -> std::string {
    if (const auto* lit = std::get_if<zinq::rdf_model::Literal>(&term)) return lit->value;
    return text(term);
  };
  for (const RdfTriple& t : *triples) props[text(t.subject)].emplace(t.predicate, object_text(t.object));
  auto get = [&](const std::string& s, const std::string& p) -> std::string {
    auto found = props[s].find(p);
    return found == props[s].end() ? "" : found->second;
  };
  const auto failures = expected_failures();
  std::vector<W3cCase> cases;
  std::string node = get(options.base.value(), std::string(kMf) + "entries");
  while (!node.empty() && node != std::string(kRdf) + "nil") {
    const std::string entry = get(node, std::string(kRdf) + "first");
    W3cCase c;
    c.suite = suite;
    // The entry's fragment: unique, unlike some mf:name texts.
    c.name = entry.substr(entry.rfind('#') + 1);
    c.type = get(entry, std::string(kRdf) + "type").substr(std::string(kRdft).size());
    c.action = file_name(get(entry, std::string(kMf) + "action"));
    const std::string result = get(entry, std::string(kMf) + "result");
    if (!result.empty()) c.result = file_name(result);
    c.base = base + c.action;
    if (auto f = failures.find(suite + "/" + c.name); f != failures.end()) {
      c.expected_failure = f->second;
    }
    cases.push_back(std::move(c));
    node = get(node, std::string(kRdf) + "rest");
  }
  return cases;
}

// Empty when the test passes, else why not.
std::string run_case(const W3cCase& c) {
  const fs::path dir = fs::path(kSuites) / c.suite;
  const std::string document = read_file(dir / c.action);
  const bool turtle = c.type.starts_with("TestTurtle");
  zinq::rdf_turtle::TurtleOptions options;
  options.base = c.base;
  auto read = turtle ? zinq::rdf_turtle::parse_turtle(document, options)
                     : zinq::rdf_ntriples::parse_ntriples(document);
  const bool negative = c.type.find("Negative") != std::string::npos;
  if (negative) return read ? "accepted a document that must be refused" : "";
  if (!read) return "refused: " + read.error().to_string();
  if (turtle) {
    // The same triples when every byte arrives on its own.
    zinq::rdf_model::ChunkedSource source(document, 1);
    std::vector<RdfTriple> dripped;
    auto again = zinq::rdf_turtle::read_turtle(
        source, [&](const RdfTriple& t) { dripped.push_back(t); return true; }, options);
    if (!again || dripped != *read) return "reading byte by byte gives another result";
  }
  if (c.type != "TestTurtleEval") return "";
  auto expected = zinq::rdf_ntriples::parse_ntriples(read_file(dir / c.result));
  if (!expected) return "expected result unreadable: " + expected.error().to_string();
  if (!zinq::rdf_model::isomorphic(*read, *expected)) {
    std::string got;
    for (const RdfTriple& t : *read) got += zinq::rdf_model::to_ntriples(t) + "\n";
    return "graph differs from the expected result; got:\n" + got;
  }
  return "";
}

class W3cSuite : public testing::TestWithParam<W3cCase> {};

TEST_P(W3cSuite, Conforms) {
  const W3cCase& c = GetParam();
  const std::string fault = run_case(c);
  if (c.expected_failure) {
    EXPECT_FALSE(fault.empty()) << c.name << " passes now: remove it from w3c_expected_failures.txt";
  } else {
    EXPECT_TRUE(fault.empty()) << c.name << " (" << c.type << "): " << fault;
  }
}

std::string case_name(const testing::TestParamInfo<W3cCase>& info) {
  std::string out;
  for (char ch : info.param.name) out.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
  return out;
}

// Each suite's manifest lists this many entries (as a plain count of its "mf:action" lines says).
struct Manifest {
  std::string suite;
  std::size_t entries;
};

void PrintTo(const Manifest& m, std::ostream* out) { *out << m.suite; }

std::vector<Manifest> present_manifests() {
  std::vector<Manifest> out;
  for (Manifest m : {Manifest{"rdf-turtle", 313}, Manifest{"rdf-n-triples", 70}}) {
    if (fs::exists(fs::path(kSuites) / m.suite / "manifest.ttl")) out.push_back(std::move(m));
  }
  return out;
}

class W3cManifest : public testing::TestWithParam<Manifest> {};

TEST_P(W3cManifest, EveryEntryBecomesACase) {
  EXPECT_EQ(load_suite(GetParam().suite).size(), GetParam().entries)
      << "the manifest of " << GetParam().suite << " was not read whole";
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(W3cManifest);
INSTANTIATE_TEST_SUITE_P(Suites, W3cManifest, testing::ValuesIn(present_manifests()),
                         [](const testing::TestParamInfo<Manifest>& info) {
                           std::string out;
                           for (char ch : info.param.suite) out.push_back(ch == '-' ? '_' : ch);
                           return out;
                         });

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(W3cSuite);
INSTANTIATE_TEST_SUITE_P(Turtle, W3cSuite, testing::ValuesIn(load_suite("rdf-turtle")), case_name);
INSTANTIATE_TEST_SUITE_P(NTriples, W3cSuite, testing::ValuesIn(load_suite("rdf-n-triples")),
                         case_name);

}  // namespace
