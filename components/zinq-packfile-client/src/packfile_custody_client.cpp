#include "zinq/packfile_client/packfile_custody_client.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <zinq/core/errors.hpp>
#include <zinq/runtime/blocking.hpp>

namespace zinq::packfile_client {

// A batch taken with write-behind: its blocks copied back to back, and their Cids.
struct PackfileCustodyClient::WriteBehind {
  struct Batch {
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> ends;  // block i is bytes[ends[i-1], ends[i])
    std::vector<blockstore::Cid> cids;
  };

  std::size_t max_bytes_waiting = 0;
  std::mutex mutex;
  std::condition_variable changed;  // a batch was taken or settled, or the writer is to stop
  std::deque<Batch> waiting;        // the front ones are being stored until removed
  std::size_t bytes_waiting = 0;
  std::uint64_t taken = 0;   // batches taken so far
  std::uint64_t settled = 0; // of them, the ones stored (or dropped after a failure)
  bool stopping = false;
  std::optional<core::SystemError> failed;  // the first batch's error; sticks
  std::thread writer;
};

class PackfileCustodyClient::Alone {
 public:
  explicit Alone(PackfileCustodyClient& client) : client_(client) {
    std::unique_lock lock(client_.mutex_);
    ticket_ = client_.next_ticket_++;
    client_.turn_changed_.wait(lock, [&] { return client_.ended_upto_ == ticket_; });
  }
  Alone(const Alone&) = delete;
  Alone& operator=(const Alone&) = delete;
  ~Alone() {
    {
      std::lock_guard lock(client_.mutex_);
      client_.appended_upto_ = client_.ended_upto_ = ticket_ + 1;
    }
    client_.turn_changed_.notify_all();
  }

 private:
  PackfileCustodyClient& client_;
  std::uint64_t ticket_ = 0;
};

PackfileCustodyClient::PackfileCustodyClient(zivurerav::CustodyStore& store,
                                             std::string workspace_id, std::string wallet_did)
    : store_(store), workspace_id_(std::move(workspace_id)), wallet_did_(std::move(wallet_did)) {}

PackfileCustodyClient::~PackfileCustodyClient() {
  if (!behind_) return;
  {
    std::lock_guard lock(behind_->mutex);
    behind_->stopping = true;
  }
  behind_->changed.notify_all();
  behind_->writer.join();
}

void PackfileCustodyClient::start_write_behind(std::size_t max_bytes_waiting) {
  if (behind_) return;
  auto behind = std::make_unique<WriteBehind>();
  behind->max_bytes_waiting = max_bytes_waiting;
  WriteBehind& wb = *behind;
  auto write = [this, &wb] {
    // The group of batches appended last, its records not committed yet, and how many
    // batches (at the front of the queue) it holds.
    std::optional<zivurerav::AppendedPuts> appended;
    std::size_t appended_batches = 0;
    std::size_t appended_puts = 0;
    std::unique_lock lock(wb.mutex);
    for (;;) {
      if (!appended) {
        wb.changed.wait(lock, [&] { return !wb.waiting.empty() || wb.stopping; });
        if (wb.waiting.empty()) return;  // stopping, everything stored
      }
      // Every batch waiting goes into one group, one store call: each segment syncs once for
      // all of them, and their records reach the index sorted together, so that neighbouring
      // keys share the index pages a transaction rewrites. Batches taken meanwhile wait for
      // the next group. References into the deque stay valid while it grows at the back.
      const std::size_t fresh = wb.failed ? 0 : wb.waiting.size() - appended_batches;
      std::vector<const WriteBehind::Batch*> batches;
      std::size_t blocks = 0;
      for (std::size_t b = appended_batches; b < appended_batches + fresh; ++b) {
        batches.push_back(&wb.waiting[b]);
        blocks += wb.waiting[b].cids.size();
      }
      lock.unlock();
      std::vector<zivurerav::PutBlock> puts;
      puts.reserve(blocks);
      for (const WriteBehind::Batch* batch : batches) {
        std::size_t begin = 0;
        for (std::size_t i = 0; i < batch->cids.size(); ++i) {
          puts.push_back({workspace_id_, wallet_did_, batch->cids[i].bytes,
                          std::span<const std::uint8_t>(batch->bytes)
                              .subspan(begin, batch->ends[i] - begin)});
          begin = batch->ends[i];
        }
      }
      // The last group's records commit while this group is compressed, written and synced
      // (on two threads, the store held by this one meanwhile); a group that already failed
      // commits alone and this one waits, to be dropped.
      std::optional<blockstore::BlockResult<void>> committed;
      std::optional<zivurerav::AppendedPuts> next;
      {
        Alone alone(*this);
        auto commit = [&] {
          committed = checked(store_.store_commit_appended(std::move(*appended)), appended_puts);
        };
        auto append = [&] {
          ++put_calls_;
          blocks_put_ += puts.size();
          next = store_.store_append_blocks(puts);
        };
        const bool overlap = appended && fresh > 0 && appended->all_succeeded();
        std::thread committer;
        if (overlap) {
          try {
            committer = std::thread(commit);
          } catch (const std::system_error&) {
            // No thread to spare: one after the other.
          }
        }
        if (appended && !committer.joinable()) commit();
        // (`committed` is the committer's until it is joined.)
        if (fresh > 0 && (overlap || !committed || *committed)) append();
        if (committer.joinable()) committer.join();
      }
      lock.lock();
      auto settle_front = [&](std::size_t n) {
        for (std::size_t b = 0; b < n; ++b) {
          wb.bytes_waiting -= wb.waiting.front().bytes.size();
          wb.waiting.pop_front();
        }
        wb.settled += n;
      };
      if (committed) {
        if (!*committed && !wb.failed) wb.failed = std::move(committed->error());
        settle_front(appended_batches);
      }
      appended.reset();
      appended_batches = 0;
      if (wb.failed) {
        // Batches taken after a failed one are dropped: nothing after the failure is stored
        // (a group appended meanwhile stays unrecorded in its segments, as after a crash).
        settle_front(wb.waiting.size());
      } else if (next) {
        appended = std::move(next);
        appended_batches = fresh;
        appended_puts = puts.size();
      }
      wb.changed.notify_all();
    }
  };
  try {
    wb.writer = std::thread(write);
  } catch (const std::system_error&) {
    return;  // no thread to spare: puts stay synchronous
  }
  behind_ = std::move(behind);
}

template <class Put>
blockstore::BlockResult<void> PackfileCustodyClient::store_call(std::size_t puts, Put&& put) {
  ++put_calls_;
  blocks_put_ += puts;
  std::vector<zivurerav::StoreResult<void>> stored;
  {
    Alone alone(*this);
    stored = put(store_);
  }
  return checked(stored, puts);
}

blockstore::BlockResult<void> PackfileCustodyClient::store_in_halves(
    std::span<const zivurerav::PutBlock> puts, const std::function<void()>& placed) {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  turn_changed_.wait(lock, [&] { return appended_upto_ == ticket && ended_upto_ + 1 >= ticket; });
  lock.unlock();

  // Ends this ticket on every path out, an exception's too (the calls after it wait for
  // that). A put that handed on at `placed` and then fails leaves a mark for the next checked
  // put, whenever it comes: that put may be the frame handed on, and is not to be recorded.
  bool handed_on = false;
  bool succeeded = false;
  struct EndTicket {
    PackfileCustodyClient& client;
    std::uint64_t ticket;
    const bool& handed_on;
    const bool& succeeded;
    ~EndTicket() {
      {
        std::lock_guard guard(client.mutex_);
        client.appended_upto_ = std::max(client.appended_upto_, ticket + 1);
        client.ended_upto_ = ticket + 1;
        if (handed_on && !succeeded) client.handed_on_failed_ = true;
      }
      client.turn_changed_.notify_all();
    }
  } end_ticket{*this, ticket, handed_on, succeeded};

  ++put_calls_;
  blocks_put_ += puts.size();
  std::optional<zivurerav::AppendedPuts> appended;
  try {
    appended = store_.store_append_checked_blocks(puts);
  } catch (...) {
    lock.lock();
    turn_changed_.wait(lock, [&] { return ended_upto_ == ticket; });
    lock.unlock();  // end_ticket takes the mutex as the throw leaves
    throw;
  }
  const bool placed_whole = appended->all_succeeded();
  lock.lock();
  appended_upto_ = ticket + 1;
  lock.unlock();
  turn_changed_.notify_all();
  if (placed_whole && placed) {
    try {
      placed();
      handed_on = true;  // a `placed` that threw handed nothing on
    } catch (...) {
      lock.lock();
      turn_changed_.wait(lock, [&] { return ended_upto_ == ticket; });
      lock.unlock();  // end_ticket takes the mutex as the throw leaves
      throw;
    }
  }

  lock.lock();
  turn_changed_.wait(lock, [&] { return ended_upto_ == ticket; });
  const bool earlier_failed = std::exchange(handed_on_failed_, false);
  lock.unlock();
  if (!placed_whole) {
    // Nothing of a put whose blocks did not all reach the disk is recorded: the entries that
    // did stay unrecorded in their segments, as after a crash.
    return std::unexpected(core::SystemError(
        core::StorageError::Write{appended->first_error()->to_string()}));
  }
  if (earlier_failed) {
    // The caller may have handed this put on only because the one before had synced its
    // blocks; a put after a failed one is not to be recorded.
    return std::unexpected(core::SystemError(core::StorageError::Write{
        "blocks not recorded: the put stored before them failed"}));
  }
  auto result = checked(store_.store_commit_appended(std::move(*appended)), puts.size());
  succeeded = result.has_value();
  return result;
}

blockstore::BlockResult<void> PackfileCustodyClient::store_batch(
    std::span<const zivurerav::PutBlock> puts) {
  return store_call(puts.size(), [&](zivurerav::CustodyStore& store) {
    return store.store_put_blocks(puts);
  });
}

blockstore::BlockResult<void> PackfileCustodyClient::store_named(
    std::span<const zivurerav::PutBlock> puts, std::span<blockstore::Cid> cids) {
  std::vector<std::array<std::uint8_t, 32>> names(puts.size());
  auto stored = store_call(puts.size(), [&](zivurerav::CustodyStore& store) {
    return store.store_put_blocks_named(puts, names);
  });
  for (std::size_t i = 0; i < cids.size(); ++i) cids[i].bytes = names[i];
  return stored;
}

blockstore::BlockResult<void> PackfileCustodyClient::checked(
    const std::vector<zivurerav::StoreResult<void>>& stored, std::size_t puts) {
  for (const auto& result : stored) {
    if (!result) {
      return std::unexpected(core::SystemError(core::StorageError::Write{result.error().to_string()}));
    }
  }
  if (stored.size() != puts) {
    return std::unexpected(core::SystemError(core::StorageError::Write{
        "store answered " + std::to_string(stored.size()) + " results for " +
        std::to_string(puts) + " puts"}));
  }
  return {};
}

blockstore::BlockResult<void> PackfileCustodyClient::settle() {
  if (!behind_) return {};
  std::unique_lock lock(behind_->mutex);
  const std::uint64_t upto = behind_->taken;
  behind_->changed.wait(lock, [&] { return behind_->settled >= upto; });
  if (behind_->failed) return std::unexpected(*behind_->failed);
  return {};
}

std::optional<blockstore::BlockResult<void>> PackfileCustodyClient::take(
    std::span<const std::span<const std::uint8_t>> blocks, std::span<const blockstore::Cid> cids) {
  if (!behind_) return std::nullopt;
  WriteBehind::Batch batch;
  std::size_t total = 0;
  for (const auto& block : blocks) total += block.size();
  batch.bytes.reserve(total);
  batch.ends.reserve(blocks.size());
  for (const auto& block : blocks) {
    batch.bytes.insert(batch.bytes.end(), block.begin(), block.end());
    batch.ends.push_back(batch.bytes.size());
  }
  batch.cids.assign(cids.begin(), cids.end());
  WriteBehind& wb = *behind_;
  std::unique_lock lock(wb.mutex);
  wb.changed.wait(lock, [&] {
    return wb.failed || wb.waiting.empty() || wb.bytes_waiting + total <= wb.max_bytes_waiting;
  });
  if (wb.failed) return std::unexpected(*wb.failed);
  wb.bytes_waiting += total;
  wb.waiting.push_back(std::move(batch));
  ++wb.taken;
  wb.changed.notify_all();
  return blockstore::BlockResult<void>{};
}

asio::awaitable<blockstore::BlockResult<void>> PackfileCustodyClient::flush() {
  co_return settle();
}

asio::awaitable<blockstore::BlockResult<std::optional<blockstore::SharedBytes>>>
PackfileCustodyClient::get_block(blockstore::Cid cid) {
  // A block of a batch not yet stored is answered from the batch: a batch leaves the queue
  // only once its records are committed, so a block missing from both was never taken or
  // was dropped after a failure (the puts' business: the get answers what the store holds).
  if (behind_) {
    std::lock_guard lock(behind_->mutex);
    for (const WriteBehind::Batch& batch : behind_->waiting) {
      for (std::size_t i = 0; i < batch.cids.size(); ++i) {
        if (batch.cids[i] != cid) continue;
        const std::size_t begin = i == 0 ? 0 : batch.ends[i - 1];
        co_return std::optional<blockstore::SharedBytes>{blockstore::share_bytes(
            std::vector<std::uint8_t>(batch.bytes.begin() + static_cast<std::ptrdiff_t>(begin),
                                      batch.bytes.begin() + static_cast<std::ptrdiff_t>(batch.ends[i])))};
      }
    }
  }
  zivurerav::StoreResult<std::vector<std::uint8_t>> bytes = [&] {
    Alone alone(*this);
    return store_.store_get_block(workspace_id_, cid.bytes);
  }();
  if (!bytes) {
    if (bytes.error().get_if<core::CustodyError::BlockNotFound>() != nullptr) {
      co_return std::optional<blockstore::SharedBytes>{};
    }
    co_return std::unexpected(core::SystemError(core::StorageError::Read{bytes.error().to_string()}));
  }
  co_return std::optional<blockstore::SharedBytes>{blockstore::share_bytes(std::move(*bytes))};
}

asio::awaitable<blockstore::BlockResult<blockstore::Cid>> PackfileCustodyClient::put_block(
    std::span<const std::uint8_t> bytes) {
  const blockstore::Cid cid = blockstore::cid_of(bytes);
  const std::span<const std::uint8_t> one[] = {bytes};
  if (auto taken = take(one, std::span<const blockstore::Cid>(&cid, 1))) {
    if (!*taken) co_return std::unexpected(std::move(taken->error()));
    co_return cid;
  }
  const zivurerav::PutBlock put{workspace_id_, wallet_did_, cid.bytes, bytes};
  if (auto stored = store_batch(std::span<const zivurerav::PutBlock>(&put, 1)); !stored) {
    co_return std::unexpected(std::move(stored.error()));
  }
  co_return cid;
}

asio::awaitable<blockstore::BlockResult<std::vector<blockstore::Cid>>>
PackfileCustodyClient::put_blocks(std::span<const std::span<const std::uint8_t>> blocks) {
  if (blocks.empty()) co_return std::vector<blockstore::Cid>{};
  if (behind_) {
    std::vector<blockstore::Cid> cids = blockstore::cids_of(blocks);
    auto taken = take(blocks, cids);
    if (!*taken) co_return std::unexpected(std::move(taken->error()));
    co_return cids;
  }

  // The store names the blocks as it checks them: hashing them here too would only repeat
  // the work.
  std::vector<zivurerav::PutBlock> puts;
  puts.reserve(blocks.size());
  for (const auto& block : blocks) puts.push_back({workspace_id_, wallet_did_, {}, block});
  std::vector<blockstore::Cid> cids(blocks.size());
  if (auto stored = store_named(puts, cids); !stored) {
    co_return std::unexpected(std::move(stored.error()));
  }
  co_return cids;
}

asio::awaitable<blockstore::BlockResult<void>> PackfileCustodyClient::put_checked_blocks(
    std::span<const std::span<const std::uint8_t>> blocks, std::span<const blockstore::Cid> cids,
    std::function<void()> placed) {
  if (cids.size() != blocks.size()) {
    co_return std::unexpected(core::SystemError(core::StorageError::Write{
        std::to_string(cids.size()) + " Cids name " + std::to_string(blocks.size()) +
        " blocks"}));
  }
  if (blocks.empty()) co_return blockstore::BlockResult<void>{};
  if (auto taken = take(blocks, cids)) co_return std::move(*taken);
  std::vector<zivurerav::PutBlock> puts;
  puts.reserve(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    puts.push_back({workspace_id_, wallet_did_, cids[i].bytes, blocks[i]});
  }
  // On the blocking pool: a put waits there for the puts before it, holding no runtime
  // worker while it waits (a pull keeps up to three puts under way).
  auto storing = runtime::spawn_blocking([&] { return store_in_halves(puts, placed); });
  auto stored = co_await std::move(storing);
  if (!stored) {
    co_return std::unexpected(core::SystemError(
        core::StorageError::Write{"blocks not stored: " + stored.error().to_string()}));
  }
  co_return std::move(*stored);
}

}  // namespace zinq::packfile_client
