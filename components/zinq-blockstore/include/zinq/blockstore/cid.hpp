// Cid: the 32-byte BLAKE3 content id under which a block is stored and fetched. Shown in
// messages as 64 lower-case hexadecimal digits.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace zinq::blockstore {

struct Cid {
  static constexpr std::size_t kSize = 32;
  std::array<std::uint8_t, kSize> bytes{};

  // Unsigned byte order, byte 0 most significant (std::array's own ordering is missing from
  // some standard libraries).
  friend std::strong_ordering operator<=>(const Cid& a, const Cid& b) {
    return std::memcmp(a.bytes.data(), b.bytes.data(), kSize) <=> 0;
  }
  friend bool operator==(const Cid& a, const Cid& b) {
    return std::memcmp(a.bytes.data(), b.bytes.data(), kSize) == 0;
  }
};

// The content id of bytes as stored: their BLAKE3 hash.
[[nodiscard]] Cid cid_of(std::span<const std::uint8_t> stored_bytes);
// out[i] = cid_of(blocks[i]), `out` as long as `blocks`: blocks of up to 1 KiB are hashed side
// by side in the SIMD registers, several times faster than one by one.
void cid_of_each(std::span<const std::span<const std::uint8_t>> blocks, std::span<Cid> out);
// cid_of of every block of a batch. A batch of 256 KiB or more is hashed on up to 4 threads
// (the caller's included), each a run of consecutive blocks of about equal bytes.
[[nodiscard]] std::vector<Cid> cids_of(std::span<const std::span<const std::uint8_t>> blocks);
// 64 lower-case hexadecimal digits, byte 0 first.
[[nodiscard]] std::string cid_hex(const Cid& cid);

struct CidHash {
  std::size_t operator()(const Cid& cid) const noexcept {
    std::uint64_t a;
    std::memcpy(&a, cid.bytes.data(), 8);
    return static_cast<std::size_t>(a);
  }
};

}  // namespace zinq::blockstore

template <>
struct std::hash<zinq::blockstore::Cid> : zinq::blockstore::CidHash {};
