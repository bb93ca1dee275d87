// The custody protocol's records: the worked frames byte for byte, the integer-array form of
// byte sequences, what the readers make of the forms peers may send (byte strings, positional
// arrays, extra keys, bignums) and the exact texts of their refusals, and the pin expiry text.
// Python's cbor2 checks that what we write is the value we mean.

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "cbor_build.hpp"
#include "python_oracle.hpp"
#include "test_util.hpp"
#include "zinq/protocol/records/custody.hpp"

namespace zinq::protocol::custody_records_test {
namespace {

using namespace test;

// Checks the custody records in both directions: values are encoded and compared with hand-written
// hex, and hand-built CBOR is decoded and compared as text. read_as folds success and refusal into
// one string, so a single table can list both kinds of outcome side by side. The last test hands
// our encoder's bytes to Python's cbor2 as an independent judge, then feeds bytes made by cbor2 to
// decode_custody_request. The tests share nothing but the constant workspace id, so their order
// does not matter.
constexpr std::string_view kWs = "urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a47";

// Goes through the real parser, so the id in the records is one the reader accepts too; value()
// throws if kWs ever stops parsing.
core::WorkspaceId ws() { return core::parse_workspace_id(kWs).value(); }

// Decodes the input as T and returns either the record's diagnostic text or the refusal's text. T
// cannot be deduced from the arguments, so callers name it.
template <class T>
std::string read_as(const std::vector<std::uint8_t>& input) {
  auto r = decode<T>(input);
  if (r) return diagnostic_text(*r);
  // A Semantic refusal is compared by its bare message. Other kinds go through to_string, which
  // keeps the kind visible, as in "Io(failed to fill whole buffer)" in the table below.
  return r.error().kind == RecordError::Kind::Semantic ? r.error().message : r.error().to_string();
}

// Returns the complete frame: four length bytes, the type byte, then the CBOR payload. A refused
// encoding makes value() throw, which fails the calling test.
std::vector<std::uint8_t> frame_of(const CustodyRequest& r) {
  return encode_custody_request_frame(r).value();
}

// The length field counts the type byte but not itself. For Offer it is 0x12 = 18: one byte for
// D2, one for the map head A1, ten for "operation" and six for "Offer", each name including its
// head. With the four length bytes that gives 22.
TEST(CustodyRecords, WorkedFramesByteForByte) {
  // Offer: 22 bytes.
  EXPECT_EQ(to_hex(frame_of(CustodyRequest{{CustodyOperation::Offer{}}})),
            to_hex(hex("00000012 D2 A1 69 6F7065726174696F6E 65 4F66666572")));
  // HasOk true: 21 bytes; UnpinOk: the name alone.
  EXPECT_EQ(to_hex(encode_custody_response_frame({CustodyResponse::HasOk{true}}).value()),
            to_hex(hex("00000011 D3 A1 65 4861734F6B A1 66 657869737473 F5")));
  // A variant without fields is a plain text string, not a one-entry map: D3, then head 67 and
  // seven letters, so the length field is 1 + 1 + 7 = 9.
  EXPECT_EQ(to_hex(encode_custody_response_frame({CustodyResponse::UnpinOk{}}).value()),
            to_hex(hex("00000009 D3 67 556E70696E4F6B")));
  // Get of the all-zero id: the cid as an array of 32 one-byte integers.
  auto get = encode(CustodyRequest{{CustodyOperation::Get{Cid{}, ws()}}});
  // A2 opens the map of Get's two fields. The count 32 is above 23 and does not fit in the array's
  // head byte, so it follows in a byte of its own: 98 20.
  std::vector<std::uint8_t> expected = hex("A1 69 6F7065726174696F6E A1 63 476574 A2 63 636964 98 20");
  // Zero encodes as the single byte 00, so the 32 elements take 32 bytes. A byte string would have
  // had the head 58 20 instead of 98 20.
  expected.insert(expected.end(), 32, 0x00);
  auto tail = text("workspace_id").bytes;
  expected.insert(expected.end(), tail.begin(), tail.end());
  tail = text(kWs).bytes;
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(to_hex(get), to_hex(expected));
  // Data "abc" and a byte of 200 as integers: 83 18 61 18 62 18 63, 18 C8.
  auto ok = encode(CustodyResponse{CustodyResponse::GetOk{{'a', 'b', 'c'}}});
  // CBOR keeps integers up to 23 in the head byte and puts larger ones behind 18. The letters 0x61
  // to 0x63 therefore take two bytes each, while the 7 in the next check takes one.
  EXPECT_EQ(to_hex(ok), to_hex(hex("A1 65 4765744F6B A1 64 64617461 83 186118621863")));
  ok = encode(CustodyResponse{CustodyResponse::GetOk{{200, 7}}});
  EXPECT_EQ(to_hex(ok), to_hex(hex("A1 65 4765744F6B A1 64 64617461 82 18C8 07")));
}

// Each row is decoded from raw CBOR and judged by text alone, so the wording of a refusal is part
// of what is tested: changing a message in the reader means changing its row here.
TEST(CustodyRecords, RequestsReadFromEveryFormAPeerMaySend) {
  const Item cid32 = bytes(std::vector<std::uint8_t>(32, 1));
  // The same 32 ones as cid32, written by the production writer as an array of integers. raw()
  // puts the finished bytes into the item tree as they are.
  Item cid_ints = raw([] {
    CborWriter w;
    w.byte_array(std::vector<std::uint8_t>(32, 1));
    return w.take();
  }());
  // Shared by the first two rows, which differ only in how cid and data are encoded. One expected
  // text for both shows that the reader does not let the encoding show in the record.
  const std::string put_text =
      "CustodyRequest { operation: Put { cid: [" + [] {
        // Builds "1, 1, ... 1" with 32 entries; the separator goes in front of each entry except
        // the first.
        std::string s;
        for (int i = 0; i < 32; ++i) s += i ? ", 1" : "1";
        return s;
      }() + "], data: [97, 98], workspace_id: \"" + std::string(kWs) + "\", wallet_did: \"did:key:z\" } }";
  // The outcome is either a record's diagnostic text or an error text, in the form read_as
  // returns.
  struct Row {
    Item input;
    std::string outcome;
  };
  // Some rows depend on details of the bytes. C2 41 07 is a bignum with a one-byte body, so as a
  // cid it fails on length 1, while C2 42 0100 as a duration is 0x0100 = 256. The raw Pin map
  // repeats one 13-letter key, and the repeat is reported although cid is missing too. The bare
  // name "Get" runs out of input when it ends the message, but with another entry behind it the
  // reader reports a unit variant instead.
  const std::vector<Row> rows = {
      // Byte strings instead of integer arrays read the same.
      {map({{"operation", variant("Put", map({{"cid", cid32},
                                              {"data", bytes({'a', 'b'})},
                                              {"workspace_id", text(kWs)},
                                              {"wallet_did", text("did:key:z")}}))}}),
       put_text},
      {map({{"operation", variant("Put", map({{"cid", cid_ints},
                                              {"data", array({uint(97), uint(98)})},
                                              {"workspace_id", text(kWs)},
                                              {"wallet_did", text("did:key:z")}}))}}),
       put_text},
      // Extra keys beside "operation" and inside the fields are skipped.
      {map({{"version", uint(2)},
            {"operation", variant("Has", map({{"x", map({{"y", null()}})},
                                              {"cid", cid32},
                                              {"workspace_id", text(kWs)}}))}}),
       "CustodyRequest { operation: Has { cid: [1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, "
       "1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], workspace_id: \"" + std::string(kWs) + "\" } }"},
      // The positional form; too short an array fails.
      {map({{"operation", variant("DropWorkspace", array({text(kWs)}))}}),
       "CustodyRequest { operation: DropWorkspace { workspace_id: \"" + std::string(kWs) + "\" } }"},
      {map({{"operation", variant("Has", array({cid32}))}}),
       "invalid length 1, expected struct variant CustodyOperation::Has with 2 elements"},
      {map({{"operation", text("Offer")}}), "CustodyRequest { operation: Offer }"},
      {map({{"operation", variant("Usage", map({{"wallet_did", text("did:key:w")}}))}}),
       "CustodyRequest { operation: Usage { wallet_did: \"did:key:w\" } }"},
      // The largest duration; as a bignum that fits; -1 and 2^64 refused.
      {map({{"operation", variant("Pin", map({{"cid", cid32}, {"wallet_did", text("w")},
                                              {"duration_secs", uint(UINT64_MAX)}}))}}),
       "CustodyRequest { operation: Pin { cid: [1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, "
       "1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], wallet_did: \"w\", duration_secs: "
       "18446744073709551615 } }"},
      {map({{"operation", variant("Unpin", map({{"cid", raw(hex("C2 41 07"))}}))}}),
       "invalid length 1, expected 32 bytes"},
      {map({{"operation", variant("Pin", map({{"cid", cid32}, {"wallet_did", text("w")},
                                              {"duration_secs", raw(hex("C2 42 0100"))}}))}}),
       "CustodyRequest { operation: Pin { cid: [1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, "
       "1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], wallet_did: \"w\", duration_secs: 256 } }"},
      {map({{"operation", variant("Pin", map({{"cid", cid32}, {"wallet_did", text("w")},
                                              {"duration_secs", sint(-1)}}))}}),
       "unexpected negative integer"},
      // Missing and repeated fields, unknown names, two-entry maps, bare names with content.
      {map({{"operation", variant("Get", map({{"cid", cid32}}))}}), "missing field `workspace_id`"},
      {map({{"operation", variant("Pin", raw(hex("A2 6D 6475726174696F6E5F73656373 01"
                                                   "6D 6475726174696F6E5F73656373 02")))}}),
       "duplicate field `duration_secs`"},
      {map({{"operation", variant("get", map({}))}}),
       "unknown variant `get`, expected one of `Put`, `Get`, `Has`, `DropWorkspace`, `Pin`, "
       "`Unpin`, `Usage`, `Offer`"},
      {map({{"operation", map({{"Offer", null()}, {"Usage", null()}})}}),
       "invalid type: map, expected enum"},
      {map({{"operation", text("Get")}}), "Io(failed to fill whole buffer)"},
      {map({{"operation", text("Get")}, {"x", null()}}),
       "invalid type: unit variant, expected struct variant CustodyOperation::Get"},
      // A workspace id that is not one; a cid of 31 bytes; an element of 256.
      {map({{"operation", variant("DropWorkspace", map({{"workspace_id",
                                                         text("urn:zinq:workspace:nope")}}))}}),
       "invalid workspace_id: invalid UUID after prefix (got: urn:zinq:workspace:nope)"},
      {map({{"operation", variant("Unpin", map({{"cid", bytes(std::vector<std::uint8_t>(31))}}))}}),
       "invalid length 31, expected 32 bytes"},
      {map({{"operation", variant("Unpin", map({{"cid", array({uint(256)})}}))}}),
       "invalid value: integer `256`, expected u8"},
      {map({}), "missing field `operation`"},
      {array({}), "invalid type: sequence, expected map"},
  };
  for (const auto& row : rows) {
    // The input is printed as hex on a mismatch, since the rows have no names to tell them apart.
    EXPECT_EQ(read_as<CustodyRequest>(row.input.bytes), row.outcome) << to_hex(row.input.bytes);
  }
}

// The offset is spelled "+00:00" and not "Z". PinOk carries this text in expires_at, so its exact
// form is visible to peers.
TEST(CustodyRecords, PinExpiryIsUtcWithANumericZeroOffset) {
  using namespace std::chrono;
  const sys_days day = 2026y / December / 17;
  // A time in whole seconds; adding a finer duration below yields a time point of finer
  // resolution, so the four calls differ in type as well as in value.
  const auto at = day + 11h + 13min + 56s;
  // With no fraction of a second, the point is left out as well.
  EXPECT_EQ(format_pin_expiry(at), "2026-12-17T11:13:56+00:00");
  // The fraction comes in groups of three digits and keeps its trailing zero: 120 ms is ".120",
  // not ".12". One microsecond takes six digits and one nanosecond nine.
  EXPECT_EQ(format_pin_expiry(at + 120ms), "2026-12-17T11:13:56.120+00:00");
  EXPECT_EQ(format_pin_expiry(at + 1us), "2026-12-17T11:13:56.000001+00:00");
  EXPECT_EQ(format_pin_expiry(at + 1ns), "2026-12-17T11:13:56.000000001+00:00");
}

// Each line: <hex of our bytes> <python literal>; cbor2 must read the literal's value and
// write our bytes back. Then cbor2 writes variants (indefinite lengths, byte strings, tags)
// that our reader must take as the same record.
TEST(CustodyRecords, Cbor2ReadsWhatWeWriteAndWritesWhatWeRead) {
  // Without the Python module there is nothing to compare with, so the test is skipped rather than
  // failed.
  if (!cbor2_available()) GTEST_SKIP() << "python3-cbor2 not installed";
  Cid cid{};
  // The largest value is 31 * 7 = 217, which fits in a byte, so the Python list needs no modulo.
  // The values lie on both sides of 23, covering one-byte and two-byte integers.
  for (std::size_t i = 0; i < cid.size(); ++i) cid[i] = static_cast<std::uint8_t>(i * 7);
  const std::string cid_list = "[i * 7 for i in range(32)]";
  const std::string wsq = "'" + std::string(kWs) + "'";
  std::vector<std::uint8_t> data(300);
  // The cast wraps at 256, so data[256] is 0 again, matching i % 256 in Python. With 300 elements
  // the array's count needs two bytes.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  const std::string data_list = "[i % 256 for i in range(300)]";
  // The keys in each literal must stand in the order our encoder writes them, because Python dicts
  // keep insertion order and the script compares it. The numbers cross encoding sizes: 24 is the
  // first value that needs a second byte, and 4294967296 = 2^32 the first that needs an eight-byte
  // argument. In the last case Python resolves the doubled backslash escape, so the script's input
  // stays ASCII.
  std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
      {encode(CustodyRequest{{CustodyOperation::Put{cid, data, ws(), "did:key:zW"}}}),
       "{'operation': {'Put': {'cid': " + cid_list + ", 'data': " + data_list +
           ", 'workspace_id': " + wsq + ", 'wallet_did': 'did:key:zW'}}}"},
      {encode(CustodyRequest{{CustodyOperation::Pin{cid, "w", UINT64_MAX}}}),
       "{'operation': {'Pin': {'cid': " + cid_list +
           ", 'wallet_did': 'w', 'duration_secs': 18446744073709551615}}}"},
      {encode(CustodyRequest{{CustodyOperation::Unpin{cid}}}),
       "{'operation': {'Unpin': {'cid': " + cid_list + "}}}"},
      {encode(CustodyRequest{{CustodyOperation::DropWorkspace{ws()}}}),
       "{'operation': {'DropWorkspace': {'workspace_id': " + wsq + "}}}"},
      {encode(CustodyRequest{{CustodyOperation::Usage{"did:key:u"}}}),
       "{'operation': {'Usage': {'wallet_did': 'did:key:u'}}}"},
      {encode(CustodyResponse{CustodyResponse::PutOk{}}), "'PutOk'"},
      {encode(CustodyResponse{CustodyResponse::GetOk{data}}), "{'GetOk': {'data': " + data_list + "}}"},
      {encode(CustodyResponse{CustodyResponse::DropWorkspaceOk{24}}),
       "{'DropWorkspaceOk': {'deleted_count': 24}}"},
      {encode(CustodyResponse{CustodyResponse::PinOk{"2026-12-17T11:13:56+00:00"}}),
       "{'PinOk': {'expires_at': '2026-12-17T11:13:56+00:00'}}"},
      {encode(CustodyResponse{CustodyResponse::UsageReport{1, 500, 3, 4294967296}}),
       "{'UsageReport': {'block_count': 1, 'total_bytes': 500, 'self_custody_blocks': 3, "
       "'remote_custody_blocks': 4294967296}}"},
      {encode(CustodyResponse{CustodyResponse::OfferResponse{0, 0, 0}}),
       "{'OfferResponse': {'available_bytes': 0, 'price_per_gib_month': 0, "
       "'max_pin_duration_secs': 0}}"},
      {encode(CustodyResponse{CustodyResponse::Error{"BLOCK_NOT_FOUND", "no block \u00e9"}}),
       "{'Error': {'code': 'BLOCK_NOT_FOUND', 'message': 'no block \\u00e9'}}"},
  };
  std::string input;
  // The hex holds no space, so the script can split each line at its first one and leave the
  // spaces in the literal alone.
  for (const auto& [bytes, literal] : cases) input += to_hex(bytes) + " " + literal + "\n";
  // same() compares types as well, because in Python 1 == True and 1 == 1.0 would hide a wrong
  // encoding. Dumping the expected value again also catches bytes that mean the right thing but
  // are longer than cbor2's or ordered differently.
  const std::string out = run_python(R"py(
import sys, cbor2
def same(a, b):
    if type(a) != type(b): return False
    if isinstance(a, dict): return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list): return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b
for line in sys.stdin:
    data, literal = line.rstrip("\n").split(" ", 1)
    data = bytes.fromhex(data); expected = eval(literal)
    if not same(cbor2.loads(data), expected): print("value differs:", literal); continue
    if cbor2.dumps(expected) != data: print("re-encoding differs:", literal); continue
    print("ok")
)py", input);
  // One "ok" per case is expected. Comparing the whole output makes a failure show the literal of
  // the case that went wrong, and also notices a script that stopped early.
  EXPECT_EQ(out, [&] {
    std::string s;
    for (std::size_t i = 0; i < cases.size(); ++i) s += "ok\n";
    return s;
  }());

  // cbor2-made forms of one Put: byte strings, an indefinite map, a tag in front, a bignum.
  const std::string variants = run_python(R"py(
import sys, cbor2
ws = sys.stdin.read().strip()
cid = bytes(i * 7 for i in range(32))
plain = {'operation': {'Put': {'cid': cid, 'data': b'ab', 'workspace_id': ws, 'wallet_did': 'w'}}}
print(cbor2.dumps(plain).hex())
print(cbor2.dumps(cbor2.CBORTag(55799, plain)).hex())
print(cbor2.dumps({'operation': {'Put': [list(cid), [97, 98], ws, 'w']}, 'extra': [None, 1.5]}).hex())
inner = cbor2.dumps({'cid': cid, 'data': b'ab', 'workspace_id': ws, 'wallet_did': 'w'})[1:]
print((bytes.fromhex('a1696f7065726174696f6ea16350757400'[:-2]) + b'\xbf' + inner + b'\xff').hex())
)py", std::string(kWs));
  // The script prints four lines. The third uses the positional form and adds a key holding a list
  // with a null and a float, which has to be skipped. For the fourth it cuts the one-byte map head
  // off the inner fields and sets them between BF and FF, making a map of indefinite length.
  std::istringstream lines(variants);
  const CustodyRequest want{{CustodyOperation::Put{cid, {'a', 'b'}, ws(), "w"}}};
  std::string line;
  int seen = 0;
  while (std::getline(lines, line)) {
    ++seen;
    auto got = decode_custody_request(hex(line));
    // Must be an ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(got) << line << ": " << got.error().to_string();
    EXPECT_EQ(*got, want) << line;
  }
  // Without this count, empty output from Python would leave the loop unentered and the test
  // green.
  EXPECT_EQ(seen, 4);
}

}  // namespace
}  // namespace zinq::protocol::custody_records_test
