// The pack entry: how one block sits in a packfile segment. A segment is entries back to back
// from offset 0, with no file header, index or footer. All integers are little-endian.
//
//   offset 0   4 bytes   magic "ZQBK" ("ZQBD" marks a tombstoned entry; nothing writes it)
//   offset 4   32 bytes  block id: the CID's first 32 bytes, zero-filled when shorter
//   offset 36  4 bytes   compressed length n (u32)
//   offset 40  n bytes   one zstd frame holding the block
//
// Segments are named by their id in decimal, zero-padded to six digits, with ".zqpk".
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zinq::zivurerav {

inline constexpr std::size_t kPackHeaderLen = 40;
inline constexpr std::size_t kPackBlockIdLen = 32;
inline constexpr std::array<std::uint8_t, 4> kPackMagic{'Z', 'Q', 'B', 'K'};
inline constexpr std::array<std::uint8_t, 4> kTombstoneMagic{'Z', 'Q', 'B', 'D'};
// A segment takes no further entry once the next would carry it past 128 MiB; an empty
// segment takes any entry.
inline constexpr std::uint64_t kMaxSegmentBytes = 134'217'728;
inline constexpr int kZstdLevel = 3;
// The largest block the store takes (16 MiB): no request frame can carry a larger one. A get
// trusts no size read from disk beyond it, so a damaged record or entry header can never make
// the store allocate more than a real block needs.
inline constexpr std::uint64_t kMaxBlockBytes = 16'777'216;
inline constexpr std::string_view kSegmentExtension = ".zqpk";

using PackHeader = std::array<std::uint8_t, kPackHeaderLen>;
using PackBlockId = std::array<std::uint8_t, kPackBlockIdLen>;

// The CID as the id field holds it: padded with zeros or cut to 32 bytes.
[[nodiscard]] PackBlockId pack_block_id(std::span<const std::uint8_t> cid);

[[nodiscard]] PackHeader encode_pack_header(std::span<const std::uint8_t> cid,
                                            std::uint32_t compressed_len);

// The compressed length field of a header.
[[nodiscard]] std::uint32_t pack_header_length(const PackHeader& header);

// "000042.zqpk"; ids of a million and more simply have more digits.
[[nodiscard]] std::string packfile_file_name(std::uint32_t segment_id);

// The id of a segment file name written by packfile_file_name, or none for any other name.
[[nodiscard]] std::optional<std::uint32_t> parse_packfile_file_name(std::string_view name);

}  // namespace zinq::zivurerav
