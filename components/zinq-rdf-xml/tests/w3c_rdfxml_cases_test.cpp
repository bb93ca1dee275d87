// Reads the W3C RDF/XML manifest (with our Turtle reader) into the cases that the conformance
// run and the rapper differential check share. Holds no test of its own.
#include "w3c_rdfxml_cases.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <zinq/rdf_turtle/turtle_reader.hpp>

namespace zinq::rdf_xml::test {

namespace {

constexpr const char* kSuite = ZINQ_SHARED_DIR "/testsuites/w3c/rdf/rdf11/rdf-xml/";
constexpr const char* kPublished = "https://w3c.github.io/rdf-tests/rdf/rdf11/rdf-xml/";
constexpr const char* kMf = "http://www.w3.org/2001/sw/DataAccess/tests/test-manifest#";
constexpr const char* kRdft = "http://www.w3.org/ns/rdftest#";
constexpr const char* kRdf = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";

}  // namespace

std::vector<W3cCase> load_w3c_rdfxml_cases() {
  namespace fs = std::filesystem;
  const fs::path manifest = fs::path(kSuite) / "manifest.ttl";
  if (!fs::exists(manifest)) return {};
  std::ifstream in(manifest, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  zinq::rdf_turtle::TurtleOptions options;
  options.base = std::string(kPublished) + "manifest.ttl";
  auto triples = zinq::rdf_turtle::parse_turtle(text.str(), options);
  if (!triples) return {};
  std::map<std::string, std::multimap<std::string, std::string>> props;
  auto term = [](const auto& t) -> std::string {
    if (const auto* iri = std::get_if<zinq::rdf_model::Iri>(&t)) return iri->text;
    if (const auto* node = std::get_if<zinq::rdf_model::BlankNode>(&t)) return "_:" + node->label;
    return "";
  };
  for (const auto& t : *triples) props[term(t.subject)].emplace(t.predicate, term(t.object));
  auto get = [&](const std::string& s, const std::string& p) -> std::string {
    auto found = props[s].find(p);
    return found == props[s].end() ? "" : found->second;
  };
  const std::string published(kPublished);
  auto local = [&](const std::string& iri) {
    return std::string(kSuite) + (iri.starts_with(published) ? iri.substr(published.size()) : iri);
  };
  std::vector<W3cCase> cases;
  std::string node = get(*options.base, std::string(kMf) + "entries");
  while (!node.empty() && node != std::string(kRdf) + "nil") {
    const std::string entry = get(node, std::string(kRdf) + "first");
    W3cCase c;
    c.name = entry.substr(entry.rfind('#') + 1);
    c.negative = get(entry, std::string(kRdf) + "type") == std::string(kRdft) + "TestXMLNegativeSyntax";
    const std::string action = get(entry, std::string(kMf) + "action");
    c.action = local(action);
    c.base = action;
    const std::string result = get(entry, std::string(kMf) + "result");
    if (!result.empty()) c.result = local(result);
    cases.push_back(std::move(c));
    node = get(node, std::string(kRdf) + "rest");
  }
  return cases;
}

}  // namespace zinq::rdf_xml::test
