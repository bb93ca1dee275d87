/*
 * Pins the stored form of literals and the way back. Plain strings are stored as text; the others
 * as bytes made of a marker, the datatype or language tag, a NUL and the lexical form. One table
 * checks encoding and decoding, a second the kind of error for refused input, and the last test
 * decodes objects that are not proper literals.
 */
#include <zinq/blockstore/literal_codec.hpp>

#include <gtest/gtest.h>

#include <string>

namespace zinq::blockstore {
namespace {

const std::string kXsdInteger = "http://www.w3.org/2001/XMLSchema#integer";

// The prefixes keep text and bytes with equal content apart. as_inline() is dereferenced
// unchecked, so the object must be one of these two kinds.
std::string stored(const EncodedObject& object) {
  if (const auto* text = object.as_text()) return "T:" + *text;
  const auto bytes = object.as_inline()->bytes();
  return "B:" + std::string(bytes.begin(), bytes.end());
}

TEST(LiteralCodec, EncodesEachLiteralShape) {
  using namespace std::string_literals;
  const struct {
    Literal in;
    // Some strings are written in pieces because an escape takes in the digits after it: \x02
    // followed by f would be one byte, and so would \0 followed by 42.
    std::string stored;
    // May differ from `in`, since encoding normalizes: FR-be without a datatype comes back as
    // fr-be with rdf:langString.
    Literal decoded;
  } cases[] = {
      {{"hi", "", "", ""}, "T:hi", {"hi", std::string(kXsdString), "", ""}},
      {{"hi", std::string(kXsdString), "", ""}, "T:hi", {"hi", std::string(kXsdString), "", ""}},
      {{"42", kXsdInteger, "", ""}, "B:\x01"s + kXsdInteger + "\0"s + "42", {"42", kXsdInteger, "", ""}},
      {{"chat", "", "FR-be", ""}, "B:\x02" "fr-be\0chat"s, {"chat", std::string(kRdfLangString), "fr-be", ""}},
      {{"x", std::string(kRdfLangString), "en", ""}, "B:\x02" "en\0x"s, {"x", std::string(kRdfLangString), "en", ""}},
      {{"x", "", "ar", "rtl"}, "B:\x02" "ar--rtl\0x"s, {"x", std::string(kRdfDirLangString), "ar", "rtl"}},
      {{"a\0b"s, kXsdInteger, "", ""}, "B:\x01"s + kXsdInteger + "\0a\0b"s, {"a\0b"s, kXsdInteger, "", ""}},
      {{"", kXsdInteger, "", ""}, "B:\x01"s + kXsdInteger + "\0"s, {"", kXsdInteger, "", ""}},
  };
  for (const auto& c : cases) {
    auto encoded = encode_literal(c.in);
    ASSERT_TRUE(encoded.has_value()) << c.stored << ": " << encoded.error().to_string();
    EXPECT_EQ(stored(*encoded), c.stored);
    auto decoded = decode_literal(*encoded);
    ASSERT_TRUE(decoded.has_value()) << c.stored;
    EXPECT_EQ(*decoded, c.decoded);
  }
}

TEST(LiteralCodec, SameLexicalFormGivesThreeDistinctIds) {
  const TermId typed = term_id128(*encode_literal("42", kXsdInteger));
  const TermId tagged = term_id128(*encode_literal("42", "", "en"));
  const TermId plain = term_id128(*encode_literal("42"));
  EXPECT_NE(typed, tagged);
  EXPECT_NE(typed, plain);
  EXPECT_NE(tagged, plain);
  // A plain string hashes its bare text, just as an IRI does, so the two ids coincide.
  EXPECT_EQ(plain, iri_id128("42"));
}

TEST(LiteralCodec, RefusesWhatItCouldNotDecode) {
  using Kind = LiteralError::Kind;
  using namespace std::string_literals;
  // The refused values would be ambiguous once stored: a NUL in the datatype would look like the
  // separator, and "--" in a tag like the join between tag and direction, as in ar--rtl.
  const struct {
    Literal in;
    Kind kind;
  } cases[] = {
      {{"x", "urn:a\0b"s, "", ""}, Kind::InvalidDatatype},
      {{"x", std::string(kRdfLangString), "", ""}, Kind::InvalidDatatype},
      {{"x", kXsdInteger, "en", ""}, Kind::InvalidDatatype},
      {{"x", "", "en--rtl", ""}, Kind::InvalidLanguageTag},
      {{"x", "", "e n", ""}, Kind::InvalidLanguageTag},
      {{"x", "", "-en", ""}, Kind::InvalidLanguageTag},
      {{"x", "", "en", "up"}, Kind::InvalidDirection},
      {{"x", "", "", "ltr"}, Kind::InvalidDirection},
      {{"\xff", "", "", ""}, Kind::InvalidLexicalForm},
  };
  for (const auto& c : cases) {
    auto encoded = encode_literal(c.in);
    ASSERT_FALSE(encoded.has_value()) << c.in.language << c.in.datatype;
    EXPECT_EQ(encoded.error().kind(), c.kind) << encoded.error().to_string();
  }
  EXPECT_EQ(encode_literal("x", "", "e n").error().to_string(), "invalid language tag: e n");
}

TEST(LiteralCodec, DecodeRejectsForeignObjects) {
  using Kind = LiteralError::Kind;
  using namespace std::string_literals;
  EXPECT_EQ(decode_literal(EncodedObject::id(TermId{})).error().kind(), Kind::NotALiteral);
  // Among these are bytes without a NUL, an unknown marker, an empty datatype, an empty tag and a
  // lexical form that is not UTF-8.
  for (const std::string& raw : {""s, "\x01urn:a"s, "\x03urn:a\0x"s, "\x01\0x"s, "\x02en--up\0x"s,
                                "\x02\0x"s, "\x01urn:a\0\xff"s}) {
    const auto object = EncodedObject::inline_bytes(
        {reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
    auto decoded = decode_literal(object);
    ASSERT_FALSE(decoded.has_value()) << raw;
    EXPECT_EQ(decoded.error().kind(), Kind::Malformed);
  }
}

}  // namespace
}  // namespace zinq::blockstore
