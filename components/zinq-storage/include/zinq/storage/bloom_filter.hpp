// BloomFilter: the filter stored with a large posting list, 8 bits per id (never fewer than
// 64 bits) and 6 probes per id, all derived from one BLAKE3 hash of the id by double hashing.
// Only `bits` is stored; `probes` is always 6. A value type; not synchronised.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <zinq/blockstore/term_id.hpp>

namespace zinq::storage {

inline constexpr std::uint32_t kBloomProbes = 6;

struct BloomFilter {
  // Bit b is bit (b mod 8), least significant first, of byte (b div 8).
  std::vector<std::uint8_t> bits;
  std::uint32_t probes = kBloomProbes;

  friend bool operator==(const BloomFilter&, const BloomFilter&) = default;
};

// The two seeds an id's probes are drawn from: h1 and h2 (made odd) are the first and the next
// 8 bytes, little-endian, of the id's BLAKE3 digest. Probe i sets bit (h1 + i * h2) mod the
// filter's bits, whatever the filter's size: seeds kept from one filter serve another.
struct BloomSeeds {
  std::uint64_t h1 = 0;
  std::uint64_t h2 = 0;
  friend bool operator==(const BloomSeeds&, const BloomSeeds&) = default;
};

// An empty filter sized for n ids: max(n, 8) bytes.
[[nodiscard]] BloomFilter bloom_new(std::uint64_t n);
// A filter over a copy of a stored bloom section.
[[nodiscard]] BloomFilter bloom_from_bytes(std::span<const std::uint8_t> bytes);
// Sets the id's bits. A filter of zero bytes has no bits to set and stays unchanged.
void bloom_insert(BloomFilter& filter, const blockstore::TermId& id);
// The id's seeds: one BLAKE3 hash.
[[nodiscard]] BloomSeeds bloom_seeds(const blockstore::TermId& id);
// Sets the bits of the id whose seeds these are, as bloom_insert of the id does.
void bloom_insert_seeds(BloomFilter& filter, const BloomSeeds& seeds);
// Adds the bits of `other`, a filter of the same size: `into` then answers as if every id
// inserted into either had been inserted into it. A filter built in pieces is united so.
void bloom_unite(BloomFilter& into, const BloomFilter& other);
// False only when the id was certainly never inserted; a filter of zero bytes answers true.
[[nodiscard]] bool bloom_may_contain(const BloomFilter& filter, const blockstore::TermId& id);

}  // namespace zinq::storage
