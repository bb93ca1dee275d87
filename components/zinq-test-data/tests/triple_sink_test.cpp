/*
 * Drives two sinks that share one statement interface: one writes N-Triples text lines through a
 * byte writer, the other collects encoded quads and a dictionary of IRIs. Opening a section states
 * the subject's class and makes that subject current, so later properties and types need no
 * subject argument. Sections nest, and closing one makes the enclosing subject current again.
 * Whole triples need no open section, while properties and types do. The tests compare exact
 * output, so a change in statement order or spelling shows up here.
 */
#include <zinq/test_data/quad_sink.hpp>
#include <zinq/test_data/triple_sink.hpp>

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include <zinq/blockstore/term_id.hpp>

namespace zinq::test_data {
namespace {

namespace bs = zinq::blockstore;

const std::string kUb(kUnivBenchNamespace);

// Every operation of the sink, in one short run, with the exact lines it writes.
TEST(NTriplesSink, WritesOneExactLinePerStatement) {
  std::string out;
  StringWriter writer(out);
  NTriplesSink sink(writer);
  sink.end_section();  // nothing open: no effect
  // The last argument says whether the object is an IRI: true gives `<...>` in the output, false
  // gives a quoted literal. No section is open here, because add_triple carries its own subject.
  ASSERT_TRUE(sink.add_triple(kUb + "Chair", std::string(kRdfsSubClassOf), kUb + "Professor", true));
  ASSERT_TRUE(sink.begin_section(LubmClass::FullProfessor, "http://www.University0.edu/Department0/FullProfessor3"));
  ASSERT_TRUE(sink.add_property(LubmProperty::name, "FullProfessor3", false));
  ASSERT_TRUE(sink.add_property(LubmProperty::worksFor, "http://www.University0.edu/Department0", true));
  ASSERT_TRUE(sink.add_type(LubmClass::Chair));
  ASSERT_TRUE(sink.begin_section(LubmClass::Publication, "http://p/1"));  // nested
  ASSERT_TRUE(sink.add_property(LubmProperty::telephone, "0000000003", false));
  sink.end_section();
  ASSERT_TRUE(sink.add_property(LubmProperty::emailAddress, "FullProfessor3@www.University0.edu", false));
  sink.end_section();
  // One close more than there are open sections; the depth must stay at 0 rather than wrap below
  // it.
  sink.end_section();
  EXPECT_EQ(sink.open_sections(), 0U);
  const std::string p = "<http://www.University0.edu/Department0/FullProfessor3> ";
  const std::string type = "<http://www.w3.org/1999/02/22-rdf-syntax-ns#type> ";
  EXPECT_EQ(out,
            "<" + kUb + "Chair> <http://www.w3.org/2000/01/rdf-schema#subClassOf> <" + kUb + "Professor> .\n" +
            p + type + "<" + kUb + "FullProfessor> .\n" +
            p + "<" + kUb + "name> \"FullProfessor3\" .\n" +
            p + "<" + kUb + "worksFor> <http://www.University0.edu/Department0> .\n" +
            p + type + "<" + kUb + "Chair> .\n" +
            "<http://p/1> " + type + "<" + kUb + "Publication> .\n" +
            "<http://p/1> <" + kUb + "telephone> \"0000000003\" .\n" +
            p + "<" + kUb + "emailAddress> \"FullProfessor3@www.University0.edu\" .\n");
  // Both begin_section calls count, since each writes a type statement: 1 triple, 2 section
  // openings, 4 properties and 1 added type make 8.
  EXPECT_EQ(sink.count(), 8U);
}

// EXPECT_DEATH runs its statement in a child process, so the sink in this process survives the
// first check and can be used for the second.
TEST(TripleSinkDeathTest, PropertyOrTypeOutsideASectionStopsTheProcess) {
  std::string out;
  StringWriter writer(out);
  NTriplesSink ntriples(writer);
  EXPECT_DEATH((void)ntriples.add_property(LubmProperty::name, "x", false),
               "add_property called outside a section");
  EXPECT_DEATH((void)ntriples.add_type(LubmClass::Chair), "add_type called outside a section");
  QuadSink quads;
  EXPECT_DEATH((void)quads.add_property(LubmProperty::name, "x", false),
               "add_property called outside a section");
  EXPECT_DEATH((void)quads.add_type(LubmClass::Chair), "add_type called outside a section");
}

// A writer that takes `budget` writes and fails on the next.
class FailingWriter final : public ByteWriter {
 public:
  explicit FailingWriter(int budget) : budget_(budget) {}
  std::expected<void, WriteError> write(std::string_view bytes) override {
    // The budget is tested before it is lowered: with 1, the first call sees 1 and passes, the
    // second sees 0 and fails. A failed call appends nothing, so `out` holds only accepted bytes.
    if (budget_-- <= 0) return std::unexpected(WriteError{28, "write sink"});
    out.append(bytes);
    return {};
  }
  std::string out;

 private:
  int budget_;
};

TEST(NTriplesSink, FailedWriteIsReturnedAndNotCounted) {
  // A budget of 1 covers the section's type statement only if the sink hands over the whole line
  // in a single write; splitting a line into several writes would make begin_section fail here.
  FailingWriter writer(1);
  NTriplesSink sink(writer);
  ASSERT_TRUE(sink.begin_section(LubmClass::Course, "http://c/0"));
  const auto failed = sink.add_property(LubmProperty::name, "Course0", false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "write sink: No space left on device");
  // Only the type statement counts; the rejected name leaves the count as it was.
  EXPECT_EQ(sink.count(), 1U);
  EXPECT_EQ(writer.out, "<http://c/0> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> <" + kUb + "Course> .\n");
}

TEST(QuadSink, InternsEachIriOnceAndKeepsLiteralsAsText) {
  QuadSink sink = new_quad_sink();
  const std::string s = "http://www.University0.edu/Department0/Lecturer1";
  const std::string dept = "http://www.University0.edu/Department0";
  ASSERT_TRUE(sink.begin_section(LubmClass::Lecturer, s));
  ASSERT_TRUE(sink.add_property(LubmProperty::worksFor, dept, true));
  ASSERT_TRUE(sink.add_property(LubmProperty::memberOf, dept, true));
  ASSERT_TRUE(sink.add_property(LubmProperty::name, "Lecturer1", false));
  // The flag alone decides the encoding, so the same spelling that was an id under worksFor must
  // be stored as text here.
  ASSERT_TRUE(sink.add_property(LubmProperty::name, dept, false));  // a literal spelled like an IRI
  sink.end_section();
  ASSERT_TRUE(sink.add_triple(dept, std::string(lubm_iri(LubmProperty::hasAlumnus)), s, true));
  ASSERT_EQ(sink.count(), 6U);
  ASSERT_EQ(sink.quads().size(), 6U);

  const bs::TermId graph = bs::iri_id128("urn:zinq:test:lubm");
  for (const auto& q : sink.quads()) EXPECT_EQ(q.graph, graph);
  EXPECT_EQ(sink.graph_iri(), "urn:zinq:test:lubm");
  EXPECT_EQ(sink.quads()[0].subject, bs::iri_id128(s));
  EXPECT_EQ(sink.quads()[0].predicate, bs::iri_id128(kRdfType));
  EXPECT_EQ(sink.quads()[0].object, bs::EncodedObject::id(bs::iri_id128(lubm_iri(LubmClass::Lecturer))));
  // Quads 1 and 2 are worksFor and memberOf, both pointing at the department, so their objects
  // must be the same id.
  EXPECT_EQ(sink.quads()[1].object, sink.quads()[2].object);
  EXPECT_EQ(sink.quads()[3].object, bs::EncodedObject::text("Lecturer1"));
  EXPECT_EQ(sink.quads()[4].object, bs::EncodedObject::text(dept));
  EXPECT_EQ(sink.quads()[5].subject, bs::iri_id128(dept));
  EXPECT_EQ(sink.quads()[5].object, bs::EncodedObject::id(bs::iri_id128(s)));

  // Exactly the IRIs named: subject, department, graph, rdf:type, the class, three properties.
  std::unordered_set<std::string> texts;
  // Each key must be the hash of its own text, so an id found in a quad leads back to the right
  // IRI.
  for (const auto& [id, iri] : sink.dictionary().iris()) {
    EXPECT_EQ(bs::iri_id128(iri.text()), id);
    texts.insert(std::string(iri.text()));
  }
  const std::unordered_set<std::string> expected = {
      s, dept, "urn:zinq:test:lubm", std::string(kRdfType), std::string(lubm_iri(LubmClass::Lecturer)),
      std::string(lubm_iri(LubmProperty::worksFor)), std::string(lubm_iri(LubmProperty::memberOf)),
      std::string(lubm_iri(LubmProperty::name)), std::string(lubm_iri(LubmProperty::hasAlumnus))};
  // Equality also rules out extras: the literal "Lecturer1" must not appear, while the department
  // is there because it was also used as an IRI.
  EXPECT_EQ(texts, expected);
}

}  // namespace
}  // namespace zinq::test_data
