#pragma once
// The size of a CBOR head, used to measure encoded frames against the frame limit without
// encoding them.

#include <cstddef>
#include <cstdint>

namespace zinq::network::detail {

// The bytes of a CBOR head whose argument is `n`.
constexpr std::size_t cbor_head_size(std::uint64_t n) {
  if (n < 24) return 1;
  if (n <= 0xFF) return 2;
  if (n <= 0xFFFF) return 3;
  if (n <= 0xFFFFFFFFULL) return 5;
  return 9;
}

}  // namespace zinq::network::detail
