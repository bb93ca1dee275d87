/*
 * Checks the JSON form of a commit record in both directions: the exact bytes the writer gives,
 * and what the reader takes or refuses. Most tests start from one small record, vary a field or
 * splice text into its JSON, then compare the parsed record or the error text with a table.
 * Expected values also come from outside the code under test: Python's json module, jq and
 * std::from_chars. Error texts are compared without their position unless a case spells it out, so
 * a change to the reader's wording or to the order of its checks shows up here.
 */
#include <zinq/storage/commit_record.hpp>

#include <gtest/gtest.h>

#include <cctype>
#include <charconv>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "commit_digits.hpp"
#include "crypto_oracle.hpp"

namespace zinq::storage {
namespace {

using blockstore::Bytes;
using blockstore::Cid;

// The bytes count up from n and wrap at 256, so cid_n(0x10) is 10 11 12 up to 2f. Different n give
// different ids, which lets a comparison show two fields that were swapped.
Cid cid_n(std::uint8_t n) {
  Cid cid;
  for (std::size_t i = 0; i < Cid::kSize; ++i) cid.bytes[i] = static_cast<std::uint8_t>(n + i);
  return cid;
}

// Both conversions go byte for byte with no check of the encoding and keep zero bytes, so tests
// can build malformed UTF-8 and hand it to the reader unchanged.
std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }
Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Fields not set here keep their defaults: the optional ids, author and signature are absent,
// changed_blocks is empty and depth is 0. The exact text in the next test depends on that.
Commit minimal() {
  Commit commit;
  commit.root.page_table = cid_n(0x10);
  commit.root.dictionary = cid_n(0x20);
  commit.timestamp = "42s";
  commit.message = "SPARQL INSERT DATA";
  return commit;
}

// Pins the whole text, not just its meaning: absent fields are written as null instead of being
// left out, and keys come in a fixed order. Records are stored by content, so one moved key or
// added space would give the same commit another id.
TEST(CommitRecordTest, MinimalCommitIsTheDocumentedText) {
  const std::string p = blockstore::cid_hex(cid_n(0x10));
  const std::string d = blockstore::cid_hex(cid_n(0x20));
  EXPECT_EQ(
      text_of(write_commit_json(minimal()).value()),
      R"({"parent":null,"merge_parent":null,"root":{"page_table":")" + p + R"(","dictionary":")" +
          d +
          R"(","predicate_index":null,"object_index":null,"graph_manifest":null,"po_index":null},"timestamp":"42s","author_did":null,"message":"SPARQL INSERT DATA","delta":null,"changed_blocks":[],"signature":null,"depth":0})");
}

// A python3 json.dumps of what json.loads makes of our bytes gives our bytes back: key order,
// separators, escapes and number forms are those of the compact canonical writer.
TEST(CommitRecordTest, WriterAgreesWithPythonJsonDumps) {
  ZINQ_REQUIRE_PROGRAM("/usr/bin/python3");
  std::vector<Commit> commits;
  commits.push_back(minimal());
  // Sets each optional field, with a different id in each, so that a writer or reader that mixes
  // two fields up cannot pass the round trip.
  Commit full = minimal();
  full.parent = cid_n(1);
  full.merge_parent = cid_n(2);
  full.root.predicate_index = cid_n(3);
  full.root.object_index = cid_n(4);
  full.root.graph_manifest = cid_n(5);
  full.root.po_index = cid_n(6);
  full.author_did = "did:key:z6Mk/\xc3\xa9";
  full.message = std::string(
                     "line\nbreak \"quoted\" back\\slash \t\r\b\f \x01\x1f\x7f caf\xc3\xa9 / "
                     "\xe2\x80\xa8 \xf0\x9f\x98\x80") +
                 std::string(1, '\0');
  full.delta = cid_n(7);
  // Covers both shapes of a pair: a null first element, and two ids.
  full.changed_blocks = {{std::nullopt, cid_n(8)}, {cid_n(9), cid_n(10)}};
  full.signature = CommitSignature{{0, 1, 255}};
  // The largest 64-bit value. Python integers have no size limit, so it survives the round trip
  // there, while a detour through a double would round it.
  full.depth = 18446744073709551615ULL;
  commits.push_back(full);
  // A signature that is present but holds no bytes differs from no signature: it must be written
  // as an object with an empty list, not as null, and must read back the same way.
  Commit empty_signature = minimal();
  empty_signature.signature = CommitSignature{};
  empty_signature.message = "";
  commits.push_back(empty_signature);

  // The seed is fixed, so a failure comes back on the next run. Bytes 1 to 127 stay valid UTF-8
  // yet include quotes, backslashes and control characters, and i % 4 gives lists of zero to three
  // changed blocks.
  std::mt19937 rng(5);
  for (int i = 0; i < 20; ++i) {
    Commit c = minimal();
    std::uniform_int_distribution<int> byte(1, 127);
    c.message.clear();
    for (int j = 0; j < 40; ++j) c.message.push_back(static_cast<char>(byte(rng)));
    c.depth = rng();
    for (int j = 0; j < i % 4; ++j) c.changed_blocks.push_back({std::nullopt, cid_n(j)});
    commits.push_back(c);
  }

  // One run of the interpreter: one record per line (the writer escapes every line break).
  std::string lines;
  // Holds the bytes of the preceding record and is empty in the first round. The long full record
  // is followed by a shorter one, so leftover bytes past the new end would be noticed.
  Bytes previous;
  for (const Commit& commit : commits) {
    const Bytes written = write_commit_json(commit).value();
    EXPECT_EQ(read_commit_json(written).value(), commit);
    // Written into the memory of the record before, whatever it held: the same bytes.
    EXPECT_EQ(write_commit_json(commit, previous).value(), written);
    previous = written;
    lines += text_of(written) + "\n";
  }
  zinq::testing::TempFile file;
  file.write(bytes_of(lines));
  // The script splits on the line feed alone, because Python's splitlines would also break at the
  // U+2028 in the full record; [:-1] drops the empty piece after the last line feed.
  // ensure_ascii=False keeps non-ASCII text as it is, and writing encoded bytes to the buffer
  // keeps the locale out of the result.
  const auto python = zinq::testing::run_python(
      "import json, sys\n"
      "for line in open(sys.argv[1], 'rb').read().decode('utf-8').split('\\n')[:-1]:\n"
      "    out = json.dumps(json.loads(line), separators=(',', ':'), ensure_ascii=False)\n"
      "    sys.stdout.buffer.write(out.encode('utf-8') + b'\\n')\n",
      {file.path()});
  ASSERT_TRUE(python.has_value());
  EXPECT_EQ(*python, lines);
}

// The reader's text without its " at line L column C" ending, which must be there.
std::string reason_of(const CommitReadError& error) {
  const std::string& text = error.to_string();
  const auto at = text.rfind(" at line ");
  // The leading "?" makes the result differ from the expected text, so an error without a position
  // fails the comparison instead of slipping through.
  if (at == std::string::npos || text.find(" column ", at) == std::string::npos) return "?" + text;
  return text.substr(0, at);
}

TEST(CommitRecordTest, ReaderRules) {
  const std::string p = blockstore::cid_hex(cid_n(0x10));
  // Only page_table is given here, so the cases that read also show that the other root fields may
  // be left out.
  const std::string root = R"({"page_table":")" + p + R"("})";
  // The text passed in goes before the closing brace and must bring its own leading comma. With an
  // empty text the record is well formed but has no message.
  auto record = [&root](std::string_view rest) {
    return R"({"root":)" + root + R"(,"timestamp":"1s","changed_blocks":[])" + std::string(rest) +
           "}";
  };
  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
  std::string upper = p;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Limits are taken just past the edge: 256 for a byte, -1 for an unsigned depth, 63 and 65
  // digits for an id. The case with "g" keeps 64 characters, so the length is right and the digit
  // itself is what gets refused. An unknown key is skipped with its nested value, and a bare array
  // counts as the array form of a record, here with none of its elements.
  const Case cases[] = {
      {record(R"(,"message":"m")"), ""},
      {record(R"(,"message":"m","note":{"x":[1,2]},"parent":null,"depth":7)"), ""},
      {record(R"(,"message":"m")") + " \n\t\r ", ""},
      {record(R"(,"message":"m")") + " x", "trailing characters"},
      {R"({"message":"m","root":{"page_table":")" + upper +
           R"("},"timestamp":"1s","changed_blocks":[]})",
       ""},
      {record(R"(,"message":"m","signature":{"bytes":[]})"), ""},
      {record(""), "missing field `message`"},
      {R"({"message":"m","root":{},"timestamp":"1s","changed_blocks":[]})",
       "missing field `page_table`"},
      {record(R"(,"message":"m","message":"n")"), "duplicate field `message`"},
      {record(R"(,"message":"m","signature":{"bytes":[1,2,256]})"),
       "invalid value: integer `256`, expected u8"},
      {record(R"(,"message":"m","parent":")" + p.substr(1) + "\""),
       "expected 64 hex characters, got 63"},
      {record(R"(,"message":"m","parent":")" + p + "0\""), "expected 64 hex characters, got 65"},
      {record(R"(,"message":"m","parent":"g)" + p.substr(1) + "\""), "invalid hex digit: 'g'"},
      {record(R"(,"message":"m","depth":-1)"), "invalid value: integer `-1`, expected u64"},
      {record(R"(,"message":"m","depth":1.5)"), "invalid type: floating point `1.5`, expected u64"},
      {record(R"(,"message":7)"), "invalid type: integer `7`, expected a string"},
      {"[]", "invalid length 0, expected struct Commit with 10 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_commit_json(bytes_of(c.text));
    if (c.error.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().to_string();
      EXPECT_EQ(read->root.page_table, cid_n(0x10));
      EXPECT_EQ(read->root.graph_manifest, std::nullopt);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(reason_of(read.error()), c.error);
    }
  }
  // A record without depth reads as depth 0, and an empty signature list reads as a signature that
  // is present, not as an absent one.
  EXPECT_EQ(read_commit_json(bytes_of(record(R"(,"message":"m")"))).value().depth, 0u);
  EXPECT_EQ(read_commit_json(bytes_of(record(R"(,"message":"m","signature":{"bytes":[]})")))
                .value()
                .signature,
            CommitSignature{});
}

// The reader's fast read of 64 plain digits, on its own (the record-level test below cannot
// tell it from the general path): every byte value at every place of an id, in both cases.
// std::from_chars in base 16, pair by pair, says whether all 64 are digits and what they are.
TEST(CommitRecordTest, PlainDigitsTakeEveryByteAsFromCharsDoes) {
  // This id runs from A7 to C6, so letters stand in high and low digits. The other base, 10 to 2f,
  // has letters only in low digits, and those are lower case.
  std::string upper = blockstore::cid_hex(cid_n(0xA7));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& base : {blockstore::cid_hex(cid_n(0x10)), upper}) {
    for (std::size_t place = 0; place < base.size(); ++place) {
      for (int b = 0; b < 256; ++b) {
        std::string digits = base;
        digits[place] = static_cast<char>(b);
        Cid want;
        bool all = true;
        for (std::size_t i = 0; i < Cid::kSize; ++i) {
          const char* pair = digits.data() + 2 * i;
          const auto [end, ec] = std::from_chars(pair, pair + 2, want.bytes[i], 16);
          // Success alone is not enough: for "1g" from_chars returns 1 without an error but stops
          // after one character. Checking the end pointer demands that both characters were
          // digits.
          all = all && ec == std::errc{} && end == pair + 2;
        }
        Cid got;
        // The call passes a pointer and no length, so the caller must supply all 64 characters.
        const bool read =
            detail::plain_digits(reinterpret_cast<const std::uint8_t*>(digits.data()), got);
        ASSERT_EQ(read, all) << "byte " << b << " at " << place << " of " << base;
        // The id is compared only after a successful read; what a refused read leaves in it is not
        // checked.
        if (all) EXPECT_EQ(got, want) << "byte " << b << " at " << place << " of " << base;
      }
    }
  }
}

// Each of the 64 digits of an id, in the root and in a changed block, replaced by every byte
// value in turn: a digit of either case reads as its value (std::from_chars in base 16 says
// which bytes are digits and what they are worth); any other byte fails the record.
TEST(CommitRecordTest, EveryByteInEveryDigitOfAnId) {
  const std::string p = blockstore::cid_hex(cid_n(0x10));
  const auto record = [](const std::string& root, const std::string& changed) {
    return R"({"root":{"page_table":")" + root +
           R"("},"timestamp":"1s","message":"m","changed_blocks":[[null,")" + changed + R"("]]})";
  };
  for (std::size_t place = 0; place < p.size(); ++place) {
    for (int b = 0; b < 256; ++b) {
      const char byte = static_cast<char>(b);
      std::string id = p;
      id[place] = byte;
      unsigned value = 0;
      const auto [end, ec] = std::from_chars(&byte, &byte + 1, value, 16);
      const bool digit = ec == std::errc{} && end == &byte + 1;
      Cid want = cid_n(0x10);
      // Even places are the high half of a byte, odd places the low half. With 'f' at place 2,
      // byte 1 goes from 0x11 to 0xF1; at place 3 it becomes 0x1F.
      const std::size_t shift = place % 2 == 0 ? 4 : 0;
      want.bytes[place / 2] = static_cast<std::uint8_t>(
          (want.bytes[place / 2] & ~(0xF << shift)) | value << shift);
      // The altered id goes into one position while the other keeps the good id, so a refusal can
      // only come from the position under test.
      for (const bool in_root : {true, false}) {
        const auto read = read_commit_json(
            bytes_of(in_root ? record(id, p) : record(p, id)));
        // Only the refusal is checked, not its reason: a quote ends the string early and a
        // backslash starts an escape, so such bytes fail differently from a plain wrong digit.
        if (!digit) {
          ASSERT_FALSE(read.has_value()) << "byte " << b << " at " << place;
          continue;
        }
        ASSERT_TRUE(read.has_value()) << "byte " << b << " at " << place << ": "
                                      << read.error().to_string();
        EXPECT_EQ(in_root ? read->root.page_table : read->changed_blocks.at(0).second, want)
            << "byte " << b << " at " << place;
      }
    }
  }
}

// The changed-blocks list is the bulk of a large record: every shape of pair, and the first
// fault in the order of the text.
TEST(CommitRecordTest, ChangedBlocksRules) {
  const std::string p = blockstore::cid_hex(cid_n(0x10));
  const std::string q = blockstore::cid_hex(cid_n(0x40));
  const std::string root = R"({"page_table":")" + p + R"("})";
  // The default rest supplies the message. Passing an empty rest leaves it out, which lets a case
  // set a fault in the list against a missing field.
  auto record = [&root](std::string_view blocks, std::string_view rest = R"(,"message":"m")") {
    return R"({"root":)" + root + R"(,"timestamp":"1s","changed_blocks":)" + std::string(blocks) +
           std::string(rest) + "}";
  };
  const std::string pair = "[\"" + p + "\",\"" + q + "\"]";
  const std::string half = "[null,\"" + q + "\"]";
  constexpr std::string_view kPair = ", expected a tuple of size 2";
  constexpr std::string_view kCid = ", expected a CID as 64 hexadecimal digits";
  auto pair_type = [&](std::string_view what) { return "invalid type: " + std::string(what) + std::string(kPair); };
  auto cid_type = [&](std::string_view what) { return "invalid type: " + std::string(what) + std::string(kCid); };
  struct Case {
    std::string text;
    std::string error;  // empty: read
    std::vector<ChangedBlock> blocks = {};
  };
  // Where a text holds two faults, the earlier one must be reported: [[null,1],[2]] names integer
  // 1, and [[2],[null,1]] names integer 2. A missing field is known only at the closing brace, so
  // a bad pair before it wins. The changed_blocks key nested inside "note" belongs to a skipped
  // value and must neither fill the list nor count as a duplicate.
  const Case cases[] = {
      {record("[]"), ""},
      {record("[" + half + "," + pair + "," + half + "]"),
       "",
       {{std::nullopt, cid_n(0x40)}, {cid_n(0x10), cid_n(0x40)}, {std::nullopt, cid_n(0x40)}}},
      {record(" [ " + half + " ] "), "", {{std::nullopt, cid_n(0x40)}}},
      {R"({"note":{"changed_blocks":5},"changed_blocks":[)" + half + R"(],"root":)" + root +
           R"(,"timestamp":"1s","message":"m"})",
       "",
       {{std::nullopt, cid_n(0x40)}}},
      {record("{}"), "invalid type: map, expected a sequence"},
      {record("null"), "invalid type: null, expected a sequence"},
      {record("\"" + p + "\""), "invalid type: string \"" + p + "\", expected a sequence"},
      {record("[1]"), pair_type("integer `1`")},
      {record("[" + half + ",{\"a\":[1]}]"), pair_type("map")},
      {record("[[null]]"), "invalid length 1" + std::string(kPair)},
      {record("[[]]"), "invalid length 0" + std::string(kPair)},
      {record("[[null,\"" + q + "\",null]]"), "trailing characters"},
      {record("[[1,\"" + q + "\"]]"), cid_type("integer `1`")},
      {record("[[[],\"" + q + "\"]]"), cid_type("sequence")},
      {record("[[{\"x\":[[]]},\"" + q + "\"]]"), cid_type("map")},
      {record("[[null,null]]"), cid_type("null")},
      {record("[[null,[\"" + q + "\"]]]"), cid_type("sequence")},
      {record("[[\"" + q.substr(1) + "\",\"" + q + "\"]]"), "expected 64 hex characters, got 63"},
      {record("[[null,\"" + q + "0\"]]"), "expected 64 hex characters, got 65"},
      {record("[[null,\"g" + q.substr(1) + "\"]]"), "invalid hex digit: 'g'"},
      {record("[[\"" + p + "\",1]]"), cid_type("integer `1`")},
      {record("[[null,1],[2]]"), cid_type("integer `1`")},
      {record("[[2],[null,1]]"), cid_type("integer `2`")},
      // The rest of the record: faults in the order of the text.
      {record("[1]", ""), pair_type("integer `1`")},
      {record("[" + half + "]", ""), "missing field `message`"},
      {record("[" + half + "]", R"(,"message":"m","parent":5)"), cid_type("integer `5`")},
      {R"({"root":)" + root + R"(,"timestamp":"1s","message":"m"})",
       "missing field `changed_blocks`"},
      {record("[]", R"(,"message":"m","changed_blocks":[])"), "duplicate field `changed_blocks`"},
      {record("[" + half + "," + half, ""), "expected `,` or `]`"},
      {record("[" + half + "]") + "]", "trailing characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_commit_json(bytes_of(c.text));
    if (c.error.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().to_string();
      EXPECT_EQ(read->changed_blocks, c.blocks);
      EXPECT_EQ(read->message, "m");
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(reason_of(read.error()), c.error);
    }
  }
}

// The decoder's rules case by case, each against a full record written by the writer: the
// fields as read, or the reader's text with where it stopped.
TEST(CommitRecordTest, DecoderEdgeCases) {
  Commit full = minimal();
  full.parent = cid_n(1);
  full.changed_blocks = {{std::nullopt, cid_n(8)}};
  const std::string text = text_of(write_commit_json(full).value());
  const std::string p = blockstore::cid_hex(cid_n(1));
  const std::string pt = blockstore::cid_hex(cid_n(0x10));
  const std::string d = blockstore::cid_hex(cid_n(0x20));
  const std::string b = blockstore::cid_hex(cid_n(8));
  std::string upper = p;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string root = R"({"page_table":")" + pt + R"(","dictionary":")" + d + R"("})";
  // The array form: the ten fields in order.
  const std::string nine = R"([")" + p + R"(",null,)" + root +
                           R"(,"42s",null,"SPARQL INSERT DATA",null,[[null,")" + b + R"("]],null)";
  auto without = [&](std::string_view key) {
    // Drops `"key":value,` from the writer's text (the values dropped here hold no comma).
    std::string out = text;
    const auto at = out.find("\"" + std::string(key) + "\":");
    // For depth, the last key, there is no comma to find: end is npos, the count is huge and erase
    // stops at the end of the text. That removes the closing brace and leaves a trailing comma,
    // which is why the "no depth" case cuts one character and adds "}" again.
    auto end = out.find(',', at);
    out.erase(at, end - at + 1);
    return out;
  };
  // Replaces only the digits, so the surrounding quotes stay and the replacement may be of a
  // different length.
  auto with_parent = [&](std::string_view parent) {
    std::string out = text;
    out.replace(out.find(p), p.size(), parent);
    return out;
  };
  // The record's own object is the first level, so 126 brackets make 127 levels, which still
  // reads, and 127 brackets make 128, which is refused.
  auto nested = [&](int levels) {
    return text.substr(0, text.size() - 1) + R"(,"x":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}";
  };
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: reads as `full` with `depth` 0
  };
  // Depth is the one element the array form may leave out: nine elements read, eight do not.
  // Column 348 is the closing bracket, the last byte of that text. The case with signature byte
  // 256 first removes the existing signature and then inserts its own after the opening brace,
  // since a second key would be reported as a duplicate instead.
  const Case cases[] = {
      {"writer's text", text, ""},
      {"no depth", without("depth").substr(0, without("depth").size() - 1) + "}", ""},
      {"unknown key", text.substr(0, text.size() - 1) + R"(,"later":{"a":[1,{"b":null}]}})", ""},
      {"upper-case cid", with_parent(upper), ""},
      {"nine elements", nine + "]", ""},
      {"ten elements", nine + ",0]", ""},
      {"eight elements",
       nine.substr(0, nine.rfind(',')) + "]",
       "invalid length 8, expected struct Commit with 10 elements at line 1 column 348"},
      {"eleven elements", nine + ",0,1]", "trailing characters"},
      {"no message", without("message"), "missing field `message`"},
      {"63 digits", with_parent(p.substr(1)), "expected 64 hex characters, got 63"},
      {"duplicate key", text.substr(0, text.size() - 1) + R"(,"depth":1})",
       "duplicate field `depth`"},
      {"line feed after", text + "\n", ""},
      {"byte after", text + "\nx", "trailing characters at line 2 column 1"},
      {"127 levels", nested(126), ""},
      {"128 levels", nested(127), "recursion limit exceeded"},
      {"signature byte 256", without("signature").replace(1, 0, R"("signature":{"bytes":[1,256]},)"),
       "invalid value: integer `256`, expected u8"},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"a number", "5", "invalid type: integer `5`, expected struct Commit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.text);
    auto read = read_commit_json(bytes_of(c.text));
    if (c.error.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().to_string();
      EXPECT_EQ(*read, full);
    } else {
      ASSERT_FALSE(read.has_value());
      const std::string& got = read.error().to_string();
      // An expected text that names a position is compared whole; the others are compared by
      // reason alone.
      if (c.error.find(" at line ") != std::string::npos) {
        EXPECT_EQ(got, c.error);
      } else {
        EXPECT_EQ(reason_of(read.error()), c.error);
      }
    }
  }

  // Both required fields missing: the first in field order is named.
  const std::string bare = R"({"timestamp":"1s","changed_blocks":[]})";
  EXPECT_EQ(reason_of(read_commit_json(bytes_of(bare)).error()), "missing field `root`");

  // The signature's own forms.
  auto signature_of = [&](std::string_view value) {
    // Puts the given JSON in place of the null signature, so the rest of the record stays valid
    // and the outcome depends on that value.
    std::string out = text;
    const std::string key = R"("signature":null)";
    out.replace(out.find(key), key.size(), "\"signature\":" + std::string(value));
    return read_commit_json(bytes_of(out));
  };
  EXPECT_EQ(signature_of(R"({"bytes":[1,2,3]})").value().signature, (CommitSignature{{1, 2, 3}}));
  // In array form the outer list stands for the signature and its single element is the byte list,
  // hence the double brackets.
  EXPECT_EQ(signature_of(R"([[1,2,3]])").value().signature, (CommitSignature{{1, 2, 3}}));
  EXPECT_EQ(signature_of(R"({"x":1,"bytes":[]})").value().signature, CommitSignature{});
  EXPECT_EQ(reason_of(signature_of("[]").error()),
            "invalid length 0, expected struct CommitSignature with 1 element");
  EXPECT_EQ(reason_of(signature_of("{}").error()), "missing field `bytes`");
  EXPECT_EQ(reason_of(signature_of(R"({"bytes":[],"bytes":[]})").error()),
            "duplicate field `bytes`");
  EXPECT_EQ(reason_of(signature_of("[[1],2]").error()), "trailing characters");

  // Escapes are resolved in texts; a malformed text is refused.
  std::string escaped = text;
  escaped.replace(escaped.find("SPARQL"), 6, R"(S\u0050ARQL\n\ud83d\ude00)");
  EXPECT_EQ(read_commit_json(bytes_of(escaped)).value().message,
            "SPARQL\n\xf0\x9f\x98\x80 INSERT DATA");
  std::string lone = text;
  // A leading surrogate needs a trailing one right after it; here a space follows.
  lone.replace(lone.find("SPARQL"), 6, R"(\ud83d)");
  EXPECT_EQ(reason_of(read_commit_json(bytes_of(lone)).error()),
            "lone leading surrogate in hex escape");
  std::string bad_utf8 = text;
  // 0xc3 opens a two-byte sequence, but 0x28 is not a continuation byte (0x80 to 0xbf).
  bad_utf8.replace(bad_utf8.find("SPARQL"), 6, "\xc3\x28");
  EXPECT_EQ(reason_of(read_commit_json(bytes_of(bad_utf8)).error()), "invalid unicode code point");
}

// Variants of our records made by two outside JSON tools: python3 `json` reorders the keys of
// each object, drops the optional ones that are null and adds an unknown key holding nested
// values; jq turns each record into its array form (nine elements when depth is 0) and pretty
// prints it. Every variant reads back as the record it came from.
TEST(CommitRecordTest, VariantsFromOutsideTools) {
  ZINQ_REQUIRE_PROGRAM("/usr/bin/python3");
  ZINQ_REQUIRE_PROGRAM("jq");
  std::vector<Commit> commits;
  commits.push_back(minimal());
  Commit full = minimal();
  full.parent = cid_n(1);
  full.merge_parent = cid_n(2);
  full.root.po_index = cid_n(6);
  full.author_did = "did:key:z6Mk";
  full.message = "caf\xc3\xa9 \"quoted\"\n";
  full.delta = cid_n(7);
  full.changed_blocks = {{std::nullopt, cid_n(8)}, {cid_n(9), cid_n(10)}};
  full.signature = CommitSignature{{0, 1, 255}};
  // A nonzero depth makes jq emit the tenth element. jq may hold numbers as doubles, so a depth
  // near 2^64 could come back rounded; 12 cannot.
  full.depth = 12;
  commits.push_back(full);
  std::string lines;
  for (const Commit& commit : commits) lines += text_of(write_commit_json(commit).value()) + "\n";
  zinq::testing::TempFile file;
  file.write(bytes_of(lines));

  const auto python = zinq::testing::run_python(
      "import json, sys\n"
      "for line in open(sys.argv[1], encoding='utf-8').read().split('\\n')[:-1]:\n"
      "    r = json.loads(line)\n"
      "    out = {'zzz': {'deep': [[{'k': None}], 1.5, True]}}\n"
      "    for k in sorted(r, reverse=True):\n"
      "        if r[k] is not None or k in ('depth',):\n"
      "            out[k] = dict(reversed(list(r[k].items()))) if isinstance(r[k], dict) else r[k]\n"
      "    print(json.dumps(out))\n",
      {file.path()});
  ASSERT_TRUE(python.has_value());
  const auto jq = zinq::testing::run_command(
      "jq -c '[.parent,.merge_parent,.root,.timestamp,.author_did,.message,.delta,"
      ".changed_blocks,.signature] + (if .depth == 0 then [] else [.depth] end)' '" +
      file.path() + "'");
  ASSERT_TRUE(jq.has_value());

  for (const std::string* variants : {&*python, &*jq}) {
    std::size_t i = 0;
    std::size_t start = 0;
    // Walks the output line by line: start moves past the line feed just found before the next
    // search, and i tracks the record the line came from. A last line without a line feed would
    // not be visited.
    for (auto end = variants->find('\n'); end != std::string::npos;
         start = end + 1, end = variants->find('\n', start), ++i) {
      const std::string line = variants->substr(start, end - start);
      SCOPED_TRACE(line);
      // Guards the index into commits against a tool that prints more lines than it was given.
      ASSERT_LT(i, commits.size());
      auto read = read_commit_json(bytes_of(line));
      ASSERT_TRUE(read.has_value()) << read.error().to_string();
      EXPECT_EQ(*read, commits[i]);
    }
    // Too few lines would otherwise pass unnoticed, because the loop would simply end early.
    EXPECT_EQ(i, commits.size());
  }
  // jq's pretty printing spreads a record over many lines.
  const auto pretty = zinq::testing::run_command("jq '.' '" + file.path() + "'");
  ASSERT_TRUE(pretty.has_value());
  // Only the outermost closing brace stands at the start of a line, so this finds the end of the
  // first record; + 2 keeps the line feed and the brace.
  const std::string first = pretty->substr(0, pretty->find("\n}\n") + 2);
  EXPECT_EQ(read_commit_json(bytes_of(first)).value(), commits[0]);
  std::string broken = first;
  // The stray x lands where the next key should start, after valid lines, so the object is already
  // partly read when the fault is met.
  broken.insert(broken.find("\"timestamp\""), "x");
  const auto refused = read_commit_json(bytes_of(broken));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string().rfind("key must be a string at line ", 0), 0u)
      << refused.error().to_string();
}

// A text is passed over in runs of plain bytes: a byte that needs a look of its own is caught
// at every place of a long text, with the place it stands at, and one that is fine there
// (UTF-8 of two bytes, an escape) reads as it would anywhere.
TEST(CommitRecordTest, EveryPlaceOfALongTextIsLookedAt) {
  // Long enough for the inserted byte to land at each offset of a 32-byte step, with plain text on
  // both sides in most positions.
  const std::string plain = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJ";  // 46 bytes
  const std::string head = R"({"root":{"page_table":")" + blockstore::cid_hex(cid_n(0x10)) +
                           R"("},"timestamp":"1s","changed_blocks":[],"message":")";
  constexpr std::string_view kControl =
      "control character (\\u0000-\\u001F) found while parsing a string";
  struct Case {
    std::string inserted;
    std::string error;    // empty: reads
    std::string message;  // what it reads as, in place of `inserted`
  };
  // Control characters end at 0x1f, so 0x7f is ordinary text. A lone 0x80 is a continuation byte
  // with nothing before it, and 0xff occurs nowhere in UTF-8.
  const Case cases[] = {
      {"\x01", std::string(kControl), ""},
      {"\x1f", std::string(kControl), ""},
      {"\x80", "invalid unicode code point", ""},
      {"\xff", "invalid unicode code point", ""},
      {"\xc3", "invalid unicode code point", ""},  // a lead byte before a plain one
      {"\xc3\xa9", "", "\xc3\xa9"},
      {"\x7f", "", "\x7f"},
      {"\\n", "", "\n"},
      {"\\\"", "", "\""},
  };
  for (const Case& c : cases) {
    // The bound is inclusive: at 46 the insertion stands right before the closing quote, which
    // gives 47 places in all.
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      std::string text = head + plain.substr(0, at) + c.inserted + plain.substr(at) + "\"}";
      SCOPED_TRACE(text);
      const auto read = read_commit_json(bytes_of(text));
      if (c.error.empty()) {
        ASSERT_TRUE(read.has_value()) << read.error().to_string();
        EXPECT_EQ(read->message, plain.substr(0, at) + c.message + plain.substr(at));
        continue;
      }
      ASSERT_FALSE(read.has_value());
      // Columns count from 1, and head.size() + at bytes come before the fault. The head is 138
      // bytes long, so a byte inserted at place 3 is reported at column 142. For 0xc3 this is the
      // column of the lead byte, not of the byte that fails to continue it.
      EXPECT_EQ(read.error().to_string(),
                c.error + " at line 1 column " + std::to_string(head.size() + at + 1));
    }
  }
}

// A single byte after a complete record is enough to fail the load, and the error must carry the
// id passed in, so a bad block can be found in the store.
TEST(CommitRecordTest, LoaderErrorsNameTheCommit) {
  Bytes bytes = write_commit_json(minimal()).value();
  bytes.push_back('x');
  auto read = deserialize_commit(cid_n(0x33), bytes);
  ASSERT_FALSE(read.has_value());
  const std::string prefix = "block store read error: failed to deserialize commit " +
                             blockstore::cid_hex(cid_n(0x33)) + ": ";
  EXPECT_EQ(read.error().to_string().rfind(prefix, 0), 0u) << read.error().to_string();
  // The text must go on after the prefix, so the reader's own reason is not lost in the wrapping.
  EXPECT_GT(read.error().to_string().size(), prefix.size());
}

// JSON text must be UTF-8, so the writer returns an error that names the offending field instead
// of storing bytes the reader would refuse.
TEST(CommitRecordTest, TextThatIsNotUtf8CannotBeWritten) {
  Commit commit = minimal();
  commit.message = "bad \xff byte";
  auto written = write_commit_json(commit);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(
      written.error().to_string().rfind("page error: commit serialization failed: message: ", 0),
      0u);
}

}  // namespace
}  // namespace zinq::storage
