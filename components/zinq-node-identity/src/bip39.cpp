/*
 * Makes BIP-39 English mnemonics from entropy, checks phrases that are typed in, and stretches a
 * phrase into a 64-byte seed. A Mnemonic keeps its words as 11-bit indices into the word list,
 * wiped by its destructor, and rebuilds the text on demand. The indices come from parse, which
 * looks up each word and verifies the checksum, or from from_entropy, which computes the checksum
 * itself. phrase and to_seed rely on that and check nothing again.
 */
#include <zinq/node_identity/bip39.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "bip39_wordlist.hpp"

namespace zinq::node_identity {
namespace {

constexpr std::size_t kBitsPerWord = 11;
// 128 bits of entropy and 4 of checksum make 132 bits, which is 12 words of 11 bits.
constexpr std::size_t kGeneratedEntropyBytes = 16;
constexpr int kSeedIterations = 2048;
constexpr std::string_view kSeedSaltPrefix = "mnemonic";

bool accepted_word_count(std::size_t count) {
  return count >= 12 && count <= 24 && count % 3 == 0;
}

// Length in bytes of the UTF-8 white-space character at the start of `text`, or 0. White space
// is Unicode's White_Space property, so a phrase pasted with no-break or ideographic spaces
// still splits into its words.
std::size_t white_space_length(std::string_view text) {
  // `text` must not be empty, since byte 0 is read without a check; split_words calls this only
  // while input is left.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(0);
  if (first == ' ' || (first >= 0x09 && first <= 0x0d)) return 1;
  if (text.size() >= 2 && first == 0xc2 && (byte(1) == 0x85 || byte(1) == 0xa0)) return 2;
  if (text.size() < 3) return 0;
  const unsigned second = byte(1);
  const unsigned third = byte(2);
  if (first == 0xe1 && second == 0x9a && third == 0x80) return 3;  // U+1680
  if (first == 0xe3 && second == 0x80 && third == 0x80) return 3;  // U+3000
  if (first == 0xe2 && second == 0x80) {
    // These are U+2000 to U+200A, U+2028, U+2029 and U+202F.
    if (third <= 0x8a || third == 0xa8 || third == 0xa9 || third == 0xaf) return 3;
  }
  if (first == 0xe2 && second == 0x81 && third == 0x9f) return 3;  // U+205F
  return 0;
}

// Returns views into `phrase`, which must outlive them. Leading, trailing and repeated white space
// yields no empty words, because a word is stored only when i has moved past start.
std::vector<std::string_view> split_words(std::string_view phrase) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < phrase.size()) {
    const std::size_t space = white_space_length(phrase.substr(i));
    if (space == 0) {
      ++i;
      continue;
    }
    if (i > start) words.push_back(phrase.substr(start, i - start));
    i += space;
    start = i;
  }
  if (phrase.size() > start) words.push_back(phrase.substr(start));
  return words;
}

std::array<std::uint8_t, SHA256_DIGEST_LENGTH> sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(bytes.data(), bytes.size(), digest.data());
  return digest;
}

bool bit_at(std::span<const std::uint8_t> bytes, std::size_t bit) {
  return (bytes[bit / 8] >> (7 - bit % 8)) & 1;
}

// Entropy and checksum bits read back from word indices; true when the checksum holds.
bool checksum_holds(const std::vector<std::uint16_t>& indices) {
  const std::size_t total_bits = indices.size() * kBitsPerWord;
  // Of every 33 bits, 32 are entropy and one is checksum: 12 words are 132 bits, 128 and 4; 24
  // words are 264 bits, 256 and 8. The division is exact only for accepted word counts, so parse
  // checks the count first.
  const std::size_t checksum_bits = total_bits / 33;
  const std::size_t entropy_bits = total_bits - checksum_bits;
  std::vector<std::uint8_t> bits((total_bits + 7) / 8, 0);
  for (std::size_t w = 0; w < indices.size(); ++w) {
    for (std::size_t b = 0; b < kBitsPerWord; ++b) {
      if ((indices[w] >> (kBitsPerWord - 1 - b)) & 1) {
        const std::size_t bit = w * kBitsPerWord + b;
        bits[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
      }
    }
  }
  const std::span<const std::uint8_t> entropy(bits.data(), entropy_bits / 8);
  const auto digest = sha256(entropy);
  bool ok = true;
  for (std::size_t b = 0; b < checksum_bits; ++b) {
    ok = ok && bit_at(digest, b) == bit_at(bits, entropy_bits + b);
  }
  core::wipe_key(bits);
  return ok;
}

}  // namespace

std::span<const std::string_view, kBip39WordListLength> bip39_english_words() {
  static_assert(kBip39WordListLength == detail::kBip39ListLength);
  return detail::bip39_english();
}

// The binary search needs the list in byte order. Only an exact match counts, so capitalised or
// shortened words are not found.
std::optional<std::uint16_t> bip39_word_index(std::string_view word) {
  const auto list = detail::bip39_english();
  const auto it = std::lower_bound(list.begin(), list.end(), word);
  if (it == list.end() || *it != word) return std::nullopt;
  return static_cast<std::uint16_t>(it - list.begin());
}

// For a bad count `value` is the number of words; for an unknown word it is the position counted
// from zero, so the first word is reported as "word 0".
std::string Bip39Error::to_string() const {
  switch (kind) {
    case Bip39ErrorKind::BadWordCount:
      return "mnemonic has an invalid word count: " + std::to_string(value) +
             ". Word count must be 12, 15, 18, 21, or 24";
    case Bip39ErrorKind::UnknownWord:
      return "mnemonic contains an unknown word (word " + std::to_string(value) + ")";
    case Bip39ErrorKind::InvalidChecksum:
      break;
  }
  return "the mnemonic has an invalid checksum";
}

std::expected<Mnemonic, Bip39Error> Mnemonic::parse(std::string_view phrase) {
  const std::vector<std::string_view> words = split_words(phrase);
  if (words.empty()) return std::unexpected(Bip39Error{Bip39ErrorKind::BadWordCount, 0});
  // Looked up before the count is tested, so text that is no mnemonic at all is reported as an
  // unknown word and not as a wrong count.
  if (!bip39_word_index(words.front())) {
    return std::unexpected(Bip39Error{Bip39ErrorKind::UnknownWord, 0});
  }
  if (!accepted_word_count(words.size())) {
    return std::unexpected(Bip39Error{Bip39ErrorKind::BadWordCount, words.size()});
  }
  std::vector<std::uint16_t> indices;
  indices.reserve(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto index = bip39_word_index(words[i]);
    if (!index) {
      security::secure_wipe_range(indices);
      return std::unexpected(Bip39Error{Bip39ErrorKind::UnknownWord, i});
    }
    indices.push_back(*index);
  }
  // The indices move into the object before the checksum test, so its destructor wipes them if the
  // test fails.
  Mnemonic mnemonic(std::move(indices));
  if (!checksum_holds(mnemonic.indices_)) {
    return std::unexpected(Bip39Error{Bip39ErrorKind::InvalidChecksum, 0});
  }
  return mnemonic;
}

std::optional<Mnemonic> Mnemonic::from_entropy(std::span<const std::uint8_t> entropy) {
  const std::size_t entropy_bits = entropy.size() * 8;
  // Leaves 16, 20, 24, 28 and 32 bytes, the lengths for which entropy and checksum together fill
  // whole words.
  if (entropy.size() < 16 || entropy.size() > 32 || entropy.size() % 4 != 0) return std::nullopt;
  const std::size_t checksum_bits = entropy_bits / 32;
  const auto digest = sha256(entropy);
  const std::size_t word_count = (entropy_bits + checksum_bits) / kBitsPerWord;
  std::vector<std::uint16_t> indices(word_count, 0);
  for (std::size_t bit = 0; bit < entropy_bits + checksum_bits; ++bit) {
    // The checksum is the leading bits of the entropy's SHA-256, placed right behind the entropy.
    // Bit 11 of the combined string becomes the top bit of the second word.
    const bool set = bit < entropy_bits ? bit_at(entropy, bit) : bit_at(digest, bit - entropy_bits);
    if (set) {
      indices[bit / kBitsPerWord] |=
          static_cast<std::uint16_t>(1U << (kBitsPerWord - 1 - bit % kBitsPerWord));
    }
  }
  return Mnemonic(std::move(indices));
}

Mnemonic Mnemonic::generate() {
  security::SecretBytes<kGeneratedEntropyBytes> entropy =
      security::SecretBytes<kGeneratedEntropyBytes>::random();
  std::optional<Mnemonic> mnemonic = from_entropy(entropy.view());
  if (!mnemonic) {
    std::fputs("fatal: 12-word mnemonic generation cannot fail\n", stderr);
    std::abort();
  }
  return std::move(*mnemonic);
}

Mnemonic::~Mnemonic() { security::secure_wipe_range(indices_); }

std::string Mnemonic::phrase() const {
  const auto words = detail::bip39_english();
  std::string out;
  // The longest English words have eight letters; with a space that is nine, so the secret text is
  // not copied by a reallocation.
  out.reserve(indices_.size() * 9);
  for (const std::uint16_t index : indices_) {
    if (!out.empty()) out += ' ';
    out += words[index];
  }
  return out;
}

// The phrase is the PBKDF2 password and "mnemonic" plus the passphrase is the salt. It is rebuilt
// with single spaces, so the spacing that was typed in has no effect. Any passphrase gives a seed:
// a mistyped one is not detected but leads to a different seed.
security::Secret64 Mnemonic::to_seed(std::string_view passphrase) const {
  std::string password = phrase();
  std::string salt = std::string(kSeedSaltPrefix) + std::string(passphrase);
  security::Secret64 seed;
  const int ok = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                                   reinterpret_cast<const unsigned char*>(salt.data()),
                                   static_cast<int>(salt.size()), kSeedIterations, EVP_sha512(),
                                   static_cast<int>(seed.size()), seed.mutable_view().data());
  // Both strings are wiped before the result is tested, so the abort path does not leave them in
  // memory either.
  security::secure_wipe_range(password);
  security::secure_wipe_range(salt);
  if (ok != 1) {
    std::fputs("fatal: PBKDF2-HMAC-SHA512 failed\n", stderr);
    std::abort();
  }
  return seed;
}

}  // namespace zinq::node_identity
