// The session handshake's records: what cbor2 makes of our frames and we of its encodings, the
// readers' refusals, the token kept out of diagnostic texts, and the signed challenge bytes.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "python_oracle.hpp"
#include "test_util.hpp"
#include "zinq/protocol/frame.hpp"
#include "zinq/protocol/records/session.hpp"

namespace zinq::protocol {
namespace {

using namespace test;

// Compares the session records with an independent CBOR implementation in both directions, then
// with short hand-made byte strings. For our encodings, payload_of strips the frame header, and a
// Python script reads the bare CBOR and writes it again. For the other direction the script prints
// hex, which goes through the decoders. Those two tests are skipped where cbor2 is missing; the
// remaining ones need no Python. The tests share no state beyond this sample token, which is
// encoded in one test and must be absent from a text in another.
constexpr std::string_view kToken = "0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9";

// The payload of a typed frame: after the length and the type byte, which must be `type`.
std::vector<std::uint8_t> payload_of(const FrameBytes& frame, MessageType type) {
  EXPECT_TRUE(frame.has_value());
  const auto& bytes = *frame;
  // The bounds-checked read comes before the unchecked ones below, so a frame shorter than five
  // bytes throws here instead of being read past its end.
  EXPECT_EQ(bytes.at(4), to_u8(type));
  // The length is big-endian: 00 00 01 02 gives 258. The bytes are widened before the shift
  // because a byte would otherwise be promoted to a signed int, which a shift by 24 can overflow.
  const std::uint32_t length = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                               (std::uint32_t{bytes[2]} << 8) | bytes[3];
  // The length counts the type byte and the payload but not its own four bytes: a length of 10
  // means 14 bytes in the frame, 9 of them payload.
  EXPECT_EQ(length + 4, bytes.size());
  return {bytes.begin() + 5, bytes.end()};
}

// Each of our frames must carry the value cbor2 reads from its literal, byte for byte as cbor2
// writes that value.
TEST(SessionRecords, Cbor2ReadsWhatWeWrite) {
  if (!cbor2_available()) GTEST_SKIP() << "python3-cbor2 not installed";
  const std::string token(kToken);
  // The key order inside each literal matters, since Python dicts keep it and cbor2 writes entries
  // in that order. The first case also requires an absent workspace to be written as an explicit
  // null, not left out.
  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
      {payload_of(encode_session_frame(SessionInitRequest{"did:key:z6MkA", std::nullopt}),
                  MessageType::SessionInitRequest),
       "{'did': 'did:key:z6MkA', 'workspace_id': None}"},
      {payload_of(encode_session_frame(SessionInitRequest{"did:key:z6MkA", "urn:zinq:workspace:x"}),
                  MessageType::SessionInitRequest),
       "{'did': 'did:key:z6MkA', 'workspace_id': 'urn:zinq:workspace:x'}"},
      {payload_of(encode_session_frame(SessionChallenge{std::string(64, 'a')}),
                  MessageType::SessionChallenge),
       "{'nonce_hex': '" + std::string(64, 'a') + "'}"},
      {payload_of(encode_session_frame(SessionChallengeResponse{std::string(128, 'F')}),
                  MessageType::SessionChallengeResponse),
       "{'signature_hex': '" + std::string(128, 'F') + "'}"},
      {payload_of(encode_session_frame(SessionInitResponse{SessionInitResponse::Ok{token, 3}}),
                  MessageType::SessionInitResponse),
       "{'Ok': {'session_token': '" + token + "', 'workspace_count': 3}}"},
      {payload_of(encode_session_frame(
                      SessionInitResponse{SessionInitResponse::Error{"AUTH_FAILED", "signature verification failed"}}),
                  MessageType::SessionInitResponse),
       "{'Error': {'code': 'AUTH_FAILED', 'message': 'signature verification failed'}}"},
  };
  std::string input;
  // Each case becomes one line of hex, a space and the literal. The script splits at the first
  // space alone, so a literal may contain spaces but no newline.
  for (const auto& [bytes, literal] : cases) input += to_hex(bytes) + " " + literal + "\n";
  // Types are compared before values because Python holds 3 == 3.0 and 1 == True, and key lists
  // are compared because dict equality ignores order. Re-encoding then catches what loads would
  // accept, such as a length written in more bytes than it needs. A case prints a single line,
  // either "ok" or the reason with its literal.
  const std::string out = run_python(R"py(
import sys, cbor2
def same(a, b):
    if type(a) != type(b): return False
    if isinstance(a, dict): return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b
for line in sys.stdin:
    data, literal = line.rstrip("\n").split(" ", 1)
    data = bytes.fromhex(data); expected = eval(literal)
    if not same(cbor2.loads(data), expected): print("value differs:", literal); continue
    if cbor2.dumps(expected) != data: print("re-encoding differs:", literal); continue
    print("ok")
)py", input);
  // Comparing against one "ok" per case also fails when the script stops early, and the mismatch
  // shows which literal differed.
  std::string all_ok;
  for (std::size_t i = 0; i < cases.size(); ++i) all_ok += "ok\n";
  EXPECT_EQ(out, all_ok);
}

// What a client or a node may send: keys in another order, unknown keys, null and absent
// workspaces, indefinite maps, byte-string keys.
TEST(SessionRecords, ReadersTakeEveryFormCbor2Writes) {
  if (!cbor2_available()) GTEST_SKIP() << "python3-cbor2 not installed";
  // The helper indefinite drops the first byte of a normal encoding and puts BF and FF around the
  // rest. That works for maps of up to 23 entries, whose head is one byte; here A2 is replaced.
  const std::string out = run_python(R"py(
import cbor2
def indefinite(m):
    body = cbor2.dumps(m)[1:]
    return b'\xbf' + body + b'\xff'
print(cbor2.dumps({'workspace_id': 'urn:zinq:workspace:x', 'extra': [1, 2.5], 'did': 'did:key:z'}).hex())
print(cbor2.dumps({'did': 'did:key:z'}).hex())
print(indefinite({'did': 'did:key:z', 'workspace_id': None}).hex())
print(cbor2.dumps({b'signature_hex': 'ab' * 64}).hex())
print(cbor2.dumps({'Ok': {'workspace_count': 7, 'session_token': 'cd' * 32}}).hex())
)py", "");
  std::istringstream lines(out);
  std::string a, b, c, d, e;
  // Extraction takes one hex word per output line. If the script printed fewer than five, the test
  // stops and shows what it did print.
  ASSERT_TRUE(lines >> a >> b >> c >> d >> e) << out;
  auto r1 = decode_session_init_request(hex(a));
  ASSERT_TRUE(r1) << r1.error().to_string();
  // The unknown key sits between the two known ones and holds a nested list with a float, so the
  // reader has to skip a whole value to reach did.
  EXPECT_EQ(*r1, (SessionInitRequest{"did:key:z", "urn:zinq:workspace:x"}));
  // One input lacks the key and the other carries null in an indefinite map; both must give an
  // empty workspace.
  for (const auto& none : {b, c}) {
    auto r = decode_session_init_request(hex(none));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, (SessionInitRequest{"did:key:z", std::nullopt}));
  }
  // The key arrives as a byte string rather than a text string and must still match the field
  // name.
  auto r4 = decode_session_challenge_response(hex(d));
  ASSERT_TRUE(r4) << r4.error().to_string();
  std::string ab;
  for (int i = 0; i < 64; ++i) ab += "ab";
  EXPECT_EQ(r4->signature_hex, ab);
  auto r5 = decode_session_init_response(hex(e));
  ASSERT_TRUE(r5) << r5.error().to_string();
  // get_if gives null when the answer holds the other alternative, so the assertion has to precede
  // the read of the count.
  const auto* ok = std::get_if<SessionInitResponse::Ok>(&r5->value);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->workspace_count, 7U);
}

TEST(SessionRecords, RefusalsNameWhatIsWrong) {
  // {} has no did; {"did": 5} has the wrong kind; a challenge response without its signature.
  auto no_did = decode_session_init_request(hex("A0"));
  ASSERT_FALSE(no_did);
  EXPECT_NE(no_did.error().to_string().find("did"), std::string::npos) << no_did.error().to_string();
  // A1 opens a map of one entry, 63 646964 is the text "did", and 05 is the integer 5 where text
  // is expected.
  auto wrong_kind = decode_session_init_request(hex("A1 63 646964 05"));
  EXPECT_FALSE(wrong_kind);
  // This is the well-formed map {"did": "z"}: the refusal must come from the absent signature_hex,
  // not from broken CBOR.
  auto no_signature = decode_session_challenge_response(hex("A1 63 646964 61 7A"));
  ASSERT_FALSE(no_signature);
  EXPECT_NE(no_signature.error().to_string().find("signature_hex"), std::string::npos);
  // An answer naming no known variant.
  EXPECT_FALSE(decode_session_init_response(hex("A1 64 4D617962 A0")));
}

TEST(SessionRecords, DiagnosticTextLeavesTheTokenOut) {
  const std::string text =
      session_diagnostic_text(SessionInitResponse{SessionInitResponse::Ok{std::string(kToken), 2}});
  EXPECT_EQ(text.find(kToken), std::string::npos) << text;
  // Requiring the count's name keeps an empty text from passing the check above.
  EXPECT_NE(text.find("workspace_count"), std::string::npos) << text;
}

TEST(SessionRecords, ChallengeMessageBindsTheNodeKey) {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 32> nonce{};
  // The key runs from 00 to 1F and the nonce covers E0 to FF (F0 at index 0, EF at index 31). No
  // value occurs in both, so swapping the two parts or repeating one would change the message.
  for (std::size_t i = 0; i < 32; ++i) {
    key[i] = static_cast<std::uint8_t>(i);
    nonce[i] = static_cast<std::uint8_t>(0xF0 ^ i);
  }
  const auto message = session_challenge_message(key, nonce);
  // The parts follow one another without separators or lengths: context, then node key, then
  // nonce. Both sides of a handshake must build the same bytes for a signature to verify.
  std::vector<std::uint8_t> expected(SESSION_CHALLENGE_CONTEXT.begin(), SESSION_CHALLENGE_CONTEXT.end());
  expected.insert(expected.end(), key.begin(), key.end());
  expected.insert(expected.end(), nonce.begin(), nonce.end());
  EXPECT_EQ(message, expected);
  // The expected bytes above use the same context constant, so they would follow a change to it.
  // The literal 25 pins its length separately, for 89 bytes in total.
  EXPECT_EQ(message.size(), 25U + 32 + 32);
}

}  // namespace
}  // namespace zinq::protocol
