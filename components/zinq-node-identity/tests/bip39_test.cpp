/*
 * Tests the mnemonic code against fixed vectors, the word list file, a known PBKDF2 result and the
 * Python mnemonic package. Entropy is turned into a phrase, the phrase is parsed back, and the
 * seed is derived from the parsed value, so a fault in one step shows in the next. The failure
 * tests pin the exact messages and the order of the checks, both for Mnemonic::parse and for the
 * identity function built on it.
 */
#include <zinq/node_identity/bip39.hpp>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <zinq/node_identity/identity.hpp>

#include "crypto_oracle.hpp"

namespace zinq::node_identity {
namespace {

using testing::from_hex;
using testing::to_hex;

// The phrase for 16 zero bytes. Eleven words have index 0; the twelfth joins the last seven
// entropy bits, all zero, with the four checksum bits 0011, which gives index 3, "about".
constexpr std::string_view kAbandonAbout =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "about";

// One row: entropy in hex, the phrase it must produce, and the 64-byte seed in hex. The rows cover
// 16, 24 and 32 bytes of entropy, that is 12, 18 and 24 words.
struct Bip39Vector {
  std::string_view entropy;
  std::string_view phrase;
  std::string_view seed_with_trezor;
};

// Published BIP-39 vectors (passphrase "TREZOR").
constexpr Bip39Vector kVectors[] = {
    {"00000000000000000000000000000000", kAbandonAbout,
     "c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e53495531f09a6987599d18264c1e1c92f"
     "2cf141630c7a3c4ab7c81b2f001698e7463b04"},
    {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
     "legal winner thank year wave sausage worth useful legal winner thank yellow",
     "2e8905819b8723fe2c1d161860e5ee1830318dbf49a83bd451cfb8440c28bd6fa457fe1296106559a3c80937a1"
     "c1069be3a3a5bd381ee6260e8d9739fce1f607"},
    {"80808080808080808080808080808080",
     "letter advice cage absurd amount doctor acoustic avoid letter advice cage above",
     "d71de856f81a8acc65e6fc851a38d4d7ec216fd0796d0a6827a3ad6ed5511a30fa280f12eb2e47ed2ac03b5c46"
     "2a0358d18d69fe4f985ec81778c1b370b652a8"},
    {"ffffffffffffffffffffffffffffffff", "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong",
     "ac27495480225222079d7be181583751e86f571027b0497b5b5d11218e0a8a13332572917f0f8e5a589620c6f1"
     "5b11c61dee327651a14c34e18231052e48c069"},
    {"000000000000000000000000000000000000000000000000",
     "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
     "abandon abandon abandon abandon abandon abandon agent",
     "035895f2f481b1b0f01fcf8c289c794660b289981a78f8106447707fdd9666ca06da5a9a565181599b79f53b84"
     "4d8a71dd9f439c52a3d7b3e8a79c906ac845fa"},
    {"808080808080808080808080808080808080808080808080",
     "letter advice cage absurd amount doctor acoustic avoid letter advice cage absurd amount "
     "doctor acoustic avoid letter always",
     "107d7c02a5aa6f38c58083ff74f04c607c2d2c0ecc55501dadd72d025b751bc27fe913ffb796f841c49b1d33b6"
     "10cf0e91d3aa239027f5e99fe4ce9e5088cd65"},
    {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
     "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo "
     "vote",
     "dd48c104698c30cfe2b6142103248622fb7bb0ff692eebb00089b32d22484e1613912f0a5b694407be899ffd31"
     "ed3992c456cdf60f5d4564b8ba3f05a69890ad"},
    {"9e885d952ad362caeb4efe34a8e91bd2",
     "ozone drill grab fiber curtain grace pudding thank cruise elder eight picnic",
     "274ddc525802f7c828d8ef7ddbcdc5304e87ac3535913611fbbfa986d0c9e5476c91689f9c8a54fd55bd38606a"
     "a6a8595ad213d4c9c9f9aca3fb217069a41028"},
    {"68a79eaca2324873eacc50cb9c6eca8cc68ea5d936f98787c60c7ebc74e6ce7c",
     "hamster diagram private dutch cause delay private meat slide toddler razor book happy fancy "
     "gospel tennis maple dilemma loan word shrug inflict delay length",
     "64c87cde7e12ecf6704ab95bb1408bef047c22db4cc7491c4271d170a1b213d20b385bc1588d9c7b38f1b39d41"
     "5665b8a9030c9ec653d75e65f847d8fc1fc440"},
};

TEST(Bip39Test, PublishedVectors) {
  for (const Bip39Vector& v : kVectors) {
    SCOPED_TRACE(v.phrase);
    const auto from_entropy = Mnemonic::from_entropy(from_hex(v.entropy));
    ASSERT_TRUE(from_entropy.has_value());
    EXPECT_EQ(from_entropy->phrase(), v.phrase);

    // Parsing starts from the published phrase, not from the one just made, so the two directions
    // are tested independently. The equality then ties them together.
    const auto parsed = Mnemonic::parse(v.phrase);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
    EXPECT_EQ(*parsed, *from_entropy);
    EXPECT_EQ(to_hex(parsed->to_seed("TREZOR").view()), v.seed_with_trezor);
  }
}

// The list order is part of the format, since a word stands for its index as 11 bits; one word out
// of place would change phrases and seeds.
TEST(Bip39Test, WordListIsThePublishedOne) {
  const auto words = bip39_english_words();
  EXPECT_EQ(words.front(), "abandon");
  EXPECT_EQ(words[1], "ability");
  EXPECT_EQ(words.back(), "zoo");
  // Index 2047 for the last word means 2048 words, the number that 11 bits can address. Lookup is
  // case-sensitive, and the empty string is not a word.
  EXPECT_EQ(bip39_word_index("zoo"), 2047);
  EXPECT_EQ(bip39_word_index("Zoo"), std::nullopt);
  EXPECT_EQ(bip39_word_index(""), std::nullopt);
  // Every word as the data file has it, and found at its own index.
  std::ifstream list(ZINQ_BIP39_LIST);
  ASSERT_TRUE(list) << ZINQ_BIP39_LIST;
  std::size_t index = 0;
  for (std::string line; std::getline(list, line); ++index) {
    // Stops the test before words[index] could run past the end when the file has more lines than
    // the built-in list.
    ASSERT_LT(index, words.size()) << line;
    EXPECT_EQ(words[index], line) << index;
    EXPECT_EQ(bip39_word_index(line), index) << line;
  }
  // Catches the opposite case, a file shorter than the built-in list, which the loop alone would
  // pass.
  EXPECT_EQ(index, words.size());
}

// With no passphrase the salt is just the word "mnemonic", so an independent PBKDF2 run can give
// the expected value.
TEST(Bip39Test, SeedWithoutPassphraseMatchesOpensslPbkdf2) {
  const auto mnemonic = Mnemonic::parse(kAbandonAbout);
  ASSERT_TRUE(mnemonic);
  // `openssl kdf -keylen 64 -kdfopt digest:SHA512 -kdfopt pass:<phrase> -kdfopt salt:mnemonic
  // -kdfopt iter:2048 PBKDF2`
  EXPECT_EQ(to_hex(mnemonic->to_seed().view()),
            "5eb00bbddcf069084889a8ab9155568165f5c453ccb85e70811aaed6f6da5fc1"
            "9a5ac40b389cd370d086206dec8aa6c43daea6690f20ad3d8d48b2d2ce9e38e4");
}

// A phrase to be refused and the full message expected for it.
struct ParseFailure {
  std::string phrase;
  const char* display;
};

// Joins copies with single spaces and none at the ends: "zoo" and 3 give "zoo zoo zoo", and a
// count of 0 gives an empty string.
std::string repeat_words(std::string_view word, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i ? " " : "") + std::string(word);
  return out;
}

// The order is word lookup, then word count, then checksum. "qwerty" has a bad count as well, but
// is reported as unknown; 13 known words get as far as the count; 12 times "abandon" passes both
// and fails the checksum, whose four bits are 0000 where 0011 is needed. Word positions in the
// messages start at 0.
TEST(Bip39Test, ParseFailuresInOrderOfChecking) {
  const ParseFailure cases[] = {
      {"", "mnemonic has an invalid word count: 0. Word count must be 12, 15, 18, 21, or 24"},
      {" \t\n ", "mnemonic has an invalid word count: 0. Word count must be 12, 15, 18, 21, or 24"},
      {repeat_words("abandon", 11),
       "mnemonic has an invalid word count: 11. Word count must be 12, 15, 18, 21, or 24"},
      {repeat_words("abandon", 13),
       "mnemonic has an invalid word count: 13. Word count must be 12, 15, 18, 21, or 24"},
      {repeat_words("abandon", 25),
       "mnemonic has an invalid word count: 25. Word count must be 12, 15, 18, 21, or 24"},
      // The first word is looked up before the words are counted.
      {"qwerty", "mnemonic contains an unknown word (word 0)"},
      {"Abandon abandon abandon", "mnemonic contains an unknown word (word 0)"},
      {"abandonn " + repeat_words("abandon", 10) + " about",
       "mnemonic contains an unknown word (word 0)"},
      // A misspelt third word, then an unknown last word; the first unknown one is named.
      {"abandon abandon abandn abandon abandon abandon abandon abandon abandon abandon abandon "
       "about",
       "mnemonic contains an unknown word (word 2)"},
      {repeat_words("abandon", 11) + " ABOUT", "mnemonic contains an unknown word (word 11)"},
      {"abandon abandon xx abandon abandon abandon abandon abandon abandon abandon abandon yy",
       "mnemonic contains an unknown word (word 2)"},
      // Known words, wrong last word.
      {repeat_words("abandon", 12), "the mnemonic has an invalid checksum"},
      {repeat_words("zoo", 24), "the mnemonic has an invalid checksum"},
  };
  for (const ParseFailure& c : cases) {
    SCOPED_TRACE(c.phrase);
    const auto parsed = Mnemonic::parse(c.phrase);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().to_string(), c.display);

    // The identity function must pass the same cause on, as a typed error and with its own prefix
    // before the unchanged message.
    const auto identity = user_identity_from_mnemonic(c.phrase);
    ASSERT_FALSE(identity.has_value());
    EXPECT_TRUE(identity.error().get_if<security::SecurityError::InvalidMnemonic>() != nullptr);
    EXPECT_EQ(identity.error().to_string(), "invalid mnemonic: " + std::string(c.display));
  }
}

TEST(Bip39Test, AnyWhiteSpaceSeparatesWords) {
  const auto expected = Mnemonic::parse(kAbandonAbout);
  ASSERT_TRUE(expected);
  // These are the UTF-8 forms of U+00A0 and U+3000. A splitter that looks at single bytes for
  // ASCII blanks would leave the words glued together.
  const std::string nbsp = "\xc2\xa0";
  const std::string ideographic = "\xe3\x80\x80";
  // Both phrases hold the same twelve words. Leading, trailing and doubled blanks and the pair
  // \r\n must not produce empty words, which would shift the count.
  const std::string phrases[] = {
      "  abandon\tabandon\nabandon\r\nabandon  abandon abandon abandon abandon abandon abandon "
      "abandon about \n",
      "abandon" + nbsp + "abandon" + ideographic + repeat_words("abandon", 9) + " about",
  };
  for (const std::string& phrase : phrases) {
    const auto parsed = Mnemonic::parse(phrase);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
    EXPECT_EQ(*parsed, *expected);
  }
}

// Fresh mnemonics of every length, checked and seeded by python3-mnemonic.
TEST(Bip39Test, AgreesWithPythonMnemonic) {
  ZINQ_REQUIRE_PYTHON_MODULE("mnemonic");
  constexpr std::string_view kProgram = R"(
import sys
from mnemonic import Mnemonic
m = Mnemonic("english")
phrase = m.to_mnemonic(bytes.fromhex(sys.argv[1]))
print(phrase)
print(m.check(phrase))
print(Mnemonic.to_seed(phrase, "").hex())
)";
  for (const std::size_t bytes : {16, 20, 24, 28, 32}) {
    std::vector<std::uint8_t> entropy(bytes);
    // The entropy is new in each run, so the comparison is not limited to fixed samples.
    security::random_bytes(entropy);
    const auto mnemonic = Mnemonic::from_entropy(entropy);
    ASSERT_TRUE(mnemonic);
    // The checksum adds one bit for each 32 bits of entropy: 16 bytes give 128 + 4 = 132 bits, or
    // 12 words of 11 bits; 32 bytes give 264 bits, or 24 words.
    EXPECT_EQ(mnemonic->word_count(), bytes * 3 / 4);
    const auto oracle = testing::run_python(kProgram, {to_hex(entropy)});
    ASSERT_TRUE(oracle.has_value());
    // Matches the three lines printed by the program: the phrase, True for its checksum, and the
    // seed made with an empty passphrase.
    const std::string expected = mnemonic->phrase() + "\nTrue\n" +
                                 to_hex(mnemonic->to_seed().view()) + "\n";
    EXPECT_EQ(*oracle, expected);
  }
  const Mnemonic generated = Mnemonic::generate();
  EXPECT_EQ(generated.word_count(), 12U);
  // The phrase arrives as one argument; joining argv leaves it as it is.
  const auto check =
      testing::run_python("import sys\nfrom mnemonic import Mnemonic\n"
                          "print(Mnemonic('english').check(' '.join(sys.argv[1:])))",
                          {generated.phrase()});
  ASSERT_TRUE(check.has_value());
  EXPECT_EQ(*check, "True\n");
}

TEST(Bip39Test, EntropyOfOtherLengthsIsRefused) {
  // 12 is a multiple of four but too short, 15 and 17 lie on either side of the smallest valid
  // length, and 33 is just above the largest, 32.
  for (const std::size_t bytes : {0, 12, 15, 17, 33}) {
    EXPECT_FALSE(Mnemonic::from_entropy(std::vector<std::uint8_t>(bytes)).has_value()) << bytes;
  }
}

}  // namespace
}  // namespace zinq::node_identity
