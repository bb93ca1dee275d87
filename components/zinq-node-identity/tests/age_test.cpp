/*
 * Tests the age encryption code from three sides: exchange of files and keys with the age
 * command-line tool, refusal of damaged files and key texts, and strict base64. The exchange test
 * runs both directions over the same plaintexts and is skipped when the tools are not installed.
 * The damage test seals one file, works out where its parts begin, and derives each broken variant
 * from those offsets. The other tests need no outside program.
 */
#include <zinq/node_identity/age.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "identity_test_support.hpp"

namespace zinq::node_identity::age {
namespace {

using test::run_command;
using test::TempHome;

// Repeatable test data: i = 0, 1, 2 give 0, 17, 33, and larger values keep their low eight bits.
// The content varies, so swapped or repeated chunks would show.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 131 + 7) >> 3);
  return out;
}

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Sizes around the 64 KiB chunk boundary, where the last-chunk flag decides.
const std::vector<std::size_t> kSizes = {0, 1, 65535, 65536, 65537, 131072, 200001};

// The Debian `age` tool and this implementation read each other's files and keys, both ways,
// for every chunk-boundary size.
TEST(AgeTest, InteroperatesWithTheAgeTool) {
  if (!test::have_tool("age") || !test::have_tool("age-keygen")) {
    GTEST_SKIP() << "age / age-keygen not installed (Debian package age)";
  }
  TempHome home;
  const auto tool_key = home.root() / "tool-key.txt";
  ASSERT_EQ(run_command("age-keygen -o '" + tool_key.string() + "'").status, 0);
  auto tool_identities = parse_identity_file(test::read_text(tool_key));
  ASSERT_TRUE(tool_identities.has_value()) << tool_identities.error();
  ASSERT_EQ(tool_identities->size(), 1u);
  const auto tool_recipient = run_command("age-keygen -y '" + tool_key.string() + "'");
  ASSERT_EQ(tool_recipient.status, 0);
  // The tool ends its output with a newline, which the encoded recipient does not have.
  EXPECT_EQ(encode_recipient(tool_identities->front().recipient) + "\n", tool_recipient.out);

  // A key file written here is one the tool accepts, naming the same recipient.
  const AgeIdentity mine = AgeIdentity::generate();
  const auto my_key = home.root() / "my-key.txt";
  test::write_text(my_key, identity_file_text(mine));
  EXPECT_EQ(run_command("age-keygen -y '" + my_key.string() + "'").out,
            encode_recipient(mine.recipient) + "\n");
  auto reparsed = parse_recipient(encode_recipient(mine.recipient));
  ASSERT_TRUE(reparsed.has_value());
  EXPECT_EQ(*reparsed, mine.recipient);

  // 65536 bytes fill exactly one chunk and 65537 need a second one holding a single byte; 200001
  // gives three full chunks and one of 3393 bytes.
  for (std::size_t size : kSizes) {
    SCOPED_TRACE(size);
    const auto plain = pattern(size);
    const auto plain_file = home.root() / "plain";
    test::write_text(plain_file, std::string(plain.begin(), plain.end()));

    // Ours, opened by the tool.
    auto sealed = encrypt(plain, std::vector{tool_identities->front().recipient});
    ASSERT_TRUE(sealed.has_value());
    const auto ours = home.root() / "ours.age";
    test::write_text(ours, std::string(sealed->begin(), sealed->end()));
    const auto opened = run_command("age -d -i '" + tool_key.string() + "' '" + ours.string() + "'");
    ASSERT_EQ(opened.status, 0);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to 200001 bytes.
    EXPECT_TRUE(bytes_of(opened.out) == plain);

    // The tool's, opened here with a key of ours.
    const auto theirs = home.root() / "theirs.age";
    ASSERT_EQ(run_command("age -r " + encode_recipient(mine.recipient) + " -o '" + theirs.string() +
                          "' '" + plain_file.string() + "'")
                  .status,
              0);
    const auto their_bytes = bytes_of(test::read_text(theirs));
    auto decrypted = decrypt(their_bytes, std::vector{mine});
    ASSERT_TRUE(decrypted.has_value()) << decrypted.error();
    EXPECT_TRUE(*decrypted == plain);
  }
}

// A file for two recipients opens with either key; a file changed anywhere, cut short or
// extended opens with neither and yields no data.
TEST(AgeTest, TamperedFilesYieldErrorsNotData) {
  const AgeIdentity a = AgeIdentity::generate();
  const AgeIdentity b = AgeIdentity::generate();
  const AgeIdentity stranger = AgeIdentity::generate();
  const auto plain = pattern(70000);  // two chunks
  auto sealed = encrypt(plain, std::vector{a.recipient, b.recipient});
  ASSERT_TRUE(sealed.has_value());
  EXPECT_TRUE(*decrypt(*sealed, std::vector{a}) == plain);
  // The first key matches no recipient, so decrypt has to go on to the next key instead of giving
  // up.
  EXPECT_TRUE(*decrypt(*sealed, std::vector{stranger, b}) == plain);
  std::vector<std::size_t> pieces;
  std::vector<std::uint8_t> joined;
  // decrypt_to hands over the plaintext chunk by chunk; the sizes show the split into 65536 and
  // 4464 bytes, and the joined pieces must give the whole text.
  ASSERT_TRUE(decrypt_to(*sealed, std::vector{a}, [&](std::span<const std::uint8_t> piece) {
                pieces.push_back(piece.size());
                joined.insert(joined.end(), piece.begin(), piece.end());
              }).has_value());
  EXPECT_EQ(pieces, (std::vector<std::size_t>{65536, 70000 - 65536}));
  EXPECT_TRUE(joined == plain);

  const std::string text(sealed->begin(), sealed->end());
  // The marker is five characters long, so mac_at is the first letter of the MAC. The payload
  // starts after the newline that ends that line: a 16-byte nonce, then chunks each followed by a
  // 16-byte tag.
  const std::size_t mac_at = text.find("\n--- ") + 5;
  const std::size_t payload_at = text.find('\n', mac_at) + 1;
  struct Case {
    std::string name;
    std::vector<std::uint8_t> file;
    std::vector<AgeIdentity> ids;
    std::string error;
  };
  auto flipped = [&](std::size_t at) {
    auto f = *sealed;
    f[at] ^= 0x01;
    return f;
  };
  auto replaced = [&](std::size_t at) {  // another base64 letter, so the text stays well formed
    auto f = *sealed;
    f[at] = f[at] == 'A' ? 'B' : 'A';
    return f;
  };
  auto cut = [&](std::size_t n) { return std::vector<std::uint8_t>(sealed->begin(), sealed->begin() + n); };
  auto extended = *sealed;
  // The last chunk grows from 4480 to 4500 bytes with its tag, still below a full chunk, so it is
  // read as chunk 1 and its tag no longer fits.
  extended.insert(extended.end(), 20, 0);
  // The header up to and including the newline after the MAC. The version case drops its first 22
  // characters, the version line with its newline, and puts a v2 line in front.
  const std::string single_text =
      std::string(reinterpret_cast<const char*>(sealed->data()), payload_at);
  // An empty error text means that any failure will do. With the last chunk dropped, the file ends
  // cleanly after chunk 0, but that chunk was sealed without the last-chunk flag, so it fails
  // although none of its bytes changed. A changed nonce gives another payload key, which also
  // shows up at chunk 0.
  const std::vector<Case> cases = {
      {"stranger", *sealed, {stranger}, "no identity matched any of the file's recipients"},
      {"header byte", flipped(text.find("X25519") + 1), {a}, ""},
      {"mac", replaced(mac_at + 3), {a}, "age header MAC does not match"},
      {"nonce", flipped(payload_at + 2), {a}, "age payload chunk 0 failed to authenticate"},
      {"first chunk", flipped(payload_at + 100), {a}, "age payload chunk 0 failed to authenticate"},
      {"last chunk", flipped(sealed->size() - 1), {a}, "age payload chunk 1 failed to authenticate"},
      {"last chunk dropped", cut(payload_at + 16 + 65536 + 16), {a},
       "age payload chunk 0 failed to authenticate"},
      {"tail cut", cut(sealed->size() - 5), {a}, "age payload chunk 1 failed to authenticate"},
      {"bytes appended", extended, {a}, "age payload chunk 1 failed to authenticate"},
      {"no payload", cut(payload_at + 16), {a}, "age payload is truncated"},
      {"header only", cut(payload_at - 1), {a}, "age header is truncated"},
      {"empty", {}, {a}, "not an age v1 file"},
      {"other version", bytes_of("age-encryption.org/v2\n" + single_text.substr(22)), {a},
       "not an age v1 file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = decrypt(c.file, c.ids);
    ASSERT_FALSE(result.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

// Covers a wrong character, a missing one, the wrong letter case and the wrong kind of key.
TEST(AgeTest, KeyTextsRefuseDamage) {
  const AgeIdentity id = AgeIdentity::generate();
  const std::string text = encode_identity(id);
  ASSERT_TRUE(text.starts_with("AGE-SECRET-KEY-1"));
  auto back = parse_identity(text);
  ASSERT_TRUE(back.has_value());
  // Written as a plain truth check, so a mismatch does not print the key.
  EXPECT_TRUE(back->secret == id.secret);

  std::string changed = text;
  // The prefix takes 16 characters, so index 20 lies in the encoded data. Q and P are both valid
  // Bech32 letters, which leaves the checksum to catch the change.
  changed[20] = changed[20] == 'Q' ? 'P' : 'Q';
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::vector<std::string> bad = {changed, text.substr(0, text.size() - 1), lower,
                                        encode_recipient(id.recipient)};
  for (const auto& t : bad) {
    auto parsed = parse_identity(t);
    ASSERT_FALSE(parsed.has_value());
    // An identity is a secret: no message repeats it.
    EXPECT_EQ(parsed.error().find(t.substr(16)), std::string::npos);
  }
  EXPECT_FALSE(parse_recipient(text).has_value());
  // Comments and blank lines are allowed in an identity file, but one without a key is an error,
  // not an empty list.
  EXPECT_FALSE(parse_identity_file("# only a comment\n\n").has_value());
}

TEST(AgeTest, Base64IsStandardAndStrict) {
  // RFC 4648 section 10 vectors.
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(bytes_of(plain)), encoded);
    auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
  }
  // In order: one padding sign missing, leftover bits not zero (h is 100001, where g is 100000), a
  // foreign character, a single letter left over, and data after the padding.
  for (const char* bad : {"Zg=", "Zh==", "Zm9v!", "Zm9vY", "Zg==Zg=="}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace zinq::node_identity::age
