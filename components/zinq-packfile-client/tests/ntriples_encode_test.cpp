// The bulk-load tool's reader: workers reading chunks of the file give the quads, the
// dictionary and the first error (with its line number) that the one-thread path gives, for
// any number of workers and any chunk size.
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/rdf_ntriples/ntriples_reader.hpp>

#include "ntriples_encode.hpp"

namespace {

namespace bs = zinq::blockstore;
namespace bl = zinq::bulk_load;
namespace st = zinq::storage;

// What one path made of a text. The tests compare all three fields between the paths; an empty
// error means the text was read to its end, and after an error the other two hold what came before
// it.
struct Loaded {
  std::vector<bs::EncodedQuad> quads;
  std::map<std::string, std::string> dictionary;  // id bytes -> IRI text
  std::string error;
};

// Copied into an ordered map, so that comparing two dictionaries does not depend on the order in
// which their IRIs were entered.
std::map<std::string, std::string> entries(const st::Dictionary& dictionary) {
  std::map<std::string, std::string> out;
  dictionary.for_each_iri([&](const bs::TermId& id, const zinq::iri::Iri& iri) {
    out.emplace(std::string(id.bytes.begin(), id.bytes.end()), std::string(iri.text()));
  });
  return out;
}

// The one-thread path: line by line through the dictionary.
Loaded sequential(const std::string& text) {
  Loaded out;
  st::Dictionary dictionary;
  bl::SequentialEncoder encoder(dictionary);
  std::uint64_t number = 0;
  std::string why;
  bs::EncodedQuad quad;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t feed = text.find('\n', at);
    // The line keeps its line feed, and a last line without one runs to the end of the text:
    // "a\nb" gives [0, 2) and then [2, 3).
    const std::size_t end = feed == std::string::npos ? text.size() : feed + 1;
    auto encoded = encoder.line(std::string_view(text).substr(at, end - at), ++number, quad, why);
    at = end;
    if (!encoded) {
      out.error = why;
      break;
    }
    // A comment or blank line succeeds without a quad. It still advanced the number, so errors
    // count lines of the file, not quads.
    if (*encoded) out.quads.push_back(quad);
  }
  out.dictionary = entries(dictionary);
  return out;
}

// The workers' path, consumed as the tool consumes it.
Loaded parallel(const std::string& text, bl::ParallelEncoderOptions options) {
  std::FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  EXPECT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
  // Writing left the position at the end of the file; without this the reader would find nothing
  // to read.
  std::rewind(file);
  Loaded out;
  st::Dictionary dictionary;
  bl::SequentialEncoder encoder(dictionary);
  {
    // The feeder and the reader live in this inner scope so that both are gone before the file is
    // closed and the dictionary is read out.
    bl::DictionaryFeeder feeder(dictionary, 2);
    bl::ParallelEncoder reader(file, options);
    // Carried from batch to batch through batch_end, which needs it to give a line number in the
    // file rather than in the chunk; the loop itself never adds to it.
    std::uint64_t lines_before = 0;
    while (auto batch = reader.next()) {
      feeder.feed(*batch);
      EXPECT_TRUE(batch->new_iris.empty());
      for (auto& quad : batch->quads) out.quads.push_back(std::move(quad));
      // The encoder handed to batch_end works on the dictionary the feeder fills, so the feeder
      // has to finish first when a batch ends in an error. The finish after the loop is then a
      // second call.
      if (batch->bad_line || batch->read_error) feeder.finish();
      if (auto error = bl::batch_end(*batch, lines_before, encoder)) {
        out.error = *error;
        break;
      }
    }
    feeder.finish();
  }
  std::fclose(file);
  out.dictionary = entries(dictionary);
  return out;
}

std::string repeated(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

const std::string kGood =
    "<http://example.org/s1> <http://example.org/p> <http://example.org/o1> .\n"
    "<http://example.org/s1> <http://example.org/q> \"plain\" .\n"
    "# a comment line\n"
    "\n"
    "<http://example.org/s1> <http://example.org/q> \"tagged\"@en-GB .\r\n"
    "_:b1 <http://example.org/p> _:b2 .\n"
    "_:b2 <http://example.org/p> \"42\"^^<http://www.w3.org/2001/XMLSchema#integer> .\n"
    "   <http://example.org/s2> <http://example.org/p> <http://example.org/s1> . # trailing\n"
    "<http://example.org/s2> <http://example.org/r> \"" + repeated("long text ", 2000) + "\" .\n"
    "<http://example.org/s3> <http://example.org/p> \"caf\\u00E9 \\\"quoted\\\"\" .\n"
    "<http://example.org/s1> <http://example.org/p> <http://example.org/o1> .\n";

struct Case {
  const char* name;
  std::string text;
  std::size_t quads;         // what the document states, counted by hand
  const char* error_prefix;  // how the first error begins, empty for none
};

// Good text follows most of the bad lines, so that quads or IRIs which workers read beyond the
// first error would show up as a difference.
std::vector<Case> cases() {
  return {
      {"good", kGood, 9, ""},
      {"no final line feed", kGood + "<http://example.org/s9> <http://example.org/p> \"end\" .",
       10, ""},
      {"only a comment without line feed", "# nothing", 0, ""},
      {"empty", "", 0, ""},
      {"parse error", kGood + "<http://example.org/s4> <http://example.org/p> .\n" + kGood, 9,
       "line 12: "},
      {"IRI refused after a new subject",
       kGood + "<http://example.org/new> <http://example.org/p> <http://[::1/x> .\n" + kGood, 9,
       "line 12: <http://[::1/x>: "},
      {"bad last line without line feed", kGood + "<http://example.org/s4> oops", 9,
       "line 12: "},
      {"error on the first line", "<a> <http://example.org/p> <http://example.org/o> .\n" + kGood,
       0, "line 1: "},
      {"many chunks", repeated(kGood, 30), 270, ""},
      {"error deep in", repeated(kGood, 20) + "_:x <http://example.org/p> \"open .\n" + kGood, 180,
       "line 221: "},
  };
}

TEST(NTriplesEncodeTest, WorkersGiveWhatTheOneThreadPathGives) {
  for (const Case& c : cases()) {
    const Loaded want = sequential(c.text);
    // The one-thread result is held against the hand count first, as two paths sharing a mistake
    // would otherwise agree.
    ASSERT_EQ(want.quads.size(), c.quads) << c.name << ": " << want.error;
    ASSERT_EQ(want.error.rfind(c.error_prefix, 0), 0u) << c.name << ": " << want.error;
    // An empty prefix matches any error, so the check above alone would let an unexpected error
    // through.
    ASSERT_EQ(want.error.empty(), std::string(c.error_prefix).empty()) << c.name;
    for (unsigned workers : {1u, 2u, 5u}) {
      // From one byte, shorter than any line with a quad, to 1 MiB, which holds even the 30 copies
      // of kGood whole.
      for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{200}, std::size_t{1} << 20}) {
        const Loaded got = parallel(c.text, {.workers = workers, .chunk_bytes = chunk});
        const std::string where = std::string(c.name) + ", " + std::to_string(workers) +
                                  " workers, chunks of " + std::to_string(chunk);
        EXPECT_EQ(got.error, want.error) << where;
        EXPECT_TRUE(got.quads == want.quads) << where << ": " << got.quads.size() << " quads";
        EXPECT_EQ(got.dictionary, want.dictionary) << where;
      }
    }
  }
}

// The quads of a good document are the whole-document parser's triples, one for one.
TEST(NTriplesEncodeTest, QuadsFollowTheDocumentParser) {
  const std::string text = repeated(kGood, 3);
  auto triples = zinq::rdf_ntriples::parse_ntriples(text);
  ASSERT_TRUE(triples.has_value()) << triples.error().to_string();
  const Loaded got = parallel(text, {.workers = 3, .chunk_bytes = 64});
  ASSERT_EQ(got.quads.size(), triples->size());
  for (std::size_t i = 0; i < got.quads.size(); ++i) {
    const auto& t = (*triples)[i];
    // Blank nodes and literals are not compared by value here; for them only the number of quads
    // is checked.
    if (const auto* iri = std::get_if<zinq::rdf_model::Iri>(&t.subject)) {
      EXPECT_EQ(got.quads[i].subject, bs::iri_id128(iri->text)) << i;
    }
    EXPECT_EQ(got.quads[i].predicate, bs::iri_id128(t.predicate)) << i;
    if (const auto* iri = std::get_if<zinq::rdf_model::Iri>(&t.object)) {
      EXPECT_TRUE(got.quads[i].object == bs::EncodedObject::id(bs::iri_id128(iri->text))) << i;
    }
  }
  // These are s1, s2, s3, p, q, r and o1; the three copies of the text add no more, and blank
  // nodes have no entry.
  EXPECT_EQ(got.dictionary.size(), 7u);  // the distinct IRIs of the document, datatype aside
}

// A reader dropped part-way stops its workers and loses nothing it handed out.
TEST(NTriplesEncodeTest, ReaderDroppedPartWay) {
  const std::string text = repeated(kGood, 50);
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::fwrite(text.data(), 1, text.size(), file);
  std::rewind(file);
  {
    // Fifty copies are about a megabyte, far more than three chunks of 100 bytes, so much of the
    // file is still unread when the reader goes. The scope ends it before the file its workers
    // read is closed.
    bl::ParallelEncoder reader(file, {.workers = 4, .chunk_bytes = 100, .in_flight = 3});
    auto first = reader.next();
    ASSERT_TRUE(first.has_value());
    EXPECT_GT(first->lines, 0u);
  }
  std::fclose(file);
}

}  // namespace
