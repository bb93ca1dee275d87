// Locks taken at once when they are free: waiting for one is a trip through the executor (the
// coroutine is posted, and another thread may be woken to pick it up), and a write through the
// handle, or a transaction request, takes several of them.
#pragma once

#include <utility>

#include <asio/awaitable.hpp>

#include <zinq/runtime/mutex.hpp>
#include <zinq/runtime/rwlock.hpp>

namespace zinq::workspaces {

inline asio::awaitable<runtime::MutexGuard> lock_now(runtime::AsyncMutex& mutex) {
  if (auto held = mutex.try_lock()) co_return std::move(*held);
  auto locking = mutex.lock();
  co_return co_await std::move(locking);
}

inline asio::awaitable<runtime::RwLockGuard> read_now(runtime::AsyncRwLock& lock) {
  if (auto held = lock.try_read()) co_return std::move(*held);
  auto locking = lock.read();
  co_return co_await std::move(locking);
}

inline asio::awaitable<runtime::RwLockGuard> write_now(runtime::AsyncRwLock& lock) {
  if (auto held = lock.try_write()) co_return std::move(*held);
  auto locking = lock.write();
  co_return co_await std::move(locking);
}

}  // namespace zinq::workspaces
