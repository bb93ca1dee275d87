// The N-Triples reader: statement lines, the cases where N-Triples 1.1 decides, error texts
// with line and column, and the streaming reader's line splitting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zinq/rdf_ntriples/ntriples_reader.hpp>

namespace {

using zinq::rdf_model::RdfTriple;
using zinq::rdf_ntriples::parse_ntriples;
using zinq::rdf_ntriples::parse_ntriples_line;

std::string line_result(const std::string& line, std::uint64_t number = 17) {
  auto t = parse_ntriples_line(line, number);
  return t ? zinq::rdf_model::to_ntriples(*t) : "ERROR " + t.error().detail;
}

TEST(NTriplesLine, ReadsStatements) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<x://s> <x://p> <x://o> .", "<x://s> <x://p> <x://o> ."},
      {"<x://s><x://p><x://o>.", "<x://s> <x://p> <x://o> ."},
      {"  _:a <x://p> _:b. # a comment", "_:a <x://p> _:b ."},
      {"_:a.b <x://p> _:1x .", "_:a.b <x://p> _:1x ."},
      {"<x://s> <x://p> \"x\"^^<x://dt> .", "<x://s> <x://p> \"x\"^^<x://dt> ."},
      {"<x://s> <x://p> \"x\" @en-GB .", "<x://s> <x://p> \"x\"@en-GB ."},
      {"<x://s> <x://p> \"a\\u0041\\U0001F600\\b\\f\\'\\t\" .",
       "<x://s> <x://p> \"aA\xF0\x9F\x98\x80\b\f'\t\" ."},
      {"<x://s\\u0041> <x://p> <x://o> .", "<x://sA> <x://p> <x://o> ."},
      {"<x://s> <x://p> \"\xC3\xA9\" .", "<x://s> <x://p> \"\xC3\xA9\" ."},
      // Refused.
      {"<x://s> <x://p> \"x\"@ .", "ERROR line 17: invalid language tag: "},
      {"<x://s> <x://p> \"x\"@en- .", "ERROR line 17: invalid language tag: en-"},
      {"<x://s> <x://p> <x://o> . x", "ERROR line 17: unexpected content after '.'"},
      {"<x://s> <x://p> .", "ERROR line 17: expected '<', '_:', or '\"' for object"},
      {"<x://s> <x://p> <x://o>", "ERROR line 17: expected '.' at end of triple"},
      {"<x://s> <x://p> \"\\u+041\" .", "ERROR line 17: invalid unicode escape: +041"},
      {"<x://s> <x://p> \"\\u12", "ERROR line 17: incomplete unicode escape"},
      {"<x://s> <x://p> \"\\x\" .", "ERROR line 17: unknown escape \\x"},
      {"<x://s> <x://p> \"abc", "ERROR line 17: unclosed string literal"},
      {"<a b> <x://p> <x://o> .", "ERROR line 17: character not allowed in IRI"},
      {"<s> <x://p> <x://o> .", "ERROR line 17: relative IRI <s> (N-Triples IRIs are absolute)"},
      {"<x://s> <x://p> <x://o", "ERROR line 17: unclosed IRI reference"},
      {"_: <x://p> <x://o> .", "ERROR line 17: empty blank node label"},
      {"_:-a <x://p> <x://o> .", "ERROR line 17: empty blank node label"},
      {"<< <x://s> <x://p> <x://o> >> <x://q> <x://r> .", "ERROR line 17: character not allowed in IRI"},
      {"<x://s> <x://p> \"x\"^^ <dt> .", "ERROR line 17: relative IRI <dt> (N-Triples IRIs are absolute)"},
      {"<x://s> <x://p> 'x' .", "ERROR line 17: expected '<', '_:', or '\"' for object"},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(line_result(line), expected) << line;
}

// One triple read into again and again reads each line as a fresh one would: every change of
// kind, longer text before shorter, and a good line after a refused one.
TEST(NTriplesLine, AReusedTripleReadsEachLineAfresh) {
  // The order matters, since each line meets what the one before left in the triple. A language
  // tag kept from the first line would turn up on the typed "v" of the second, a datatype kept
  // from the second on the plain "w" of the third, and the empty literal would expose text left by
  // the refused line before it.
  const std::vector<std::string> lines = {
      "<x://subject/long> <x://predicate/long> \"a long literal value\"@en-GB .",
      "<x://s> <x://p> \"v\"^^<x://dt> .",
      "_:b1 <x://p> \"w\" .",
      "<x://s> <x://p> \"x\"@de .",
      "<x://s> <x://p> _:c .",
      "_:b <x://p> <x://o> .",
      "<x://s> <x://p> \"typed and long\"^^<x://datatype/long> .",
      "<x://s> <x://p> \"y\"^^<x://d> .",
      "<x://s> <x://p> \"unclosed",
      "<x://s> <x://p> \"z\"^^<rel> .",
      "<x://t> <x://q> \"\" .",
      "# a comment",
      "<x://s> <x://p> \"x\"@ .",
      "<x://u> <x://p> \"after a refused line\"@fr .",
      "<x://o> <x://p> <x://iri/again> .",
  };
  RdfTriple reused;
  std::uint64_t number = 0;
  for (const std::string& line : lines) {
    ++number;
    auto read = zinq::rdf_ntriples::parse_ntriples_line_into(line, number, reused);
    // Both calls get the same number because it is part of the error texts compared below.
    auto fresh = parse_ntriples_line(line, number);
    if (!read) {
      ASSERT_FALSE(fresh) << line;
      EXPECT_EQ(read.error().to_string(), fresh.error().to_string()) << line;
    } else if (*read) {
      // A result of false without an error means the line holds no statement, as with "# a
      // comment", so there is no triple to compare.
      ASSERT_TRUE(fresh) << line;
      EXPECT_EQ(reused, *fresh) << line;
    }
  }
}

TEST(NTriplesLine, ErrorsCarryLineAndColumn) {
  // The two-byte é counts as one column: the stray x is the 25th character but the 26th byte.
  auto t = parse_ntriples_line("<x://\xC3\xA9> <x://p> <x://o> x", 3);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().to_string(), "line 3: expected '.' at end of triple (column 25)");
  EXPECT_EQ(t.error().position.line, 3u);
}

TEST(NTriplesReader, SplitsLinesOnEveryLineEnd) {
  const std::string doc =
      "# header\r\n<x://s> <x://p> <x://o1> .\r\n\r\n   \n<x://s> <x://p> <x://o2> .\r"
      "<x://s> <x://p> <x://o3> .";
  // Six physical lines, of which three hold statements: the header, o1, an empty line, one of
  // spaces, o2 and o3. The last has no line end and is read only once the source runs out.
  auto triples = parse_ntriples(doc);
  ASSERT_TRUE(triples) << triples.error().to_string();
  ASSERT_EQ(triples->size(), 3u);
  EXPECT_EQ(zinq::rdf_model::to_ntriples(triples->back()), "<x://s> <x://p> <x://o3> .");
  // Physical lines: CR LF is one line end, a lone CR another, so the bad line is line 7.
  auto bad = parse_ntriples(doc + "\n<x://s> <x://p> .");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().detail.starts_with("line 7: ")) << bad.error().detail;
  EXPECT_EQ(bad.error().position.line, 7u);
}

TEST(NTriplesReader, StreamsLinesLongerThanItsBuffer) {
  std::string doc;
  for (int i = 0; i < 2000; ++i) {
    // The literals are 0 to 299 bytes long, so the line ends fall at shifting places in the
    // reader's buffer and in the pieces it is fed.
    doc += "<x://s" + std::to_string(i) + "> <x://p> \"" + std::string(i * 7 % 300, 'v') + "\" .\r\n";
  }
  // This line is 300,020 bytes long, so the reader's buffer of 65,536 bytes has to double three
  // times, to 524,288, before the line fits.
  doc += "<x://s> <x://p> \"" + std::string(300000, 'w') + "\" .";
  auto whole = parse_ntriples(doc);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->size(), 2001u);
  // With a step of 1, a CR and its LF arrive in separate reads, so the reader has to remember the
  // CR from one to the next. A step of 70000 is more than the initial buffer holds.
  for (std::size_t step : {1u, 13u, 70000u}) {
    zinq::rdf_model::ChunkedSource source(doc, step);
    std::vector<RdfTriple> streamed;
    auto count = zinq::rdf_ntriples::read_ntriples(source, [&](const RdfTriple& t) {
      streamed.push_back(t);
      return true;
    });
    ASSERT_TRUE(count) << count.error().to_string();
    EXPECT_TRUE(streamed == *whole) << "step " << step;
  }
}

}  // namespace
