// PackfileCustodyClient: the custody client of one workspace, served by a CustodyStore of the
// custody service in this process. A put is acknowledged once the store has made the block
// durable; a get answers "absent" for a block the store does not hold and passes every other
// failure on as a read error. A batch of puts (put_blocks) is one store call: one data sync per
// touched segment and one index transaction per 4096 records of the batch, acknowledged only
// when all of it is durable.
//
// Write-behind (start_write_behind, for a bulk load): put_blocks and put_block then hand their
// blocks, copied, to a writer thread and answer the Cids at once, so that the caller builds
// its next blocks while the store makes these durable. Such an answer only says the blocks
// were taken; they become durable in the order they were taken, and only flush() says they
// are (a commit flushes before it stores its record and again before it answers):
//   - flush() answers once every batch taken before it is durable;
//   - get_block answers a block of a batch not yet durable from the batch;
//   - once a batch fails, every later put_block, put_blocks and flush answers that batch's
//     error, and the batches taken after it are dropped unstored: a commit after the failure
//     is refused, whatever it names.
//
// The store itself is not thread-safe; the client runs its store calls one at a time, in the
// order they were asked for, so any number of tasks may share it. The one overlap is between
// two checked puts (put_checked_blocks) that follow each other: the later one's blocks are
// compressed, written and synced while the earlier one's records commit, so that a caller
// feeding frames one after the other (a pull) is not held by each frame's index commit. The
// calls block on the file system (and, with write-behind, on the writer thread), except the
// checked put, which runs (and waits for the puts before it) on the blocking pool.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include <zinq/blockstore/custody_client.hpp>
#include <zinq/zivurerav/custody_store.hpp>

namespace zinq::packfile_client {

class PackfileCustodyClient final : public blockstore::CustodyClient {
 public:
  // `store` must outlive the client. Blocks are kept under `workspace_id`, put on behalf of
  // `wallet_did`.
  PackfileCustodyClient(zivurerav::CustodyStore& store, std::string workspace_id,
                        std::string wallet_did);
  PackfileCustodyClient(const PackfileCustodyClient&) = delete;
  PackfileCustodyClient& operator=(const PackfileCustodyClient&) = delete;
  // Stores the batches still waiting with write-behind (their errors are lost with the client:
  // flush() first to see them).
  ~PackfileCustodyClient() override;

  asio::awaitable<blockstore::BlockResult<std::optional<blockstore::SharedBytes>>> get_block(
      blockstore::Cid cid) override;
  asio::awaitable<blockstore::BlockResult<blockstore::Cid>> put_block(
      std::span<const std::uint8_t> bytes) override;
  asio::awaitable<blockstore::BlockResult<std::vector<blockstore::Cid>>> put_blocks(
      std::span<const std::span<const std::uint8_t>> blocks) override;

  // put_blocks of blocks whose Cids the caller has just computed or checked itself (a pull
  // checks every block of a peer's frame against its cid before storing any): `cids[i]`
  // names `blocks[i]`, and neither this client nor the store hashes the blocks again (with
  // write-behind the writer still checks them, as it checks every batch it takes). Never for
  // a Cid taken on anyone's word. Durable when it answers, as put_blocks is (or taken, with
  // write-behind). Cids that do not pair up with the blocks fail it, with nothing stored.
  //
  // Without write-behind a checked put is stored in two halves: its blocks are written and
  // synced, then its records committed. `placed` (when set) is called between the two, once
  // the blocks are synced, and only when all of them are: a checked put asked for after that
  // appends while this one commits, and commits after it (so `placed` itself must not wait
  // for such a put). It answers only once its records are committed too. A put whose blocks
  // fail, or whose records fail to commit, fails whole, and one whose blocks failed commits
  // none of its records. When a put that called its `placed` then fails, the next checked put
  // commits nothing and fails too, whenever it comes and whatever calls fall between (a caller
  // that hands on its next frame at `placed` stores nothing after a failed one). The mark is
  // the client's, not the caller's: the next checked put of any caller pays it, and one whose
  // caller handed nothing on after all (a pull that stopped) leaves it for the next put to
  // fail on once. Blocks recorded so are verified ones, never a wrong answer.
  asio::awaitable<blockstore::BlockResult<void>> put_checked_blocks(
      std::span<const std::span<const std::uint8_t>> blocks,
      std::span<const blockstore::Cid> cids, std::function<void()> placed = {});

  // Turns write-behind on (see above); a second call changes nothing. Batches taken but not
  // yet durable hold at most about `max_bytes_waiting` block bytes (always at least one
  // batch): put_blocks waits for room beyond that. The writer stores everything waiting as
  // one group whose index records go in as one sorted pass, and a pass of random keys costs
  // about a page write per index page it touches, so more room means fewer page writes per
  // record once the index outgrows a group.
  void start_write_behind(std::size_t max_bytes_waiting = std::size_t{128} << 20);

  // Waits until every batch taken so far is durable; the error of the first one that failed.
  // Without write-behind every put answered is durable already.
  asio::awaitable<blockstore::BlockResult<void>> flush() override;

  // Store calls that wrote blocks (each one data sync round, and one index transaction per
  // 4096 records), and the blocks they carried, failed calls included.
  [[nodiscard]] std::size_t put_calls() const { return put_calls_.load(); }
  [[nodiscard]] std::size_t blocks_put() const { return blocks_put_.load(); }

 private:
  struct WriteBehind;

  // One store call, `put(store_)`, for a batch of `puts` blocks, counted and under a ticket
  // of its own (Alone); the first error it reports.
  template <class Put>
  blockstore::BlockResult<void> store_call(std::size_t puts, Put&& put);
  // One store call for the batch; the first error it reports.
  blockstore::BlockResult<void> store_batch(std::span<const zivurerav::PutBlock> puts);
  // One store call for the batch, the store naming each block: its CID written to `cids`.
  blockstore::BlockResult<void> store_named(std::span<const zivurerav::PutBlock> puts,
                                            std::span<blockstore::Cid> cids);
  // The first error of a store call's results for `puts` puts.
  static blockstore::BlockResult<void> checked(
      const std::vector<zivurerav::StoreResult<void>>& stored, std::size_t puts);
  // Waits for the writer thread to store every batch taken so far; the first error.
  blockstore::BlockResult<void> settle();
  // With write-behind: copies the blocks into a batch for the writer thread, waiting for room
  // first. Nothing without write-behind.
  std::optional<blockstore::BlockResult<void>> take(
      std::span<const std::span<const std::uint8_t>> blocks,
      std::span<const blockstore::Cid> cids);

  // Store calls run in the order they were asked for, each under a ticket, the next number
  // when it is asked for. Alone holds the store for one call: it waits until every call with
  // an earlier ticket has ended, and lets the next ticket go when it ends.
  class Alone;
  // A checked put in two halves: appends once every earlier call has appended and all but the
  // one just before it have ended, and commits once that one has ended too (see
  // put_checked_blocks). The first error.
  blockstore::BlockResult<void> store_in_halves(std::span<const zivurerav::PutBlock> puts,
                                                const std::function<void()>& placed);

  std::mutex mutex_;  // guards the tickets below; held only to move them, never over a call
  std::condition_variable turn_changed_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t appended_upto_ = 0;  // the calls of lower tickets have appended (or ended)
  std::uint64_t ended_upto_ = 0;     // the calls of lower tickets have ended
  // A checked put that called its `placed` then failed; the next checked put fails and
  // clears it (other calls leave it).
  bool handed_on_failed_ = false;
  std::atomic<std::size_t> put_calls_{0};
  std::atomic<std::size_t> blocks_put_{0};
  zivurerav::CustodyStore& store_;
  const std::string workspace_id_;
  const std::string wallet_did_;
  std::unique_ptr<WriteBehind> behind_;
};

}  // namespace zinq::packfile_client
