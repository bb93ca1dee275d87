#pragma once
// The custody block client of one workspace: every block a storage layer writes is encrypted
// with AES-256-SIV under the workspace's data key (associated data: 16 zero bytes, so equal
// plaintexts give equal stored bytes), named by the BLAKE3 of the stored bytes and handed to
// the node's shared custody transport; a get fetches and decrypts. Replication moves blocks in
// stored form with the raw get and put, so a content id is the same on every node of a
// workspace.
//
// A block fetched by get or raw get is accepted only when BLAKE3 of the bytes that came back
// equals the content id asked for: anything else fails with `NetworkError`
// `CidVerificationFailed` before any decryption, and is never "absent". A block the custodian
// does not hold is absent. Decryption failures are `SecurityError` `Decryption`.
//
// Debug events under zinq_zivurerav_client: "zivurerav-client: put block" (cid,
// plaintext_bytes, ciphertext_bytes), "zivurerav-client: get block" (cid, ciphertext_bytes,
// plaintext_bytes), "zivurerav-client: put_raw block" (cid, bytes).
//
// A block named by its content never changes, so the client keeps the plaintext of the blocks
// it fetched and of those it put (not raw gets or raw puts, which stay in stored form) in a
// cache bounded by bytes, the block used longest ago leaving first: every statement reloads
// the state of the workspace's new head, much of it written by the statement before, and
// without the cache each such load fetched the whole state again, one round trip a block, at a
// cost that grew with the workspace. A fetched block is kept only once verified and
// decrypted, a put one only once the custodian took it; absent blocks and failures are not.
//
// Any number of tasks may use a client at once (the cache sits behind a plain lock, never held
// across a wait).

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "zinq/blockstore/custody_client.hpp"
#include "zinq/core/workspace_id.hpp"
#include "zinq/custodian_client/transport.hpp"
#include "zinq/security/block_cipher.hpp"
#include "zinq/security/block_cipher_set.hpp"

namespace zinq::custodian_client {

// The stored form: the synthetic IV, then the ciphertext (16 bytes longer than the plaintext).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, core::SecurityError> encrypt_block(
    const security::BlockCipher& cipher, std::span<const std::uint8_t> plaintext);
// The plaintext; fails for fewer than 16 bytes, another key or altered bytes.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, core::SecurityError> decrypt_block(
    const security::BlockCipher& cipher, std::span<const std::uint8_t> stored);
// The same under a workspace's cipher set: sealed with its newest key, opened with any of them.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, core::SecurityError> encrypt_block(
    const security::BlockCipherSet& ciphers, std::span<const std::uint8_t> plaintext);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, core::SecurityError> decrypt_block(
    const security::BlockCipherSet& ciphers, std::span<const std::uint8_t> stored);
// BLAKE3 of the bytes as given.
[[nodiscard]] blockstore::Cid compute_block_cid(std::span<const std::uint8_t> stored);

// Puts of one batch kept in flight at once, and the plaintext bytes they may hold (one put is
// always let through). The custodian syncs every put that waits behind its current group in
// its next one, so the more small puts wait, the fewer syncs a batch costs; past a few hundred
// streams on one connection the transport's own cost per stream grows and the rate falls.
inline constexpr std::size_t MAX_PUTS_IN_FLIGHT = 256;
inline constexpr std::size_t MAX_PUT_BYTES_IN_FLIGHT = std::size_t{16} << 20;

// The plaintext bytes a client keeps of the blocks it fetched and put, by default.
inline constexpr std::size_t DEFAULT_BLOCK_CACHE_BYTES = std::size_t{256} << 20;

class ZivureravClient final : public blockstore::CustodyClient {
 public:
  // `cache_bytes` bounds the cache of blocks (0 keeps none).
  ZivureravClient(std::shared_ptr<CustodyTransport> transport, core::WorkspaceId workspace_id,
                  std::string wallet_did, security::BlockCipher cipher,
                  std::size_t cache_bytes = DEFAULT_BLOCK_CACHE_BYTES);
  // The same with the ciphers of master key `wmk` and of its earlier keys `older`, oldest
  // first: `wmk`'s seals, and an open tries it, then the earlier keys from the latest back.
  ZivureravClient(std::shared_ptr<CustodyTransport> transport, core::WorkspaceId workspace_id,
                  std::string wallet_did, const security::Secret32& wmk,
                  std::span<const security::Secret32> older,
                  std::size_t cache_bytes = DEFAULT_BLOCK_CACHE_BYTES);
  ~ZivureravClient() override;
  ZivureravClient(const ZivureravClient&) = delete;
  ZivureravClient& operator=(const ZivureravClient&) = delete;
  // The client of the workspace whose master key is `wmk` (its data key derived, the rest
  // wiped).
  [[nodiscard]] static std::shared_ptr<ZivureravClient> for_workspace(
      const security::Secret32& wmk, std::shared_ptr<CustodyTransport> transport,
      core::WorkspaceId workspace_id, std::string wallet_did);
  // The same for a workspace whose master key was rotated: `older` are its earlier keys, which
  // open what they sealed and seal nothing.
  [[nodiscard]] static std::shared_ptr<ZivureravClient> for_workspace(
      const security::Secret32& wmk, std::span<const security::Secret32> older,
      std::shared_ptr<CustodyTransport> transport, core::WorkspaceId workspace_id,
      std::string wallet_did);

  // Blocks put from now on are sealed under the key derived from `wmk`; every block sealed
  // before still opens. Safe while other tasks get and put.
  void rotate_key(const security::Secret32& wmk);
  // How many keys open this workspace's blocks.
  [[nodiscard]] std::size_t key_count() const { return cipher_.size(); }

  [[nodiscard]] asio::awaitable<blockstore::BlockResult<std::optional<blockstore::SharedBytes>>>
  get_block(blockstore::Cid cid) override;
  [[nodiscard]] asio::awaitable<blockstore::BlockResult<blockstore::Cid>> put_block(
      std::span<const std::uint8_t> plaintext) override;
  // The puts run side by side, at most MAX_PUTS_IN_FLIGHT (and MAX_PUT_BYTES_IN_FLIGHT) at a
  // time; every one has ended when this returns. Each is noted answered as it ends.
  [[nodiscard]] asio::awaitable<blockstore::BlockResult<std::vector<blockstore::Cid>>> put_blocks(
      std::span<const std::span<const std::uint8_t>> blocks) override;
  [[nodiscard]] bool notes_batch_answers() const noexcept override { return true; }

  // The stored bytes as the custodian returned them (verified against `cid`), or absent.
  [[nodiscard]] asio::awaitable<blockstore::BlockResult<std::optional<blockstore::SharedBytes>>>
  get_raw_block(blockstore::Cid cid);
  // Stores bytes already in stored form under their own BLAKE3.
  [[nodiscard]] asio::awaitable<blockstore::BlockResult<blockstore::Cid>> put_raw_block(
      std::span<const std::uint8_t> stored);
  // put_raw_block of many blocks, in flight side by side as put_blocks keeps them; every one
  // has ended when this returns.
  [[nodiscard]] asio::awaitable<blockstore::BlockResult<std::vector<blockstore::Cid>>>
  put_raw_blocks(std::span<const std::span<const std::uint8_t>> blocks);
  // The plaintext of a block in stored form (a replicated block read before it is stored).
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, core::SecurityError> open_stored(
      std::span<const std::uint8_t> stored) const;

  [[nodiscard]] const core::WorkspaceId& workspace_id() const { return workspace_id_; }

  // Gets sent to the custodian (get and raw get, answered or not), and gets the cache answered.
  [[nodiscard]] std::size_t gets_sent() const { return gets_sent_.load(); }
  [[nodiscard]] std::size_t cache_hits() const { return cache_hits_.load(); }

 private:
  class Cache;

  [[nodiscard]] asio::awaitable<blockstore::BlockResult<std::optional<std::vector<std::uint8_t>>>>
  fetch_verified(blockstore::Cid cid);
  [[nodiscard]] asio::awaitable<blockstore::BlockResult<std::vector<blockstore::Cid>>> send_batch(
      std::span<const std::span<const std::uint8_t>> blocks, bool raw);

  std::shared_ptr<CustodyTransport> transport_;
  core::WorkspaceId workspace_id_;
  std::string wallet_did_;
  security::BlockCipherSet cipher_;
  std::unique_ptr<Cache> cache_;
  std::atomic<std::size_t> gets_sent_{0};
  std::atomic<std::size_t> cache_hits_{0};
};

// What the node holds to make block clients: the shared transport and the node's DID.
struct ZivureravFactory {
  std::shared_ptr<CustodyTransport> transport;
  std::string wallet_did;

  [[nodiscard]] std::shared_ptr<ZivureravClient> workspace_crypto_for(
      const security::Secret32& wmk, core::WorkspaceId workspace_id) const {
    return ZivureravClient::for_workspace(wmk, transport, std::move(workspace_id), wallet_did);
  }
  [[nodiscard]] std::shared_ptr<ZivureravClient> workspace_crypto_for(
      const security::Secret32& wmk, std::span<const security::Secret32> older,
      core::WorkspaceId workspace_id) const {
    return ZivureravClient::for_workspace(wmk, older, transport, std::move(workspace_id), wallet_did);
  }
};

}  // namespace zinq::custodian_client
