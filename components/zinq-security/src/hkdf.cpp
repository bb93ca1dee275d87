#include <zinq/security/hkdf.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include <sodium.h>

namespace zinq::security {
namespace {

[[noreturn]] void invalid_length(std::size_t length) {
  std::fprintf(stderr, "fatal: %zu-byte output is not valid for HKDF-SHA256\n", length);
  std::abort();
}

// HMAC-SHA256 over libsodium. OpenSSL's KDF objects were used here before; their first fetch
// sets up provider tables that cost milliseconds, which every start of `zinq` paid.
// libsodium declares its pointers non-null even for zero lengths, and an empty span's data()
// may be null (an absent salt, an empty label): such a span is handed over as a pointer to a
// byte that is never read.
const std::uint8_t* bytes_of(std::span<const std::uint8_t> data) {
  static constexpr std::uint8_t kNothing = 0;
  return data.empty() ? &kNothing : data.data();
}

class Hmac {
 public:
  explicit Hmac(std::span<const std::uint8_t> key) {
    crypto_auth_hmacsha256_init(&state_, bytes_of(key), key.size());
  }
  ~Hmac() { sodium_memzero(&state_, sizeof state_); }
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;

  void update(std::span<const std::uint8_t> data) {
    crypto_auth_hmacsha256_update(&state_, bytes_of(data), data.size());
  }
  void final(std::uint8_t out[32]) { crypto_auth_hmacsha256_final(&state_, out); }

 private:
  crypto_auth_hmacsha256_state state_;
};

}  // namespace

std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> data) {
  Hmac mac(key);
  mac.update(data);
  std::array<std::uint8_t, 32> out{};
  mac.final(out.data());
  return out;
}

HkdfPrk HkdfPrk::extract(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt) {
  // An absent salt is 32 zero bytes; HMAC pads a shorter key with zeros, so an empty key is
  // the same key.
  HkdfPrk prk;
  Hmac mac(salt);
  mac.update(ikm);
  mac.final(prk.prk_.mutable_view().data());
  return prk;
}

void HkdfPrk::expand_into(std::string_view info, std::span<std::uint8_t> out) const {
  if (out.empty() || out.size() > kHkdfSha256MaxOutput) invalid_length(out.size());
  const std::span<const std::uint8_t> label{reinterpret_cast<const std::uint8_t*>(info.data()), info.size()};
  std::array<std::uint8_t, 32> block{};
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    Hmac mac(prk_.view());
    if (counter > 1) mac.update(block);
    mac.update(label);
    mac.update({&counter, 1});
    mac.final(block.data());
    const std::size_t n = std::min(block.size(), out.size() - done);
    std::copy_n(block.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
  }
  sodium_memzero(block.data(), block.size());
}

}  // namespace zinq::security
