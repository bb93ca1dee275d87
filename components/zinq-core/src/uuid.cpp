#include <zinq/core/uuid.hpp>

#include <openssl/rand.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <zinq/core/hex_text.hpp>

namespace zinq::core {
namespace {

// 32 hexadecimal digits, with hyphens allowed exactly where the hyphenated form has them.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) {
  Uuid out;
  std::size_t pos = 0;
  int bad = 0;  // negative once any digit is none
  for (std::size_t i = 0; i < 16; ++i) {
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    const int hi = hex_digit_value(text[pos]);
    const int lo = hex_digit_value(text[pos + 1]);
    bad |= hi | lo;
    out.bytes[i] = static_cast<std::uint8_t>((hi & 0x0F) << 4 | (lo & 0x0F));
    pos += 2;
  }
  if (bad < 0) return std::nullopt;
  return out;
}

void set_version(Uuid& u, std::uint8_t version) {
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | (version << 4));
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);  // RFC variant
}

}  // namespace

void Uuid::append_text(std::string& out) const {
  // Written into one 36-character buffer and appended at once: ids are rebuilt for every record
  // a catalog loads.
  static constexpr char kHex[] = "0123456789abcdef";
  char text[36];
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text[pos++] = '-';
    text[pos++] = kHex[bytes[i] >> 4];
    text[pos++] = kHex[bytes[i] & 0xF];
  }
  out.append(text, sizeof text);
}

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  append_text(out);
  return out;
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  switch (text.size()) {
    case 32:
      return parse_digits(text, false);
    case 36:
      return parse_digits(text, true);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_digits(text.substr(1, 36), true);
    case 45:
      if (!text.starts_with("urn:uuid:")) return std::nullopt;
      return parse_digits(text.substr(9), true);
    default:
      return std::nullopt;
  }
}

Uuid uuid_v4() {
  Uuid u;
  std::size_t got = 0;
  while (got < u.bytes.size()) {
    const ssize_t n = ::getrandom(u.bytes.data() + got, u.bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < u.bytes.size() && RAND_bytes(u.bytes.data(), static_cast<int>(u.bytes.size())) != 1) {
    // Ids that might repeat would merge unrelated workspaces; stop instead.
    std::fputs("uuid_v4: no source of randomness\n", stderr);
    std::abort();
  }
  set_version(u, 4);
  return u;
}

Uuid uuid_v5(const Uuid& name_space, std::span<const std::uint8_t> name) {
  std::vector<std::uint8_t> input(name_space.bytes.begin(), name_space.bytes.end());
  input.insert(input.end(), name.begin(), name.end());
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1 ||
      length < 16) {
    // Shared ids (host and wallet workspaces) must come out the same on every node.
    std::fputs("uuid_v5: SHA-1 unavailable\n", stderr);
    std::abort();
  }
  Uuid u;
  std::copy_n(digest.begin(), 16, u.bytes.begin());
  set_version(u, 5);
  return u;
}

}  // namespace zinq::core
