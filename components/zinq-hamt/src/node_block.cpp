/*
 * Turns HAMT nodes and root descriptors into the bytes that are stored, and back. A node block is
 * a header of magic, version and bitmap, then one tagged record per slot; a loaded child and a
 * stub are both written as a link, so a decoded node holds entries and stubs only. The decoders
 * check the length before they read on and return a Read error when a check fails. Integers go low
 * byte first, whatever the host's byte order.
 */
#include "zinq/hamt/node_block.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <string>

namespace zinq::hamt {
namespace {

constexpr std::uint8_t kNodeMagic[4] = {'H', 'A', 'M', 'D'};
constexpr std::uint8_t kRootMagic[4] = {'H', 'A', 'M', 'R'};

core::StorageError read_error(std::string text) {
  return core::StorageError::Read{std::move(text)};
}

void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

std::string hex_byte(std::uint8_t b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  return {kDigits[b >> 4], kDigits[b & 15]};
}

}  // namespace

// Every loaded child must have its `cid` by now, since the parent's block records it; persist_tree
// sees to that by storing the lower heights first.
std::vector<std::uint8_t> encode_node_block(const HamtNode& node) {
  // Sized first and written through a pointer: a persist encodes every node it changed, and
  // byte-wise appends cost more than the copying they do.
  std::size_t size = kNodeHeaderSize;
  for (const HamtSlot& slot : node.slots) {
    size += std::holds_alternative<HamtEntry>(slot) ? kEntryRecordSize : kLinkRecordSize;
  }
  std::vector<std::uint8_t> out(size);
  std::uint8_t* at = out.data();
  // Advances `at` without a bounds check, so the size summed above must match the records written
  // below byte for byte.
  auto put = [&at](std::span<const std::uint8_t> bytes) {
    std::memcpy(at, bytes.data(), bytes.size());
    at += bytes.size();
  };
  put(kNodeMagic);
  *at++ = kNodeBlockVersion;
  // A word of 0x0102 goes out as 02 01 and six zero bytes.
  for (std::uint64_t word : node.bitmap) {
    for (int i = 0; i < 8; ++i) *at++ = static_cast<std::uint8_t>(word >> (8 * i));
  }
  // Records carry no position: the reader learns from the bitmap's set bits how many follow.
  for (const HamtSlot& slot : node.slots) {
    if (const auto* entry = std::get_if<HamtEntry>(&slot)) {
      *at++ = kEntryTag;
      put(entry->key.bytes);
      put(entry->value.bytes);
    } else if (const auto* stub = std::get_if<HamtStub>(&slot)) {
      *at++ = kLinkTag;
      put(stub->cid.bytes);
    } else {
      const auto& child = std::get<HamtChild>(slot).node;
      assert(child && child->cid && "encode_node_block: child without a stored form");
      *at++ = kLinkTag;
      put(child->cid->bytes);
    }
  }
  assert(at == out.data() + out.size());
  return out;
}

std::expected<HamtNode, core::StorageError> decode_node_block(std::span<const std::uint8_t> block) {
  // With more than four bytes, the magic and the version at block[4] can both be read. The full
  // header length is checked after the version, so a short block of another version is reported as
  // unsupported.
  if (block.size() <= 4) return std::unexpected(read_error("HAMT node block too short for header"));
  if (!std::equal(block.begin(), block.begin() + 4, kNodeMagic)) {
    return std::unexpected(read_error("HAMT node block: invalid magic"));
  }
  if (block[4] != kNodeBlockVersion) {
    return std::unexpected(
        read_error("HAMT node block: unsupported version " + std::to_string(block[4])));
  }
  if (block.size() < kNodeHeaderSize) {
    return std::unexpected(read_error("HAMT node block too short for header"));
  }
  HamtNode node;
  for (std::size_t w = 0; w < 4; ++w) {
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      // The byte is widened before a shift of up to 56 bits. Word 1 starts at byte 5 + 8 = 13, and
      // byte 15 (i = 2) fills its bits 16 to 23.
      word |= std::uint64_t{block[5 + 8 * w + i]} << (8 * i);
    }
    node.bitmap[w] = word;
  }
  const std::size_t count = node.bit_count();  // at most 256, so the reserve is bounded
  node.slots.reserve(count);
  std::size_t pos = kNodeHeaderSize;
  for (std::size_t n = 0; n < count; ++n) {
    if (pos >= block.size())
      return std::unexpected(read_error("HAMT node block: truncated slot data"));
    const std::uint8_t tag = block[pos];
    const std::size_t left = block.size() - pos;
    if (tag == kEntryTag) {
      if (left < kEntryRecordSize)
        return std::unexpected(read_error("HAMT node block: truncated entry"));
      HamtEntry entry;
      std::memcpy(entry.key.bytes.data(), block.data() + pos + 1, HamtKey::kSize);
      std::memcpy(entry.value.bytes.data(), block.data() + pos + 1 + HamtKey::kSize, Cid::kSize);
      node.slots.emplace_back(entry);
      pos += kEntryRecordSize;
    } else if (tag == kLinkTag) {
      if (left < kLinkRecordSize)
        return std::unexpected(read_error("HAMT node block: truncated link"));
      HamtStub stub;
      std::memcpy(stub.cid.bytes.data(), block.data() + pos + 1, Cid::kSize);
      node.slots.emplace_back(stub);
      pos += kLinkRecordSize;
    } else {
      return std::unexpected(read_error("HAMT node block: unknown tag 0x" + hex_byte(tag)));
    }
  }
  // The block does not hold its own `cid`; fetch_node fills it in.
  return node;
}

std::vector<std::uint8_t> encode_root_descriptor(const HamtRootDescriptor& d) {
  std::vector<std::uint8_t> out;
  out.reserve(kRootDescriptorSize);
  append(out, kRootMagic);
  // An entry count of 300 (0x12c) becomes 2c 01 00 00 in bytes 4 to 7, ahead of the root's `cid`
  // at byte 8.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(d.entry_count >> (8 * i)));
  append(out, d.root.bytes);
  return out;
}

// Looks at the magic alone, whose last letter tells a descriptor from a node block; the length is
// left to decode_root_descriptor.
bool is_root_descriptor(std::span<const std::uint8_t> block) noexcept {
  return block.size() >= 4 && std::equal(block.begin(), block.begin() + 4, kRootMagic);
}

std::expected<HamtRootDescriptor, core::StorageError> decode_root_descriptor(
    std::span<const std::uint8_t> block) {
  if (!is_root_descriptor(block)) {
    return std::unexpected(read_error("HAMT root descriptor: invalid magic"));
  }
  if (block.size() < kRootDescriptorSize) {
    return std::unexpected(read_error("HAMT root descriptor too short"));
  }
  HamtRootDescriptor d;
  for (int i = 0; i < 4; ++i) d.entry_count |= std::uint32_t{block[4 + i]} << (8 * i);
  std::memcpy(d.root.bytes.data(), block.data() + 8, Cid::kSize);
  return d;
}

}  // namespace zinq::hamt
