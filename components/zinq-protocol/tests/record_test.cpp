// Records and enumerations declared once: the writer's bytes, the reader's acceptance and
// refusals with their exact messages, and the diagnostic texts.

#include <gtest/gtest.h>

#include "sample_records.hpp"
#include "test_util.hpp"
#include "zinq/protocol/buffered.hpp"
#include "zinq/protocol/cbor_value.hpp"

namespace zinq::protocol::record_test {
namespace {

using namespace sample;
// The sample records, not the real ones of the same names a batch neighbour brings in.
using sample::CriteriaRequest;
using sample::Criterion;
using sample::CustodyOperation;
using sample::CustodyRequest;
using sample::Everything;
using sample::GspOperation;
using sample::Heartbeat;
using sample::StatementError;
using test::concat;
using test::hex;
using test::text_item;
using test::to_hex;

// Tests the record layer from both sides: the bytes that encode writes, and the value or exact
// error text that decode gives for hand-assembled CBOR. Many cases are tables where a null outcome
// means the input must be read and a string is the expected error, which decode_error turns into
// comparable text. A type's wire() declaration drives encode, decode and diagnostic_text alike, so
// small local structs are enough to try one rule at a time. The last three tests take another
// path: read_value_tree buffers an item into a tree, and read_buffered_enum, split_tagged or
// decode_buffered reads from that tree under rules of its own, such as variants by index and
// fields by position.
template <class T>
std::string decode_error(const std::vector<std::uint8_t>& bytes) {
  auto v = decode<T>(bytes);
  // An input that is read by mistake yields a text that matches no expected error, so the
  // comparison fails with a clear message and the absent error is not touched.
  if (v) return "(decoded)";
  // A semantic error is compared by its message without the offset; other kinds use their full
  // text, such as "Syntax(1)".
  return v.error().kind == RecordError::Kind::Semantic ? v.error().message : v.error().to_string();
}

// The head a2 announces two entries. These bytes serve both as the expected output of encode and
// as an input to decode.
const auto kParseError = concat({hex("a2"), text_item("code"), text_item("PARSE_ERROR"),
                                 text_item("message"), text_item("bad")});

TEST(Record, StatementErrorWorkedExample) {
  EXPECT_EQ(encode(StatementError{"PARSE_ERROR", "bad"}), kParseError);
  auto v = decode<StatementError>(kParseError);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, (StatementError{"PARSE_ERROR", "bad"}));

  struct Case {
    std::vector<std::uint8_t> input;
    const char* outcome;  // nullptr: reads as code PARSE_ERROR, message bad
  };
  // Key order, unknown keys, tags and chunked strings do not affect the result: 7f 62 6261 61 64
  // ff joins "ba" and "d" to "bad". With several fields missing, as in a0, the first declared one
  // is named. The a3 case promises three entries but ends after one, hence the Io error. In a1 62
  // c328 the text is not valid UTF-8, and Syntax(1) gives the offset of that string's head, just
  // after the map head.
  const Case cases[] = {
      {concat({hex("a2"), text_item("message"), text_item("bad"), text_item("code"),
               text_item("PARSE_ERROR")}),
       nullptr},
      {concat({hex("a3"), text_item("code"), text_item("PARSE_ERROR"), text_item("message"),
               text_item("bad"), text_item("extra"), hex("01")}),
       nullptr},
      {concat({hex("bf"), hex("44"), hex("636f6465"), text_item("PARSE_ERROR"),
               text_item("message"), hex("7f 62 6261 61 64 ff"), hex("ff")}),
       nullptr},  // indefinite map, byte-string key, chunked text
      {concat({hex("c1 a2"), hex("c2"), text_item("code"), hex("c3"), text_item("PARSE_ERROR"),
               text_item("message"), text_item("bad")}),
       nullptr},  // tags in front of the record, a key and a value
      {concat({hex("a3"), text_item("code"), text_item("PARSE_ERROR"), text_item("code"),
               text_item("x"), text_item("message"), text_item("bad")}),
       "duplicate field `code`"},
      {concat({hex("a1"), text_item("message"), text_item("bad")}), "missing field `code`"},
      {concat({hex("a0")}), "missing field `code`"},
      {concat({hex("82"), text_item("PARSE_ERROR"), text_item("bad")}),
       "invalid type: sequence, expected map"},
      {concat({hex("a2"), text_item("code"), hex("f6"), text_item("message"), text_item("bad")}),
       "invalid type: null, expected string"},
      {concat({hex("a2 01"), text_item("x"), text_item("message"), text_item("bad")}),
       "invalid type: integer `1`, expected str or bytes"},
      {concat({hex("a3"), text_item("code"), text_item("PARSE_ERROR")}),
       "Io(failed to fill whole buffer)"},
      {{}, "Io(failed to fill whole buffer)"},
      {concat({hex("a1 62 c328"), text_item("x")}), "Syntax(1)"},
  };
  for (const auto& c : cases) {
    if (c.outcome) {
      EXPECT_EQ(decode_error<StatementError>(c.input), c.outcome) << to_hex(c.input);
    } else {
      auto r = decode<StatementError>(c.input);
      ASSERT_TRUE(r.has_value()) << to_hex(c.input) << ": " << r.error().to_string();
      EXPECT_EQ(*r, (StatementError{"PARSE_ERROR", "bad"}));
    }
  }
  // Bytes after the record are not examined.
  auto trailing = concat({kParseError, hex("ff ff")});
  // A lone ff is a break code and no item of its own, so reading on past the record would have
  // failed.
  EXPECT_TRUE(decode<StatementError>(trailing).has_value());
}

TEST(Record, NameLengthLimit) {
  // Both heads are followed by a two-byte length, and the limit must hold for keys of either
  // string type.
  for (std::uint8_t major : {0x79, 0x59}) {  // text, bytes
    for (std::size_t length : {std::size_t{4096}, std::size_t{4097}}) {
      // The length is big-endian: 4096 is 10 00 and 4097 is 10 01.
      std::vector<std::uint8_t> input = {0xa3, major, static_cast<std::uint8_t>(length >> 8),
                                         static_cast<std::uint8_t>(length)};
      input.insert(input.end(), length, 'k');
      input.push_back(0x01);
      // Both required fields follow, so the long key is the one thing that can make the record
      // fail.
      auto rest = concat({text_item("code"), text_item("c"), text_item("message"), text_item("m")});
      input.insert(input.end(), rest.begin(), rest.end());
      auto r = decode<StatementError>(input);
      if (length == 4096) {
        EXPECT_TRUE(r.has_value()) << r.error().to_string();  // an unknown key, skipped
      } else {
        // A key beyond 4096 bytes is reported as a type error and not as a length error, with the
        // wording depending on the string type.
        EXPECT_EQ(r.error().message, std::string("invalid type: ") +
                                         (major == 0x79 ? "string" : "bytes") +
                                         ", expected str or bytes");
      }
    }
  }
}

TEST(Record, NestingBudgetCountsTheRecordItself) {
  // The record's map takes one level, so an unknown value may nest 255 arrays.
  for (std::size_t depth : {std::size_t{255}, std::size_t{256}}) {
    auto input = concat({hex("a3"), text_item("code"), text_item("c"), text_item("deep")});
    // Each 81 opens an array of one element, and the 00 pushed afterwards is the innermost value.
    // Together with the record's map, 255 arrays make 256 levels, which is the most that is read;
    // 256 arrays make 257 and are refused.
    input.insert(input.end(), depth, 0x81);
    input.push_back(0x00);
    auto rest = concat({text_item("message"), text_item("m")});
    input.insert(input.end(), rest.begin(), rest.end());
    auto r = decode<StatementError>(input);
    if (depth == 255) {
      EXPECT_TRUE(r.has_value());
    } else {
      EXPECT_EQ(r.error(), RecordError::nesting_too_deep());
    }
  }
}

TEST(Record, PresenceRules) {
  // Builds a WorkspaceHosting map from its two required fields and the extra items. The count is
  // the total number of entries, so a caller adding one key passes 3; it goes into the low bits of
  // the head, which hold counts up to 23.
  auto base = [](std::initializer_list<std::vector<std::uint8_t>> extra, std::uint8_t count) {
    std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(0xa0 | count)};
    auto fixed = concat({text_item("workspace_id"),
                         text_item("urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a47"),
                         text_item("node_id"), text_item(std::string(64, '0'))});
    out.insert(out.end(), fixed.begin(), fixed.end());
    for (const auto& e : extra) out.insert(out.end(), e.begin(), e.end());
    return out;
  };
  // Optional: missing, null and undefined all read as absent; defaulted keeps its default.
  for (const auto& input : {base({}, 2), base({text_item("node_name"), hex("f6")}, 3),
                            base({text_item("node_name"), hex("f7")}, 3)}) {
    auto r = decode<WorkspaceHosting>(input);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_FALSE(r->node_name.has_value());
    EXPECT_FALSE(r->is_loaded);
  }
  // The first node_name is null and reads as absent, yet the second is still a duplicate: what
  // counts is that the key was seen, not that it gave a value.
  EXPECT_EQ(decode_error<WorkspaceHosting>(base(
                {text_item("node_name"), hex("f6"), text_item("node_name"), text_item("x")}, 4)),
            "duplicate field `node_name`");
  // Unknown keys are not tracked, so repeating one is no error.
  EXPECT_TRUE(decode<WorkspaceHosting>(
                  base({text_item("other"), hex("f6"), text_item("other"), hex("f6")}, 4))
                  .has_value());
  // A boolean must be exactly false or true; the error carries the item's offset.
  auto one = base({text_item("is_loaded"), hex("01")}, 3);
  auto r = decode<WorkspaceHosting>(one);
  // The offending 01 is the last byte of the input, so its offset is the size minus one.
  EXPECT_EQ(r.error(), RecordError::semantic("expected bool", one.size() - 1));
  // A defaulted field given null is a type failure, not its default.
  Everything e;
  auto bytes = encode(e);
  // The encoding already holds branch even though it has its default value, so appending the key
  // makes it occur twice.
  auto with_null = concat({hex("b1"), std::vector<std::uint8_t>(bytes.begin() + 1, bytes.end()),
                           text_item("branch"), hex("f6")});
  // The key "branch" is then repeated: the duplicate wins first.
  EXPECT_EQ(decode_error<Everything>(with_null), "duplicate field `branch`");
}

TEST(Record, EverythingRoundTripsAndOmitsAsDeclared) {
  Everything e;
  e.flag = true;
  // The integers need heads of different widths: 255 takes one extra byte, 70000 four and 2^40
  // eight.
  e.small = 255;
  e.medium = 70000;
  e.large = 1ull << 40;
  e.signed_value = -5;
  // A quarter is exact in binary, so the round trip can be compared with plain equality.
  e.ratio = 0.25;
  e.text = "h\xc3\xa9";
  e.blob = {1, 2, 3};
  e.custody_bytes = {0, 200};
  e.cid[31] = 7;
  e.counters = {{"b", 2}, {"a", 1}};
  e.operation = GspOperation::Delete;
  WorkspaceHosting host;
  host.node_name = core::node_name_from_text("Name").value();
  host.last_replicated = Instant(std::chrono::seconds(9));
  host.is_loaded = true;
  e.hosts = {host};
  auto bytes = encode(e);
  auto back = decode<Everything>(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, e);
  // 16 fields, "note" (absent) and "tags" (empty) left out.
  EXPECT_EQ(bytes[0], 0xa0 | 14);
  auto text = to_hex(bytes);
  // custody_bytes is written as an array of integers, where 0 takes one byte and 200 takes two (18
  // c8). The blob field checked next is a byte string instead, 43 followed by its three bytes.
  EXPECT_NE(text.find(to_hex(concat({text_item("custody_bytes"), hex("82 00 18c8")}))),
            std::string::npos);
  EXPECT_NE(text.find(to_hex(concat({text_item("blob"), hex("43 010203")}))), std::string::npos);
  // The key is searched for together with its length head, so the letters inside some longer text
  // would not match.
  EXPECT_EQ(text.find(to_hex(text_item("note"))), std::string::npos);

  // Defaulted fields missing altogether take the member initializers.
  auto minimal = concat({hex("aa"), text_item("flag"), hex("f4"), text_item("small"), hex("00"),
                         text_item("medium"), hex("00"), text_item("large"), hex("00"),
                         text_item("signed_value"), hex("00"), text_item("ratio"), hex("f90000"),
                         text_item("text"), hex("60"), text_item("blob"), hex("40"),
                         text_item("custody_bytes"), hex("80"), text_item("cid"),
                         hex("5820"), std::vector<std::uint8_t>(32, 0)});
  auto r = decode<Everything>(minimal);
  // The ten entries lack operation, which has no default on the wire even though the struct has
  // the member.
  ASSERT_EQ(decode_error<Everything>(minimal), "missing field `operation`");
  // The head must go from ten to eleven entries along with the append; otherwise the reader would
  // stop after ten and not see operation.
  minimal[0] = 0xab;
  auto op = concat({text_item("operation"), text_item("Head")});
  minimal.insert(minimal.end(), op.begin(), op.end());
  r = decode<Everything>(minimal);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // The input has no branch key, so this value comes from the member initializer.
  EXPECT_EQ(r->branch, "main");
  EXPECT_EQ(r->operation, GspOperation::Head);
}

// Each omission rule leaves its key out only in its own case.
TEST(Record, WriterOmissionRules) {
  struct Query {
    std::uint32_t limit = 500;
    std::vector<std::string> filters;
    std::optional<std::string> cursor;
    std::optional<std::string> note;
    static constexpr auto wire() {
      // The first three fields each carry a different omission rule, while note has none and is
      // therefore written even when absent.
      return record("Query", defaulted("limit", &Query::limit).omit_when_default(),
                    defaulted("filters", &Query::filters).omit_when_empty(),
                    optional("cursor", &Query::cursor).omit_when_absent(),
                    optional("note", &Query::note));
    }
  };
  // Of the default object just note remains, written as null (f6).
  EXPECT_EQ(to_hex(encode(Query{})), to_hex(concat({hex("a1"), text_item("note"), hex("f6")})));
  // A limit of 501 differs from the default of 500, so all four keys are written and the head is
  // a4.
  Query q{501, {"f"}, "c", "n"};
  auto bytes = encode(q);
  EXPECT_EQ(bytes[0], 0xa4);
  auto back = decode<Query>(bytes).value();
  EXPECT_EQ(back.limit, 501u);
  EXPECT_EQ(back.cursor, "c");
  EXPECT_EQ(decode<Query>(hex("a0")).value().limit, 500u);
}

TEST(Record, FieldValueKinds) {
  // Encodes a default Everything and puts one more entry in front of the others. A faulty value is
  // thus met before the rest of the record is read.
  auto with = [](std::string_view key, std::vector<std::uint8_t> value) {
    Everything e;
    auto bytes = encode(e);
    // Replace the map head (count + 1) and append the entry: the duplicate check fires only
    // for keys already present, so use fields the default record omits or put it first.
    std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(bytes[0] + 1)};
    auto entry = concat({text_item(key), value});
    out.insert(out.end(), entry.begin(), entry.end());
    out.insert(out.end(), bytes.begin() + 1, bytes.end());
    return out;
  };
  // "tags" is omitted by the default record, so each case can supply it afresh.
  struct Case {
    const char* key;
    const char* value;
    const char* outcome;
  };
  // A byte string may stand for a list, its bytes then read as integers: 41 05 fails on the
  // element 5 and not on the string itself. Text is not taken as a list, so 61 61 is refused,
  // while the indefinite array 9f 61 61 ff reads as one string "a". For note, undefined (f7) means
  // absent but a number is a type error.
  const Case cases[] = {
      {"tags", "40", nullptr},  // an empty byte string is an empty list of anything
      {"tags", "41 05", "invalid type: integer `5`, expected a string"},
      {"tags", "61 61", "invalid type: string, expected array"},
      {"tags", "9f 61 61 ff", nullptr},
      {"note", "f7", nullptr},
      {"note", "01", "invalid type: integer `1`, expected string"},
  };
  for (const auto& c : cases) {
    auto input = with(c.key, hex(c.value));
    if (c.outcome) {
      EXPECT_EQ(decode_error<Everything>(input), c.outcome) << c.key << " " << c.value;
    } else {
      auto r = decode<Everything>(input);
      EXPECT_TRUE(r.has_value()) << c.key << " " << c.value << ": " << r.error().to_string();
    }
  }
}

TEST(Record, ListsOfRecordsFromByteStrings) {
  struct Hosts {
    std::vector<WorkspaceHosting> hosts;
    static constexpr auto wire() { return record("Hosts", required("hosts", &Hosts::hosts)); }
  };
  EXPECT_TRUE(decode<Hosts>(concat({hex("a1"), text_item("hosts"), hex("40")})).has_value());
  // The same bad element gives two wordings: taken from a byte string it is "expected struct
  // WorkspaceHosting", taken from a real array it is "expected map".
  EXPECT_EQ(decode_error<Hosts>(concat({hex("a1"), text_item("hosts"), hex("41 05")})),
            "invalid type: integer `5`, expected struct WorkspaceHosting");
  EXPECT_EQ(decode_error<Hosts>(concat({hex("a1"), text_item("hosts"), hex("81 05")})),
            "invalid type: integer `5`, expected map");
}

TEST(Record, FixedByteArrays) {
  struct Block {
    std::array<std::uint8_t, 32> cid{};
    static constexpr auto wire() { return record("Block", required("cid", &Block::cid)); }
  };
  // One below and one above the declared 32 bytes; both are refused with the length found, so
  // nothing is padded or cut.
  for (std::size_t n : {31, 33}) {
    auto input = concat({hex("a1"), text_item("cid"), hex("58"), {static_cast<std::uint8_t>(n)},
                         std::vector<std::uint8_t>(n, 1)});
    EXPECT_EQ(decode_error<Block>(input),
              "invalid length " + std::to_string(n) + ", expected 32 bytes");
  }
  // The head 98 20 opens an array of 32 elements, and each 01 is a whole item, so a list of
  // integers fills the array as well as a byte string does.
  auto as_ints = concat({hex("a1"), text_item("cid"), hex("98 20"), std::vector<std::uint8_t>(32, 1)});
  EXPECT_TRUE(decode<Block>(as_ints).has_value());
  EXPECT_EQ(decode_error<Block>(concat({hex("a1"), text_item("cid"), text_item("x")})),
            "invalid type: string, expected array");
}

TEST(Record, UnitEnumerations) {
  // Wraps the enumeration as a record field, so the cases below exercise it the way a record reads
  // it.
  struct Op {
    GspOperation operation = GspOperation::Get;
    static constexpr auto wire() { return record("Op", required("operation", &Op::operation)); }
  };
  auto op = [](std::vector<std::uint8_t> value) {
    return concat({hex("a1"), text_item("operation"), value});
  };
  // A variant is given as text or as a definite one-entry map from the name to null. Bytes serve
  // as the name inside such a map but not on their own: a1 43 476574 f6 reads as Get, while 43
  // 476574 is refused. Maps of indefinite length or with two entries are refused too, as is a
  // value other than null. Names are case-sensitive, and a byte that is not UTF-8 appears in the
  // message as the replacement character, so ff41 is shown as that character and "A".
  const std::pair<std::vector<std::uint8_t>, const char*> cases[] = {
      {text_item("Post"), nullptr},
      {hex("c1 63 476574"), nullptr},  // a tag in front of the value
      {hex("a1 43 476574 f6"), nullptr},  // bytes as the key of a one-entry map
      {text_item("get"),
       "unknown variant `get`, expected one of `Get`, `Head`, `Put`, `Post`, `Delete`"},
      {hex("43 476574"), "invalid type: bytes, expected enum"},
      {hex("00"), "invalid type: integer `0`, expected enum"},
      {hex("a1 00 f6"), "invalid type: integer `0`, expected str or bytes"},
      {hex("bf 63 476574 f6 ff"), "invalid type: map, expected enum"},
      {concat({hex("a2"), text_item("Get"), hex("f6"), text_item("Put"), hex("f6")}),
       "invalid type: map, expected enum"},
      {hex("a1 42 ff41 f6"),
       "unknown variant `\xef\xbf\xbd" "A`, expected one of `Get`, `Head`, `Put`, `Post`, `Delete`"},
      {hex("a1 63 476574 01"), "invalid type: integer `1`, expected unit variant"},
  };
  for (const auto& [value, outcome] : cases) {
    auto input = op(value);
    if (outcome) {
      EXPECT_EQ(decode_error<Op>(input), outcome) << to_hex(input);
    } else {
      EXPECT_TRUE(decode<Op>(input).has_value()) << to_hex(input);
    }
  }
  // The length 13 88 is 5000, beyond the 4096 that NameLengthLimit finds for keys; a variant name
  // this long is likewise reported as a type error.
  std::vector<std::uint8_t> long_name = {0x79, 0x13, 0x88};
  long_name.insert(long_name.end(), 5000, 'G');
  EXPECT_EQ(decode_error<Op>(op(long_name)), "invalid type: string, expected str or bytes");
  auto bad_utf8 = op(hex("62 c328"));
  // The bad string takes the last three bytes, 62 c3 28, and the error points at its head: offset
  // 11 in an input of 14 bytes.
  EXPECT_EQ(decode<Op>(bad_utf8).error(), RecordError::malformed(bad_utf8.size() - 3));

  struct Kinds {
    bool operator==(const Kinds&) const = default;
    std::vector<WorkspaceKind> kinds;
    static constexpr auto wire() { return record("Kinds", required("kinds", &Kinds::kinds)); }
  };
  Kinds k{{WorkspaceKind::HostRoot, WorkspaceKind::Wallet}};
  EXPECT_EQ(decode<Kinds>(encode(k)).value(), k);
  // The diagnostic text uses the enumerator's name, HostRoot, while the wire and the error below
  // use host_root.
  EXPECT_EQ(diagnostic_text(k), "Kinds { kinds: [HostRoot, Wallet] }");
  EXPECT_EQ(decode_error<Kinds>(concat({hex("a1"), text_item("kinds"), hex("81"),
                                        text_item("host-root")})),
            "unknown variant `host-root`, expected one of `workspace`, `wallet`, `system`, "
            "`host_root`, `derived`");
}

TEST(Record, StructVariants) {
  AdminRequest rename{AdminRequest::Rename{"x"}};
  // A variant with fields becomes a one-entry map from its name to a map of its fields, here
  // {"Rename": {"new_name": "x"}}. Variants without fields, as in the next two checks, are written
  // as the bare name.
  EXPECT_EQ(to_hex(encode(rename)), "a16652656e616d65a1686e65775f6e616d656178");
  EXPECT_EQ(to_hex(encode(WalletOperation{WalletOperation::Show{}})), "6453686f77");
  EXPECT_EQ(to_hex(encode(AdminRequest{AdminRequest::Destroy{}})), "6744657374726f79");

  auto body = [](std::vector<std::uint8_t> content) {
    return concat({hex("a1"), text_item("Rename"), content});
  };
  // The fields may come by position in an array, definite or not, or by name in a map whose
  // unknown keys are skipped. An array must have exactly the declared number of elements. A tag in
  // front of the content is refused, although a unit enumeration allows one before its value. A
  // bare "Rename" is not refused at the name itself: with nothing after it the error is Io, and
  // with one more item it is the unit variant error.
  const std::pair<std::vector<std::uint8_t>, const char*> cases[] = {
      {body(hex("81 61 78")), nullptr},
      {body(hex("9f 61 78 ff")), nullptr},
      {body(concat({hex("a2"), text_item("new_name"), text_item("x"), text_item("z"), hex("00")})),
       nullptr},
      {body(hex("80")),
       "invalid length 0, expected struct variant AdminRequest::Rename with 1 element"},
      {body(hex("82 61 78 61 79")),
       "invalid length 2, expected struct variant AdminRequest::Rename with 1 element"},
      {body(hex("61 78")),
       "invalid type: string \"x\", expected struct variant AdminRequest::Rename"},
      {body(hex("f6")), "invalid type: Option value, expected struct variant AdminRequest::Rename"},
      {body(hex("41 78")), "invalid type: byte array, expected struct variant AdminRequest::Rename"},
      {body(hex("c1 81 61 78")), "invalid type: enum, expected struct variant AdminRequest::Rename"},
      {body(hex("a0")), "missing field `new_name`"},
      {text_item("Rename"), "Io(failed to fill whole buffer)"},
      {concat({text_item("Rename"), hex("f6")}),
       "invalid type: unit variant, expected struct variant AdminRequest::Rename"},
      {text_item("Destroy"), nullptr},
      {text_item("destroy"), "unknown variant `destroy`, expected `Destroy` or `Rename`"},
  };
  for (const auto& [input, outcome] : cases) {
    if (outcome) {
      EXPECT_EQ(decode_error<AdminRequest>(input), outcome) << to_hex(input);
    } else {
      auto r = decode<AdminRequest>(input);
      EXPECT_TRUE(r.has_value()) << to_hex(input) << ": " << r.error().to_string();
    }
  }
  auto import = concat({hex("a1"), text_item("Import"), hex("81"), text_item("n")});
  // By position, optional fields count too: name may be absent in the map form, yet an array of
  // one element is refused because two are declared.
  EXPECT_EQ(decode_error<WalletOperation>(import),
            "invalid length 1, expected struct variant WalletOperation::Import with 2 elements");
}

TEST(Record, CatchAllAndNewtypeVariants) {
  // HasKind and NamePrefix carry a single value directly and IsPublic carries none, so the round
  // trip covers both kinds of variant in one list.
  CriteriaRequest request{{Criterion{Criterion::HasKind{WorkspaceKind::HostRoot}},
                           Criterion{Criterion::NamePrefix{"ab"}}, Criterion{Criterion::IsPublic{}}}};
  auto bytes = encode(request);
  EXPECT_EQ(decode<CriteriaRequest>(bytes).value(), request);
  // An empty list leaves the criteria key out, which makes the whole request an empty map.
  EXPECT_EQ(to_hex(encode(CriteriaRequest{})), "a0");

  // Unknown names (text, or bytes that are not UTF-8) read as Unknown; an unknown map entry's
  // value is skipped whole and the rest of the list is still read.
  auto input = concat({hex("a1"), text_item("criteria"), hex("84"), text_item("HasTag"),
                       hex("a1 42 fffe f6"), hex("a1"), text_item("Mystery"), hex("82 a0 81 01"),
                       text_item("IsPublic")});
  auto r = decode<CriteriaRequest>(input);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // The count shows that unknown entries keep their place in the list. Mystery's value [{}, [1]]
  // is nested, so losing track while skipping it would spoil the IsPublic that follows.
  ASSERT_EQ(r->criteria.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(std::holds_alternative<Criterion::Unknown>(r->criteria[i].value)) << i;
  }
  EXPECT_TRUE(std::holds_alternative<Criterion::IsPublic>(r->criteria[3].value));
  // NamePrefix needs a value, so its bare name is an error even though an unknown bare name such
  // as HasTag is accepted. The extra entry keeps the input from ending right after the name.
  auto bare = concat({hex("a2"), text_item("criteria"), hex("81"), text_item("NamePrefix"),
                       text_item("other"), hex("f6")});
  EXPECT_EQ(decode_error<CriteriaRequest>(bare),
            "invalid type: unit variant, expected newtype variant");
}

TEST(Record, DiagnosticTexts) {
  // The first value, "abandon ability", must not appear in the text; just the name field is shown.
  // Keep it so when fields are added or reordered.
  EXPECT_EQ(diagnostic_text(WalletOperation{WalletOperation::Import{"abandon ability", "main"}}),
            "Import { name: Some(\"main\") }");
  EXPECT_EQ(diagnostic_text(WalletOperation{WalletOperation::Show{}}), "Show");
  // Quotes, newlines and backslashes are escaped, so the text stays on one line and the end of a
  // string can be told.
  EXPECT_EQ(diagnostic_text(StatementError{"A\"B", "line\n\\"}),
            "StatementError { code: \"A\\\"B\", message: \"line\\n\\\\\" }");
  WorkspaceHosting hosting;
  // Absent optional fields are printed as None and not left out, unlike on the wire, where a field
  // may be omitted.
  EXPECT_EQ(diagnostic_text(hosting),
            "WorkspaceHosting { workspace_id: "
            "\"urn:zinq:workspace:00000000-0000-0000-0000-000000000000\", node_id: \"" +
                std::string(64, '0') + "\", node_name: None, last_replicated: None, is_loaded: false }");
  // A variant with a single value puts it in parentheses, while one with named fields uses braces,
  // as Import does above.
  EXPECT_EQ(diagnostic_text(Criterion{Criterion::HasKind{WorkspaceKind::HostRoot}}),
            "HasKind(HostRoot)");
  EXPECT_EQ(diagnostic_text(Heartbeat{}), "Heartbeat");
  struct SourcePosition {
    std::uint64_t line = 0, column = 0, offset = 0;
    static constexpr auto wire() {
      return record("SourcePosition", required("line", &SourcePosition::line),
                    required("column", &SourcePosition::column),
                    required("offset", &SourcePosition::offset));
    }
  };
  EXPECT_EQ(diagnostic_text(SourcePosition{3, 7, 41}),
            "SourcePosition { line: 3, column: 7, offset: 41 }");
}

TEST(Record, CustodyRequestForms) {
  auto offer = encode(CustodyRequest{CustodyOperation{CustodyOperation::Offer{}}});
  // The operation is nested under its own key, and a variant without fields stays a bare name
  // there.
  EXPECT_EQ(offer, concat({hex("a1"), text_item("operation"), text_item("Offer")}));
  auto get = encode(CustodyRequest{
      CustodyOperation{CustodyOperation::Get{std::vector<std::uint8_t>(32, 0), "w"}}});
  // Here the cid is a vector written as an array of 32 integers (98 20), not as a byte string with
  // the head 58 20. A change of form would alter the bytes that a peer receives.
  auto expected_cid = concat({text_item("cid"), hex("9820"), std::vector<std::uint8_t>(32, 0)});
  EXPECT_NE(to_hex(get).find(to_hex(expected_cid)), std::string::npos);
  // A record without fields is written as null and not as an empty map.
  EXPECT_EQ(encode(Heartbeat{}), hex("f6"));
}

}  // namespace
}  // namespace zinq::protocol::record_test

namespace zinq::protocol::record_test {
namespace {

// The order matters: a variant's index on the wire is its position here, so 2 means Running. The
// name table below and the names array in the index test must follow the same order.
enum class TaskState : std::uint8_t { Admitted, Queued, Running, Done, Failed, Cancelled };
constexpr auto wire_variants(TaskState) {
  return variant_table("TaskState", "admitted", "queued", "running", "done", "failed",
                       "cancelled");
}

// A tree written back reads like the original, chunked strings and tags gone.
TEST(BufferedEnum, TreesWriteBack) {
  // An indefinite map in which the first value is chunked, "P" and "E", and the key "message" has
  // a tag in front. The rewritten bytes differ from these, so the check decodes them and compares
  // the values.
  auto bytes = test::hex("bf 64 636f6465 7f 61 50 61 45 ff c1 67 6d657373616765 63 626164 ff");
  CborReader reader(bytes);
  auto tree = read_value_tree(reader).value();
  CborWriter writer;
  write_value_tree(writer, tree);
  EXPECT_EQ(decode<sample::StatementError>(writer.buffer()).value(),
            (sample::StatementError{"PE", "bad"}));
  // A tree's size is bounded by items, not by bytes.
  std::vector<std::uint8_t> many = {0x9a, 0x00, 0x01, 0x00, 0x00};  // 65536 elements
  many.insert(many.end(), 65536, 0x00);
  CborReader big(many);
  // The array itself counts as an item, so 65536 elements make 65537 items, one more than the
  // default limit.
  EXPECT_EQ(read_value_tree(big).error().message,
            "invalid length 65537, expected at most 65536 buffered items");
  CborReader fits(many);
  // Raising the limit by one is enough, which shows that the bound is inclusive. A fresh reader is
  // needed because the first has already consumed input.
  EXPECT_TRUE(read_value_tree(fits, 65537).has_value());

  // The array holds 0, -1000 (39 03e7 is -1 - 999), the half-precision float 1.5, and a nested
  // array of true and undefined. Equal bytes show that the float keeps its two-byte form and that
  // undefined does not turn into null.
  auto mixed = test::hex("84 00 3903e7 f93e00 82 f5 f7");
  CborReader again(mixed);
  CborWriter copy;
  write_value_tree(copy, read_value_tree(again).value());
  EXPECT_EQ(copy.buffer(), mixed);
}

TEST(BufferedEnum, IndexesAndSingleKeyMaps) {
  struct Case {
    const char* input;
    const char* outcome;  // a state name, or the error message
  };
  // A map key may be the variant's index or its name as text or bytes, and the map must have
  // exactly one entry. The content of a unit variant is an empty map here: a1 02 a0 reads as
  // running, while the null in a1 02 f6 is refused, the reverse of what UnitEnumerations accepts
  // from the direct reader. Index 7 lies outside 0 to 5, and an index without a map around it is
  // no variant at all.
  const Case cases[] = {
      {"67 72756e6e696e67", "running"},
      {"a1 02 a0", "running"},
      {"a1 05 a0", "cancelled"},
      {"a1 44 646f6e65 a0", "done"},
      {"a1 07 a0", "invalid value: integer `7`, expected variant index 0 <= i < 6"},
      {"a1 02 f6", "invalid type: Option value, expected unit variant"},
      {"a0", "invalid value: map, expected map with a single key"},
      {"a2 00 a0 01 a0", "invalid value: map, expected map with a single key"},
      {"a1 f5 a0", "invalid type: boolean `true`, expected variant identifier"},
      {"02", "invalid type: integer `2`, expected string or map"},
      {"c1 63 6e6f77", "unknown variant `now`, expected one of `admitted`, `queued`, "
                       "`running`, `done`, `failed`, `cancelled`"},
  };
  // Indexed by the enumerator's value, so the order must be that of TaskState.
  const char* names[] = {"admitted", "queued", "running", "done", "failed", "cancelled"};
  for (const auto& c : cases) {
    auto bytes = test::hex(c.input);
    CborReader reader(bytes);
    auto tree = read_value_tree(reader);
    ASSERT_TRUE(tree.has_value()) << c.input;
    auto state = read_buffered_enum<TaskState>(*tree);
    std::string got = state ? names[static_cast<int>(*state)] : state.error().message;
    EXPECT_EQ(got, c.outcome) << c.input;
  }
}

}  // namespace
}  // namespace zinq::protocol::record_test

namespace zinq::protocol::record_test {
namespace {

// The order of the declarations in wire() gives the positions: key 0 means status and key 1 means
// caller_did. Swapping the two would change what a request with integer keys means.
struct ListFilter {
  std::optional<TaskState> status;
  std::optional<std::string> caller_did;
  static constexpr auto wire() {
    return record("ListFilter", optional("status", &ListFilter::status),
                  optional("caller_did", &ListFilter::caller_did));
  }
};

struct GetTask {
  std::string task_id;
  static constexpr auto wire() { return record("GetTask", required("task_id", &GetTask::task_id)); }
};

// The order of the alternatives sets their indexes, so stop is 0 and run is 1.
struct Job {
  struct Stop {
    static constexpr auto wire() { return unit_variant("stop"); }
  };
  struct Run {
    std::string target;
    static constexpr auto wire() { return struct_variant("run", required("target", &Run::target)); }
  };
  std::variant<Stop, Run> value;
  static constexpr auto wire() { return enumeration("Job", &Job::value); }
};

// An internally tagged request read through a tree, as the task protocol does.
TEST(Buffered, TaggedRecordsWithIndexesAndPositions) {
  // The position in this list becomes tagged->index: 0 selects ListFilter below, and the remaining
  // one selects GetTask.
  const std::string_view ops[] = {"list", "get"};
  auto read = [&](const char* input) -> std::string {
    auto bytes = test::hex(input);
    CborReader reader(bytes);
    auto tree = read_value_tree(reader);
    if (!tree) return tree.error().to_string();
    // Takes the op entry out and leaves the other entries in rest, so that the record type chosen
    // by the index can be decoded from them without declaring op itself.
    auto tagged = split_tagged(*tree, "op", ops);
    if (!tagged) return tagged.error().message;
    if (tagged->index == 0) {
      auto filter = decode_buffered<ListFilter>(tagged->rest);
      if (!filter) return filter.error().message;
      return "list " + diagnostic_text(*filter);
    }
    auto get = decode_buffered<GetTask>(tagged->rest);
    return get ? "get " + get->task_id : get.error().message;
  };
  // The status {2: {}} is a variant by index inside a field given by name; index 2 is running.
  EXPECT_EQ(read("a2 626f70 646c697374 66737461747573 a1 02 a0"),
            "list ListFilter { status: Some(running), caller_did: None }");
  // The limit key is not declared by ListFilter and is skipped.
  EXPECT_EQ(read("a3 626f70 646c697374 66737461747573 a1 05 a0 656c696d6974 03"),
            "list ListFilter { status: Some(cancelled), caller_did: None }");
  EXPECT_EQ(read("a2 626f70 646c697374 66737461747573 a1 07 a0"),
            "invalid value: integer `7`, expected variant index 0 <= i < 6");
  EXPECT_EQ(read("a2 626f70 646c697374 01 6161"),  // field 1 by position
            "list ListFilter { status: None, caller_did: Some(\"a\") }");
  EXPECT_EQ(read("a2 626f70 63676574 677461736b5f6964 6174"), "get t");
  // The tag was found and rest is empty, so this error comes from GetTask; in the last check of
  // this group op itself is missing and split_tagged reports it.
  EXPECT_EQ(read("a1 626f70 63676574"), "missing field `task_id`");
  EXPECT_EQ(read("a1 626f70 646e6f7065"), "unknown variant `nope`, expected `list` or `get`");
  EXPECT_EQ(read("a1 677461736b5f6964 6174"), "missing field `op`");

  auto nested = [](const char* input) -> std::string {
    auto bytes = test::hex(input);
    CborReader reader(bytes);
    auto get = decode_buffered<GetTask>(read_value_tree(reader).value());
    return get ? get->task_id : get.error().message;
  };
  // A record in a tree may also be an array of its fields in declared order, or a map keyed by
  // position; both forms give "t". An empty array is a length error here, not a missing field.
  EXPECT_EQ(nested("81 6174"), "t");
  EXPECT_EQ(nested("a1 00 6174"), "t");
  EXPECT_EQ(nested("80"), "invalid length 0, expected struct GetTask with 1 element");
  EXPECT_EQ(nested("6178"), "invalid type: string \"x\", expected struct GetTask");

  auto job = [](const char* input) -> std::string {
    auto bytes = test::hex(input);
    CborReader reader(bytes);
    auto j = decode_buffered<Job>(read_value_tree(reader).value());
    return j ? diagnostic_text(*j) : j.error().message;
  };
  // Index 0 with an empty map is stop, and null in its place is refused, as for the plain
  // enumeration.
  EXPECT_EQ(job("a1 00 a0"), "stop");
  EXPECT_EQ(job("a1 00 f6"), "invalid type: Option value, expected unit variant");
  // The variant is chosen by index and its field by position; the next check spells out both names
  // and must give the same value.
  EXPECT_EQ(job("a1 01 81 6178"), "run { target: \"x\" }");
  EXPECT_EQ(job("a1 63 72756e a1 66746172676574 6178"), "run { target: \"x\" }");
}

}  // namespace
}  // namespace zinq::protocol::record_test
