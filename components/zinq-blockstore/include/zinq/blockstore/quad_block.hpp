// The "ZINQ" quad block: a self-contained, immutable byte string holding a set of quads and an
// index that lets a reader jump to the data of one subject. The byte layout is described in
// this component's README.md.
//
// Writers call encode_block. Readers call parse_block once (it checks the header and loads the
// index), then select one subject's entries with subject_block_entries and decode them with
// decode_block_quads, or walk the whole block with a BlockQuadIter. The readers never fail:
// malformed body data ends the entry or the iteration at the fault. A ParsedBlock is read-only
// and may be shared between threads; views and iterators borrow it and must not outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include <zinq/blockstore/block_error.hpp>
#include <zinq/blockstore/encoded_quad.hpp>
#include <zinq/blockstore/shared_bytes.hpp>
#include <zinq/blockstore/term_id.hpp>

namespace zinq::blockstore {

inline constexpr std::uint16_t kQuadBlockVersion = 1;
inline constexpr std::uint8_t kMaxBlockType = 4;

struct SubjectEntry {
  std::uint32_t subject;  // term index
  std::uint32_t graph;    // term index
  std::uint32_t offset;   // of the subject record, from the start of the block
  friend bool operator==(const SubjectEntry&, const SubjectEntry&) = default;
};

struct GraphEntry {
  std::uint32_t graph;   // term index
  std::uint32_t offset;  // of the graph record
  friend bool operator==(const GraphEntry&, const GraphEntry&) = default;
};

struct ParsedBlock {
  SharedBytes bytes;  // the whole block, kept alive by the parsed block
  std::vector<TermId> terms;
  std::vector<SubjectEntry> subject_entries;
  std::vector<GraphEntry> graph_entries;
  std::uint64_t quad_count = 0;
  std::size_t body_start = 0;
  std::uint32_t index_offset = 0;
  std::uint8_t block_type = 0;
  std::uint8_t flags = 0;
  // Set by parse_block when every subject entry names a term of the table and the entries
  // ascend by that term's id, as the encoder writes them: look-ups may then search instead
  // of scanning. A block whose entries are edited after parsing must clear it.
  bool subjects_sorted = false;
};

// One subject's entries of a parsed block (one per graph in which it has quads), in index
// order. Borrows the block.
struct SubjectView {
  std::vector<SubjectEntry> entries;
  const ParsedBlock* block = nullptr;
  TermId subject;
};
using SubjectBlockEntries = SubjectView;

// Encodes the records (duplicates included) as one block. Fails only when the block would not
// fit the format's 32-bit offsets or term indexes.
[[nodiscard]] std::expected<Bytes, BlockError> encode_block(std::span<const EncodedQuad> quads);

// Checks the header and reads the index. Counts in the index are not trusted: nothing is
// reserved beyond what the remaining bytes can hold.
[[nodiscard]] std::expected<ParsedBlock, BlockError> parse_block(SharedBytes bytes);
[[nodiscard]] inline std::expected<ParsedBlock, BlockError> parse_block(Bytes bytes) {
  return parse_block(share_bytes(std::move(bytes)));
}

// The entries whose subject term equals `subject`, or nothing when the block has none. Entries
// whose subject index lies outside the term table never match. A binary search when the block
// is known to be sorted by subject, a scan otherwise; both give the same entries.
[[nodiscard]] std::optional<SubjectView> subject_block_entries(const ParsedBlock& block,
                                                               const TermId& subject);

// The subject's quads in all its graphs, each distinct quad once, in block order.
[[nodiscard]] std::vector<EncodedQuad> decode_block_quads(const SubjectView& view);
// The same quads, or nothing when an entry's records are malformed: for readers that must not
// answer with fewer quads than were stored.
[[nodiscard]] std::optional<std::vector<EncodedQuad>> decode_block_quads_checked(
    const SubjectView& view);

// One (subject, quads) pair per requested subject, in request order; an absent subject gets an
// empty list.
[[nodiscard]] std::vector<std::pair<TermId, std::vector<EncodedQuad>>> collect_block_quads(
    const ParsedBlock& block, std::span<const TermId> subjects);

// Walks every distinct quad of a block in body order: graphs by ascending id, then subjects,
// predicates, and objects in stored order. Ends at the end of the body or at the first fault.
class BlockQuadIter {
 public:
  explicit BlockQuadIter(const ParsedBlock& block);

  [[nodiscard]] std::optional<EncodedQuad> next();
  // Whether the walk ended at malformed data rather than at the end of the body.
  [[nodiscard]] bool faulted() const noexcept { return faulted_; }

 private:
  struct Current {
    TermId id;
    bool found = false;
  };

  bool read_index(Current& current, std::uint64_t& count);

  const ParsedBlock* block_;
  std::size_t pos_;
  std::uint64_t graphs_left_;
  std::uint64_t subjects_left_ = 0;
  std::uint64_t predicates_left_ = 0;
  std::uint64_t objects_left_ = 0;
  Current graph_;
  Current subject_;
  Current predicate_;
  bool done_ = false;
  bool faulted_ = false;
  std::unordered_set<EncodedQuad> seen_;
};

[[nodiscard]] inline BlockQuadIter block_quads(const ParsedBlock& block) {
  return BlockQuadIter(block);
}
[[nodiscard]] inline std::optional<EncodedQuad> next_block_quad(BlockQuadIter& iter) {
  return iter.next();
}

}  // namespace zinq::blockstore
