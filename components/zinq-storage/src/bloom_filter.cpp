#include "zinq/storage/bloom_filter.hpp"

#include <algorithm>

#include <zinq/core/blake3.hpp>

#include "little_endian.hpp"

namespace zinq::storage {
namespace {

constexpr std::uint64_t kMinBytes = 8;

// Calls visit(byte, mask) for each probe position of the id with these seeds: bit
// (h1 + i * h2) mod m, the sum taken mod 2^64, for probe i of a filter of m bits. One
// position follows from the one before by adding h2 mod m, less 2^64 mod m when the sum
// wraps: three divisions an id (the first position, the step and 2^64 mod m) rather than one
// a probe.
template <class Visit>
void for_each_probe(const BloomFilter& filter, const BloomSeeds& seeds, Visit visit) {
  const std::uint64_t m = static_cast<std::uint64_t>(filter.bits.size()) * 8;
  const std::uint64_t step = seeds.h2 % m;
  const std::uint64_t wrap = (0 - m) % m;  // 2^64 mod m
  std::uint64_t h1 = seeds.h1;
  std::uint64_t b = h1 % m;
  for (std::uint32_t i = 0; i < filter.probes; ++i) {
    if (!visit(b / 8, static_cast<std::uint8_t>(1u << (b % 8)))) return;
    const std::uint64_t next = h1 + seeds.h2;
    b += step;  // both below m, and m is far below 2^63
    if (b >= m) b -= m;
    if (next < h1) b = b >= wrap ? b - wrap : b + m - wrap;
    h1 = next;
  }
}

}  // namespace

BloomSeeds bloom_seeds(const blockstore::TermId& id) {
  const core::Blake3Digest h = core::blake3(std::span<const std::uint8_t>(id.bytes));
  return BloomSeeds{detail::load_u64(h.data()), detail::load_u64(h.data() + 8) | 1};
}

BloomFilter bloom_new(std::uint64_t n) {
  return BloomFilter{std::vector<std::uint8_t>(std::max(n, kMinBytes), 0), kBloomProbes};
}

BloomFilter bloom_from_bytes(std::span<const std::uint8_t> bytes) {
  return BloomFilter{{bytes.begin(), bytes.end()}, kBloomProbes};
}

void bloom_unite(BloomFilter& into, const BloomFilter& other) {
  for (std::size_t b = 0; b < other.bits.size() && b < into.bits.size(); ++b) {
    into.bits[b] |= other.bits[b];
  }
}

void bloom_insert(BloomFilter& filter, const blockstore::TermId& id) {
  if (filter.bits.empty()) return;
  bloom_insert_seeds(filter, bloom_seeds(id));
}

void bloom_insert_seeds(BloomFilter& filter, const BloomSeeds& seeds) {
  if (filter.bits.empty()) return;
  for_each_probe(filter, seeds, [&](std::uint64_t byte, std::uint8_t mask) {
    filter.bits[byte] |= mask;
    return true;
  });
}

bool bloom_may_contain(const BloomFilter& filter, const blockstore::TermId& id) {
  if (filter.bits.empty()) return true;
  bool all = true;
  for_each_probe(filter, bloom_seeds(id), [&](std::uint64_t byte, std::uint8_t mask) {
    all = (filter.bits[byte] & mask) != 0;
    return all;
  });
  return all;
}

}  // namespace zinq::storage
