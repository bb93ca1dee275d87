// The SHACL shape loader over inline Turtle: the edge cases of counts, booleans, components,
// lists, paths, identity keys and typing as one table; self-referring and very deep paths fail
// with an error instead of exhausting the stack; triple_from_quad and the shapes service's
// ShapeGraphReader over a stored dictionary, past its tables' first room and on a graph moved
// from; the oracle fixtures load, from the document and stored and read back (as triples and
// as a ShapeGraph), to the schemas recorded from the loader's first, map-based index.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <zinq/blockstore/literal_codec.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/host/shacl_loader.hpp>
#include <zinq/rdf_turtle/turtle_reader.hpp>
#include <zinq/storage/dictionary.hpp>

#include "shacl_stored_triples.hpp"
#include "shacl_test_support.hpp"

namespace zinq::host::shacl_loader_test {
namespace {

constexpr std::string_view kPrefixes =
    "@prefix sh: <http://www.w3.org/ns/shacl#> .\n"
    "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
    "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
    "@prefix owl: <http://www.w3.org/2002/07/owl#> .\n"
    "@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .\n"
    "@prefix ex: <urn:ex:> .\n";

using test::iri_of;

std::vector<Triple> triples_of(std::string_view body) {
  return test::triples_of_turtle(std::string(kPrefixes) + std::string(body));
}

// The schema in a fixed order: property shapes, node shapes by IRI, then the keys.
std::string summary(const protocol::Schema& schema) {
  std::vector<std::string> lines;
  for (const auto& s : schema.property_shapes) {
    std::string line = "P " + std::string(s.id.text()) + " " + protocol::diagnostic_text(s.path) +
                       " " + protocol::diagnostic_text(s.components);
    if (s.name) line += " name=" + *s.name;
    if (s.order) line += " order=" + std::to_string(*s.order);
    if (s.deactivated) line += " deactivated";
    if (s.severity != protocol::Severity::Violation) {
      line += " " + protocol::diagnostic_text(s.severity);
    }
    lines.push_back(std::move(line));
  }
  for (const auto& s : schema.node_shapes) {
    std::string line = "N " + std::string(s.id.text()) + " " +
                       protocol::diagnostic_text(s.targets) + " " +
                       protocol::diagnostic_text(s.components);
    if (s.deactivated) line += " deactivated";
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  for (const auto& k : schema.identity_keys) lines.push_back("K " + protocol::diagnostic_text(k));
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

std::string outcome(std::string_view turtle) {
  auto schema = parse_shapes_graph(triples_of(turtle));
  if (!schema) return "error: " + schema.error().message();
  return summary(*schema);
}

// A node shape ex:s with the given pairs; its components only.
std::string node_components(std::string_view pairs) {
  auto schema =
      parse_shapes_graph(triples_of("ex:s a sh:NodeShape ; " + std::string(pairs) + " ."));
  if (!schema) return "error: " + schema.error().message();
  if (schema->node_shapes.size() != 1) {
    return "shapes: " + std::to_string(schema->node_shapes.size());
  }
  return protocol::diagnostic_text(schema->node_shapes.front().components);
}

TEST(ShaclLoader, ComponentValueRules) {
  struct Row {
    std::string pairs;
    std::string components;
  };
  const std::vector<Row> rows = {
      // Counts: an optional plus and digits, at most 2^64 - 1; literals only.
      {"sh:minCount \"+3\", \"007\"", "[MinCount(3), MinCount(7)]"},
      {"sh:minCount -1, 3.0, \" 3\", \"\", \"+\", \"18446744073709551616\", ex:x", "[]"},
      {"sh:maxLength \"18446744073709551615\"", "[MaxLength(18446744073709551615)]"},
      // Booleans: only the plain literal "true".
      {"sh:uniqueLang \"true\", \"True\", \"1\", \"true\"@en, true",
       "[UniqueLang(true), UniqueLang(false), UniqueLang(false), UniqueLang(false), "
       "UniqueLang(true)]"},
      // Closed: present with any sh:closed, with the last ignored list, last of all.
      {"sh:closed false", "[Closed { is_closed: false, ignored_properties: [] }]"},
      {"sh:ignoredProperties (ex:a)", "[]"},
      {"sh:ignoredProperties (ex:a ex:b) ; sh:closed \"true\" ; sh:class ex:C",
       "[Class(\"urn:ex:C\"), Closed { is_closed: true, ignored_properties: "
       "[\"urn:ex:a\", \"urn:ex:b\"] }]"},
      // Held parameters: the last pattern wins; flags alone give nothing.
      {"sh:pattern \"^a\", \"^b\"",
       "[Pattern { pattern: \"^b\", flags: None }]"},
      {"sh:flags \"i\"", "[]"},
      {"sh:qualifiedValueShape ex:q ; sh:qualifiedMinCount 2 ; sh:qualifiedMinCount \"x\" ; "
       "sh:qualifiedMaxCount 4",
       "[QualifiedValueShape { shape: \"urn:ex:q\", min_count: None, max_count: Some(4), "
       "disjoint: false }]"},
      // Pair order, then Pattern, QualifiedValueShape, Closed.
      {"sh:closed true ; sh:qualifiedValueShape ex:q ; sh:pattern \"p\" ; sh:flags \"i\" ; "
       "sh:class ex:A, ex:A",
       "[Class(\"urn:ex:A\"), Class(\"urn:ex:A\"), Pattern { pattern: \"p\", flags: Some(\"i\") }, "
       "QualifiedValueShape { shape: \"urn:ex:q\", min_count: None, max_count: None, "
       "disjoint: false }, Closed { is_closed: true, ignored_properties: [] }]"},
      // Lists.
      {"sh:in ()", "[In([])]"},
      {"sh:languageIn (\"en\" \"fr\")", "[LanguageIn([\"en\", \"fr\"])]"},
      {"sh:in (1 \"a\"@en ex:x)",
       "[In([Literal(Literal { value: \"1\", datatype: "
       "\"http://www.w3.org/2001/XMLSchema#integer\" }), LangLiteral(LangLiteral { value: \"a\", "
       "lang: \"en\" }), Iri(\"urn:ex:x\")])]"},
      {"sh:and (ex:a \"b\")", "error: invalid IRI: \"b\""},
      {"sh:in \"x\"", "error: malformed RDF list at node \"x\": list node not found in index"},
      {"sh:in _:l . _:l rdf:first ex:a ; rdf:rest _:l",
       "error: malformed RDF list at node _:l: cycle detected"},
      {"sh:in _:l . _:l rdf:first ex:a", "error: malformed RDF list at node _:l: missing rdf:rest"},
      {"sh:in _:l . _:l rdf:rest rdf:nil",
       "error: malformed RDF list at node _:l: missing rdf:first"},
      // IRI-valued parameters and the look-up tables.
      {"sh:qualifiedValueShape \"q\"", "error: invalid IRI: \"q\""},
      {"sh:targetNode \"n\"", "error: invalid IRI: \"n\""},
      {"sh:nodeKind sh:IRIOrLiteral", "[NodeKind(IriOrLiteral)]"},
      {"sh:nodeKind sh:Iri", "error: unknown sh:nodeKind value: http://www.w3.org/ns/shacl#Iri"},
      {"sh:severity ex:Loud", "error: unknown sh:severity value: urn:ex:Loud"},
      {"sh:equals ex:p ; sh:lessThan [ sh:inversePath ex:q ]",
       "[Equals(Predicate(\"urn:ex:p\")), LessThan(Inverse(Predicate(\"urn:ex:q\")))]"},
  };
  for (const auto& row : rows) EXPECT_EQ(node_components(row.pairs), row.components) << row.pairs;
}

TEST(ShaclLoader, ShapesPathsAndKeys) {
  struct Row {
    std::string turtle;
    std::string schema;
  };
  const std::vector<Row> rows = {
      {"", ""},
      {"ex:s a sh:NodeShape ; sh:targetClass ex:C ; sh:targetNode ex:n ; "
       "sh:targetSubjectsOf ex:p ; "
       "sh:targetObjectsOf ex:o ; sh:deactivated \"true\" ; sh:path ex:ignored .",
       "N urn:ex:s [Class(\"urn:ex:C\"), Node(\"urn:ex:n\"), SubjectsOf(\"urn:ex:p\"), "
       "ObjectsOf(\"urn:ex:o\")] [] deactivated"},
      // A class that is also a node shape gets no implied class target.
      {"ex:C a sh:NodeShape, rdfs:Class .", "N urn:ex:C [] []"},
      {"ex:p a sh:PropertyShape ; sh:name \"x\" .",
       "error: shape urn:ex:p: missing required property http://www.w3.org/ns/shacl#path"},
      {"ex:p a sh:PropertyShape ; sh:path ex:a ; sh:path ex:b ; sh:name \"one\", \"two\" ; "
       "sh:order \"x\", 2.5, \"nope\" ; sh:severity sh:Warning ; sh:targetNode ex:n .",
       "P urn:ex:p Predicate(\"urn:ex:a\") [] name=two order=2.500000 Warning"},
      {"ex:p a sh:PropertyShape ; sh:path [ sh:inversePath ex:a ] .",
       "P urn:ex:p Inverse(Predicate(\"urn:ex:a\")) []"},
      {"ex:p a sh:PropertyShape ; sh:path [ sh:zeroOrMorePath [ sh:oneOrMorePath ex:a ] ] .",
       "P urn:ex:p ZeroOrMore(OneOrMore(Predicate(\"urn:ex:a\"))) []"},
      {"ex:p a sh:PropertyShape ; sh:path ( ex:a [ sh:zeroOrOnePath ex:b ] ) .",
       "P urn:ex:p Sequence([Predicate(\"urn:ex:a\"), ZeroOrOne(Predicate(\"urn:ex:b\"))]) []"},
      // The first path predicate decides: alternative beats the list's own rdf:first.
      {"ex:p a sh:PropertyShape ; sh:path _:b . _:b sh:alternativePath ( ex:a ex:c ) ; "
       "rdf:first ex:z ; rdf:rest rdf:nil .",
       "P urn:ex:p Alternative([Predicate(\"urn:ex:a\"), Predicate(\"urn:ex:c\")]) []"},
      {"ex:p a sh:PropertyShape ; sh:path _:b . _:b ex:other ex:a .", "error: invalid IRI: _:b"},
      // An IRI path node is a predicate whatever it says of itself.
      {"ex:p a sh:PropertyShape ; sh:path ex:a . ex:a sh:inversePath ex:b .",
       "P urn:ex:p Predicate(\"urn:ex:a\") []"},
      // Typed both ways with a path: in both tables; typed twice: once.
      {"ex:b a sh:NodeShape, sh:PropertyShape ; sh:path ex:a .",
       "N urn:ex:b [] []\nP urn:ex:b Predicate(\"urn:ex:a\") []"},
      {"ex:b a sh:NodeShape, sh:PropertyShape .",
       "error: shape urn:ex:b: missing required property http://www.w3.org/ns/shacl#path"},
      {"ex:s a sh:NodeShape . ex:s a sh:NodeShape .", "N urn:ex:s [] []"},
      // Identity keys: both class typings count; an empty list adds none.
      {"ex:C a rdfs:Class, owl:Class ; owl:hasKey (ex:k) .",
       "K IdentityKey { target_class: \"urn:ex:C\", properties: [\"urn:ex:k\"] }\n"
       "K IdentityKey { target_class: \"urn:ex:C\", properties: [\"urn:ex:k\"] }"},
      {"ex:C a owl:Class ; owl:hasKey () .", ""},
      {"_:c a owl:Class .", "error: invalid IRI: _:c"},
      {"_:s a sh:NodeShape .", "error: invalid IRI: _:s"},
  };
  for (const auto& row : rows) EXPECT_EQ(outcome(row.turtle), row.schema) << row.turtle;
}

TEST(ShaclLoader, PathsThatReferToThemselvesOrNestTooDeepFail) {
  const std::string cycle =
      "shape urn:ex:p: property http://www.w3.org/ns/shacl#path expected a path that does not "
      "contain itself, found ";
  EXPECT_EQ(outcome("ex:p a sh:PropertyShape ; sh:path _:a . _:a sh:inversePath _:a ."),
            "error: " + cycle + "_:a");
  EXPECT_EQ(outcome("ex:p a sh:PropertyShape ; sh:path _:a . _:a sh:inversePath _:b . "
                    "_:b sh:zeroOrMorePath _:a ."),
            "error: " + cycle + "_:a");
  // A sequence whose list holds its own head.
  EXPECT_EQ(outcome("ex:p a sh:PropertyShape ; sh:path _:l . "
                    "_:l rdf:first _:l ; rdf:rest rdf:nil ."),
            "error: " + cycle + "_:l");
  // The same on a component's path.
  EXPECT_EQ(outcome("ex:s a sh:NodeShape ; sh:disjoint _:a . _:a sh:oneOrMorePath _:a ."),
            "error: shape urn:ex:s: property http://www.w3.org/ns/shacl#disjoint expected a path "
            "that does not contain itself, found _:a");
  // One shared node used twice side by side is no cycle.
  EXPECT_EQ(outcome("ex:p a sh:PropertyShape ; sh:path ( _:i _:i ) . _:i sh:inversePath ex:q ."),
            "P urn:ex:p Sequence([Inverse(Predicate(\"urn:ex:q\")), "
            "Inverse(Predicate(\"urn:ex:q\"))]) []");

  const auto chain = [](std::size_t depth) {
    std::string text = "ex:p a sh:PropertyShape ; sh:path _:n0 .\n";
    for (std::size_t i = 0; i < depth; ++i) {
      text += "_:n" + std::to_string(i) + " sh:inversePath _:n" + std::to_string(i + 1) + " .\n";
    }
    text += "_:n" + std::to_string(depth) + " sh:inversePath ex:end .\n";
    return text;
  };
  // 64 levels of blank nodes read; one more fails.
  auto ok = parse_shapes_graph(triples_of(chain(kMaxPathDepth - 1)));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(outcome(chain(kMaxPathDepth)),
            "error: shape urn:ex:p: property http://www.w3.org/ns/shacl#path expected a path "
            "nested at most 64 levels deep, found _:n64");
  auto deep = parse_shapes_graph(triples_of(chain(10'000)));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind(), ShaclError::Kind::InvalidPropertyValue);

  // Forty levels of alternatives that each name the next node twice: no cycle and well within
  // the depth, but 2^40 nodes to read. The bound on nodes read stops it.
  std::string doubling = "ex:p a sh:PropertyShape ; sh:path _:d0 .\n";
  for (int i = 0; i < 40; ++i) {
    const std::string next = "_:d" + std::to_string(i + 1);
    doubling += "_:d" + std::to_string(i) + " sh:alternativePath ( " + next + " " + next + " ) .\n";
  }
  doubling += "_:d40 sh:inversePath ex:end .\n";
  auto wide = parse_shapes_graph(triples_of(doubling));
  ASSERT_FALSE(wide);
  EXPECT_NE(wide.error().message().find("expected a path of at most 4096 nodes"),
            std::string::npos)
      << wide.error().message();
}

TEST(ShaclLoader, TermDisplayAndErrorTexts) {
  EXPECT_EQ(term_display(Term{Term::Iri{iri_of("urn:a")}}), "<urn:a>");
  EXPECT_EQ(term_display(Term{Term::BlankNode{"b1"}}), "_:b1");
  EXPECT_EQ(term_display(Term{Term::Literal{{"a\"b", iri_of("urn:t")}}}), "\"a\"b\"");
  EXPECT_EQ(term_display(Term{Term::LangLiteral{{"chat", "fr"}}}), "\"chat\"@fr");
  using K = ShaclError::Kind;
  EXPECT_EQ(ShaclError(K::ShapeNotFound, {"urn:s"}).message(), "shape not found: urn:s");
  EXPECT_EQ(ShaclError(K::InvalidPropertyValue, {"s", "p", "e", "f"}).message(),
            "shape s: property p expected e, found f");
}

TEST(ShaclLoader, TripleFromQuadKeepsBlankNodesAndLiterals) {
  storage::Dictionary dictionary;
  const auto id_of = [&](std::string_view text) { return dictionary.intern_term_id(text).value(); };
  const auto s = id_of("urn:ex:p");
  const auto path = id_of("http://www.w3.org/ns/shacl#path");
  const auto inverse = id_of("http://www.w3.org/ns/shacl#inversePath");
  const auto bnode = id_of("urn:zinq:bnode:scope1:b0");
  const auto q = id_of("urn:ex:q");
  const auto type = id_of("http://www.w3.org/1999/02/22-rdf-syntax-ns#type");
  const auto shape = id_of("http://www.w3.org/ns/shacl#PropertyShape");
  const auto graph = blockstore::iri_id128("urn:zinq:shacl");
  const auto quad = [&](blockstore::TermId subject, blockstore::TermId predicate,
                        blockstore::EncodedObject object) {
    return blockstore::EncodedQuad{subject, predicate, std::move(object), graph};
  };
  std::vector<Triple> triples;
  for (const auto& q4 : {quad(s, type, blockstore::EncodedObject::id(shape)),
                         quad(s, path, blockstore::EncodedObject::id(bnode)),
                         quad(bnode, inverse, blockstore::EncodedObject::id(q))}) {
    auto t = triple_from_quad(q4, dictionary);
    ASSERT_TRUE(t);
    triples.push_back(std::move(*t));
  }
  EXPECT_EQ(triples[1].object, (Term{Term::BlankNode{"scope1:b0"}}));
  auto schema = parse_shapes_graph(triples);
  ASSERT_TRUE(schema) << schema.error().message();
  EXPECT_EQ(summary(*schema), "P urn:ex:p Inverse(Predicate(\"urn:ex:q\")) []");

  // The appending form gives the same triple, or appends nothing.
  const auto object_of = [&](blockstore::EncodedObject object) -> std::string {
    const auto q4 = quad(s, path, std::move(object));
    auto t = triple_from_quad(q4, dictionary);
    std::vector<Triple> appended;
    EXPECT_EQ(append_triple_from_quad(q4, dictionary, appended), t.has_value());
    EXPECT_EQ(appended, t ? std::vector<Triple>{*t} : std::vector<Triple>{});
    return t ? protocol::diagnostic_text(t->object) : "none";
  };
  const std::string integer = "http://www.w3.org/2001/XMLSchema#integer";
  EXPECT_EQ(object_of(blockstore::encode_literal("42", integer).value()),
            "Literal(Literal { value: \"42\", datatype: \"" + integer + "\" })");
  EXPECT_EQ(object_of(blockstore::encode_literal("3", "urn:ex:unit").value()),
            "Literal(Literal { value: \"3\", datatype: \"urn:ex:unit\" })");
  EXPECT_EQ(object_of(blockstore::EncodedObject::id(bnode)), "BlankNode(\"scope1:b0\")");
  EXPECT_EQ(object_of(blockstore::encode_literal("chat", {}, "FR").value()),
            "LangLiteral(LangLiteral { value: \"chat\", lang: \"fr\" })");
  EXPECT_EQ(object_of(blockstore::EncodedObject::text("plain")),
            "Literal(Literal { value: \"plain\", datatype: "
            "\"http://www.w3.org/2001/XMLSchema#string\" })");
  EXPECT_EQ(object_of(blockstore::EncodedObject::id(blockstore::iri_id128("urn:unknown"))), "none");
  EXPECT_EQ(object_of(blockstore::EncodedObject::triple(s, path, q)), "none");
  EXPECT_FALSE(triple_from_quad(quad(blockstore::iri_id128("urn:nobody"), path,
                                     blockstore::EncodedObject::id(q)),
                                dictionary));

  // A reader over quads one after another appends what the one-quad form appends: subjects and
  // predicates that come again (also after a quad that gives nothing, and in another list)
  // are the same terms.
  const auto nobody = blockstore::iri_id128("urn:nobody");
  const std::vector<blockstore::EncodedQuad> quads = {
      quad(s, type, blockstore::EncodedObject::id(shape)),
      quad(s, path, blockstore::EncodedObject::id(bnode)),
      quad(s, path, blockstore::EncodedObject::id(nobody)),
      quad(s, type, blockstore::encode_literal("42", integer).value()),
      quad(bnode, inverse, blockstore::EncodedObject::id(q)),
      quad(nobody, type, blockstore::EncodedObject::id(q)),
      quad(bnode, type, blockstore::EncodedObject::text("plain")),
      quad(s, inverse, blockstore::EncodedObject::id(s)),
      quad(s, type, blockstore::EncodedObject::triple(s, path, q)),
      quad(q, path, blockstore::EncodedObject::id(bnode)),
  };
  std::vector<Triple> one_by_one;
  for (const auto& q4 : quads) append_triple_from_quad(q4, dictionary, one_by_one);
  ASSERT_EQ(one_by_one.size(), 7u);
  TripleReader reader(dictionary);
  std::vector<Triple> read;
  for (const auto& q4 : quads) {
    EXPECT_EQ(reader.append(q4, read), triple_from_quad(q4, dictionary).has_value());
  }
  EXPECT_EQ(read, one_by_one);
  std::vector<Triple> again;
  for (const auto& q4 : quads) reader.append(q4, again);
  EXPECT_EQ(again, one_by_one);
  // The same list emptied and filled again in another order.
  again.clear();
  for (auto q4 = quads.rbegin(); q4 != quads.rend(); ++q4) reader.append(*q4, again);
  std::reverse(again.begin(), again.end());
  EXPECT_EQ(again, one_by_one);
  // A list grown by someone else between two appends: the subject seen last has moved.
  std::vector<Triple> grown;
  reader.append(quads[0], grown);
  grown.insert(grown.begin(), one_by_one[3]);
  reader.append(quads[1], grown);
  EXPECT_EQ(grown, (std::vector<Triple>{one_by_one[3], one_by_one[0], one_by_one[1]}));
}

// The shapes service's reader: the ShapeGraph it reads from quads holds, triple for triple, the
// terms the one-quad form gives (quads it gives none for left out, and answered false), each id
// one term, and loads to the schema those triples load to. An id the dictionary holds under
// the text of another id is that id's term, as the triples' terms, equal as values, are one:
// the list below is read through it.
TEST(ShaclLoader, ShapeGraphReaderReadsQuadsAsTheirTriples) {
  storage::Dictionary dictionary;
  const auto id_of = [&](std::string_view text) { return dictionary.intern_term_id(text).value(); };
  const auto s = id_of("urn:ex:s");
  const auto type = id_of("http://www.w3.org/1999/02/22-rdf-syntax-ns#type");
  const auto node_shape = id_of("http://www.w3.org/ns/shacl#NodeShape");
  const auto in = id_of("http://www.w3.org/ns/shacl#in");
  const auto first = id_of("http://www.w3.org/1999/02/22-rdf-syntax-ns#first");
  const auto rest = id_of("http://www.w3.org/1999/02/22-rdf-syntax-ns#rest");
  const auto nil = id_of("http://www.w3.org/1999/02/22-rdf-syntax-ns#nil");
  const auto node = id_of("urn:zinq:bnode:scope1:l0");
  const auto second = id_of("urn:zinq:bnode:scope1:l1");
  const auto alias = blockstore::iri_id128("urn:ex:alias");
  dictionary.insert(alias, iri_of("urn:zinq:bnode:scope1:l1"));
  const auto nobody = blockstore::iri_id128("urn:nobody");
  const auto graph_id = blockstore::iri_id128("urn:zinq:shacl");
  const auto id = [](blockstore::TermId term) { return blockstore::EncodedObject::id(term); };
  const auto literal = [](std::string_view value, std::string_view datatype,
                          std::string_view lang = {}) {
    return blockstore::encode_literal(value, datatype, lang).value();
  };
  const std::vector<blockstore::EncodedQuad> quads = {
      {s, type, id(node_shape), graph_id},
      {s, in, id(node), graph_id},
      {node, first, literal("3", "urn:ex:unit"), graph_id},
      {node, rest, id(alias), graph_id},
      {second, first, literal("chat", {}, "fr"), graph_id},
      {nobody, first, id(s), graph_id},
      {second, rest, id(nil), graph_id},
      {s, type, blockstore::EncodedObject::triple(s, in, node), graph_id},
      {s, nobody, id(s), graph_id},
      {node, type, literal("4", "urn:ex:unit"), graph_id},
      {s, type, id(nobody), graph_id},
      {second, type, blockstore::EncodedObject::text("plain"), graph_id},
  };
  std::vector<Triple> expected;
  ShapeGraph graph;
  ShapeGraphReader reader(dictionary, graph);
  for (const auto& quad : quads) {
    auto triple = triple_from_quad(quad, dictionary);
    if (triple) expected.push_back(*triple);
    EXPECT_EQ(reader.append(quad), triple.has_value());
  }
  ASSERT_EQ(expected.size(), 8u);
  std::vector<Triple> read;
  for (const auto& t : graph.triples()) {
    read.push_back({graph.record_term(t.subject), graph.record_term(t.predicate),
                    graph.record_term(t.object)});
  }
  EXPECT_EQ(read, expected);
  // s, and the list's second node under both of its ids, each one term.
  EXPECT_EQ(graph.triples()[0].subject, graph.triples()[1].subject);
  EXPECT_EQ(graph.triples()[3].object, graph.triples()[4].subject);

  auto from_triples = parse_shapes_graph(expected);
  ASSERT_TRUE(from_triples) << from_triples.error().message();
  EXPECT_EQ(summary(*from_triples),
            "N urn:ex:s [] [In([Literal(Literal { value: \"3\", datatype: \"urn:ex:unit\" }), "
            "LangLiteral(LangLiteral { value: \"chat\", lang: \"fr\" })])]");
  auto from_graph = parse_shapes_graph(graph);
  ASSERT_TRUE(from_graph) << from_graph.error().message();
  EXPECT_EQ(*from_graph, *from_triples);
}

// A graph's triples as the records carry their terms; a position past the graph's terms is
// reported and left out.
std::vector<Triple> record_triples(const ShapeGraph& graph) {
  std::vector<Triple> out;
  const auto size = graph.terms().size();
  for (const auto& t : graph.triples()) {
    if (t.subject >= size || t.predicate >= size || t.object >= size) {
      ADD_FAILURE() << "a triple names a term the graph does not hold";
      continue;
    }
    out.push_back({graph.record_term(t.subject), graph.record_term(t.predicate),
                   graph.record_term(t.object)});
  }
  return out;
}

// Past the room the reader's tables start with (32 ids, 32 uncommon datatypes): 40 subjects,
// each the object of the one before, with a literal of a datatype of its own, read forwards
// and then backwards. Every id met again is still the term it was, and every datatype the one
// it names.
TEST(ShaclLoader, ShapeGraphReaderKeepsIdsAndDatatypesPastItsTablesFirstRoom) {
  storage::Dictionary dictionary;
  const auto id_of = [&](std::string_view text) { return dictionary.intern_term_id(text).value(); };
  constexpr std::size_t kSubjects = 40;
  std::vector<blockstore::TermId> subjects;
  for (std::size_t i = 0; i < kSubjects; ++i) {
    subjects.push_back(id_of("urn:ex:s" + std::to_string(i)));
  }
  const blockstore::TermId predicates[] = {id_of("urn:ex:p0"), id_of("urn:ex:p1"),
                                           id_of("urn:ex:p2")};
  const auto graph_id = blockstore::iri_id128("urn:zinq:shacl");
  std::vector<blockstore::EncodedQuad> quads;
  for (std::size_t i = 0; i < kSubjects; ++i) {
    const auto& predicate = predicates[i % 3];
    quads.push_back({subjects[i], predicate,
                     blockstore::EncodedObject::id(subjects[(i + 1) % kSubjects]), graph_id});
    quads.push_back({subjects[i], predicate,
                     blockstore::encode_literal("v", "urn:ex:dt" + std::to_string(i)).value(),
                     graph_id});
  }
  quads.insert(quads.end(), quads.rbegin(), quads.rend());
  std::vector<Triple> expected;
  ShapeGraph graph;
  ShapeGraphReader reader(dictionary, graph);
  for (const auto& quad : quads) {
    expected.push_back(triple_from_quad(quad, dictionary).value());
    ASSERT_TRUE(reader.append(quad));
  }
  EXPECT_EQ(record_triples(graph), expected);
  // One term per id; each literal a term of its own.
  EXPECT_EQ(graph.terms().size(), kSubjects + 3 + 2 * kSubjects);
  const auto& triples = graph.triples();
  for (std::size_t at = 0; at < 2 * kSubjects; ++at) {
    const auto& forwards = triples[at];
    const auto& backwards = triples[triples.size() - 1 - at];
    EXPECT_EQ(forwards.subject, backwards.subject) << at;
    EXPECT_EQ(forwards.predicate, backwards.predicate) << at;
    if (at % 2 == 0) EXPECT_EQ(forwards.object, backwards.object) << at;
    if (at % 2 == 1) {
      EXPECT_EQ(graph.term(forwards.object).iri, graph.term(backwards.object).iri) << at;
    }
  }
}

// A graph moved from is a new, empty graph: read anew by a reader of its own, it holds only
// what that reader read, and its texts are its own: the graph it moved into, growing on,
// writes none of its texts over them.
TEST(ShaclLoader, AGraphMovedFromIsReadAnewByAReaderOfItsOwn) {
  storage::Dictionary dictionary;
  const auto id_of = [&](std::string_view text) { return dictionary.intern_term_id(text).value(); };
  const auto s = id_of("urn:ex:s");
  const auto o = id_of("urn:ex:o");
  const auto p = id_of("urn:ex:p");
  const auto graph_id = blockstore::iri_id128("urn:zinq:shacl");
  const auto id = [](blockstore::TermId term) { return blockstore::EncodedObject::id(term); };
  const auto literal = [](std::string_view value, std::string_view datatype,
                          std::string_view lang = {}) {
    return blockstore::encode_literal(value, datatype, lang).value();
  };
  const std::vector<blockstore::EncodedQuad> before = {
      {s, p, literal("first", "urn:ex:unit"), graph_id},
      {s, p, id(o), graph_id},
  };
  const std::vector<blockstore::EncodedQuad> after = {
      {o, p, literal("second", {}, "en"), graph_id},
      {o, p, id(s), graph_id},
      {s, o, literal("third", "urn:ex:other"), graph_id},
  };
  const auto triples_of = [&](const std::vector<blockstore::EncodedQuad>& quads) {
    std::vector<Triple> out;
    for (const auto& quad : quads) out.push_back(triple_from_quad(quad, dictionary).value());
    return out;
  };
  ShapeGraph graph;
  {
    ShapeGraphReader reader(dictionary, graph);
    for (const auto& quad : before) ASSERT_TRUE(reader.append(quad));
  }
  ShapeGraph kept = std::move(graph);
  ShapeGraphReader again(dictionary, graph);
  for (const auto& quad : after) ASSERT_TRUE(again.append(quad));
  kept.add_literal("overwritten", nullptr, "xx");
  EXPECT_EQ(record_triples(graph), triples_of(after));
  EXPECT_EQ(record_triples(kept), triples_of(before));
  EXPECT_EQ(kept.terms().back().text, "overwritten");
}

std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The whole schema, one line per shape in IRI order and then the identity keys in text order:
// the order the loader visits subjects in is its index's own, every other order is the graph's.
std::string schema_lines(protocol::Schema schema) {
  const auto by_id = [](const auto& a, const auto& b) { return a.id.text() < b.id.text(); };
  std::sort(schema.node_shapes.begin(), schema.node_shapes.end(), by_id);
  std::sort(schema.property_shapes.begin(), schema.property_shapes.end(), by_id);
  std::vector<std::string> keys;
  for (const auto& k : schema.identity_keys) keys.push_back(protocol::diagnostic_text(k));
  std::sort(keys.begin(), keys.end());
  std::string out;
  for (const auto& s : schema.node_shapes) out += protocol::diagnostic_text(s) + "\n";
  for (const auto& s : schema.property_shapes) out += protocol::diagnostic_text(s) + "\n";
  for (const auto& k : keys) out += k + "\n";
  return out;
}

// The oracle fixtures (every component, every path form, logic, literals, orders) as the
// loader read them when it indexed subjects in a hash map of terms: a faster index must give
// the same records, field for field, from the document's triples and from the same triples
// stored and read back as the shapes service reads them (the recorded files name no blank
// node, so the stored road's scoped labels cannot differ from them).
TEST(ShaclLoader, OracleFixturesLoadToTheRecordedSchemas) {
  const std::filesystem::path data = ZINQ_SOURCE_DIR_HOST "/tests/data/shacl";
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"shapes.ttl", "shapes.txt"},
      {"jena/literals.shapes.ttl", "literals.txt"},
      {"jena/logic.shapes.ttl", "logic.txt"},
      {"jena/orders.shapes-only.ttl", "orders.txt"},
      {"jena/paths.shapes.ttl", "paths.txt"},
  };
  for (const auto& [shapes, recorded] : cases) {
    const std::string text = slurp(data / shapes);
    ASSERT_FALSE(text.empty()) << shapes;
    const std::string expected = slurp(data / "loaded" / recorded);
    auto schema = parse_shapes_graph(test::triples_of_turtle(text));
    ASSERT_TRUE(schema) << shapes << ": " << schema.error().message();
    EXPECT_EQ(schema_lines(*schema), expected) << shapes;
    auto stored = test::stored_shape_triples(text);
    ASSERT_TRUE(stored) << shapes << ": " << stored.error();
    auto stored_schema = parse_shapes_graph(std::move(*stored));
    ASSERT_TRUE(stored_schema) << shapes << " stored: " << stored_schema.error().message();
    EXPECT_EQ(schema_lines(*stored_schema), expected) << shapes << " stored";
    auto graph = test::stored_shape_graph(text);
    ASSERT_TRUE(graph) << shapes << ": " << graph.error();
    auto graph_schema = parse_shapes_graph(graph->graph);
    ASSERT_TRUE(graph_schema) << shapes << " graph: " << graph_schema.error().message();
    EXPECT_EQ(schema_lines(*graph_schema), expected) << shapes << " graph";
  }
}

}  // namespace
}  // namespace zinq::host::shacl_loader_test
