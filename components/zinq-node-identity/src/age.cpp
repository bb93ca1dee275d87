/*
 * Encrypts and decrypts age v1 files for X25519 recipients, and converts their keys to and from
 * Bech32 text. Encryption draws a random file key, wraps it once per recipient in a header stanza,
 * authenticates the header with a MAC keyed from that file key and seals the payload in numbered
 * chunks. Decryption parses the header, tries the identities on the X25519 stanzas until one opens
 * the file key, checks the MAC, and only then hands plaintext to the sink. Both directions use the
 * same key derivation and nonce helpers, so a change to one of those changes the file format.
 */
#include <zinq/node_identity/age.hpp>

#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include <zinq/security/hkdf.hpp>

namespace zinq::node_identity::age {
namespace {

using security::Secret32;
using security::X25519PublicKey;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kVersionLine = "age-encryption.org/v1";
constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";
constexpr std::string_view kRecipientHrp = "age";
// Lower case because bech32_decode folds its input before the prefix is compared; encode_identity
// raises the finished text to upper case. The last hyphen belongs to the prefix, and the separator
// '1' comes after it.
constexpr std::string_view kIdentityHrp = "age-secret-key-";
constexpr std::size_t kFileKeyBytes = 16;
constexpr std::size_t kNonceBytes = 16;
constexpr std::size_t kTagBytes = 16;
// Plaintext bytes per chunk. With its tag a full chunk takes 65536 + 16 = 65552 bytes in the file.
constexpr std::size_t kChunkBytes = 64 * 1024;
// Width of a full stanza body line. A shorter line ends the body, so this number is part of the
// format and not mere layout.
constexpr std::size_t kColumns = 64;

// ---- base64 ---------------------------------------------------------------------------------

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kB64, built at compile time. The value -1 marks bytes outside the alphabet, '=' and
// line breaks among them, which is how the decoder refuses them.
constexpr std::array<std::int8_t, 256> make_b64_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kB64[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kB64Table = make_b64_table();

// Three bytes become four characters; one leftover byte gives two characters and two give three,
// with '=' filling up to four when `pad` is set. The single byte 0xFF makes v = 0xFF0000 and the
// values 63 and 48, so the text is "/w", or "/w==" padded.
std::string b64_encode(std::span<const std::uint8_t> in, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  const std::size_t rest = in.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Canonical base64 only: unused low bits of the last character must be zero.
std::expected<Bytes, std::string> b64_decode(std::string_view text, bool padded) {
  // At most two '=' are taken off. A further one, as in "A===", stays in the text and fails as a
  // character outside the alphabet; with `padded` false that happens to the first '=' already.
  if (padded) {
    if (text.size() % 4 != 0) return std::unexpected("invalid base64 length");
    if (text.ends_with("==")) {
      text.remove_suffix(2);
    } else if (text.ends_with('=')) {
      text.remove_suffix(1);
    }
  }
  // A single leftover character carries 6 bits, less than one byte, so no encoder produces it.
  if (text.size() % 4 == 1) return std::unexpected("invalid base64 length");
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::size_t i = 0;
  std::uint32_t v = 0;
  for (; i + 4 <= text.size(); i += 4) {
    v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::int8_t d = kB64Table[static_cast<unsigned char>(text[i + k])];
      if (d < 0) return std::unexpected("invalid base64 character at offset " + std::to_string(i + k));
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  const std::size_t rest = text.size() - i;
  if (rest > 0) {
    v = 0;
    for (std::size_t k = 0; k < rest; ++k) {
      const std::int8_t d = kB64Table[static_cast<unsigned char>(text[i + k])];
      if (d < 0) return std::unexpected("invalid base64 character at offset " + std::to_string(i + k));
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    // Two characters carry 12 bits, one byte and 4 spare bits; three carry 18, two bytes and 2
    // spare. "/w" gives v = 63 * 64 + 48 = 0xFF0, whose low four bits are zero, so the byte is
    // 0xFF. "/x" gives 0xFF1 and is refused.
    if (rest == 2) {
      if ((v & 0xF) != 0) return std::unexpected("non-canonical base64");
      out.push_back(static_cast<std::uint8_t>(v >> 4));
    } else {
      if ((v & 0x3) != 0) return std::unexpected("non-canonical base64");
      out.push_back(static_cast<std::uint8_t>(v >> 10));
      out.push_back(static_cast<std::uint8_t>(v >> 2));
    }
  }
  return out;
}

// ---- Bech32 ---------------------------------------------------------------------------------

constexpr char kBech32Charset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// Runs the Bech32 checksum over 5-bit values. The register has 30 bits; the five shifted out at
// each step choose which generator constants are XORed back in. A sequence that ends in its
// correct checksum yields 1, which bech32_encode arranges and bech32_decode tests.
std::uint32_t bech32_polymod(std::span<const std::uint8_t> values) {
  static constexpr std::uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                            0x2a1462b3};
  std::uint32_t chk = 1;
  for (std::uint8_t v : values) {
    const std::uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= kGen[i];
    }
  }
  return chk;
}

// Puts the prefix into the checksum: the high bits of each character, a zero, then the low five
// bits. "age" becomes 3 3 3 0 1 7 5. Case changes the result, so the prefix must be passed in
// lower case.
Bytes hrp_expand(std::string_view hrp) {
  Bytes out;
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) >> 5));
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(c & 31));
  return out;
}

// Regroups the bytes into 5-bit values, high bits first, and adds six checksum characters. A
// 32-byte key has 256 bits: 51 full groups and one bit left over, which is shifted up by four to
// make the 52nd. A recipient text is therefore 3 + 1 + 52 + 6 = 62 characters long.
std::string bech32_encode(std::string_view hrp, std::span<const std::uint8_t> data) {
  Bytes groups;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : data) {
    // Bits already written run off the top of the unsigned accumulator without harm, because at
    // most the lowest 12 are still needed.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      groups.push_back(static_cast<std::uint8_t>((acc >> bits) & 31));
    }
  }
  if (bits > 0) groups.push_back(static_cast<std::uint8_t>((acc << (5 - bits)) & 31));
  Bytes values = hrp_expand(hrp);
  values.insert(values.end(), groups.begin(), groups.end());
  // The six zeros hold the place of the checksum. The XOR with 1 below makes the polymod of the
  // finished sequence come out as 1.
  values.insert(values.end(), 6, 0);
  const std::uint32_t mod = bech32_polymod(values) ^ 1;
  std::string out(hrp);
  out += '1';
  for (std::uint8_t g : groups) out += kBech32Charset[g];
  for (int i = 0; i < 6; ++i) out += kBech32Charset[(mod >> (5 * (5 - i))) & 31];
  return out;
}

struct Bech32 {
  std::string hrp;
  Bytes data;
};

// Messages never quote the text: an identity is a secret.
std::expected<Bech32, std::string> bech32_decode(std::string_view text) {
  bool lower = false;
  bool upper = false;
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c < 33 || c > 126) return std::unexpected("invalid character in Bech32 text");
    if (c >= 'a' && c <= 'z') lower = true;
    if (c >= 'A' && c <= 'Z') {
      upper = true;
      c = static_cast<char>(c - 'A' + 'a');
    }
    s += c;
  }
  if (lower && upper) return std::unexpected("mixed case in Bech32 text");
  // The last '1' is the separator: the data alphabet has no '1', while a prefix may contain one.
  // At least the six checksum characters must follow it, but the data between may be empty.
  const auto sep = s.rfind('1');
  if (sep == std::string::npos || sep == 0 || s.size() - sep - 1 < 6) {
    return std::unexpected("malformed Bech32 text");
  }
  Bech32 out{s.substr(0, sep), {}};
  Bytes values = hrp_expand(out.hrp);
  Bytes groups;
  for (std::size_t i = sep + 1; i < s.size(); ++i) {
    const char* p = std::strchr(kBech32Charset, s[i]);
    if (p == nullptr || *p == '\0') return std::unexpected("invalid Bech32 character");
    groups.push_back(static_cast<std::uint8_t>(p - kBech32Charset));
  }
  values.insert(values.end(), groups.begin(), groups.end());
  if (bech32_polymod(values) != 1) return std::unexpected("invalid Bech32 checksum");
  groups.resize(groups.size() - 6);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t g : groups) {
    acc = (acc << 5) | g;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.data.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // What is left over must be less than a whole group and all zero. For a 32-byte key 52 groups
  // give 260 bits, so 4 zero bits remain. Without this check several texts would decode to the
  // same key.
  if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0) {
    return std::unexpected("invalid Bech32 padding");
  }
  return out;
}

// ---- primitives -----------------------------------------------------------------------------

// The primitives run on libsodium: `zinq` decrypts its age-encrypted env values on every start,
// and OpenSSL's first use of an algorithm builds its provider tables, which took longer than
// the rest of the start.

void hkdf_sha256_salted(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                        std::string_view info, std::span<std::uint8_t> out) {
  security::HkdfPrk::extract(ikm, salt).expand_into(info, out);
}

// ChaCha20-Poly1305 (the 12-byte-nonce construction) with one key and a fresh nonce per message.
// It holds a view of the caller's key (a Secret32, which wipes itself), so the key must outlive it.
class ChaChaPoly {
 public:
  explicit ChaChaPoly(std::span<const std::uint8_t, 32> key) : key_(key) {}
  ChaChaPoly(const ChaChaPoly&) = delete;
  ChaChaPoly& operator=(const ChaChaPoly&) = delete;

  // Writes in.size() + 16 bytes to out.
  void seal(const std::uint8_t* nonce, std::span<const std::uint8_t> in, std::uint8_t* out) {
    // The tag lands directly behind the ciphertext, where open looks for it. No additional data is
    // bound in, so a message's place in the file is protected by its nonce alone.
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, out + in.size(), nullptr, in.data(), in.size(),
                                                       nullptr, 0, nullptr, nonce, key_.data());
  }

  // Writes in.size() - 16 bytes to out; false when the tag does not verify.
  bool open(const std::uint8_t* nonce, std::span<const std::uint8_t> in, std::uint8_t* out) {
    // Must come before the subtraction, which would otherwise wrap round to a huge length.
    if (in.size() < kTagBytes) return false;
    const std::size_t n = in.size() - kTagBytes;
    return crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, in.data(), n, in.data() + n,
                                                              nullptr, 0, nonce, key_.data()) == 0;
  }

 private:
  std::span<const std::uint8_t, 32> key_;
};

// Builds a payload nonce: bytes 0 to 2 are zero, bytes 3 to 10 hold the counter big-endian, and
// byte 11 is 1 for the last chunk only. Counter 258 puts 1 in byte 9 and 2 in byte 10. Because of
// the flag, a file cut off at a chunk boundary does not open: its new final chunk was sealed with
// flag 0.
void stream_nonce(std::uint64_t counter, bool last, std::uint8_t nonce[12]) {
  std::fill(nonce, nonce + 12, 0);
  for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
  nonce[11] = last ? 1 : 0;
}

// Derives the key that wraps the file key in one stanza. The salt is the ephemeral share followed
// by the recipient's public key, and both directions must keep that order. Encryption gets
// `shared` from the ephemeral secret and the recipient, decryption the same value from the
// identity's secret and the share.
Secret32 wrap_key(const Secret32& shared, std::span<const std::uint8_t, 32> share,
                  const X25519PublicKey& recipient) {
  std::array<std::uint8_t, 64> salt{};
  std::copy(share.begin(), share.end(), salt.begin());
  std::copy(recipient.begin(), recipient.end(), salt.begin() + 32);
  Secret32 key;
  hkdf_sha256_salted(shared.view(), salt, kX25519Label, key.mutable_view());
  return key;
}

// Derives the key for the payload chunks from the file key and the 16-byte nonce stored in front
// of them. Each file gets its own key this way, so the chunk counter can start from zero every
// time.
Secret32 payload_key(std::span<const std::uint8_t> file_key, std::span<const std::uint8_t> nonce) {
  Secret32 key;
  hkdf_sha256_salted(file_key, nonce, "payload", key.mutable_view());
  return key;
}

// The caller splits a stanza line at single spaces, so refusing an empty argument is what rejects
// doubled, leading and trailing spaces.
bool is_vchar_arg(std::string_view arg) {
  if (arg.empty()) return false;
  return std::all_of(arg.begin(), arg.end(), [](char c) { return c >= 33 && c <= 126; });
}

// One recipient entry of the header. The args are views into the file given to decrypt_to and must
// not outlive it, while the body is decoded and owned. Parsing stores at least one argument, so
// args[0] may be read without a check.
struct Stanza {
  std::vector<std::string_view> args;  // args[0] is the type
  Bytes body;
};

}  // namespace

// ---- keys -----------------------------------------------------------------------------------

AgeIdentity AgeIdentity::generate() { return from_secret(Secret32::random()); }

// Computes the public half from the secret, so the two halves match. Decryption relies on that,
// because wrap_key mixes the recipient into the salt.
AgeIdentity AgeIdentity::from_secret(const Secret32& secret) {
  return AgeIdentity{secret, security::x25519_public_key(secret)};
}

std::string encode_recipient(const X25519PublicKey& recipient) {
  return bech32_encode(kRecipientHrp, recipient);
}

// Checksum and padding are tested first, then prefix and length, so an identity pasted here by
// mistake is refused by its prefix. Whether the key is usable is not tested: encrypt reports a key
// with which no shared secret can be formed.
std::expected<X25519PublicKey, std::string> parse_recipient(std::string_view text) {
  auto decoded = bech32_decode(text);
  if (!decoded) return std::unexpected("invalid age recipient: " + decoded.error());
  if (decoded->hrp != kRecipientHrp || decoded->data.size() != 32) {
    return std::unexpected("invalid age recipient: not an X25519 recipient");
  }
  X25519PublicKey key{};
  std::copy(decoded->data.begin(), decoded->data.end(), key.begin());
  return key;
}

// The checksum is computed over the lower-case prefix before the letters are raised; bech32_decode
// folds them again, so the text reads back. The result is the secret itself and must be handled as
// one.
std::string encode_identity(const AgeIdentity& identity) {
  std::string text = bech32_encode(kIdentityHrp, identity.secret.view());
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The required prefix is upper case and bech32_decode refuses mixed case, so the whole text has to
// be upper case.
std::expected<AgeIdentity, std::string> parse_identity(std::string_view text) {
  if (!text.starts_with("AGE-SECRET-KEY-1")) {
    return std::unexpected("invalid age identity: expected AGE-SECRET-KEY-1...");
  }
  auto decoded = bech32_decode(text);
  if (!decoded) return std::unexpected("invalid age identity: " + decoded.error());
  // The prefix can still differ after the test above: a further '1' later in the text moves the
  // separator, since the last one counts.
  if (decoded->hrp != kIdentityHrp || decoded->data.size() != 32) {
    security::secure_wipe_range(decoded->data);
    return std::unexpected("invalid age identity: not an X25519 identity");
  }
  const Secret32 secret{std::span<const std::uint8_t, 32>(decoded->data.data(), 32)};
  security::secure_wipe_range(decoded->data);
  return AgeIdentity::from_secret(secret);
}

// Reads one identity per line, skipping blank lines and '#' comments. The first bad line fails the
// whole file. Line numbers start at 1 and count the skipped lines too. On success the vector holds
// at least one identity.
std::expected<std::vector<AgeIdentity>, std::string> parse_identity_file(std::string_view text) {
  std::vector<AgeIdentity> out;
  std::size_t line_no = 0;
  while (!text.empty()) {
    ++line_no;
    const auto nl = text.find('\n');
    // Without a newline `nl` is npos and substr takes all that is left, so an unterminated last
    // line is read as well.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    auto identity = parse_identity(line);
    if (!identity) {
      return std::unexpected("line " + std::to_string(line_no) + ": " + identity.error());
    }
    out.push_back(*std::move(identity));
  }
  if (out.empty()) return std::unexpected("no age identity in the key file");
  return out;
}

// Produces text that parse_identity_file accepts: the first two lines are comments to it, and only
// the third is parsed. The time is taken in UTC, as the literal Z in the format requires.
std::string identity_file_text(const AgeIdentity& identity) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string text = "# created: ";
  text += stamp;
  text += "\n# public key: ";
  text += encode_recipient(identity.recipient);
  text += '\n';
  text += encode_identity(identity);
  text += '\n';
  return text;
}

// ---- files ----------------------------------------------------------------------------------

std::expected<std::vector<std::uint8_t>, std::string> encrypt(
    std::span<const std::uint8_t> plaintext, std::span<const X25519PublicKey> recipients) {
  // Without a recipient the file key would be wrapped for nobody and the result could not be
  // opened.
  if (recipients.empty()) return std::unexpected("no age recipient to encrypt to");
  security::SecretBytes<kFileKeyBytes> file_key = security::SecretBytes<kFileKeyBytes>::random();
  std::string header(kVersionLine);
  header += '\n';
  for (const X25519PublicKey& recipient : recipients) {
    // Each recipient gets a new ephemeral key and so a wrap key that seals a single message. That
    // is why the nonce below can be constant.
    const Secret32 ephemeral = Secret32::random();
    const X25519PublicKey share = security::x25519_public_key(ephemeral);
    auto shared = security::x25519_shared_secret(ephemeral, recipient);
    if (!shared) return std::unexpected("invalid age recipient: low-order X25519 key");
    const Secret32 key = wrap_key(*shared, share, recipient);
    std::array<std::uint8_t, kFileKeyBytes + kTagBytes> body{};
    static constexpr std::uint8_t kZeroNonce[12] = {};
    ChaChaPoly(key.view()).seal(kZeroNonce, file_key.view(), body.data());
    header += "-> X25519 ";
    header += b64_encode(share, false);
    header += '\n';
    const std::string body_text = b64_encode(body, false);
    // The 32-byte body makes 43 characters and fits on one line. The loop still keeps the general
    // rule that a body ends with a line under 64 characters: exactly 64 would be followed by an
    // empty line, which is why the condition is `<=`.
    for (std::size_t i = 0; i <= body_text.size(); i += kColumns) {
      header += body_text.substr(i, kColumns);
      header += '\n';
      if (body_text.size() - i < kColumns) break;
    }
  }
  // The MAC covers the header up to and including these dashes. The space must be added only after
  // the MAC is computed, because decrypt_to cuts its input at the same place.
  header += "---";
  const Secret32 mac_key = security::hkdf_sha256<32>(file_key.view(), "header");
  const auto mac = security::hmac_sha256(
      mac_key.view(), {reinterpret_cast<const std::uint8_t*>(header.data()), header.size()});
  header += ' ';
  header += b64_encode(mac, false);
  header += '\n';

  std::vector<std::uint8_t> out(header.begin(), header.end());
  std::array<std::uint8_t, kNonceBytes> nonce{};
  security::random_bytes(nonce);
  out.insert(out.end(), nonce.begin(), nonce.end());
  const Secret32 key = payload_key(file_key.view(), nonce);
  ChaChaPoly aead(key.view());
  // Rounds up, and gives an empty plaintext one chunk so that its tag still marks the end. 65536
  // bytes make one chunk; 65537 make two, of 65552 and 17 bytes in the file.
  const std::size_t chunks = plaintext.empty() ? 1 : (plaintext.size() + kChunkBytes - 1) / kChunkBytes;
  std::size_t at = out.size();
  out.resize(out.size() + plaintext.size() + chunks * kTagBytes);
  for (std::size_t c = 0; c < chunks; ++c) {
    const std::size_t begin = c * kChunkBytes;
    const std::size_t len = std::min(kChunkBytes, plaintext.size() - begin);
    std::uint8_t chunk_nonce[12];
    stream_nonce(c, c + 1 == chunks, chunk_nonce);
    aead.seal(chunk_nonce, plaintext.subspan(begin, len), out.data() + at);
    at += len + kTagBytes;
  }
  return out;
}

// Passes the plaintext to `sink` chunk by chunk, in order. Each piece is authenticated before the
// sink sees it, but a later chunk can still fail, so the output counts as complete only when this
// returns success. The pieces point into one buffer that is reused and finally wiped, so the sink
// must copy what it keeps. An empty plaintext gives one call with an empty piece.
std::expected<void, std::string> decrypt_to(std::span<const std::uint8_t> file,
                                            std::span<const AgeIdentity> identities,
                                            const ChunkSink& sink) {
  const std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
  std::size_t pos = 0;
  // Returns the next line without its newline and moves `pos` behind it, which leaves `pos` at the
  // first payload byte once the MAC line is read. A line with no newline counts as missing. A
  // carriage return is kept, so a header with CRLF endings already fails on the version line.
  auto next_line = [&]() -> std::optional<std::string_view> {
    const auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    return line;
  };

  auto first = next_line();
  if (!first || *first != kVersionLine) return std::unexpected("not an age v1 file");

  std::vector<Stanza> stanzas;
  std::size_t mac_input_end = 0;
  std::string_view mac_text;
  for (;;) {
    const std::size_t line_start = pos;
    auto line = next_line();
    if (!line) return std::unexpected("age header is truncated");
    if (line->starts_with("---")) {
      if (!line->starts_with("--- ")) return std::unexpected("malformed age header MAC line");
      // Stops behind the three dashes, so the MAC input is exactly the bytes encrypt
      // authenticated.
      mac_input_end = line_start + 3;
      mac_text = line->substr(4);
      break;
    }
    if (!line->starts_with("-> ")) return std::unexpected("malformed age header line");
    Stanza stanza;
    std::string_view rest = line->substr(3);
    while (true) {
      const auto sp = rest.find(' ');
      std::string_view arg = rest.substr(0, sp);
      if (!is_vchar_arg(arg)) return std::unexpected("malformed age stanza arguments");
      stanza.args.push_back(arg);
      if (sp == std::string_view::npos) break;
      rest = rest.substr(sp + 1);
    }
    std::string body_text;
    // A line of 64 characters means that another follows, if only an empty one. The lines are
    // joined before decoding, so the base64 checks apply to the body as a whole.
    for (;;) {
      auto body_line = next_line();
      if (!body_line) return std::unexpected("age header is truncated");
      if (body_line->size() > kColumns) return std::unexpected("age stanza body line too long");
      body_text += *body_line;
      if (body_line->size() < kColumns) break;
    }
    auto body = b64_decode(body_text, false);
    if (!body) return std::unexpected("malformed age stanza body: " + body.error());
    stanza.body = *std::move(body);
    stanzas.push_back(std::move(stanza));
  }
  if (stanzas.empty()) return std::unexpected("age header has no recipient stanza");

  std::optional<security::SecretBytes<kFileKeyBytes>> file_key;
  for (const Stanza& stanza : stanzas) {
    // A lone scrypt stanza passes this test but is skipped by the next one, so such a file ends
    // with "no identity matched".
    if (stanza.args[0] == "scrypt" && stanzas.size() != 1) {
      return std::unexpected("age scrypt stanza must be the only stanza");
    }
    // Stanzas of other types are passed over, so a file with mixed recipients opens as long as one
    // X25519 stanza matches. Once the key is found the loop runs on only for the scrypt rule.
    if (stanza.args[0] != "X25519" || file_key) continue;
    if (stanza.args.size() != 2) return std::unexpected("malformed age X25519 stanza");
    auto share = b64_decode(stanza.args[1], false);
    if (!share || share->size() != 32 || stanza.body.size() != kFileKeyBytes + kTagBytes) {
      return std::unexpected("malformed age X25519 stanza");
    }
    X25519PublicKey share_key{};
    std::copy(share->begin(), share->end(), share_key.begin());
    // A stanza does not say whom it is for, so the identities are tried in turn and the tag
    // decides. A failed open just moves on to the next identity, whereas a share that yields no
    // shared secret fails the file.
    for (const AgeIdentity& identity : identities) {
      auto shared = security::x25519_shared_secret(identity.secret, share_key);
      if (!shared) return std::unexpected("invalid age X25519 stanza share");
      const Secret32 key = wrap_key(*shared, share_key, identity.recipient);
      security::SecretBytes<kFileKeyBytes> candidate;
      static constexpr std::uint8_t kZeroNonce[12] = {};
      if (ChaChaPoly(key.view())
              .open(kZeroNonce, stanza.body, candidate.mutable_view().data())) {
        file_key = candidate;
        break;
      }
    }
  }
  if (!file_key) return std::unexpected("no identity matched any of the file's recipients");

  auto mac = b64_decode(mac_text, false);
  if (!mac || mac->size() != 32) return std::unexpected("malformed age header MAC");
  // The MAC key comes from the file key, so the header can be verified only now. The check covers
  // the skipped stanzas too and has to come before any payload reaches the sink.
  const Secret32 mac_key = security::hkdf_sha256<32>(file_key->view(), "header");
  const auto expected_mac = security::hmac_sha256(mac_key.view(), file.first(mac_input_end));
  if (!security::secure_equal(expected_mac, *mac)) {
    return std::unexpected("age header MAC does not match");
  }

  if (file.size() - pos < kNonceBytes) return std::unexpected("age payload is truncated");
  const Secret32 key = payload_key(file_key->view(), file.subspan(pos, kNonceBytes));
  std::span<const std::uint8_t> rest = file.subspan(pos + kNonceBytes);
  if (rest.empty()) return std::unexpected("age payload is truncated");
  ChaChaPoly aead(key.view());
  std::vector<std::uint8_t> chunk(std::min(rest.size(), kChunkBytes + kTagBytes));
  for (std::uint64_t counter = 0;; ++counter) {
    // The last chunk is the one where all that is left fits into a full chunk and its tag. With
    // 65552 bytes left this is a full final chunk; with 65553 one byte remains for the next round,
    // which is too short for a tag and fails.
    const bool last = rest.size() <= kChunkBytes + kTagBytes;
    const std::size_t n = last ? rest.size() : kChunkBytes + kTagBytes;
    std::uint8_t nonce[12];
    stream_nonce(counter, last, nonce);
    if (n < kTagBytes || !aead.open(nonce, rest.first(n), chunk.data())) {
      security::secure_wipe_range(chunk);
      return std::unexpected("age payload chunk " + std::to_string(counter) +
                             " failed to authenticate");
    }
    // An empty last chunk is valid only as the single chunk of an empty plaintext. Data that fills
    // its chunks exactly ends with a full one, as encrypt writes it.
    if (last && n == kTagBytes && counter != 0) {
      return std::unexpected("age payload ends with an empty chunk");
    }
    sink(std::span<const std::uint8_t>(chunk.data(), n - kTagBytes));
    rest = rest.subspan(n);
    if (last) break;
  }
  security::secure_wipe_range(chunk);
  return {};
}

// Returns all of the plaintext or none: if a later chunk fails, the pieces gathered so far are
// wiped.
std::expected<std::vector<std::uint8_t>, std::string> decrypt(
    std::span<const std::uint8_t> file, std::span<const AgeIdentity> identities) {
  std::vector<std::uint8_t> out;
  // The file is longer than its plaintext, so the vector does not reallocate and leave copies of
  // the plaintext in freed memory.
  out.reserve(file.size());
  auto done = decrypt_to(file, identities, [&](std::span<const std::uint8_t> piece) {
    out.insert(out.end(), piece.begin(), piece.end());
  });
  if (!done) {
    security::secure_wipe_range(out);
    return std::unexpected(done.error());
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) { return b64_encode(bytes, true); }

// Expects the padded form, unlike the unpadded base64 of the header. Line breaks and spaces are
// refused, so the caller has to strip them first.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  return b64_decode(text, true);
}

}  // namespace zinq::node_identity::age
