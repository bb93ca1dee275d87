// Differential check against rapper (Debian raptor2-utils), an independent RDF/XML reader: on
// every evaluation document of the W3C suite both readers must give isomorphic graphs. Skips
// when rapper is not installed or the suite folder is absent.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <sys/wait.h>

#include <zinq/rdf_model/graph_isomorphism.hpp>
#include <zinq/rdf_ntriples/ntriples_reader.hpp>
#include <zinq/rdf_xml/rdf_xml_reader.hpp>

#include "w3c_rdfxml_cases.hpp"

namespace {

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// rapper's N-Triples for a document, or nothing when it refuses it.
std::optional<std::string> rapper(const std::string& path, const std::string& base) {
  const std::string command =
      "rapper -q -i rdfxml -o ntriples " + shell_quote(path) + " " + shell_quote(base) + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // rapper exits with 2 when it only warned.
  const int status = pclose(pipe);
  if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 2)) return std::nullopt;
  return out;
}

// Documents on which rapper departs from the W3C expected result (which the conformance run
// checks us against), so the two readers are not compared there.
const std::map<std::string, std::string> kRapperDepartsFromW3c = {
    {"rdfms-xmllang-test006", "rapper drops the xml:lang of the node element from its property attributes"},
};

TEST(RapperDifferential, SameGraphsOnTheW3cEvaluationDocuments) {
  if (std::system("command -v rapper > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "rapper not installed (Debian package raptor2-utils)";
  }
  const auto cases = zinq::rdf_xml::test::load_w3c_rdfxml_cases();
  if (cases.empty()) GTEST_SKIP() << "W3C RDF/XML suite not found under " ZINQ_SHARED_DIR;
  int compared = 0;
  for (const auto& c : cases) {
    if (c.negative || kRapperDepartsFromW3c.contains(c.name)) continue;
    std::ifstream in(c.action, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    zinq::rdf_xml::RdfXmlOptions options;
    options.base = c.base;
    auto ours = zinq::rdf_xml::parse_rdf_xml(text.str(), options);
    ASSERT_TRUE(ours) << c.name << ": " << ours.error().detail;
    auto theirs_text = rapper(c.action, c.base);
    if (!theirs_text) {
      ADD_FAILURE() << c.name << ": rapper refused the document";
      continue;
    }
    auto theirs = zinq::rdf_ntriples::parse_ntriples(*theirs_text);
    ASSERT_TRUE(theirs) << c.name << ": " << theirs.error().to_string();
    std::string got;
    for (const auto& t : *ours) got += zinq::rdf_model::to_ntriples(t) + "\n";
    EXPECT_TRUE(zinq::rdf_model::isomorphic(*ours, *theirs))
        << c.name << "\nours:\n" << got << "rapper:\n" << *theirs_text;
    ++compared;
  }
  EXPECT_GT(compared, 100);
}

}  // namespace
