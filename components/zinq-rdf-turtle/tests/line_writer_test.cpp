// The N-Triples and N-Quads writers: exact lines for each kind of term and for the terms the
// dictionary cannot name, and the output of a mixed page read by serdi and rapper.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <zinq/blockstore/literal_codec.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/rdf_turtle/line_writer.hpp>

namespace {

using namespace std::string_literals;
using zinq::blockstore::EncodedObject;
using zinq::blockstore::EncodedQuad;
using zinq::blockstore::TermId;
using zinq::rdf_turtle::write_nquads;
using zinq::rdf_turtle::write_ntriples;

// Feeds hand-built encoded quads to the N-Triples and N-Quads writers and compares the text they
// return with exact lines. The fixture owns one dictionary per test: its helpers intern the texts
// of a quad there, and the same dictionary is handed to the writer, which needs it to turn ids
// back into text. Ids made without interning stand for terms that dictionary cannot name. The last
// test passes the output to the serdi and rapper programs through a temporary file and looks at
// their exit status.
class LineWriterTest : public testing::Test {
 protected:
  TermId id(const std::string& text) { return dictionary_.intern_term_id(text).value(); }
  EncodedQuad quad(const std::string& s, const std::string& p, EncodedObject o,
                   const std::string& g = "http://ex.org/g") {
    return EncodedQuad{id(s), id(p), std::move(o), id(g)};
  }
  EncodedObject ref(const std::string& text) { return EncodedObject::id(id(text)); }
  static EncodedObject literal(const std::string& lexical, const std::string& datatype = "",
                               const std::string& lang = "") {
    return zinq::blockstore::encode_literal(lexical, datatype, lang).value();
  }
  // Computes an id from the text without interning it, so the dictionary holds no text for that
  // id. Interning the same text in a test would defeat the cases built on it.
  static TermId unknown(std::string_view text) { return zinq::blockstore::iri_id128(text); }

  zinq::storage::Dictionary dictionary_;
};

TEST_F(LineWriterTest, EachTermKindHasItsLine) {
  const TermId s = id("http://ex.org/s");
  const TermId p = id("http://ex.org/p");
  const TermId g = id("http://ex.org/g");
  // The triple term has to be in the dictionary before the cases are built, because the last case
  // refers to it by id alone and the writer must expand it from there.
  const TermId triple = dictionary_.insert_triple_term(s, p,
      id("urn:zinq:bnode:0123456789abcdef:b1"));
  struct Case {
    const char* what;
    EncodedQuad quad;
    std::string line;  // N-Triples; empty: no line at all
  };
  // In the expected lines a blank node loses its urn:zinq:bnode: prefix and the colon after the
  // scope becomes _3A, so two nodes labelled b1 in different scopes stay apart. The s suffix on
  // the escape case keeps the bytes after the NUL; a plain literal would end there and the test
  // would miss the final dot. An unnamed object still gives a line, while an unnamed subject or
  // predicate gives none.
  const std::vector<Case> cases = {
      {"iri object", quad("http://ex.org/s", "http://ex.org/p", ref("http://ex.org/o")),
       "<http://ex.org/s> <http://ex.org/p> <http://ex.org/o> .\n"},
      {"scoped blank nodes keep their scope",
       quad("urn:zinq:bnode:0123456789abcdef:b1", "http://ex.org/p",
            ref("urn:zinq:bnode:fedcba9876543210:b1")),
       "_:0123456789abcdef_3Ab1 <http://ex.org/p> _:fedcba9876543210_3Ab1 .\n"},
      {"five characters escaped, VT and NUL copied",
       quad("http://ex.org/s", "http://ex.org/p",
            EncodedObject::text("q\"b\\t\tn\nr\rv\vz\0."s)),
       "<http://ex.org/s> <http://ex.org/p> \"q\\\"b\\\\t\\tn\\nr\\rv\vz\0.\" .\n"s},
      {"typed literal", quad("http://ex.org/s", "http://ex.org/p",
                             literal("42", "http://www.w3.org/2001/XMLSchema#integer")),
       "<http://ex.org/s> <http://ex.org/p> "
       "\"42\"^^<http://www.w3.org/2001/XMLSchema#integer> .\n"},
      {"language tag", quad("http://ex.org/s", "http://ex.org/p", literal("chat", "", "fr")),
       "<http://ex.org/s> <http://ex.org/p> \"chat\"@fr .\n"},
      {"unnamed object is the marker", EncodedQuad{s, p, EncodedObject::id(unknown("x:o")), g},
       "<http://ex.org/s> <http://ex.org/p> \"[unresolved]\" .\n"},
      {"unnamed predicate: no line", EncodedQuad{s, unknown("x:p"), EncodedObject::text("o"), g},
          ""},
      {"unnamed subject: no line", EncodedQuad{unknown("x:s"), p, EncodedObject::text("o"), g}, ""},
      {"triple term object", EncodedQuad{s, p, EncodedObject::id(triple), g},
       "<http://ex.org/s> <http://ex.org/p> << <http://ex.org/s> <http://ex.org/p> "
       "_:0123456789abcdef_3Ab1 >> .\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<EncodedQuad> one = {c.quad};
    EXPECT_EQ(write_ntriples(one, dictionary_), c.line);
    std::string nquad = c.line;
    if (!nquad.empty()) nquad.insert(nquad.size() - 3, " <http://ex.org/g>");
    EXPECT_EQ(write_nquads(one, dictionary_), nquad);
  }
  // A graph the dictionary cannot name leaves the line a triple of the default graph.
  const std::vector<EncodedQuad> unnamed_graph = {
      EncodedQuad{s, p, EncodedObject::text("o"), unknown("x:g")}};
  EXPECT_EQ(write_nquads(unnamed_graph, dictionary_),
      "<http://ex.org/s> <http://ex.org/p> \"o\" .\n");
}

TEST_F(LineWriterTest, CollectKeepsOneGraphInOrder) {
  const std::vector<EncodedQuad> quads = {
      quad("http://ex.org/a", "http://ex.org/p", EncodedObject::text("1"), "http://ex.org/g1"),
      quad("http://ex.org/b", "http://ex.org/p", EncodedObject::text("2"), "http://ex.org/g2"),
      quad("http://ex.org/c", "http://ex.org/p", EncodedObject::text("3"), "http://ex.org/g1"),
  };
  std::vector<EncodedQuad> picked;
  // Interning g1 a second time must give the id already stored in the quads, otherwise nothing
  // would match.
  zinq::rdf_turtle::collect_graph_quads(quads, id("http://ex.org/g1"), picked);
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0], quads[0]);
  EXPECT_EQ(picked[1], quads[2]);
  // Emptied first so that rows left from the g1 call cannot decide the check that follows.
  picked.clear();
  zinq::rdf_turtle::collect_graph_quads(quads, id("http://ex.org/none"), picked);
  EXPECT_TRUE(picked.empty());
}

// Returns what std::system returns, so 0 means the command ran and accepted the document. The file
// name is built from the process id, and both calls in one process reuse it one after the other.
int run(const std::string& command, const std::string& document) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("zinq-line-writer-" + std::to_string(::getpid()));
  // The stream is a temporary, destroyed at the end of this statement, so the document is flushed
  // and closed before the command opens it.
  std::ofstream(path, std::ios::binary) << document;
  const int status = std::system((command + " " + path.string() + " > /dev/null 2>&1").c_str());
  std::filesystem::remove(path);
  return status;
}

// Terms that a careless writer gets wrong: blank labels from scoped texts ending in ".", IRIs
// with non-ASCII letters, literals with every escape, typed and tagged literals.
TEST_F(LineWriterTest, SerdiAndRapperAcceptTheLines) {
  // Both programs are probed up front, so a machine lacking either one skips the test instead of
  // failing it.
  if (std::system("serdi -v > /dev/null 2>&1") != 0 ||
      std::system("rapper -v > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "serdi or rapper is not installed";
  }
  // The first quad also has an object whose label is empty after the prefix. The last one has a
  // blank node as its graph, which shows only in the N-Quads output, since N-Triples has no place
  // for a graph.
  const std::vector<EncodedQuad> quads = {
      quad("urn:zinq:bnode:0123456789abcdef:ends.", "http://ex.org/p", ref("urn:zinq:bnode:")),
      quad("http://ex.org/\xC3\xA9t\xC3\xA9", "http://ex.org/p",
          EncodedObject::text("a\"\\\t\n\r\xE2\x82\xAC")),
      quad("http://ex.org/s", "http://ex.org/p", literal("1.5",
          "http://www.w3.org/2001/XMLSchema#decimal")),
      quad("http://ex.org/s", "http://ex.org/p", literal("hi", "", "en-gb")),
      quad("http://ex.org/s", "http://ex.org/p", ref("http://ex.org/o"),
          "urn:zinq:bnode:0123456789abcdef:g"),
  };
  // Acceptance is judged by exit status alone, and the triples serdi prints are discarded. The
  // exact text is pinned by the tests above; on failure the document is printed.
  EXPECT_EQ(run("serdi -i ntriples -o ntriples", write_ntriples(quads, dictionary_)), 0)
      << write_ntriples(quads, dictionary_);
  EXPECT_EQ(run("rapper -q -i nquads -c", write_nquads(quads, dictionary_)),
      0) << write_nquads(quads, dictionary_);
}

}  // namespace
