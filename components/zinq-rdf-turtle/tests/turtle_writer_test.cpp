// The Turtle and TriG writers: the layout of the text, what each kind of stored object becomes,
// and whether an outside reader (serdi) and our own reader get the stored graph back.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <zinq/blockstore/literal_codec.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/rdf_model/graph_isomorphism.hpp>
#include <zinq/rdf_ntriples/ntriples_reader.hpp>
#include <zinq/rdf_turtle/turtle_reader.hpp>
#include <zinq/rdf_turtle/turtle_writer.hpp>

namespace {

using zinq::blockstore::EncodedObject;
using zinq::blockstore::EncodedQuad;
using zinq::blockstore::TermId;
using zinq::rdf_model::RdfTriple;
using zinq::rdf_turtle::write_trig;
using zinq::rdf_turtle::write_turtle;

// Builds encoded quads over a per-test dictionary, writes them as Turtle or TriG, and checks the
// result in two ways. The first tests compare the exact text: grouping, sorting, escapes, blank
// labels and placeholders for ids without a name. The round-trip tests instead read the text back,
// through the serdi program or the library's own reader, and compare graphs up to blank node
// renaming. The writer must be given the dictionary that interned the quads, as they hold ids and
// not text.
class WriterTest : public testing::Test {
 protected:
  TermId id(const std::string& text) { return dictionary_.intern_term_id(text).value(); }
  EncodedQuad quad(const std::string& s, const std::string& p, EncodedObject o,
                   const std::string& g = "urn:zinq:graph:default") {
    return EncodedQuad{id(s), id(p), std::move(o), id(g)};
  }
  EncodedObject ref(const std::string& text) { return EncodedObject::id(id(text)); }
  static EncodedObject literal(const std::string& lexical, const std::string& datatype = "",
                               const std::string& lang = "") {
    return zinq::blockstore::encode_literal(lexical, datatype, lang).value();
  }

  zinq::storage::Dictionary dictionary_;
};

TEST_F(WriterTest, LayoutGroupsSortsAndKeepsObjectOrder) {
  const std::vector<EncodedQuad> quads = {
      quad("x://s/b", "x://p/2", ref("x://o/2")),
      quad("x://s/b", "x://p/1", ref("x://o/z")),
      quad("x://s/b", "x://p/1", ref("x://o/a")),
      quad("x://s/B", "x://p/1", EncodedObject::text("t")),
      quad("x://s/b", "x://p/1", ref("x://o/a")),
  };
  EXPECT_EQ(write_turtle(quads, dictionary_),
            "<x://s/B>\n    <x://p/1> \"t\" .\n"
            "\n"
            "<x://s/b>\n    <x://p/1> <x://o/z> , <x://o/a> , <x://o/a> ;\n"
            "    <x://p/2> <x://o/2> .\n");
  EXPECT_EQ(write_turtle({}, dictionary_), "");
  EXPECT_EQ(write_trig({}, dictionary_), "");
}

// The graphs go in as 2, 1 and come out as 1, 2. Inside a block the layout is that of Turtle,
// indented two further spaces, and a blank line follows each block, the last one included.
TEST_F(WriterTest, TrigBlocksPerGraphSortedByName) {
  const std::vector<EncodedQuad> quads = {
      quad("x://s", "x://p", ref("x://o"), "x://g/2"),
      quad("x://s", "x://p", ref("x://o"), "x://g/1"),
  };
  EXPECT_EQ(write_trig(quads, dictionary_),
            "<x://g/1> {\n  <x://s>\n      <x://p> <x://o> .\n}\n\n"
            "<x://g/2> {\n  <x://s>\n      <x://p> <x://o> .\n}\n\n");
  // A graph id the dictionary cannot name is written by its hexadecimal text.
  const TermId unnamed = zinq::blockstore::iri_id128(std::string_view("never interned"));
  // The graph id is computed without interning, so no text exists for it. The block is still
  // written, unlike in N-Quads, where such a graph is dropped from the line.
  const std::vector<EncodedQuad> lost = {EncodedQuad{id("x://s"), id("x://p"), ref("x://o"), unnamed}};
  EXPECT_TRUE(write_trig(lost, dictionary_)
                  .starts_with("<" + zinq::blockstore::term_id_hex(unnamed) + "> {\n"));
}

TEST_F(WriterTest, ObjectsKeepDatatypeLanguageAndEscapes) {
  const std::vector<EncodedQuad> quads = {
      quad("x://s", "x://p", literal("42", "http://www.w3.org/2001/XMLSchema#integer")),
      quad("x://s", "x://p", literal("chat", "", "FR")),
      quad("x://s", "x://p", EncodedObject::text("a\"b\\c\nd\te\x07")),
  };
  // The three objects share subject and predicate and so form one comma list in input order. The
  // tag given as FR comes out as fr. Quote, backslash, line feed and tab are escaped, but the
  // control byte 7 is copied unchanged.
  EXPECT_EQ(write_turtle(quads, dictionary_),
            "<x://s>\n    <x://p> \"42\"^^<http://www.w3.org/2001/XMLSchema#integer> , "
            "\"chat\"@fr , \"a\\\"b\\\\c\\nd\\te\x07\" .\n");
}

TEST_F(WriterTest, BlankNodesKeepTheirScope) {
  // The same label written by two imports stays two nodes.
  const std::vector<EncodedQuad> quads = {
      quad("urn:zinq:bnode:imp1:b1", "x://p", ref("urn:zinq:bnode:imp2:b1")),
      quad("urn:zinq:bnode:b1", "x://p", ref("urn:zinq:bnode:")),
  };
  const std::string text = write_turtle(quads, dictionary_);
  // The part after urn:zinq:bnode: becomes the label with its colon written as _3A, so imp1:b1
  // prints as imp1_3Ab1. Text without a scope prints as it is, and an empty one as a lone
  // underscore, since a label cannot be empty.
  EXPECT_EQ(text,
            "_:b1\n    <x://p> _:_ .\n\n"
            "_:imp1_3Ab1\n    <x://p> _:imp2_3Ab1 .\n");
  // Labels must not collide: a:b becomes a_3Ab, so a stored label that already reads a_3Ab has to
  // print as something else, or two nodes would merge on reading.
  EXPECT_NE(zinq::rdf_turtle::blank_node_print_label("urn:zinq:bnode:a:b"),
            zinq::rdf_turtle::blank_node_print_label("urn:zinq:bnode:a_3Ab"));
}

TEST_F(WriterTest, UnresolvableTermsAndQuotedTriples) {
  const TermId s = id("x://s");
  const TermId p = id("x://p");
  const TermId blank = id("urn:zinq:bnode:i:n");
  // One id without text serves as the unknown subject, predicate and object below, so the
  // placeholders that carry an id share the same hexadecimal digits.
  const TermId literal_id = zinq::blockstore::iri_id128(std::string_view("not interned"));
  const TermId quoted = dictionary_.insert_triple_term(s, p, blank);
  // A triple term can be stored although one of its parts has no text; the gap shows up when it is
  // written.
  const TermId broken = dictionary_.insert_triple_term(s, p, literal_id);
  const TermId g = id("urn:zinq:graph:default");
  // A quoted triple reaches the writer in two forms here: as an id looked up in the dictionary
  // (the first two subjects), and as an object that carries its three part ids itself.
  const std::vector<EncodedQuad> quads = {
      EncodedQuad{quoted, p, EncodedObject::triple(s, p, literal_id), g},
      EncodedQuad{broken, p, EncodedObject::id(s), g},
      EncodedQuad{s, literal_id, EncodedObject::id(s), g},  // predicate unknown
      EncodedQuad{s, p, EncodedObject::id(literal_id), g},
      EncodedQuad{literal_id, p, EncodedObject::id(s), g},  // subject unknown
  };
  // No quad is left out: what the dictionary cannot name gets a placeholder carrying its id.
  const std::string hex = zinq::blockstore::term_id_hex(literal_id);
  // The placeholder fits the position. A predicate must be an IRI, so it becomes
  // urn:zinq:unresolved: plus the id; a subject becomes a blank node with the id in its label; an
  // object becomes the plain literal [unresolved], which carries no id. The subjects come out by
  // kind: IRIs, then blank nodes, then quoted triples. Plain byte order would put << ahead of <x.
  EXPECT_EQ(write_turtle(quads, dictionary_),
            "<x://s>\n    <urn:zinq:unresolved:" + hex + "> <x://s> ;\n    <x://p> \"[unresolved]\" .\n"
            "\n"
            "_:unresolved_" + hex + "\n    <x://p> <x://s> .\n"
            "\n"
            "<< <x://s> <x://p> \"[unresolved]\" >>\n    <x://p> <x://s> .\n"
            "\n"
            "<< <x://s> <x://p> _:i_3An >>\n    <x://p> << <x://s> <x://p> \"[unresolved]\" >> .\n");
}

// --- Round trips -------------------------------------------------------------------------

std::vector<RdfTriple> expected_graph() {
  using namespace zinq::rdf_model;
  // These five triples mirror the ones RoundTrip::quads() stores, so a change to either list needs
  // the same change in the other.
  std::vector<RdfTriple> g;
  g.push_back({Iri{"http://ex.org/s"}, "http://ex.org/p", Literal{"line\nbreak \"q\" \\ tab\t"}});
  g.push_back({Iri{"http://ex.org/s"}, "http://ex.org/p",
               TypedLiteral{"7", "http://www.w3.org/2001/XMLSchema#integer"}});
  // Lower case here although the quads are stored with en-GB, because the tag comes back lowered.
  g.push_back({Iri{"http://ex.org/s"}, "http://ex.org/p", LangLiteral{"hi", "en-gb"}});
  // The labels need not match the output, but y is the object here and the subject of the next
  // triple, so a writer that lost that link would fail the isomorphism check.
  g.push_back({BlankNode{"x"}, "http://ex.org/q", BlankNode{"y"}});
  g.push_back({BlankNode{"y"}, "http://ex.org/q", Iri{"http://ex.org/\xC3\xA9t\xC3\xA9"}});
  return g;
}

class RoundTrip : public WriterTest {
 protected:
  // Both x and y belong to scope imp, whatever the graph, so calling this for two graphs reuses
  // the same blank nodes.
  std::vector<EncodedQuad> quads(const std::string& graph) {
    return {
        quad("http://ex.org/s", "http://ex.org/p", EncodedObject::text("line\nbreak \"q\" \\ tab\t"), graph),
        quad("http://ex.org/s", "http://ex.org/p", literal("7", "http://www.w3.org/2001/XMLSchema#integer"), graph),
        quad("http://ex.org/s", "http://ex.org/p", literal("hi", "", "en-GB"), graph),
        quad("urn:zinq:bnode:imp:x", "http://ex.org/q", ref("urn:zinq:bnode:imp:y"), graph),
        quad("urn:zinq:bnode:imp:y", "http://ex.org/q", ref("http://ex.org/\xC3\xA9t\xC3\xA9"), graph),
    };
  }
};

// Writes the document to a file named after the process and the syntax, runs serdi on it and
// returns what it printed. The flag is set from the exit status, so callers should test it before
// they parse the text.
std::string run_serdi(const std::string& syntax, const std::string& document, bool& ok) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("zinq-writer-" + std::to_string(::getpid()) + "." + syntax);
  std::ofstream(path, std::ios::binary) << document;
  // TriG is converted to N-Quads because N-Triples would lose the graph names. Error output is
  // merged in, so a failed assertion can show what serdi complained about.
  const std::string command = "serdi -i " + syntax + " -o " + (syntax == "trig" ? "nquads" : "ntriples") +
                              " " + path.string() + " 2>&1";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  // The pipe has been read to its end by now, so serdi is not left blocked on a full pipe while
  // pclose waits for it.
  ok = ::pclose(pipe) == 0;
  std::filesystem::remove(path);
  return out;
}

bool have_serdi() { return std::system("serdi -v > /dev/null 2>&1") == 0; }

TEST_F(RoundTrip, SerdiReadsTheTurtleBack) {
  if (!have_serdi()) GTEST_SKIP() << "serdi is not installed (Debian package serdi)";
  bool ok = false;
  const std::string ntriples = run_serdi("turtle", write_turtle(quads("x://g"), dictionary_), ok);
  ASSERT_TRUE(ok) << ntriples;
  auto read = zinq::rdf_ntriples::parse_ntriples(ntriples);
  ASSERT_TRUE(read) << read.error().to_string() << "\n" << ntriples;
  // Compared up to renaming, because the scope makes the labels come back as imp_3Ax and imp_3Ay
  // rather than x and y.
  EXPECT_TRUE(zinq::rdf_model::isomorphic(*read, expected_graph())) << ntriples;
}

// With prefixes: the same graph, written shorter. Prefixes that fit nothing are not declared, a
// name Turtle cannot read is not used, and the longer of two fitting namespaces wins.
TEST_F(RoundTrip, SerdiReadsPrefixedTurtleBack) {
  if (!have_serdi()) GTEST_SKIP() << "serdi is not installed (Debian package serdi)";
  const std::vector<zinq::rdf_turtle::TurtlePrefix> prefixes = {
      {"e", "http://"}, {"ex", "http://ex.org/"}, {"xsd", "http://www.w3.org/2001/XMLSchema#"},
      {"1bad", "x://"}, {"unused", "urn:nothing:"}};
  const std::string text = write_turtle(quads("x://g"), dictionary_, prefixes);
  EXPECT_TRUE(text.starts_with("@prefix ex: <http://ex.org/> .\n")) << text;
  EXPECT_EQ(text.find("@prefix unused"), std::string::npos) << text;
  EXPECT_EQ(text.find("1bad:"), std::string::npos) << text;
  // Fitting some IRI is not enough to be declared: e fits but loses to a longer namespace each
  // time.
  EXPECT_EQ(text.find("@prefix e:"), std::string::npos) << text;
  bool ok = false;
  const std::string ntriples = run_serdi("turtle", text, ok);
  ASSERT_TRUE(ok) << ntriples << "\n" << text;
  auto read = zinq::rdf_ntriples::parse_ntriples(ntriples);
  ASSERT_TRUE(read) << read.error().to_string() << "\n" << ntriples;
  EXPECT_TRUE(zinq::rdf_model::isomorphic(*read, expected_graph())) << text;
}

TEST_F(RoundTrip, SerdiReadsTheTrigBackGraphByGraph) {
  if (!have_serdi()) GTEST_SKIP() << "serdi is not installed (Debian package serdi)";
  // Both graphs hold the same five triples and the same blank nodes, so each can be checked alone
  // against the one expected graph.
  std::vector<EncodedQuad> all = quads("http://ex.org/g1");
  for (auto& q : quads("http://ex.org/g2")) all.push_back(std::move(q));
  bool ok = false;
  const std::string nquads = run_serdi("trig", write_trig(all, dictionary_), ok);
  ASSERT_TRUE(ok) << nquads;
  // Split N-Quads into N-Triples per graph: the graph is the last IRI before the final ".".
  std::map<std::string, std::string> per_graph;
  std::size_t start = 0;
  while (start < nquads.size()) {
    std::size_t end = nquads.find('\n', start);
    // Covers a last line without a line feed. The start then moves one past the end of the text,
    // which ends the loop.
    if (end == std::string::npos) end = nquads.size();
    const std::string line = nquads.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    // Searching from the right finds the graph even when the object is an IRI too. In "<s> <p> <o>
    // <g1> ." the match is at 11, so the name starts at 13 and has 15 - 11 - 2 = 2 characters, g1.
    // Cutting the line at 11 and adding " ." gives back a triple.
    const std::size_t graph_start = line.rfind(" <");
    ASSERT_NE(graph_start, std::string::npos) << line;
    const std::string graph = line.substr(graph_start + 2, line.rfind('>') - graph_start - 2);
    per_graph[graph] += line.substr(0, graph_start) + " .\n";
  }
  // Without this count an empty map would pass, because the loop below would have nothing to
  // compare.
  ASSERT_EQ(per_graph.size(), 2u) << nquads;
  for (const auto& [graph, text] : per_graph) {
    auto read = zinq::rdf_ntriples::parse_ntriples(text);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_TRUE(zinq::rdf_model::isomorphic(*read, expected_graph())) << graph << "\n" << text;
  }
}

// Uses the library's own reader, so this round trip runs without serdi installed.
TEST_F(RoundTrip, OurReaderReadsQuotedTriplesBack) {
  using namespace zinq::rdf_model;
  const TermId s = id("http://ex.org/s");
  const TermId p = id("http://ex.org/p");
  const TermId b = id("urn:zinq:bnode:imp:b");
  const TermId inner = dictionary_.insert_triple_term(s, p, b);
  // The inner triple is the subject of the outer one, so the written subject is nested two deep.
  const TermId outer = dictionary_.insert_triple_term(inner, p, s);
  const TermId g = id("urn:zinq:graph:default");
  // The object repeats the inner triple as three ids, while the subject reaches it through the
  // dictionary. Both must be written alike for the graph to match.
  const std::vector<EncodedQuad> stored = {EncodedQuad{outer, p, EncodedObject::triple(s, p, b), g}};
  auto read = zinq::rdf_turtle::parse_turtle(write_turtle(stored, dictionary_));
  ASSERT_TRUE(read) << read.error().to_string();
  // The label n is arbitrary. The same blank node occurs inside the subject and inside the object,
  // so the match holds only if both places still name one node after reading.
  const RdfTriple inner_triple{Iri{"http://ex.org/s"}, "http://ex.org/p", BlankNode{"n"}};
  const RdfTriple outer_triple{Triple(inner_triple), "http://ex.org/p", Iri{"http://ex.org/s"}};
  const std::vector<RdfTriple> expected = {{Triple(outer_triple), "http://ex.org/p", Triple(inner_triple)}};
  EXPECT_TRUE(isomorphic(*read, expected));
}

}  // namespace
