/*
 * Checks how a 32-byte Ed25519 key becomes a node id and is read back from its did:key, multibase
 * and hex spellings. Two fixed keys feed most tests: one encodes a curve point and one does not,
 * because node ids refuse a non-point while the did:key functions accept it. Failure tests compare
 * exact messages, and also the rejected text that the error carries. The last test sends fixed and
 * seeded random keys through a Python script and compares its answers with the library's, key by
 * key in the same order.
 */
#include <zinq/core/base58.hpp>
#include <zinq/core/did_key.hpp>
#include <zinq/core/ed25519_point.hpp>
#include <zinq/core/node_id.hpp>

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "python_oracle.hpp"

namespace zinq::core {
namespace {

// Writes two lower-case digits per byte, high half first, so 0x58 gives "58" and a key gives 64
// characters. It is separate from node_id_to_hex so that it can serve as the expected value for
// it.
std::string hex(const Ed25519PublicKey& key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : key) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// Needs at least 64 digits: a missing pair makes substr or std::stoi throw. The constants below
// are built with it before main starts, so a literal that is too short would end the program
// before a test runs.
Ed25519PublicKey key_from_hex(std::string_view text) {
  Ed25519PublicKey key{};
  for (std::size_t i = 0; i < 32; ++i) {
    key[i] = static_cast<std::uint8_t>(std::stoi(std::string(text.substr(2 * i, 2)), nullptr, 16));
  }
  return key;
}

// A key that is a point: the base point's y = 4/5, whose encoding is 0x58 followed by 0x66s.
const Ed25519PublicKey kBasePoint =
    key_from_hex("5866666666666666666666666666666666666666666666666666666666666666");
// y = 2 is not on the curve ((y^2 - 1) / (d y^2 + 1) is not a square).
const Ed25519PublicKey kNotAPoint =
    key_from_hex("0200000000000000000000000000000000000000000000000000000000000000");

// Returns an empty InvalidFormat when the error holds something else, so the caller's comparisons
// fail normally instead of reading through a null pointer. EXPECT is used because ASSERT cannot
// return from a function that yields a value.
NameError::InvalidFormat format_error(const NameError& error) {
  const auto* f = error.get_if<NameError::InvalidFormat>();
  EXPECT_NE(f, nullptr) << error.debug_string();
  return f != nullptr ? *f : NameError::InvalidFormat{};
}

TEST(NodeIdTest, TextForms) {
  const NodeId id = node_id_from_bytes(kBasePoint).value();
  // 8 characters of "did:key:", the 'z' and 47 base58 digits for the 34 payload bytes make 56.
  EXPECT_EQ(id.did().size(), 56u);
  EXPECT_TRUE(id.did().starts_with("did:key:z6Mk"));
  // Dropping the 8 characters of "did:key:" leaves the body, which still starts with its multibase
  // letter 'z'.
  EXPECT_EQ(node_id_did_body(id), std::string_view(id.did()).substr(8));
  // Four characters shorter than the 48-character body.
  EXPECT_EQ(node_id_short_id(id).size(), 44u);
  EXPECT_EQ(node_id_to_hex(id), hex(kBasePoint));
  EXPECT_EQ(did_key_from_public_key(kBasePoint), id.did());

  // Every spelling reads back to the same id.
  std::string upper = hex(kBasePoint);
  // The cast to unsigned char matters because std::toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& text : {id.did(), hex(kBasePoint), upper}) {
    EXPECT_EQ(parse_node_id_text(text).value(), id) << text;
  }
  EXPECT_EQ(node_id_from_multibase_body(node_id_did_body(id)).value(), id);
  EXPECT_EQ(node_id_to_hex(parse_node_id_hex(upper).value()), hex(kBasePoint));

  const NodeId zero = zero_node_id();
  EXPECT_EQ(node_id_to_hex(zero), std::string(64, '0'));
  // The payload starts with 0xED whatever the key is, so the number of base58 digits, and with it
  // the length of 56, does not depend on the key.
  EXPECT_EQ(zero.did().size(), 56u);
}

// The multibase letter 'f' announces base16, so "fed01" is that letter followed by the bytes 0xED
// 0x01. Comparing did() as well as the id shows that the text is rebuilt in base58 and not kept as
// it was read.
TEST(NodeIdTest, OtherMultibaseBasesGiveTheCanonicalDid) {
  const NodeId id = node_id_from_bytes(kBasePoint).value();
  // base16 of 0xED 0x01 + key
  const auto from_hex = did_to_node_id("did:key:fed01" + hex(kBasePoint)).value();
  EXPECT_EQ(from_hex, id);
  EXPECT_EQ(from_hex.did(), id.did());
}

// Each failure must name the first rule that the text breaks. Text starting with "did:key:" goes
// to the multibase decoder and the rest is judged as hex, which is why "did:key" without its last
// colon gets the hex message.
TEST(NodeIdTest, ParseFailures) {
  const NodeId id = node_id_from_bytes(kBasePoint).value();
  std::string corrupt = id.did();
  // Index 20 lies beyond the nine characters of "did:key:z", so the prefix stays intact and only a
  // digit is wrong.
  corrupt[20] = '0';  // not in the base58 alphabet
  struct Case {
    std::string input;
    std::string message;
    std::string value;
  };
  // Lengths 63 and 65 bracket the required 64, and the "g" case has the right length but a bad
  // digit. The non-point is well-formed hex, so it gets as far as the curve check.
  std::vector<Case> cases = {
      {std::string(63, 'a'), "expected 64 lowercase hex characters", std::string(63, 'a')},
      {std::string(65, 'a'), "expected 64 lowercase hex characters", std::string(65, 'a')},
      {std::string(63, 'a') + "g", "expected 64 lowercase hex characters",
       std::string(63, 'a') + "g"},
      {hex(kNotAPoint), "not a valid Ed25519 public key (invalid curve point)", hex(kNotAPoint)},
      {"did:key", "expected 64 lowercase hex characters", "did:key"},
      {corrupt, "multibase decode failed", corrupt},
      {"did:key:", "multibase decode failed", "did:key:"},
  };
  // Valid base58btc payloads of 33 and 35 bytes, and one of 34 bytes with the wrong prefix.
  std::vector<std::uint8_t> payload = {0xED, 0x01};
  payload.insert(payload.end(), kBasePoint.begin(), kBasePoint.end());
  // The 'z' is added by hand because base58btc_encode gives the digits without a multibase letter.
  auto did_of = [](std::vector<std::uint8_t> bytes) {
    return "did:key:z" + base58btc_encode(bytes);
  };
  auto short_payload = payload;
  short_payload.pop_back();
  auto long_payload = payload;
  long_payload.push_back(0);
  auto wrong_prefix = payload;
  // The payload keeps its 34 bytes, so it passes the length check and fails on the prefix alone.
  wrong_prefix[0] = 0xEC;
  const std::string length_message =
      "expected 34-byte multicodec payload (2-byte prefix + 32-byte key)";
  cases.push_back({did_of(short_payload), length_message, did_of(short_payload)});
  cases.push_back({did_of(long_payload), length_message, did_of(long_payload)});
  cases.push_back({did_of(wrong_prefix), "expected Ed25519 multicodec prefix (0xed 0x01)",
                   did_of(wrong_prefix)});
  for (const auto& c : cases) {
    auto parsed = parse_node_id_text(c.input);
    // Stops here on success, since calling error() on a result that holds a value is undefined.
    ASSERT_FALSE(parsed.has_value()) << c.input;
    const auto error = format_error(parsed.error());
    EXPECT_EQ(error.kind, "node_id");
    EXPECT_EQ(error.message, c.message) << c.input;
    EXPECT_EQ(error.value, c.value);
  }
  // A non-point in upper case reports the lower-case bytes.
  auto not_point = parse_node_id_hex("02" + std::string(62, '0'));
  ASSERT_FALSE(not_point.has_value());
  EXPECT_EQ(not_point.error().to_string(),
            "invalid node_id: not a valid Ed25519 public key (invalid curve point) (got: 02" +
                std::string(62, '0') + ")");
  // Unlike parse_node_id_text, this function does not fall back to hex, so "x" is refused for its
  // missing prefix.
  EXPECT_EQ(did_to_node_id("x").error().to_string(),
            "invalid node_id: expected did:key: prefix (got: x)");
}

// Free text may be a multibase body or hex. A failure gives nullopt without a reason, and the two
// match functions compare only the beginning of the id's text.
TEST(NodeIdTest, TryParseAndMatching) {
  const NodeId id = node_id_from_bytes(kBasePoint).value();
  EXPECT_EQ(try_parse_node_id(node_id_did_body(id)), id);
  EXPECT_EQ(try_parse_node_id(hex(kBasePoint)), id);
  EXPECT_EQ(try_parse_node_id("z6M"), std::nullopt);
  EXPECT_EQ(try_parse_node_id(hex(kNotAPoint)), std::nullopt);
  EXPECT_EQ(try_parse_node_id(id.did()), std::nullopt);  // the did: form is not free-text form

  const std::string_view short_id = node_id_short_id(id);
  // An empty prefix matches, so callers that want a real selection must rule it out themselves.
  EXPECT_TRUE(node_id_matches_short_id(id, ""));
  EXPECT_TRUE(node_id_matches_short_id(id, short_id.substr(0, 4)));
  EXPECT_FALSE(node_id_matches_short_id(id, std::string(short_id) + "x"));
  EXPECT_TRUE(node_id_matches_did_prefix(id, "z6Mk"));
  // Case counts, because upper and lower case letters are different base58 digits.
  EXPECT_FALSE(node_id_matches_did_prefix(id, "Z6Mk"));
}

// The error is one of two types: Utf8Error when the bytes are not text, NameError when they are
// text but not a node id.
TEST(NodeIdTest, FromUtf8) {
  const NodeId id = node_id_from_bytes(kBasePoint).value();
  const std::string text = hex(kBasePoint);
  EXPECT_EQ(
      node_id_from_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))
          .value(),
      id);
  // 0xC3 opens a two-byte sequence that never ends, so the valid part is the 2 bytes "ab".
  const std::uint8_t bad[] = {'a', 'b', 0xC3};
  auto error = node_id_from_utf8(bad);
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(std::get<Utf8Error>(error.error().value).valid_up_to, 2u);
  const std::uint8_t short_text[] = {'a', 'b'};
  EXPECT_TRUE(std::holds_alternative<NameError>(node_id_from_utf8(short_text).error().value));
}

// The did:key functions look at the prefix, the length and the multicodec bytes but not at the
// curve, so kNotAPoint passes through them unchanged.
TEST(DidKeyTest, ParseAndDecode) {
  const std::string did = did_key_from_public_key(kNotAPoint);  // no point check here
  const DidKey parsed = parse_did_key(did).value();
  EXPECT_EQ(parsed.text(), did);
  EXPECT_EQ(decode_ed25519_multicodec(parsed).value(), kNotAPoint);
  EXPECT_EQ(anonymous_did().text(), "did:key:anonymous");

  // 2 prefix bytes, 32 key bytes and one extra give the 35 reported below.
  std::vector<std::uint8_t> payload = {0xED, 0x01};
  payload.insert(payload.end(), kBasePoint.begin(), kBasePoint.end());
  payload.push_back(7);
  // The message quotes at most 8 bytes of a wrong prefix. After "did:ke" the two-byte character
  // fills bytes 6 and 7 and is kept; after "did:kex" it would need bytes 7 and 8, so the quote
  // stops after 7 bytes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"did:key:anonymous", "invalid DID: expected 'z' (base58btc) multibase prefix"},
      {"did:key:", "invalid DID: expected 'z' (base58btc) multibase prefix"},
      {"hello", "invalid DID: expected 'did:key:' prefix, got 'hello'"},
      {"did:web:example.com:x", "invalid DID: expected 'did:key:' prefix, got 'did:web:'"},
      // A multi-byte character across the 8-byte mark is left out whole.
      {"did:ke\xC3\xA9xyz", "invalid DID: expected 'did:key:' prefix, got 'did:ke\xC3\xA9'"},
      {"did:kex\xC3\xA9yz", "invalid DID: expected 'did:key:' prefix, got 'did:kex'"},
      {"did:key:z0",
       "invalid DID: multibase decode failed: invalid base58btc character '0' at offset 0"},
      {"did:key:z" + base58btc_encode(payload), "invalid DID: expected 34 bytes, got 35"},
      {"did:key:z" + base58btc_encode(std::vector<std::uint8_t>(34, 1)),
       "invalid DID: not an Ed25519 multicodec prefix"},
  };
  for (const auto& [text, message] : cases) {
    auto result = parse_did_key(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error().to_string(), message);
  }
  // anonymous_did() yields a DidKey that parse_did_key would refuse. Decoding it takes the 'a' of
  // "anonymous" as a multibase letter and fails, so it gives no key.
  EXPECT_EQ(decode_ed25519_multicodec(anonymous_did()).error().to_string(),
            "invalid DID: multibase decode failed: unsupported multibase prefix 'a'");
}

// Ours against an independent reading in python: the RFC 8032 square-root recovery of x decides
// curve membership, and a ten-line base58 writes the did:key text.
TEST(NodeIdTest, AgreesWithPythonOnRandomKeys) {
  const auto python = testing::find_python();
  if (!python) GTEST_SKIP() << "python3 is not installed";
  // The fixed seed gives the same keys on each run, so the count limits at the end cannot fail by
  // chance.
  std::mt19937_64 rng(20240309);
  std::vector<Ed25519PublicKey> keys;
  keys.push_back({});  // all zero: y = 0
  keys.push_back(kBasePoint);
  keys.push_back(kNotAPoint);
  // Sets bit 255, the top bit of the last byte, which holds the sign of x. The key is taken by
  // value, so the caller's copy keeps its bit clear.
  const auto with_top = [](Ed25519PublicKey k) {
    k[31] |= 0x80;
    return k;
  };
  Ed25519PublicKey one{};
  one[0] = 1;
  keys.push_back(one);            // y = 1, x = 0
  keys.push_back(with_top(one));  // x = 0 with the sign bit set: no point
  // p - 1 is 2^255 - 20, stored lowest byte first: 0xEC in front and 0x7F at the end. Adding 1 or
  // 2 to the first byte gives p and p + 1 without a carry.
  Ed25519PublicKey p_minus_one =
      key_from_hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  keys.push_back(p_minus_one);            // y = -1, x = 0
  keys.push_back(with_top(p_minus_one));  // no point
  Ed25519PublicKey p = p_minus_one;
  p[0] = 0xED;  // y = p: not canonical
  keys.push_back(p);
  Ed25519PublicKey p_plus_one = p_minus_one;
  p_plus_one[0] = 0xEE;  // y = p + 1 (would be y = 1 if reduced)
  keys.push_back(p_plus_one);
  for (int i = 0; i < 300; ++i) {
    Ed25519PublicKey k{};
    for (auto& b : k) b = static_cast<std::uint8_t>(rng());
    keys.push_back(k);
  }
  std::string input;
  for (const auto& k : keys) input += hex(k) + "\n";

  // Prints one line per key: 1 or 0 for the curve check, then the did. Raising to p - 2 inverts
  // modulo p. The power (p + 3) / 8 gives a root of x2 or one that is off by I, a square root of
  // -1, so after one correction the final comparison decides.
  const std::string script = R"(import sys
p = 2**255 - 19
d = -121665 * pow(121666, p - 2, p) % p
I = pow(2, (p - 1) // 4, p)
def on_curve(b):
    y = int.from_bytes(b, 'little')
    sign = y >> 255
    y &= (1 << 255) - 1
    if y >= p:
        return False
    x2 = (y * y - 1) * pow(d * y * y + 1, p - 2, p) % p
    if x2 == 0:
        return sign == 0
    x = pow(x2, (p + 3) // 8, p)
    if (x * x - x2) % p != 0:
        x = x * I % p
    return (x * x - x2) % p == 0
A = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz'
def b58(b):
    n = int.from_bytes(b, 'big')
    s = ''
    while n:
        n, r = divmod(n, 58)
        s = A[r] + s
    return '1' * (len(b) - len(b.lstrip(b'\0'))) + s
for line in sys.stdin:
    k = bytes.fromhex(line.strip())
    print(int(on_curve(k)), 'did:key:z' + b58(b'\xed\x01' + k))
)";
  const auto out = testing::run_python(*python, script, input);
  ASSERT_TRUE(out.has_value());
  std::istringstream lines(*out);
  int valid_count = 0;
  for (const auto& key : keys) {
    int expect_point = -1;
    std::string expect_did;
    // Each pass takes one output line for one key. Stopping when a read fails keeps stale values
    // from being compared for the remaining keys.
    ASSERT_TRUE(lines >> expect_point >> expect_did);
    EXPECT_EQ(is_ed25519_point(key), expect_point == 1) << hex(key);
    // Compared for non-points too, since writing the did does not depend on the curve check.
    EXPECT_EQ(did_key_from_public_key(key), expect_did);
    auto id = node_id_from_bytes(key);
    EXPECT_EQ(id.has_value(), expect_point == 1);
    if (id) {
      ++valid_count;
      EXPECT_EQ(id->did(), expect_did);
      EXPECT_EQ(did_to_node_id(expect_did).value(), *id);
    }
  }
  // About half of all random encodings are points; both outcomes were exercised.
  EXPECT_GT(valid_count, 100);
  EXPECT_LT(valid_count, 250);
}

}  // namespace
}  // namespace zinq::core
