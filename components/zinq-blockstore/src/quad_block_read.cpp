/*
 * Reads records out of a parsed block in two ways: by subject through the block's index, or in
 * sequence over the whole body. For one subject, subject_block_entries gathers the index entries
 * into a view, decode_entry turns each entry's bytes into records, and drop_duplicates removes
 * repeats across all of them. BlockQuadIter instead follows the counts stored in the body and
 * remembers what it has returned. Views and iterators point at the ParsedBlock, so it must outlive
 * them and stay at its address.
 */
#include "zinq/blockstore/quad_block.hpp"

#include <algorithm>
#include <unordered_set>

#include "quad_block_internal.hpp"
#include "varint.hpp"

namespace zinq::blockstore {
namespace {

constexpr std::size_t kMaxDedupReserve = 4096;
constexpr std::size_t kMaxDecodeReserve = 256;
// Up to this many records are compared pairwise instead of hashed: a subject's page is
// usually this short, and a hash set would cost more allocations than the records themselves.
constexpr std::size_t kFewRecords = 16;

// Decodes one subject entry's records into `out`, stopping at the first fault; false at a fault.
bool decode_entry(const ParsedBlock& block, const SubjectEntry& entry, const TermId& subject,
                  std::vector<EncodedQuad>& out) {
  if (entry.graph >= block.terms.size()) return false;
  const TermId& graph = block.terms[entry.graph];
  const std::span<const std::uint8_t> bytes(*block.bytes);
  std::size_t pos = entry.offset;
  auto varint = [&]() -> std::optional<std::uint64_t> {
    auto v = detail::read_varint(bytes, pos);
    if (!v) return std::nullopt;
    pos += v->length;
    return v->value;
  };
  if (!varint()) return false;  // the subject index, already known from the entry
  const auto predicates = varint();
  if (!predicates) return false;
  // Each predicate holds at least one object: room for that many saves the vector's regrowth
  // (a count the bytes cannot hold is not believed; every predicate takes two bytes or more).
  if (out.empty()) {
    // With 1000 predicates announced and 40 bytes left, min(1000, 20, 256) reserves 20 slots.
    out.reserve(std::min<std::uint64_t>({*predicates, (bytes.size() - pos) / 2, kMaxDecodeReserve}));
  }
  for (std::uint64_t p = 0; p < *predicates; ++p) {
    const auto predicate = varint();
    if (!predicate || *predicate >= block.terms.size()) return false;
    const auto objects = varint();
    if (!objects) return false;
    for (std::uint64_t k = 0; k < *objects; ++k) {
      auto decoded = detail::decode_object(block, pos);
      if (!decoded) return false;
      pos += decoded->size;
      // Records pushed before a fault stay in `out`; decode_block_quads relies on that to return
      // the part that could be read.
      out.push_back({subject, block.terms[*predicate], std::move(decoded->object), graph});
    }
  }
  return true;
}

// Drops later copies of equal records, keeping the order of first occurrences.
std::vector<EncodedQuad> drop_duplicates(std::vector<EncodedQuad> quads) {
  if (quads.size() <= kFewRecords) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < quads.size(); ++i) {
      const auto first = quads.begin();
      // Only the first `kept` slots are searched. For A B A C, the second A is skipped and C moves
      // from slot 3 to slot 2.
      if (std::find(first, first + static_cast<std::ptrdiff_t>(kept), quads[i]) !=
          first + static_cast<std::ptrdiff_t>(kept)) {
        continue;
      }
      if (kept != i) quads[kept] = std::move(quads[i]);
      ++kept;
    }
    quads.erase(quads.begin() + static_cast<std::ptrdiff_t>(kept), quads.end());
    return quads;
  }
  // The set stores positions in `kept` instead of copies of records; hashing and comparing look
  // the record up through the pointer.
  struct Hash {
    const std::vector<EncodedQuad>* quads;
    std::size_t operator()(std::size_t i) const { return EncodedQuadHash{}((*quads)[i]); }
  };
  struct Equal {
    const std::vector<EncodedQuad>* quads;
    bool operator()(std::size_t a, std::size_t b) const { return (*quads)[a] == (*quads)[b]; }
  };
  std::vector<EncodedQuad> kept;
  kept.reserve(quads.size());
  std::unordered_set<std::size_t, Hash, Equal> seen(std::min(quads.size(), kMaxDedupReserve),
                                                    Hash{&kept}, Equal{&kept});
  for (EncodedQuad& quad : quads) {
    // The record must be in `kept` before the insert, which reads it by position. A repeat is
    // popped again and its position goes to the next record.
    kept.push_back(std::move(quad));
    if (!seen.insert(kept.size() - 1).second) kept.pop_back();
  }
  return kept;
}

}  // namespace

std::optional<SubjectView> subject_block_entries(const ParsedBlock& block,
                                                 const TermId& subject) {
  std::optional<SubjectView> view;
  if (block.subjects_sorted) {
    // The term table is indexed unchecked here, so subjects_sorted may be set only when each
    // entry's subject lies inside the table.
    const auto by_subject = [&block](const SubjectEntry& entry) -> const TermId& {
      return block.terms[entry.subject];
    };
    const auto [first, last] = std::ranges::equal_range(block.subject_entries, subject,
                                                        std::ranges::less{}, by_subject);
    if (first != last) view = SubjectView{{first, last}, &block, subject};
    return view;
  }
  for (const SubjectEntry& entry : block.subject_entries) {
    if (entry.subject >= block.terms.size() || block.terms[entry.subject] != subject) continue;
    if (!view) view = SubjectView{{}, &block, subject};
    view->entries.push_back(entry);
  }
  return view;
}

// A fault ends only its own entry: the records before it are kept and the later entries are still
// decoded.
std::vector<EncodedQuad> decode_block_quads(const SubjectView& view) {
  std::vector<EncodedQuad> quads;
  if (view.block == nullptr) return quads;
  for (const SubjectEntry& entry : view.entries) {
    decode_entry(*view.block, entry, view.subject, quads);
  }
  return drop_duplicates(std::move(quads));
}

// Unlike decode_block_quads, one fault discards everything. A view without a block gives an empty
// list, not nullopt.
std::optional<std::vector<EncodedQuad>> decode_block_quads_checked(const SubjectView& view) {
  std::vector<EncodedQuad> quads;
  if (view.block == nullptr) return quads;
  for (const SubjectEntry& entry : view.entries) {
    if (!decode_entry(*view.block, entry, view.subject, quads)) return std::nullopt;
  }
  return drop_duplicates(std::move(quads));
}

// Gives one pair for each requested subject, in the order asked; an unknown subject gets an empty
// list.
std::vector<std::pair<TermId, std::vector<EncodedQuad>>> collect_block_quads(
    const ParsedBlock& block, std::span<const TermId> subjects) {
  std::vector<std::pair<TermId, std::vector<EncodedQuad>>> out;
  out.reserve(subjects.size());
  for (const TermId& subject : subjects) {
    auto view = subject_block_entries(block, subject);
    out.emplace_back(subject, view ? decode_block_quads(*view) : std::vector<EncodedQuad>{});
  }
  return out;
}

BlockQuadIter::BlockQuadIter(const ParsedBlock& block)
    : block_(&block), pos_(block.body_start), graphs_left_(block.graph_entries.size()) {}

// Reads an index and the count that follows it. An index outside the term table is not a failure
// here: it clears `found`, and next() reports a fault once a record needs that term.
bool BlockQuadIter::read_index(Current& current, std::uint64_t& count) {
  const std::span<const std::uint8_t> bytes(*block_->bytes);
  auto index = detail::read_varint(bytes, pos_);
  if (!index) return false;
  pos_ += index->length;
  auto n = detail::read_varint(bytes, pos_);
  if (!n) return false;
  pos_ += n->length;
  current.found = index->value < block_->terms.size();
  if (current.found) current.id = block_->terms[index->value];
  count = n->value;
  return true;
}

// The innermost count that is not zero decides what is read next. A body of 0 1, 1 1, 2 1, 0 3
// gives graph 0 with one subject, subject 1 with one predicate, predicate 2 with one object, then
// the object. A repeated record is skipped and the loop goes on to the next one.
std::optional<EncodedQuad> BlockQuadIter::next() {
  while (!done_ && pos_ < block_->index_offset) {
    if (objects_left_ > 0) {
      auto decoded = detail::decode_object(*block_, pos_);
      if (!decoded) {
        faulted_ = true;
        break;
      }
      pos_ += decoded->size;
      --objects_left_;
      if (!graph_.found || !subject_.found || !predicate_.found) {
        faulted_ = true;
        break;
      }
      EncodedQuad quad{subject_.id, predicate_.id, std::move(decoded->object), graph_.id};
      if (seen_.contains(quad)) continue;
      seen_.insert(quad);
      return quad;
    }
    bool ok;
    if (predicates_left_ > 0) {
      ok = read_index(predicate_, objects_left_);
      --predicates_left_;
    } else if (subjects_left_ > 0) {
      ok = read_index(subject_, predicates_left_);
      --subjects_left_;
    } else if (graphs_left_ > 0) {
      ok = read_index(graph_, subjects_left_);
      --graphs_left_;
    } else {
      // All counts are used up: bytes left before the index are ignored and are not a fault.
      break;
    }
    if (!ok) {
      faulted_ = true;
      break;
    }
  }
  // Records announced by the index but cut off by the end of the body are a fault as well.
  if (!faulted_ && (objects_left_ > 0 || predicates_left_ > 0 || subjects_left_ > 0 ||
                    (graphs_left_ > 0 && pos_ >= block_->index_offset))) {
    faulted_ = true;
  }
  // Set on each way out, so later calls return nullopt at once and leave faulted_ as it is.
  done_ = true;
  return std::nullopt;
}

}  // namespace zinq::blockstore
