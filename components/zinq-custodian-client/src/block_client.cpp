#include "zinq/custodian_client/block_client.hpp"

#include <asio/this_coro.hpp>

#include <deque>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "zinq/runtime/channel.hpp"
#include "zinq/runtime/spawn.hpp"
#include "zinq/telemetry/log.hpp"

namespace zinq::custodian_client {

namespace {

constexpr std::string_view kTarget = "zinq_zivurerav_client";

CidBytes wire_cid(const blockstore::Cid& cid) { return cid.bytes; }

}  // namespace

// Plaintexts by content id, most recently used first, within a bound of bytes.
class ZivureravClient::Cache {
 public:
  explicit Cache(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  blockstore::SharedBytes find(const blockstore::Cid& cid) {
    std::lock_guard lock(mutex_);
    auto found = index_.find(cid);
    if (found == index_.end()) return nullptr;
    items_.splice(items_.begin(), items_, found->second);
    return found->second->bytes;
  }

  // Whether a block of `size` bytes would be kept at all (a copy for the cache is wasted else).
  [[nodiscard]] bool admits(std::size_t size) const { return size + kEntryOverhead <= max_bytes_; }

  void insert(const blockstore::Cid& cid, blockstore::SharedBytes bytes) {
    const std::size_t cost = bytes->size() + kEntryOverhead;
    if (cost > max_bytes_) return;
    std::lock_guard lock(mutex_);
    if (auto found = index_.find(cid); found != index_.end()) {
      items_.splice(items_.begin(), items_, found->second);
      return;
    }
    items_.push_front(Item{cid, std::move(bytes), cost});
    index_.emplace(cid, items_.begin());
    held_ += cost;
    while (held_ > max_bytes_) {
      held_ -= items_.back().cost;
      index_.erase(items_.back().cid);
      items_.pop_back();
    }
  }

 private:
  // What an entry costs beyond its bytes (list and map nodes, the shared count).
  static constexpr std::size_t kEntryOverhead = 128;
  struct Item {
    blockstore::Cid cid;
    blockstore::SharedBytes bytes;
    std::size_t cost;
  };

  const std::size_t max_bytes_;
  std::mutex mutex_;
  std::list<Item> items_;  // guarded by mutex_
  std::unordered_map<blockstore::Cid, std::list<Item>::iterator, blockstore::CidHash>
      index_;             // guarded by mutex_
  std::size_t held_ = 0;  // guarded by mutex_
};

std::expected<std::vector<std::uint8_t>, core::SecurityError> encrypt_block(
    const security::BlockCipher& cipher, std::span<const std::uint8_t> plaintext) {
  return cipher.seal(plaintext);
}

std::expected<std::vector<std::uint8_t>, core::SecurityError> decrypt_block(
    const security::BlockCipher& cipher, std::span<const std::uint8_t> stored) {
  return cipher.open(stored);
}

std::expected<std::vector<std::uint8_t>, core::SecurityError> encrypt_block(
    const security::BlockCipherSet& ciphers, std::span<const std::uint8_t> plaintext) {
  return ciphers.seal(plaintext);
}

std::expected<std::vector<std::uint8_t>, core::SecurityError> decrypt_block(
    const security::BlockCipherSet& ciphers, std::span<const std::uint8_t> stored) {
  return ciphers.open(stored);
}

blockstore::Cid compute_block_cid(std::span<const std::uint8_t> stored) {
  return blockstore::cid_of(stored);
}

ZivureravClient::ZivureravClient(std::shared_ptr<CustodyTransport> transport,
                                 core::WorkspaceId workspace_id, std::string wallet_did,
                                 security::BlockCipher cipher, std::size_t cache_bytes)
    : transport_(std::move(transport)),
      workspace_id_(std::move(workspace_id)),
      wallet_did_(std::move(wallet_did)),
      cipher_(std::move(cipher)),
      cache_(std::make_unique<Cache>(cache_bytes)) {}

ZivureravClient::ZivureravClient(std::shared_ptr<CustodyTransport> transport,
                                 core::WorkspaceId workspace_id, std::string wallet_did,
                                 const security::Secret32& wmk,
                                 std::span<const security::Secret32> older, std::size_t cache_bytes)
    : transport_(std::move(transport)),
      workspace_id_(std::move(workspace_id)),
      wallet_did_(std::move(wallet_did)),
      cipher_(security::BlockCipherSet::for_workspace(wmk, older)),
      cache_(std::make_unique<Cache>(cache_bytes)) {}

ZivureravClient::~ZivureravClient() = default;

std::shared_ptr<ZivureravClient> ZivureravClient::for_workspace(
    const security::Secret32& wmk, std::shared_ptr<CustodyTransport> transport,
    core::WorkspaceId workspace_id, std::string wallet_did) {
  return std::make_shared<ZivureravClient>(std::move(transport), std::move(workspace_id),
                                           std::move(wallet_did),
                                           security::BlockCipher::for_workspace(wmk));
}

std::shared_ptr<ZivureravClient> ZivureravClient::for_workspace(
    const security::Secret32& wmk, std::span<const security::Secret32> older,
    std::shared_ptr<CustodyTransport> transport, core::WorkspaceId workspace_id,
    std::string wallet_did) {
  return std::make_shared<ZivureravClient>(std::move(transport), std::move(workspace_id),
                                           std::move(wallet_did), wmk, older);
}

void ZivureravClient::rotate_key(const security::Secret32& wmk) { cipher_.rotate(wmk); }

asio::awaitable<blockstore::BlockResult<std::optional<std::vector<std::uint8_t>>>>
ZivureravClient::fetch_verified(blockstore::Cid cid) {
  gets_sent_.fetch_add(1, std::memory_order_relaxed);
  auto fetched = co_await transport_->get(wire_cid(cid), workspace_id_);
  if (!fetched) co_return std::unexpected(core::SystemError(std::move(fetched.error())));
  if (!*fetched) co_return std::nullopt;
  // Whatever came back must be the block asked for: a custodian (or a fault on the way) could
  // hand back another block of the same workspace, which would decrypt without complaint.
  const blockstore::Cid actual = compute_block_cid(**fetched);
  if (actual != cid) {
    co_return std::unexpected(core::SystemError(core::NetworkError::CidVerificationFailed{
        blockstore::cid_hex(cid), blockstore::cid_hex(actual)}));
  }
  co_return std::move(*fetched);
}

asio::awaitable<blockstore::BlockResult<std::optional<blockstore::SharedBytes>>>
ZivureravClient::get_block(blockstore::Cid cid) {
  if (auto cached = cache_->find(cid)) {
    cache_hits_.fetch_add(1, std::memory_order_relaxed);
    co_return cached;
  }
  auto stored = co_await fetch_verified(cid);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!*stored) co_return std::nullopt;
  auto plaintext = decrypt_block(cipher_, **stored);
  if (!plaintext) co_return std::unexpected(core::SystemError(std::move(plaintext.error())));
  ZINQ_DEBUG(kTarget, "zivurerav-client: get block", field("cid", blockstore::cid_hex(cid)),
             field("ciphertext_bytes", (*stored)->size()), field("plaintext_bytes", plaintext->size()));
  auto shared = blockstore::share_bytes(std::move(*plaintext));
  cache_->insert(cid, shared);
  co_return shared;
}

asio::awaitable<blockstore::BlockResult<std::optional<blockstore::SharedBytes>>>
ZivureravClient::get_raw_block(blockstore::Cid cid) {
  auto stored = co_await fetch_verified(cid);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!*stored) co_return std::nullopt;
  co_return blockstore::share_bytes(std::move(**stored));
}

asio::awaitable<blockstore::BlockResult<blockstore::Cid>> ZivureravClient::put_block(
    std::span<const std::uint8_t> plaintext) {
  auto stored = encrypt_block(cipher_, plaintext);
  if (!stored) co_return std::unexpected(core::SystemError(std::move(stored.error())));
  const blockstore::Cid cid = compute_block_cid(*stored);
  const std::size_t stored_size = stored->size();
  auto sent = co_await transport_->put(wire_cid(cid), std::move(*stored), workspace_id_, wallet_did_);
  if (!sent) co_return std::unexpected(core::SystemError(std::move(sent.error())));
  // The node reads what it wrote soon after (the next statement loads the new head).
  if (cache_->admits(plaintext.size())) {
    cache_->insert(cid, blockstore::share_bytes(blockstore::Bytes(plaintext.begin(), plaintext.end())));
  }
  ZINQ_DEBUG(kTarget, "zivurerav-client: put block", field("cid", blockstore::cid_hex(cid)),
             field("plaintext_bytes", plaintext.size()), field("ciphertext_bytes", stored_size));
  co_return cid;
}

asio::awaitable<blockstore::BlockResult<blockstore::Cid>> ZivureravClient::put_raw_block(
    std::span<const std::uint8_t> stored) {
  const blockstore::Cid cid = compute_block_cid(stored);
  std::vector<std::uint8_t> copy(stored.begin(), stored.end());
  auto sent = co_await transport_->put(wire_cid(cid), std::move(copy), workspace_id_, wallet_did_);
  if (!sent) co_return std::unexpected(core::SystemError(std::move(sent.error())));
  ZINQ_DEBUG(kTarget, "zivurerav-client: put_raw block", field("cid", blockstore::cid_hex(cid)),
             field("bytes", stored.size()));
  co_return cid;
}

// Named, not anonymous: put_blocks's coroutine frame holds a Batch.
namespace put_batch {

using PutResult = blockstore::BlockResult<blockstore::Cid>;

// One put of a batch; notes the block answered and says its index on `done` when it has
// ended, however it ended. `done` has room for every put in flight, so the word never waits.
struct Tell {
  runtime::Sender<std::size_t>& done;
  std::size_t index;
  ~Tell() { (void)done.try_send(std::size_t{index}); }
};

asio::awaitable<PutResult> put_and_tell(ZivureravClient* client,
                                        std::span<const std::uint8_t> block, std::size_t index,
                                        runtime::Sender<std::size_t> done, bool raw) {
  const Tell tell{done, index};
  asio::awaitable<PutResult> putting =
      raw ? client->put_raw_block(block) : client->put_block(block);
  auto put = co_await std::move(putting);
  // A batch may take longer than a writer's patience with a silent store; each block stored
  // shows the store is still at work. A failed put shows nothing of the kind: puts failing one
  // after another (a custodian gone, each redial timing out) must not look like progress.
  if (put) client->note_answered(1);
  co_return put;
}

// The puts of one batch in flight and what the ended ones came to.
struct Batch {
  explicit Batch(std::span<const std::span<const std::uint8_t>> blocks)
      : blocks(blocks), cids(blocks.size()), running(blocks.size()) {
    auto [tx, rx] = runtime::make_channel<std::size_t>(MAX_PUTS_IN_FLIGHT);
    done_tx.emplace(std::move(tx));
    done_rx.emplace(std::move(rx));
  }

  std::span<const std::span<const std::uint8_t>> blocks;
  std::vector<blockstore::Cid> cids;
  std::optional<core::SystemError> first_error;
  std::vector<std::optional<runtime::JoinHandle<PutResult>>> running;
  std::optional<runtime::Sender<std::size_t>> done_tx;
  std::optional<runtime::Receiver<std::size_t>> done_rx;
  std::size_t in_flight = 0;
  std::size_t bytes_in_flight = 0;
};

// Waits for whichever put in flight ends first and takes its result.
asio::awaitable<void> settle_one(Batch& batch) {
  auto index = co_await batch.done_rx->recv();
  if (!index) co_return;  // not reached: the batch holds a sender
  auto handle = std::move(*batch.running[*index]);
  batch.running[*index].reset();
  --batch.in_flight;
  batch.bytes_in_flight -= batch.blocks[*index].size();
  auto joined = co_await handle.join();
  if (!joined) {
    if (!batch.first_error) {
      batch.first_error = core::SystemError(core::NetworkError::Protocol{joined.error().to_string()});
    }
  } else if (!*joined) {
    if (!batch.first_error) batch.first_error = std::move(joined->error());
  } else {
    batch.cids[*index] = **joined;
  }
}

}  // namespace put_batch

asio::awaitable<blockstore::BlockResult<std::vector<blockstore::Cid>>> ZivureravClient::put_blocks(
    std::span<const std::span<const std::uint8_t>> blocks) {
  return send_batch(blocks, false);
}

asio::awaitable<blockstore::BlockResult<std::vector<blockstore::Cid>>>
ZivureravClient::put_raw_blocks(std::span<const std::span<const std::uint8_t>> blocks) {
  return send_batch(blocks, true);
}

std::expected<std::vector<std::uint8_t>, core::SecurityError> ZivureravClient::open_stored(
    std::span<const std::uint8_t> stored) const {
  return decrypt_block(cipher_, stored);
}

asio::awaitable<blockstore::BlockResult<std::vector<blockstore::Cid>>> ZivureravClient::send_batch(
    std::span<const std::span<const std::uint8_t>> blocks, bool raw) {
  const auto executor = co_await asio::this_coro::executor;
  // A new put starts as soon as any put in flight has ended, not only the oldest: one slow
  // answer must not drain the pipeline, since the custodian's next group then holds only
  // what is still in flight.
  put_batch::Batch batch(blocks);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    while (batch.in_flight > 0 &&
           (batch.in_flight == MAX_PUTS_IN_FLIGHT ||
            batch.bytes_in_flight + blocks[i].size() > MAX_PUT_BYTES_IN_FLIGHT)) {
      co_await put_batch::settle_one(batch);
    }
    if (batch.first_error) break;
    ++batch.in_flight;
    batch.bytes_in_flight += blocks[i].size();
    batch.running[i].emplace(runtime::spawn(
        executor, put_batch::put_and_tell(this, blocks[i], i, *batch.done_tx, raw)));
  }
  // Every put has ended before the caller's bytes may go away.
  while (batch.in_flight > 0) co_await put_batch::settle_one(batch);
  if (batch.first_error) co_return std::unexpected(std::move(*batch.first_error));
  co_return std::move(batch.cids);
}

}  // namespace zinq::custodian_client
