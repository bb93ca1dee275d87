/*
 * Reads a block back into a ParsedBlock and decodes single objects from its body. The parser
 * checks the header, jumps to the index and loads the term table, the subject entries and the
 * graph entries in the order the encoder writes them, leaving the body undecoded. Counts in the
 * index are weighed against the bytes left before memory is set aside for them. The result keeps
 * the shared buffer, from which decode_object later reads the object at a given position.
 */
#include "zinq/blockstore/quad_block.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include <zinq/blockstore/utf8.hpp>

#include "quad_block_internal.hpp"
#include "varint.hpp"

namespace zinq::blockstore {
namespace {

// Smallest encodings of the index entries, which bound how many entries the rest of a block
// can hold.
constexpr std::size_t kMinSubjectEntry = 6;  // two one-byte varints and 4 offset bytes
constexpr std::size_t kMinGraphEntry = 5;    // one one-byte varint and 4 offset bytes

// Lowest byte first, so 01 02 00 00 gives 513. There is no bounds check; the caller must make sure
// that four bytes are there.
std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t pos) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(bytes[pos + i]) << (8 * i);
  return value;
}

// Holds no position of its own: the caller passes one, which moves past the value on success and
// stays put on failure, so consecutive calls read consecutive fields.
class IndexReader {
 public:
  explicit IndexReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::expected<std::uint64_t, BlockError> varint(std::size_t& pos) const {
    auto v = detail::read_varint(bytes_, pos);
    if (!v) return std::unexpected(BlockError::truncated_varint(pos));
    pos += v->length;
    return v->value;
  }

  std::expected<std::uint32_t, BlockError> u32(std::size_t& pos) const {
    // The size is tested first because size() - 4 would wrap around for a shorter buffer.
    if (bytes_.size() < 4 || pos > bytes_.size() - 4) {
      return std::unexpected(BlockError::too_short(bytes_.size()));
    }
    const std::uint32_t value = read_u32(bytes_, pos);
    pos += 4;
    return value;
  }

  // Gives zero at or past the end, where a plain subtraction could wrap around.
  std::size_t remaining(std::size_t pos) const {
    return pos < bytes_.size() ? bytes_.size() - pos : 0;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// Whether every subject entry names a term of the table and the entries ascend by that term's
// id (equal ids adjacent), which lets subject_block_entries search instead of scan.
bool subjects_ascend(const ParsedBlock& block) {
  const std::size_t terms = block.terms.size();
  const TermId* previous = nullptr;
  for (const SubjectEntry& entry : block.subject_entries) {
    if (entry.subject >= terms) return false;
    // Compares ids and not table positions, because the encoder orders the table by use count.
    const TermId& current = block.terms[entry.subject];
    // Only a drop counts as disorder; equal ids occur when one subject is in several graphs.
    if (previous != nullptr && current < *previous) return false;
    previous = &current;
  }
  return true;
}

}  // namespace

// A null handle is treated as an empty buffer and ends in the too_short error with length 0.
std::expected<ParsedBlock, BlockError> parse_block(SharedBytes shared) {
  const std::span<const std::uint8_t> bytes = shared ? std::span<const std::uint8_t>(*shared)
                                                     : std::span<const std::uint8_t>();
  const std::size_t len = bytes.size();
  // The minimum is the 8 header bytes plus the 4 offset bytes. The quad count between them varies
  // in length, so the room for the offset is tested again once that count has been read.
  if (len < 12) return std::unexpected(BlockError::too_short(len));
  if (std::memcmp(bytes.data(), detail::kMagic, 4) != 0) {
    return std::unexpected(BlockError::invalid_magic());
  }
  const auto version = static_cast<std::uint16_t>(bytes[4] | (bytes[5] << 8));
  if (version != kQuadBlockVersion) return std::unexpected(BlockError::unsupported_version(version));
  if (bytes[6] > kMaxBlockType) return std::unexpected(BlockError::unknown_block_type(bytes[6]));

  ParsedBlock block;
  block.block_type = bytes[6];
  block.flags = bytes[7];
  const IndexReader reader(bytes);
  std::size_t pos = detail::kHeaderLen;
  auto quad_count = reader.varint(pos);
  if (!quad_count) return std::unexpected(quad_count.error());
  block.quad_count = *quad_count;
  if (pos + 4 > len) return std::unexpected(BlockError::too_short(len));
  block.index_offset = read_u32(bytes, pos);
  block.body_start = pos + 4;
  if (block.index_offset > len) {
    return std::unexpected(BlockError::index_offset_out_of_range(block.index_offset, len));
  }

  // Skips the body, whose objects are decoded one at a time on request.
  pos = block.index_offset;
  auto term_count = reader.varint(pos);
  if (!term_count) return std::unexpected(term_count.error());
  // Dividing the bytes left avoids the overflow that multiplying a huge count could cause. The
  // test must precede the resize, so that a count alone cannot demand more memory than the block's
  // own bytes justify, and it also keeps the copies below within the buffer.
  if (*term_count > reader.remaining(pos) / TermId::kSize) {
    return std::unexpected(BlockError::too_short(len));
  }
  block.terms.resize(*term_count);
  for (TermId& id : block.terms) {
    std::memcpy(id.bytes.data(), bytes.data() + pos, TermId::kSize);
    pos += TermId::kSize;
  }

  auto subject_count = reader.varint(pos);
  if (!subject_count) return std::unexpected(subject_count.error());
  // Only the reservation is capped here: with 60 bytes left and a count of 1000, room for 10
  // entries is set aside. The loop still runs to the stated count and returns an error when the
  // bytes run out.
  block.subject_entries.reserve(std::min<std::uint64_t>(*subject_count,
                                                        reader.remaining(pos) / kMinSubjectEntry));
  for (std::uint64_t i = 0; i < *subject_count; ++i) {
    auto subject = reader.varint(pos);
    if (!subject) return std::unexpected(subject.error());
    auto graph = reader.varint(pos);
    if (!graph) return std::unexpected(graph.error());
    auto offset = reader.u32(pos);
    if (!offset) return std::unexpected(offset.error());
    block.subject_entries.push_back({static_cast<std::uint32_t>(*subject),
                                     static_cast<std::uint32_t>(*graph), *offset});
  }

  // Needs both the terms and the subject entries, so it cannot move up. Disorder does not reject
  // the block; it is only recorded for later lookups.
  block.subjects_sorted = subjects_ascend(block);

  auto graph_count = reader.varint(pos);
  if (!graph_count) return std::unexpected(graph_count.error());
  // Capped like the subject entries, but with a minimum of 5 bytes, so 60 bytes left allow room
  // for 12.
  block.graph_entries.reserve(std::min<std::uint64_t>(*graph_count,
                                                      reader.remaining(pos) / kMinGraphEntry));
  for (std::uint64_t i = 0; i < *graph_count; ++i) {
    auto graph = reader.varint(pos);
    if (!graph) return std::unexpected(graph.error());
    auto offset = reader.u32(pos);
    if (!offset) return std::unexpected(offset.error());
    block.graph_entries.push_back({static_cast<std::uint32_t>(*graph), *offset});
  }

  // The offsets in the entries are positions in this buffer, so the result has to hold on to it.
  block.bytes = std::move(shared);
  return block;
}

namespace detail {

// Needs a block whose buffer is set, as parse_block leaves it. The returned size lets a caller
// step to the next object: a text of 5 bytes at position 10 takes a tag, a one-byte length and 5
// bytes, so the next object starts at 17.
std::optional<DecodedObject> decode_object(const ParsedBlock& block, std::size_t pos) {
  const std::span<const std::uint8_t> bytes(*block.bytes);
  const std::size_t end = block.index_offset;
  if (pos >= end) return std::nullopt;
  const std::uint8_t tag = bytes[pos];
  std::size_t cursor = pos + 1;
  // The position is tested against the table before it is used, and the cursor moves only when the
  // term is valid.
  auto term = [&]() -> std::optional<TermId> {
    auto v = read_varint(bytes, cursor);
    if (!v || v->value >= block.terms.size()) return std::nullopt;
    cursor += v->length;
    return block.terms[v->value];
  };
  auto payload = [&]() -> std::optional<std::span<const std::uint8_t>> {
    auto n = read_varint(bytes, cursor);
    if (!n) return std::nullopt;
    cursor += n->length;
    // The first test keeps end - cursor from wrapping around. Comparing the length with that
    // difference also avoids overflow in cursor + length: with end 100 and cursor 90, a length of
    // 11 is refused.
    if (cursor > end || n->value > end - cursor) return std::nullopt;
    const auto out = bytes.subspan(cursor, n->value);
    cursor += n->value;
    return out;
  };
  switch (tag) {
    case 0: {
      auto id = term();
      if (!id) return std::nullopt;
      return DecodedObject{EncodedObject::id(*id), cursor - pos};
    }
    case 1: {
      auto data = payload();
      if (!data) return std::nullopt;
      return DecodedObject{EncodedObject::inline_bytes(*data), cursor - pos};
    }
    case 2: {
      // Bytes that are not valid UTF-8 do not fail the decode here; the payload goes through
      // utf8_lossy.
      auto data = payload();
      if (!data) return std::nullopt;
      return DecodedObject{EncodedObject::text(utf8_lossy(*data)), cursor - pos};
    }
    case 3: {
      // Each call advances the shared cursor, so the three must run in the written order. Making
      // them inside the argument list would leave their order unspecified.
      auto s = term();
      if (!s) return std::nullopt;
      auto p = term();
      if (!p) return std::nullopt;
      auto o = term();
      if (!o) return std::nullopt;
      return DecodedObject{EncodedObject::triple(*s, *p, *o), cursor - pos};
    }
    default:
      return std::nullopt;
  }
}

}  // namespace detail
}  // namespace zinq::blockstore
