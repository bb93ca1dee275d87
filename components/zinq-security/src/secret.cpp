/*
 * Compares secrets in constant time and fills buffers with secure random bytes, both through
 * OpenSSL.
 */
#include <zinq/security/secret.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace zinq::security {

bool secure_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  // Only a difference in length shows in the timing, not the position of a differing byte.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void random_bytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes an int length, so larger buffers are filled in several steps.
    const std::size_t step = std::min<std::size_t>(out.size(), std::numeric_limits<int>::max());
    if (RAND_bytes(out.data(), static_cast<int>(step)) != 1) {
      std::fputs("fatal: the secure random generator failed\n", stderr);
      std::abort();
    }
    out = out.subspan(step);
  }
}

}  // namespace zinq::security
