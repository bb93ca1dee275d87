// Shared by the SHACL tests: a Turtle text read into the loader's triples, and a schema put in
// one order so that two readings compare equal whatever order their triples came in.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <zinq/host/shacl_loader.hpp>
#include <zinq/rdf_turtle/turtle_reader.hpp>

namespace zinq::host::test {

inline iri::Iri iri_of(std::string_view text) { return iri::Iri::parse(text).value(); }

inline Term term_of(const rdf_model::RdfObject& object) {
  if (const auto* v = std::get_if<rdf_model::Iri>(&object)) return Term{Term::Iri{iri_of(v->text)}};
  if (const auto* v = std::get_if<rdf_model::BlankNode>(&object)) {
    return Term{Term::BlankNode{v->label}};
  }
  if (const auto* v = std::get_if<rdf_model::Literal>(&object)) {
    return Term{Term::Literal{{v->value, iri_of("http://www.w3.org/2001/XMLSchema#string")}}};
  }
  if (const auto* v = std::get_if<rdf_model::TypedLiteral>(&object)) {
    return Term{Term::Literal{{v->value, iri_of(v->datatype)}}};
  }
  if (const auto* v = std::get_if<rdf_model::LangLiteral>(&object)) {
    return Term{Term::LangLiteral{{v->value, v->lang}}};
  }
  ADD_FAILURE() << "quoted triple in a fixture";
  return Term{Term::BlankNode{"?"}};
}

inline std::vector<Triple> triples_of_turtle(const std::string& text) {
  auto parsed = rdf_turtle::parse_turtle(text);
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().to_string());
  std::vector<Triple> out;
  if (!parsed) return out;
  for (const auto& t : *parsed) {
    const auto* named = std::get_if<rdf_model::Iri>(&t.subject);
    const rdf_model::RdfObject subject =
        named != nullptr ? rdf_model::RdfObject(*named)
                         : rdf_model::RdfObject(std::get<rdf_model::BlankNode>(t.subject));
    out.push_back({term_of(subject), Term{Term::Iri{iri_of(t.predicate)}}, term_of(t.object)});
  }
  return out;
}

template <class T>
void sort_by_text(std::vector<T>& items) {
  std::sort(items.begin(), items.end(), [](const T& a, const T& b) {
    return protocol::diagnostic_text(a) < protocol::diagnostic_text(b);
  });
}

// Both tables in IRI order and each shape's lists in one order: a stored graph gives a
// subject's pairs in its own order, not the document's.
inline protocol::Schema sorted(protocol::Schema schema) {
  for (auto& s : schema.node_shapes) {
    sort_by_text(s.components);
    sort_by_text(s.targets);
    sort_by_text(s.property_shapes);
  }
  for (auto& s : schema.property_shapes) {
    sort_by_text(s.components);
    sort_by_text(s.property_shapes);
  }
  const auto by_id = [](const auto& a, const auto& b) { return a.id.text() < b.id.text(); };
  std::sort(schema.node_shapes.begin(), schema.node_shapes.end(), by_id);
  std::sort(schema.property_shapes.begin(), schema.property_shapes.end(), by_id);
  return schema;
}

}  // namespace zinq::host::test
