// The Turtle reader beyond the W3C suites: completion order and generated labels, the cases
// where the W3C grammar decides, errors with their positions, nesting limits, streaming across
// every buffer boundary, and a sink that stops the read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zinq/rdf_turtle/turtle_reader.hpp>

namespace {

using zinq::rdf_model::RdfTriple;
using zinq::rdf_turtle::parse_turtle;
using zinq::rdf_turtle::TurtleOptions;

// Parses small Turtle documents and compares the outcome with fixed text: the triples as N-Triples
// lines, or the error message with its line and column. One helper folds success and failure into
// a single string, so a table can hold both. Order and generated blank labels are part of the
// comparison. Later tests call the streaming reader directly with a source and a sink, to check
// chunked input against a whole parse, the prefix and triple-end callbacks, and a sink that
// refuses more triples.
constexpr const char* kEx = "@prefix ex: <x://e/> . ";

// Writes the triples in the order given and leaves blank labels as they are, so a change in
// completion order or label numbering fails the tests that compare this text.
std::string as_ntriples(const std::vector<RdfTriple>& triples) {
  std::string out;
  for (const RdfTriple& t : triples) out += zinq::rdf_model::to_ntriples(t) + "\n";
  return out;
}

// On failure only the message is returned, without its position and without the triples that came
// before the error. The position is checked by the error table below.
std::string read(const std::string& doc, const TurtleOptions& options = {}) {
  auto triples = parse_turtle(doc, options);
  if (!triples) return "ERROR " + triples.error().detail;
  return as_ntriples(*triples);
}

struct Case {
  std::string doc;
  std::string expected;
};

TEST(TurtleReader, ReadsDocuments) {
  // A dot is settled by what follows it: "5." is the integer 5 and the end of the statement, while
  // "5.e3" is one double. Likewise ex:a.b keeps its inner dot and ex:e%20f. gives its last one up.
  // Words are settled by a colon: trueValue:x and prefix:s are names, a bare true is a boolean,
  // and in "a:s a a:o" the middle a is rdf:type. Generated labels begin with a hyphen, which a
  // written label may not, so _:anon0 and _:-anon0 cannot clash.
  const std::vector<Case> cases = {
      {"", ""},
      {"# only a comment", ""},
      // Completion order: a collection's triples come before the triple that uses it.
      {std::string(kEx) + "ex:s ex:p ( 1 2 ) .",
       "_:-anon0 <http://www.w3.org/1999/02/22-rdf-syntax-ns#first> \"1\"^^<http://www.w3.org/2001/XMLSchema#integer> .\n"
       "_:-anon0 <http://www.w3.org/1999/02/22-rdf-syntax-ns#rest> _:-anon1 .\n"
       "_:-anon1 <http://www.w3.org/1999/02/22-rdf-syntax-ns#first> \"2\"^^<http://www.w3.org/2001/XMLSchema#integer> .\n"
       "_:-anon1 <http://www.w3.org/1999/02/22-rdf-syntax-ns#rest> <http://www.w3.org/1999/02/22-rdf-syntax-ns#nil> .\n"
       "<x://e/s> <x://e/p> _:-anon0 .\n"},
      {std::string(kEx) + "[ ex:a ex:b ] ex:c ex:d .",
       "_:-anon0 <x://e/a> <x://e/b> .\n_:-anon0 <x://e/c> <x://e/d> .\n"},
      {std::string(kEx) + "[ ex:a ex:b ] .", "_:-anon0 <x://e/a> <x://e/b> .\n"},
      {std::string(kEx) + "( ) ex:p ex:o .",
       "<http://www.w3.org/1999/02/22-rdf-syntax-ns#nil> <x://e/p> <x://e/o> .\n"},
      // A label the document writes never meets a generated one.
      {std::string(kEx) + "_:anon0 ex:p [] . _:-anon0 ex:p ex:o .", "ERROR empty blank node label (near: \"-anon0 ex:p ex:o .\")"},
      {std::string(kEx) + "_:anon0 ex:p [] .", "_:anon0 <x://e/p> _:-anon0 .\n"},
      {std::string(kEx) + "ex:s ex:p ex:o ;; ex:q ex:r ; .",
       "<x://e/s> <x://e/p> <x://e/o> .\n<x://e/s> <x://e/q> <x://e/r> .\n"},
      // Quoted triples: terms only; what they contain is stated first.
      {std::string(kEx) + "ex:s ex:p << ex:a ex:b [ ex:c ex:d ] >> .",
       "_:-anon0 <x://e/c> <x://e/d> .\n<x://e/s> <x://e/p> << <x://e/a> <x://e/b> _:-anon0 >> .\n"},
      {std::string(kEx) + "<< << ex:a ex:b ex:c >> ex:d \"v\" >> ex:e ex:f .",
       "<< << <x://e/a> <x://e/b> <x://e/c> >> <x://e/d> \"v\" >> <x://e/e> <x://e/f> .\n"},
      // Numbers and keywords by the W3C tokens.
      {std::string(kEx) + "ex:s ex:p 5.", "<x://e/s> <x://e/p> \"5\"^^<http://www.w3.org/2001/XMLSchema#integer> .\n"},
      {std::string(kEx) + "ex:s ex:p -0.50, .5, +.5, 5.e3, 1.5E-3 .",
       "<x://e/s> <x://e/p> \"-0.50\"^^<http://www.w3.org/2001/XMLSchema#decimal> .\n"
       "<x://e/s> <x://e/p> \".5\"^^<http://www.w3.org/2001/XMLSchema#decimal> .\n"
       "<x://e/s> <x://e/p> \"+.5\"^^<http://www.w3.org/2001/XMLSchema#decimal> .\n"
       "<x://e/s> <x://e/p> \"5.e3\"^^<http://www.w3.org/2001/XMLSchema#double> .\n"
       "<x://e/s> <x://e/p> \"1.5E-3\"^^<http://www.w3.org/2001/XMLSchema#double> .\n"},
      {"@prefix trueValue: <x://t/> . @prefix ex: <x://e/> . ex:s ex:p trueValue:x, true.",
       "<x://e/s> <x://e/p> <x://t/x> .\n<x://e/s> <x://e/p> \"true\"^^<http://www.w3.org/2001/XMLSchema#boolean> .\n"},
      {"@prefix prefix: <x://p/> . prefix:s prefix:p prefix:o .", "<x://p/s> <x://p/p> <x://p/o> .\n"},
      {"@prefix a: <x://a/> . a:s a a:o .",
       "<x://a/s> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> <x://a/o> .\n"},
      // Local names: inner dots, escapes, percent forms; a trailing dot ends the statement.
      {std::string(kEx) + "ex:a.b ex:c\\~d ex:e%20f.",
       "<x://e/a.b> <x://e/c~d> <x://e/e%20f> .\n"},
      {std::string(kEx) + "ex:s ex:p ex:o#comment\n.", "<x://e/s> <x://e/p> <x://e/o> .\n"},
      // Strings: escapes decoded (\b and \f too), tags and datatypes after white space.
      {std::string(kEx) + "ex:s ex:p 'a\\b\\f\\u00e9\\U0001F600', \"x\" @en-GB, \"5\" ^^ ex:t, '''a'b''c''' .",
       "<x://e/s> <x://e/p> \"a\b\f\xC3\xA9\xF0\x9F\x98\x80\" .\n<x://e/s> <x://e/p> \"x\"@en-GB .\n"
       "<x://e/s> <x://e/p> \"5\"^^<x://e/t> .\n<x://e/s> <x://e/p> \"a'b''c\" .\n"},
      {"<x://h/\\u0041> <x://p> <x://o> .", "<x://h/A> <x://p> <x://o> .\n"},
      {"PREFIX ex: <x://a/>\n@prefix ex: <x://b/> .\nex:s ex:p ex:o .", "<x://b/s> <x://b/p> <x://b/o> .\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.doc), c.expected) << c.doc;
}

// The subject and predicate of the test document are relative too, so each row also checks that
// <s> and <p> resolve against the same base.
TEST(TurtleReader, ResolvesRelativeReferencesByRfc3986) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"c", "x://h/a/c"}, {"", "x://h/a/b"}, {"#f", "x://h/a/b#f"}, {"/c", "x://h/c"},
      {"../c", "x://h/c"}, {"?q", "x://h/a/b?q"}, {"tag:t,2020:x", "tag:t,2020:x"},
      {"urn:x:1", "urn:x:1"}, {"//k/p", "x://k/p"}, {"./a/../b", "x://h/a/b"},
      // An absolute reference keeps its dot segments: it must equal the same text in a query.
      {"x://h/./a/../b", "x://h/./a/../b"},
  };
  for (const auto& [reference, resolved] : cases) {
    EXPECT_EQ(read("@base <x://h/a/b> . <s> <p> <" + reference + "> ."),
              "<x://h/a/s> <x://h/a/p> <" + resolved + "> .\n")
        << reference;
  }
  // A relative base builds on the one before; an initial base comes from the options.
  EXPECT_EQ(read("@base <x://h/a/> . BASE <d/>\n<c> <p> <o> ."), "<x://h/a/d/c> <x://h/a/d/p> <x://h/a/d/o> .\n");
  TurtleOptions options;
  options.base = "x://doc/f.ttl";
  EXPECT_EQ(read("<#s> <p> <o> .", options), "<x://doc/f.ttl#s> <x://doc/p> <x://doc/o> .\n");
  // Without a base a relative reference stays as written.
  EXPECT_EQ(read("<c> <p> <o> ."), "<c> <p> <o> .\n");
}

// The detail includes the "near" context, which is the input from the reported position onwards.
// Line and column count from 1, and a two-byte letter such as \xC3\xA9 takes one column.
struct ErrorCase {
  std::string doc;
  std::string detail;
  std::size_t line;
  std::size_t column;
};

TEST(TurtleReader, ReportsTheFirstErrorWithItsPosition) {
  const std::vector<ErrorCase> cases = {
      {"@prefix ex: <x://e/> .\nex:s ex:p ex:o", "expected '.', found end of input (near: \"\")", 2, 15},
      {"@prefix ex: <x://e/> .\nex:s ex:p foo:o .", "undefined prefix: foo: (near: \" .\")", 2, 16},
      // The context ends at a line break and shows control characters escaped, so the message
      // stays on one line; one that starts at the break shows just the break.
      {"<s> <p> \"a\nb\" .", "newline in short string literal (near: \"\\n\")", 1, 11},
      {"<s> <p> \"\\q\tx\" .\n<t> <p> <o> .", "unknown escape \\q (near: \"\\tx\" .\")", 1, 12},
      {"<s> <p> \"\\q\x01\x7F\" .\r\n", "unknown escape \\q (near: \"\\u0001\\u007F\" .\")", 1, 12},
      // A missing object is named as such.
      {"<s> <p> .", "expected an object, found '.' (near: \".\")", 1, 9},
      {"<s> <p> ; .", "expected an object, found ';' (near: \"; .\")", 1, 9},
      {"<s> <p> <o>, .", "expected an object, found '.' (near: \".\")", 1, 14},
      {"[ <p> ] .", "expected an object, found ']' (near: \"] .\")", 1, 7},
      {"<s> <p> \"\\q\" .", "unknown escape \\q (near: \"\" .\")", 1, 12},
      {"<s> <p> \"\\uD800\" .", "invalid unicode codepoint: D800 (near: \"\" .\")", 1, 16},
      {"<s> <p> \"\\u+041\" .", "invalid unicode escape: +041 (near: \"+041\" .\")", 1, 12},
      {"<s> <p> 'abc'@ .", "empty language tag (near: \" .\")", 1, 15},
      {"<s> <p> 1e .", "expected digits in exponent (near: \"1e .\")", 1, 9},
      {"<s> <p> -2.5E+ .", "expected digits in exponent (near: \"-2.5E+ .\")", 1, 9},
      {"<s> <p> <a b> .", "character not allowed in IRI: control or space (near: \" b> .\")", 1, 11},
      {"<s> <p> <\\u0020> .", "escaped character not allowed in IRI (near: \"> .\")", 1, 16},
      {"<s> <p> <o> {| <q> <r> |} .", "expected '.', found '{' (near: \"{| <q> <r> |} .\")", 1, 13},
      {"PREFIX ex: <x://a/> .", "expected a subject, found '.' (near: \".\")", 1, 21},
      {"@PREFIX ex: <x://a/> .", "expected '@prefix' or '@base' (near: \"@PREFIX ex: <x://a/> .\")", 1, 1},
      {"\"lit\" <p> <o> .", "a literal cannot be a subject (near: \"<p> <o> .\")", 1, 7},
      {"true <p> <o> .", "a literal cannot be a subject (near: \" <p> <o> .\")", 1, 5},
      {"<s> <p> \"\xC3\x28\" .", "invalid UTF-8 (near: \"\xC3(\" .\")", 1, 10},
      {"<s> <p> \"0123456789012345678901234567890123456789", "unterminated string literal (near: \"\")", 1, 50},
      {"<s> <p> <o> ; ex", "expected prefixed name (missing ':') (near: \"\")", 1, 17},
      {"@prefix ex <x://a/> .", "expected prefix namespace (missing ':') (near: \" <x://a/> .\")", 1, 11},
      {"<s> <p> 'x' .\n<s> <p> \xC2\xB7x:y .", "invalid prefix: \xC2\xB7 (near: \"x:y .\")", 2, 10},
      {"<s> <p> 'x' .\n<s> <p> \xC3\xA9x:y .", "undefined prefix: \xC3\xA9x: (near: \" .\")", 2, 13},
  };
  for (const ErrorCase& c : cases) {
    auto result = parse_turtle(c.doc);
    // Stops the test here on an unexpected success, since the checks below read the error.
    ASSERT_FALSE(result) << c.doc;
    EXPECT_EQ(result.error().detail, c.detail) << c.doc;
    EXPECT_EQ(result.error().position.line, c.line) << c.doc;
    EXPECT_EQ(result.error().position.column, c.column) << c.doc;
  }
  // A long context is cut at 30 bytes, back to a character boundary, and marked.
  auto long_context =
      parse_turtle("<s> <p> \"\\q" + std::string(29, 'x') + "\xC3\xA9" + std::string(20, 'x') + "\" .");
  // After the escape come 29 one-byte letters and then a two-byte one, so a cut at byte 30 would
  // split that character. The context falls back to 29 bytes and the dots follow. The text also
  // shows how to_string appends the position to the detail.
  ASSERT_FALSE(long_context);
  EXPECT_EQ(long_context.error().to_string(),
            "unknown escape \\q (near: \"" + std::string(29, 'x') + "...\") at line 1, column 12");
}

// Pins the limit from both sides: 256 open collections parse, and much deeper input returns an
// error in place of exhausting the reader.
TEST(TurtleReader, NestingIsCappedWithAnError) {
  std::string ok_doc = "<s> <p> ";
  for (int i = 0; i < 256; ++i) ok_doc += "( ";
  for (int i = 0; i < 256; ++i) ok_doc += ") ";
  EXPECT_TRUE(parse_turtle(ok_doc + ".")) << "256 levels are allowed";
  // Property lists, collections and quoted triples must each run into the same limit. The brackets
  // are left open, so the message also shows that the depth was noticed before the end of the
  // input.
  for (const char* open : {"[ <p> ", "( ", "<< "}) {
    std::string deep = "<s> <p> ";
    for (int i = 0; i < 100000; ++i) deep += open;
    auto result = parse_turtle(deep);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().detail.starts_with("nesting deeper than 256 levels")) << result.error().detail;
  }
}

TEST(TurtleReader, StreamsAcrossBufferBoundaries) {
  // Long tokens cross the 64 KiB chunks; trailing dots under a mark must survive refills.
  std::string doc = "@prefix ex: <x://e/> .\n";
  // The string length runs from 0 to 96 and starts over, which shifts where tokens fall relative
  // to the chunks. Each round has dots inside a name (ex:a.b.c), a dot inside a number, and a dot
  // that ends the statement right after a name, so the reader has to look past a dot before it can
  // place it.
  for (int i = 0; i < 3000; ++i) {
    doc += "ex:s" + std::to_string(i) + " ex:p ex:a.b.c, \"\"\"" + std::string(i % 97, 'q') +
           "\"\"\"@en, " + std::to_string(i) + ".5e1, [ ex:q ex:o" + std::to_string(i) +
           " ] ; ex:r ex:z" + std::to_string(i) + ".\n";
  }
  // A single IRI of over 200000 bytes spans several chunks. The document then ends in a name and a
  // dot with no byte behind it, so the dot must be settled at the end of the input.
  doc += "<x://" + std::string(200000, 'i') + "> ex:p ex:o.";
  // This parse of the complete text is the reference for the streamed runs.
  auto whole = parse_turtle(doc);
  ASSERT_TRUE(whole) << whole.error().to_string();
  // A step of 1 splits every longer token, 7 drifts across token borders, and 4096 needs many
  // reads to fill one chunk.
  for (std::size_t step : {1u, 7u, 4096u}) {
    zinq::rdf_model::ChunkedSource source(doc, step);
    std::vector<RdfTriple> streamed;
    // Returning true asks for the next triple; the sink copies the triple because it only gets a
    // reference.
    auto count = zinq::rdf_turtle::read_turtle(source, [&](const RdfTriple& t) {
      streamed.push_back(t);
      return true;
    });
    ASSERT_TRUE(count) << count.error().to_string();
    EXPECT_EQ(*count, whole->size());
    // Equality covers order and generated labels too, so label numbering must not depend on how
    // the bytes arrive.
    EXPECT_TRUE(streamed == *whole) << "step " << step;
  }
}

// The observers of a read see each binding and where each triple's text ends.
TEST(TurtleReader, ToldOfPrefixesAndWhereTriplesEnd) {
  const std::string doc =
      "@prefix ex: <x://e/> .\n"
      "PREFIX : <x://d/>\n"
      "ex:s ex:p ex:o ;\n"
      "     ex:q [ ex:r 1 ] ,\n"
      "          '''two\nlines''' .\n"
      "@prefix ex: <x://f/> .\n";
  std::vector<std::pair<std::string, std::string>> bound;
  std::vector<std::size_t> lines;
  TurtleOptions options;
  // The callback gets views; building strings from them here means the test does not rely on how
  // long the views stay valid.
  options.on_prefix = [&](std::string_view p, std::string_view iri) { bound.emplace_back(p, iri); };
  options.on_triple_end = [&](const zinq::tokenizer::SourcePosition& end) { lines.push_back(end.line); };
  // Three bytes at a time, so the reported lines must be right even though tokens and line breaks
  // arrive in pieces.
  zinq::rdf_model::ChunkedSource source(doc, 3);
  std::vector<RdfTriple> triples;
  auto read = zinq::rdf_turtle::read_turtle(source, [&](const RdfTriple& t) {
    triples.push_back(t);
    return true;
  }, options);
  ASSERT_TRUE(read) << read.error().to_string();
  // A binding is reported even when it replaces an earlier one: ex appears twice, in document
  // order, and the empty prefix is reported as an empty string.
  EXPECT_EQ(bound, (std::vector<std::pair<std::string, std::string>>{
                       {"ex", "x://e/"}, {"", "x://d/"}, {"ex", "x://f/"}}));
  EXPECT_EQ(lines, (std::vector<std::size_t>{3, 4, 4, 6}));
  EXPECT_EQ(lines.size(), triples.size());
}

// A stop by the sink is returned as an error, not as a shorter count, so a caller cannot take a
// partial read for a full one.
TEST(TurtleReader, SinkCanStopTheRead) {
  zinq::rdf_model::StringSource source("<s> <p> <a> , <b> , <c> .");
  int seen = 0;
  // The first call returns true and the second false, so <c> is not delivered and the counter
  // stays at 2.
  auto result = zinq::rdf_turtle::read_turtle(source, [&](const RdfTriple&) { return ++seen < 2; });
  ASSERT_FALSE(result);
  EXPECT_EQ(seen, 2);
  EXPECT_TRUE(result.error().detail.starts_with("stopped by the consumer"));
}

}  // namespace
