#include "zinq/blockstore/cid.hpp"

#include <algorithm>
#include <vector>

#include <zinq/core/blake3.hpp>
#include <zinq/core/run_parts.hpp>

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

namespace {

// Batches of at least this many bytes are hashed on up to kHashThreads threads (the caller's
// included), each a run of consecutive blocks of about equal bytes.
constexpr std::size_t kParallelHashBytes = std::size_t{256} << 10;
constexpr std::size_t kHashThreads = 4;

}  // namespace

std::vector<Cid> cids_of(std::span<const std::span<const std::uint8_t>> blocks) {
  std::vector<Cid> cids(blocks.size());
  std::size_t total = 0;
  for (const auto& block : blocks) total += block.size();
  const std::size_t runs = total >= kParallelHashBytes ? std::min(kHashThreads, blocks.size()) : 1;
  // bounds[r] is the first block of run r: runs end near each r * total / runs bytes.
  std::vector<std::size_t> bounds(runs + 1, blocks.size());
  bounds[0] = 0;
  std::size_t run = 1;
  std::size_t so_far = 0;
  for (std::size_t i = 0; i < blocks.size() && run < runs; ++i) {
    so_far += blocks[i].size();
    while (run < runs && so_far >= total / runs * run) bounds[run++] = i + 1;
  }
  core::run_parts(runs, [&](std::size_t r) {
    const std::size_t n = bounds[r + 1] - bounds[r];
    cid_of_each(blocks.subspan(bounds[r], n), std::span(cids).subspan(bounds[r], n));
  });
  return cids;
}

std::string cid_hex(const Cid& cid) { return detail::lower_hex(cid.bytes); }

}  // namespace zinq::blockstore
