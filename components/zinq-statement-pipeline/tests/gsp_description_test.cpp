// The graph-store PUT description: its quads in order for an empty payload and for one property,
// and the documents that the Turtle and TriG writers make of it, read back by rapper (raptor2)
// into exactly the expected statements, none of them unresolved.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <zinq/algebra/plan_text.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/executor/values.hpp>
#include <zinq/rdf_turtle/turtle_writer.hpp>
#include <zinq/statement_pipeline/gsp_description.hpp>
#include <zinq/storage/dictionary.hpp>

namespace zinq::statement_pipeline {
namespace {

// Builds the description for an empty payload and for one property, and checks it at two levels.
// The first test looks at the quads themselves: their order, their node ids and the texts interned
// in the dictionary. The second writes the quads as Turtle and TriG, has rapper parse the
// documents, and compares the resulting lines with expected_statements. Both sides of that
// comparison are sorted and have their blank node labels removed, so neither statement order nor
// label choice matters there. The constants here feed both the builder calls and the expected
// texts, so they must change together.
constexpr std::string_view kGraph = "http://x/g";
constexpr std::string_view kIssued = "2026-12-18T01:02:03Z";

const std::string kInt = "^^<http://www.w3.org/2001/XMLSchema#integer>";
const std::string kTime = "\"2026-12-18T01:02:03Z\"^^<http://www.w3.org/2001/XMLSchema#dateTime>";

// The statements the description must hold, as N-Triples with every blank node written "_:".
std::vector<std::string> expected_statements(bool with_partition) {
  const std::string g = "<http://x/g> ";
  const std::string type = "<http://www.w3.org/1999/02/22-rdf-syntax-ns#type> ";
  const std::string v = "http://rdfs.org/ns/void#";
  const std::string prov = "http://www.w3.org/ns/prov#";
  // Serves for both the distinct subjects and the properties, which are equal in either case: 0
  // and 0, or 1 and 1.
  const std::string n = with_partition ? "1" : "0";
  std::vector<std::string> out = {
      g + type + "<http://www.w3.org/ns/dcat#Distribution> .",
      g + "<http://www.w3.org/ns/dcat#mediaType> \"text/turtle\" .",
      g + type + "<" + v + "Dataset> .",
      g + "<" + v + "triples> \"" + (with_partition ? "2" : "0") + "\"" + kInt + " .",
      g + "<" + v + "distinctSubjects> \"" + n + "\"" + kInt + " .",
      g + "<" + v + "distinctObjects> \"" + (with_partition ? "2" : "0") + "\"" + kInt + " .",
      g + "<" + v + "properties> \"" + n + "\"" + kInt + " .",
      g + "<" + v + "classes> \"0\"" + kInt + " .",
      g + "<http://purl.org/dc/terms/issued> " + kTime + " .",
      "_: " + type + "<" + prov + "Activity> .",
      g + "<" + prov + "wasGeneratedBy> _: .",
      "_: " + type + "<" + prov + "SoftwareAgent> .",
      "_: <" + prov + "wasAssociatedWith> _: .",
      "_: <" + prov + "atTime> " + kTime + " .",
  };
  // Adds one vocabulary statement and five for the partition, taking the 14 common statements to
  // 20.
  if (with_partition) {
    out.push_back(g + "<" + v + "vocabulary> <http://x/voc#> .");
    out.push_back(g + "<" + v + "propertyPartition> _: .");
    out.push_back("_: <" + v + "property> <http://x/voc#p> .");
    out.push_back("_: <" + v + "triples> \"2\"" + kInt + " .");
    out.push_back("_: <" + v + "distinctSubjects> \"1\"" + kInt + " .");
    out.push_back("_: <" + v + "distinctObjects> \"2\"" + kInt + " .");
  }
  // The lists are compared as whole vectors, so after sorting a duplicated statement still counts
  // as a difference.
  std::sort(out.begin(), out.end());
  return out;
}

// These numbers are repeated as literals in expected_statements. The class count is left at its
// default, which must come out as "0".
GspGraphStatistics one_property() {
  GspGraphStatistics statistics;
  statistics.triples = 2;
  statistics.distinct_subjects = 1;
  statistics.distinct_objects = 2;
  statistics.properties = 1;
  statistics.vocabulary = {"http://x/voc#"};
  // After the IRI come the triples, the distinct subjects and the distinct objects, the same 2, 1
  // and 2 as the graph's totals because this is its only property.
  statistics.property_partitions = {{"http://x/voc#p", 2, 1, 2}};
  return statistics;
}

// The status stays -1 when the command could not be started, so a comparison with 0 treats that as
// a failure too.
struct CommandResult {
  int status = -1;
  std::string output;
};

// The command goes through the shell and only its standard output is captured; a caller that wants
// error messages must add 2>&1 itself.
CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t read = 0;
  while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, read);
  // pclose comes after the read loop has reached the end of the output, so the command is not cut
  // off while writing. It returns a wait status rather than a bare exit code, but 0 still means a
  // normal exit with code 0.
  result.status = ::pclose(pipe);
  return result;
}

// rapper's N-Triples (or N-Quads) lines, blank node labels and the graph name dropped, sorted.
std::vector<std::string> rapper_statements(const std::string& document, const std::string& syntax) {
  // The process id keeps test processes that run at the same time from sharing a file. Within one
  // process the name is reused for each syntax, which works because the file is removed after
  // every run.
  const auto path = std::filesystem::temp_directory_path() /
                    ("zinq-gsp-" + std::to_string(::getpid()) + "." + syntax);
  // rapper 2.0.15 reads TriG without the optional GRAPH keyword of TriG 1.1 only; the writer's
  // blocks start lines, where no literal (its line breaks escaped) can put that text.
  std::ofstream(path) << std::regex_replace(document, std::regex("(^|\n)GRAPH <"), "$1<");
  // The temporary stream above is destroyed at the end of its statement, so the file is flushed
  // and closed before rapper opens it. TriG is read out as N-Quads because N-Triples would lose
  // the graph name that is checked below.
  const std::string output = syntax == "trig" ? "nquads" : "ntriples";
  const auto run = run_command("rapper -q -i " + syntax + " -o " + output + " '" + path.string() +
                               "' http://x/base 2>&1");
  std::filesystem::remove(path);
  // An EXPECT is used since the ASSERT macros return without a value and cannot stand in a
  // function that returns a vector.
  EXPECT_EQ(run.status, 0) << run.output << "\n" << document;
  std::vector<std::string> lines;
  std::istringstream in(run.output);
  const std::regex blank("_:[A-Za-z0-9_]+");
  for (std::string line; std::getline(in, line);) {
    line = std::regex_replace(line, blank, "_:");
    if (syntax == "trig") {
      const std::string graph = " <http://x/g> .";
      EXPECT_TRUE(line.ends_with(graph)) << line;
      if (line.ends_with(graph)) line = line.substr(0, line.size() - graph.size()) + " .";
    }
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(GspDescription, QuadsInOrderWithTheirNodesAndLiterals) {
  for (const bool with_partition : {false, true}) {
    SCOPED_TRACE(with_partition ? "one property" : "empty payload");
    storage::Dictionary terms;
    const auto graph = blockstore::iri_id128(kGraph);
    const auto quads = build_gsp_put_dataset_description(
        kGraph, graph, "text/turtle", with_partition ? one_property() : GspGraphStatistics{},
        terms, kIssued);
    // Stops here on a wrong count, because fixed positions up to 16 are read below.
    ASSERT_EQ(quads.size(), with_partition ? 20u : 14u);
    std::vector<std::string> predicates;
    for (const auto& quad : quads) {
      EXPECT_EQ(quad.graph, graph);
      const iri::Iri* name = terms.get_iri(quad.predicate);
      ASSERT_NE(name, nullptr);
      // Keeps the part after the last "#" or "/", so ".../void#triples" becomes "triples" and
      // ".../terms/issued" becomes "issued".
      predicates.emplace_back(name->text().substr(name->text().find_last_of("#/") + 1));
    }
    std::vector<std::string> order = {"type", "mediaType", "type", "triples", "distinctSubjects",
                                      "distinctObjects", "properties", "classes"};
    // The vocabulary quad takes position 8 and pushes the later ones back by one, so the
    // activity's type quad moves from position 9 to 10.
    if (with_partition) order.push_back("vocabulary");
    for (const char* p : {"issued", "type", "wasGeneratedBy", "type", "wasAssociatedWith", "atTime"}) {
      order.push_back(p);
    }
    if (with_partition) {
      for (const char* p : {"propertyPartition", "property", "triples", "distinctSubjects", "distinctObjects"}) {
        order.push_back(p);
      }
    }
    EXPECT_EQ(predicates, order);
    // The fixed nodes: the same ids in every description, their texts interned.
    EXPECT_EQ(quads[with_partition ? 10 : 9].subject, blockstore::blank_node_id128("gsp_put_activity"));
    EXPECT_NE(terms.get_iri(blockstore::blank_node_id128("zinq_agent")), nullptr);
    if (with_partition) {
      // Position 15 holds propertyPartition, whose subject is the graph, so 16 is the first quad
      // about the partition node. The node's label comes from the property's own id, which makes
      // it the same in every description of that property.
      EXPECT_EQ(quads[16].subject,
                blockstore::blank_node_id128("pp_" + blockstore::term_id_hex(
                                                         blockstore::iri_id128("http://x/voc#p"))));
    }
    // A clock reading gives the same quads as its text.
    const auto instant = std::chrono::sys_days{std::chrono::December / 18 / 2026} +
                         std::chrono::hours(1) + std::chrono::minutes(2) +
                         std::chrono::milliseconds(3'999);
    // The instant is 01:02:03.999, so equality with the text form shows that the fraction is
    // dropped; rounding would give second 04. The dictionary already holds all these terms from
    // the first call, and interning them again must not change an id.
    EXPECT_EQ(build_gsp_put_dataset_description(
                  kGraph, graph, "text/turtle", with_partition ? one_property() : GspGraphStatistics{},
                  terms, instant),
              quads);
    // Every IRI of both tables is interned, used or not.
    EXPECT_NE(terms.get_iri(blockstore::iri_id128("http://rdfs.org/ns/void#propertyPartition")), nullptr);
    EXPECT_NE(terms.get_iri(blockstore::iri_id128(kGraph)), nullptr);
  }
}

TEST(GspDescription, WrittenDocumentsParseWithRapperIntoEveryStatement) {
  // The shell's command -v fails when rapper is not on the path, and the test is then skipped
  // rather than failed.
  if (run_command("command -v rapper >/dev/null 2>&1").status != 0) {
    GTEST_SKIP() << "rapper (raptor2-utils) is not installed";
  }
  for (const bool with_partition : {false, true}) {
    SCOPED_TRACE(with_partition ? "one property" : "empty payload");
    // A new dictionary for each case means that the writers can resolve only what this one build
    // interned.
    storage::Dictionary terms;
    const auto quads = build_gsp_put_dataset_description(
        kGraph, blockstore::iri_id128(kGraph), "text/turtle",
        with_partition ? one_property() : GspGraphStatistics{}, terms, kIssued);
    const std::string turtle = rdf_turtle::write_turtle(quads, terms);
    const std::string trig = rdf_turtle::write_trig(quads, terms);
    for (const std::string* document : {&turtle, &trig}) {
      // Looked for in the text before parsing, since a document with such a marker could still be
      // valid syntax.
      EXPECT_EQ(document->find("[unresolved]"), std::string::npos) << *document;
      EXPECT_EQ(document->find("unresolved_"), std::string::npos) << *document;
    }
    EXPECT_EQ(rapper_statements(turtle, "turtle"), expected_statements(with_partition)) << turtle;
    // The graph names have been checked and removed by now, so TriG must give the same statements
    // as Turtle.
    EXPECT_EQ(rapper_statements(trig, "trig"), expected_statements(with_partition)) << trig;
  }
}

}  // namespace
}  // namespace zinq::statement_pipeline
