/*
 * Collects generated statements in memory as encoded quads, all in one graph. IRIs pass through
 * the dictionary to become term ids, while literals are encoded into the quad itself. A section's
 * subject sits on a stack, and later property and type calls take it from there. A refused term
 * ends the process, so the methods here that return a SinkResult always report success.
 */
#include <zinq/test_data/quad_sink.hpp>

#include <cstdio>
#include <cstdlib>

#include <zinq/blockstore/literal_codec.hpp>

namespace zinq::test_data {

namespace bs = zinq::blockstore;

// The graph id has to exist before the first quad, since each quad copies it.
QuadSink::QuadSink() { graph_id_ = intern(graph_iri_); }

bs::TermId QuadSink::intern(std::string_view iri) {
  auto id = dictionary_.intern_term_id(iri);
  if (!id) {
    // Every IRI the generator forms is absolute and plain ASCII; a refusal means the
    // generator itself is broken.
    std::fprintf(stderr, "generated IRI <%.*s> refused: %s\n", static_cast<int>(iri.size()),
                 iri.data(), id.error().to_string().c_str());
    std::abort();
  }
  return *id;
}

bs::TermId QuadSink::class_id(LubmClass c) {
  auto& slot = class_ids_[static_cast<std::size_t>(c)];
  // Filling the slot on first use saves repeated lookups and keeps classes that never occur out of
  // the dictionary.
  if (!slot) slot = intern(lubm_iri(c));
  return *slot;
}

bs::TermId QuadSink::property_id(LubmProperty p) {
  auto& slot = property_ids_[static_cast<std::size_t>(p)];
  if (!slot) slot = intern(lubm_iri(p));
  return *slot;
}

void QuadSink::add(const bs::TermId& subject, const bs::TermId& predicate,
                   std::string_view object, bool object_is_iri) {
  bs::EncodedObject encoded;
  if (object_is_iri) {
    encoded = bs::EncodedObject::id(intern(object));
  } else {
    auto literal = bs::encode_literal(object);
    if (!literal) {
      std::fprintf(stderr, "generated literal refused: %s\n", literal.error().to_string().c_str());
      std::abort();
    }
    encoded = std::move(*literal);
  }
  quads_.push_back(bs::EncodedQuad{subject, predicate, std::move(encoded), graph_id_});
  ++count_;
}

SinkResult QuadSink::begin_section(LubmClass c, std::string_view subject) {
  stack_.push(subject);
  if (!type_id_) type_id_ = intern(kRdfType);
  // The pushed subject gets its type quad at once, so a section has a type before any property.
  quads_.push_back(bs::EncodedQuad{intern(stack_.top("begin_section")), *type_id_,
                                   bs::EncodedObject::id(class_id(c)), graph_id_});
  ++count_;
  return {};
}

SinkResult QuadSink::add_property(LubmProperty p, std::string_view value, bool value_is_iri) {
  // Aborts if no section is open, because there is then no subject to attach the value to.
  const bs::TermId subject = intern(stack_.top("add_property"));
  add(subject, property_id(p), value, value_is_iri);
  return {};
}

SinkResult QuadSink::add_type(LubmClass c) {
  const bs::TermId subject = intern(stack_.top("add_type"));
  if (!type_id_) type_id_ = intern(kRdfType);
  quads_.push_back(bs::EncodedQuad{subject, *type_id_, bs::EncodedObject::id(class_id(c)), graph_id_});
  ++count_;
  return {};
}

SinkResult QuadSink::add_triple(std::string_view subject, std::string_view predicate,
                                std::string_view object, bool object_is_iri) {
  // The subject is given outright, so no section is needed. Interning it in its own statement
  // fixes that it comes before the predicate, as call arguments have no set order.
  const bs::TermId s = intern(subject);
  add(s, intern(predicate), object, object_is_iri);
  return {};
}

}  // namespace zinq::test_data
