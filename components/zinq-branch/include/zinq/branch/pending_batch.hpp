// PendingBatch: the branch snapshots and removals a registry queued since the last batch, taken
// under the branch-manager lock and written by branch_flush_pending after that lock is released.
//
// Each batch carries a FlushTicket. Tickets of one registry are numbered in the order the
// batches were taken, and a flush waits until every earlier batch of its registry is done, so
// two flushes never interleave and an older snapshot never lands after a newer one. A ticket is
// given up when its batch is destroyed (flushed, dropped, or abandoned with a cancelled flush),
// so a lost batch never blocks later ones.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/branch/branch_entry.hpp>
#include <zinq/runtime/notify.hpp>

namespace zinq::branch {

// The numbering of one registry's batches. Safe to share between threads.
class FlushOrder {
 public:
  [[nodiscard]] std::uint64_t issue();
  // Completes once every ticket before `number` has been released.
  [[nodiscard]] asio::awaitable<void> turn(std::uint64_t number);
  void release(std::uint64_t number);

 private:
  std::mutex mutex_;
  std::uint64_t issued_ = 0;                        // guarded by mutex_
  std::uint64_t next_ = 0;                          // guarded by mutex_; lowest unreleased
  std::set<std::uint64_t> released_;                // guarded by mutex_; all >= next_
  std::map<std::uint64_t, runtime::Notify> turns_;  // guarded by mutex_; waiters by number
};

class FlushTicket {
 public:
  FlushTicket() = default;
  FlushTicket(std::shared_ptr<FlushOrder> order, std::uint64_t number)
      : order_(std::move(order)), number_(number) {}
  FlushTicket(FlushTicket&& other) noexcept
      : order_(std::move(other.order_)), number_(other.number_) {}
  FlushTicket& operator=(FlushTicket&& other) noexcept;
  FlushTicket(const FlushTicket&) = delete;
  FlushTicket& operator=(const FlushTicket&) = delete;
  ~FlushTicket() { release(); }

  // Waits for the earlier batches of the same registry; at once for an empty ticket.
  [[nodiscard]] asio::awaitable<void> turn() const;
  // Lets later batches go; idempotent.
  void release();

 private:
  std::shared_ptr<FlushOrder> order_;
  std::uint64_t number_ = 0;
};

struct PendingBatch {
  std::vector<BranchEntry> entries;    // snapshots in queue order; a branch may recur
  std::vector<BranchEntry> removals;   // removed entries in removal order
  std::optional<std::filesystem::path> branches_dir;
  FlushTicket ticket;
};

}  // namespace zinq::branch
