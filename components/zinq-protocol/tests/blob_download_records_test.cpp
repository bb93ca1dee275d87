// The blob and download records against Python's cbor2: what we write decodes there to the
// value we mean and cbor2's re-encoding is our exact bytes; requests that cbor2 makes, in map
// and array forms, with byte-string keys and names, decode to the request meant; and the
// forms a reader must refuse are refused with their message.

#include <gtest/gtest.h>

#include <sstream>

#include "python_oracle.hpp"
#include "test_util.hpp"
#include "zinq/protocol/records/blob.hpp"
#include "zinq/protocol/records/download.hpp"

namespace zinq::protocol {
namespace {

using test::to_hex;

// Checks the blob and download codecs in both directions against cbor2. The first test sends our
// bytes together with a Python literal of the value meant; the next two let cbor2 make the bytes
// from literals and decode them here. Cases are matched by position, one line in and one line out,
// so the order of literals, output lines and expectations has to agree. These three tests skip
// when cbor2 is not installed, while the last one, on text forms, needs no Python.
constexpr std::string_view kWs = "urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a47";

// The same URN as kWs in parsed form, so that a record built with ws() and a literal built from
// kWs name one workspace.
core::WorkspaceId ws() { return core::parse_workspace_id(kWs).value(); }

// Unwraps a decoded record. A failed decode is reported as a test failure with its error text and
// a default T is returned, so the comparison around the call still runs instead of reading a
// missing value. T must therefore be default constructible.
template <class T>
T must(Decoded<T> decoded) {
  if (!decoded) {
    ADD_FAILURE() << decoded.error().to_string();
    return T{};
  }
  return std::move(*decoded);
}

// Two digits make one byte: "a163" gives 0xA1, 0x63. A lone last digit is dropped, and a pair such
// as "zz" makes std::stoi throw.
std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  // The bound is written i + 1 < size because size() - 1 would wrap round on an empty string.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Prints one line for each input line. same() compares types first because Python holds True == 1
// and 1 == 1.0, and compares the key lists because dict equality ignores order. The split stops at
// the first space, since the literal has spaces of its own. Re-encoding the literal then also pins
// the integer widths and length forms.
constexpr const char* kSameScript = R"py(
import sys, cbor2
def same(a, b):
    if type(a) != type(b): return False
    if isinstance(a, dict): return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list): return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b
for line in sys.stdin:
    data, literal = line.rstrip("\n").split(" ", 1)
    data = bytes.fromhex(data)
    expected = eval(literal)
    value = cbor2.loads(data)
    if not same(value, expected):
        print("value differs:", repr(value)); continue
    if cbor2.dumps(expected) != data:
        print("re-encoding differs:", cbor2.dumps(expected).hex()); continue
    print("ok")
)py";

// The cases pin how unset fields are written: filename and content_type of a Get go out as null,
// while its workspace_id, the session_token and the optional fields of a response are left out of
// the map.
TEST(BlobDownloadRecordsCbor2, WrittenRecordsDecodeToTheExpectedValues) {
  if (!test::cbor2_available()) GTEST_SKIP() << "python3-cbor2 not installed";
  const std::string cid(64, 'a');
  const std::string q = "'" + cid + "'";
  const std::string w = "'" + std::string(kWs) + "'";
  // Sizes 0, 5 and 9 fit in the CBOR head byte, while 16777216 (2^24) takes a four-byte argument,
  // so a short and a long form are both matched. The branch given as "Main" is expected as 'main',
  // because parsing folds its case before anything is written.
  std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
      {encode(BlobRequest{3, {BlobOperation::Get{cid, std::nullopt, "text/plain", std::nullopt}}, std::nullopt}),
       "{'version': 3, 'operation': {'Get': {'cid': " + q + ", 'filename': None, 'content_type': 'text/plain'}}}"},
      {encode(BlobRequest{1, {BlobOperation::Get{cid, "a.txt", std::nullopt, ws()}}, "tok"}),
       "{'version': 1, 'operation': {'Get': {'cid': " + q + ", 'filename': 'a.txt', 'content_type': None, "
       "'workspace_id': " + w + "}}, 'session_token': 'tok'}"},
      {encode(BlobRequest{1, {BlobOperation::Put{"image/png", std::nullopt, ws()}}, std::nullopt}),
       "{'version': 1, 'operation': {'Put': {'content_type': 'image/png', 'filename': None, 'workspace_id': " + w + "}}}"},
      {encode(BlobResponse{7, {BlobResult::GetOk{cid, 5, "application/octet-stream", std::nullopt}}}),
       "{'version': 7, 'result': {'GetOk': {'cid': " + q + ", 'size': 5, 'content_type': 'application/octet-stream'}}}"},
      {encode(BlobResponse{7, {BlobResult::GetOk{cid, 16777216, "text/plain", "b.txt"}}}),
       "{'version': 7, 'result': {'GetOk': {'cid': " + q + ", 'size': 16777216, 'content_type': 'text/plain', 'filename': 'b.txt'}}}"},
      {encode(BlobResponse{1, {BlobResult::PutOk{cid, 0, std::nullopt, std::nullopt}}}),
       "{'version': 1, 'result': {'PutOk': {'cid': " + q + ", 'size': 0}}}"},
      {encode(BlobResponse{1, {BlobResult::PutOk{cid, 9, "text/plain", "c"}}}),
       "{'version': 1, 'result': {'PutOk': {'cid': " + q + ", 'size': 9, 'content_type': 'text/plain', 'filename': 'c'}}}"},
      {encode(BlobResponse{1, {BlobResult::Error{"NOT_FOUND", "blob not found: x"}}}),
       "{'version': 1, 'result': {'Error': {'code': 'NOT_FOUND', 'message': 'blob not found: x'}}}"},
      {encode(DownloadRequest{std::string(kWs), {DownloadScope::Workspace{}}, RdfFormat::NTriples, std::nullopt}),
       "{'workspace_id': " + w + ", 'scope': 'Workspace', 'format': 'NTriples'}"},
      {encode(DownloadRequest{"x", {DownloadScope::Branch{core::parse_branch_ref("Main").value()}}, RdfFormat::Trig, "t"}),
       "{'workspace_id': 'x', 'scope': {'Branch': 'main'}, 'format': 'Trig', 'session_token': 't'}"},
      {encode(DownloadResponse{true, "application/n-triples", std::nullopt}),
       "{'success': True, 'content_type': 'application/n-triples'}"},
      {encode(DownloadResponse{false, "", "expected DownloadRequest, got BranchUpdate"}),
       "{'success': False, 'content_type': '', 'error': 'expected DownloadRequest, got BranchUpdate'}"},
  };
  std::string input;
  // Hex has no spaces, so the first space on the line marks where the literal starts.
  for (const auto& [bytes, literal] : cases) input += to_hex(bytes) + " " + literal + "\n";
  std::string expected;
  for (std::size_t i = 0; i < cases.size(); ++i) expected += "ok\n";
  // Comparing the whole output shows which case differs and why, and a script that stops early
  // fails for its missing lines.
  EXPECT_EQ(test::run_python(kSameScript, input), expected);
}

// cbor2 writes each Python value; we decode it and compare with the request meant.
TEST(BlobDownloadRecordsCbor2, RequestsMadeByCbor2Decode) {
  if (!test::cbor2_available()) GTEST_SKIP() << "python3-cbor2 not installed";
  // Upper-case digits, compared below as they stand: the decoder must hand the cid back without
  // folding its case.
  const std::string cid(64, 'F');
  const std::string w = std::string(kWs);
  // The assertions below use these positions as indexes. In array form the fields go by position:
  // cid, filename, content_type, workspace_id for Get, and content_type, filename, workspace_id
  // for Put. A Get array may stop before workspace_id, as the first literal does. The literals
  // with 'extra' and 'other' carry an unknown key that must be skipped.
  const std::vector<std::string> literals = {
      "{'version': 2, 'operation': {'Get': ['" + cid + "', None, None]}}",
      "{'version': 2, 'operation': {'Get': {'cid': '" + cid + "'}}, 'extra': [1, 2]}",
      "{'operation': {b'Put': ['text/csv', 'x.csv', None]}, b'version': 9}",
      "{'version': 1, 'operation': {'Put': {'workspace_id': '" + w + "', 'filename': 'f'}}, 'session_token': 's'}",
      "{'version': 1, 'operation': {'Get': ['" + cid + "', 'n', 't', '" + w + "']}}",
      "{'workspace_id': 'ws', 'scope': 'Workspace', 'format': b'NQuads'}",
      "{'format': 'Turtle', 'scope': {'Branch': 'Main'}, 'workspace_id': 'ws', 'other': 1}",
      "{'workspace_id': 'ws', 'scope': {'Branch': 'urn:zinq:branch:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2b01'}, 'format': 'Trig', 'session_token': None}",
  };
  std::string input;
  for (const auto& l : literals) input += l + "\n";
  const std::string out = test::run_python(
      "import sys, cbor2\nfor line in sys.stdin:\n    print(cbor2.dumps(eval(line)).hex())\n", input);
  std::istringstream lines(out);
  std::vector<std::vector<std::uint8_t>> bytes;
  for (std::string hex; std::getline(lines, hex);) bytes.push_back(from_hex(hex));
  // An ASSERT, because the indexes below would run past the vector if Python had printed fewer
  // lines.
  ASSERT_EQ(bytes.size(), literals.size());

  EXPECT_EQ(must(decode_blob_request(bytes[0])),
            (BlobRequest{2, {BlobOperation::Get{cid, std::nullopt, std::nullopt, std::nullopt}}, std::nullopt}));
  // Left-out map fields and explicit nulls in an array must read to the same request, with the
  // extra key making no difference.
  EXPECT_EQ(must(decode_blob_request(bytes[1])), must(decode_blob_request(bytes[0])));
  // Keys and variant name arrive as byte strings here, and the operation comes before the version.
  EXPECT_EQ(must(decode_blob_request(bytes[2])),
            (BlobRequest{9, {BlobOperation::Put{"text/csv", "x.csv", std::nullopt}}, std::nullopt}));
  // Map fields are matched by name: workspace_id comes first and the missing content_type reads as
  // unset.
  EXPECT_EQ(must(decode_blob_request(bytes[3])),
            (BlobRequest{1, {BlobOperation::Put{std::nullopt, "f", ws()}}, "s"}));
  EXPECT_EQ(must(decode_blob_request(bytes[4])),
            (BlobRequest{1, {BlobOperation::Get{cid, "n", "t", ws()}}, std::nullopt}));
  EXPECT_EQ(must(decode_download_request(bytes[5])),
            (DownloadRequest{"ws", {DownloadScope::Workspace{}}, RdfFormat::NQuads, std::nullopt}));
  // 'Main' must equal the reference parsed from "main", so case is folded on reading too.
  EXPECT_EQ(must(decode_download_request(bytes[6])),
            (DownloadRequest{"ws", {DownloadScope::Branch{core::parse_branch_ref("main").value()}},
                             RdfFormat::Turtle, std::nullopt}));
  // A URN in the Branch scope must read as that branch's id. std::get throws if the decoder chose
  // the Workspace scope instead.
  const auto by_id = must(decode_download_request(bytes[7]));
  EXPECT_EQ(std::get<DownloadScope::Branch>(by_id.scope.value).branch,
            core::parse_branch_ref("urn:zinq:branch:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2b01").value());
}

// Covers wrong shapes, missing, repeated and unknown names, and values that fail their own parser.
// The record itself must be a map, even though the test above shows that a variant's contents may
// be an array.
TEST(BlobDownloadRecords, MalformedRequestsAreRefusedWithTheirMessage) {
  if (!test::cbor2_available()) GTEST_SKIP() << "python3-cbor2 not installed";
  struct Row {
    std::string literal;
    // True sends the row to decode_blob_request, false to decode_download_request.
    bool blob;
    // Text that must occur somewhere in the error's to_string form. A message starting with
    // "duplicate" also makes the loop replace the row's bytes.
    std::string message;
  };
  const std::vector<Row> rows = {
      {"[1, {'Get': ['c', None, None]}]", true, "invalid type: sequence, expected map"},
      {"{'operation': {'Get': {'cid': 'c'}}}", true, "missing field `version`"},
      {"{'version': 1}", true, "missing field `operation`"},
      {"{'version': 1, 'operation': {'Delete': {}}}", true, "unknown variant `Delete`, expected `Get` or `Put`"},
      {"{'version': 1, 'version': 2}", true, "duplicate field `version`"},
      {"{'version': 1, 'operation': {'Put': [None, None, 'urn:zinq:nope']}}", true, "invalid workspace_id"},
      {"{'workspace_id': 'w', 'scope': 'Workspace'}", false, "missing field `format`"},
      {"{'workspace_id': 'w', 'scope': 'Workspace', 'format': 'Json'}", false,
       "unknown variant `Json`, expected one of `Trig`, `NQuads`, `Turtle`, `NTriples`"},
      {"{'workspace_id': 'w', 'scope': {'Branch': ''}, 'format': 'Trig'}", false, "branch"},
      {"['w', 'Workspace', 'Trig']", false, "invalid type: sequence, expected map"},
  };
  std::string input;
  for (const auto& r : rows) input += r.literal + "\n";
  // Python's dict keeps the last of a repeated key: the duplicate row is written by hand.
  const std::string out = test::run_python(
      "import sys, cbor2\nfor line in sys.stdin:\n    print(cbor2.dumps(eval(line)).hex())\n", input);
  std::istringstream lines(out);
  std::size_t i = 0;
  for (std::string hex; std::getline(lines, hex); ++i) {
    // Stops before rows[i] is read out of range if Python prints more lines than there are rows.
    ASSERT_LT(i, rows.size());
    SCOPED_TRACE(rows[i].literal);
    std::vector<std::uint8_t> bytes = from_hex(hex);
    // The replacement is a map of two pairs, both keyed "version", with the values 1 and 2.
    if (rows[i].message.starts_with("duplicate")) {
      bytes = {0xA2, 0x67, 'v', 'e', 'r', 's', 'i', 'o', 'n', 0x01, 0x67, 'v', 'e', 'r', 's', 'i', 'o', 'n', 0x02};
    }
    // Stays in place when the decoder accepts the payload, so the search below fails and the
    // output says "decoded".
    std::string error = "decoded";
    if (rows[i].blob) {
      if (auto d = decode_blob_request(bytes); !d) error = d.error().to_string();
    } else if (auto d = decode_download_request(bytes); !d) {
      error = d.error().to_string();
    }
    EXPECT_NE(error.find(rows[i].message), std::string::npos) << error;
  }
  // Without this, rows whose output line never came would pass unchecked.
  EXPECT_EQ(i, rows.size());
}

// Formats and the Workspace scope print as their bare variant names, in the same spelling that the
// wire literals above use.
TEST(BlobDownloadRecords, DebugFormsOfScopeAndFormat) {
  EXPECT_EQ(rdf_format_text(RdfFormat::NTriples), "NTriples");
  EXPECT_EQ(rdf_format_text(RdfFormat::Trig), "Trig");
  EXPECT_EQ(download_scope_text({DownloadScope::Workspace{}}), "Workspace");
  // For a branch the test asks just that its name appears, leaving the wording around it open.
  const std::string branch = download_scope_text({DownloadScope::Branch{core::parse_branch_ref("main").value()}});
  EXPECT_NE(branch.find("main"), std::string::npos) << branch;
  // The token never reaches a diagnostic text.
  const std::string text = diagnostic_text(
      BlobRequest{1, {BlobOperation::Put{std::nullopt, std::nullopt, std::nullopt}}, "secret-token"});
  EXPECT_EQ(text.find("secret-token"), std::string::npos) << text;
}

}  // namespace
}  // namespace zinq::protocol
