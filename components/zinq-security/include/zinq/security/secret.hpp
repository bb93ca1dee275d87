// SecretBytes<N>: fixed-size secret key material (seeds, private keys, derived keys) that
// overwrites itself with zeros when it is destroyed or assigned over. Copies are independent
// and each wipes itself. There is deliberately no text or stream output: a secret never goes
// to a log or a screen by accident.
//
// A value type: distinct objects may be used from distinct threads; one object is as
// thread-safe as a std::array.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include <zinq/core/hex_key.hpp>

namespace zinq::security {

// Wipes the elements of a contiguous range in place (core::wipe_key for byte spans): a std::string holding a phrase, a vector
// of word indices. The range keeps its size; only its bytes become zeros.
template <class Range>
void secure_wipe_range(Range& range) noexcept {
  const auto bytes = std::as_writable_bytes(std::span(range));
  core::wipe_key({reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()});
}

// A composed text that holds a secret (a key written into a statement): wiped when it goes,
// however the scope is left. Not copyable, so that no unwiped copy is made by accident.
struct SecretText {
  std::string text;
  SecretText() = default;
  explicit SecretText(std::string t) : text(std::move(t)) {}
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { secure_wipe_range(text); }
};

// Compares in time that depends only on the lengths.
[[nodiscard]] bool secure_equal(std::span<const std::uint8_t> a,
                                std::span<const std::uint8_t> b) noexcept;

// Fills `out` from the process's cryptographically secure random generator. A generator that
// cannot deliver is a broken platform: the process stops with a message rather than go on
// with predictable keys.
void random_bytes(std::span<std::uint8_t> out);

template <std::size_t N>
class SecretBytes {
 public:
  static constexpr std::size_t kSize = N;

  // All zeros.
  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t, N> bytes) {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = bytes[i];
  }
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes& other) {
    if (this != &other) bytes_ = other.bytes_;
    return *this;
  }
  ~SecretBytes() { core::wipe_key(bytes_); }

  // N bytes from the secure random generator.
  [[nodiscard]] static SecretBytes random() {
    SecretBytes secret;
    random_bytes(secret.bytes_);
    return secret;
  }

  [[nodiscard]] std::span<const std::uint8_t, N> view() const { return bytes_; }
  [[nodiscard]] std::span<std::uint8_t, N> mutable_view() { return bytes_; }
  [[nodiscard]] const std::uint8_t* data() const { return bytes_.data(); }
  [[nodiscard]] static constexpr std::size_t size() { return N; }

  // Zeros now, before destruction.
  void wipe() { core::wipe_key(bytes_); }

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) {
    return secure_equal(a.bytes_, b.bytes_);
  }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

using Secret32 = SecretBytes<32>;
using Secret64 = SecretBytes<64>;

}  // namespace zinq::security
