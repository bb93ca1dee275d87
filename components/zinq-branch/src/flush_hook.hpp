// Points inside a flush at which a test can watch the order of flushes and let other ones run
// (by yielding), so that an ordering fault shows on every run instead of on the scheduler's
// whim. Unset outside tests: one load and a branch per point.
#pragma once

#include <atomic>

#include <asio/awaitable.hpp>

#include <zinq/branch/pending_batch.hpp>

namespace zinq::branch::detail {

// `step` is "flush started" (the batch's turn has come) or "flush finished" (its files are
// written and removed, its turn not yet given up).
using FlushHook = asio::awaitable<void> (*)(const char* step, const PendingBatch& batch);

inline std::atomic<FlushHook> flush_hook{nullptr};

}  // namespace zinq::branch::detail
