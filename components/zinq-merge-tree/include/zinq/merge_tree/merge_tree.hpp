// MergeTree: the shared bookkeeping of one merge session. It holds the branch heads, all
// descending from one common ancestor, that still have to be merged; hands them out two at a
// time, oldest first, to the session's merge workers; queues each merged result at the back;
// and in the end yields the single head that remains. It merges nothing itself.
//
// Share one tree by std::shared_ptr between the session's owner and its workers. Every
// operation takes the tree's lock for its own short body only and never waits while holding
// it, so any thread may call any operation at any time. Registering a branch, completing or
// failing a pair, and sealing send the change signal after releasing the lock; it wakes the
// waits begun before it and is not stored. To wait without losing a signal, read
// change_count() before looking at the tree and wait with changed_since() on that value.
//
// A failed pair poisons the tree for good: no pair is handed out any more, no branch is
// registered, and collapse fails with the failure text. Refusals are storage write errors
// ("block store write error: merge tree is sealed").
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/blockstore/cid.hpp>
#include <zinq/core/system_error.hpp>
#include <zinq/runtime/notify.hpp>

namespace zinq::merge_tree {

using blockstore::Cid;

// One head waiting to be merged. Logged as "mb-<id>".
struct MergeEntry {
  std::string branch;
  std::uint64_t id = 0;
  Cid head;
  friend bool operator==(const MergeEntry&, const MergeEntry&) = default;
};

// Two heads handed to a worker; `left` waited longer. Logged as "mp-<pair_id>".
struct MergePair {
  MergeEntry left;
  MergeEntry right;
  std::uint64_t pair_id = 0;
  Cid ancestor;
};

struct MergeTreeStats {
  std::uint64_t originals = 0;  // branches registered
  std::uint64_t merges = 0;     // pairs completed
  std::uint64_t in_flight = 0;  // pairs handed out, neither completed nor failed
  std::uint64_t pending = 0;    // entries waiting
  bool sealed = false;
  bool poisoned = false;
  friend bool operator==(const MergeTreeStats&, const MergeTreeStats&) = default;
};

// The head a collapsed tree yields.
struct MergeResult {
  std::string branch;
  Cid head;
  friend bool operator==(const MergeResult&, const MergeResult&) = default;
};

template <class T>
using MergeTreeResult = std::expected<T, core::SystemError>;

class MergeTree {
 public:
  explicit MergeTree(Cid ancestor);
  MergeTree(const MergeTree&) = delete;
  MergeTree& operator=(const MergeTree&) = delete;

  // Queues a head and returns its entry id. Refused on a sealed tree ("merge tree is
  // sealed"), else on a poisoned one (the last failure text, or "merge tree is poisoned").
  [[nodiscard]] MergeTreeResult<std::uint64_t> register_branch(std::string branch, Cid head);
  // The two oldest entries as a pair counted in flight, or nothing when fewer than two wait or
  // the tree is poisoned. Sealed or not.
  [[nodiscard]] std::optional<MergePair> next_pair();
  // Queues a pair's result at the back. Accepted in every state.
  void pair_completed(std::uint64_t pair_id, std::string result_branch, Cid result_head);
  // Poisons the tree with the failure text (a later failure's text replaces an earlier one).
  // The pair's entries are gone.
  void pair_failed(std::uint64_t pair_id, std::string failure);
  // No more branches may be registered. Repeating it is allowed.
  void seal();

  // Sealed, exactly one entry waiting, and nothing left to merge into it.
  [[nodiscard]] bool is_collapsed() const;
  [[nodiscard]] bool is_poisoned() const;
  // The final head once collapsed (taken out: a second call gives nothing), nothing while not
  // collapsed, or the failure of a poisoned tree.
  [[nodiscard]] MergeTreeResult<std::optional<MergeResult>> collapse();
  // Waits until the tree yields its final head and takes it. Gives nothing at once when the
  // tree is sealed with nothing waiting and nothing in flight (sealed empty, or the final head
  // already taken), the failure of a poisoned tree as soon as it is poisoned. Runs on the
  // caller's executor; cancelling it abandons the wait and takes nothing.
  [[nodiscard]] asio::awaitable<MergeTreeResult<std::optional<MergeResult>>> wait_collapse();

  [[nodiscard]] MergeTreeStats stats() const;

  // How many change signals have been sent; read it before looking at the tree.
  [[nodiscard]] std::uint64_t change_count() const;
  // Completes at the next change signal.
  [[nodiscard]] asio::awaitable<void> changed();
  // Completes at once when a signal was sent since `seen` was read, else at the next one.
  [[nodiscard]] asio::awaitable<void> changed_since(std::uint64_t seen);

 private:
  // Locks the state; a lock whose holder failed halfway poisons the tree for good with
  // "merge tree lock poisoned".
  class Guard;
  Guard lock() const;
  // Wakes every wait begun before now.
  void signal();
  // A notify the caller waits on, or null when a signal was sent since `seen`.
  std::shared_ptr<runtime::Notify> start_wait(std::optional<std::uint64_t> seen);
  bool collapsed_locked() const;
  // The failure text of a poisoned tree.
  std::string poison_text_locked() const;

  const Cid ancestor_;
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::deque<MergeEntry> queue_;
  std::optional<std::string> poison_message_;
  std::uint64_t next_entry_id_ = 0;
  std::uint64_t next_pair_id_ = 0;
  std::uint64_t originals_ = 0;
  std::uint64_t merges_ = 0;
  std::uint64_t in_flight_ = 0;
  bool sealed_ = false;
  bool poisoned_ = false;
  // Set when a holder of the lock failed halfway; poisons the tree for good.
  mutable bool lock_broken_ = false;
  std::uint64_t changes_ = 0;
  // The waits to wake at the next signal, each on a notify of its own.
  std::vector<std::shared_ptr<runtime::Notify>> waiters_;
};

}  // namespace zinq::merge_tree
