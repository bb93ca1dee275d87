// The generated quads of the bulk-load crash test, shared by the writer it kills and the test
// that checks what the writer acknowledged: quad n belongs to subject n / 10 and is its
// (n % 10)-th, with one of ten predicates and a text object naming n.
#pragma once

#include <cstdint>
#include <string>

#include <zinq/blockstore/encoded_quad.hpp>
#include <zinq/blockstore/term_id.hpp>

namespace zinq::packfile_client::test {

inline blockstore::TermId bulk_subject(std::uint64_t s) {
  return blockstore::iri_id128("http://example.org/bulk/s" + std::to_string(s));
}

inline blockstore::EncodedQuad bulk_quad(std::uint64_t n) {
  return blockstore::EncodedQuad{
      bulk_subject(n / 10),
      blockstore::iri_id128("http://example.org/bulk/p" + std::to_string(n % 10)),
      blockstore::EncodedObject::text("value " + std::to_string(n)),
      blockstore::graph_id_or_default(std::nullopt)};
}

}  // namespace zinq::packfile_client::test
