/*
 * Pins the byte layout of HAMT node blocks and root descriptors by building expected blocks by
 * hand and comparing them with the encoders' output. The same bytes then go through the decoders,
 * so a format change made alike in both directions still fails. A node block is a fixed header
 * ending in a 256-bit slot map, followed by one tagged record per set bit, in slot order. Damaged
 * blocks must fail with the text that names the damage.
 */
#include <zinq/hamt/node_block.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hamt_test_support.hpp"

namespace zinq::hamt {
namespace {

using testing::key_of;
using testing::value_of;
using Bytes = std::vector<std::uint8_t>;

// Magic, version and an all-zero slot map make 4 + 1 + 32 = 37 bytes; tests mark slots by setting
// bits from byte 5 on.
Bytes header(std::uint8_t version = 1) {
  Bytes b = {'H', 'A', 'M', 'D', version};
  b.resize(kNodeHeaderSize, 0);
  return b;
}

// A block that decodes by mistake yields "decoded", which matches none of the expected texts, so
// the comparison fails.
std::string decode_error(const Bytes& block) {
  auto node = decode_node_block(block);
  if (node) return "decoded";
  return core::SystemError(node.error()).to_string();
}

TEST(NodeBlock, EmptyNodeIsTheBareHeader) {
  const Bytes block = encode_node_block(HamtNode{});
  EXPECT_EQ(block, header());
  auto node = decode_node_block(block);
  ASSERT_TRUE(node);
  EXPECT_TRUE(node->slots.empty());
  EXPECT_FALSE(node->cid);
  // Outside oracle: b3sum of the 37 bytes.
  EXPECT_EQ(blockstore::cid_hex(blockstore::cid_of(block)),
            "2714e8ba6f36b836448161e985eebee0c8aa7a644cfd212c45893f4cde30ca12");
}

TEST(NodeBlock, EntryAtZeroAndLinkAt255Make119Bytes) {
  const HamtKey key = key_of({0x00, 0x11, 0x22}, 0x33);
  const Cid value = value_of(7);
  const Cid link = value_of(9);
  HamtNode node;
  node.set_slot(0x00, HamtSlot{HamtEntry{key, value}});
  node.set_slot(0xff, HamtSlot{HamtStub{link}});

  Bytes expected = header();
  // Slot n is bit n % 8 of byte 5 + n / 8: slot 0 gives 0x01 in byte 5, slot 255 gives bit 7
  // (0x80) in byte 36.
  expected[5] = 0x01;
  expected[36] = 0x80;
  expected.push_back(0x00);
  expected.insert(expected.end(), key.bytes.begin(), key.bytes.end());
  expected.insert(expected.end(), value.bytes.begin(), value.bytes.end());
  expected.push_back(0x01);
  expected.insert(expected.end(), link.bytes.begin(), link.bytes.end());
  // 37 of header, 49 of entry (tag, 16-byte key, 32-byte value) and 33 of link (tag, 32-byte cid).
  ASSERT_EQ(expected.size(), 119u);

  const Bytes block = encode_node_block(node);
  EXPECT_EQ(block, expected);

  // A loaded child is written as a link to its stored form, like a stub.
  auto child = std::make_shared<HamtNode>();
  // The child is empty and this cid is made up, so equal bytes show that the encoder writes the
  // recorded cid rather than one computed from the child.
  child->cid = link;
  node.set_slot(0xff, HamtSlot{HamtChild{child}});
  EXPECT_EQ(encode_node_block(node), expected);

  auto decoded = decode_node_block(block);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->slots.size(), 2u);
  EXPECT_EQ(std::get<HamtEntry>(decoded->slots[0]), (HamtEntry{key, value}));
  ASSERT_TRUE(std::holds_alternative<HamtStub>(decoded->slots[1]));  // never a loaded child
  EXPECT_EQ(std::get<HamtStub>(decoded->slots[1]).cid, link);
  EXPECT_FALSE(decoded->cid);
  // Slots are packed: 255 is the second set bit, so it sits at index 1, while the unset 0x80 gives
  // null.
  EXPECT_EQ(decoded->slot_at(0xff), &decoded->slots[1]);
  EXPECT_EQ(decoded->slot_at(0x80), nullptr);

  Bytes longer = block;
  longer.insert(longer.end(), {1, 2, 3});  // trailing bytes are ignored
  auto again = decode_node_block(longer);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->slots.size(), 2u);
}

TEST(NodeBlock, MalformedBlocksFailWithTheirOwnText) {
  // Sets only slot 0, so the decoder looks for one record and finds just the tail.
  const auto one_bit = [](Bytes tail) {
    Bytes b = header();
    b[5] = 0x01;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // The record size includes the tag, so a valid tag with one byte missing gets past the tag check
  // and fails on length.
  Bytes entry_short(kEntryRecordSize - 1, 0);
  entry_short[0] = kEntryTag;
  Bytes link_short(kLinkRecordSize - 1, 0);
  link_short[0] = kLinkTag;
  Bytes header_36 = header();
  header_36.pop_back();
  const std::string prefix = "block store read error: ";
  // The five-byte block with a wrong magic must report the magic, not its length, so the magic is
  // checked before the full header size.
  const struct {
    const char* name;
    Bytes block;
    std::string error;
  } cases[] = {
      {"empty", {}, "HAMT node block too short for header"},
      {"four bytes", {'H', 'A', 'M', 'D'}, "HAMT node block too short for header"},
      {"magic", {'H', 'A', 'M', 'X', 1}, "HAMT node block: invalid magic"},
      {"version", header(2), "HAMT node block: unsupported version 2"},
      {"36 bytes", header_36, "HAMT node block too short for header"},
      {"no slot data", one_bit({}), "HAMT node block: truncated slot data"},
      {"unknown tag", one_bit({0x0a}), "HAMT node block: unknown tag 0x0a"},
      {"entry short", one_bit(entry_short), "HAMT node block: truncated entry"},
      {"link short", one_bit(link_short), "HAMT node block: truncated link"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_error(c.block), prefix + c.error) << c.name;
  }
}

TEST(RootDescriptor, IsFortyBytesWithTheLowCountBits) {
  const Cid root = value_of(42);
  const Bytes block = encode_root_descriptor({3, root});
  Bytes expected = {'H', 'A', 'M', 'R', 3, 0, 0, 0};
  expected.insert(expected.end(), root.bytes.begin(), root.bytes.end());
  EXPECT_EQ(block, expected);
  ASSERT_EQ(block.size(), kRootDescriptorSize);
  EXPECT_EQ(decode_root_descriptor(block).value(), (HamtRootDescriptor{3, root}));

  Bytes longer = block;
  longer.push_back(9);
  EXPECT_EQ(decode_root_descriptor(longer).value(), (HamtRootDescriptor{3, root}));
  // 39 bytes, one short of the descriptor; longer input passes, shorter does not.
  const Bytes short_block(block.begin(), block.end() - 1);
  EXPECT_EQ(core::SystemError(decode_root_descriptor(short_block).error()).to_string(),
            "block store read error: HAMT root descriptor too short");
  EXPECT_FALSE(is_root_descriptor(Bytes{'H', 'A', 'M'}));
}

}  // namespace
}  // namespace zinq::hamt
