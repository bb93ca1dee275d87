// Compare-and-swap of heads raced by many tasks on many threads, the registry behind an
// asynchronous lock as the workspace handle keeps it: every successful move starts from the
// head the previous one left, so no move is lost or applied twice. Taken through the target's
// finalize slot, no move conflicts at all.

#include <gtest/gtest.h>

#include <atomic>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <zinq/branch/branch_manager.hpp>
#include <zinq/branch/finalize_queue.hpp>
#include <zinq/core/error/storage_error.hpp>
#include <zinq/runtime/mutex.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/runtime/spawn.hpp>

#include "branch_test_util.hpp"

namespace zinq::branch {
namespace {

// One successful swap: the head it expected and the head it set. `from` is empty when the branch
// had no head yet.
struct Move {
  std::optional<Cid> from;
  Cid to;
};

// State common to all contenders. The counters are atomic because next_cid is advanced without the
// lock.
struct Shared {
  runtime::AsyncMutex lock;
  BranchManager registry{test::workspace(), std::nullopt, test::memory_store()};
  std::vector<Move> moves;  // guarded by lock
  std::atomic<std::uint32_t> next_cid{1};
  std::atomic<int> conflicts{0};
};

// Writes n into the first four bytes, highest byte first: 258 gives 0, 0, 1, 2.
Cid numbered(std::uint32_t n) {
  Cid cid;
  for (int i = 0; i < 4; ++i) cid.bytes[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  return cid;
}

// Each round reads the head, gives up the lock, then tries to swap from what it read. With a null
// queue, another task can move the head in between.
asio::awaitable<void> contender(Shared& s, FinalizeQueue* queue, int rounds) {
  const BranchName main = core::default_branch_name();
  for (int i = 0; i < rounds; ++i) {
    // Declared outside the `if` so the slot lasts the whole round, covering both read and swap.
    // The later `guard` is destroyed first, so the lock is freed before the slot.
    std::optional<std::expected<FinalizeSlot, core::SystemError>> slot;
    if (queue != nullptr) {
      slot.emplace(co_await queue->acquire("main", 0));
      if (!*slot) throw std::runtime_error(slot->error().to_string());
    }
    std::optional<Cid> seen;
    {
      // The inner scope ends the lock before the post; holding it through the swap would leave
      // nothing to race.
      auto guard = co_await s.lock.lock();
      seen = s.registry.branch_head(main);
    }
    // Work outside the lock, as a merge would.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // A fresh number each time keeps an old head from coming back, which would let a stale `seen`
    // match.
    const Cid next = numbered(s.next_cid.fetch_add(1));
    auto guard = co_await s.lock.lock();
    auto moved = s.registry.branch_compare_and_swap_head(main, seen, next);
    if (moved) {
      // Still under the lock, so the list order is the order of the swaps.
      s.moves.push_back({seen, next});
    } else {
      const auto* storage = moved.error().get_if<core::StorageError>();
      // Only a storage write error naming a HEAD conflict counts as a lost race. Anything else
      // throws and surfaces at the join in race().
      if (storage == nullptr || storage->get_if<core::StorageError::Write>() == nullptr ||
          moved.error().to_string().find("HEAD conflict") == std::string::npos) {
        throw std::runtime_error("unexpected failure: " + moved.error().to_string());
      }
      s.conflicts.fetch_add(1);
    }
  }
}

void race(bool through_queue) {
  runtime::Runtime rt(4);
  Shared s;
  s.registry.branch_create(core::default_branch_name(), std::nullopt, std::nullopt);
  auto queue = finalize_queue_new();
  constexpr int kTasks = 16;
  constexpr int kRounds = 40;
  auto all = [&]() -> asio::awaitable<void> {
    std::vector<runtime::JoinHandle<void>> tasks;
    for (int i = 0; i < kTasks; ++i) {
      tasks.push_back(runtime::spawn(rt.executor(),
                                     contender(s, through_queue ? queue.get() : nullptr, kRounds)));
    }
    // All tasks are joined before the checks, since they hold references to `s` and the queue.
    for (auto& t : tasks) {
      auto r = co_await t.join();
      EXPECT_TRUE(r) << r.error().to_string();
    }
  };
  ASSERT_TRUE(rt.block_on(all()));

  // 16 tasks of 40 rounds make 640 attempts, each ending as a move or a conflict.
  ASSERT_EQ(s.moves.size() + static_cast<std::size_t>(s.conflicts.load()),
            static_cast<std::size_t>(kTasks * kRounds));
  // Replays the moves from an empty head; each must start where the one before ended.
  std::optional<Cid> head;
  for (const Move& m : s.moves) {
    ASSERT_EQ(m.from, head) << "a move started from a head that was not current";
    head = m.to;
  }
  EXPECT_EQ(s.registry.branch_head(core::default_branch_name()), head);
  // Without the queue the conflict count is left unchecked, as it depends on scheduling.
  if (through_queue) EXPECT_EQ(s.conflicts.load(), 0);
}

TEST(HeadRace, CompareAndSwapNeverLosesAMove) { race(false); }

TEST(HeadRace, ThroughTheFinalizeSlotNothingConflicts) { race(true); }

}  // namespace
}  // namespace zinq::branch
