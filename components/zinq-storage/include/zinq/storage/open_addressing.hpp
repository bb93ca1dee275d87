// What the open-addressing tables of the term indexes (FlatKeySet, FlatNodeMap) share: how a
// key's hash picks its slot and when an entry may move back into a slot that fell free.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zinq::storage::detail {

// The hash's bits mixed: keys that differ in a few high bits only must not share their low
// bits, which pick the slot.
[[nodiscard]] constexpr std::uint64_t mix_hash(std::uint64_t h) noexcept {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

// Linear probing removes by shifting the entries of the run behind a hole back into it, so that
// no look-up meets a free slot before its key. The entry at `at`, whose home slot is `wanted`,
// stays where it is when its home lies cyclically after the hole, up to where it sits.
[[nodiscard]] constexpr bool stays_behind_hole(std::size_t hole, std::size_t wanted,
                                               std::size_t at) noexcept {
  return hole <= at ? (hole < wanted && wanted <= at) : (hole < wanted || wanted <= at);
}

}  // namespace zinq::storage::detail
