#include "zinq/blockstore/utf8.hpp"

#include <cstring>

namespace zinq::blockstore {
namespace {

struct Step {
  bool ok;
  // Bytes of the sequence when ok; else the length of the bad prefix (0 = ends early).
  std::size_t len;
};

// Classifies the sequence starting at bytes[i] by the well-formed byte sequences of Unicode.
Step step(std::span<const std::uint8_t> bytes, std::size_t i) {
  const std::uint8_t lead = bytes[i];
  if (lead < 0x80) return {true, 1};
  std::size_t need;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    need = 1;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    need = 2;
    if (lead == 0xe0) lo = 0xa0;
    if (lead == 0xed) hi = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    need = 3;
    if (lead == 0xf0) lo = 0x90;
    if (lead == 0xf4) hi = 0x8f;
  } else {
    return {false, 1};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= bytes.size()) return {false, 0};
    const std::uint8_t b = bytes[i + k];
    const std::uint8_t min = k == 1 ? lo : 0x80;
    const std::uint8_t max = k == 1 ? hi : 0xbf;
    if (b < min || b > max) return {false, k};
  }
  return {true, need + 1};
}

// The bytes from bytes[i] on up to the first sequence that is not well formed (or the end):
// ASCII, which most text is, is passed over eight bytes at a time.
std::size_t valid_run(std::span<const std::uint8_t> bytes, std::size_t i) {
  constexpr std::uint64_t kHighBits = 0x8080'8080'8080'8080ULL;
  const std::size_t start = i;
  while (i < bytes.size()) {
    if (i + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & kHighBits) == 0) {
        i += 8;
        continue;
      }
    }
    const Step s = step(bytes, i);
    if (!s.ok) break;
    i += s.len;
  }
  return i - start;
}

}  // namespace

std::string Utf8Fault::to_string() const {
  if (error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::optional<Utf8Fault> check_utf8(std::span<const std::uint8_t> bytes) {
  const std::size_t i = valid_run(bytes, 0);
  if (i == bytes.size()) return std::nullopt;
  const Step s = step(bytes, i);
  if (s.len == 0) return Utf8Fault{i, std::nullopt};
  return Utf8Fault{i, s.len};
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  static constexpr char kReplacement[] = "\xef\xbf\xbd";
  const char* const text = reinterpret_cast<const char*>(bytes.data());
  // Most texts are short and all ASCII: one pass over their bytes tells.
  std::uint8_t any_high = 0;
  for (const std::uint8_t b : bytes) any_high |= b;
  if (any_high < 0x80) return std::string(text, bytes.size());
  std::size_t i = valid_run(bytes, 0);
  if (i == bytes.size()) return std::string(text, bytes.size());
  std::string out;
  out.reserve(bytes.size() + sizeof kReplacement);
  out.append(text, i);
  while (i < bytes.size()) {
    // bytes[i] starts a sequence that is not well formed: it and its maximal subpart go.
    const Step s = step(bytes, i);
    out.append(kReplacement);
    i = s.len == 0 ? bytes.size() : i + s.len;
    const std::size_t run = valid_run(bytes, i);
    out.append(text + i, run);
    i += run;
  }
  return out;
}

}  // namespace zinq::blockstore
