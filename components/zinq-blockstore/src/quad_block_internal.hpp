// Pieces of the quad-block code shared between its encoder, parser and readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include <zinq/blockstore/quad_block.hpp>

namespace zinq::blockstore::detail {

inline constexpr std::uint8_t kMagic[4] = {'Z', 'I', 'N', 'Q'};
inline constexpr std::size_t kHeaderLen = 8;  // magic, version, type, flags
// Offsets are 32-bit, so a block must stay below 4 GiB.
inline constexpr std::uint64_t kMaxBlockLen = 0xffffffffULL;

// encode_block with a chosen length limit, so that the limit check can be tested without
// building a 4 GiB block.
[[nodiscard]] std::expected<Bytes, BlockError> encode_block_limited(
    std::span<const EncodedQuad> quads, std::uint64_t max_len);

struct DecodedObject {
  EncodedObject object;
  std::size_t size;
};

// Decodes the body object at `pos`, or nothing when it is malformed: a position at or past the
// index offset, an unknown tag, a failing varint, a term index outside the table, or bytes
// that run past the index offset.
[[nodiscard]] std::optional<DecodedObject> decode_object(const ParsedBlock& block, std::size_t pos);

}  // namespace zinq::blockstore::detail
