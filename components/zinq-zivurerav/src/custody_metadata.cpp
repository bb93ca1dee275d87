#include "zinq/zivurerav/custody_metadata.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <optional>

#include <zinq/protocol/cbor_writer.hpp>

namespace zinq::zivurerav {

std::vector<std::uint8_t> encode_custody_metadata(const CustodyMetadata& record) {
  return protocol::encode(record);
}

namespace {

// A CBOR unsigned integer as the record encoder writes it: by the same writer, so that the
// two cannot come to differ.
std::vector<std::uint8_t> uint_bytes(std::uint64_t v) {
  protocol::CborWriter writer;
  writer.unsigned_int(v);
  return writer.take();
}

// The pieces of `encoded` around the four marks, which must each occur exactly once and in
// this order; none otherwise.
std::optional<std::vector<std::vector<std::uint8_t>>> cut_at(
    const std::vector<std::uint8_t>& encoded,
    const std::array<std::vector<std::uint8_t>, 4>& marks) {
  std::vector<std::vector<std::uint8_t>> pieces;
  auto from = encoded.begin();
  for (const auto& mark : marks) {
    auto at = std::search(from, encoded.end(), mark.begin(), mark.end());
    if (at == encoded.end()) return std::nullopt;
    if (std::search(at + 1, encoded.end(), mark.begin(), mark.end()) != encoded.end()) {
      return std::nullopt;
    }
    pieces.emplace_back(from, at);
    from = at + static_cast<std::ptrdiff_t>(mark.size());
  }
  pieces.emplace_back(from, encoded.end());
  return pieces;
}

}  // namespace

CustodyMetadata with_block_values(CustodyMetadata record, std::uint64_t block_size,
                                  std::uint32_t packfile_id, std::uint64_t offset,
                                  std::uint32_t compressed_len) {
  record.block_size = block_size;
  record.pack_location.packfile_id = packfile_id;
  record.pack_location.offset = offset;
  record.pack_location.compressed_len = compressed_len;
  return record;
}

CustodyRecordShape::CustodyRecordShape(CustodyMetadata shared) : shared_(std::move(shared)) {
  // Marks of the widest form each field can take, unlike each other and unlike anything a
  // record's own fields hold but by a rare text.
  constexpr std::uint64_t kSize = 0x9e3779b97f4a7c15;
  constexpr std::uint32_t kPackfile = 0x85ebca6b;
  constexpr std::uint64_t kOffset = 0xc2b2ae3d27d4eb4f;
  constexpr std::uint32_t kLen = 0xd6e8feb5;
  const std::array<std::vector<std::uint8_t>, 4> marks = {
      uint_bytes(kSize), uint_bytes(kPackfile), uint_bytes(kOffset), uint_bytes(kLen)};
  auto cut = cut_at(
      encode_custody_metadata(with_block_values(shared_, kSize, kPackfile, kOffset, kLen)), marks);
  if (!cut) return;
  pieces_ = std::move(*cut);
  // Every width of every field, each field on its own with the others fixed, checked against
  // the whole encoding once: a head of 1, 2, 3, 5 and (for the 64-bit fields) 9 bytes.
  constexpr std::uint64_t kWidths[] = {5, 200, 60000, 70000, std::uint64_t{1} << 33};
  for (std::size_t field = 0; field < 4; ++field) {
    const bool wide = field == 0 || field == 2;
    for (const std::uint64_t width : kWidths) {
      if (!wide && width > std::numeric_limits<std::uint32_t>::max()) continue;
      std::array<std::uint64_t, 4> v = {7, 7, 7, 7};
      v[field] = width;
      const auto id = static_cast<std::uint32_t>(v[1]);
      const auto n = static_cast<std::uint32_t>(v[3]);
      if (encode(v[0], id, v[2], n) !=
          encode_custody_metadata(with_block_values(shared_, v[0], id, v[2], n))) {
        pieces_.clear();
        return;
      }
    }
  }
}

std::vector<std::uint8_t> CustodyRecordShape::encode(std::uint64_t block_size,
                                                     std::uint32_t packfile_id,
                                                     std::uint64_t offset,
                                                     std::uint32_t compressed_len) const {
  if (pieces_.empty()) {
    return encode_custody_metadata(
        with_block_values(shared_, block_size, packfile_id, offset, compressed_len));
  }
  protocol::CborWriter writer;
  std::vector<std::uint8_t>& out = writer.buffer();
  std::size_t size = 4 * 9;
  for (const auto& piece : pieces_) size += piece.size();
  out.reserve(size);
  const std::uint64_t values[] = {block_size, packfile_id, offset, compressed_len};
  for (std::size_t i = 0; i < 4; ++i) {
    out.insert(out.end(), pieces_[i].begin(), pieces_[i].end());
    writer.unsigned_int(values[i]);
  }
  out.insert(out.end(), pieces_[4].begin(), pieces_[4].end());
  return writer.take();
}

StoreResult<CustodyMetadata> decode_custody_metadata(std::span<const std::uint8_t> bytes) {
  auto decoded = protocol::decode<CustodyMetadata>(bytes);
  if (!decoded) return std::unexpected(ZivureravError::Read{decoded.error().to_string()});
  return std::move(*decoded);
}

Instant now_utc() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace zinq::zivurerav
