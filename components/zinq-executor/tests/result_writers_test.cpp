// The exact bytes of the result writers: documents, the per-term forms, the Turtle grouping,
// and the refusals (text that is not UTF-8, characters XML cannot hold, bad language tags).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <zinq/core/system_error.hpp>
#include <zinq/executor/result_writers.hpp>

#include "writer_terms.hpp"

namespace zinq::executor {
namespace {

using namespace testing;

// The order here is the column order of the output. Rows in these tests may also bind names
// outside this list, and those must not appear in the output.
const std::vector<std::string> kSO = {"s", "o"};

// Zero columns still give a header line: CSV ends it with CRLF and TSV with a bare line feed, so
// the two expected strings differ by more than their separator. The XML document ends at the
// closing tag with no final line feed.
TEST(ResultDocuments, NoVariablesNoRows) {
  const std::vector<std::string> none;
  const std::vector<Solution> rows;
  EXPECT_EQ(written(none, rows, ResultFormat::Json), R"({"head":{"vars":[]},"results":{"bindings":[]}})");
  EXPECT_EQ(written(none, rows, ResultFormat::Csv), "\r\n");
  EXPECT_EQ(written(none, rows, ResultFormat::Tsv), "\n");
  EXPECT_EQ(written(none, rows, ResultFormat::Xml),
            "<?xml version=\"1.0\"?>\n<sparql xmlns=\"http://www.w3.org/2005/sparql-results#\">\n"
            "  <head>\n  </head>\n  <results>\n  </results>\n</sparql>");
}

// The third row binds only z, which is not listed, yet it must still count as a row: {} in JSON,
// an empty result element in XML and a line of bare separators in CSV and TSV. Dropping it would
// change the number of solutions a client sees.
TEST(ResultDocuments, EveryFormatOfTwoRowsWithAnUnboundCellAndAnUnlistedBinding) {
  const std::vector<Solution> rows = {
      Solution{{"s", iri_term("http://example.org/a")}, {"o", plain("x")}, {"z", plain("hidden")}},
      Solution{{"s", iri_term("http://example.org/b")}},
      Solution{{"z", plain("only unlisted")}},
  };
  EXPECT_EQ(written(kSO, rows, ResultFormat::Json),
            R"({"head":{"vars":["s","o"]},"results":{"bindings":[)"
            R"({"s":{"type":"uri","value":"http://example.org/a"},"o":{"type":"literal","value":"x"}},)"
            R"({"s":{"type":"uri","value":"http://example.org/b"}},{}]}})");
  EXPECT_EQ(written(kSO, rows, ResultFormat::Xml),
            "<?xml version=\"1.0\"?>\n"
            "<sparql xmlns=\"http://www.w3.org/2005/sparql-results#\">\n"
            "  <head>\n"
            "    <variable name=\"s\"/>\n"
            "    <variable name=\"o\"/>\n"
            "  </head>\n"
            "  <results>\n"
            "    <result>\n"
            "      <binding name=\"s\"><uri>http://example.org/a</uri></binding>\n"
            "      <binding name=\"o\"><literal>x</literal></binding>\n"
            "    </result>\n"
            "    <result>\n"
            "      <binding name=\"s\"><uri>http://example.org/b</uri></binding>\n"
            "    </result>\n"
            "    <result>\n"
            "    </result>\n"
            "  </results>\n"
            "</sparql>");
  // An unbound cell is empty but keeps its separator, so two variables always cost one comma: the
  // second row ends in "b," and the third is just ",". CSV writes IRIs bare, while the TSV below
  // puts them in angle brackets and literals in quotes.
  EXPECT_EQ(written(kSO, rows, ResultFormat::Csv),
            "s,o\r\nhttp://example.org/a,x\r\nhttp://example.org/b,\r\n,\r\n");
  EXPECT_EQ(written(kSO, rows, ResultFormat::Tsv),
            "?s\t?o\n<http://example.org/a>\t\"x\"\n<http://example.org/b>\t\n\t\n");
  // Formats without a results form of their own give JSON.
  EXPECT_EQ(written(kSO, rows, ResultFormat::Turtle), written(kSO, rows, ResultFormat::Json));
  EXPECT_EQ(written(kSO, rows, ResultFormat::NTriples), written(kSO, rows, ResultFormat::Json));
}

TEST(ResultDocuments, AppendingKeepsWhatTheBufferHeld) {
  std::string out = "prefix|";
  const std::vector<Solution> rows = {Solution{{"s", plain("v")}}};
  // This overload appends to a caller's string and returns only success or an error, whereas the
  // one without a buffer returns the text itself. The row leaves o unbound, hence the comma after
  // v.
  ASSERT_TRUE(write_select_results(out, kSO, rows, ResultFormat::Csv));
  EXPECT_EQ(out, "prefix|s,o\r\nv,\r\n");
}

// One term in every form: JSON value, XML value, CSV cell, N-Triples (TSV cell).
struct TermForms {
  // Shown through SCOPED_TRACE, so a failed comparison in the loop names its case.
  const char* name;
  TermPattern term;
  std::string json;
  // Left empty when XML cannot hold the term; the loop then skips the XML check.
  std::string xml;
  // Includes the surrounding quotes and doubled inner quotes where the cell needs quoting.
  std::string csv;
  std::string ntriples;
};

TEST(TermForms, EachKindInEachFormat) {
  const std::string xsd_int = "http://www.w3.org/2001/XMLSchema#integer";
  const TermForms cases[] = {
      {"iri", iri_term("http://example.org/a"), R"({"type":"uri","value":"http://example.org/a"})",
       "<uri>http://example.org/a</uri>", "http://example.org/a", "<http://example.org/a>"},
      {"iri with a comma", iri_term("http://example.org/a,b"),
       R"({"type":"uri","value":"http://example.org/a,b"})", "<uri>http://example.org/a,b</uri>",
       "\"http://example.org/a,b\"", "<http://example.org/a,b>"},
      {"prefixed name", prefixed("ex", "thing"), R"({"type":"uri","value":"ex:thing"})",
       "<uri>ex:thing</uri>", "ex:thing", "<ex:thing>"},
      {"rdf:type keyword", TermPattern(algebra::RdfType{}),
       R"({"type":"uri","value":"http://www.w3.org/1999/02/22-rdf-syntax-ns#type"})",
       "<uri>http://www.w3.org/1999/02/22-rdf-syntax-ns#type</uri>",
       "http://www.w3.org/1999/02/22-rdf-syntax-ns#type",
       "<http://www.w3.org/1999/02/22-rdf-syntax-ns#type>"},
      {"plain literal", plain("hello"), R"({"type":"literal","value":"hello"})",
       "<literal>hello</literal>", "hello", "\"hello\""},
      {"typed literal", integer("42"),
       R"({"type":"literal","value":"42","datatype":"http://www.w3.org/2001/XMLSchema#integer"})",
       "<literal datatype=\"" + xsd_int + "\">42</literal>", "42", "\"42\"^^<" + xsd_int + ">"},
      {"tagged literal, direction not written", tagged("hi", "en-GB", algebra::BaseDirection::Rtl),
       R"({"type":"literal","value":"hi","xml:lang":"en-GB"})",
       "<literal xml:lang=\"en-GB\">hi</literal>", "hi", "\"hi\"@en-GB"},
      {"tag and datatype at once", tagged_typed("x", "en", vocab::kXsdString),
       R"({"type":"literal","value":"x","xml:lang":"en","datatype":"http://www.w3.org/2001/XMLSchema#string"})",
       "<literal xml:lang=\"en\" datatype=\"http://www.w3.org/2001/XMLSchema#string\">x</literal>", "x",
       "\"x\"@en^^<http://www.w3.org/2001/XMLSchema#string>"},
      {"comma, quote and line feed", plain("a,\"b\"\nc"),
       R"({"type":"literal","value":"a,\"b\"\nc"})", "<literal>a,&quot;b&quot;\nc</literal>",
       "\"a,\"\"b\"\"\nc\"", R"("a,\"b\"\nc")"},
      {"U+0001 and other controls", plain("\x01\x08\x0c\x1f\x7f"),
       R"({"type":"literal","value":"\u0001\u0008\u000c\u001f)" "\x7f" R"("})", "",
       "\x01\x08\x0c\x1f\x7f", "\"\x01\x08\x0c\x1f\x7f\""},
      {"tab, carriage return, backslash, slash", plain("\t\r\\/"),
       R"({"type":"literal","value":"\t\r\\/"})", "<literal>\t&#13;\\/</literal>", "\"\t\r\\/\"",
       R"("\t\r\\/")"},
      {"CDATA end, markup and apostrophe", plain("]]><a>&amp;'"),
       R"({"type":"literal","value":"]]><a>&amp;'"})",
       "<literal>]]&gt;&lt;a&gt;&amp;amp;'</literal>", "]]><a>&amp;'", "\"]]><a>&amp;'\""},
      {"non-ASCII unchanged", plain("\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\xe2\x80\xa8"),
       "{\"type\":\"literal\",\"value\":\"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\xe2\x80\xa8\"}",
       "<literal>\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\xe2\x80\xa8</literal>",
       "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\xe2\x80\xa8",
       "\"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\xe2\x80\xa8\""},
      {"blank node", blank("b0"), R"({"type":"bnode","value":"b0"})", "<bnode>b0</bnode>", "_:b0",
       "_:b0"},
      {"variable as a value", variable("x"), R"({"type":"literal","value":"x"})",
       "<literal>x</literal>", "x", "?x"},
      {"list as its display form", list({plain("a"), iri_term("http://e/x"), tagged_typed("t", "en", vocab::kXsdString)}),
       R"({"type":"literal","value":"[\"a\", <http://e/x>, \"t\"@en^^<http://www.w3.org/2001/XMLSchema#string>]"})",
       "<literal>[&quot;a&quot;, &lt;http://e/x&gt;, &quot;t&quot;@en^^&lt;http://www.w3.org/2001/XMLSchema#string&gt;]</literal>",
       "\"[\"\"a\"\", <http://e/x>, \"\"t\"\"@en^^<http://www.w3.org/2001/XMLSchema#string>]\"",
       R"("[\"a\", <http://e/x>, \"t\"@en^^<http://www.w3.org/2001/XMLSchema#string>]")"},
      {"empty list", list({}), R"({"type":"literal","value":"[]"})", "<literal>[]</literal>", "[]",
       "\"[]\""},
      {"triple term with a comma literal", triple(iri_term("http://e/s"), iri_term("http://e/p"), plain("a,b")),
       R"({"type":"triple","value":{"subject":{"type":"uri","value":"http://e/s"},)"
       R"("predicate":{"type":"uri","value":"http://e/p"},"object":{"type":"literal","value":"a,b"}}})",
       "<triple><subject><uri>http://e/s</uri></subject><predicate><uri>http://e/p</uri></predicate>"
       "<object><literal>a,b</literal></object></triple>",
       "\"<< http://e/s http://e/p \"\"a,b\"\" >>\"", "<< <http://e/s> <http://e/p> \"a,b\" >>"},
      {"nested triple term", triple(triple(blank("x"), iri_term("http://e/p"), iri_term("http://e/o")),
                                    iri_term("http://e/q"), plain("v")),
       R"({"type":"triple","value":{"subject":{"type":"triple","value":{"subject":{"type":"bnode","value":"x"},)"
       R"("predicate":{"type":"uri","value":"http://e/p"},"object":{"type":"uri","value":"http://e/o"}}},)"
       R"("predicate":{"type":"uri","value":"http://e/q"},"object":{"type":"literal","value":"v"}}})",
       "<triple><subject><triple><subject><bnode>x</bnode></subject><predicate><uri>http://e/p</uri></predicate>"
       "<object><uri>http://e/o</uri></object></triple></subject><predicate><uri>http://e/q</uri></predicate>"
       "<object><literal>v</literal></object></triple>",
       "\"<< \"\"<< _:x http://e/p http://e/o >>\"\" http://e/q v >>\"",
       "<< << _:x <http://e/p> <http://e/o> >> <http://e/q> \"v\" >>"},
  };
  for (const TermForms& c : cases) {
    SCOPED_TRACE(c.name);
    // The term writers append to the string they are given, so each case and each format starts
    // with a new one.
    std::string json;
    ASSERT_TRUE(write_term_json(json, c.term));
    EXPECT_EQ(json, c.json);
    // Skipped just for the row with U+0001, which the XML writer refuses; the refusal itself is
    // checked in WriterRefusals.
    if (!c.xml.empty()) {
      std::string xml;
      ASSERT_TRUE(write_term_xml(xml, c.term));
      EXPECT_EQ(xml, c.xml);
    }
    std::string csv;
    ASSERT_TRUE(write_term_csv(csv, c.term));
    EXPECT_EQ(csv, c.csv);
    // The N-Triples form doubles as the TSV cell, so this column covers both.
    EXPECT_EQ(nt(c.term), c.ntriples);
  }
}

TEST(TermForms, IrisOutsideIrirefAreEscapedInEveryForm) {
  // Only names the parser kept unexpanded can hold such characters; a full IRI never does.
  const TermPattern hostile = prefixed("ex", "a b<c>\"d{e}|f^g`h\\i\x01j");
  EXPECT_EQ(nt(hostile),
            R"(<ex:a\u0020b\u003Cc\u003E\u0022d\u007Be\u007D\u007Cf\u005Eg\u0060h\u005Ci\u0001j>)");
  // The JSON escapes belong to the JSON string, not to the IRI: a parser gives back the original
  // characters. That is why the hex is lowercase here and why the quote and backslash take their
  // short forms, unlike in the N-Triples form above.
  std::string json;
  ASSERT_TRUE(write_term_json(json, hostile));
  EXPECT_EQ(json,
            R"({"type":"uri","value":"ex:a\u0020b\u003cc\u003e\"d\u007be\u007d\u007cf\u005eg\u0060h\\i\u0001j"})");
  // XML refuses the control character; without it every other one is a reference.
  std::string xml;
  // The input swaps U+0001 for a tab, which XML can hold. Within an IRI the tab becomes &#9;,
  // although the same character stays raw in a literal's text.
  ASSERT_TRUE(write_term_xml(xml, prefixed("ex", "a b<c>\"d{e}|f^g`h\\i\tj")));
  EXPECT_EQ(xml, "<uri>ex:a&#x20;b&lt;c&gt;&quot;d&#x7B;e&#x7D;&#x7C;f&#x5E;g&#x60;h&#x5C;i&#9;j</uri>");
  // A datatype held as a prefixed name is an IRI too.
  algebra::PatternLiteral literal{"v", std::nullopt, std::nullopt, algebra::IriRef(algebra::PrefixedName{"ex", "d t"})};
  EXPECT_EQ(nt(TermPattern(literal)), R"("v"^^<ex:d\u0020t>)");
  // An IRI that tries to close itself and add a triple stays one term.
  EXPECT_EQ(nt(prefixed("x", "a> <http://evil/p> <http://evil/o")),
            R"(<x:a\u003E\u0020\u003Chttp://evil/p\u003E\u0020\u003Chttp://evil/o>)");
}

// ASCII letters and digits pass through, and other bytes become an underscore and two uppercase
// hex digits. The underscore is escaped as well, so "_x" gives "_5Fx"; without that, a label that
// already looks escaped could collide with one that needs escaping. Two blank nodes sharing a
// printed label would merge into one for the reader.
TEST(TermForms, BlankLabelsArePrintableAndKeepTheirIdentity) {
  struct Case {
    std::string label;
    // Without the "_:" that the N-Triples form puts in front.
    std::string printed;
  };
  // Escaping works on bytes, not characters, so the two-byte é becomes _C3_A9. The empty label
  // prints as a lone underscore, which no other label can give because an escape always has two
  // digits after its underscore.
  const Case cases[] = {
      {"b0", "b0"},
      {"s1:x", "s1_3Ax"},           // an import's scope is kept
      {"a-b.c", "a_2Db_2Ec"},
      {"_x", "_5Fx"},
      {"", "_"},
      {"x y\"z> .", "x_20y_22z_3E_20_2E"},
      {"\xc3\xa9", "_C3_A9"},
      {"urn:zinq:bnode:s:x", "urn_3Azinq_3Abnode_3As_3Ax"},  // not taken for the scope prefix
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(printed_blank_label(c.label), c.printed);
    EXPECT_EQ(nt(blank(c.label)), "_:" + c.printed);
    std::string json;
    ASSERT_TRUE(write_term_json(json, blank(c.label)));
    // JSON marks a blank node by its type member, so the value carries the printed label without
    // "_:".
    EXPECT_EQ(json, R"({"type":"bnode","value":")" + c.printed + "\"}");
  }
  // Labels that differ print differently.
  EXPECT_NE(printed_blank_label("a_3Ab"), printed_blank_label("a:b"));
}

TEST(WriterRefusals, ControlCharactersXmlCannotHold) {
  const std::vector<std::string> vars = {"v"};
  // The NUL case passes an explicit length, since a string built from the bare literal would stop
  // at the NUL and be empty. The last two are U+FFFE and U+FFFF: valid UTF-8, but outside the
  // characters XML 1.0 allows.
  for (const std::string& bad : {std::string("a\x01"), std::string("\x00", 1), std::string("x\x1f"),
                                std::string("\xef\xbf\xbe"), std::string("\xef\xbf\xbf")}) {
    // A good row comes first so that the expected row 1 shows both that counting starts at zero
    // and that the number is the failing row's, not a default.
    const std::vector<Solution> rows = {Solution{{"v", plain("fine")}}, Solution{{"v", plain(bad)}}};
    auto xml = write_select_results(vars, rows, ResultFormat::Xml);
    // An assertion, not an expectation, because the lines after it read the error, which exists
    // only when the write failed.
    ASSERT_FALSE(xml);
    EXPECT_EQ(xml.error().kind, ResultWriteErrorKind::XmlCharacter);
    EXPECT_EQ(xml.error().row, 1u);
    EXPECT_EQ(xml.error().variable, "v");
    // The other formats write it.
    EXPECT_TRUE(write_select_results(vars, rows, ResultFormat::Json));
    EXPECT_TRUE(write_select_results(vars, rows, ResultFormat::Csv));
    EXPECT_TRUE(write_select_results(vars, rows, ResultFormat::Tsv));
  }
  const std::vector<Solution> rows = {Solution{{"v", tagged("x", "en")}},
                                      Solution{{"v", plain("a\x01")}}};
  EXPECT_EQ(write_select_results(vars, rows, ResultFormat::Xml).error().to_string(),
            "cannot write results: character U+0001 cannot be written in XML 1.0 (row 1, variable ?v)");
  // The refusal travels as the system-wide error of the SPARQL category, with the same text.
  const core::SystemError system = write_select_results(vars, rows, ResultFormat::Xml).error();
  EXPECT_EQ(system.category(), core::ErrorCategory::Sparql);
  EXPECT_EQ(system.to_string(),
            "cannot write results: character U+0001 cannot be written in XML 1.0 (row 1, variable ?v)");
  std::string out;
  // Called on its own, the escaper knows no row or variable, so the message ends without the
  // position in parentheses.
  EXPECT_EQ(write_xml_escaped(out, "\xef\xbf\xbf").error().to_string(),
            "cannot write results: character U+FFFF cannot be written in XML 1.0");
}

// UTF-8 is checked in each of the four formats, even CSV and TSV, which pass control characters
// through unchanged.
TEST(WriterRefusals, TextThatIsNotUtf8InEveryFormat) {
  const std::vector<std::string> vars = {"v"};
  const std::string bad_texts[] = {
      std::string("ab\xff"),              // never a UTF-8 byte
      std::string("\xed\xa0\x80"),        // a lone surrogate, encoded
      std::string("\xc0\xaf"),            // overlong
      std::string("\xe2\x82"),            // cut short
      std::string("\xf4\x90\x80\x80"),    // beyond U+10FFFF
      std::string("x\x80y"),              // stray continuation byte
  };
  for (const std::string& bad : bad_texts) {
    // The same bad bytes are tried as a plain literal's text, as the local part of an IRI and as
    // the text of a literal with both tag and datatype, since a writer may take a separate path
    // for each.
    for (const TermPattern& term : {plain(bad), prefixed("ex", bad), tagged_typed(bad, "en", vocab::kXsdString)}) {
      const std::vector<Solution> rows = {Solution{{"v", term}}};
      for (ResultFormat format : {ResultFormat::Json, ResultFormat::Xml, ResultFormat::Csv, ResultFormat::Tsv}) {
        auto text = write_select_results(vars, rows, format);
        // The format is printed as its enum number, as the innermost loop has no trace of its own.
        ASSERT_FALSE(text) << static_cast<int>(format);
        EXPECT_EQ(text.error().kind, ResultWriteErrorKind::InvalidUtf8);
        EXPECT_EQ(text.error().row, 0u);
      }
      // The bad term sits in the object position of the only triple, which gives the "(triple 0,
      // object)" ending expected below. Graph errors name a triple and position where result
      // errors name a row and variable.
      const GraphTriple triples[] = {{iri_term("http://e/s"), iri_term("http://e/p"), term}};
      auto turtle = write_graph_turtle(triples);
      ASSERT_FALSE(turtle);
      // The byte index in the message depends on the text, so only the parts around it are
      // compared.
      EXPECT_TRUE(turtle.error().to_string().starts_with(
          "cannot write results: text is not valid UTF-8 (bad byte sequence at index "));
      EXPECT_TRUE(turtle.error().to_string().ends_with("(triple 0, object)"));
    }
  }
  // A variable name too.
  const std::vector<std::string> bad_vars = {"ok", "\xff"};
  auto json = write_select_results(bad_vars, {}, ResultFormat::Json);
  ASSERT_FALSE(json);
  // The failing text is a name in the header, so no row can be blamed and the field stays unset
  // instead of being 0, which would point at the first row.
  EXPECT_FALSE(json.error().row.has_value());
}

TEST(WriterRefusals, LanguageTagsTheNTriplesFormsCannotWrite) {
  const std::vector<std::string> vars = {"v"};
  // The tags break the N-Triples grammar in different ways: a character outside letters, digits
  // and hyphens, an empty tag or subtag, or a digit in the first subtag. Written as they stand, a
  // space or ">" would end the tag early and let the rest be read as further syntax.
  for (const std::string_view bad : {"en us", "en\"", "", "-en", "en-", "en--x", "en\n", "1en", "en>"}) {
    SCOPED_TRACE(bad);
    const std::vector<Solution> rows = {Solution{{"v", tagged("x", std::string(bad))}}};
    auto tsv = write_select_results(vars, rows, ResultFormat::Tsv);
    ASSERT_FALSE(tsv);
    EXPECT_EQ(tsv.error().kind, ResultWriteErrorKind::LanguageTag);
    // The error carries the tag itself, so callers need not pick it out of the message.
    EXPECT_EQ(tsv.error().tag, bad);
    // JSON and CSV carry it safely.
    EXPECT_TRUE(write_select_results(vars, rows, ResultFormat::Json));
    EXPECT_TRUE(write_select_results(vars, rows, ResultFormat::Csv));
  }
  const std::vector<Solution> rows = {Solution{{"v", tagged("x", "en us")}}};
  EXPECT_EQ(write_select_results(vars, rows, ResultFormat::Tsv).error().to_string(),
            "cannot write results: language tag \"en us\" is not well-formed and cannot be written "
            "in N-Triples form (row 0, variable ?v)");
  // Digits are allowed after the first hyphen, which is why "x-private1" passes while "1en" above
  // does not. Case is kept: "EN" is written as given.
  for (const std::string_view good : {"en", "en-GB", "zh-Hant-TW", "x-private1", "EN"}) {
    EXPECT_EQ(nt(tagged("x", std::string(good))), "\"x\"@" + std::string(good));
  }
}

// ---------------------------------------------------------------------------------------------
// Turtle

std::string turtle(std::vector<GraphTriple> triples) {
  auto text = write_graph_turtle(triples);
  // A refusal is turned into text so that a test comparing strings shows the error message in its
  // failure, instead of dereferencing a result that holds no value.
  return text ? *text : "ERROR: " + text.error().to_string();
}

TEST(TurtleGraph, GroupingBySubjectAndPredicate) {
  auto s1 = iri_term("http://e/s1");
  auto s2 = iri_term("http://e/s2");
  auto p = iri_term("http://e/p");
  auto q = iri_term("http://e/q");
  auto o1 = iri_term("http://e/o1");
  auto o2 = iri_term("http://e/o2");
  auto o3 = iri_term("http://e/o3");
  // An empty graph gives an empty document, without even a line feed.
  EXPECT_EQ(turtle({}), "");
  EXPECT_EQ(turtle({{s1, p, o1}}), "<http://e/s1> <http://e/p> <http://e/o1> .\n");
  // Repeated subject and predicate are written once: o1 and o2 share p and are joined by a comma,
  // q opens a new indented line after the semicolon, and s2 starts its own block after a blank
  // line. The blank line stands only between blocks, not after the last.
  EXPECT_EQ(turtle({{s1, p, o1}, {s1, p, o2}, {s1, q, o3}, {s2, p, o1}}),
            "<http://e/s1> <http://e/p> <http://e/o1> , <http://e/o2> ;\n"
            "    <http://e/q> <http://e/o3> .\n"
            "\n"
            "<http://e/s2> <http://e/p> <http://e/o1> .\n");
  // Duplicates are kept; a predicate coming back joins its first group; subjects stay in order
  // of first appearance (not sorted).
  EXPECT_EQ(turtle({{s2, p, o1}, {s2, p, o1}, {s1, q, o1}, {s2, q, o2}, {s2, p, o3}}),
            "<http://e/s2> <http://e/p> <http://e/o1> , <http://e/o1> , <http://e/o3> ;\n"
            "    <http://e/q> <http://e/o2> .\n"
            "\n"
            "<http://e/s1> <http://e/q> <http://e/o1> .\n");
  // The rdf:type keyword is the full IRI; the keyword and the IRI are one predicate group.
  EXPECT_EQ(turtle({{s1, TermPattern(algebra::RdfType{}), o1},
                    {s1, iri_term("http://www.w3.org/1999/02/22-rdf-syntax-ns#type"), o2}}),
            "<http://e/s1> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> <http://e/o1> , <http://e/o2> .\n");
  // Odd subjects are written in their N-Triples form like any other term.
  EXPECT_EQ(turtle({{plain("lit"), p, o1}, {variable("v"), p, list({})}, {blank("a:b"), p, tagged("x", "en")}}),
            "\"lit\" <http://e/p> <http://e/o1> .\n\n?v <http://e/p> \"[]\" .\n\n"
            "_:a_3Ab <http://e/p> \"x\"@en .\n");
}

// The first triple is valid and has the same subject and predicate as the second, so the expected
// index 1 must count input triples from zero, not groups.
TEST(TurtleGraph, RefusalNamesTheTripleAndPosition) {
  auto text = write_graph_turtle(std::vector<GraphTriple>{
      {iri_term("http://e/s"), iri_term("http://e/p"), plain("ok")},
      {iri_term("http://e/s"), iri_term("http://e/p"), tagged("x", "e n")}});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().to_string(),
            "cannot write results: language tag \"e n\" is not well-formed and cannot be written in "
            "N-Triples form (triple 1, object)");
}


// ---------------------------------------------------------------------------------------------
// Random texts: whatever characters a value holds, the JSON document parses and gives every
// text back byte for byte (IRIs included, whose odd characters are escapes of the JSON string).

std::string random_text(std::mt19937& rng) {
  // Mixes characters with a meaning in JSON, XML or IRIs with code points at the edges of the
  // UTF-8 lengths: 0x7f is the last of one byte, 0x80 the first of two, 0x10000 the first of four
  // and 0x10ffff the highest there is.
  static const std::uint32_t kPicks[] = {'"', '\\', '/', '<', '>', '&', '{', '}', '|', '^', '`', ' ', ',',
                                         '\t', '\n', '\r', 0x01, 0x1f, 0x7f, 0x80, 0xff, 0x2028, 0xfeff,
                                         0xfffd, 0xfffe, 0x10000, 0x10ffff, 'a', 'Z', '9'};
  // Zero is included, so empty values, names and language tags turn up as well.
  std::uniform_int_distribution<int> length(0, 12);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kPicks) - 1);
  // Starts at 1, and the table has no 0 either, so a NUL is never produced.
  std::uniform_int_distribution<std::uint32_t> any(1, 0x10ffff);
  std::string out;
  for (int n = length(rng); n > 0; --n) {
    // About one character in four comes from the whole Unicode range and the rest from the table,
    // which keeps the awkward ones frequent in texts of at most 12 characters.
    std::uint32_t cp = rng() % 4 == 0 ? any(rng) : kPicks[pick(rng)];
    // Encoding a surrogate would give bytes that are not valid UTF-8, and the writer would refuse
    // the whole document.
    if (cp >= 0xd800 && cp <= 0xdfff) cp = 'x';  // no surrogate is a character
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      // Three bytes carry 4, 6 and 6 bits. For 0x2028: 0x2028 >> 12 is 2, giving 0xe2; the middle
      // six bits are 0, giving 0x80; the low six are 0x28, giving 0xa8.
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }
  return out;
}

TEST(ResultDocuments, RandomTextsComeBackFromJsonExactly) {
  // The fixed seed makes a failure repeatable with the same standard library; the distributions
  // may draw other values under a different one.
  std::mt19937 rng(29);
  const std::vector<std::string> vars = {"literal", "iri", "lang"};
  std::vector<Solution> rows;
  for (int i = 0; i < 3000; ++i) {
    // The language tags are random too and mostly malformed, which works only because the JSON
    // writer does not check them. The two arguments of tagged may be evaluated in either order, so
    // the checks below read the expected texts back from rows instead of drawing them again.
    rows.push_back(Solution{{"literal", plain(random_text(rng))},
                            {"iri", prefixed("p", random_text(rng))},
                            {"lang", tagged(random_text(rng), random_text(rng))}});
  }
  auto text = write_select_results(vars, rows, ResultFormat::Json);
  ASSERT_TRUE(text) << text.error().to_string();
  // The parser throws on malformed JSON, which fails the test, so reaching the next line already
  // shows that the document is well-formed.
  const auto doc = nlohmann::json::parse(*text);
  const auto& bindings = doc["results"]["bindings"];
  // Must stop the test on a mismatch, since the loop indexes bindings by row number.
  ASSERT_EQ(bindings.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& literal = std::get<algebra::PatternLiteral>(*rows[i].find("literal"));
    const auto& tagged_literal = std::get<algebra::PatternLiteral>(*rows[i].find("lang"));
    EXPECT_EQ(bindings[i]["literal"]["value"], literal.value);
    // The prefix is not expanded, so the expected value is the name as iri_ref_text joins it, with
    // "p:" in front of the random part.
    EXPECT_EQ(bindings[i]["iri"]["value"], iri_ref_text(std::get<algebra::IriRef>(*rows[i].find("iri"))));
    EXPECT_EQ(bindings[i]["lang"]["value"], tagged_literal.value);
    // A tag that came out empty must still be written as an empty xml:lang member, not left out.
    EXPECT_EQ(bindings[i]["lang"]["xml:lang"], *tagged_literal.lang);
  }
  // The IRI values hold no raw character that an IRI may not hold.
  for (std::size_t at = text->find(R"("type":"uri","value":")"); at != std::string::npos;
       at = text->find(R"("type":"uri","value":")", at + 1)) {
    // 22 is the length of the searched pattern, so start is the first byte of the value; change
    // both together. The pattern cannot match inside a text, where each quote has a backslash
    // before it.
    const std::size_t start = at + 22;
    for (std::size_t i = start; (*text)[i] != '"'; ++i) {
      if ((*text)[i] == '\\') {
        ++i;  // the escaped character
        continue;
      }
      // Where char is signed, bytes from 0x80 up would be negative and wrongly count as being at
      // or below the space.
      const auto c = static_cast<unsigned char>((*text)[i]);
      // The quote and backslash are missing from the list because the loop handles them first: a
      // bare quote ends the value and a backslash starts an escape.
      ASSERT_FALSE(c <= 0x20 || std::string_view("<>{}|^`").find(static_cast<char>(c)) != std::string_view::npos)
          << text->substr(start, 40);
    }
  }
}

}  // namespace
}  // namespace zinq::executor
