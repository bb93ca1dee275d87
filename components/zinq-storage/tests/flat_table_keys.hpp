// Keys for the flat table tests: ones the hash spreads, and ones that differ in their two high
// bytes only, which share a home slot unless the table mixes the hash.
#pragma once

#include <cstdint>
#include <string>

#include <zinq/blockstore/term_id.hpp>

namespace zinq::storage::flat_table_keys {

inline blockstore::TermId spread_key(unsigned n) {
  return blockstore::iri_id128("urn:k:" + std::to_string(n));
}

inline blockstore::TermId high_byte_key(unsigned n) {
  blockstore::TermId id;
  id.bytes[15] = static_cast<std::uint8_t>(n);
  id.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  return id;
}

}  // namespace zinq::storage::flat_table_keys
