/*
 * Checks the JSON reader without a server, on documents held in memory. Most of the checking
 * compares transcripts: a document is cut into pieces, read through the head scanner and the
 * binding reader, and the resulting line must not depend on where the cuts fall. The remaining
 * tests use BindingReader directly, for its size limit and for what it keeps buffered, and the
 * term conversion functions without any JSON text.
 */
#include "zinq/client_http/sparql_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "reading_transcript.hpp"

namespace zinq::client_http {
namespace {

using testing::transcript;

// One document and the transcript it must give; what names the case in a failure message.
struct EdgeCase {
  const char* what;
  std::string document;
  std::string expected;  // a final "…" compares only what comes before it
};

void expect_transcript(const EdgeCase& c, std::size_t chunk) {
  const std::string got = transcript(c.document, chunk);
  std::string_view want = c.expected;
  // These three bytes are the UTF-8 form of the ellipsis. It marks expectations that end in the
  // JSON or Unicode library's own wording, which is not compared.
  if (want.ends_with("\xE2\x80\xA6")) {
    want.remove_suffix(3);
    EXPECT_TRUE(std::string_view(got).starts_with(want))
        << c.what << " (chunks of " << chunk << ")\n got: " << got << "\nwant: " << c.expected;
  } else {
    EXPECT_EQ(got, want) << c.what << " (chunks of " << chunk << ")";
  }
}

const std::string kRow = R"({"x":{"type":"uri","value":"http://e/x"}})";
// Stops just inside the open array, so a case adds its objects and closes with "]}}".
const std::string kHeadX = R"({"head":{"vars":["x"]},"results":{"bindings":[)";

// Every case reads the same at every chunk size: the head and objects split anywhere.
TEST(SparqlJsonReader, EdgeCasesReadTheSameAtEveryChunkSize) {
  // Some pairs are easy to mix up. A member given twice inside a term is an error, but a variable
  // given twice keeps its later term. A faulty object costs one error and reading goes on, but a
  // fault in the head ends everything. Rows that come before the head are still read, with an
  // empty list of variables, because the scanner stops at "bindings".
  const std::vector<EdgeCase> cases = {
      {"ASK with an empty head", R"({"head":{},"boolean":true})", "boolean:true"},
      {"boolean with spaces around the colon", R"({"head" : {} , "boolean" : false })",
       "boolean:false"},
      {"nothing after the boolean's colon", R"({"head":{},"boolean":)",
       "error:Parse error: Incomplete boolean value in response"},
      {"a cut boolean word", R"({"head":{},"boolean": fa)",
       "error:Parse error: Invalid boolean value in response"},
      {"another word after the colon", R"({"head":{},"boolean": yes})",
       "error:Parse error: Invalid boolean value in response"},
      {"keys inside strings are not the head",
       R"({"head":{"vars":["x"],"link":["\"boolean\": true","\"bindings\": ["]},)"
       R"("results":{"bindings":[)" +
           kRow + "]}}",
       "vars=x|x=<http://e/x>|end"},
      {"keys at brace depth 4 are not the head",
       R"({"a":{"b":{"c":{"boolean":true,"bindings":[{}]}}},"head":{"vars":["x"]},)"
       R"("results":{"bindings":[)" +
           kRow + "]}}",
       "vars=x|x=<http://e/x>|end"},
      {"results before head", R"({"results":{"bindings":[)" + kRow + R"(]},"head":{"vars":["x"]}})",
       "vars=|x=<http://e/x>|end"},
      {"an empty array ends; what follows is never read", kHeadX + "]}} not JSON at all",
       "vars=x|end"},
      {"commas, line breaks and form feeds between objects",
       kHeadX + "\n " + kRow + " ,\n\f" + kRow + ",\r\n\t" + kRow + "\n]}}",
       "vars=x|x=<http://e/x>|x=<http://e/x>|x=<http://e/x>|end"},
      {"braces, brackets and escaped quotes inside strings",
       kHeadX + R"({"x":{"type":"literal","value":"a}b]{\"c\\"}})" + "]}}",
       "vars=x|x=\"a}b]{\"c\\\"|end"},
      {"a triple term costs one error and the next binding arrives",
       kHeadX +
           R"({"x":{"type":"triple","value":{"subject":{"type":"uri","value":"http://e/s"}}}},)" +
           kRow + "]}}",
       "vars=x|error:Parse error: Unknown term type: triple|x=<http://e/x>|end"},
      {"the body stops inside an object", kHeadX + kRow + R"(,{"x":{"type":"ur)",
       "vars=x|x=<http://e/x>|error:Parse error: Unexpected end of response inside bindings "
       "array|end"},
      {"the body stops between objects without the closing bracket", kHeadX + kRow + ",\n",
       "vars=x|x=<http://e/x>|error:Parse error: Unexpected end of response inside bindings "
       "array|end"},
      {"a literal with a language and a datatype is a language literal",
       kHeadX + R"({"x":{"type":"literal","value":"v","xml:lang":"en","datatype":"http://e/d"}})" +
           "]}}",
       "vars=x|x=\"v\"@en|end"},
      {"typed literal, blank node and unbound variable",
       R"({"head":{"vars":["a","b","c"]},"results":{"bindings":[)"
       R"({"a":{"type":"literal","value":"4",)"
       R"("datatype":"http://www.w3.org/2001/XMLSchema#integer"},)"
       R"("b":{"type":"bnode","value":"b0"}}]}})",
       "vars=a,b,c|a=\"4\"^^<http://www.w3.org/2001/XMLSchema#integer> b=_:b0|end"},
      {"a uri that is no IRI", kHeadX + R"({"x":{"type":"uri","value":"not an iri"}})" + "]}}",
       "vars=x|error:Parse error: Invalid IRI: not an iri|end"},
      {"a datatype that is no IRI",
       kHeadX + R"({"x":{"type":"literal","value":"v","datatype":"no iri"}})" + "]}}",
       "vars=x|error:Parse error: Failed to parse binding: failed to parse as Iri: \xE2\x80\xA6"},
      {"a term member given twice",
       kHeadX + R"({"x":{"type":"uri","type":"bnode","value":"b"}})" + "]}}",
       "vars=x|error:Parse error: Failed to parse binding: duplicate field `type`|end"},
      {"a term without value", kHeadX + R"({"x":{"type":"uri"}})" + "]}}",
       "vars=x|error:Parse error: Failed to parse binding: missing field `value`|end"},
      {"a variable given twice keeps the later term",
       kHeadX + R"({"x":{"type":"bnode","value":"first"},"x":{"type":"bnode","value":"second"}})" +
           "]}}",
       "vars=x|x=_:second|end"},
      {"an object that is no JSON costs one error", kHeadX + "{\"x\" 1}," + kRow + "]}}",
       "vars=x|error:Parse error: Failed to parse binding: \xE2\x80\xA6"},
      {"vars without a colon", R"({"head":{"vars" ["x"]},"results":{"bindings":[]}})",
       "error:Parse error: Missing colon after \"vars\""},
      {"vars that are not texts", R"({"head":{"vars":["x",1]},"results":{"bindings":[]}})",
       "error:Parse error: Failed to parse vars array: \xE2\x80\xA6"},
      {"a head that is not UTF-8", "{\"head\":{\"vars\":[\"\xFF\"]},\"results\":{\"bindings\":[]}}",
       "error:Parse error: Invalid UTF-8 in response head: \xE2\x80\xA6"},
      {"an empty body", "", "incomplete"},
      {"a body without a head", R"({"head":{"vars":["x"]}})", "incomplete"},
  };
  for (const EdgeCase& c : cases) {
    // Pieces of 1 byte cut every key, escape and multi-byte character. Pieces of 7 put the cuts at
    // shifting places, and 65,536 is longer than any of these documents, so each arrives whole.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
      expect_transcript(c, chunk);
    }
  }
}

TEST(SparqlJsonReader, ObjectsSplitAtEveryByteComeOutWhole) {
  // The literal holds what could mislead a search for the end of an object: escaped quotes, a
  // brace between them, opening brackets, and an escaped backslash right before the closing quote.
  const std::string doc = kHeadX +
                          R"({"x":{"type":"literal","value":"a \"}\" {[ \\","xml:lang":"en"}},)" +
                          "\n" + kRow + "]}}";
  // Read in one piece, this is the reference for all the splits; the next line pins it down, so
  // that a fault common to every split would show too.
  const std::string whole = transcript(doc, doc.size());
  EXPECT_EQ(whole, "vars=x|x=\"a \"}\" {[ \\\"@en|x=<http://e/x>|end");
  // From 1 to one less than the size, so both pieces hold at least one byte. The cuts also fall
  // inside the head, between a backslash and its character, and between the two objects.
  for (std::size_t split = 1; split < doc.size(); ++split) {
    EXPECT_EQ(testing::transcript_split(doc, split), whole) << "split at " << split;
  }
}

TEST(SparqlJsonReader, PendingBytesPastTheLimitEndTheStream) {
  // 16,777,217 bytes of one unfinished object: the error, then the end.
  std::string open = R"({"x":{"type":"literal","value":")";
  // open is 32 bytes long, so the filler makes the total exactly one byte more than the limit of
  // 16,777,216.
  std::string pending = open + std::string(kMaxPendingObjectBytes + 1 - open.size(), 'a');
  ASSERT_EQ(pending.size(), kMaxPendingObjectBytes + 1);
  // A reader made without a buffer starts inside the bindings array, so objects can be fed to it
  // with no head before them.
  BindingReader reader;
  reader.feed(pending);
  auto item = reader.next();
  ASSERT_TRUE(std::holds_alternative<HttpClientError>(item));
  EXPECT_EQ(std::get<HttpClientError>(item).to_string(),
            "Parse error: Single binding object exceeds maximum size");
  // The error is final here, unlike the one for a malformed object: with no end of the object in
  // sight there is no place to resume from.
  EXPECT_TRUE(std::holds_alternative<BindingReader::End>(reader.next()));

  // Exactly at the limit it waits for more, and the object completes.
  BindingReader at_limit;
  // One byte less than above. The limit itself is still allowed.
  std::string exact = open + std::string(kMaxPendingObjectBytes - open.size(), 'a');
  at_limit.feed(exact);
  EXPECT_TRUE(std::holds_alternative<BindingReader::NeedMore>(at_limit.next()));
  // Closes the string, both objects and the array. The finished object is three bytes longer than
  // the limit and still comes out, as the limit concerns bytes that wait unfinished.
  at_limit.feed("\"}}]");
  auto row = at_limit.next();
  ASSERT_TRUE(std::holds_alternative<ResultRow>(row));
  // The text comes without quotes, so its length is that of the filler alone: 16,777,216 - 32 =
  // 16,777,184.
  EXPECT_EQ(client_quic::result_term_text(std::get<ResultRow>(row).at("x")).size(),
            kMaxPendingObjectBytes - open.size());
}

TEST(SparqlJsonReader, ConsumedObjectsLeaveTheBuffer) {
  BindingReader reader;
  for (int i = 0; i < 1000; ++i) {
    // Each round feeds 42 bytes, a row and its comma. If read objects stayed in the buffer, it
    // would hold 42,000 bytes by the end.
    reader.feed(kRow + ",");
    ASSERT_TRUE(std::holds_alternative<ResultRow>(reader.next()));
    // At most the comma may remain; the next call to next() has to skip it before the following
    // row.
    ASSERT_LE(reader.pending_bytes(), 1U);
  }
}

TEST(SparqlJsonReader, TermConversion) {
  // The members are, in order, type, value, language and datatype.
  SparqlJsonTerm uri{"uri", "http://e/a", std::nullopt, std::nullopt};
  EXPECT_EQ(convert_json_term(uri).value(),
            (ResultTerm{ResultTerm::Iri{iri::Iri::known("http://e/a")}}));
  SparqlJsonTerm typed{"literal", "1", std::nullopt, iri::Iri::known("http://e/int")};
  EXPECT_EQ(convert_json_term(typed).value(),
            (ResultTerm{ResultTerm::Literal{"1", iri::Iri::known("http://e/int")}}));
  // Only the type names the converter knows are accepted: "typed-literal" is refused, although a
  // "literal" with a datatype is fine.
  SparqlJsonTerm other{"typed-literal", "1", std::nullopt, std::nullopt};
  EXPECT_EQ(convert_json_term(other).error(), "Unknown term type: typed-literal");
  // The first term is valid and the second is not. One bad term fails the whole binding, so no
  // partial row comes out.
  SparqlJsonBinding binding{{"a", uri},
                            {"b", SparqlJsonTerm{"uri", "::", std::nullopt, std::nullopt}}};
  // The converters return the bare message. The "Parse error: " in front of it in the transcripts
  // is added further up.
  EXPECT_EQ(convert_binding(binding).error(), "Invalid IRI: ::");
}

}  // namespace
}  // namespace zinq::client_http
