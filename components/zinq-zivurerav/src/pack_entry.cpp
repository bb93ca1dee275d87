/*
 * Builds and reads the fixed header that goes in front of a compressed block in a segment, and
 * turns segment ids into file names and back without touching the disk.
 */
#include "zinq/zivurerav/pack_entry.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace zinq::zivurerav {

// A short cid leaves the tail of the id zero and a long one is cut, so neither reads or writes out
// of bounds.
PackBlockId pack_block_id(std::span<const std::uint8_t> cid) {
  PackBlockId id{};
  std::copy_n(cid.begin(), std::min(cid.size(), id.size()), id.begin());
  return id;
}

PackHeader encode_pack_header(std::span<const std::uint8_t> cid, std::uint32_t compressed_len) {
  PackHeader header{};
  std::copy(kPackMagic.begin(), kPackMagic.end(), header.begin());
  PackBlockId id = pack_block_id(cid);
  std::copy(id.begin(), id.end(), header.begin() + 4);
  for (int i = 0; i < 4; ++i) {
    // Lowest byte first: 0x01020304 is stored as 04 03 02 01, whatever the host's byte order;
    // pack_header_length shifts the bytes back the same way.
    header[36 + i] = static_cast<std::uint8_t>(compressed_len >> (8 * i));
  }
  return header;
}

std::uint32_t pack_header_length(const PackHeader& header) {
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(header[36 + i]) << (8 * i);
  return n;
}

std::string packfile_file_name(std::uint32_t segment_id) {
  return fmt::format("{:06}{}", segment_id, kSegmentExtension);
}

std::optional<std::uint32_t> parse_packfile_file_name(std::string_view name) {
  if (!name.ends_with(kSegmentExtension)) return std::nullopt;
  std::string_view digits = name.substr(0, name.size() - kSegmentExtension.size());
  if (digits.size() < 6 || !std::all_of(digits.begin(), digits.end(),
                                        [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // Digits alone can still overflow 32 bits: 4294967296 is refused here.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  // Only the canonical spelling names a segment; "0000042.zqpk" is someone else's file.
  if (packfile_file_name(id) != name) return std::nullopt;
  return id;
}

}  // namespace zinq::zivurerav
