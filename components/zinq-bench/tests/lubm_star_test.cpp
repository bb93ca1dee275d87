/*
 * Checks the annotation quads that RDF-star data adds to the generated LUBM quads: which triples
 * get one, what value it holds and whether the whole dataset survives a trip through Turtle-star
 * text. Three tests share the dataset of star_dataset, where the quads from index kGenerated on
 * are annotations whose subject is the id of a quoted triple in the dictionary. Two of these
 * compare with outside programs, b3sum and node with n3, started through the shell, and skip
 * themselves when the program is not there. The last two tests call annotate_lubm_star directly on
 * a few quads and a fresh dictionary of their own.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <zinq/blockstore/literal_codec.hpp>
#include <zinq/rdf_turtle/turtle_writer.hpp>
#include <zinq/test_data/lubm_vocabulary.hpp>

#include "zinq/bench/lubm_star.hpp"

namespace zinq::bench {
namespace {

namespace bs = zinq::blockstore;
using test_data::LubmProperty;

// Also the index of the first annotation in the star dataset, so the tests start their loops here.
// A change in the generator's output moves this number and the counts below with it.
constexpr std::size_t kGenerated = 178'012;  // seed 0, one university

// Gives the standard output of a shell command, or nullopt when the pipe cannot be opened or the
// command ends with a non-zero status. Standard error is not captured.
std::optional<std::string> run_command(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // pclose waits for the command and gives its status, so output already read from a command that
  // failed is thrown away, not returned as if complete.
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

// Asks the shell, so the search follows the same PATH that run_command will use. The name goes
// into the command line unquoted and must be a plain word.
bool have_tool(const std::string& name) {
  return std::system(("command -v " + name + " > /dev/null 2>&1").c_str()) == 0;
}

// Gives an empty directory for one test. The process id keeps test processes that run at the same
// time apart, and the label keeps the tests of one process apart.
std::filesystem::path scratch_dir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() /
             ("zinq-bench-" + name + "-" + std::to_string(::getpid()));
  // An earlier process may have had the same id and left files behind, so the old tree goes first.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Seed 0, one university, built once for the tests that read it.
const test_data::QuadSink& star_dataset() {
  // Built at the first call and kept until the process ends, so references into it stay valid
  // across tests. Tests that are filtered out or skipped before the call do not pay for it.
  static const test_data::QuadSink dataset = build_lubm_star_dataset({0, 1, 0});
  return dataset;
}

// Writes a term id as text, calling itself for the three parts of a quoted triple, so nested
// quoting works too. An id the dictionary does not know becomes a marker, which shows up as a
// difference in the comparison instead of ending the test.
std::string iri_text(const storage::Dictionary& dictionary, const bs::TermId& id) {
  if (const auto* iri = dictionary.get_iri(id)) return "<" + std::string(iri->text()) + ">";
  if (auto triple = dictionary.get_triple_term(id)) {
    return "<< " + iri_text(dictionary, triple->subject) + " " +
           iri_text(dictionary, triple->predicate) + " " + iri_text(dictionary, triple->object) +
           " >>";
  }
  return "?unknown";
}

// The canonical line of oracle/n3_statements.js for one quad (graph left out).
std::string canonical(const storage::Dictionary& dictionary, const bs::EncodedQuad& quad) {
  std::string line =
      iri_text(dictionary, quad.subject) + " " + iri_text(dictionary, quad.predicate) + " ";
  // An object held as an id is an IRI or a quoted triple; everything else is decoded as a literal.
  if (const auto* id = quad.object.as_id()) return line + iri_text(dictionary, *id);
  auto literal = bs::decode_literal(quad.object);
  if (!literal) return line + "?literal";
  line += "\"" + literal->lexical_form + "\"";
  // A language tag ends the line here, so a tagged literal never shows its datatype as well.
  if (!literal->language.empty()) return line + "@" + literal->language;
  // Both spellings of a plain string, without a datatype and with xsd:string, must give the same
  // line, so this datatype is left out.
  if (!literal->datatype.empty() &&
      literal->datatype != "http://www.w3.org/2001/XMLSchema#string") {
    line += "^^<" + literal->datatype + ">";
  }
  return line;
}

// Fixes the size and make-up of the dataset. The three kinds counted at the end add up to the
// annotations: 5,466 + 4,802 + 33,328 = 43,596.
TEST(LubmStar, OneUniversityAtSeedZero) {
  const auto& dataset = star_dataset();
  const auto& quads = dataset.quads();
  // Must stop the test on failure: the std::equal below takes no end for the second range and
  // relies on quads being at least as long as plain.
  ASSERT_EQ(quads.size(), kGenerated + 43'596);
  // The generated quads come first, unchanged.
  const auto plain = test_data::generate_lubm_quads({0, 1, 0});
  ASSERT_EQ(plain.quads().size(), kGenerated);
  EXPECT_TRUE(std::equal(plain.quads().begin(), plain.quads().end(), quads.begin()));

  const auto degrees = lubm_degree_predicate_ids();
  const bs::TermId advisor = bs::iri_id128(test_data::lubm_iri(LubmProperty::advisor));
  const bs::TermId takes = bs::iri_id128(test_data::lubm_iri(LubmProperty::takesCourse));
  const bs::TermId graph = bs::iri_id128(test_data::kLubmGraphIri);
  std::map<std::string, std::size_t> by_kind;
  std::set<std::string> values;
  for (std::size_t i = kGenerated; i < quads.size(); ++i) {
    const auto& quad = quads[i];
    EXPECT_EQ(quad.graph, graph);
    const auto triple = dataset.dictionary().get_triple_term(quad.subject);
    ASSERT_TRUE(triple) << "annotation " << i << " names a triple the dictionary lacks";
    const std::string* value = quad.object.as_text();
    ASSERT_NE(value, nullptr);
    const auto* predicate = dataset.dictionary().get_iri(quad.predicate);
    ASSERT_NE(predicate, nullptr);
    // The degree predicates share one annotation predicate, so they are counted as one kind.
    const bool degree =
        std::find(degrees.begin(), degrees.end(), triple->predicate) != degrees.end();
    if (degree) {
      ++by_kind["degree"];
      EXPECT_EQ(predicate->text(), star_year_awarded_iri());
    } else if (triple->predicate == advisor) {
      ++by_kind["advisor"];
      EXPECT_EQ(predicate->text(), star_since_iri());
    } else if (triple->predicate == takes) {
      ++by_kind["takesCourse"];
      EXPECT_EQ(predicate->text(), star_grade_iri());
    } else {
      ADD_FAILURE() << "annotation of another predicate";
    }
    if (triple->predicate == takes) {
      EXPECT_TRUE(*value == "A" || *value == "B" || *value == "C" || *value == "D") << *value;
      values.insert(*value);
    } else {
      // The length is checked before stoi, which would accept a number followed by other
      // characters. With four characters and the range below, the value can only be a plain year.
      ASSERT_EQ(value->size(), 4u);
      const int year = std::stoi(*value);
      EXPECT_TRUE(year >= 1990 && year <= 2019) << *value;
      values.insert(*value);
    }
  }
  EXPECT_EQ(by_kind["degree"], 5'466u);
  EXPECT_EQ(by_kind["advisor"], 4'802u);
  EXPECT_EQ(by_kind["takesCourse"], 33'328u);
  // Years and grades share one set without clashing, since a year has four characters and a grade
  // one: 1990 to 2019 gives 30 values, A to D gives 4.
  EXPECT_EQ(values.size(), 30u + 4u);  // every year and every grade occurs
  // Pins the place of the master's degree in the list and its IRI, written out here independently
  // of the vocabulary header.
  EXPECT_EQ(lubm_degree_predicate_ids()[1],
            bs::iri_id128("http://swat.cse.lehigh.edu/onto/univ-bench.owl#mastersDegreeFrom"));
}

// The value comes from the first byte of the BLAKE3 hash of the 48 bytes subject, predicate and
// object id, computed here by b3sum.
TEST(LubmStar, ValuesFollowTheQuotedTripleHash) {
  if (!have_tool("b3sum")) GTEST_SKIP() << "b3sum not installed";
  const auto& dataset = star_dataset();
  const auto& quads = dataset.quads();
  const auto dir = scratch_dir("b3sum");
  std::vector<std::size_t> sampled;
  std::string command = "b3sum --no-names";
  // Every 997th annotation is enough: 43,596 of them give 44 samples and so 44 files on one
  // command line.
  for (std::size_t i = kGenerated; i < quads.size(); i += 997) {
    const auto triple = dataset.dictionary().get_triple_term(quads[i].subject);
    ASSERT_TRUE(triple);
    const auto file = dir / std::to_string(i);
    std::ofstream out(file, std::ios::binary);
    // The ids are written raw and without separators, 16 bytes each, in the order subject,
    // predicate, object; another order would give another hash. The stream closes at the end of
    // each round, so the files are complete before b3sum runs.
    for (const auto* id : {&triple->subject, &triple->predicate, &triple->object}) {
      out.write(reinterpret_cast<const char*>(id->bytes.data()), 16);
    }
    command += " '" + file.string() + "'";
    // Remembers the order of the arguments, because the hashes come back one per line in that
    // order and without names.
    sampled.push_back(i);
  }
  const auto hashes = run_command(command);
  ASSERT_TRUE(hashes);
  std::istringstream lines(*hashes);
  const bs::TermId takes = bs::iri_id128(test_data::lubm_iri(LubmProperty::takesCourse));
  for (std::size_t i : sampled) {
    std::string hex;
    ASSERT_TRUE(std::getline(lines, hex));
    // The hash is the quoted triple's id itself.
    EXPECT_EQ(hex.substr(0, 32), bs::term_id_hex(quads[i].subject)) << i;
    // The first two hex digits are the first byte. For 2f, which is 47, a takesCourse triple gets
    // 47 % 4 = 3, the grade D, and other triples get 1990 + 47 % 30 = 2007.
    const unsigned first = std::stoul(hex.substr(0, 2), nullptr, 16);
    // Needs no check here: the sampling loop has already asserted that this triple exists.
    const auto triple = dataset.dictionary().get_triple_term(quads[i].subject);
    const std::string expected = triple->predicate == takes ? std::string(1, "ABCD"[first % 4])
                                                            : std::to_string(1990 + first % 30);
    EXPECT_EQ(*quads[i].object.as_text(), expected) << i;
  }
  std::filesystem::remove_all(dir);
}

// n3 reads the Turtle-star text of the dataset; its distinct statements are the dataset's.
TEST(LubmStar, TurtleStarTextReadsBackThroughN3) {
  std::string node_path = std::string(ZINQ_TOOLS_DIR) + "/npm/node_modules";
  const std::string env = "NODE_PATH='" + node_path + "' ";
  // Loads the package once as a trial, so a missing node and a missing package both lead to the
  // skip, while a failure of the real run further down counts as an error.
  if (std::system((env + "node -e \"require('n3')\" >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "node with the npm package n3 not found (scripts/install-deps.sh installs it "
                    "under tools/npm)";
  }
  const auto& dataset = star_dataset();
  const auto dir = scratch_dir("n3");
  {
    // The inner block closes the file before node opens it; otherwise the end of the text could
    // still sit in the stream's buffer.
    std::ofstream out(dir / "star.ttl", std::ios::binary);
    out << rdf_turtle::write_turtle(dataset.quads(), dataset.dictionary());
  }
  const auto read = run_command(env + "node '" + ZINQ_TEST_SOURCE_DIR +
                                "/oracle/n3_statements.js' '" + (dir / "star.ttl").string() + "'");
  ASSERT_TRUE(read) << "n3 refused the Turtle-star text";
  std::vector<std::string> theirs;
  std::istringstream lines(*read);
  for (std::string line; std::getline(lines, line);) theirs.push_back(line);
  // The order of statements carries no meaning, so both sides are sorted before they are compared.
  std::sort(theirs.begin(), theirs.end());

  std::vector<std::string> ours;
  ours.reserve(dataset.quads().size());
  for (const auto& quad : dataset.quads()) ours.push_back(canonical(dataset.dictionary(), quad));
  std::sort(ours.begin(), ours.end());
  // Repeated quads collapse to one line here. The other list is only sorted, so a statement
  // printed twice by the script would show as a difference.
  ours.erase(std::unique(ours.begin(), ours.end()), ours.end());
  EXPECT_EQ(ours.size(), theirs.size());
  // With both ends given, lists of unequal length are handled: the shorter one reaches its end
  // first, which is why the message tests each iterator before reading it.
  const auto [mine, other] = std::mismatch(ours.begin(), ours.end(), theirs.begin(), theirs.end());
  EXPECT_TRUE(mine == ours.end() && other == theirs.end())
      << "first difference: ours " << (mine == ours.end() ? "(end)" : *mine) << " vs n3 "
      << (other == theirs.end() ? "(end)" : *other);
  std::filesystem::remove_all(dir);
}

// Goes through the choice row by row: the predicate must be one of the annotated ones by its full
// IRI, not just its last part, and the object must be an IRI.
TEST(LubmStar, WhichQuadsAreAnnotated) {
  const auto iri = [](LubmProperty p) { return std::string(test_data::lubm_iri(p)); };
  struct Row {
    std::string predicate;
    bool object_is_iri;
    const char* annotation;  // null: none
  };
  const Row rows[] = {
      {iri(LubmProperty::undergraduateDegreeFrom), true, "yearAwarded"},
      {iri(LubmProperty::mastersDegreeFrom), true, "yearAwarded"},
      {iri(LubmProperty::doctoralDegreeFrom), false, nullptr},  // literal objects never
      {iri(LubmProperty::advisor), true, "since"},
      {iri(LubmProperty::advisor), false, nullptr},
      {iri(LubmProperty::takesCourse), true, "grade"},
      {iri(LubmProperty::takesCourse), true, "grade"},  // the same triple again
      {iri(LubmProperty::memberOf), true, nullptr},
      {"http://example.org/other#takesCourse", true, nullptr},
  };
  storage::Dictionary dictionary;
  const bs::TermId subject = *dictionary.intern_term_id("http://www.University0.edu/s");
  const bs::TermId object = *dictionary.intern_term_id("http://www.University0.edu/o");
  std::vector<bs::EncodedQuad> quads;
  for (const auto& row : rows) {
    const bs::TermId p = *dictionary.intern_term_id(row.predicate);
    // The graph is deliberately another IRI than the one passed to annotate_lubm_star, so the
    // graph check below shows that annotations take the argument and not the quad's own graph.
    quads.push_back({subject, p,
                     row.object_is_iri ? bs::EncodedObject::id(object)
                                       : bs::EncodedObject::text("http://www.University0.edu/o"),
                     subject});
  }
  auto annotations = annotate_lubm_star(quads, dictionary, "urn:example:g");
  ASSERT_TRUE(annotations);
  std::size_t next = 0;
  for (const auto& row : rows) {
    // Rows without an annotation do not advance next, so this also checks that the annotations
    // follow the order of the quads.
    if (row.annotation == nullptr) continue;
    ASSERT_LT(next, annotations->size());
    const auto& a = (*annotations)[next++];
    EXPECT_EQ(dictionary.get_iri(a.predicate)->text(),
              std::string(test_data::kUnivBenchStarNamespace) + row.annotation);
    EXPECT_EQ(dictionary.get_triple_term(a.subject)->predicate, bs::iri_id128(row.predicate));
    EXPECT_EQ(a.graph, bs::iri_id128("urn:example:g"));
  }
  // Nothing may be left over, which would mean that a row marked null was annotated after all.
  EXPECT_EQ(next, annotations->size());
  ASSERT_EQ(annotations->size(), 5u);
  EXPECT_EQ((*annotations)[3], (*annotations)[4]);  // a repeated triple, annotated alike
}

TEST(LubmStar, NothingToAnnotate) {
  storage::Dictionary dictionary;
  const bs::TermId s = *dictionary.intern_term_id("http://www.University0.edu/s");
  const std::vector<bs::EncodedQuad> quads = {
      {s, *dictionary.intern_term_id(test_data::lubm_iri(LubmProperty::name)),
       bs::EncodedObject::text("x"), s}};
  // Taken after the quad's own IRIs were interned, so the difference below counts only what
  // annotate_lubm_star enters.
  const std::size_t before = dictionary.iri_count();
  auto none = annotate_lubm_star(quads, dictionary, "urn:zinq:test:lubm");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Only the graph and the three annotation predicates were entered.
  EXPECT_EQ(dictionary.iri_count(), before + 4);
  EXPECT_EQ(dictionary.triple_term_count(), 0u);
  // A graph text that is not an IRI is refused and changes nothing.
  EXPECT_FALSE(annotate_lubm_star(quads, dictionary, "not an iri"));
  EXPECT_EQ(dictionary.iri_count(), before + 4);
}

}  // namespace
}  // namespace zinq::bench
