/*
 * Tests the quad-block format from both ends: exact bytes of small blocks, parse errors in their
 * order, round trips, and lookups by subject. The readers are checked against each other, with the
 * block iterator or a plain scan of the index as the reference. Some tests patch single bytes or
 * rebuild the subject index to reach blocks the encoder does not write. Random tests use fixed
 * seeds, so one build repeats the same cases.
 */
#include <zinq/blockstore/quad_block.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <unordered_set>

#include "quad_block_internal.hpp"
#include "test_ids.hpp"
#include "varint.hpp"

namespace zinq::blockstore {
namespace {

using testing::id_of;
using testing::quad;

// Uses EXPECT because ASSERT needs a function that returns void; a refused encode is recorded and
// yields empty bytes.
Bytes encode(const std::vector<EncodedQuad>& quads) {
  auto bytes = encode_block(quads);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(Bytes{});
}

ParsedBlock parse(Bytes bytes) {
  auto block = parse_block(std::move(bytes));
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // good block.
  EXPECT_TRUE(block.has_value()) << block.error().to_string();
  return std::move(block).value();
}

// Stops at a fault just as at the end of the body, so a damaged block simply gives fewer records.
std::vector<EncodedQuad> iterate(const ParsedBlock& block) {
  std::vector<EncodedQuad> out;
  auto iter = block_quads(block);
  while (auto q = next_block_quad(iter)) out.push_back(std::move(*q));
  return out;
}

void append_id(Bytes& out, const TermId& id) { out.insert(out.end(), id.bytes.begin(), id.bytes.end()); }

TEST(Varint, ReadsWhatItWritesAndRefusesOverflow) {
  // 127 is the last value that fits one byte and 128 the first that needs two. 300 is written as
  // 0xAC 0x02: the low seven bits, 44, with the high bit set, then 300 >> 7 = 2.
  for (std::uint64_t v : {0ULL, 1ULL, 127ULL, 128ULL, 300ULL, 0xffffffffULL, ~0ULL}) {
    Bytes out;
    detail::write_varint(out, v);
    auto read = detail::read_varint(out, 0);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->value, v);
    EXPECT_EQ(read->length, out.size());
  }
  EXPECT_EQ(detail::read_varint(Bytes{0x80, 0x00}, 0)->value, 0u);  // over-long is accepted
  // Nine bytes carry 63 bits, so the tenth can add only one more: 1 completes the largest 64-bit
  // value, 2 is refused.
  Bytes ten(9, 0xff);
  ten.push_back(0x02);  // a 65th bit
  EXPECT_FALSE(detail::read_varint(ten, 0));
  ten.back() = 0x01;
  EXPECT_EQ(detail::read_varint(ten, 0)->value, ~0ULL);
  // Both bytes announce a successor, but the input ends.
  EXPECT_FALSE(detail::read_varint(Bytes{0x80, 0x80}, 0));
}

TEST(QuadBlock, EmptyBlockIsTheSixteenByteVector) {
  // An 8-byte header, a one-byte quad count and a 4-byte index offset make 13, where the index
  // starts at once. Three zero counts, for terms, subject entries and graph entries, bring it to
  // 16.
  const Bytes expected = {0x5A, 0x49, 0x4E, 0x51, 0x01, 0x00, 0x00, 0x00,
                          0x00, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  const Bytes bytes = encode({});
  EXPECT_EQ(bytes, expected);
  const ParsedBlock block = parse(bytes);
  EXPECT_EQ(block.body_start, 13u);
  EXPECT_EQ(block.index_offset, 13u);
  EXPECT_TRUE(block.terms.empty());
  EXPECT_TRUE(iterate(block).empty());
  EXPECT_FALSE(subject_block_entries(block, id_of(1)));
}

TEST(QuadBlock, OneRecordIsTheNinetyNineByteVector) {
  // Graph, subject, predicate and object ids ascend in that order.
  const std::vector<EncodedQuad> quads = {quad(2, 3, 4, 1)};
  // The body starts at 13 and takes eight bytes: an index and a count each for graph, subject and
  // predicate, then the object's tag and index. The index therefore begins at 21 with the term
  // count, 4.
  Bytes expected = {0x5A, 0x49, 0x4E, 0x51, 0x01, 0x00, 0x00, 0x00, 0x01, 21, 0, 0, 0,
                    0x00, 0x01, 0x01, 0x01, 0x02, 0x01, 0x00, 0x03, 0x04};
  for (std::uint8_t b : {1, 2, 3, 4}) append_id(expected, id_of(b));
  // One subject entry: subject 1, graph 0, offset 15. The offset points past the graph's index and
  // count at 13 and 14, straight at the subject's record.
  for (std::uint8_t b : {0x01, 0x01, 0x00, 0x0F, 0x00, 0x00, 0x00}) expected.push_back(b);
  // One graph entry: graph 0, whose group starts at 13. The sum is 22 bytes up to the term count,
  // 64 of ids, 7 and 6, which makes 99.
  for (std::uint8_t b : {0x01, 0x00, 0x0D, 0x00, 0x00, 0x00}) expected.push_back(b);
  ASSERT_EQ(expected.size(), 99u);
  const Bytes bytes = encode(quads);
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(iterate(parse(bytes)), quads);
}

TEST(QuadBlock, DuplicatesAreCountedAndWrittenButReadOnce) {
  const std::vector<EncodedQuad> quads = {quad(2, 3, 4, 1), quad(2, 3, 4, 1)};
  const ParsedBlock block = parse(encode(quads));
  EXPECT_EQ(block.quad_count, 2u);
  // Equal use counts keep ascending id order in the term table.
  EXPECT_EQ(block.terms, (std::vector<TermId>{id_of(1), id_of(2), id_of(3), id_of(4)}));
  // One record takes 8 body bytes; the repeated object adds only its tag and index, since graph,
  // subject and predicate are shared.
  EXPECT_EQ(block.index_offset, 13u + 10u);  // the object is written twice
  auto view = subject_block_entries(block, id_of(2));
  ASSERT_TRUE(view);
  EXPECT_EQ(decode_block_quads(*view), std::vector<EncodedQuad>{quads[0]});
  EXPECT_EQ(iterate(block), std::vector<EncodedQuad>{quads[0]});
}

TEST(QuadBlock, PagesOfAnyLengthReadEachRecordOnceInFirstOccurrenceOrder) {
  // Short and long pages, with repeats near the start, the end and throughout; the block
  // iterator, which drops repeats on its own, is the reference.
  std::mt19937_64 rng(20261218);
  // The lengths lie on both sides of 16, where drop_duplicates changes from comparing pairwise to
  // hashing.
  for (const int n : {1, 2, 3, 8, 15, 16, 17, 18, 31, 64}) {
    // A pool of 1 makes all n records equal; a pool of n leaves many of them distinct.
    for (const int pool : {1, 2, n / 2 + 1, n}) {
      std::uniform_int_distribution<int> pick(1, pool);
      std::vector<EncodedQuad> quads;
      for (int i = 0; i < n; ++i) {
        const auto p = static_cast<std::uint8_t>(10 + pick(rng) % 5);
        quads.push_back(quad(1, p, EncodedObject::text(std::string(pick(rng), 'o')), 2));
      }
      // A second subject in the same graph, which the lookup for subject 1 must leave out.
      quads.push_back(quad(3, 10, 4, 2));
      const ParsedBlock block = parse(encode(quads));
      std::vector<EncodedQuad> expected;
      // Subject 1 occurs in one graph only, so filtering the sequential walk gives its records in
      // page order.
      for (const EncodedQuad& q : iterate(block)) {
        if (q.subject == id_of(1)) expected.push_back(q);
      }
      auto view = subject_block_entries(block, id_of(1));
      ASSERT_TRUE(view);
      EXPECT_EQ(decode_block_quads(*view), expected) << n << " records from " << pool;
      auto checked = decode_block_quads_checked(*view);
      ASSERT_TRUE(checked);
      EXPECT_EQ(*checked, expected) << n << " records from " << pool;
    }
  }
}

TEST(QuadBlock, TermTableIsOrderedByUseThenId) {
  // Term 9 is subject of one record and object of another: two uses, one entry. Term 5 is
  // graph of both records (two uses); the predicate 6 is used twice; 7 and 8 once.
  const std::vector<EncodedQuad> quads = {quad(9, 6, 7, 5), quad(8, 6, 9, 5)};
  const ParsedBlock block = parse(encode(quads));
  // Terms 5, 6 and 9 have two uses each and so precede 7 and 8; within each group the smaller id
  // comes first. The most used terms thus get the lowest indexes, which need the fewest varint
  // bytes.
  EXPECT_EQ(block.terms,
            (std::vector<TermId>{id_of(5), id_of(6), id_of(9), id_of(7), id_of(8)}));
}

TEST(QuadBlock, SubjectInThreeGraphsHasAdjacentEntriesInGraphOrder) {
  const std::vector<EncodedQuad> quads = {quad(9, 5, 6, 3), quad(9, 5, 6, 1), quad(8, 5, 6, 2),
                                          quad(9, 5, 7, 2)};
  const ParsedBlock block = parse(encode(quads));
  // One entry per pair of subject and graph: three for subject 9 and one for subject 8.
  ASSERT_EQ(block.subject_entries.size(), 4u);
  auto view = subject_block_entries(block, id_of(9));
  ASSERT_TRUE(view);
  ASSERT_EQ(view->entries.size(), 3u);
  std::vector<TermId> graphs;
  for (const auto& e : view->entries) graphs.push_back(block.terms[e.graph]);
  EXPECT_EQ(graphs, (std::vector<TermId>{id_of(1), id_of(2), id_of(3)}));
  EXPECT_EQ(block.subject_entries[1], view->entries[0]);  // adjacent after subject 8's entry
  // Records follow the entries, not the input: graph 1 holds quads[1], graph 2 quads[3] and graph
  // 3 quads[0].
  EXPECT_EQ(decode_block_quads(*view),
            (std::vector<EncodedQuad>{quads[1], quads[3], quads[0]}));

  // The unknown subject 42 must keep its place in the answer, with an empty list.
  auto collected = collect_block_quads(block, std::vector<TermId>{id_of(42), id_of(8)});
  ASSERT_EQ(collected.size(), 2u);
  EXPECT_EQ(collected[0].first, id_of(42));
  EXPECT_TRUE(collected[0].second.empty());
  EXPECT_EQ(collected[1].second, std::vector<EncodedQuad>{quads[2]});
}

TEST(QuadBlock, ObjectsOfEveryKindRoundTrip) {
  const Bytes b64(64, 0xAB);
  const Bytes b65(65, 0xCD);
  // All records share graph, subject and predicate. Their objects keep the input order, so the
  // results can be compared with `quads` directly.
  const std::vector<EncodedQuad> quads = {
      quad(1, 2, EncodedObject::inline_bytes(b64), 3),
      quad(1, 2, EncodedObject::inline_bytes(b65), 3),
      quad(1, 2, EncodedObject::text("caf\xc3\xa9"), 3),
      quad(1, 2, EncodedObject::text(""), 3),
      quad(1, 2, EncodedObject::triple(id_of(7), id_of(8), id_of(9)), 3),
      quad(1, 2, 4, 3),
  };
  // 64 bytes still fit the object's in-place storage; 65 do not.
  EXPECT_TRUE(quads[0].object.as_inline()->is_inline());
  EXPECT_FALSE(quads[1].object.as_inline()->is_inline());
  const ParsedBlock block = parse(encode(quads));
  EXPECT_EQ(iterate(block), quads);
  EXPECT_EQ(decode_block_quads(*subject_block_entries(block, id_of(1))), quads);
}

TEST(QuadBlock, InvalidUtf8TextDecodesWithReplacementCharacters) {
  // The literal is split after \xff because b is a hex digit and would become part of the escape.
  const std::vector<EncodedQuad> quads = {quad(1, 2, EncodedObject::text("a\xff" "b\xe2\x82"), 3)};
  const auto decoded = iterate(parse(encode(quads)));
  ASSERT_EQ(decoded.size(), 1u);
  // The lone 0xff gives one replacement character, and the sequence cut off after e2 82 gives one
  // for both of its bytes.
  EXPECT_EQ(*decoded[0].object.as_text(), "a\xef\xbf\xbd" "b\xef\xbf\xbd");
}

struct ParseCase {
  const char* name;
  Bytes bytes;
  BlockError expected;
};

Bytes header(std::uint8_t version_low, std::uint8_t type) {
  return {'Z', 'I', 'N', 'Q', version_low, 0, type, 0};
}

// The quad count sits at byte 8 and the offset at 9 to 12, lowest byte first. `len` must be at
// least 13, or the resize would cut into the offset.
Bytes with_index_offset(std::uint32_t offset, std::size_t len) {
  Bytes b = header(1, 0);
  b.push_back(0);  // quad count
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(offset >> (8 * i)));
  b.resize(len, 0);
  return b;
}

TEST(QuadBlock, ParseErrorsAreReportedInOrder) {
  Bytes bad_magic = encode({});
  bad_magic[0] = 'X';
  Bytes version2 = encode({});
  version2[4] = 2;
  Bytes type5 = encode({});
  type5[6] = 5;
  Bytes truncated_count = header(1, 0);
  // The count starts at byte 8 and each of its four bytes announces another. At 12 bytes the block
  // is just long enough not to be reported as too short first.
  truncated_count.insert(truncated_count.end(), {0x80, 0x80, 0x80, 0x80});
  Bytes too_many_terms = encode({quad(2, 3, 4, 1)});
  // Byte 21 is where the index begins. Five ids need 80 bytes from 22 on, but only 77 are left.
  too_many_terms[21] = 5;  // the term count: five ids, four present
  Bytes cut_subject_offset = encode({quad(2, 3, 4, 1)});
  // The subject entry's offset occupies bytes 89 to 92, so only its first byte survives the cut.
  cut_subject_offset.resize(90);

  // An index offset equal to the length passes the range check and fails at the next step, reading
  // the term count at 100; only a larger one is out of range.
  const std::vector<ParseCase> cases = {
      {"11 bytes", Bytes(11, 0), BlockError::too_short(11)},
      {"magic", bad_magic, BlockError::invalid_magic()},
      {"version 2", version2, BlockError::unsupported_version(2)},
      {"type 5", type5, BlockError::unknown_block_type(5)},
      {"quad count", truncated_count, BlockError::truncated_varint(8)},
      {"offset 200", with_index_offset(200, 100), BlockError::index_offset_out_of_range(200, 100)},
      {"offset = length", with_index_offset(100, 100), BlockError::truncated_varint(100)},
      {"term count", too_many_terms, BlockError::too_short(99)},
      {"subject offset", cut_subject_offset, BlockError::too_short(90)},
  };
  for (const auto& c : cases) {
    auto result = parse_block(c.bytes);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name << ": " << result.error().to_string();
  }
  EXPECT_EQ(BlockError::index_offset_out_of_range(200, 100).to_string(),
            "index offset 200 exceeds block length 100");
  EXPECT_EQ(BlockError::too_short(11).to_string(), "block too short: 11 bytes");
  EXPECT_EQ(BlockError::truncated_varint(8).to_string(), "truncated varint at offset 8");
  EXPECT_EQ(BlockError::unknown_block_type(5).to_string(), "unknown block type: 5");
  EXPECT_EQ(BlockError::unsupported_version(2).to_string(), "unsupported block version: 2");
}

TEST(QuadBlock, BlockTypesZeroToFourParse) {
  for (std::uint8_t type = 0; type <= 4; ++type) {
    Bytes bytes = encode({});
    bytes[6] = type;
    // The flags byte must come back as written, whatever the block type.
    bytes[7] = 0x5A;
    auto block = parse_block(bytes);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->block_type, type);
    EXPECT_EQ(block->flags, 0x5A);
  }
}

TEST(QuadBlock, UnknownObjectTagEndsIteratorButOnlyTheEntryInDecode) {
  // Subject 1 has objects 4 then 5 in graph 3; subject 2 has object 4 in graph 3.
  const std::vector<EncodedQuad> quads = {quad(1, 6, 4, 3), quad(1, 6, 5, 3), quad(2, 6, 4, 3)};
  Bytes bytes = encode(quads);
  const ParsedBlock clean = parse(bytes);
  // Find subject 1's second object tag: its record is at the entry offset, followed by
  // subject index, predicate count, predicate index, object count, then tag+index pairs.
  const auto view = subject_block_entries(clean, id_of(1));
  ASSERT_TRUE(view);
  // With so few terms each number takes one byte: four for the subject index, predicate count,
  // predicate index and object count, then two for the first object's tag and index.
  const std::size_t second_tag = view->entries[0].offset + 4 + 2;
  // Confirms the offset arithmetic before the byte is overwritten.
  ASSERT_EQ(bytes[second_tag], 0);
  bytes[second_tag] = 7;
  const ParsedBlock block = parse(bytes);
  EXPECT_EQ(decode_block_quads(*subject_block_entries(block, id_of(1))),
            std::vector<EncodedQuad>{quads[0]});
  // Subject 2 is reached through its own index entry, so the damage in subject 1's record does not
  // touch it.
  EXPECT_EQ(decode_block_quads(*subject_block_entries(block, id_of(2))),
            std::vector<EncodedQuad>{quads[2]});
  // The iterator finds each record only by reading the one before it, so it cannot go on past the
  // bad tag and also loses subject 2.
  EXPECT_EQ(iterate(block), std::vector<EncodedQuad>{quads[0]});
}

TEST(QuadBlock, EncoderRefusesBlocksBeyondItsLimit) {
  const std::vector<EncodedQuad> quads = {quad(2, 3, 4, 1)};
  // 99 bytes is the exact size of this block, so the limit is inclusive.
  EXPECT_TRUE(detail::encode_block_limited(quads, 99).has_value());
  auto refused = detail::encode_block_limited(quads, 98);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), BlockError::Kind::TooLarge);
}

TEST(QuadBlock, RandomQuadsRoundTrip) {
  std::mt19937_64 rng(20261217);
  for (int round = 0; round < 50; ++round) {
    // With only twelve ids, terms recur in several roles and subjects appear in several graphs.
    std::uniform_int_distribution<int> term(1, 12);
    std::uniform_int_distribution<int> kind(0, 3);
    std::vector<EncodedQuad> quads;
    const int n = std::uniform_int_distribution<int>(0, 300)(rng);
    for (int i = 0; i < n; ++i) {
      const auto t = [&] { return static_cast<std::uint8_t>(term(rng)); };
      EncodedObject object;
      switch (kind(rng)) {
        case 0: object = EncodedObject::id(id_of(t())); break;
        // Lengths run from 7 to 84 bytes, on both sides of the 64 that fit in place.
        case 1: object = EncodedObject::inline_bytes(Bytes(static_cast<std::size_t>(t()) * 7, t())); break;
        case 2: object = EncodedObject::text(std::string(t(), 'x')); break;
        default: object = EncodedObject::triple(id_of(t()), id_of(t()), id_of(t()));
      }
      quads.push_back(quad(t(), t(), std::move(object), t()));
    }
    const ParsedBlock block = parse(encode(quads));
    // The stored count includes repeats, while the iterator below returns each distinct record
    // once.
    EXPECT_EQ(block.quad_count, quads.size());
    const std::unordered_set<EncodedQuad> distinct(quads.begin(), quads.end());
    const auto all = iterate(block);
    // The size check catches repeats that the set comparison on the next line would hide.
    EXPECT_EQ(all.size(), distinct.size());
    EXPECT_EQ(std::unordered_set<EncodedQuad>(all.begin(), all.end()), distinct);
    // Objects are left out of the comparison because they follow the input order, not a sorted
    // one.
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const auto& a, const auto& b) {
      return std::tie(a.graph, a.subject, a.predicate) < std::tie(b.graph, b.subject, b.predicate);
    }));
    std::set<TermId> subjects;
    for (const auto& q : quads) subjects.insert(q.subject);
    std::size_t decoded = 0;
    for (const TermId& s : subjects) {
      for (const auto& q : decode_block_quads(*subject_block_entries(block, s))) {
        EXPECT_EQ(q.subject, s);
        EXPECT_TRUE(distinct.contains(q));
        ++decoded;
      }
    }
    // Each page holds only distinct records of its own subject, so an equal total means that none
    // was lost.
    EXPECT_EQ(decoded, distinct.size());
  }
}

// The entries a plain scan of the subject index selects: the reference for the look-up.
std::vector<SubjectEntry> scanned_entries(const ParsedBlock& block, const TermId& subject) {
  std::vector<SubjectEntry> out;
  for (const SubjectEntry& e : block.subject_entries) {
    // The bound must be tested first: one layout below holds an entry outside the term table.
    if (e.subject < block.terms.size() && block.terms[e.subject] == subject) out.push_back(e);
  }
  return out;
}

// The block with its subject index replaced by `entries` (body, term table and graph index
// kept), as another writer might lay it out.
Bytes with_subject_index(const Bytes& bytes, const ParsedBlock& block,
                         const std::vector<SubjectEntry>& entries) {
  // The copied prefix includes the index offset, which stays right because the body keeps its
  // length. Entry offsets point into that body, so they remain usable as well.
  Bytes out(bytes.begin(), bytes.begin() + block.index_offset);
  detail::write_varint(out, block.terms.size());
  for (const TermId& id : block.terms) append_id(out, id);
  detail::write_varint(out, entries.size());
  // Offsets are four fixed bytes, lowest first, unlike the indexes and counts, which are varints.
  const auto put_u32 = [&out](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  for (const SubjectEntry& e : entries) {
    detail::write_varint(out, e.subject);
    detail::write_varint(out, e.graph);
    put_u32(e.offset);
  }
  detail::write_varint(out, block.graph_entries.size());
  for (const GraphEntry& e : block.graph_entries) {
    detail::write_varint(out, e.graph);
    put_u32(e.offset);
  }
  return out;
}

TEST(QuadBlock, SubjectLookUpGivesTheScansAnswerOnSortedAndUnsortedIndexes) {
  std::mt19937_64 rng(1217);
  // The first and fourth layouts must take the binary search in subject_block_entries and the last
  // one the scan; the other two depend on how the entries fall.
  enum class Layout { Encoded, Shuffled, Reversed, DuplicatedEntries, OutOfRangeEntry };
  for (const Layout layout : {Layout::Encoded, Layout::Shuffled, Layout::Reversed,
                              Layout::DuplicatedEntries, Layout::OutOfRangeEntry}) {
    for (int round = 0; round < 20; ++round) {
      // Subjects 1..40 over three graphs, duplicates included; 0 and 41..60 never appear.
      std::uniform_int_distribution<int> subject(1, 40), small(1, 3);
      std::vector<EncodedQuad> quads;
      const int n = std::uniform_int_distribution<int>(0, 400)(rng);
      for (int i = 0; i < n; ++i) {
        quads.push_back(quad(static_cast<std::uint8_t>(subject(rng)), 200,
                             static_cast<std::uint8_t>(small(rng) + 100),
                             static_cast<std::uint8_t>(small(rng) + 150)));
        // Every seventh record is written twice, so pages contain repeats too.
        if (i % 7 == 0) quads.push_back(quads.back());
      }
      Bytes bytes = encode(quads);
      const ParsedBlock encoded = parse(bytes);
      std::vector<SubjectEntry> entries = encoded.subject_entries;
      switch (layout) {
        case Layout::Encoded: break;
        case Layout::Shuffled: std::shuffle(entries.begin(), entries.end(), rng); break;
        case Layout::Reversed: std::reverse(entries.begin(), entries.end()); break;
        case Layout::DuplicatedEntries: {
          // The length is taken before the loop, since `entries` grows inside it; four entries get
          // copies of numbers 0 and 3.
          const std::size_t k = entries.size();
          for (std::size_t i = 0; i < k; i += 3) entries.push_back(entries[i]);
          // Brings each copy into its subject's run, so the index is sorted again but holds equal
          // entries.
          std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
            return encoded.terms[a.subject] < encoded.terms[b.subject];
          });
          break;
        }
        case Layout::OutOfRangeEntry:
          // The subject index lies five past the end of the term table, so parsing must accept the
          // entry and the lookup must skip it.
          entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(entries.size() / 2),
                         SubjectEntry{static_cast<std::uint32_t>(encoded.terms.size() + 5), 0, 0});
          break;
      }
      if (layout != Layout::Encoded) bytes = with_subject_index(bytes, encoded, entries);
      const ParsedBlock block = parse(bytes);
      ASSERT_EQ(block.subject_entries, entries);
      // The comparison calls an entry outside the table less than nothing, so such an index may
      // still count as sorted here. The check below therefore also tests the layout.
      const bool sorted = std::is_sorted(entries.begin(), entries.end(), [&](const auto& a,
                                                                             const auto& b) {
        return a.subject < block.terms.size() && b.subject < block.terms.size() &&
               block.terms[a.subject] < block.terms[b.subject];
      });
      // A shuffle of few entries may come out sorted; an entry outside the table never is.
      EXPECT_EQ(block.subjects_sorted, layout != Layout::OutOfRangeEntry && sorted);
      if (layout == Layout::Encoded || layout == Layout::DuplicatedEntries) {
        EXPECT_TRUE(block.subjects_sorted);
      }
      for (int s = 0; s <= 60; ++s) {
        const TermId id = id_of(static_cast<std::uint8_t>(s));
        const auto view = subject_block_entries(block, id);
        const auto expected = scanned_entries(block, id);
        // A subject without entries gives no view at all, not an empty one.
        ASSERT_EQ(view.has_value(), !expected.empty()) << "subject " << s;
        if (!view) continue;
        // Both ways of looking up keep the index order, so the lists must match element by
        // element.
        EXPECT_EQ(view->entries, expected) << "subject " << s;
        EXPECT_EQ(view->subject, id);
        // The view must point at this very block, since decoding reads the bytes and terms through
        // it.
        EXPECT_EQ(view->block, &block);
      }
    }
  }
}

}  // namespace
}  // namespace zinq::blockstore
