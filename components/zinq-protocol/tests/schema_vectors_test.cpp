// The published byte forms of the shape schema and the ontology registry, byte for byte, and
// the ontology records' reading rules: IRI fields parsed, optional keys absent or null, unknown
// keys skipped, kinds matched case and all.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cbor_build.hpp"
#include "test_util.hpp"
#include "zinq/protocol/records/shacl.hpp"
#include "zinq/protocol/records/workspace.hpp"

namespace zinq::protocol::schema_vectors_test {
namespace {

using namespace test;

// Unwraps the parse without a check, so it is for well-formed IRIs only; rows that test bad ones
// pass them as plain text.
iri::Iri iri_of(std::string_view text) { return iri::Iri::parse(text).value(); }

// Builds a map as raw bytes for the reading tests. Entries go in as listed, repeats included,
// which the row with two `iri` keys relies on.
std::vector<std::uint8_t> fields(std::initializer_list<std::pair<std::string_view, Item>> entries) {
  return map(entries).bytes;
}

// Gives a decoded value as its diagnostic text and a refusal as its message, so one expected
// string per row covers both. Semantic errors are reduced to the bare message; the others keep
// their full text.
template <class T>
std::string read_as(const std::vector<std::uint8_t>& bytes) {
  auto r = decode<T>(bytes);
  if (r) return diagnostic_text(*r);
  return r.error().kind == RecordError::Kind::Semantic ? r.error().message : r.error().to_string();
}

TEST(SchemaVectors, ShapeFormsByteForByte) {
  // The base for the float checks and the key count, with only `id` and `path` set. order_bytes
  // works on a copy, so `half` itself never gets an order.
  PropertyShape half;
  half.id = iri_of("urn:ex:p");
  half.path = ShaclPath{ShaclPath::Predicate{iri_of("urn:ex:q")}};
  // Encodes the shape with the given order and returns just the bytes of that number as hex, so
  // the checks below don't depend on the rest of the record.
  const auto order_bytes = [&](double order) {
    PropertyShape shape = half;
    shape.order = order;
    auto all = encode(shape);
    // The bytes after the "order" key: the float's head and its value.
    const std::vector<std::uint8_t> key = {0x65, 'o', 'r', 'd', 'e', 'r'};
    // The key is searched together with its head byte 0x65 (a text of five bytes), so the match
    // ends exactly where the value begins.
    auto pos = std::search(all.begin(), all.end(), key.begin(), key.end());
    EXPECT_NE(pos, all.end());
    auto start = pos + static_cast<std::ptrdiff_t>(key.size());
    auto rest = static_cast<std::size_t>(all.end() - start);
    // The first byte tells the width: F9 is a half float of 1 + 2 bytes, FA a single of 1 + 4, FB
    // a double of 1 + 8. Anything else counts as one byte, so a null would come back as f6 and
    // fail the comparison.
    const std::size_t width = *start == 0xF9 ? 3 : *start == 0xFA ? 5 : *start == 0xFB ? 9 : 1;
    EXPECT_LE(width, rest);
    return to_hex(std::vector<std::uint8_t>(start, start + static_cast<std::ptrdiff_t>(width)));
  };
  struct Row {
    std::vector<std::uint8_t> written;
    std::string expected;
  };
  // An empty schema still writes its three keys, with two empty maps (a0) and an empty list (80).
  // The count 1 fits in the head byte, while 300 is 0x012c and needs 19 012c. Absent pattern flags
  // are written as null (f6).
  const std::vector<Row> rows = {
      {encode(Schema{}),
       "a3 6b 6e6f64655f736861706573 a0 6f 70726f70657274795f736861706573 a0 "
       "6d 6964656e746974795f6b657973 80"},
      {encode(Severity::Violation), "69 56696f6c6174696f6e"},
      {encode(Component{Component::MinCount{1}}), "a1 68 4d696e436f756e74 01"},
      {encode(Component{Component::MinCount{300}}), "a1 68 4d696e436f756e74 19012c"},
      {encode(Component{PatternConstraint{"^a", std::nullopt}}),
       "a1 67 5061747465726e a2 67 7061747465726e 62 5e61 65 666c616773 f6"},
      {encode(ShaclNodeKind::IriOrLiteral), "6c 4972694f724c69746572616c"},
  };
  // The expected text passes through hex() and back, so its spaces and letter case play no part in
  // the comparison.
  for (const auto& row : rows) EXPECT_EQ(to_hex(row.written), to_hex(hex(row.expected)));
  // Each order takes the shortest float that holds it exactly. 0.5 and 2.5 fit a half; 100000 is
  // beyond the largest half, 65504, and takes a single; 1.1 has no exact single and needs the
  // double.
  EXPECT_EQ(order_bytes(0.5), "f93800");
  EXPECT_EQ(order_bytes(2.5), "f94100");
  EXPECT_EQ(order_bytes(100000.0), "fa47c35000");
  EXPECT_EQ(order_bytes(1.1), "fb3ff199999999999a");
  // A property shape always carries its eleven keys.
  EXPECT_EQ(encode(half)[0], 0xAB);
  // The empty schema reads back as itself.
  auto empty = decode<Schema>(encode(Schema{}));
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_EQ(*empty, Schema{});
}

TEST(SchemaVectors, RegistryFormsByteForByte) {
  EXPECT_EQ(to_hex(encode(OntologyRegistry{})), "a16a6f6e746f6c6f6769657380");
  // One byte for the map, 11 for the key "ontologies" with its head and one for the empty list
  // make 13.
  EXPECT_EQ(encode(OntologyRegistry{}).size(), 13u);
  OntologyClass a;
  a.iri = iri_of("urn:ex:A");
  const auto class_bytes = encode(a);
  // The 45 bytes are 1 for the map, 4 + 9 for `iri` and its value, 6 + 1 for `label` and null, 8 +
  // 1 for `comment` and null, and 14 + 1 for `super_classes` and the empty list.
  EXPECT_EQ(class_bytes.size(), 45u);
  EXPECT_EQ(to_hex(class_bytes),
            to_hex(hex("A4 63 69 72 69 68 75 72 6E 3A 65 78 3A 41 65 6C 61 62 65 6C F6 67 63 6F 6D "
                       "6D 65 6E 74 F6 6D 73 75 70 65 72 5F 63 6C 61 73 73 65 73 80")));
  EXPECT_EQ(to_hex(encode(OntologyPropertyKind::AnnotationProperty)),
            to_hex(hex("72 41 6E 6E 6F 74 61 74 69 6F 6E 50 72 6F 70 65 72 74 79")));
  auto back = decode<OntologyClass>(class_bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, a);
  // Every optional field is written, as null when absent.
  EXPECT_EQ(encode(Ontology{iri_of("urn:g")})[0], 0xA6);
  // Both heads are 0xA6, a map of six entries, although only the graph or the iri was given.
  EXPECT_EQ(encode(OntologyProperty{iri_of("urn:p")})[0], 0xA6);
}

TEST(SchemaVectors, RegistryReads) {
  struct Row {
    std::vector<std::uint8_t> input;
    std::string outcome;
  };
  // Shared by the first two rows: leaving out `label` and `comment` must read the same as sending
  // them as null.
  const std::string bare_class =
      "OntologyClass { iri: \"urn:ex:A\", label: None, comment: None, super_classes: [] }";
  // `super_classes` is required even when empty. The index in an IRI error can point past the end:
  // "A" has one character and fails at 1, where a colon might have followed, while "no iri" fails
  // at its space. The last row has its four values in field order and is refused all the same,
  // since this record is read from a map only.
  const std::vector<Row> class_rows = {
      {fields({{"iri", text("urn:ex:A")}, {"super_classes", array({})}}), bare_class},
      {fields({{"iri", text("urn:ex:A")}, {"label", null()}, {"comment", null()},
            {"super_classes", array({})}, {"extra", map({{"x", uint(1)}})}}),
       bare_class},
      {fields({{"iri", text("urn:ex:A")}}), "missing field `super_classes`"},
      {fields({{"iri", text("A")}, {"super_classes", array({})}}),
       "failed to parse as Iri: unexpected character or end of input at index 1"},
      {fields({{"iri", text("urn:ex:A")}, {"super_classes", array({text("no iri")})}}),
       "failed to parse as Iri: unexpected character or end of input at index 2"},
      {fields({{"iri", text("urn:ex:A")}, {"iri", text("urn:ex:B")}, {"super_classes", array({})}}),
       "duplicate field `iri`"},
      {array({text("urn:ex:A"), null(), null(), array({})}).bytes,
       "invalid type: sequence, expected map"},
  };
  for (const auto& row : class_rows) {
    EXPECT_EQ(read_as<OntologyClass>(row.input), row.outcome) << to_hex(row.input);
  }
  // `kind` has no fallback on reading: a missing one is refused, and so is `objectProperty`, which
  // differs from a valid name only in the case of its first letter.
  const std::vector<Row> property_rows = {
      {fields({{"iri", text("urn:ex:p")}, {"kind", text("ObjectProperty")}, {"note", text("x")}}),
       "OntologyProperty { iri: \"urn:ex:p\", kind: ObjectProperty, label: None, comment: None, "
       "domain: None, range: None }"},
      {fields({{"iri", text("urn:ex:p")}}), "missing field `kind`"},
      {fields({{"iri", text("urn:ex:p")}, {"kind", text("objectProperty")}}),
       "unknown variant `objectProperty`, expected one of `ObjectProperty`, `DatatypeProperty`, "
       "`AnnotationProperty`, `Property`"},
      {fields({{"iri", text("urn:ex:p")}, {"kind", text("Property")}, {"range", text("r")}}),
       "failed to parse as Iri: unexpected character or end of input at index 1"},
  };
  for (const auto& row : property_rows) {
    EXPECT_EQ(read_as<OntologyProperty>(row.input), row.outcome) << to_hex(row.input);
  }
  // Two inputs must give this text: a map with just the three keys `graph`, `classes` and
  // `properties`, and our own encoding, which has six keys with nulls for the absent fields.
  const std::string bare_ontology =
      "Ontology { graph: \"urn:g\", ontology_iri: None, prefix: None, namespace: None, "
      "classes: [], properties: [] }";
  const std::vector<Row> ontology_rows = {
      {map({{"graph", text("urn:g")}, {"classes", array({})}, {"properties", array({})}}).bytes,
       bare_ontology},
      {encode(Ontology{iri_of("urn:g")}), bare_ontology},
      {map({{"graph", text("g g")}, {"classes", array({})}, {"properties", array({})}}).bytes,
       "failed to parse as Iri: unexpected character or end of input at index 1"},
  };
  for (const auto& row : ontology_rows) {
    EXPECT_EQ(read_as<Ontology>(row.input), row.outcome) << to_hex(row.input);
  }
}

}  // namespace
}  // namespace zinq::protocol::schema_vectors_test
