// The commit notice channel of a storage context: a broadcast channel (every subscriber gets
// every notice sent after it subscribed; one that falls more than `capacity` behind is told it
// lagged) that also knows how many notices some subscriber has not yet taken, so that a
// context can refuse commits while the replication service is behind.
//
// Senders are copyable and share one channel; receivers are move-only. Safe from any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include <zinq/runtime/broadcast.hpp>

namespace zinq::storage {

namespace detail {

// How far each live receiver has read, against the number of notices sent to receivers.
struct NoticeLedger {
  std::mutex mu;
  std::uint64_t sent = 0;                        // guarded by mu
  std::uint64_t next_receiver = 0;               // guarded by mu
  std::map<std::uint64_t, std::uint64_t> taken;  // receiver -> notices read or skipped; by mu
};

}  // namespace detail

template <class T>
class NoticeReceiver {
 public:
  using Result = std::expected<T, runtime::BroadcastRecvError>;

  NoticeReceiver(runtime::BroadcastReceiver<T> inner, std::shared_ptr<detail::NoticeLedger> ledger,
                 std::uint64_t id)
      : inner_(std::move(inner)), ledger_(std::move(ledger)), id_(id) {}
  NoticeReceiver(NoticeReceiver&& other) noexcept
      : inner_(std::move(other.inner_)), ledger_(std::move(other.ledger_)), id_(other.id_) {}
  NoticeReceiver& operator=(NoticeReceiver&&) = delete;
  ~NoticeReceiver() {
    if (!ledger_) return;
    std::lock_guard lock(ledger_->mu);
    ledger_->taken.erase(id_);
  }

  [[nodiscard]] asio::awaitable<Result> recv() {
    Result result = co_await inner_.recv();
    account(result);
    co_return result;
  }

  [[nodiscard]] std::optional<Result> try_recv() {
    std::optional<Result> result = inner_.try_recv();
    if (result) account(*result);
    return result;
  }

 private:
  void account(const Result& result) {
    std::uint64_t read = 1;
    if (!result) {
      if (result.error().kind != runtime::BroadcastRecvError::Kind::Lagged) return;
      read = result.error().missed;
    }
    std::lock_guard lock(ledger_->mu);
    ledger_->taken[id_] += read;
  }

  runtime::BroadcastReceiver<T> inner_;
  std::shared_ptr<detail::NoticeLedger> ledger_;
  std::uint64_t id_;
};

template <class T>
class NoticeSender {
 public:
  explicit NoticeSender(std::size_t capacity)
      : inner_(capacity), ledger_(std::make_shared<detail::NoticeLedger>()), capacity_(capacity) {}

  // Publishes to every current subscriber; dropped when there is none. Never waits.
  std::size_t send(T value) const {
    std::lock_guard lock(ledger_->mu);
    std::size_t receivers = inner_.send(std::move(value));
    if (receivers > 0) ++ledger_->sent;
    return receivers;
  }

  [[nodiscard]] NoticeReceiver<T> subscribe() const {
    std::lock_guard lock(ledger_->mu);
    const std::uint64_t id = ledger_->next_receiver++;
    ledger_->taken.emplace(id, ledger_->sent);
    return NoticeReceiver<T>(inner_.subscribe(), ledger_, id);
  }

  // Notices sent and not yet taken by the slowest subscriber; never more than the capacity.
  [[nodiscard]] std::size_t pending() const {
    std::lock_guard lock(ledger_->mu);
    std::uint64_t most = 0;
    for (const auto& [id, taken] : ledger_->taken) {
      most = std::max(most, ledger_->sent - std::min(taken, ledger_->sent));
    }
    return static_cast<std::size_t>(std::min<std::uint64_t>(most, capacity_));
  }

 private:
  runtime::BroadcastSender<T> inner_;
  std::shared_ptr<detail::NoticeLedger> ledger_;
  std::size_t capacity_;
};

}  // namespace zinq::storage
