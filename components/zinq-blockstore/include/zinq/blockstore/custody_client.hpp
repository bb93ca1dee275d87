// CustodyClient: what the storage layers need of the custody client of one workspace: fetch a
// block by its Cid and store a block under the Cid the client gives it. The network client
// encrypts blocks before it names and sends them; the in-memory client (memory_custody_client.hpp)
// keeps them as given. Every storage layer reaches an implementation through a BlockStore
// handle (block_store.hpp).
//
// Implementations must be safe to call from any number of tasks at once. Both operations are
// coroutines that resume on the caller's executor; cancelling one abandons its result.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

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

  // Stores the blocks as one batch and returns their Cids in input order, or the first error.
  // Nothing is acknowledged before every block of the batch is durable; on an error, blocks of
  // the batch may or may not be stored (storing them again is harmless). A client whose store
  // can make a whole batch durable at once (one data sync, one index transaction) overrides
  // this; the default sends the puts one after another. The bytes must stay alive until the
  // returned awaitable completes.
  [[nodiscard]] virtual asio::awaitable<BlockResult<std::vector<Cid>>> put_blocks(
      std::span<const std::span<const std::uint8_t>> blocks);
  // put_blocks of blocks handed over: a client that keeps blocks as it is given them (the
  // in-memory one) keeps these buffers instead of copies. The default puts them through
  // put_blocks.
  [[nodiscard]] virtual asio::awaitable<BlockResult<std::vector<Cid>>> put_owned_blocks(
      std::vector<Bytes> blocks);

  // Waits until every block the client answered a put for is durable, or answers why one
  // never will be. A client may answer puts before their blocks are durable (writing behind
  // its caller) only when it says so; whoever acknowledges anything built on such blocks (a
  // commit) flushes first. The default, for clients that answer only durable puts, has
  // nothing to wait for.
  [[nodiscard]] virtual asio::awaitable<BlockResult<void>> flush();

  // Whether coroutines running on other threads' executors may call the client at the same
  // time, each answered on its own thread (a client in the same process that locks its
  // store). Writers of independent parts of a state (one index each) then run them on threads
  // of their own; otherwise everything stays on the caller's executor.
  [[nodiscard]] virtual bool serves_any_thread() const noexcept { return false; }

  // Whether the client notes the blocks of a batch itself, each as its own put ends, so that
  // a long batch shows progress before it returns; BlockStore notes a batch of any other
  // client when it returns.
  [[nodiscard]] virtual bool notes_batch_answers() const noexcept { return false; }

  // Blocks answered so far (stored, fetched or refused) through the BlockStore handles of this
  // client. A long writer watches it to tell a slow store, which keeps answering, from one that
  // has stopped.
  [[nodiscard]] std::uint64_t blocks_answered() const noexcept {
    return answered_.load(std::memory_order_relaxed);
  }
  void note_answered(std::uint64_t blocks) noexcept {
    answered_.fetch_add(blocks, std::memory_order_relaxed);
  }

 private:
  std::atomic<std::uint64_t> answered_{0};
};

}  // namespace zinq::blockstore
