// Small helpers for building ids and quads in tests.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include <zinq/blockstore/encoded_quad.hpp>

namespace zinq::blockstore::testing {

// An id whose 16 bytes all equal `fill`: ids made this way order like their fill bytes.
inline TermId id_of(std::uint8_t fill) {
  TermId id;
  id.bytes.fill(fill);
  return id;
}

inline EncodedQuad quad(std::uint8_t s, std::uint8_t p, EncodedObject o, std::uint8_t g) {
  return {id_of(s), id_of(p), std::move(o), id_of(g)};
}

inline EncodedQuad quad(std::uint8_t s, std::uint8_t p, std::uint8_t o, std::uint8_t g) {
  return quad(s, p, EncodedObject::id(id_of(o)), g);
}

}  // namespace zinq::blockstore::testing

namespace zinq::blockstore {

// Short test output: the first byte of each id, the object kind and its size.
inline void PrintTo(const EncodedQuad& q, std::ostream* os) {
  *os << "(s" << int(q.subject.bytes[0]) << " p" << int(q.predicate.bytes[0]) << " g"
      << int(q.graph.bytes[0]) << " kind" << int(q.object.kind()) << " ";
  if (const TermId* id = q.object.as_id()) *os << "o" << int(id->bytes[0]);
  if (const auto* b = q.object.as_inline()) *os << b->size() << "B";
  if (const auto* t = q.object.as_text()) *os << '"' << *t << '"';
  if (const auto* t = q.object.as_triple()) *os << "<<" << int(t->subject.bytes[0]) << ">>";
  *os << ")";
}

}  // namespace zinq::blockstore
