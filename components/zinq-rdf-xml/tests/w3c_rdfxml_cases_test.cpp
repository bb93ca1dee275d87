// Reads the W3C RDF/XML manifest into the cases that the conformance run and the rapper
// differential check share. The manifest is a fixed file of a regular shape, one entry per
// "<#name> a rdft:Type;" block with its mf:action and mf:result lines, so a line scan reads it
// (no Turtle reader, which would pull the storage layers into this test). Holds no test.
#include "w3c_rdfxml_cases.hpp"

#include <filesystem>
#include <fstream>

namespace zinq::rdf_xml::test {

namespace {

constexpr const char* kSuite = ZINQ_SHARED_DIR "/testsuites/w3c/rdf/rdf11/rdf-xml/";
constexpr const char* kPublished = "https://w3c.github.io/rdf-tests/rdf/rdf11/rdf-xml/";

// The text between the first "<" and the next ">" of a line.
std::string bracketed(const std::string& line) {
  const auto open = line.find('<');
  const auto close = line.find('>', open);
  if (open == std::string::npos || close == std::string::npos) return "";
  return line.substr(open + 1, close - open - 1);
}

}  // namespace

std::vector<W3cCase> load_w3c_rdfxml_cases() {
  std::ifstream in(std::string(kSuite) + "manifest.ttl");
  if (!in) return {};
  std::vector<W3cCase> cases;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("<#") && line.find(" a rdft:") != std::string::npos) {
      W3cCase c;
      c.name = bracketed(line).substr(1);
      c.negative = line.find("rdft:TestXMLNegativeSyntax") != std::string::npos;
      cases.push_back(std::move(c));
    } else if (!cases.empty() && line.find("mf:action") != std::string::npos) {
      const std::string path = bracketed(line);
      cases.back().action = kSuite + path;
      cases.back().base = kPublished + path;
    } else if (!cases.empty() && line.find("mf:result") != std::string::npos) {
      cases.back().result = kSuite + bracketed(line);
    }
  }
  return cases;
}

}  // namespace zinq::rdf_xml::test
