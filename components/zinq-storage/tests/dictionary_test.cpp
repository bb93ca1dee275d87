/*
 * Tests the dictionary in memory (interning, layering over a base, flattening) and as stored
 * blocks of versions one and two. The fixture tests store a Dictionary through
 * serialize_dictionary into an in-memory store, look at the raw bytes of the root block, then load
 * it back and compare the contents. Other tests build blocks by hand with append_u32 and
 * append_entry, to reach layouts and errors that storing a good dictionary would not give. The
 * replaced global operator new serves the whole program, and a test arms it through a thread-local
 * count that it must set back to zero.
 */
#include <zinq/storage/dictionary_blocks.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <string>

#include "memory_store.hpp"

// This test program's allocator can be told to fail: when `fail_in` is N, the Nth allocation
// of the thread from then on throws std::bad_alloc (zero: none fails).
namespace failing_heap {
// The count reaches zero on the very allocation that throws, so the heap disarms itself and
// allocations made while the exception is handled succeed.
thread_local std::size_t fail_in = 0;
}  // namespace failing_heap

void* operator new(std::size_t n) {
  // The test for zero comes first because the count is unsigned and decrementing zero would wrap.
  // With 2, the first allocation leaves 1 and passes, and the second reaches 0 and throws.
  if (failing_heap::fail_in != 0 && --failing_heap::fail_in == 0) throw std::bad_alloc();
  // malloc(0) may return null, which would look like exhaustion here, so an empty request asks for
  // one byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The memory comes from malloc, so both the plain and the sized form must be replaced to hand it
// back to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace zinq::storage {
namespace {

using blockstore::Bytes;
using blockstore::Cid;
using blockstore::TermId;
using testing::append_u32;
using testing::run_sync;

// Four bytes of magic, one of version, four for the IRI count and four for the triple-term count.
constexpr std::size_t kEmptyV1 = 13;

// On a layered dictionary iris() lists the layer's own entries alone, so this compares whole
// contents only where there is no base.
bool same_content(const Dictionary& a, const Dictionary& b) {
  return a.iris() == b.iris() && a.triple_terms() == b.triple_terms();
}

// An IRI whose dictionary entry takes exactly `entry_size` bytes (20 + its length).
std::string iri_of_entry_size(std::size_t entry_size, char fill = 'a') {
  // The 20 bytes are a 16-byte id and a 4-byte length. The size must be at least 26, or the
  // unsigned subtraction below wraps; 70000 gives 6 + 69974 characters. Different fills give
  // different IRIs of one size.
  const std::string prefix = "urn:x:";
  return prefix + std::string(entry_size - 20 - prefix.size(), fill);
}

// The id is written as given and not derived from the text, so a test can put any text, even a
// malformed one, under any id.
void append_entry(Bytes& out, const TermId& id, const std::string& text) {
  out.insert(out.end(), id.bytes.begin(), id.bytes.end());
  append_u32(out, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

class DictionaryTest : public testing::MemoryStoreTest {
 protected:
  DictionaryWrite store_dictionary(const Dictionary& d) {
    auto written = run_sync(serialize_dictionary(d, store));
    EXPECT_TRUE(written.has_value()) << written.error().to_string();
    return std::move(written).value();
  }
  std::expected<Dictionary, core::SystemError> load(const Cid& cid) {
    return run_sync(load_dictionary(cid, store));
  }
};

TEST(DictionaryMemory, InterningIsFallibleAndKeepsExistingEntries) {
  Dictionary d;
  auto id = d.intern_term_id("http://example.org/a");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, blockstore::iri_id128("http://example.org/a"));
  EXPECT_EQ(d.get_iri(*id)->text(), "http://example.org/a");
  EXPECT_EQ(d.intern_term_id("http://example.org/a").value(), *id);
  EXPECT_EQ(d.iris().size(), 1u);

  EXPECT_FALSE(d.intern_term_id("not an iri").has_value());
  EXPECT_FALSE(d.intern_term_id("").has_value());
  EXPECT_EQ(d.iris().size(), 1u);
  // An id can be computed for any text, parsed or not, so this look-up shows that the rejected
  // text left no entry.
  EXPECT_EQ(graph_entry_get(d, blockstore::iri_id128("not an iri")), nullptr);
  EXPECT_EQ(graph_entry_get(Dictionary{}, *id), nullptr);

  const TermId t = d.insert_triple_term(*id, *id, *id);
  EXPECT_EQ(t, blockstore::triple_id128(*id, *id, *id));
  EXPECT_EQ(d.get_triple_term(t)->object, *id);
  EXPECT_FALSE(d.get_triple_term(*id));
}

// Interning into a layer: a text the base holds is answered from the base and leaves the layer
// as it was, a new text goes into the layer alone, a text that is not an IRI is stored nowhere
// (also when tried again after a good one).
TEST(DictionaryMemory, InterningIntoALayerStoresOnlyNewIrisInTheLayer) {
  auto base = std::make_shared<Dictionary>();
  ASSERT_TRUE(base->intern_term_id("http://example.org/base"));
  Dictionary layer = Dictionary::over(base);
  struct Case {
    std::string_view text;
    bool interned;
    std::size_t layer_after;
  };
  // The cases run in order on one layer, so `layer_after` is a running total: the base's text
  // leaves 0, the new one makes 1, and repeats and rejected texts keep it there.
  const Case cases[] = {{"http://example.org/base", true, 0},
                        {"http://example.org/new", true, 1},
                        {"not an iri", false, 1},
                        {"http://example.org/new", true, 1},
                        {"not an iri", false, 1},
                        {"http://example.org/base", true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto id = layer.intern_term_id(c.text);
    ASSERT_EQ(id.has_value(), c.interned);
    EXPECT_EQ(layer.iris().size(), c.layer_after);
    const TermId expected = blockstore::iri_id128(c.text);
    if (c.interned) {
      EXPECT_EQ(*id, expected);
      ASSERT_NE(layer.get_iri(expected), nullptr);
      EXPECT_EQ(layer.get_iri(expected)->text(), c.text);
    } else {
      EXPECT_EQ(layer.get_iri(expected), nullptr);
    }
  }
  // iris() shows the layer alone, while get_iri and iri_count also see the base: one entry in each
  // makes a count of 2.
  EXPECT_FALSE(layer.iris().contains(blockstore::iri_id128("http://example.org/base")));
  EXPECT_EQ(base->iris().size(), 1u);
  EXPECT_EQ(layer.iri_count(), 2u);
}

// Interning that runs out of memory at any of its allocations throws and leaves the dictionary
// as it was, with no entry under the new text's id, so the same text interned later is stored.
TEST(DictionaryMemory, InterningThatRunsOutOfMemoryLeavesNoEntry) {
  // At 83 characters the text outgrows the inline buffer of the usual std::string implementations,
  // so copying it needs a heap allocation that can fail.
  const std::string text = "http://example.org/" + std::string(64, 'a');
  const TermId id = blockstore::iri_id128(text);
  std::size_t failing = 1;
  // Each round fails one allocation later, on a fresh dictionary, until a round ends without a
  // throw. If interning made three allocations, rounds 1 to 3 would throw and round 4 would end
  // the loop.
  for (;; ++failing) {
    SCOPED_TRACE(failing);
    Dictionary d;
    ASSERT_TRUE(d.intern_term_id("http://example.org/other"));
    std::expected<TermId, iri::IriParseError> result = std::unexpected(iri::IriParseError{});
    bool threw = false;
    failing_heap::fail_in = failing;
    try {
      result = d.intern_term_id(text);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    // Disarmed before any check: when interning makes fewer allocations than `failing`, the count
    // is still above zero and would strike an allocation of the test itself.
    failing_heap::fail_in = 0;
    if (!threw) {
      ASSERT_TRUE(result);
      ASSERT_NE(d.get_iri(id), nullptr);
      EXPECT_EQ(d.get_iri(id)->text(), text);
      break;
    }
    EXPECT_EQ(d.get_iri(id), nullptr);
    EXPECT_EQ(d.iris().size(), 1u);
    ASSERT_TRUE(d.intern_term_id(text));
    ASSERT_NE(d.get_iri(id), nullptr);
    EXPECT_EQ(d.get_iri(id)->text(), text);
  }
  // Shows that at least one round threw; otherwise the checks after a failure would not have run.
  EXPECT_GT(failing, 1u);
}

// Flattening keeps every entry of the base and of the layer, the layer's value where both hold
// an id, whichever of the two is larger and whether or not the base is shared.
TEST(DictionaryMemory, FlatteningKeepsBothSidesAndTheLayerWins) {
  struct Case {
    int base_iris;
    int layer_iris;
    bool base_shared;
  };
  const Case cases[] = {
      {3, 40, false}, {40, 3, false}, {3, 40, true}, {40, 3, true}, {0, 5, false}};
  auto id = [](int i) { return blockstore::iri_id128("urn:x:" + std::to_string(i)); };
  auto parsed = [](const std::string& text) { return iri::Iri::parse(text).value(); };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.base_iris) + " under " + std::to_string(c.layer_iris) +
                 (c.base_shared ? ", shared" : ""));
    auto base = std::make_shared<Dictionary>();
    for (int i = 0; i < c.base_iris; ++i) {
      // The id comes from "urn:x:" and the number, not from the stored text, so base and layer can
      // hold different texts under one id and the text tells which side won.
      base->insert(id(i), parsed("urn:base:" + std::to_string(i)));
    }
    const TermId base_triple = base->insert_triple_term(id(1), id(2), id(3));
    // Moving `base` below gives up the test's own handle, so `keep` decides whether the base has
    // another owner. That owner must find its entries unchanged after the flattening.
    std::shared_ptr<const Dictionary> keep = c.base_shared ? base : nullptr;
    Dictionary layer = Dictionary::over(std::move(base));
    // The layer's ids overlap the base's first two.
    for (int i = c.base_iris - 2; i < c.base_iris - 2 + c.layer_iris; ++i) {
      layer.insert(id(i), parsed("urn:layer:" + std::to_string(i)));
    }
    const TermId layer_triple = layer.insert_triple_term(id(4), id(5), id(6));
    layer.flatten();
    EXPECT_FALSE(layer.layered());
    const int last = std::max(c.base_iris, c.base_iris - 2 + c.layer_iris);
    // The layer starts two ids below the base's end. With 3 under 40 it holds ids 1 to 40 and the
    // base 0 to 2, so 41 remain; with 0 under 5 it holds -2 to 2, so 5 remain.
    EXPECT_EQ(layer.iri_count(), static_cast<std::size_t>(last - std::min(0, c.base_iris - 2)));
    for (int i = std::min(0, c.base_iris - 2); i < last; ++i) {
      const iri::Iri* got = layer.get_iri(id(i));
      ASSERT_NE(got, nullptr) << i;
      const bool from_layer = i >= c.base_iris - 2;
      EXPECT_EQ(got->text(), (from_layer ? "urn:layer:" : "urn:base:") + std::to_string(i));
    }
    EXPECT_TRUE(layer.get_triple_term(base_triple).has_value());
    EXPECT_TRUE(layer.get_triple_term(layer_triple).has_value());
    if (keep != nullptr) {
      EXPECT_EQ(keep->iri_count(), static_cast<std::size_t>(c.base_iris));
      if (c.base_iris > 0) {
        EXPECT_EQ(keep->get_iri(id(c.base_iris - 1))->text(),
                  "urn:base:" + std::to_string(c.base_iris - 1));
      }
    }
  }
}

TEST_F(DictionaryTest, EmptyDictionaryIsTheThirteenByteBlock) {
  const DictionaryWrite w = store_dictionary({});
  EXPECT_EQ(stored(w.cid), (Bytes{'D', 'I', 'C', 'T', 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(w.written, std::vector<Cid>{w.cid});
  const Dictionary back = load(w.cid).value();
  EXPECT_TRUE(back.iris().empty());
  EXPECT_TRUE(back.triple_terms().empty());
}

TEST_F(DictionaryTest, VersionOneUpToTheLimitAndChunkedBeyondIt) {
  for (const std::size_t extra : {0u, 1u}) {
    Dictionary d;
    // With `extra` 0 the block's 13 fixed bytes and the entry fill the limit exactly, which still
    // gives version one. One byte more gives version two: a root and one chunk, hence two blocks
    // written.
    ASSERT_TRUE(d.intern_term_id(iri_of_entry_size(kDictBlockLimit - kEmptyV1 + extra)));
    const DictionaryWrite w = store_dictionary(d);
    const Bytes root = stored(w.cid);
    EXPECT_EQ(root[4], extra == 0 ? 1 : 2);
    EXPECT_EQ(w.written.size(), extra == 0 ? 1u : 2u);
    if (extra == 0) {
      EXPECT_EQ(root.size(), kDictBlockLimit);
    }
    EXPECT_TRUE(same_content(load(w.cid).value(), d));
  }
}

TEST_F(DictionaryTest, ChunksStayWithinTheLimitUnlessOneEntryIsLarger) {
  Dictionary d;
  for (char c = 'a'; c < 'k'; ++c) ASSERT_TRUE(d.intern_term_id(iri_of_entry_size(70000, c)));
  ASSERT_TRUE(d.intern_term_id(iri_of_entry_size(300000, 'z')));
  const TermId s = d.intern_term_id("urn:s").value();
  // The objects are ids of texts that were not interned: a triple term may name ids without an
  // entry, and the IRI count stays at 12 (ten, the large one and "urn:s").
  for (int i = 0; i < 5; ++i) d.insert_triple_term(s, s, blockstore::iri_id128(std::to_string(i)));

  auto encoded = encode_dictionary(d);
  ASSERT_TRUE(encoded.has_value());
  const auto& parts = std::get<DictV2Parts>(*encoded);
  EXPECT_EQ(parts.iri_count, 12u);
  std::size_t entries = 0;
  for (std::size_t i = 0; i < parts.chunks.size(); ++i) {
    const DictChunk& chunk = parts.chunks[i];
    // The entry count follows the magic and the version byte, low byte first. Its two low bytes
    // are enough for the 12 entries here.
    const std::uint32_t count = chunk.bytes[5] | chunk.bytes[6] << 8;
    entries += count;
    EXPECT_TRUE(chunk.bytes.size() <= kDictBlockLimit || count == 1) << i;
    if (i > 0) {
      // Chunks cover separate, ascending id ranges, so no id falls in two of them.
      EXPECT_LT(parts.chunks[i - 1].last, chunk.first);
    }
  }
  EXPECT_EQ(entries, 12u);

  const DictionaryWrite w = store_dictionary(d);
  EXPECT_EQ(w.written.size(), parts.chunks.size() + 1);
  // The root holds 13 bytes of magic, version, IRI count and chunk count, 4 for the triple-term
  // count, 64 per triple term (its id and three more) and 64 per chunk (first id, last id and
  // block id).
  EXPECT_EQ(stored(w.cid).size(), 13 + 4 + 5 * 64 + 64 * parts.chunks.size());
  EXPECT_TRUE(same_content(load(w.cid).value(), d));
}

TEST_F(DictionaryTest, ManyTripleTermsAloneMakeAVersionTwoWithoutChunks) {
  Dictionary d;
  const TermId p = blockstore::iri_id128("urn:p");
  for (int i = 0; i < 4097; ++i) d.insert_triple_term(p, p, blockstore::iri_id128(std::to_string(i)));
  const DictionaryWrite w = store_dictionary(d);
  const Bytes root = stored(w.cid);
  EXPECT_EQ(root[4], 2);
  EXPECT_EQ(w.written.size(), 1u);
  // Triple terms stay in the root however many there are, so one block is written: 13 + 262208 + 4
  // = 262225 bytes.
  EXPECT_EQ(root.size(), 13u + 4097u * 64u + 4u);
  EXPECT_TRUE(same_content(load(w.cid).value(), d));
}

TEST_F(DictionaryTest, RandomDictionariesRoundTrip) {
  // The standard fixes this generator's output for a given seed, so each run builds the same
  // dictionaries. Each call below draws at most once, so the order in which arguments are
  // evaluated does not matter.
  std::mt19937 rng(7);
  for (const int size : {10, 5000, 20000}) {
    Dictionary d;
    for (int i = 0; i < size; ++i) {
      ASSERT_TRUE(d.intern_term_id("http://example.org/r" + std::to_string(rng())));
    }
    for (int i = 0; i < size / 10; ++i) {
      d.insert_triple_term(blockstore::iri_id128(std::to_string(rng())),
                           blockstore::iri_id128("p"), blockstore::iri_id128(std::to_string(i)));
    }
    EXPECT_TRUE(same_content(load(store_dictionary(d).cid).value(), d)) << size;
  }
}

TEST_F(DictionaryTest, StoredTripleIdsAreRecomputedAndLaterChunksWin) {
  const TermId a = blockstore::iri_id128("urn:a");
  Bytes chunk1 = {'D', 'K', 'C', 'K', 1};
  append_u32(chunk1, 1);
  append_entry(chunk1, a, "urn:first");
  Bytes chunk2 = {'D', 'K', 'C', 'K', 1};
  append_u32(chunk2, 1);
  append_entry(chunk2, a, "urn:second");
  // Both chunks claim the same single id, which the writer's ascending ranges rule out, so the
  // order in the directory decides which text stays. The IRI entries keep their stored id although
  // neither text hashes to it, unlike the triple term below.
  const std::vector<DictDirectoryEntry> directory = {{a, a, put(chunk1)}, {a, a, put(chunk2)}};
  Bytes section;
  append_u32(section, 1);
  section.insert(section.end(), 16, 0xee);  // a wrong stored id
  for (int i = 0; i < 3; ++i) section.insert(section.end(), a.bytes.begin(), a.bytes.end());
  const Cid root = put(write_dict_v2_header(1, section, directory));

  const Dictionary d = load(root).value();
  EXPECT_EQ(d.get_iri(a)->text(), "urn:second");
  ASSERT_EQ(d.triple_terms().size(), 1u);
  EXPECT_TRUE(d.get_triple_term(blockstore::triple_id128(a, a, a)));
}

TEST_F(DictionaryTest, LoadFailuresCarryTheirTexts) {
  // The id of bytes that were not put in the store, so looking it up must fail.
  const Cid absent = blockstore::cid_of(Bytes{9});
  auto missing = load(absent);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(),
            "block store read error: dictionary block not found: " + blockstore::cid_hex(absent));

  const std::vector<DictDirectoryEntry> directory = {{TermId{}, TermId{}, absent}};
  Bytes no_section;
  append_u32(no_section, 0);
  auto missing_chunk = load(put(write_dict_v2_header(1, no_section, directory)));
  ASSERT_FALSE(missing_chunk.has_value());
  // A missing chunk is a BlockNotFound that callers can test for by type, and its text differs
  // from that of a missing root.
  const auto* storage = missing_chunk.error().get_if<core::StorageError>();
  ASSERT_NE(storage, nullptr);
  EXPECT_TRUE(storage->get_if<core::StorageError::BlockNotFound>());
  EXPECT_EQ(missing_chunk.error().to_string(),
            "block not found: dictionary chunk block not found: " + blockstore::cid_hex(absent));
}

TEST(DictionaryBlocks, MalformedBlocksGiveTheirMessages) {
  // A string built from a literal ends at the first zero byte, so zeros cannot be written in
  // `head` and are added through `pad`. "DICT\x01\x01" with 3 is version one with an IRI count of
  // 1.
  auto block = [](std::string head, std::size_t pad = 0) {
    Bytes b(head.begin(), head.end());
    b.resize(b.size() + pad, 0);
    return b;
  };
  const TermId id{};
  Bytes cut_entry = block("DICT\x01\x01", 3);
  Bytes cut_string = block("DICT\x01\x01", 3);
  append_entry(cut_string, id, "urn:abc");
  // The length field still says 7, but only 6 bytes of text remain.
  cut_string.pop_back();
  Bytes bad_utf8 = block("DICT\x01\x01", 3);
  // The byte e2 opens a three-byte sequence and 28 cannot continue it, so one byte is invalid at
  // index 4. In the next case e2 82 is a good start that the text cuts off, which gets a different
  // message.
  append_entry(bad_utf8, id, "urn:\xe2\x28\xa1");
  Bytes cut_utf8 = block("DICT\x01\x01", 3);
  append_entry(cut_utf8, id, "urn:\xe2\x82");
  Bytes not_iri = block("DICT\x01\x01", 3);
  append_entry(not_iri, id, "no iri");
  Bytes cut_triple = block("DICT\x01", 4);
  append_u32(cut_triple, 1);
  // One triple term is announced and 63 of its 64 bytes are there.
  cut_triple.resize(cut_triple.size() + 63);
  Bytes cut_directory = block("DICT\x02", 8);
  // After zero IRIs and zero triple terms comes a chunk count of 1, low byte first, and then 63 of
  // the directory entry's 64 bytes.
  cut_directory.push_back(1);
  cut_directory.resize(cut_directory.size() + 3 + 63);
  const struct {
    Bytes bytes;
    const char* message;
  } cases[] = {
      {block("DICT"), "dictionary block too short for header"},
      {block("DICX\x01", 8), "dictionary block: invalid magic"},
      {block("DICT\x03", 8), "dictionary block: unsupported version 3"},
      {block("DICT\x01", 3), "dictionary v1 block too short for header"},
      {block("DICT\x02", 3), "dictionary v2 block too short for header"},
      {block("DICT\x02", 4), "dictionary block: unexpected end of data"},
      {block("DICT\x02", 7), "dictionary block: unexpected end of data"},
      {cut_entry, "dictionary block: truncated IRI entry"},
      {cut_string, "dictionary block: truncated IRI string"},
      {bad_utf8, "dictionary block: invalid UTF-8 in IRI: invalid utf-8 sequence of 1 bytes from index 4"},
      {cut_utf8, "dictionary block: invalid UTF-8 in IRI: incomplete utf-8 byte sequence from index 4"},
      {not_iri, "dictionary block: invalid IRI: unexpected character or end of input at index 2"},
      {cut_triple, "dictionary block: truncated triple-term entry"},
      {cut_directory, "dictionary v2 block: truncated chunk directory"},
  };
  for (const auto& c : cases) {
    // The header check picks the reader by version, as a load must, and the message is taken from
    // whichever step fails first.
    auto version = check_dict_header(c.bytes);
    std::string error;
    if (!version) {
      error = version.error().to_string();
    } else if (*version == 1) {
      auto d = read_dict_v1_block(c.bytes);
      ASSERT_FALSE(d.has_value()) << c.message;
      error = d.error().to_string();
    } else {
      auto d = read_dict_v2_directory(c.bytes);
      ASSERT_FALSE(d.has_value()) << c.message;
      error = d.error().to_string();
    }
    EXPECT_EQ(error, std::string("block store read error: ") + c.message);
  }
  Dictionary d;
  EXPECT_EQ(read_dkck_chunk(block("DKCK\x02", 4), d).error().to_string(),
            "block store read error: DKCK block: unsupported version 2");
  EXPECT_EQ(read_dkck_chunk(block("DKCX\x01", 4), d).error().to_string(),
            "block store read error: DKCK block: invalid magic");
  EXPECT_EQ(read_dkck_chunk(block("DKCK\x01", 3), d).error().to_string(),
            "block store read error: DKCK block too short for header");
}

// A version-one block may end right after its IRIs, without even a triple-term count, and then has
// no triple terms. A count that is there with its entries cut short is an error, as the malformed
// cases show.
TEST(DictionaryBlocks, VersionOneWithoutTripleSectionLoads) {
  Bytes b = {'D', 'I', 'C', 'T', 1};
  append_u32(b, 1);
  append_entry(b, blockstore::iri_id128("urn:a"), "urn:a");
  auto d = read_dict_v1_block(b);
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  EXPECT_EQ(d->iris().size(), 1u);
  EXPECT_TRUE(d->triple_terms().empty());
}

}  // namespace
}  // namespace zinq::storage
