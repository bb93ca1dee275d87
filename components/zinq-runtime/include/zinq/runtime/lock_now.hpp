// Locks taken at once when they are free: waiting for one is a trip through the executor (the
// coroutine is posted, and another thread may be woken to pick it up), which costs more than
// the short steps most holders take under them.
#pragma once

#include <utility>

#include <asio/awaitable.hpp>

#include <zinq/runtime/mutex.hpp>
#include <zinq/runtime/rwlock.hpp>

namespace zinq::runtime {

inline asio::awaitable<MutexGuard> lock_now(AsyncMutex& mutex) {
  if (auto held = mutex.try_lock()) co_return std::move(*held);
  auto locking = mutex.lock();
  co_return co_await std::move(locking);
}

inline asio::awaitable<RwLockGuard> read_now(AsyncRwLock& lock) {
  if (auto held = lock.try_read()) co_return std::move(*held);
  auto locking = lock.read();
  co_return co_await std::move(locking);
}

inline asio::awaitable<RwLockGuard> write_now(AsyncRwLock& lock) {
  if (auto held = lock.try_write()) co_return std::move(*held);
  auto locking = lock.write();
  co_return co_await std::move(locking);
}

}  // namespace zinq::runtime
