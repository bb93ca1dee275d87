/*
 * Forwards block reads and writes to a custody client and, once a call has come back, tells the
 * client how many blocks it covered, whether or not it succeeded. The client's fallback batch
 * operations are here too: owned buffers are passed on as spans, and a batch becomes single puts
 * in order.
 */
#include "zinq/blockstore/block_store.hpp"

namespace zinq::blockstore {

asio::awaitable<BlockResult<std::optional<SharedBytes>>> BlockStore::get(Cid cid) const {
  auto got = co_await client_->get_block(cid);
  client_->note_answered(1);
  co_return got;
}

asio::awaitable<BlockResult<Cid>> BlockStore::put(std::span<const std::uint8_t> bytes) const {
  auto put = co_await client_->put_block(bytes);
  client_->note_answered(1);
  co_return put;
}

asio::awaitable<BlockResult<std::vector<Cid>>> BlockStore::put_many(
    std::span<const std::span<const std::uint8_t>> blocks) const {
  if (blocks.empty()) co_return std::vector<Cid>{};
  auto put = co_await client_->put_blocks(blocks);
  // A client that notes batch answers itself is skipped, so that no block is counted twice.
  if (!client_->notes_batch_answers()) client_->note_answered(blocks.size());
  co_return put;
}

asio::awaitable<BlockResult<std::vector<Cid>>> BlockStore::put_many_owned(
    std::vector<Bytes> blocks) const {
  if (blocks.empty()) co_return std::vector<Cid>{};
  // Read before the move below, after which the size of blocks can't be relied on.
  const std::size_t n = blocks.size();
  auto put = co_await client_->put_owned_blocks(std::move(blocks));
  if (!client_->notes_batch_answers()) client_->note_answered(n);
  co_return put;
}

asio::awaitable<BlockResult<void>> BlockStore::flush() const {
  co_return co_await client_->flush();
}

asio::awaitable<BlockResult<void>> CustodyClient::flush() { co_return BlockResult<void>{}; }

asio::awaitable<BlockResult<std::vector<Cid>>> CustodyClient::put_owned_blocks(
    std::vector<Bytes> blocks) {
  // These spans borrow the buffers in blocks, which this coroutine's frame keeps alive until
  // put_blocks has finished.
  const std::vector<std::span<const std::uint8_t>> spans(blocks.begin(), blocks.end());
  co_return co_await put_blocks(spans);
}

asio::awaitable<BlockResult<std::vector<Cid>>> CustodyClient::put_blocks(
    std::span<const std::span<const std::uint8_t>> blocks) {
  std::vector<Cid> cids;
  cids.reserve(blocks.size());
  for (const auto& block : blocks) {
    auto cid = co_await put_block(block);
    // The first failure ends the batch; earlier puts are not undone here, and their Cids are not
    // returned.
    if (!cid) co_return std::unexpected(cid.error());
    cids.push_back(*cid);
  }
  co_return cids;
}

}  // namespace zinq::blockstore
