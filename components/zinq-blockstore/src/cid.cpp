#include "zinq/blockstore/cid.hpp"

#include <vector>

#include <zinq/core/blake3.hpp>

#include "hex.hpp"

namespace zinq::blockstore {

Cid cid_of(std::span<const std::uint8_t> stored_bytes) {
  return Cid{core::blake3(stored_bytes)};
}

void cid_of_each(std::span<const std::span<const std::uint8_t>> blocks, std::span<Cid> out) {
  std::vector<core::Blake3Digest> digests(blocks.size());
  core::blake3_many(blocks, digests);
  for (std::size_t i = 0; i < blocks.size(); ++i) out[i].bytes = digests[i];
}

std::string cid_hex(const Cid& cid) { return detail::lower_hex(cid.bytes); }

}  // namespace zinq::blockstore
