// The reader on cases the W3C suite does not reach: hostile XML (entity expansion, external
// entities), error texts and offsets, the sink stopping the read, labels of generated blank
// nodes, reading without a base, and the RDF/XML grammar where it keeps data that a simpler
// reading would lose.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <zinq/rdf_model/graph_isomorphism.hpp>
#include <zinq/rdf_ntriples/ntriples_reader.hpp>
#include <zinq/rdf_xml/rdf_xml_reader.hpp>

namespace {

using zinq::rdf_model::RdfTriple;
using zinq::rdf_xml::parse_rdf_xml;

// Binds rdf and ex and sets no xml:base, so documents built on it are read without a base unless
// the caller passes one. It has no XML declaration, which lets a test put a DOCTYPE in front of
// doc().
constexpr const char* kHead =
    "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#' xmlns:ex='http://ex.org/'>";

std::string doc(const std::string& body) { return std::string(kHead) + body + "</rdf:RDF>"; }

// Writes the triples in the order the reader gave them, one per line. Tests that compare this
// string therefore pin the order and the exact labels too, unlike those that compare with
// isomorphic().
std::string ntriples(const std::vector<RdfTriple>& triples) {
  std::string out;
  for (const RdfTriple& t : triples) out += zinq::rdf_model::to_ntriples(t) + "\n";
  return out;
}

// Documents and the graphs they state, compared up to blank-node renaming.
TEST(RdfXmlReader, GraphsOfSmallDocuments) {
  // The field what names the case in failure messages; expected is N-Triples, parsed before the
  // comparison, so its line order does not matter.
  struct Case {
    const char* what;
    std::string document;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"an empty document", "", ""},
      {"a document of a declaration, a comment and white space",
       "<?xml version='1.0'?>\n<!-- nothing here -->\n  ", ""},
      {"an empty document element", "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'/>", ""},
      {"an empty property element is the empty literal",
       doc("<rdf:Description rdf:about='http://s/'><ex:p/><ex:q></ex:q></rdf:Description>"),
       "<http://s/> <http://ex.org/p> \"\" .\n<http://s/> <http://ex.org/q> \"\" .\n"},
      {"property attributes beside rdf:resource describe the resource",
       doc("<rdf:Description rdf:about='http://s/'><ex:p rdf:resource='http://o/' ex:a='1'/></rdf:Description>"),
       "<http://s/> <http://ex.org/p> <http://o/> .\n<http://o/> <http://ex.org/a> \"1\" .\n"},
      {"rdf:ID on a property element reifies the statement",
       "<rdf:RDF xml:base='http://b/d' xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#' "
       "xmlns:ex='http://ex.org/'><rdf:Description rdf:about='http://s/'><ex:p rdf:ID='r'>v</ex:p>"
       "</rdf:Description></rdf:RDF>",
       "<http://s/> <http://ex.org/p> \"v\" .\n"
       "<http://b/d#r> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> "
       "<http://www.w3.org/1999/02/22-rdf-syntax-ns#Statement> .\n"
       "<http://b/d#r> <http://www.w3.org/1999/02/22-rdf-syntax-ns#subject> <http://s/> .\n"
       "<http://b/d#r> <http://www.w3.org/1999/02/22-rdf-syntax-ns#predicate> <http://ex.org/p> .\n"
       "<http://b/d#r> <http://www.w3.org/1999/02/22-rdf-syntax-ns#object> \"v\" .\n"},
      {"a prefix redeclared on a sibling does not leak into later attributes",
       doc("<rdf:Description rdf:about='http://s/' xmlns:a='http://one/' a:p='1'/>"
           "<rdf:Description rdf:about='http://t/' xmlns:a='http://two/' a:p='2'/>"
           "<rdf:Description rdf:about='http://u/' xmlns:a='http://one/' a:p='3'/>"),
       "<http://s/> <http://one/p> \"1\" .\n<http://t/> <http://two/p> \"2\" .\n<http://u/> <http://one/p> \"3\" .\n"},
      {"the RDF namespace under another prefix",
       "<r:RDF xmlns:r='http://www.w3.org/1999/02/22-rdf-syntax-ns#' xmlns:ex='http://ex.org/'>"
       "<r:Description r:about='http://s/' ex:p='v'/></r:RDF>",
       "<http://s/> <http://ex.org/p> \"v\" .\n"},
      {"xml:lang=\"\" takes the language away",
       doc("<rdf:Description rdf:about='http://s/' xml:lang='en'><ex:p xml:lang=''>v</ex:p><ex:q>w</ex:q>"
           "</rdf:Description>"),
       "<http://s/> <http://ex.org/p> \"v\" .\n<http://s/> <http://ex.org/q> \"w\"@en .\n"},
      {"xml:base resolves by RFC 3986, dot segments and all",
       "<rdf:RDF xml:base='http://h/a/b/c' xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#' "
       "xmlns:ex='http://ex.org/'><rdf:Description rdf:about='../x'><ex:p rdf:resource='tag:y'/>"
       "<ex:q rdf:resource='/z?q'/></rdf:Description></rdf:RDF>",
       "<http://h/a/x> <http://ex.org/p> <tag:y> .\n<http://h/a/x> <http://ex.org/q> <http://h/z?q> .\n"},
      {"references and CDATA in text",
       doc("<rdf:Description rdf:about='http://s/'><ex:p>A &amp; B caf&#233; <![CDATA[a<b]]></ex:p>"
           "</rdf:Description>"),
       "<http://s/> <http://ex.org/p> \"A & B caf\xC3\xA9 a<b\" .\n"},
  };
  for (const Case& c : cases) {
    auto got = parse_rdf_xml(c.document);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful read. ASSERT leaves the whole test at the first refused document, because
    // dereferencing got below needs a value.
    ASSERT_TRUE(got) << c.what << ": " << got.error().detail;
    auto expected = zinq::rdf_ntriples::parse_ntriples(c.expected);
    ASSERT_TRUE(expected) << c.what;
    EXPECT_TRUE(zinq::rdf_model::isomorphic(*got, *expected)) << c.what << "; got:\n" << ntriples(*got);
  }
}

TEST(RdfXmlReader, WithoutBaseRelativeReferencesStayAsWritten) {
  // The first element checks that rdf:about and rdf:type keep 'x' and 'T' unresolved; the second
  // must add nothing to the output.
  auto got = parse_rdf_xml(doc("<rdf:Description rdf:about='x' rdf:type='T'/><rdf:Description rdf:ID='i'/>"));
  ASSERT_TRUE(got) << got.error().detail;
  EXPECT_EQ(ntriples(*got),
            "<x> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> <T> .\n");
  // rdf:ID alone states no triple; with a property it names "#i".
  auto id = parse_rdf_xml(doc("<rdf:Description rdf:ID='i' ex:p='v'/>"));
  ASSERT_TRUE(id);
  EXPECT_EQ(ntriples(*id), "<#i> <http://ex.org/p> \"v\" .\n");
}

TEST(RdfXmlReader, GeneratedLabelsNeverMeetDocumentLabels) {
  // The two nodeIDs are near misses of the generated label '-rdfxml0', one the same but for the
  // leading hyphen and one with an underscore there. The inner rdf:Description has no name of its
  // own and so needs a generated label. A hyphen cannot start an XML name, which is what keeps the
  // two sets of labels apart.
  auto got = parse_rdf_xml(doc("<rdf:Description rdf:nodeID='rdfxml0'><ex:p><rdf:Description/></ex:p>"
                               "</rdf:Description><rdf:Description rdf:nodeID='_rdfxml0' ex:q='v'/>"));
  ASSERT_TRUE(got) << got.error().detail;
  // The size must be settled before the indexing below. Triple 0 links the outer node to the
  // unnamed one, triple 1 carries ex:q; std::get throws, and so fails the test, if either term is
  // not a blank node.
  ASSERT_EQ(got->size(), 2u);
  const auto& generated = std::get<zinq::rdf_model::BlankNode>((*got)[0].object).label;
  EXPECT_EQ(generated, "-rdfxml0");
  EXPECT_NE(generated, std::get<zinq::rdf_model::BlankNode>((*got)[1].subject).label);
  // A document cannot write such a label itself.
  EXPECT_FALSE(parse_rdf_xml(doc("<rdf:Description rdf:nodeID='-rdfxml0' ex:q='v'/>")));
}

// Error texts: "RDF/XML: {message} (at byte {offset})".
TEST(RdfXmlReader, ErrorsNameTheFaultAndTheByte) {
  // The field message is the start of the expected text, without the "RDF/XML: " in front and the
  // offset behind.
  struct Case {
    std::string document;
    std::string message;
  };
  // Faults found by the XML library are pinned only as far as "XML parse error: ", so its own
  // wording may vary; faults the reader finds itself are pinned by their full message. The
  // parseType row shows that the value is case-sensitive: 'literal' is refused, while
  // XmlLiteralIsCanonical reads 'Literal'.
  const std::vector<Case> cases = {
      {"<ex:a></ex:a>", "unbound namespace prefix: ex"},
      {"hello", "XML parse error: "},
      {"<!-- c --> hello", "XML parse error: "},
      {"<!DOCTYPE r [<!M x>]>\n", "XML parse error: "},
      {"<a xmlns='http://ex.org/'></b>", "XML parse error: "},
      {doc("<rdf:Description rdf:about='http://s/'><ex:p rdf:parseType='literal'/></rdf:Description>"),
       "unsupported parseType: literal"},
      {doc("<rdf:Description rdf:about='http://s/'><ex:p rdf:resource='a b'/></rdf:Description>"),
       "IRI <a b> holds a character that IRIs do not admit"},
      {doc("<rdf:Description rdf:about='http://s/' rdf:nodeID='n'/>"),
       "a node element takes only one of rdf:about, rdf:ID and rdf:nodeID"},
      {"<x>text</x>", "element <x> has no namespace"},
  };
  for (const Case& c : cases) {
    auto got = parse_rdf_xml(c.document);
    ASSERT_FALSE(got) << c.document;
    // Checked in two parts because library text may stand between the message and the offset. The
    // byte number itself is not compared, only that one is announced.
    EXPECT_TRUE(got.error().detail.starts_with("RDF/XML: " + c.message)) << got.error().detail;
    EXPECT_NE(got.error().detail.find(" (at byte "), std::string::npos) << got.error().detail;
  }
}

// Nested entity definitions that expand to gigabytes: refused, quickly and without the memory.
// A broken internal subset before the root element is an error however the bytes arrive: the
// part of the document pulled so far must not pass for an empty document.
TEST(RdfXmlReader, BrokenDtdIsAnErrorInAnyPieces) {
  // The z after the closing quote of b's value makes that declaration malformed, before the root
  // element has begun. This local string hides the doc() helper within the test.
  const std::string doc =
      "<!DOCTYPE r [<!ENTITY a \"x\"><!ENTITY b \"&a;&a;\"z>]>\n"
      "<ex:T xmlns:ex=\"http://ex.org/\" "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" "
      "rdf:about=\"&#233;\"><ex:p>&b;&lt;</ex:p></ex:T>\n";
  // Piece sizes from 1 to 16 bytes move the cuts across the DOCTYPE, so the fault arrives at
  // differing points of a piece.
  for (std::size_t piece = 1; piece <= 16; ++piece) {
    zinq::rdf_model::ChunkedSource source(doc, piece);
    // The sink accepts whatever comes, so a failed read cannot be the consumer's doing. Only
    // failure is asked for, not a particular message.
    auto read = zinq::rdf_xml::read_rdf_xml(source, [](const auto&) { return true; });
    EXPECT_FALSE(read.has_value()) << "pieces of " << piece;
  }
}

TEST(RdfXmlReader, RefusesBillionLaughs) {
  // Level l0 is the 2 bytes 'ha' and each later level holds ten references to the one below: l1
  // stands for 20 bytes, l2 for 200, and l10 for 2 times 10 to the 10th, about 20 GB, from a
  // document of well under 2 KB.
  std::string dtd = "<!DOCTYPE r [<!ENTITY l0 'ha'>";
  for (int i = 1; i <= 10; ++i) {
    dtd += "<!ENTITY l" + std::to_string(i) + " '";
    for (int j = 0; j < 10; ++j) dtd += "&l" + std::to_string(i - 1) + ";";
    dtd += "'>";
  }
  dtd += "]>";
  const std::string document =
      dtd + doc("<rdf:Description rdf:about='http://s/'><ex:p>&l10;</ex:p></rdf:Description>");
  auto got = parse_rdf_xml(document);
  ASSERT_FALSE(got);
  // The prefix pinned here is that of an XML parse error, not the declared-entity message that
  // RefusesEverythingEntitiesWouldBuild pins for documents with a single declaration.
  EXPECT_TRUE(got.error().detail.starts_with("RDF/XML: XML parse error: ")) << got.error().detail;
}

// Entities are never expanded, and what one would have built is never passed on as data: a
// declaration in the internal subset, a reference in an attribute value (which would otherwise
// come out expanded, or empty past the XML library's own guard) and a reference in element text
// (which would otherwise vanish) each refuse the document with a clear error.
TEST(RdfXmlReader, RefusesEverythingEntitiesWouldBuild) {
  struct Case {
    const char* what;
    std::string document;
    std::string message;
  };
  // Names an external subset that is not read. XML does not count an undeclared entity as a
  // well-formedness error in such a document, since the declaration might stand in that subset, so
  // these rows check that the reference is still refused and not dropped in silence.
  const std::string external = "<!DOCTYPE rdf:RDF SYSTEM 'rdf.dtd'>";
  // 1.2 MB that would expand to some 50 MB of literal text: refused at its declaration.
  std::string amplified;
  // One element is 78 bytes long and holds ten references; at 4000 characters for e it would grow
  // to over 40,000.
  while (amplified.size() < 1200000) {
    amplified += "<rdf:Description rdf:about='http://s/' ex:p='&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;'/>";
  }
  // The right side is built in full before the assignment, so doc() still wraps the bare elements,
  // and the DOCTYPE lands in front of the root element as XML requires.
  amplified = "<!DOCTYPE rdf:RDF [<!ENTITY e '" + std::string(4000, 'x') + "'>]>" + doc(amplified);
  // The message names the entity, so the rows also check that the right name is reported: p for a
  // parameter entity, secret for one with a system identifier.
  const std::vector<Case> cases = {
      {"an entity used in rdf:about",
       "<!DOCTYPE rdf:RDF [<!ENTITY e 'hello'>]>" +
           doc("<rdf:Description rdf:about='http://s/&e;' ex:p='v'/>"),
       "the document type declaration declares the entity e and entities are not expanded"},
      {"an entity declared and never used",
       "<!DOCTYPE rdf:RDF [<!ENTITY e 'hello'>]>" + doc("<rdf:Description rdf:about='http://s/' ex:p='v'/>"),
       "the document type declaration declares the entity e and entities are not expanded"},
      {"a thousandfold expansion", amplified,
       "the document type declaration declares the entity e and entities are not expanded"},
      {"a parameter entity",
       "<!DOCTYPE rdf:RDF [<!ENTITY % p 'x'>]>" + doc("<rdf:Description rdf:about='http://s/' ex:p='v'/>"),
       "the document type declaration declares the entity p and entities are not expanded"},
      {"an external entity",
       "<!DOCTYPE r [<!ENTITY secret SYSTEM 'file:///etc/hostname'>]>" +
           doc("<rdf:Description rdf:about='http://s/'><ex:p>[&secret;]</ex:p></rdf:Description>"),
       "the document type declaration declares the entity secret and entities are not expanded"},
      // Undeclared ones the XML library refuses itself.
      {"an undeclared entity in an attribute, external subset not read",
       external + doc("<rdf:Description rdf:about='http://s/&e;' ex:p='v'/>"),
       "XML parse error: Entity 'e' not defined"},
      {"an undeclared entity in a property attribute, external subset not read",
       external + doc("<rdf:Description rdf:about='http://s/' ex:p='a&e;b'/>"),
       "XML parse error: Entity 'e' not defined"},
      {"an undeclared entity in text, external subset not read",
       external + doc("<rdf:Description rdf:about='http://s/'><ex:p>a&e;b</ex:p></rdf:Description>"),
       "XML parse error: Entity 'e' not defined"},
      {"an undeclared parameter entity", "<!DOCTYPE rdf:RDF [%p;]>" + doc(""),
       "XML parse error: PEReference: %p; not found"},
  };
  for (const Case& c : cases) {
    // One byte at a time, uneven pieces of seven, and the whole document at once must all end in
    // the same message, so the refusal may not depend on where a piece ends.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, c.document.size()}) {
      zinq::rdf_model::ChunkedSource source(c.document, piece);
      std::vector<RdfTriple> seen;
      // The sink keeps the triples only so that a wrongly accepted document can be printed in the
      // assertion below; it does not stop the read.
      auto got = zinq::rdf_xml::read_rdf_xml(source, [&](const RdfTriple& t) {
        seen.push_back(t);
        return true;
      });
      ASSERT_FALSE(got) << c.what << ": read as\n" << ntriples(seen);
      EXPECT_TRUE(got.error().detail.starts_with("RDF/XML: " + c.message))
          << c.what << ": " << got.error().detail;
    }
  }
  // The five predefined entities and character references are no entities of the document.
  auto plain = parse_rdf_xml(doc("<rdf:Description rdf:about='http://s/?a=1&amp;b=&#50;' ex:p='&lt;&#x41;'/>"));
  ASSERT_TRUE(plain) << plain.error().detail;
  // &amp; gives & and &#50; gives 2 in the IRI, &lt; and &#x41; give <A in the literal. A refusal
  // that caught all references alike would fail here.
  EXPECT_EQ(ntriples(*plain), "<http://s/?a=1&b=2> <http://ex.org/p> \"<A\" .\n");
}

// An element or attribute name whose prefix no declaration binds is named in the reader's own
// words, at the tag.
TEST(RdfXmlReader, NamesAnUnboundPrefix) {
  // The prefix is unbound on a property element, on a node element, and on an attribute of a
  // document element that stands without rdf:RDF.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {doc("<rdf:Description rdf:about='http://s/'><zz:p>v</zz:p></rdf:Description>"), "zz"},
      {doc("<yy:Thing rdf:about='http://s/'/>"), "yy"},
      {"<rdf:Description xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#' "
       "rdf:about='http://s/' q:p='v'/>",
       "q"},
  };
  for (const auto& [document, prefix] : cases) {
    auto got = parse_rdf_xml(document);
    ASSERT_FALSE(got) << document;
    // The offset text is part of the compared prefix, so the name must end right after the
    // namespace prefix: "zz", not "zz:p".
    EXPECT_TRUE(got.error().detail.starts_with("RDF/XML: unbound namespace prefix: " + prefix + " (at byte "))
        << got.error().detail;
  }
}

// Under ctest each test runs in a process of its own, so this is the XML library's first use,
// from several threads at once.
TEST(RdfXmlReader, FirstUseFromSeveralThreads) {
  const std::string document = doc("<rdf:Description rdf:about='http://s/' ex:p='v'/>");
  // Sized before the threads start and not resized after, since each thread holds a reference to
  // its own slot. Separate slots need no lock, and the document is only read.
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (std::string& out : results) {
    threads.emplace_back([&out, &document] {
      auto got = parse_rdf_xml(document);
      // An error text goes into the slot in place of the triples, so the comparison on the main
      // thread shows what went wrong.
      out = got ? ntriples(*got) : got.error().detail;
    });
  }
  // Joining comes before the results are read, as it makes the threads' writes visible here;
  // destroying a thread that is still joinable would end the process.
  for (std::thread& t : threads) t.join();
  for (const std::string& out : results) EXPECT_EQ(out, "<http://s/> <http://ex.org/p> \"v\" .\n");
}

TEST(RdfXmlReader, SinkStopsTheRead) {
  const std::string document = doc("<rdf:Description rdf:about='http://s/' ex:a='1' ex:b='2'/>");
  zinq::rdf_model::StringSource source(document);
  int seen = 0;
  // The first triple raises seen to 1, and 1 < 1 is false, so the sink declines at once. The
  // document states two triples, so a seen of 2 would mean the reader went on after being told to
  // stop.
  auto got = zinq::rdf_xml::read_rdf_xml(source, [&](const RdfTriple&) { return ++seen < 1; });
  ASSERT_FALSE(got);
  EXPECT_EQ(seen, 1);
  // A stopped read is reported as an error, and this marker text is how a caller can tell it from
  // a faulty document.
  EXPECT_NE(got.error().detail.find(zinq::rdf_model::kStoppedByConsumer), std::string::npos);
}

TEST(RdfXmlReader, XmlLiteralIsCanonical) {
  auto got = parse_rdf_xml(doc(
      "<rdf:Description rdf:about='http://s/'><ex:p rdf:parseType='Literal'>a <ex:b z='1' c=\"x&amp;&quot;\"/> &lt;d"
      "</ex:p></rdf:Description>"));
  ASSERT_TRUE(got) << got.error().detail;
  ASSERT_EQ(got->size(), 1u);
  const auto& literal = std::get<zinq::rdf_model::TypedLiteral>((*got)[0].object);
  // Canonical form sorts the attributes (c before z), quotes them with double quotes and writes
  // the empty element as a start and end tag. The ex declaration is added to ex:b because the
  // literal must stand without its surroundings; rdf is also in scope but unused inside, so it is
  // left out. &amp;, &quot; and &lt; stay escaped.
  EXPECT_EQ(literal.value, "a <ex:b xmlns:ex=\"http://ex.org/\" c=\"x&amp;&quot;\" z=\"1\"></ex:b> &lt;d");
  EXPECT_EQ(literal.datatype, "http://www.w3.org/1999/02/22-rdf-syntax-ns#XMLLiteral");
}

}  // namespace
