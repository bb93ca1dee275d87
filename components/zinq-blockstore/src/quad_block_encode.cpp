/*
 * Serialises quads into one block: a header, the quad count, the offset of the index, a body and
 * the index itself. Terms are counted first and placed in a table, so that the body can name them
 * by table position. The quads are then visited in graph, subject, predicate order and written as
 * nested runs that state a shared term once, while the start of each graph and subject run is
 * noted. The table and those notes form the index after the body, and the offset is filled in
 * last, once it is known.
 */
#include "zinq/blockstore/quad_block.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <unordered_map>

#include "quad_block_internal.hpp"
#include "varint.hpp"

namespace zinq::blockstore {
namespace detail {
namespace {

constexpr std::size_t kInitialCapacity = 4096;

using TermIndex = std::unordered_map<TermId, std::uint64_t, TermIdHash>;

// Counts every use of every term; afterwards the map holds each term's table index.
std::vector<TermId> build_term_table(std::span<const EncodedQuad> quads, TermIndex& index) {
  // Starts with room for two distinct terms per quad; the map still grows if there are more.
  index.reserve(quads.size() * 2);
  for (const EncodedQuad& q : quads) {
    ++index[q.graph];
    ++index[q.subject];
    ++index[q.predicate];
    if (const TermId* id = q.object.as_id()) {
      ++index[*id];
    } else if (const TripleIds* t = q.object.as_triple()) {
      // The parts of a triple object must be counted too, since the encoder later looks them up in
      // the same map.
      ++index[t->subject];
      ++index[t->predicate];
      ++index[t->object];
    }
  }
  std::vector<std::pair<TermId, std::uint64_t>> counted(index.begin(), index.end());
  // Frequent terms get the small positions, which take fewer varint bytes. Ties go by id, because
  // the map's iteration order is unspecified and would otherwise show in the output. With 3 uses
  // of A, 3 of B and 5 of C, and A below B, the table is C, A, B.
  std::sort(counted.begin(), counted.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  std::vector<TermId> table;
  table.reserve(counted.size());
  for (const auto& [id, count] : counted) {
    index[id] = table.size();
    table.push_back(id);
  }
  return table;
}

// Overwrites four bytes that must already exist in the buffer, lowest byte first.
void put_u32(Bytes& out, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void append_u32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Call write_body before write_index, which emits the entries that write_body collects. Offsets
// are taken from the size of the output, so they count from the start of the block only if the
// header is already in it. The index and the output are held by reference and must outlive the
// encoder.
class Encoder {
 public:
  Encoder(std::span<const EncodedQuad> quads, const TermIndex& index, Bytes& out)
      : quads_(quads), index_(index), out_(out) {}

  // Writes the body for the records in `order` (sorted by graph, subject, predicate) and
  // collects the subject and graph index entries.
  void write_body(const std::vector<std::size_t>& order) {
    // Each level writes its term and then the number of runs below it. Quads (g, s, p, a), (g, s,
    // p, b) and (g, s, q, c) give g, 1, s, 2, p, 2, a, b, q, 1, c, with each term as its table
    // position.
    std::size_t g = 0;
    while (g < order.size()) {
      const std::size_t g_end = run_end(order, g, order.size(), [&](const EncodedQuad& q) { return q.graph; });
      const std::uint64_t graph = term(quads_[order[g]].graph);
      graph_entries_.push_back({graph, out_.size()});
      write_varint(out_, graph);
      write_varint(out_, count_runs(order, g, g_end, &EncodedQuad::subject));
      std::size_t s = g;
      while (s < g_end) {
        const std::size_t s_end = run_end(order, s, g_end, [&](const EncodedQuad& q) { return q.subject; });
        const TermId& subject_id = quads_[order[s]].subject;
        // Recorded before the subject is written, so the offset points at its first byte. A
        // subject found in two graphs gets two entries.
        subject_entries_.push_back({subject_id, term(subject_id), graph, out_.size()});
        write_varint(out_, term(subject_id));
        write_varint(out_, count_runs(order, s, s_end, &EncodedQuad::predicate));
        std::size_t p = s;
        while (p < s_end) {
          const std::size_t p_end =
              run_end(order, p, s_end, [&](const EncodedQuad& q) { return q.predicate; });
          write_varint(out_, term(quads_[order[p]].predicate));
          // Repeated quads are not merged; each one adds to this count and writes its object
          // again.
          write_varint(out_, p_end - p);
          for (std::size_t k = p; k < p_end; ++k) write_object(quads_[order[k]].object);
          p = p_end;
        }
        s = s_end;
      }
      g = g_end;
    }
  }

  void write_index(const std::vector<TermId>& table) {
    write_varint(out_, table.size());
    for (const TermId& id : table) out_.insert(out_.end(), id.bytes.begin(), id.bytes.end());
    // Entries were collected graph by graph, but lookup by subject needs them in id order across
    // the whole block. Stability keeps the entries of one subject in graph order.
    std::stable_sort(subject_entries_.begin(), subject_entries_.end(),
                     [](const auto& a, const auto& b) { return a.id < b.id; });
    write_varint(out_, subject_entries_.size());
    for (const auto& e : subject_entries_) {
      write_varint(out_, e.subject);
      write_varint(out_, e.graph);
      // The cast loses nothing in a block that is returned under a limit of at most 0xffffffff,
      // because each offset is below the final size, which is checked afterwards.
      append_u32(out_, static_cast<std::uint32_t>(e.offset));
    }
    write_varint(out_, graph_entries_.size());
    for (const auto& e : graph_entries_) {
      write_varint(out_, e.graph);
      append_u32(out_, static_cast<std::uint32_t>(e.offset));
    }
  }

 private:
  struct PendingSubject {
    // Sort key for the index; the table position cannot serve, as the table is ordered by use
    // count.
    TermId id;
    std::uint64_t subject;
    std::uint64_t graph;
    std::size_t offset;
  };
  struct PendingGraph {
    std::uint64_t graph;
    std::size_t offset;
  };

  // The id must have been counted by build_term_table, because the result of find is used without
  // a test.
  std::uint64_t term(const TermId& id) const { return index_.find(id)->second; }

  // Needs from < to, since the first key is read unconditionally. The result is above from, so the
  // loops in write_body advance.
  template <typename Key>
  // End of the run of equal keys that starts at `from`, within [from, to).
  std::size_t run_end(const std::vector<std::size_t>& order, std::size_t from, std::size_t to,
                      Key key) const {
    const TermId first = key(quads_[order[from]]);
    std::size_t i = from + 1;
    while (i < to && key(quads_[order[i]]) == first) ++i;
    return i;
  }

  // Distinct values of one field in a range where equal values are adjacent.
  std::uint64_t count_runs(const std::vector<std::size_t>& order, std::size_t from,
                           std::size_t to, TermId EncodedQuad::*field) const {
    std::uint64_t runs = 0;
    for (std::size_t i = from; i < to; ++i) {
      // The test for the first element comes first, so the range is never read before its start.
      if (i == from || !(quads_[order[i]].*field == quads_[order[i - 1]].*field)) ++runs;
    }
    return runs;
  }

  void write_bytes(std::uint8_t tag, std::span<const std::uint8_t> bytes) {
    out_.push_back(tag);
    write_varint(out_, bytes.size());
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }

  // The tags 0 to 3 and the layout after each must match decode_object.
  void write_object(const EncodedObject& object) {
    switch (object.kind()) {
      case ObjectKind::Id:
        out_.push_back(0);
        write_varint(out_, term(*object.as_id()));
        break;
      case ObjectKind::Inline:
        write_bytes(1, object.as_inline()->bytes());
        break;
      case ObjectKind::Text: {
        const std::string& text = *object.as_text();
        write_bytes(2, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        break;
      }
      case ObjectKind::Triple: {
        const TripleIds& t = *object.as_triple();
        out_.push_back(3);
        write_varint(out_, term(t.subject));
        write_varint(out_, term(t.predicate));
        write_varint(out_, term(t.object));
        break;
      }
    }
  }

  std::span<const EncodedQuad> quads_;
  const TermIndex& index_;
  Bytes& out_;
  std::vector<PendingSubject> subject_entries_;
  std::vector<PendingGraph> graph_entries_;
};

}  // namespace

std::expected<Bytes, BlockError> encode_block_limited(std::span<const EncodedQuad> quads,
                                                      std::uint64_t max_len) {
  TermIndex index;
  const std::vector<TermId> table = build_term_table(quads, index);
  if (table.size() > 0xffffffffULL) {
    return std::unexpected(BlockError::too_large(std::to_string(table.size()) +
                                                 " distinct terms exceed 32-bit term indexes"));
  }

  std::vector<std::size_t> order(quads.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorts positions, as the quads themselves are read-only. Objects are not compared, and
  // stability leaves quads with the same graph, subject and predicate in input order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const EncodedQuad& x = quads[a];
    const EncodedQuad& y = quads[b];
    if (x.graph != y.graph) return x.graph < y.graph;
    if (x.subject != y.subject) return x.subject < y.subject;
    return x.predicate < y.predicate;
  });

  Bytes out;
  out.reserve(kInitialCapacity);
  out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
  out.push_back(static_cast<std::uint8_t>(kQuadBlockVersion & 0xff));
  out.push_back(static_cast<std::uint8_t>(kQuadBlockVersion >> 8));
  out.push_back(0);  // block type
  out.push_back(0);  // flags
  write_varint(out, quads.size());
  // The offset has a fixed width, so filling it in later moves no other byte.
  const std::size_t placeholder = out.size();
  append_u32(out, 0);

  Encoder encoder(quads, index, out);
  encoder.write_body(order);
  const std::size_t index_offset = out.size();
  encoder.write_index(table);
  // The size is known only now, so an oversized block is built in full and then dropped.
  if (out.size() > max_len) {
    return std::unexpected(BlockError::too_large(std::to_string(out.size()) +
                                                 " bytes exceed the 32-bit offsets"));
  }
  put_u32(out, placeholder, static_cast<std::uint32_t>(index_offset));
  return out;
}

}  // namespace detail

// An empty span is valid and gives a block with no body and an index of three zero counts.
std::expected<Bytes, BlockError> encode_block(std::span<const EncodedQuad> quads) {
  return detail::encode_block_limited(quads, detail::kMaxBlockLen);
}

}  // namespace zinq::blockstore
