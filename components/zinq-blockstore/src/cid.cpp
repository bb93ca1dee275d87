#include "zinq/blockstore/cid.hpp"

#include <zinq/core/blake3.hpp>

#include "hex.hpp"

namespace zinq::blockstore {

Cid cid_of(std::span<const std::uint8_t> stored_bytes) {
  return Cid{core::blake3(stored_bytes)};
}

std::string cid_hex(const Cid& cid) { return detail::lower_hex(cid.bytes); }

}  // namespace zinq::blockstore
