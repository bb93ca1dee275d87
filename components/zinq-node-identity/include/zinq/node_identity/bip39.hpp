// BIP-39 mnemonics in the English word list: the seed phrase a user's wallet keeps and from
// which the user's keys are derived. A Mnemonic holds the word indices of a phrase that
// parsed (known words, an accepted length and a valid checksum) and wipes them when destroyed.
//
// A value type: distinct objects may be used from distinct threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <zinq/security/secret.hpp>

namespace zinq::node_identity {

inline constexpr std::size_t kBip39WordListLength = 2048;

// The English list in its published order.
[[nodiscard]] std::span<const std::string_view, kBip39WordListLength> bip39_english_words();

// The index of `word` in the English list, compared exactly as written.
[[nodiscard]] std::optional<std::uint16_t> bip39_word_index(std::string_view word);

enum class Bip39ErrorKind : std::uint8_t { BadWordCount, UnknownWord, InvalidChecksum };

struct Bip39Error {
  Bip39ErrorKind kind;
  // BadWordCount: the number of words found; UnknownWord: the 0-based position of the first
  // word not in the list; unused for InvalidChecksum.
  std::size_t value = 0;

  // "mnemonic has an invalid word count: 11. Word count must be 12, 15, 18, 21, or 24",
  // "mnemonic contains an unknown word (word 2)", "the mnemonic has an invalid checksum".
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const Bip39Error&, const Bip39Error&) = default;
};

class Mnemonic {
 public:
  // Splits `phrase` at white space and reads the words exactly as written (no case folding, no
  // Unicode normalisation). The first word is looked up before the words are counted; then
  // the count must be 12, 15, 18, 21 or 24, every word must be in the list (the first unknown
  // one is reported), and the checksum must hold.
  [[nodiscard]] static std::expected<Mnemonic, Bip39Error> parse(std::string_view phrase);

  // The mnemonic of 16, 20, 24, 28 or 32 bytes of entropy; nothing for other lengths.
  [[nodiscard]] static std::optional<Mnemonic> from_entropy(std::span<const std::uint8_t> entropy);

  // Twelve words from 128 bits of the secure random generator.
  [[nodiscard]] static Mnemonic generate();

  Mnemonic(const Mnemonic&) = default;
  Mnemonic& operator=(const Mnemonic&) = default;
  Mnemonic(Mnemonic&&) = default;
  Mnemonic& operator=(Mnemonic&&) = default;
  ~Mnemonic();

  [[nodiscard]] std::size_t word_count() const { return indices_.size(); }

  // The words joined by single spaces. This is the secret itself: the caller stores it only
  // where seed phrases belong and wipes its copy (security::secure_wipe_range) when done.
  [[nodiscard]] std::string phrase() const;

  // The BIP-39 seed: PBKDF2-HMAC-SHA512 of the phrase with the salt "mnemonic" followed by
  // `passphrase` (taken as given, without Unicode normalisation), 2048 iterations, 64 bytes.
  // The system's own keys always use the empty passphrase; other values exist for the
  // published test vectors.
  [[nodiscard]] security::Secret64 to_seed(std::string_view passphrase = {}) const;

  friend bool operator==(const Mnemonic&, const Mnemonic&) = default;

 private:
  explicit Mnemonic(std::vector<std::uint16_t> indices) : indices_(std::move(indices)) {}

  std::vector<std::uint16_t> indices_;
};

}  // namespace zinq::node_identity
