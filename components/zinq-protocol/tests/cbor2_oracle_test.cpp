// Python's cbor2 (Debian python3-cbor2) as an outside oracle: what we write decodes to the
// expected values and re-encodes to our exact bytes, and what cbor2 makes (tags, byte-string
// keys, indefinite lengths, duplicate keys, bignums) is read or refused as it should be.
// Skipped when /usr/bin/python3 or its cbor2 module is absent.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "python_oracle.hpp"
#include "sample_records.hpp"
#include "zinq/protocol/records/namespace.hpp"
#include "test_util.hpp"

namespace zinq::protocol::cbor2_oracle_test {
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
using test::hex;
using test::to_hex;
using test::cbor2_available;
using test::run_python;

// Each input line: <hex of our bytes> <python literal of the expected value>. The script
// prints one line per case: "ok", or what went wrong.
constexpr const char* kCheckScript = R"py(
import sys, math, cbor2
for line in sys.stdin:
    data, expected = line.rstrip("\n").split(" ", 1)
    data = bytes.fromhex(data)
    expected = eval(expected, {"inf": math.inf})
    value = cbor2.loads(data)
    if value != expected:
        print("value differs:", repr(value)); continue
    if isinstance(value, dict) and list(value) != list(expected):
        print("key order differs:", list(value)); continue
    floats = "f9" in data.hex() or "fa" in data.hex() or "fb" in data.hex()
    if not floats and cbor2.dumps(expected) != data:
        print("re-encoding differs:", cbor2.dumps(expected).hex()); continue
    print("ok")
)py";

// Gives a Python expression instead of a quoted literal. Hex holds no quote, backslash or newline,
// so arbitrary text can neither break the one-line-per-case input nor change what eval sees: "é"
// becomes bytes.fromhex('c3a9').decode().
std::string py_text(const std::string& s) {
  std::string out = "bytes.fromhex('" + to_hex({s.begin(), s.end()}) + "').decode()";
  return out;
}

// Gathers pairs of our bytes and a Python literal, sends them all through one run of the check
// script, then matches its output lines to the cases by position.
TEST(Cbor2Oracle, OurBytesDecodeToTheExpectedValues) {
  if (!cbor2_available()) GTEST_SKIP() << "python3-cbor2 not installed";
  std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases;
  cases.push_back({encode(StatementError{"PARSE_ERROR", "bad"}),
                   "{'code': 'PARSE_ERROR', 'message': 'bad'}"});
  // A variant with fields becomes a one-entry map from its name to a map of its fields, while a
  // variant without fields, such as Show below, is the bare name as a text.
  cases.push_back({encode(AdminRequest{AdminRequest::Rename{"x"}}), "{'Rename': {'new_name': 'x'}}"});
  cases.push_back({encode(WalletOperation{WalletOperation::Show{}}), "'Show'"});
  cases.push_back({encode(CriteriaRequest{{Criterion{Criterion::HasKind{WorkspaceKind::HostRoot}},
                                           Criterion{Criterion::NamePrefix{"ab"}},
                                           Criterion{Criterion::IsPublic{}}}}),
                   "{'criteria': [{'HasKind': 'host_root'}, {'NamePrefix': 'ab'}, 'IsPublic']}"});
  // The cid is expected as a list of integers, not a byte string. Its values sit on both sides of
  // 24, where an integer head grows from one byte to two: 23 is 17, 24 is 18 18.
  cases.push_back({encode(CustodyRequest{CustodyOperation{
                       CustodyOperation::Get{{0, 23, 24, 255}, "urn:zinq:workspace:x"}}}),
                   "{'operation': {'Get': {'cid': [0, 23, 24, 255], "
                   "'workspace_id': 'urn:zinq:workspace:x'}}}"});
  cases.push_back({encode(Heartbeat{}), "None"});
  // For these the script compares values but not bytes: our writer picks the narrowest exact
  // width, which cbor2 does not do by default.
  for (double d : {1.5, 0.1, 100000.0, -0.0, 65504.0, 5.960464477539063e-8, 1e300}) {
    CborWriter w;
    w.float64(d);
    char literal[64];
    // Seventeen significant digits are enough to restore a double exactly. 100000.0 prints as
    // "100000", which Python reads as an int that still equals the decoded float.
    std::snprintf(literal, sizeof literal, "%.17g", d);
    cases.push_back({w.take(), literal});
  }

  Everything e;
  e.flag = true;
  e.small = 7;
  e.medium = 4294967295u;
  e.large = 18446744073709551615u;
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal, and
  // the minus sign would be applied only after the literal is read.
  e.signed_value = -9223372036854775807 - 1;
  // 2.5 fits a half float, so its f9 head makes the script leave out the byte comparison for this
  // record; values and top-level key order are still compared.
  e.ratio = 2.5;
  e.text = "\xe6\xb0\xb4";
  e.blob = {0, 255};
  e.custody_bytes = {24, 1};
  e.cid.fill(9);
  e.note = "n";
  e.counters = {{"z", 1}, {"a", 300}};
  e.operation = GspOperation::Post;
  // hosts and branch are not set above, so the literal expects their defaults, an empty list and
  // 'main'. blob is expected as a byte string but custody_bytes as a list of integers. The run of
  // 128 spaces keeps room for the cid.
  cases.push_back(
      {encode(e),
       "{'flag': True, 'small': 7, 'medium': 4294967295, 'large': 18446744073709551615, "
       "'signed_value': -9223372036854775808, 'ratio': 2.5, 'text': '\\u6c34', "
       "'blob': b'\\x00\\xff', 'custody_bytes': [24, 1], 'cid': b'" +
           std::string(32 * 4, ' ') + "', 'note': 'n', 'counters': {'a': 300, 'z': 1}, "
           "'operation': 'Post', 'hosts': [], 'branch': 'main'}"});
  // Fill the cid literal: 32 bytes of 0x09.
  auto& literal = cases.back().second;
  // The four spaces after the quote tell the cid's literal from that of blob, which also starts
  // with b'. Adding 2 steps over the b and the quote.
  auto at = literal.find("b'    ");
  std::string cid;
  for (int i = 0; i < 32; ++i) cid += "\\x09";
  // Each \x09 is four characters, so 32 of them exactly replace the 128 spaces. The reference
  // points into the vector, so it must not be used once the loop below pushes more cases.
  literal.replace(at + 2, 32 * 4, cid);

  // A few hundred generated records, unicode texts and extreme integers included.
  std::mt19937_64 random(42);
  // Whole UTF-8 characters of one to four bytes, so that joining them in any order stays valid,
  // plus quotes, a backslash and a newline that would upset a plain Python literal.
  const std::string alphabet[] = {"a", "Z", "0", "\"", "\\", "\n", "\xc3\xa9", "\xe6\xb0\xb4",
                                  "\xf0\x9f\x98\x80", " ", "'"};
  auto random_text = [&] {
    std::string s;
    // Joins 0 to 39 pieces, so empty texts can come up too. The fixed seed gives the same texts on
    // each run.
    for (std::size_t n = random() % 40; n > 0; --n) s += alphabet[random() % std::size(alphabet)];
    return s;
  };
  for (int i = 0; i < 200; ++i) {
    NamespaceScanSuggestion h;
    h.namespace_iri = random_text();
    h.suggested_prefix = random_text();
    // Shifting by 0 to 63 bits spreads the values over all integer widths; unshifted 64-bit
    // numbers would nearly all need the nine-byte form.
    h.iri_count = random() >> (random() % 64);
    h.well_known = random() % 2;
    // The keys must stand in the order the record is written, since the script compares the key
    // lists as well as the values. The member namespace_iri is written under the key "namespace".
    std::string expected = "{'namespace': " + py_text(h.namespace_iri) +
                           ", 'suggested_prefix': " + py_text(h.suggested_prefix) +
                           ", 'iri_count': " + std::to_string(h.iri_count) +
                           ", 'well_known': " + (h.well_known ? "True" : "False") + "}";
    cases.push_back({encode(h), expected});
  }

  std::string input;
  // The script splits at the first space only, so the literal may contain spaces, but a raw
  // newline in it would start a new case.
  for (const auto& [bytes, expected] : cases) input += to_hex(bytes) + " " + expected + "\n";
  std::istringstream lines(run_python(kCheckScript, input));
  std::string line;
  for (const auto& [bytes, expected] : cases) {
    // Output line n belongs to case n. If an exception stops the script early, the lines run out
    // and the test ends here instead of reporting every later case.
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "ok") << to_hex(bytes) << " expected " << expected;
  }
}

// cbor2 builds the inputs; each line of output is "<name> <hex>".
constexpr const char* kVariantScript = R"py(
import cbor2
from cbor2 import CBORTag
d = cbor2.dumps
def out(name, data): print(name, data.hex())
out("tagged", d(CBORTag(55799, {"code": CBORTag(1, "c"), "message": CBORTag(32, "m")})))
out("bytes_keys", d({b"code": "c", b"message": "m"}))
out("indefinite_map", b"\xbf" + d("message") + d("m") + d("code") + d("c") + b"\xff")
out("chunked_text", b"\xa2" + d("code") + b"\x7f" + d("P") + d("ARSE") + b"\xff" + d("message") + d("m"))
out("duplicate", b"\xa3" + d("code") + d("a") + d("code") + d("b") + d("message") + d("m"))
out("duplicate_unknown", b"\xa4" + d("x") + d(1) + d("x") + d(2) + d("code") + d("c") + d("message") + d("m"))
out("long_key", d({"k" * 4097: 1, "code": "c", "message": "m"}))
out("long_bytes_key", d({b"k" * 4097: 1, "code": "c", "message": "m"}))
out("key_4096", d({"k" * 4096: 1, "code": "c", "message": "m"}))
deep = 0
for _ in range(255): deep = [deep]
out("nest_255", d({"x": deep, "code": "c", "message": "m"}))
out("nest_256", d({"x": [deep], "code": "c", "message": "m"}))
out("as_array", d(["c", "m"]))
out("float_key_value", d({"code": 1.5, "message": "m"}))
out("bignum_u64", d({"namespace": "w", "suggested_prefix": "n", "well_known": False, "iri_count": 2**64}))
out("bignum_fits", d({"namespace": "w", "suggested_prefix": "n", "well_known": False, "iri_count": CBORTag(2, b"\x00\x00\x01")}))
out("negative_u64", d({"namespace": "w", "suggested_prefix": "n", "well_known": False, "iri_count": -1}))
out("undefined_optional", d({"namespace": "w", "suggested_prefix": "n", "iri_count": 1, "well_known": False, "x": cbor2.undefined}))
out("bool_as_int", d({"namespace": "w", "suggested_prefix": "n", "iri_count": 1, "well_known": 1}))
out("rename_array", d({"Rename": ["x"]}))
out("rename_short", d({"Rename": []}))
out("enum_tagged_name", d(CBORTag(1, "Destroy")))
)py";

TEST(Cbor2Oracle, Cbor2MadeVariantsAreReadOrRefused) {
  if (!cbor2_available()) GTEST_SKIP() << "python3-cbor2 not installed";
  std::map<std::string, std::vector<std::uint8_t>> inputs;
  std::istringstream lines(run_python(kVariantScript, ""));
  std::string name, bytes;
  while (lines >> name >> bytes) inputs[name] = hex(bytes);
  // Must equal the number of out() calls in the script. It also catches a script that stopped
  // midway, before at() throws on a missing name.
  ASSERT_EQ(inputs.size(), 21u);

  // Folds success and failure into one string, so each variant below is a single comparison: "c/m"
  // for a record that was read, the error text otherwise.
  auto statement = [&](const std::string& n) -> std::string {
    auto r = decode<StatementError>(inputs.at(n));
    if (!r) return r.error().to_string();
    return r->code + "/" + r->message;
  };
  EXPECT_EQ(statement("tagged"), "c/m");
  EXPECT_EQ(statement("bytes_keys"), "c/m");
  EXPECT_EQ(statement("indefinite_map"), "c/m");
  EXPECT_EQ(statement("chunked_text"), "PARSE/m");
  // Repetition is refused for a field the record knows; the next case repeats the unknown key "x",
  // whose values are skipped, and is read.
  EXPECT_EQ(statement("duplicate"), "Semantic(None, \"duplicate field `code`\")");
  EXPECT_EQ(statement("duplicate_unknown"), "c/m");
  // A key may be up to 4096 bytes long, even one the record does not know. At 4097 it is refused,
  // as text or as bytes, while key_4096 below passes.
  EXPECT_EQ(statement("long_key"),
            "Semantic(None, \"invalid type: string, expected str or bytes\")");
  EXPECT_EQ(statement("long_bytes_key"),
            "Semantic(None, \"invalid type: bytes, expected str or bytes\")");
  EXPECT_EQ(statement("key_4096"), "c/m");
  // The outer map counts as a level: with 255 arrays inside it the depth is 256, which is
  // accepted, and one more array goes over the limit.
  EXPECT_EQ(statement("nest_255"), "c/m");
  EXPECT_EQ(statement("nest_256"), "RecursionLimitExceeded");
  EXPECT_EQ(statement("as_array"),
            "Semantic(None, \"invalid type: sequence, expected map\")");
  EXPECT_EQ(statement("float_key_value"),
            "Semantic(None, \"invalid type: floating point `1.5`, expected string\")");

  auto hosting = [&](const std::string& n) -> std::string {
    auto r = decode<NamespaceScanSuggestion>(inputs.at(n));
    if (!r) return r.error().to_string();
    return std::to_string(r->iri_count);
  };
  // cbor2 writes 2**64 as a tagged bignum, one more than 64 bits can hold. The next case is a
  // bignum too, but its leading zero bytes do not count, so 00 00 01 reads as 1.
  EXPECT_EQ(hosting("bignum_u64"), "Semantic(None, \"integer too large\")");
  EXPECT_EQ(hosting("bignum_fits"), "1");
  EXPECT_EQ(hosting("negative_u64"), "Semantic(None, \"unexpected negative integer\")");
  EXPECT_EQ(hosting("undefined_optional"), "1");
  auto& bool_input = inputs.at("bool_as_int");
  // The error carries the offset of the offending value. well_known is the last key and its value
  // 1 takes one byte, so that offset is the size minus one.
  EXPECT_EQ(hosting("bool_as_int"),
            "Semantic(Some(" + std::to_string(bool_input.size() - 1) + "), \"expected bool\")");

  // The fields of a struct variant may also come as an array in field order, unlike a whole
  // record, which as_array above shows being refused. An array that is too short is reported with
  // its length.
  auto rename = decode<AdminRequest>(inputs.at("rename_array"));
  ASSERT_TRUE(rename.has_value());
  EXPECT_EQ(std::get<AdminRequest::Rename>(rename->value).new_name, "x");
  EXPECT_EQ(decode<AdminRequest>(inputs.at("rename_short")).error().message,
            "invalid length 0, expected struct variant AdminRequest::Rename with 1 element");
  // The tag around the bare variant name is stepped over, so the name is still recognised.
  EXPECT_TRUE(std::holds_alternative<AdminRequest::Destroy>(
      decode<AdminRequest>(inputs.at("enum_tagged_name")).value().value));
}

}  // namespace
}  // namespace zinq::protocol::cbor2_oracle_test
