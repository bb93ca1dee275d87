/*
 * Pins how UUIDs, workspace ids, branch ids and user ids are parsed, printed and derived. Several
 * spellings of one fixed UUID go in, and a single lower-case hyphenated form must come out.
 * Derived ids, hex digits and the text form are also compared with a python3 process, whose output
 * is read back in the same order as the inputs, so the loops on both sides must stay in step.
 * Those comparisons are skipped when no interpreter is found.
 */
#include <zinq/core/branch_id.hpp>
#include <zinq/core/hex_text.hpp>
#include <zinq/core/user_id.hpp>
#include <zinq/core/uuid.hpp>
#include <zinq/core/workspace_id.hpp>

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <sstream>

#include "python_oracle.hpp"

namespace zinq::core {
namespace {

// The canonical spelling, which urn() and to_string() must reproduce. It contains letters, so the
// upper-case twin below really is a different text.
constexpr std::string_view kUuid = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr std::string_view kUuidUpper = "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B";

// Falls back to the debug string for any other kind of error, so a wrong kind shows up as a
// readable mismatch and not as a null dereference.
std::string invalid_format_message(const NameError& error) {
  const auto* f = error.get_if<NameError::InvalidFormat>();
  return f == nullptr ? error.debug_string() : std::string(f->message);
}

TEST(UuidTest, Spellings) {
  const Uuid expected = parse_uuid(kUuid).value();
  EXPECT_EQ(expected.to_string(), kUuid);
  // Capitals, no hyphens, braces and the urn:uuid: prefix are all accepted and give the same
  // value.
  for (const std::string& text : std::vector<std::string>{
           std::string(kUuidUpper), "6f1c2a3b4d5e4f608a7b9c0d1e2f3a4b",
           "{" + std::string(kUuid) + "}", "urn:uuid:" + std::string(kUuidUpper)}) {
    EXPECT_EQ(parse_uuid(text), expected) << text;
  }
  // Each text breaks one rule: empty, 35 characters, second hyphen at index 14 where 13 is right
  // (the length is still 36), wrong brackets, a misspelt prefix, and a last digit outside
  // hexadecimal.
  for (const std::string& text : std::vector<std::string>{
           std::string(), std::string(kUuid.substr(1)), "6f1c2a3b-4d5e4-f60-8a7b-9c0d1e2f3a4b",
           "[" + std::string(kUuid) + "]", "urn:uuix:" + std::string(kUuid),
           "6f1c2a3b4d5e4f608a7b9c0d1e2f3a4g"}) {
    EXPECT_FALSE(parse_uuid(text).has_value()) << text;
  }
  const Uuid random = uuid_v4();
  // Index 14 is the version digit: eight digits, a hyphen, four digits and another hyphen come
  // before it.
  EXPECT_EQ(random.to_string()[14], '4');
  EXPECT_NE(random, uuid_v4());
}

TEST(WorkspaceIdTest, ParseKindsAndSpellings) {
  const std::vector<std::pair<std::string, WorkspaceKind>> kinds = {
      {"urn:zinq:workspace:", WorkspaceKind::Workspace},
      {"urn:zinq:wallet:", WorkspaceKind::Wallet},
      {"urn:zinq:system:", WorkspaceKind::System},
      {"urn:zinq:host:", WorkspaceKind::HostRoot},
      {"urn:zinq:derived:", WorkspaceKind::Derived}};
  for (const auto& [prefix, kind] : kinds) {
    // The spelling after the prefix is free, but urn() normalises it: "urn:zinq:host:{6f1c...}"
    // comes back without the braces.
    for (const std::string& spelling :
         std::vector<std::string>{std::string(kUuidUpper), "{" + std::string(kUuid) + "}",
                                  "urn:uuid:" + std::string(kUuid)}) {
      auto id = parse_workspace_id(prefix + spelling);
      ASSERT_TRUE(id.has_value()) << prefix + spelling;
      EXPECT_EQ(id->kind(), kind);
      EXPECT_EQ(id->urn(), prefix + std::string(kUuid));
      EXPECT_EQ(workspace_kind_prefix(kind), prefix);
    }
  }
  // The name differs from the prefix here: the URN says "host", the kind name "host_root".
  EXPECT_EQ(workspace_kind_name(WorkspaceKind::HostRoot), "host_root");

  const std::string prefix_message =
      "expected urn:zinq:{workspace,wallet,host,system,derived}:<uuid>";
  // The message tells which half failed. A known prefix with a bad remainder blames the UUID;
  // anything else lists the accepted prefixes. Prefixes are case-sensitive, so "Workspace" is
  // refused even though capitals are fine in the UUID itself.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"urn:zinq:workspace:", "invalid UUID after prefix"},
      {"urn:zinq:Workspace:" + std::string(kUuid), prefix_message},
      {"urn:zinq:branch:" + std::string(kUuid), prefix_message},
      {"urn:zinq:host:" + std::string(kUuid) + "x", "invalid UUID after prefix"},
  };
  for (const auto& [text, message] : failures) {
    auto id = parse_workspace_id(text);
    // Must stop the test here, since error() may not be read from a result that holds a value.
    ASSERT_FALSE(id.has_value()) << text;
    EXPECT_EQ(invalid_format_message(id.error()), message) << text;
    EXPECT_EQ(id.error().kind(), "workspace_id");
  }
  EXPECT_EQ(parse_workspace_id("nope").error().to_string(),
            "invalid workspace_id: " + prefix_message + " (got: nope)");

  const std::string text = "urn:zinq:wallet:" + std::string(kUuid);
  EXPECT_EQ(workspace_id_from_utf8(
                std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))
                .value()
                .urn(),
            text);
  // The byte 0xFF never occurs in UTF-8, so the failure has to be reported as a decoding error and
  // not as a bad id.
  const std::uint8_t not_utf8[] = {0xFF};
  EXPECT_TRUE(std::holds_alternative<Utf8Error>(workspace_id_from_utf8(not_utf8).error().value));

  const WorkspaceId fresh = new_workspace_id();
  EXPECT_EQ(fresh.kind(), WorkspaceKind::Workspace);
  EXPECT_EQ(parse_workspace_id(fresh.urn()).value(), fresh);
}

TEST(BranchIdTest, IdsAndReferences) {
  const std::string urn = "urn:zinq:branch:" + std::string(kUuid);
  EXPECT_EQ(parse_branch_id("urn:zinq:branch:" + std::string(kUuidUpper)).value().urn(), urn);
  // The prefix is cut short, so the complaint is about the prefix; with the whole prefix and "zz"
  // after it, the complaint moves to the UUID.
  EXPECT_EQ(invalid_format_message(parse_branch_id("urn:zinq:bra").error()),
            "expected urn:zinq:branch:<uuid>");
  EXPECT_EQ(invalid_format_message(parse_branch_id("urn:zinq:branch:zz").error()),
            "invalid UUID after prefix");

  // A reference holds either a name or an id. Names are folded to lower case on the way in.
  EXPECT_EQ(std::get<BranchName>(parse_branch_ref("Main").value()).as_str(), "main");
  EXPECT_EQ(std::get<BranchId>(parse_branch_ref(urn).value()).urn(), urn);
  // A broken id is not tried as a name.
  auto broken = parse_branch_ref("urn:zinq:branch:not-a-uuid");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(invalid_format_message(broken.error()), "invalid UUID after prefix");
  EXPECT_FALSE(parse_branch_ref("a//b").has_value());

  const BranchId fresh = new_branch_id();
  EXPECT_EQ(parse_branch_id(fresh.urn()).value(), fresh);
  EXPECT_NE(fresh, new_branch_id());
}

TEST(UserIdTest, WalletIdNeedsAUserId) {
  Ed25519PublicKey key{};
  key[0] = 9;
  const std::string user = user_id_from_key(key);
  // 14 characters of prefix plus 64 hex digits for a 32-byte hash make 78.
  EXPECT_EQ(user.size(), 78u);
  EXPECT_TRUE(user.starts_with("urn:zinq:user:"));
  EXPECT_EQ(wallet_id_for_user(user).value(), wallet_id_for_user(user).value());
  EXPECT_EQ(wallet_id_for_user(user)->kind(), WorkspaceKind::Wallet);
  // The second text is the prefix without its last letter and colon, so a partial prefix match is
  // not enough. The refused text is quoted in the error, even when it is empty.
  for (const char* bad : {"", "urn:zinq:use", "did:key:z6Mk"}) {
    auto id = wallet_id_for_user(bad);
    ASSERT_FALSE(id.has_value()) << bad;
    EXPECT_EQ(id.error().to_string(),
              std::string("invalid user_id: expected urn:zinq:user:<hash> (got: ") + bad + ")");
  }
  // Differs from the first key in its second byte alone, which must be enough to change the host
  // id.
  Ed25519PublicKey other = key;
  other[1] = 1;
  EXPECT_EQ(host_workspace_id(key), host_workspace_id(key));
  EXPECT_NE(host_workspace_id(key), host_workspace_id(other));
  EXPECT_EQ(host_workspace_id(key).kind(), WorkspaceKind::HostRoot);
}

// Version-5 ids against python: uuid.uuid5 for the wallet id (an ASCII name), SHA-1 from
// hashlib for the host id (a name of raw key bytes), BLAKE3 from b3sum for the user id.
TEST(UserIdTest, DerivedIdsAgreeWithPython) {
  const auto python = testing::find_python();
  if (!python) GTEST_SKIP() << "python3 is not installed";
  std::string input;
  std::vector<Ed25519PublicKey> keys;
  for (int i = 0; i < 8; ++i) {
    Ed25519PublicKey key{};
    // The sum wraps modulo 256, giving fixed but varied bytes: i = 1, j = 1 gives 48, and i = 7, j
    // = 31 gives 600, stored as 88. The first bytes differ between all eight keys, so no two keys
    // are equal.
    for (std::size_t j = 0; j < key.size(); ++j)
      key[j] = static_cast<std::uint8_t>(i * 37 + j * 11);
    keys.push_back(key);
    static constexpr char kHex[] = "0123456789abcdef";
    // High half first, so the byte 48 is written as "30", the order bytes.fromhex expects.
    for (auto b : key) {
      input += kHex[b >> 4];
      input += kHex[b & 0xF];
    }
    // One line per key, with a space between the two fields because the script splits on white
    // space.
    input += ' ' + user_id_from_key(key) + '\n';
  }
  // The host id is built by hand: SHA-1 over the 16 namespace bytes and the key, cut to 16 bytes,
  // then version 5 set in byte 6 (0xAB becomes 0x5B) and the variant in byte 8 (0xFF becomes
  // 0xBF). The wallet name is only the part of the user id after its prefix. Without b3sum the
  // script echoes the user id it was given, so then only the host and wallet ids are computed
  // independently.
  const std::string script = R"(import hashlib, shutil, subprocess, sys, uuid
host_ns = bytes.fromhex('7f3a9c1bd42e4f8ab701e5f60ac388d9')
wallet_ns = uuid.UUID(bytes=bytes.fromhex('a35e174bf89142cd9e0fb2d7638ac415'))
b3sum = shutil.which('b3sum')
for line in sys.stdin:
    key_hex, user = line.split()
    key = bytes.fromhex(key_hex)
    h = bytearray(hashlib.sha1(host_ns + key).digest()[:16])
    h[6] = (h[6] & 0x0f) | 0x50
    h[8] = (h[8] & 0x3f) | 0x80
    host = 'urn:zinq:host:' + str(uuid.UUID(bytes=bytes(h)))
    wallet = 'urn:zinq:wallet:' + str(uuid.uuid5(wallet_ns, user[len('urn:zinq:user:'):]))
    if b3sum:
        digest = subprocess.run([b3sum, '--no-names'], input=key, capture_output=True,
                                check=True).stdout.decode().strip()
        expected_user = 'urn:zinq:user:' + digest
    else:
        expected_user = user
    print(host, wallet, expected_user)
)";
  const auto out = testing::run_python(*python, script, input);
  ASSERT_TRUE(out.has_value());
  std::istringstream lines(*out);
  for (const auto& key : keys) {
    std::string host, wallet, user;
    // The fields are read in the order the script prints them; missing output fails here and is
    // not compared as empty text.
    ASSERT_TRUE(lines >> host >> wallet >> user);
    EXPECT_EQ(host_workspace_id(key).urn(), host);
    EXPECT_EQ(user_id_from_key(key), user);
    EXPECT_EQ(wallet_id_for_user(user_id_from_key(key)).value().urn(), wallet);
  }
}

// Every byte as a hexadecimal digit against python's own reading (int(c, 16) for the digits of
// string.hexdigits, none for anything else); the same answer must hold for a UUID digit at the
// first and the last place, where a non-digit makes the whole text no UUID.
TEST(UuidTest, EveryByteAsADigitAgreesWithPython) {
  const auto python = testing::find_python();
  if (!python) GTEST_SKIP() << "python3 is not installed";
  const std::string script = R"(import string
for b in range(256):
    c = chr(b)
    print(int(c, 16) if c in string.hexdigits else -1)
)";
  const auto out = testing::run_python(*python, script, "");
  ASSERT_TRUE(out.has_value());
  std::istringstream lines(*out);
  for (int b = 0; b < 256; ++b) {
    int expected = 0;
    ASSERT_TRUE(lines >> expected);
    // Where char is signed, bytes from 128 up become negative, so the lookup is exercised with
    // negative values too.
    const char c = static_cast<char>(b);
    EXPECT_EQ(hex_digit_value(c), expected) << "byte " << b;
    // Places 0 and 35, the two ends of the 36 characters.
    for (const std::size_t place : {std::size_t{0}, kUuid.size() - 1}) {
      std::string text(kUuid);
      text[place] = c;
      const auto parsed = parse_uuid(text);
      ASSERT_EQ(parsed.has_value(), expected >= 0) << "byte " << b << " at " << place;
      // A refused text has no bytes to look at.
      if (!parsed) continue;
      // The first character is the high half of byte 0 and the last is the low half of byte 15.
      // With 'a' at place 0 the text starts "af", so byte 0 is 0xAF and its high half is 10.
      const std::uint8_t byte = parsed->bytes[place == 0 ? 0 : 15];
      EXPECT_EQ(place == 0 ? byte >> 4 : byte & 0xF, expected) << "byte " << b;
    }
  }
}

// The text form against python's str(uuid.UUID(...)); append_text writes the same 36 characters
// after what the string already holds.
TEST(UuidTest, TextAgreesWithPythonAndAppends) {
  const auto python = testing::find_python();
  if (!python) GTEST_SKIP() << "python3 is not installed";
  std::vector<Uuid> ids;
  std::string input;
  for (int i = 0; i < 32; ++i) {
    // The first id is the default value and the second is all 0xFF; the other thirty are random,
    // so a failure there may not repeat with the same id.
    Uuid id = i == 0 ? Uuid{} : uuid_v4();
    if (i == 1) id.bytes.fill(0xFF);
    ids.push_back(id);
    // Sent as 32 digits without hyphens, so the hyphens in the expected text are python's own.
    input += lower_hex(id.bytes) + '\n';
  }
  const std::string script = R"(import sys, uuid
for line in sys.stdin:
    print(str(uuid.UUID(hex=line.strip())))
)";
  const auto out = testing::run_python(*python, script, input);
  ASSERT_TRUE(out.has_value());
  std::istringstream lines(*out);
  for (const auto& id : ids) {
    std::string expected;
    ASSERT_TRUE(lines >> expected);
    EXPECT_EQ(id.to_string(), expected);
    // Starts non-empty, so an append_text that overwrote the string would be caught.
    std::string appended = "urn:zinq:derived:";
    id.append_text(appended);
    EXPECT_EQ(appended, "urn:zinq:derived:" + expected);
    EXPECT_EQ(WorkspaceId::of(WorkspaceKind::Derived, id).urn(), appended);
    EXPECT_EQ(parse_uuid(expected), id);
  }
}

}  // namespace
}  // namespace zinq::core
