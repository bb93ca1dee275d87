// The two stored forms of the HAMT, both little-endian:
//
// Node block ("HAMD"): magic "HAMD", version 1, the 32-byte bitmap (bit b of the node is bit
// (b mod 8) of bitmap byte b div 8), then one record per set bit in ascending key-byte order:
// 0x00 key(16) value(32) for an entry, 0x01 cid(32) for a link to a child node. A block never
// holds a child's content. Bytes after the last record are ignored.
//
// Root descriptor ("HAMR"), exactly 40 bytes: magic "HAMR", the entry count as u32, the Cid of
// the root node block. Its Cid is what the rest of the system stores to name a whole map.
//
// The decoders treat every byte as untrusted and never read past the end; their errors are
// storage read errors carrying the format's own text. All functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include <zinq/core/error/storage_error.hpp>
#include <zinq/hamt/hamt_node.hpp>

namespace zinq::hamt {

inline constexpr std::uint8_t kNodeBlockVersion = 1;
inline constexpr std::size_t kNodeHeaderSize = 37;
inline constexpr std::size_t kEntryRecordSize = 49;
inline constexpr std::size_t kLinkRecordSize = 33;
inline constexpr std::uint8_t kEntryTag = 0x00;
inline constexpr std::uint8_t kLinkTag = 0x01;
inline constexpr std::size_t kRootDescriptorSize = 40;

// The block of a node. Every `HamtChild` must already have its `cid` (persist stores children
// first); entries and stubs are written as they are.
[[nodiscard]] std::vector<std::uint8_t> encode_node_block(const HamtNode& node);

// The node a block encodes, with entries and stubs only and no `cid` (the fetcher sets it).
// Errors ("block store read error: " + text): "HAMT node block too short for header",
// "HAMT node block: invalid magic", "HAMT node block: unsupported version {}",
// "HAMT node block: truncated slot data", "HAMT node block: truncated entry",
// "HAMT node block: truncated link", "HAMT node block: unknown tag 0x{:02x}".
[[nodiscard]] std::expected<HamtNode, core::StorageError> decode_node_block(
    std::span<const std::uint8_t> block);

struct HamtRootDescriptor {
  // The map's entry count as stored: 32 bits.
  std::uint32_t entry_count = 0;
  Cid root;
  friend bool operator==(const HamtRootDescriptor&, const HamtRootDescriptor&) = default;
};

[[nodiscard]] std::vector<std::uint8_t> encode_root_descriptor(const HamtRootDescriptor& d);

// True when the block begins with "HAMR" (a descriptor rather than an older root node block).
[[nodiscard]] bool is_root_descriptor(std::span<const std::uint8_t> block) noexcept;

// A descriptor block: fewer than 40 bytes fail with "HAMT root descriptor too short", a block
// not beginning with "HAMR" with "HAMT root descriptor: invalid magic"; bytes after the 40th
// are ignored.
[[nodiscard]] std::expected<HamtRootDescriptor, core::StorageError> decode_root_descriptor(
    std::span<const std::uint8_t> block);

}  // namespace zinq::hamt
