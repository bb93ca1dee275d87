// CustodyClient: what the storage layers need of the custody client of one workspace: fetch a
// block by its Cid and store a block under the Cid the client gives it. The network client
// encrypts blocks before it names and sends them; the in-memory client (memory_custody_client.hpp)
// keeps them as given. Every storage layer reaches an implementation through a BlockStore
// handle (block_store.hpp).
//
// Implementations must be safe to call from any number of tasks at once. Both operations are
// coroutines that resume on the caller's executor; cancelling one abandons its result.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>

#include <zinq/blockstore/cid.hpp>
#include <zinq/blockstore/shared_bytes.hpp>
#include <zinq/core/system_error.hpp>

namespace zinq::blockstore {

template <class T>
using BlockResult = std::expected<T, core::SystemError>;

class CustodyClient {
 public:
  virtual ~CustodyClient() = default;

  // The plaintext of the block stored under `cid`, nothing when the custodian does not hold
  // it, or the error of the transport or of decryption.
  [[nodiscard]] virtual asio::awaitable<BlockResult<std::optional<SharedBytes>>> get_block(
      Cid cid) = 0;

  // Stores the bytes and returns their Cid; storing equal bytes again gives the same Cid. The
  // bytes must stay alive until the returned awaitable completes.
  [[nodiscard]] virtual asio::awaitable<BlockResult<Cid>> put_block(
      std::span<const std::uint8_t> bytes) = 0;
};

}  // namespace zinq::blockstore
