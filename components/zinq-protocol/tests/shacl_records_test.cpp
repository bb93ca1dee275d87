// The SHACL shape schema records and the values they carry (terms, targets, paths, the 27
// constraint components, severities): written forms, the reader's forms and refusals with
// their exact texts, and the two forms of the shape tables.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cbor_build.hpp"
#include "test_util.hpp"
#include "zinq/protocol/records/shacl.hpp"

namespace zinq::protocol::shacl_records_test {
namespace {

using namespace test;

// Reduces the result of a decode to one string, so that accepted and refused inputs can be checked
// by the same table. A successful read gives the record's diagnostic text; a semantic error gives
// its bare message, and other errors their full text. check_rows runs a table of encoded inputs
// through this for a named record type. The inputs come from small CBOR builders, with raw hex
// where a particular encoding matters. Separate tests compare written bytes and round trips, since
// the tables cover reading alone.
template <class T>
std::string read_as(const Item& input) {
  auto r = decode<T>(input.bytes);
  if (r) return diagnostic_text(*r);
  return r.error().kind == RecordError::Kind::Semantic ? r.error().message : r.error().to_string();
}

// The outcome is either a diagnostic text or an error text; the row doesn't say which, so the
// wording has to tell them apart.
struct Row {
  Item input;
  std::string outcome;
};

// The record type appears in no parameter and must be named by the caller. A failed row doesn't
// stop the table, and its input is printed as hex to identify it.
template <class T>
void check_rows(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    EXPECT_EQ(read_as<T>(row.input), row.outcome) << to_hex(row.input.bytes);
  }
}

// For well-formed literals: the parse result is unwrapped without a check. Rows that test a bad
// IRI pass it as encoded text instead.
iri::Iri iri_of(std::string_view text) { return iri::Iri::parse(text).value(); }

TEST(ShaclRecords, TermForms) {
  // The literal 5 of datatype urn:ex:int takes 38 bytes.
  Term literal{Term::Literal{TermLiteral{"5", iri_of("urn:ex:int")}}};
  auto bytes = encode(literal);
  // The outer map head and the name "Literal" take 1 + 8 bytes, the inner head 1, "value" and "5"
  // 6 + 2, "datatype" and its IRI 9 + 11: 38 together.
  EXPECT_EQ(bytes.size(), 38u);
  // Writing has a fixed order, value before datatype, although the rows below show the reader
  // taking them the other way round.
  EXPECT_EQ(bytes, variant("Literal", map({{"value", text("5")}, {"datatype", text("urn:ex:int")}}))
                       .bytes);
  const auto literal_body = [](Item body) { return variant("Literal", std::move(body)); };
  // Empty strings are valid for a blank node and a literal's value, and unknown keys are skipped.
  // With several fields missing, the first in field order is named, here value. A literal's body
  // must be a map, and the term around it a map of exactly one entry, so two variant names at once
  // are refused. The index in an IRI error is where parsing stopped: "int" ends at 3 without a
  // colon, and "a b" has its space at 1.
  check_rows<Term>({
      {variant("Iri", text("urn:ex:a")), "Iri(\"urn:ex:a\")"},
      {variant("BlankNode", text("")), "BlankNode(\"\")"},
      {variant("LangLiteral", map({{"lang", text("fr")}, {"value", text("chat")}})),
       "LangLiteral(LangLiteral { value: \"chat\", lang: \"fr\" })"},
      {literal_body(map({{"datatype", text("urn:ex:int")}, {"value", text("")}, {"x", uint(1)}})),
       "Literal(Literal { value: \"\", datatype: \"urn:ex:int\" })"},
      {literal_body(map({{"value", text("5")}})), "missing field `datatype`"},
      {literal_body(map({})), "missing field `value`"},
      {literal_body(array({text("5"), text("urn:ex:int")})), "invalid type: sequence, expected map"},
      {literal_body(map({{"value", text("5")}, {"datatype", text("int")}})),
       "failed to parse as Iri: unexpected character or end of input at index 3"},
      {variant("Iri", text("a b")),
       "failed to parse as Iri: unexpected character or end of input at index 1"},
      {variant("Uri", text("urn:ex:a")),
       "unknown variant `Uri`, expected one of `Iri`, `BlankNode`, `Literal`, `LangLiteral`"},
      {uint(5), "invalid type: integer `5`, expected enum"},
      {map({{"Iri", text("urn:ex:a")}, {"BlankNode", text("b")}}),
       "invalid type: map, expected enum"},
  });
}

TEST(ShaclRecords, TargetsPathsAndSeverities) {
  // The unknown name is reported with the full list of accepted names in declaration order, so
  // renaming, adding or reordering a target changes this text.
  check_rows<Target>({
      {variant("ImplicitClass", text("urn:ex:C")), "ImplicitClass(\"urn:ex:C\")"},
      {variant("Instance", text("urn:ex:C")),
       "unknown variant `Instance`, expected one of `Node`, `Class`, `SubjectsOf`, `ObjectsOf`, "
       "`ImplicitClass`"},
  });
  // An empty list of alternatives is accepted by the reader. In the last row OneOrMore holds bare
  // text instead of a nested path; a bare string is taken as a variant name, which is why the
  // error calls the IRI an unknown variant.
  check_rows<ShaclPath>({
      {variant("Sequence", array({variant("Predicate", text("urn:ex:p")),
                                  variant("Inverse", variant("ZeroOrMore", variant("Predicate", text("urn:ex:q"))))})),
       "Sequence([Predicate(\"urn:ex:p\"), Inverse(ZeroOrMore(Predicate(\"urn:ex:q\")))])"},
      {variant("Alternative", array({})), "Alternative([])"},
      {variant("OneOrMore", text("urn:ex:p")),
       "unknown variant `urn:ex:p`, expected one of `Predicate`, `Sequence`, `Alternative`, "
       "`Inverse`, `ZeroOrMore`, `OneOrMore`, `ZeroOrOne`"},
  });
  // Each level of a path spends one unit of the nesting budget of 256: 255 levels inside a
  // one-level record decode, 256 do not.
  const auto nested = [](int levels) {
    // The Predicate is itself the first level, so the loop starts at 1: nested(3) is
    // Inverse(Inverse(Predicate)). The map around the result adds the record's own level.
    Item path = variant("Predicate", text("urn:ex:p"));
    for (int i = 1; i < levels; ++i) path = variant("Inverse", std::move(path));
    return map({{"path", std::move(path)}});
  };
  // A record made for this test, so that the path is decoded one level down and the limit is
  // measured across a record and its field.
  struct Holder {
    ShaclPath path;
    static constexpr auto wire() { return record("Holder", required("path", &Holder::path)); }
  };
  // The record's level and 255 path levels add up to exactly 256, the last depth accepted; one
  // more path level makes 257.
  EXPECT_TRUE(decode<Holder>(nested(255).bytes).has_value());
  EXPECT_EQ(read_as<Holder>(nested(256)), "RecursionLimitExceeded");
  EXPECT_EQ(read_as<Holder>(nested(257)), "RecursionLimitExceeded");
  // A deep path written by us reads back equal, and copies are deep.
  ShaclPath deep{ShaclPath::Predicate{iri_of("urn:ex:p")}};
  // Each round boxes a copy of the path so far and then replaces it. If the box merely referred to
  // the old path, the assignment would make it contain itself. The result has 201 levels, which
  // stays inside the nesting budget for the read back.
  for (int i = 0; i < 200; ++i) deep = ShaclPath{ShaclPath::ZeroOrOne{Box<ShaclPath>(deep)}};
  EXPECT_EQ(decode<ShaclPath>(encode(deep)).value(), deep);

  // Severities carry no data, so they travel as bare strings rather than one-entry maps. The list
  // lets one row read all three.
  struct Severities {
    std::vector<Severity> list;
    static constexpr auto wire() { return record("Severities", required("list", &Severities::list)); }
  };
  check_rows<Severities>({
      {map({{"list", array({text("Violation"), text("Warning"), text("Info")})}}),
       "Severities { list: [Violation, Warning, Info] }"},
      {map({{"list", array({text("Error")})}}),
       "unknown variant `Error`, expected one of `Violation`, `Warning`, `Info`"},
  });
}

// One of each of the 27 components, with the form a peer writes.
std::vector<std::pair<Component, Item>> every_component() {
  // The Items here and the C++ values after them describe the same things twice, once as a peer's
  // encoding and once as our types. A change to one needs the same change to its partner, or the
  // byte comparison fails.
  const Item iri_text = text("urn:ex:x");
  const Item term = variant("BlankNode", text("b"));
  const Item path = variant("Predicate", text("urn:ex:p"));
  const iri::Iri x = iri_of("urn:ex:x");
  const Term b{Term::BlankNode{"b"}};
  const ShaclPath p{ShaclPath::Predicate{iri_of("urn:ex:p")}};
  using C = Component;
  // The order must be that of the alternatives in Component's variant, because the test compares
  // each position with the variant index. The counts cover both ends of the unsigned 64-bit range,
  // 0 and 18446744073709551615. An absent max_count is expected as an explicit null.
  return {
      {C{C::Class{x}}, variant("Class", iri_text)},
      {C{C::Datatype{x}}, variant("Datatype", iri_text)},
      {C{C::NodeKind{ShaclNodeKind::BlankNodeOrLiteral}}, variant("NodeKind", text("BlankNodeOrLiteral"))},
      {C{C::MinCount{0}}, variant("MinCount", uint(0))},
      {C{C::MaxCount{18446744073709551615u}}, variant("MaxCount", uint(18446744073709551615u))},
      {C{C::MinExclusive{b}}, variant("MinExclusive", term)},
      {C{C::MinInclusive{b}}, variant("MinInclusive", term)},
      {C{C::MaxExclusive{b}}, variant("MaxExclusive", term)},
      {C{C::MaxInclusive{b}}, variant("MaxInclusive", term)},
      {C{C::MinLength{1}}, variant("MinLength", uint(1))},
      {C{C::MaxLength{2}}, variant("MaxLength", uint(2))},
      {C{C::Pattern{"^a", "i"}}, variant("Pattern", map({{"pattern", text("^a")}, {"flags", text("i")}}))},
      {C{C::LanguageIn{{"en", "fr"}}}, variant("LanguageIn", array({text("en"), text("fr")}))},
      {C{C::UniqueLang{true}}, variant("UniqueLang", boolean(true))},
      {C{C::Equals{p}}, variant("Equals", path)},
      {C{C::Disjoint{p}}, variant("Disjoint", path)},
      {C{C::LessThan{p}}, variant("LessThan", path)},
      {C{C::LessThanOrEquals{p}}, variant("LessThanOrEquals", path)},
      {C{C::And{{x, x}}}, variant("And", array({iri_text, iri_text}))},
      {C{C::Or{{x}}}, variant("Or", array({iri_text}))},
      {C{C::Not{x}}, variant("Not", iri_text)},
      {C{C::Xone{{}}}, variant("Xone", array({}))},
      {C{C::Node{x}}, variant("Node", iri_text)},
      {C{C::QualifiedValueShape{x, 1, std::nullopt, true}},
       variant("QualifiedValueShape", map({{"shape", iri_text}, {"min_count", uint(1)},
                                           {"max_count", null()}, {"disjoint", boolean(true)}}))},
      {C{C::HasValue{b}}, variant("HasValue", term)},
      {C{C::In{{b, Term{Term::Iri{x}}}}}, variant("In", array({term, variant("Iri", iri_text)}))},
      {C{C::Closed{false, {x}}},
       variant("Closed", map({{"is_closed", boolean(false)}, {"ignored_properties", array({iri_text})}}))},
  };
}

TEST(ShaclRecords, EveryComponentWritesItsFormAndReadsBack) {
  auto all = every_component();
  // Adding an alternative to the variant fails here until the table has an entry for it.
  ASSERT_EQ(all.size(), std::variant_size_v<decltype(Component::value)>);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& [component, form] = all[i];
    // Together with the size check this proves that no component is missing or listed twice.
    EXPECT_EQ(component.value.index(), i);
    EXPECT_EQ(to_hex(encode(component)), to_hex(form.bytes)) << i;
    // The read starts from the separately built form, not from our own output, so a mistake shared
    // by writer and reader would still show.
    auto back = decode<Component>(form.bytes);
    ASSERT_TRUE(back.has_value()) << i << ": " << back.error().to_string();
    EXPECT_EQ(*back, component) << i;
  }
  // Components with named fields can also be read from an array in field order. There the length
  // must be exact: flags may be absent from a map, but a one-element array is refused, and null
  // has to hold its place. When only shape is given, the error names disjoint because the two
  // counts are optional. Numbers aren't converted: 1 is no bool, and -1 is no count.
  check_rows<Component>({
      {variant("Pattern", array({text("^a"), null()})), "Pattern { pattern: \"^a\", flags: None }"},
      {variant("Pattern", map({{"pattern", text("^a")}})), "Pattern { pattern: \"^a\", flags: None }"},
      {variant("Pattern", array({text("^a")})),
       "invalid length 1, expected struct variant Component::Pattern with 2 elements"},
      {variant("QualifiedValueShape", array({text("urn:ex:s"), null(), uint(3), boolean(false)})),
       "QualifiedValueShape { shape: \"urn:ex:s\", min_count: None, max_count: Some(3), disjoint: "
       "false }"},
      {variant("QualifiedValueShape", map({{"shape", text("urn:ex:s")}})), "missing field `disjoint`"},
      {variant("Closed", array({boolean(true), array({})})),
       "Closed { is_closed: true, ignored_properties: [] }"},
      {variant("Closed", map({{"is_closed", boolean(true)}})), "missing field `ignored_properties`"},
      {variant("NodeKind", text("IRI")),
       "unknown variant `IRI`, expected one of `Iri`, `BlankNode`, `Literal`, `BlankNodeOrIri`, "
       "`BlankNodeOrLiteral`, `IriOrLiteral`"},
      {variant("MinCount", sint(-1)), "unexpected negative integer"},
      {variant("UniqueLang", uint(1)), "expected bool"},
      {variant("Min", uint(1)),
       "unknown variant `Min`, expected one of `Class`, `Datatype`, `NodeKind`, `MinCount`, "
       "`MaxCount`, `MinExclusive`, `MinInclusive`, `MaxExclusive`, `MaxInclusive`, "
       "`MinLength`, `MaxLength`, `Pattern`, `LanguageIn`, `UniqueLang`, `Equals`, `Disjoint`, "
       "`LessThan`, `LessThanOrEquals`, `And`, `Or`, `Not`, `Xone`, `Node`, "
       "`QualifiedValueShape`, `HasValue`, `In`, `Closed`"},
  });
}

// A node shape's map with `extra` entries added or put in place of one named field; the
// field "drop" is left out.
Item node_shape(std::initializer_list<std::pair<std::string_view, Item>> changes,
                std::initializer_list<std::string_view> drop = {}) {
  // A complete, valid shape with its seven fields, so that a row has to state just what it
  // changes.
  std::vector<std::pair<std::string_view, Item>> entries = {
      {"id", text("urn:ex:S")},         {"targets", array({variant("Class", text("urn:ex:C"))})},
      {"components", array({})},        {"property_shapes", array({})},
      {"deactivated", boolean(false)},  {"severity", text("Warning")},
      {"messages", array({text("m")})}};
  // A known key has its value replaced in place, which keeps the field order; an unknown one, such
  // as path, goes to the end.
  for (const auto& [k, v] : changes) {
    bool replaced = false;
    for (auto& e : entries) {
      if (e.first == k) {
        e.second = v;
        replaced = true;
      }
    }
    if (!replaced) entries.emplace_back(k, v);
  }
  CborWriter w;
  std::size_t n = 0;
  // The map head states the number of entries before they are written, so dropped fields must be
  // counted out first. Each comparison adds 0 or 1: dropping messages from the seven leaves 6. The
  // loop below has to skip by the same test, or the head would disagree with the body.
  for (const auto& e : entries) n += std::find(drop.begin(), drop.end(), e.first) == drop.end();
  w.map_head(n);
  for (const auto& [k, v] : entries) {
    if (std::find(drop.begin(), drop.end(), k) != drop.end()) continue;
    w.text(k);
    // The value is already encoded, so its bytes are appended as they are; writing them as text
    // would wrap them in a string.
    w.buffer().insert(w.buffer().end(), v.bytes.begin(), v.bytes.end());
  }
  return {w.take()};
}

Item property_shape(std::initializer_list<std::pair<std::string_view, Item>> extra) {
  CborWriter w;
  // Seven is the number of fixed keys written below and must change with them. Extra entries are
  // appended, never substituted, so an extra that repeats a fixed key would produce a duplicate.
  w.map_head(7 + extra.size());
  w.text("id");
  w.text("urn:ex:P");
  w.text("path");
  w.map_head(1);
  w.text("Predicate");
  w.text("urn:ex:p");
  // These three keys are written together, ahead of deactivated and severity, so the input's order
  // differs from the record's field order, where messages comes last.
  for (auto key : {"components", "property_shapes", "messages"}) {
    w.text(key);
    w.array_head(0);
  }
  w.text("deactivated");
  w.boolean(true);
  w.text("severity");
  w.text("Info");
  for (const auto& [k, v] : extra) {
    w.text(k);
    w.buffer().insert(w.buffer().end(), v.bytes.begin(), v.bytes.end());
  }
  return {w.take()};
}

TEST(ShaclRecords, ShapeReads) {
  const std::string node =
      "NodeShape { id: \"urn:ex:S\", targets: [Class(\"urn:ex:C\")], components: [], "
      "property_shapes: [], deactivated: false, severity: Warning, messages: [\"m\"] }";
  // A path is unknown to a node shape and is skipped. With both messages and targets dropped,
  // targets is reported because it comes first in field order. In the list of property shapes the
  // first IRI is good and the second bad, so each element has to be parsed.
  check_rows<NodeShape>({
      {node_shape({}), node},
      {node_shape({{"path", variant("Predicate", text("urn:ex:p"))}}), node},
      {node_shape({{"id", text("not an iri")}}),
       "failed to parse as Iri: unexpected character or end of input at index 3"},
      {node_shape({}, {"messages"}), "missing field `messages`"},
      {node_shape({}, {"messages", "targets"}), "missing field `targets`"},
      {node_shape({{"deactivated", uint(0)}}), "expected bool"},
      {node_shape({{"severity", text("Fatal")}}),
       "unknown variant `Fatal`, expected one of `Violation`, `Warning`, `Info`"},
      {node_shape({{"property_shapes", array({text("urn:ex:P"), text("::")})}}),
       "failed to parse as Iri: unexpected character or end of input at index 0"},
  });
  const std::string bare =
      "PropertyShape { id: \"urn:ex:P\", path: Predicate(\"urn:ex:p\"), components: [], "
      "property_shapes: [], deactivated: true, severity: Info, name: None, description: None, "
      "order: None, default_value: None, messages: [] }";
  // Builds the same text as the bare shape, with the given wording for order.
  const auto with_order = [](std::string order) {
    return "PropertyShape { id: \"urn:ex:P\", path: Predicate(\"urn:ex:p\"), components: [], "
           "property_shapes: [], deactivated: true, severity: Info, name: None, description: "
           "None, order: " + order + ", default_value: None, messages: [] }";
  };
  // Absent, null and undefined optional fields all read as None. The unknown targets key is
  // skipped without looking at its content, which would be no valid target. The order field takes
  // half, single and double precision floats, each encoding 2.0 here, but refuses the integer 2. A
  // default value must be a tagged term, so bare text is read as a variant name.
  check_rows<PropertyShape>({
      {property_shape({}), bare},
      {property_shape({{"name", null()}, {"description", undefined()}, {"order", null()},
                       {"default_value", null()}}),
       bare},
      {property_shape({{"targets", array({uint(1)})}}), bare},
      {property_shape({{"order", uint(2)}}), "invalid type: integer `2`, expected float"},
      {property_shape({{"order", raw(hex("f9 4000"))}}), with_order("Some(2.0)")},
      {property_shape({{"order", raw(hex("fa 40000000"))}}), with_order("Some(2.0)")},
      {property_shape({{"order", raw(hex("fb 4000000000000000"))}}), with_order("Some(2.0)")},
      {property_shape({{"name", text("n")}, {"default_value", variant("Iri", text("urn:ex:d"))}}),
       "PropertyShape { id: \"urn:ex:P\", path: Predicate(\"urn:ex:p\"), components: [], "
       "property_shapes: [], deactivated: true, severity: Info, name: Some(\"n\"), description: "
       "None, order: None, default_value: Some(Iri(\"urn:ex:d\")), messages: [] }"},
      {property_shape({{"default_value", text("urn:ex:d")}}),
       "unknown variant `urn:ex:d`, expected one of `Iri`, `BlankNode`, `Literal`, `LangLiteral`"},
  });
  // An empty property list is accepted, but the target class is required.
  check_rows<IdentityKey>({
      {map({{"target_class", text("urn:ex:C")}, {"properties", array({})}}),
       "IdentityKey { target_class: \"urn:ex:C\", properties: [] }"},
      {map({{"properties", array({text("urn:ex:p")})}}), "missing field `target_class`"},
  });
}

TEST(ShaclRecords, SchemaTablesAreMapsAndAlsoReadAsLists) {
  Schema schema;
  // The shapes are decoded from the same builders that supply the list form further down, so both
  // forms can be compared with this one schema.
  schema.node_shapes.push_back(decode<NodeShape>(node_shape({}).bytes).value());
  // The second shape needs its own id, because shapes are keyed by it and a repeated id is
  // refused.
  schema.node_shapes.push_back(
      decode<NodeShape>(node_shape({{"id", text("urn:ex:T")}}).bytes).value());
  schema.property_shapes.push_back(decode<PropertyShape>(property_shape({}).bytes).value());
  schema.identity_keys.push_back(IdentityKey{iri_of("urn:ex:C"), {iri_of("urn:ex:k")}});
  // Written: shape maps keyed by the shape IRI, in table order.
  const Item written = map({{"node_shapes", map({{"urn:ex:S", raw(encode(schema.node_shapes[0]))},
                                                 {"urn:ex:T", raw(encode(schema.node_shapes[1]))}})},
                            {"property_shapes", map({{"urn:ex:P", raw(encode(schema.property_shapes[0]))}})},
                            {"identity_keys", array({raw(encode(schema.identity_keys[0]))})}});
  // Shape tables are written as maps, while identity keys, which have no id of their own, stay a
  // list.
  EXPECT_EQ(to_hex(encode(schema)), to_hex(written.bytes));
  EXPECT_EQ(decode_schema(written.bytes).value(), schema);
  // The PropertyShape written carries all eleven keys, nulls included.
  EXPECT_EQ(encode(schema.property_shapes[0])[0], 0xab);
  EXPECT_EQ(encode(schema.node_shapes[0])[0], 0xa7);
  // Read from lists too, to the same schema.
  const Item listed = map({{"node_shapes", array({node_shape({}), node_shape({{"id", text("urn:ex:T")}})})},
                           {"property_shapes", array({property_shape({})})},
                           {"identity_keys", array({raw(encode(schema.identity_keys[0]))})}});
  // The property shape in the list carries just seven keys, while the one written above has its
  // four optional fields as nulls; both read as the same value.
  EXPECT_EQ(decode_schema(listed.bytes).value(), schema);

  // Varies the node shapes alone; the other two tables are present but empty, so no missing-field
  // error can hide the one under test.
  const auto schema_with = [](Item nodes) {
    return map({{"node_shapes", std::move(nodes)}, {"property_shapes", array({})},
                {"identity_keys", array({})}});
  };
  // In the map form a key must equal the id inside its shape, and repeated ids are refused in both
  // forms. The duplicate map is assembled by hand: A2 announces two entries, then the same key and
  // shape follow twice. A malformed id is reported as such before it's compared with its key. An
  // integer in place of the table, or as a key in it, is a type error.
  check_rows<Schema>({
      {schema_with(array({})), "Schema { node_shapes: [], property_shapes: [], identity_keys: [] }"},
      {schema_with(map({})), "Schema { node_shapes: [], property_shapes: [], identity_keys: [] }"},
      {map({{"node_shapes", array({})}, {"property_shapes", array({})}}),
       "missing field `identity_keys`"},
      {schema_with(map({{"urn:ex:X", node_shape({})}})),
       "invalid value: shape key \"urn:ex:X\", expected the shape's id \"urn:ex:S\""},
      {schema_with(array({node_shape({}), node_shape({})})), "duplicate field `urn:ex:S`"},
      {schema_with(raw(concat({hex("a2"), text("urn:ex:S").bytes, node_shape({}).bytes,
                               text("urn:ex:S").bytes, node_shape({}).bytes}))),
       "duplicate field `urn:ex:S`"},
      {schema_with(map({{"urn:ex:S", node_shape({{"id", text("::")}})}})),
       "failed to parse as Iri: unexpected character or end of input at index 0"},
      {schema_with(uint(3)), "invalid type: integer `3`, expected array"},
      {schema_with(raw(concat({hex("a1 01"), node_shape({}).bytes}))),
       "invalid type: integer `1`, expected string"},
  });
}

}  // namespace
}  // namespace zinq::protocol::shacl_records_test
