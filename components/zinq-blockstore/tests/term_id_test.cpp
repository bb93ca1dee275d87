/*
 * Checks 128-bit term ids in two ways: against digests printed by the external b3sum program, and
 * against one another through rules on equality, order, hex form and object kind. The first test
 * writes each expected byte string to a temporary file, has b3sum hash it and compares the hex
 * text, so the digests come from a separate implementation. The other tests run without that
 * program. The last one moves up to whole quads, where equal ids do not make equal objects.
 */
#include <zinq/blockstore/term_id.hpp>

#include <gtest/gtest.h>

#include <array>
#include <compare>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <zinq/blockstore/encoded_quad.hpp>
#include <zinq/blockstore/shared_bytes.hpp>

#include "test_ids.hpp"

namespace zinq::blockstore {
namespace {

using testing::id_of;

// The shell's `command -v` exits with 0 only when it finds the program, and the redirections keep
// the probe out of the test output.
bool have_b3sum() { return std::system("command -v b3sum >/dev/null 2>&1") == 0; }

// The first 16 bytes of BLAKE3 of the bytes, as b3sum prints them.
std::string b3sum_hex(const std::string& bytes) {
  // The process id keeps test processes running side by side apart. Within one process each call
  // reuses the same path, so calls must not overlap.
  const auto path = std::filesystem::temp_directory_path() /
                    ("zinq-term-id-" + std::to_string(::getpid()) + ".bin");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before b3sum opens it.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const std::string command = "b3sum --no-names -l 16 '" + path.string() + "'";
  std::string out;
  // If the pipe cannot be opened, the result stays empty and the caller's comparison with 32 hex
  // digits fails.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 128> buffer;
    while (std::fgets(buffer.data(), buffer.size(), pipe)) out += buffer.data();
    ::pclose(pipe);
  }
  std::filesystem::remove(path);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The id's 16 bytes themselves, not their hex form: a triple's hashed input is 48 bytes and a
// pair's 32.
std::string raw(const TermId& id) { return {id.bytes.begin(), id.bytes.end()}; }

TEST(TermIds, EveryKindMatchesB3sumOfItsByteString) {
  if (!have_b3sum()) GTEST_SKIP() << "b3sum is not installed";
  const TermId a = iri_id128("http://example.org/a");
  const TermId b = iri_id128("http://example.org/b");
  const TermId c = iri_id128("http://example.org/c");
  const std::string xsd_integer = "http://www.w3.org/2001/XMLSchema#integer";
  const std::string xsd_string = "http://www.w3.org/2001/XMLSchema#string";
  const std::string lang_prefix = "http://www.w3.org/1999/02/22-rdf-syntax-ns#langString";
  // Literals whose hashed bytes end exactly on, and one byte past, a BLAKE3 chunk (1024).
  const std::string fills_chunk(1024 - xsd_string.size(), 'x');
  // The 2 stands for the tag "fr": 53 prefix bytes + 2 + 970 of text = 1025.
  const std::string past_chunk(1024 - lang_prefix.size() - 2 + 1, 'y');
  // `hashed` spells out the exact input of each id. Parts are joined with no separator, datatype
  // or language tag before the text.
  const struct {
    const char* name;
    TermId id;
    std::string hashed;
  } cases[] = {
      {"iri", a, "http://example.org/a"},
      {"empty text", iri_id128(""), ""},
      {"non-ascii", iri_id128("http://example.org/caf\xc3\xa9"), "http://example.org/caf\xc3\xa9"},
      {"blank node", blank_node_id128("gsp_put_activity"), "urn:zinq:bnode:gsp_put_activity"},
      {"typed literal", typed_literal_id128(xsd_integer, "42"), xsd_integer + "42"},
      {"lang literal", lang_literal_id128("en", "chat"),
       "http://www.w3.org/1999/02/22-rdf-syntax-ns#langStringenchat"},
      {"literal of one chunk", typed_literal_id128(xsd_string, fills_chunk),
       xsd_string + fills_chunk},
      {"literal past one chunk", lang_literal_id128("fr", past_chunk),
       lang_prefix + "fr" + past_chunk},
      {"triple", triple_id128(a, b, c), raw(a) + raw(b) + raw(c)},
      {"pair", pair_id128(a, b), raw(a) + raw(b)},
      {"default graph", graph_id_or_default(std::nullopt), "urn:zinq:graph:default"},
      {"named graph", graph_id_or_default("urn:g"), "urn:g"},
  };
  for (const auto& k : cases) EXPECT_EQ(term_id_hex(k.id), b3sum_hex(k.hashed)) << k.name;
}

TEST(TermIds, RelationsBetweenIds) {
  const TermId a = iri_id128("urn:a");
  const TermId b = iri_id128("urn:b");
  EXPECT_EQ(graph_id_or_default(std::nullopt), iri_id128("urn:zinq:graph:default"));
  // Leaving the graph out and naming the default graph's IRI must give the same id.
  EXPECT_EQ(graph_id_or_default("urn:zinq:graph:default"), iri_id128(kDefaultGraphIri));
  EXPECT_NE(pair_id128(a, b), pair_id128(b, a));
  EXPECT_NE(iri_id128("urn:A"), iri_id128("urn:a"));
  // The text is hashed as given: angle brackets are not stripped, nor is case folded.
  EXPECT_NE(iri_id128("<urn:a>"), iri_id128("urn:a"));
}

// Ids order as unsigned byte strings, byte 0 most significant: the order memcmp gives, for
// ids that differ in either half, in a high bit, or not at all.
TEST(TermIds, OrderIsUnsignedByteOrder) {
  std::vector<TermId> ids;
  // These are the first and last bytes of each 8-byte half. The value 0x00 yields the same
  // all-zero id at all four positions, which covers equality; 0x7f beside 0x80 would expose a
  // signed comparison.
  for (const std::size_t at : {0, 7, 8, 15}) {
    for (const std::uint8_t v : {0x00, 0x01, 0x7f, 0x80, 0xff}) {
      TermId id;
      id.bytes[at] = v;
      ids.push_back(id);
    }
  }
  for (int i = 0; i < 20; ++i) ids.push_back(iri_id128("urn:" + std::to_string(i)));
  for (const TermId& a : ids) {
    for (const TermId& b : ids) {
      const int m = std::memcmp(a.bytes.data(), b.bytes.data(), TermId::kSize);
      // Only the sign of memcmp's result has meaning, so it is reduced to an ordering first.
      EXPECT_EQ(a <=> b, m <=> 0) << term_id_hex(a) << " " << term_id_hex(b);
      EXPECT_EQ(a < b, m < 0);
    }
  }
}

TEST(TermIds, HexIsAlwaysThirtyTwoLowerCaseDigits) {
  EXPECT_EQ(term_id_hex(TermId{}), std::string(32, '0'));
  TermId id;
  // 0x0f needs its leading zero kept, and 0xA0 must print as "a0".
  id.bytes[0] = 0x0f;
  id.bytes[15] = 0xA0;
  EXPECT_EQ(term_id_hex(id), "0f0000000000000000000000000000a0");
}

// An object that already holds an id yields it unhashed; bytes and text hash their content as an
// IRI's would be, and a triple combines its three ids.
TEST(TermIds, ObjectIdsFollowTheObjectKind) {
  const TermId ref = id_of(0x42);
  EXPECT_EQ(term_id128(EncodedObject::id(ref)), ref);
  // 64 bytes fill one BLAKE3 block exactly; 65 spill into a second.
  const Bytes b64(64, 'q');
  const Bytes b65(65, 'q');
  EXPECT_EQ(term_id128(EncodedObject::inline_bytes(b64)), iri_id128(std::string(64, 'q')));
  EXPECT_EQ(term_id128(EncodedObject::inline_bytes(b65)), iri_id128(std::string(65, 'q')));
  EXPECT_EQ(term_id128(EncodedObject::text("urn:x")), iri_id128("urn:x"));
  EXPECT_EQ(term_id128(EncodedObject::triple(id_of(1), id_of(2), id_of(3))),
            triple_id128(id_of(1), id_of(2), id_of(3)));
}

TEST(EncodedQuads, BytesAndTextWithEqualContentShareAnIdButDiffer) {
  const std::string text = "same";
  const EncodedObject as_bytes =
      EncodedObject::inline_bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  const EncodedObject as_text = EncodedObject::text(text);
  EXPECT_EQ(term_id128(as_bytes), term_id128(as_text));
  const EncodedQuad q1{id_of(1), id_of(2), as_bytes, id_of(3)};
  const EncodedQuad q2{id_of(1), id_of(2), as_text, id_of(3)};
  // Quad equality looks at the object's kind as well as its content, so a matching term id is not
  // enough to treat two quads as equal.
  EXPECT_NE(q1, q2);
  EncodedQuad q3 = q1;
  EXPECT_EQ(q1, q3);
  // Equal quads must hash alike for hashed containers to work. Unequal hashes are not asserted for
  // unequal quads, since collisions are allowed.
  EXPECT_EQ(EncodedQuadHash{}(q1), EncodedQuadHash{}(q3));
  q3.graph = id_of(4);
  EXPECT_NE(q1, q3);
}

}  // namespace
}  // namespace zinq::blockstore
