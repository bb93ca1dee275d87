/*
 * Keeps the queue and counters that decide when a merge session is finished. Heads enter at the
 * back, either registered or as merge results, and leave from the front in pairs; the counts of
 * branches, merges and pairs in flight tell whether the one head left is final. Operations that
 * add heads, fail a pair or seal change the state under the lock, release it, and then call
 * signal(), which takes the same lock again. wait_collapse() loops over change_count(), collapse()
 * and changed_since() in that order.
 */
#include "zinq/merge_tree/merge_tree.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <zinq/core/error/storage_error.hpp>
#include <zinq/telemetry/log.hpp>

namespace zinq::merge_tree {
namespace {

constexpr const char* kTarget = "zinq_merge_tree";

std::string entry_name(std::uint64_t id) { return "mb-" + std::to_string(id); }
std::string pair_name(std::uint64_t id) { return "mp-" + std::to_string(id); }

core::SystemError write_error(std::string text) {
  return core::StorageError::Write{std::move(text)};
}

}  // namespace

// Holds the tree's mutex; when its holder fails with an exception halfway through an
// operation, the state may be half changed, so the tree is poisoned for good.
class MergeTree::Guard {
 public:
  // The exception count at entry is the baseline, so a guard created while another exception is
  // already unwinding does not mark the tree: 1 before and 1 after is normal, 0 before and 1 after
  // means this holder failed.
  explicit Guard(const MergeTree& tree)
      : tree_(tree), lock_(tree_.mutex_), exceptions_(std::uncaught_exceptions()) {}
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() {
    if (std::uncaught_exceptions() > exceptions_) tree_.lock_broken_ = true;
  }
  // Needed before calling signal() in the same scope: the mutex is not recursive, so locking it
  // again while it is held would deadlock.
  void unlock() { lock_.unlock(); }

 private:
  const MergeTree& tree_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

MergeTree::MergeTree(Cid ancestor) : ancestor_(ancestor) {}

MergeTree::Guard MergeTree::lock() const { return Guard(*this); }

std::string MergeTree::poison_text_locked() const {
  if (lock_broken_) return "merge tree lock poisoned";
  return poison_message_.value_or("merge tree is poisoned");
}

MergeTreeResult<std::uint64_t> MergeTree::register_branch(std::string branch, Cid head) {
  auto guard = lock();
  if (sealed_) return std::unexpected(write_error("merge tree is sealed"));
  if (poisoned_ || lock_broken_) return std::unexpected(write_error(poison_text_locked()));
  // Branches and merge results draw from one id sequence: two branches get mb-0 and mb-1, and the
  // result of merging them gets mb-2.
  const std::uint64_t id = next_entry_id_++;
  ++originals_;
  queue_.push_back(MergeEntry{std::move(branch), id, head});
  ZINQ_DEBUG(kTarget, "merge tree: branch registered", field("id", entry_name(id)),
             field("originals", originals_));
  guard.unlock();
  signal();
  return id;
}

std::optional<MergePair> MergeTree::next_pair() {
  auto guard = lock();
  if (poisoned_ || lock_broken_ || queue_.size() < 2) return std::nullopt;
  MergePair pair;
  pair.left = std::move(queue_.front());
  queue_.pop_front();
  pair.right = std::move(queue_.front());
  queue_.pop_front();
  pair.pair_id = next_pair_id_++;
  pair.ancestor = ancestor_;
  // Raised under the same lock as the two pops. Otherwise a sealed tree could briefly show an
  // empty queue with nothing in flight, and wait_collapse() would give up although a result is
  // still to come.
  ++in_flight_;
  ZINQ_DEBUG(kTarget, "merge tree: pair produced", field("pair_id", pair_name(pair.pair_id)),
             field("left", entry_name(pair.left.id)), field("right", entry_name(pair.right.id)),
             field("remaining", static_cast<std::uint64_t>(queue_.size())));
  return pair;
}

void MergeTree::pair_completed(std::uint64_t pair_id, std::string result_branch, Cid result_head) {
  {
    auto guard = lock();
    const std::uint64_t id = next_entry_id_++;
    ++merges_;
    // A completion nobody handed out must not wrap the counter round and block the collapse.
    if (in_flight_ > 0) --in_flight_;
    queue_.push_back(MergeEntry{std::move(result_branch), id, result_head});
    ZINQ_DEBUG(kTarget, "merge tree: pair completed", field("pair_id", pair_name(pair_id)),
               field("result", entry_name(id)), field("merges", merges_),
               field("in_flight", in_flight_),
               field("pending", static_cast<std::uint64_t>(queue_.size())));
  }
  signal();
}

void MergeTree::pair_failed(std::uint64_t pair_id, std::string failure) {
  {
    auto guard = lock();
    // merges_ stays as it was and the two entries are not queued again, so their heads cannot be
    // handed out a second time.
    poisoned_ = true;
    if (in_flight_ > 0) --in_flight_;
    ZINQ_ERROR(kTarget, "merge tree: pair failed, tree poisoned",
               field("pair_id", pair_name(pair_id)), field("error", failure));
    poison_message_ = std::move(failure);
  }
  signal();
}

void MergeTree::seal() {
  {
    auto guard = lock();
    sealed_ = true;
    ZINQ_INFO(kTarget, "merge tree: sealed", field("originals", originals_),
              field("merges", merges_), field("in_flight", in_flight_),
              field("pending", static_cast<std::uint64_t>(queue_.size())));
  }
  signal();
}

// A lone branch is final without any merge. Otherwise n branches need n - 1 merges. One waiting
// entry is not enough by itself: with three branches and the first pair in flight, the queue holds
// one entry while a result is still due.
bool MergeTree::collapsed_locked() const {
  if (!sealed_ || queue_.size() != 1) return false;
  if (originals_ == 1) return true;
  return in_flight_ == 0 && originals_ >= 2 && merges_ == originals_ - 1;
}

bool MergeTree::is_collapsed() const {
  auto guard = lock();
  return collapsed_locked();
}

bool MergeTree::is_poisoned() const {
  auto guard = lock();
  return poisoned_ || lock_broken_;
}

MergeTreeResult<std::optional<MergeResult>> MergeTree::collapse() {
  auto guard = lock();
  if (poisoned_ || lock_broken_) return std::unexpected(write_error(poison_text_locked()));
  if (!collapsed_locked()) return std::nullopt;
  MergeEntry last = std::move(queue_.front());
  queue_.pop_front();
  return MergeResult{std::move(last.branch), last.head};
}

asio::awaitable<MergeTreeResult<std::optional<MergeResult>>> MergeTree::wait_collapse() {
  for (;;) {
    // Read before collapse(), so a change that arrives between the check and the wait makes
    // changed_since() return at once.
    const std::uint64_t seen = change_count();
    auto result = collapse();
    // An error or a head ends the wait; only a success without a head goes on.
    if (!result || *result) co_return result;
    {
      // The inner scope releases the lock before co_await, so the mutex is not held while the
      // coroutine is suspended.
      auto guard = lock();
      // Sealed with nothing waiting and nothing in flight: no head can ever arrive.
      if (sealed_ && queue_.empty() && in_flight_ == 0) co_return std::nullopt;
    }
    co_await changed_since(seen);
  }
}

MergeTreeStats MergeTree::stats() const {
  auto guard = lock();
  return {originals_, merges_,
          in_flight_, static_cast<std::uint64_t>(queue_.size()),
          sealed_,    poisoned_ || lock_broken_};
}

std::uint64_t MergeTree::change_count() const {
  auto guard = lock();
  return changes_;
}

std::shared_ptr<runtime::Notify> MergeTree::start_wait(std::optional<std::uint64_t> seen) {
  auto guard = lock();
  // Compared under the lock that signal() holds to raise the count, so no signal can slip in
  // between this check and the registration below. If seen is 3 and a signal has made the count 4,
  // there is nothing to wait for.
  if (seen && *seen != changes_) return nullptr;
  // Waits abandoned by cancellation are dropped here rather than at the next signal.
  std::erase_if(waiters_, [](const auto& w) { return w.use_count() == 1; });
  auto notify = std::make_shared<runtime::Notify>();
  waiters_.push_back(notify);
  return notify;
}

asio::awaitable<void> MergeTree::changed() {
  // Without a count to compare, start_wait() always registers, so the pointer is never null here.
  auto notify = start_wait(std::nullopt);
  co_await notify->notified();
}

asio::awaitable<void> MergeTree::changed_since(std::uint64_t seen) {
  auto notify = start_wait(seen);
  if (!notify) co_return;
  co_await notify->notified();
}

void MergeTree::signal() {
  std::vector<std::shared_ptr<runtime::Notify>> woken;
  {
    auto guard = lock();
    ++changes_;
    // Taking the whole list under the lock means each wait is woken by one signal only; the
    // wake-ups follow after the release, so woken waiters do not run into a lock held here.
    woken.swap(waiters_);
  }
  // Each wait has a notify of its own, so a wait registered but not yet suspended keeps the
  // wake-up as a permit.
  for (const auto& notify : woken) notify->notify_one();
}

}  // namespace zinq::merge_tree
