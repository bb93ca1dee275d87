// The age v1 file format with X25519 recipients, as the encrypted values of env files and the
// wallet store use it: a text header (the version line, one "-> X25519" stanza per recipient
// that wraps a random 16-byte file key, and an HMAC-SHA256 over the header), then a 16-byte
// nonce and the payload in 64 KiB chunks of ChaCha20-Poly1305 under a key derived from the file
// key and the nonce. Recipients ("age1...") and identities ("AGE-SECRET-KEY-1...") are Bech32
// texts of the X25519 public and secret key. Files of the `age` tool read here and files
// written here open with it.
//
// Pure functions; any thread may call them. Decryption checks the header MAC and every chunk's
// tag before it returns anything, so a tampered or truncated file yields an error, never data.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <zinq/security/curve25519.hpp>
#include <zinq/security/secret.hpp>

namespace zinq::node_identity::age {

struct AgeIdentity {
  security::Secret32 secret;
  security::X25519PublicKey recipient{};

  // A fresh identity from the secure random generator.
  [[nodiscard]] static AgeIdentity generate();
  [[nodiscard]] static AgeIdentity from_secret(const security::Secret32& secret);
};

// "age1" + Bech32 of the public key.
[[nodiscard]] std::string encode_recipient(const security::X25519PublicKey& recipient);
[[nodiscard]] std::expected<security::X25519PublicKey, std::string> parse_recipient(
    std::string_view text);

// "AGE-SECRET-KEY-1" + upper-case Bech32 of the secret key.
[[nodiscard]] std::string encode_identity(const AgeIdentity& identity);
[[nodiscard]] std::expected<AgeIdentity, std::string> parse_identity(std::string_view text);

// The identities of a key file as `age-keygen` writes it: one per line, "#" comment lines and
// blank lines skipped. At least one is required.
[[nodiscard]] std::expected<std::vector<AgeIdentity>, std::string> parse_identity_file(
    std::string_view text);
// The file text for one identity, in the `age-keygen` layout (creation time, public key).
[[nodiscard]] std::string identity_file_text(const AgeIdentity& identity);

// The binary age file of `plaintext` for the recipients (at least one, none of low order).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encrypt(
    std::span<const std::uint8_t> plaintext,
    std::span<const security::X25519PublicKey> recipients);

// The plaintext of a binary age file, with the first identity whose key unwraps a stanza.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> decrypt(
    std::span<const std::uint8_t> file, std::span<const AgeIdentity> identities);

// Receives the plaintext chunk by chunk (each at most 64 KiB, valid only during the call).
using ChunkSink = std::function<void(std::span<const std::uint8_t>)>;
// The streaming form, for large files: each chunk goes to `sink` as soon as its tag verifies.
// A later chunk may still fail, so on an error the caller discards what it was given (as a
// pipe reader of `age -d` must).
[[nodiscard]] std::expected<void, std::string> decrypt_to(std::span<const std::uint8_t> file,
                                                          std::span<const AgeIdentity> identities,
                                                          const ChunkSink& sink);

// Standard base64 (RFC 4648 alphabet) with padding, and its strict reader.
[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> base64_decode(
    std::string_view text);

}  // namespace zinq::node_identity::age
