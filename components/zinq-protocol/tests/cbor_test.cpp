// The codec against RFC 8949 Appendix A and the reader's limits and error kinds.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_util.hpp"
#include "zinq/protocol/cbor_reader.hpp"
#include "zinq/protocol/cbor_writer.hpp"

namespace zinq::protocol {
namespace {

using test::hex;
using test::to_hex;

// Every encoding listed in RFC 8949 Appendix A is well formed and is one whole item.
TEST(Cbor, AppendixAItemsAreReadWhole) {
  const char* vectors[] = {
      "00", "01", "0a", "17", "1818", "1819", "1864", "1903e8", "1a000f4240",
      "1b000000e8d4a51000", "1bffffffffffffffff", "c249010000000000000000",
      "3bffffffffffffffff", "c349010000000000000000", "20", "29", "3863", "3903e7", "f90000",
      "f98000", "f93c00", "fb3ff199999999999a", "f93e00", "f97bff", "fa47c35000", "fa7f7fffff",
      "fb7e37e43c8800759c", "f90001", "f90400", "f9c400", "fbc010666666666666", "f97c00",
      "f97e00", "f9fc00", "fa7f800000", "fa7fc00000", "faff800000", "fb7ff0000000000000",
      "fb7ff8000000000000", "fbfff0000000000000", "f4", "f5", "f6", "f7",
      "c074323031332d30332d32315432303a30343a30305a", "c11a514b67b0", "c1fb41d452d9ec200000",
      "d74401020304", "d818456449455446",
      "d82076687474703a2f2f7777772e6578616d706c652e636f6d", "40", "4401020304", "60", "6161",
      "6449455446", "62225c", "62c3bc", "63e6b0b4", "64f0908591", "80", "83010203",
      "8301820203820405",
      "98190102030405060708090a0b0c0d0e0f101112131415161718181819", "a0", "a201020304",
      "a26161016162820203", "826161a161626163", "a56161614161626142616361436164614461656145",
      "5f42010243030405ff", "7f657374726561646d696e67ff", "9fff", "9f018202039f0405ffff",
      "9f01820203820405ff", "83018202039f0405ff", "83019f0203ff820405",
      "9f0102030405060708090a0b0c0d0e0f101112131415161718181819ff",
      "bf61610161629f0203ffff", "826161bf61626163ff", "bf6346756ef563416d7421ff"};
  for (const char* v : vectors) {
    auto bytes = hex(v);
    CborReader reader(bytes);
    ASSERT_TRUE(reader.skip_value().has_value()) << v;
    // Succeeding is not enough: the reader must stop exactly behind the item, neither short of its
    // end nor beyond it.
    EXPECT_EQ(reader.position(), bytes.size()) << v;
    // Every proper prefix ends inside the item.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      // The cuts start at 0, so empty input is covered. A cut must be reported as ended input and
      // not as malformed data: 62c3bc cut to 62c3 leaves half a character, yet the missing byte is
      // what counts.
      CborReader partial(std::span<const std::uint8_t>(bytes).first(cut));
      auto r = partial.skip_value();
      ASSERT_FALSE(r.has_value()) << v << " cut at " << cut;
      EXPECT_EQ(r.error().kind, RecordError::Kind::InputEnded) << v << " cut at " << cut;
    }
  }
  // The two simple values of the appendix other than false/true/null/undefined are not
  // accepted, even when skipped.
  for (const char* v : {"f0", "f8ff"}) {
    auto bytes = hex(v);
    CborReader reader(bytes);
    EXPECT_EQ(reader.skip_value().error().message,
              "invalid type: simple, expected known simple value");
  }
}

// Each table works in both directions: the writer's bytes are compared with the listed hex, then
// read back and compared with the value.
TEST(Cbor, WriterProducesAppendixAPreferredForms) {
  const std::pair<std::uint64_t, const char*> unsigned_cases[] = {
      {0, "00"}, {1, "01"}, {10, "0a"}, {23, "17"}, {24, "1818"}, {25, "1819"}, {100, "1864"},
      {1000, "1903e8"}, {1000000, "1a000f4240"}, {1000000000000, "1b000000e8d4a51000"},
      {18446744073709551615u, "1bffffffffffffffff"}};
  for (auto [value, expected] : unsigned_cases) {
    CborWriter w;
    w.unsigned_int(value);
    EXPECT_EQ(to_hex(w.buffer()), expected);
    CborReader r(w.buffer());
    EXPECT_EQ(r.read_unsigned(64).value(), value);
  }
  // A negative v is stored as the unsigned number -1 - v under another head: -100 stores 99, which
  // is 0x63, giving 38 63. The smallest 64-bit value stores 2^63 - 1, so it needs no wider form.
  const std::pair<std::int64_t, const char*> signed_cases[] = {
      {-1, "20"}, {-10, "29"}, {-100, "3863"}, {-1000, "3903e7"},
      {std::numeric_limits<std::int64_t>::min(), "3b7fffffffffffffff"}};
  for (auto [value, expected] : signed_cases) {
    CborWriter w;
    w.signed_int(value);
    EXPECT_EQ(to_hex(w.buffer()), expected);
    CborReader r(w.buffer());
    EXPECT_EQ(r.read_signed().value(), value);
  }
  // The expected width is the narrowest that keeps the value exact: 1.5 fits a half, 100000.0 lies
  // beyond the largest half, 65504, and takes a single, and 1.1 has no exact single and takes a
  // double.
  const std::pair<double, const char*> float_cases[] = {
      {0.0, "f90000"}, {-0.0, "f98000"}, {1.0, "f93c00"}, {1.1, "fb3ff199999999999a"},
      {1.5, "f93e00"}, {65504.0, "f97bff"}, {100000.0, "fa47c35000"},
      {3.4028234663852886e+38, "fa7f7fffff"}, {1.0e+300, "fb7e37e43c8800759c"},
      {5.960464477539063e-8, "f90001"}, {0.00006103515625, "f90400"}, {-4.0, "f9c400"},
      {-4.1, "fbc010666666666666"}, {INFINITY, "f97c00"}, {NAN, "f97e00"},
      {-INFINITY, "f9fc00"}};
  for (auto [value, expected] : float_cases) {
    CborWriter w;
    w.float64(value);
    EXPECT_EQ(to_hex(w.buffer()), expected) << value;
    CborReader r(w.buffer());
    double back = r.read_float().value();
    // NaN is unequal to itself, so it needs its own check. In the other branch the sign is
    // compared separately because 0.0 == -0.0 would hide a lost sign.
    if (std::isnan(value)) {
      EXPECT_TRUE(std::isnan(back));
    } else {
      EXPECT_EQ(std::signbit(back), std::signbit(value));
      EXPECT_EQ(back, value);
    }
  }
  const std::pair<const char*, const char*> text_cases[] = {
      {"", "60"}, {"a", "6161"}, {"IETF", "6449455446"}, {"\"\\", "62225c"},
      {"\xc3\xbc", "62c3bc"}, {"\xe6\xb0\xb4", "63e6b0b4"}, {"\xf0\x90\x85\x91", "64f0908591"}};
  for (auto [value, expected] : text_cases) {
    CborWriter w;
    w.text(value);
    EXPECT_EQ(to_hex(w.buffer()), expected);
    CborReader r(w.buffer());
    EXPECT_EQ(r.read_text().value(), value);
  }
  CborWriter w;
  // An indefinite map has no count, only the opening bf and the closing ff, so the caller must end
  // it. The -2 is stored as 1, giving 21.
  w.begin_indefinite(Major::Map);
  w.text("Fun");
  w.boolean(true);
  w.text("Amt");
  w.signed_int(-2);
  w.end_indefinite();
  EXPECT_EQ(to_hex(w.buffer()), "bf6346756ef563416d7421ff");
}

// Subnormal halves, the single/half boundary and values that need more than they seem.
TEST(Cbor, FloatWidthIsTheNarrowestExactOne) {
  // The sizes include the head byte: 3 for a half, 5 for a single, 9 for a double. 2^-24 is the
  // smallest half and 2^-149 the smallest single, so halving either moves to the next width. 65520
  // is past the largest half, and 16777217 is 2^24 + 1, one bit more than a single can hold.
  const std::pair<double, std::size_t> cases[] = {
      {std::ldexp(1.0, -24), 3},  {std::ldexp(3.0, -24), 3},   {std::ldexp(1.0, -25), 5},
      {65504.0, 3},               {65520.0, 5},                {std::ldexp(1.0, -126), 5},
      {std::ldexp(1.0, -149), 5}, {std::ldexp(1.0, -150), 9},  {1.0 / 3.0, 9},
      {16777216.0, 5},            {16777217.0, 9},             {-2.5, 3}};
  for (auto [value, size] : cases) {
    CborWriter w;
    w.float64(value);
    EXPECT_EQ(w.buffer().size(), size) << value;
    CborReader r(w.buffer());
    EXPECT_EQ(r.read_float().value(), value);
  }
}

TEST(Cbor, UnsignedReaderTable) {
  // bits is the width of the wanted integer type, which also names the type in the error text. A
  // null error means that reading must succeed and give value; otherwise value is not looked at.
  struct Case {
    const char* input;
    unsigned bits;
    std::uint64_t value;
    const char* error;
  };
  // Leading zeros of a bignum are dropped before its size is judged. Seventeen bytes starting with
  // 00 leave sixteen and give "integer too large", while seventeen significant bytes give "bigint
  // too large". Tags before an integer are skipped, but inside a bignum a second tag is refused.
  // Floats are refused even when whole, as 1.0 shows.
  const Case cases[] = {
      {"1a ffffffff", 32, 4294967295u, nullptr},
      {"1b 0000000100000000", 32, 0, "invalid value: integer `4294967296`, expected u32"},
      {"19 0100", 8, 0, "invalid value: integer `256`, expected u8"},
      {"1a 00010000", 16, 0, "invalid value: integer `65536`, expected u16"},
      {"20", 32, 0, "unexpected negative integer"},
      {"c2 43 000001", 32, 1, nullptr},
      {"c2 51 00 0102030405060708090a0b0c0d0e0f10", 64, 0, "integer too large"},
      {"c2 51 0102030405060708090a0b0c0d0e0f1011", 64, 0, "bigint too large"},
      {"c3 41 00", 64, 0, "unexpected negative integer"},
      {"c2 c2 41 01", 64, 0, "invalid type: tag, expected bytes"},
      {"c2 01", 64, 0, "invalid type: integer `1`, expected bytes"},
      {"c1 c5 07", 64, 7, nullptr},  // other tags are skipped
      {"f9 3e00", 64, 0, "invalid type: floating point `1.5`, expected integer"},
      {"f9 3c00", 64, 0, "invalid type: floating point `1.0`, expected integer"},
      {"3b ffffffffffffffff", 64, 0, "unexpected negative integer"},
      {"61 31", 64, 0, "invalid type: string, expected integer"},
      {"f5", 64, 0, "invalid type: boolean `true`, expected integer"},
  };
  for (const auto& c : cases) {
    auto bytes = hex(c.input);
    CborReader r(bytes);
    auto v = r.read_unsigned(c.bits);
    if (c.error) {
      ASSERT_FALSE(v.has_value()) << c.input;
      EXPECT_EQ(v.error().message, c.error) << c.input;
    } else {
      ASSERT_TRUE(v.has_value()) << c.input << ": " << v.error().to_string();
      EXPECT_EQ(*v, c.value);
    }
  }
}

TEST(Cbor, DescriptionsOfUnexpectedItems) {
  // In the first row n is 2^63 - 1, so -1 - n is the smallest signed 64-bit value. In the second
  // the all-ones n is -1 when taken as signed, and -1 - (-1) gives 0.
  const std::pair<const char*, const char*> cases[] = {
      {"3b 7fffffffffffffff", "integer `-9223372036854775808`"},
      {"3b ffffffffffffffff", "integer `0`"},  // -1 - n computed in signed 64 bits
      {"fb 3ff0000000000000", "floating point `1.0`"},
      {"f4", "boolean `false`"}, {"f6", "null"}, {"f7", "undefined"}, {"f0", "simple"},
      {"ff", "break"}, {"40", "bytes"}, {"7f ff", "string"}, {"80", "sequence"}, {"a0", "map"}};
  for (auto [input, description] : cases) {
    auto bytes = hex(input);
    CborReader r(bytes);
    // Only the first head is read, so a lone break can be described although it is no value, and a
    // container is named without looking at its contents.
    EXPECT_EQ(describe_item(r.read_head().value()), description) << input;
  }
}

TEST(Cbor, StringsChunksAndUtf8) {
  // The expected error is compared whole, including its offset, and not just by kind. Rows that
  // succeed leave it empty.
  struct Case {
    const char* input;
    const char* text;  // nullptr: fails
    RecordError error;
  };
  // The offset in a malformed error is that of the head at fault, not of the bad byte. In 7f 62
  // 6869 41 21 ff the byte chunk's head stands at 4. Each chunk must be valid UTF-8 alone, so a
  // character split over two chunks fails at the first chunk's head, offset 1.
  const Case cases[] = {
      {"7f 62 6869 61 21 ff", "hi!", {}},
      {"7f ff", "", {}},
      {"c0 c1 63 616263", "abc", {}},  // tags skipped
      {"7f 62 6869 41 21 ff", nullptr, RecordError::malformed(4)},  // bytes chunk in a text
      {"7f 7f ff ff", nullptr, RecordError::malformed(1)},          // nested indefinite chunk
      {"7f 61 c3 61 bc ff", nullptr, RecordError::malformed(1)},    // UTF-8 split over chunks
      {"62 c3 28", nullptr, RecordError::malformed(0)},
      {"63 eda080", nullptr, RecordError::malformed(0)},  // a surrogate
      {"62 c0 80", nullptr, RecordError::malformed(0)},   // overlong
      {"64 616263", nullptr, RecordError::input_ended()},
      {"7f 61 61", nullptr, RecordError::input_ended()},
      {"", nullptr, RecordError::input_ended()},
      {"1c", nullptr, RecordError::malformed(0)},  // reserved additional information
      {"5f 41 61 ff", nullptr, RecordError::invalid_type("bytes", "string")},
  };
  for (const auto& c : cases) {
    auto bytes = hex(c.input);
    CborReader r(bytes);
    auto v = r.read_text();
    // Only nullptr means failure; the empty string expected for 7f ff is a non-null pointer and
    // counts as success.
    if (c.text) {
      ASSERT_TRUE(v.has_value()) << c.input << ": " << v.error().to_string();
      EXPECT_EQ(*v, c.text);
    } else {
      ASSERT_FALSE(v.has_value()) << c.input;
      EXPECT_EQ(v.error(), c.error) << c.input << ": " << v.error().to_string();
    }
  }
}

// The ASCII runs are checked sixteen bytes at a time: a sequence placed at every position of
// a long run, across the block edges, is judged as it would be alone.
TEST(Cbor, Utf8CheckAtEveryPositionOfLongAsciiRuns) {
  const std::pair<std::string_view, bool> sequences[] = {
      {"\xff", false},         {"\xc3\xa9", true},         {"\xed\xa0\x80", false},
      {"\xf0\x9f\x98\x80", true}, {"\xc0\x80", false},        {"\x80", false},
  };
  for (const auto& [sequence, valid] : sequences) {
    // The padding makes 48 ASCII bytes in all, so the sequence passes over several sixteen-byte
    // edges. The four-byte one straddles the first edge when it starts at 13, 14 or 15.
    for (std::size_t at = 0; at <= 48; ++at) {
      std::string text(at, 'a');
      text += sequence;
      text += std::string(48 - at, 'b');
      EXPECT_EQ(valid_utf8(text), valid) << at;
    }
    // Cut short at the end of a long run.
    std::string cut(40, 'a');
    // Dropping the last byte leaves an unfinished character at the very end of the text. For a
    // one-byte sequence nothing is left but valid ASCII, hence the size check below.
    cut += sequence.substr(0, sequence.size() - 1);
    if (sequence.size() > 1) EXPECT_FALSE(valid_utf8(cut));
  }
  EXPECT_TRUE(valid_utf8(std::string(4096, 'x')));
}

// Short texts, such as map keys, are stepped over eight ASCII bytes at a time: a sequence
// with up to a dozen ASCII bytes on either side is judged as it would be alone.
TEST(Cbor, Utf8CheckInShortTexts) {
  // The last entry is a three-byte character without its final byte. It must fail both at the end
  // of the text and when an ASCII byte follows where a continuation byte is due.
  const std::pair<std::string_view, bool> sequences[] = {
      {"\xff", false},         {"\xc3\xa9", true},         {"\xed\xa0\x80", false},
      {"\xf0\x9f\x98\x80", true}, {"\xc0\x80", false},        {"\x80", false},
      {"\xe2\x82", false},
  };
  for (const auto& [sequence, valid] : sequences) {
    // Twelve bytes on either side are more than one eight-byte step, so the sequence is met
    // before, across and after a step's edge, with both short and longer remainders behind it.
    for (std::size_t before = 0; before <= 12; ++before) {
      for (std::size_t after = 0; after <= 12; ++after) {
        const std::string text = std::string(before, 'a') + std::string(sequence) + std::string(after, 'b');
        EXPECT_EQ(valid_utf8(text), valid) << before << " " << after;
      }
    }
  }
  // Plain ASCII from the empty text up to 17 bytes covers 8 and 16 and the lengths next to them,
  // where the tail handling changes.
  for (std::size_t n = 0; n <= 17; ++n) EXPECT_TRUE(valid_utf8(std::string(n, 'k'))) << n;
}

TEST(Cbor, ByteDataInBothForms) {
  // The same data may come as a byte string, in chunks, or as an array with one integer per byte,
  // of definite or indefinite length. Tags before an element are skipped, so 9f 01 c1 18ff ff
  // gives 1 and 255.
  const std::pair<const char*, std::vector<std::uint8_t>> ok[] = {
      {"43 010203", {1, 2, 3}},
      {"5f 41 01 42 0203 ff", {1, 2, 3}},
      {"83 01 02 18c8", {1, 2, 200}},
      {"9f 01 c1 18ff ff", {1, 255}},
      {"80", {}},
  };
  for (const auto& [input, expected] : ok) {
    auto bytes = hex(input);
    CborReader r(bytes);
    EXPECT_EQ(r.read_byte_data().value(), expected) << input;
  }
  // Array elements are read as eight-bit unsigned integers, so 256 and -1 are refused with the
  // integer reader's messages; a text string is not taken as byte data.
  const std::pair<const char*, const char*> bad[] = {
      {"81 190100", "invalid value: integer `256`, expected u8"},
      {"81 20", "unexpected negative integer"},
      {"61 61", "invalid type: string, expected byte buffer"},
  };
  for (auto [input, message] : bad) {
    auto bytes = hex(input);
    CborReader r(bytes);
    EXPECT_EQ(r.read_byte_data().error().message, message) << input;
  }
  // The custody writer's form: one item per byte, two bytes from 24 up.
  CborWriter w;
  // The head 85 announces five items. 0 and 23 take one byte each, while 24, 200 and 255 become 18
  // 18, 18 c8 and 18 ff.
  std::vector<std::uint8_t> data = {0, 23, 24, 200, 255};
  w.byte_array(data);
  EXPECT_EQ(to_hex(w.buffer()), "8500171818" "18c8" "18ff");
}

// A huge declared count reserves no more than the input can hold.
TEST(Cbor, DeclaredLengthsAreNotTrusted) {
  // Each head declares 2^56 - 1 elements or bytes, but a single byte follows. Reserving by the
  // declared number would fail on memory before the expected error could be returned.
  for (const char* input : {"9b 00ffffffffffffff 01", "5b 00ffffffffffffff 01",
                            "7b 00ffffffffffffff 61"}) {
    auto bytes = hex(input);
    CborReader r(bytes);
    auto v = r.read_byte_data();
    // read_byte_data refuses a text string by its type, so for the 7b input its result is replaced
    // by the error from read_text.
    if (bytes[0] == 0x7b) v = std::unexpected(r.read_text().error());
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().kind, RecordError::Kind::InputEnded) << input;
  }
}

TEST(Cbor, SkipKnowsNestingAndBreaks) {
  // Puts depth one-item array heads, 81, around the integer 0, so the number of bytes before the
  // last one is the nesting depth.
  auto nested = [](std::size_t depth) {
    std::vector<std::uint8_t> bytes(depth, 0x81);
    bytes.push_back(0x00);
    return bytes;
  };
  // 256 levels is the deepest that is accepted and 257 the first that fails, so a change to the
  // limit shows up on one side or the other.
  auto shallow_bytes = nested(256);
  CborReader ok(shallow_bytes);
  EXPECT_TRUE(ok.skip_value().has_value());
  auto deep_bytes = nested(257);
  CborReader deep(deep_bytes);
  EXPECT_EQ(deep.skip_value().error(), RecordError::nesting_too_deep());
  // Tags inside skipped values take a level too.
  std::vector<std::uint8_t> tags(257, 0xC1);
  tags.push_back(0x00);
  CborReader tagged(tags);
  EXPECT_EQ(tagged.skip_value().error(), RecordError::nesting_too_deep());

  // A break is meaningful only as the end of an indefinite item, so one standing where a value is
  // due is a type error, not a syntax error.
  auto stray_bytes = hex("ff");
  CborReader stray(stray_bytes);
  EXPECT_EQ(stray.skip_value().error().message, "invalid type: break, expected non-break");
  // 1f combines the integer type with the marker for indefinite length, which integers do not
  // have, so the head itself is malformed.
  auto bad_int_bytes = hex("1f");
  CborReader bad_int(bad_int_bytes);
  EXPECT_EQ(bad_int.skip_value().error(), RecordError::malformed(0));
}

// Pins the exact texts, since other tests compare to_string() output. A semantic error shows its
// offset as Some(12), or None when it has none; a syntax error shows just its offset.
TEST(Cbor, RecordErrorTexts) {
  EXPECT_EQ(RecordError::missing_field("code").to_string(),
            "Semantic(None, \"missing field `code`\")");
  EXPECT_EQ(RecordError::semantic("expected bool", 12).to_string(),
            "Semantic(Some(12), \"expected bool\")");
  // The message is escaped when it is put between quotes: each quote and backslash inside it gets
  // a backslash in front, so "a\b" comes out as \"a\\b\".
  EXPECT_EQ(RecordError::invalid_type("string \"a\\b\"", "enum").to_string(),
            "Semantic(None, \"invalid type: string \\\"a\\\\b\\\", expected enum\")");
  EXPECT_EQ(RecordError::malformed(7).to_string(), "Syntax(7)");
  EXPECT_EQ(RecordError::input_ended().to_string(), "Io(failed to fill whole buffer)");
  EXPECT_EQ(RecordError::nesting_too_deep().to_string(), "RecursionLimitExceeded");
}

}  // namespace
}  // namespace zinq::protocol
