// Parked asynchronous waits shared by every primitive of the runtime.
//
// A primitive (channel, mutex, notify, ...) keeps its waits in a WaiterList guarded by its own
// std::mutex. Each wait owns the caller's completion handler behind a virtual call, keeps the
// handler's executor busy while parked, and hands the result back by posting the handler to
// that executor, never inline, so a primitive's lock is never held while user code runs.
//
// Abandoned waits: when the awaiting operation is cancelled (an `||` race lost, a task
// aborted), the cancellation slot handler removes the wait from its list by id under the
// primitive's lock and completes it with operation_aborted. The slot handler holds only a
// weak reference to the primitive's state and the wait's id, so a late cancellation after
// the primitive or the wait is gone does nothing.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/system_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <cstdint>
#include <future>
#include <tuple>
#include <memory>
#include <system_error>
#include <utility>

namespace zinq::runtime::detail {

inline std::uint64_t next_waiter_id() noexcept {
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

// One parked wait whose completion carries (error_code, Ts...).
template <class... Ts>
class Waiter {
 public:
  Waiter() : id_(next_waiter_id()) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Posts the handler with the result to its executor and frees the wait. Call at most once,
  // after unlinking it, and never while holding a lock that user code might take.
  virtual void complete(std::error_code ec, Ts... values) = 0;
  // Frees the wait without running its handler (the handler, and the coroutine frame it
  // owns, are destroyed).
  virtual void discard() noexcept = 0;

  [[nodiscard]] std::uint64_t id() const noexcept { return id_; }

  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  // Free for the owning primitive (a lock's wanted mode, a semaphore's permit count).
  std::uint64_t tag = 0;

 protected:
  virtual ~Waiter() = default;

 private:
  std::uint64_t id_;
};

// Intrusive FIFO list of waits; the caller guards it.
template <class... Ts>
class WaiterList {
 public:
  using Node = Waiter<Ts...>;

  WaiterList() = default;
  WaiterList(const WaiterList&) = delete;
  WaiterList& operator=(const WaiterList&) = delete;
  ~WaiterList() {
    while (Node* w = pop_front()) w->discard();
  }

  [[nodiscard]] bool empty() const noexcept { return head_ == nullptr; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] Node* front() const noexcept { return head_; }

  void push_back(Node* w) noexcept {
    w->prev = tail_;
    w->next = nullptr;
    if (tail_ != nullptr) {
      tail_->next = w;
    } else {
      head_ = w;
    }
    tail_ = w;
    ++size_;
  }

  Node* pop_front() noexcept {
    Node* w = head_;
    if (w != nullptr) unlink(w);
    return w;
  }

  void unlink(Node* w) noexcept {
    (w->prev != nullptr ? w->prev->next : head_) = w->next;
    (w->next != nullptr ? w->next->prev : tail_) = w->prev;
    w->prev = w->next = nullptr;
    --size_;
  }

  // The wait with this id, or null when it already left the list.
  [[nodiscard]] Node* find(std::uint64_t id) const noexcept {
    for (Node* w = head_; w != nullptr; w = w->next) {
      if (w->id() == id) return w;
    }
    return nullptr;
  }

  // Unlinks and returns the wait with this id, or null when it already left the list (the
  // usual first step of a primitive's cancel_waiter).
  Node* take(std::uint64_t id) noexcept {
    Node* w = find(id);
    if (w != nullptr) unlink(w);
    return w;
  }

  // Moves every wait out into a detached list, e.g. to complete them all after unlocking.
  WaiterList take_all() noexcept {
    WaiterList out;
    out.head_ = std::exchange(head_, nullptr);
    out.tail_ = std::exchange(tail_, nullptr);
    out.size_ = std::exchange(size_, 0);
    return out;
  }

  WaiterList(WaiterList&& other) noexcept
      : head_(std::exchange(other.head_, nullptr)),
        tail_(std::exchange(other.tail_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}

  // The list's former waits are discarded.
  WaiterList& operator=(WaiterList&& other) noexcept {
    WaiterList old(std::move(*this));
    head_ = std::exchange(other.head_, nullptr);
    tail_ = std::exchange(other.tail_, nullptr);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

 private:
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  std::size_t size_ = 0;
};

template <class Handler, class... Ts>
class WaiterOp final : public Waiter<Ts...> {
 public:
  explicit WaiterOp(Handler&& handler)
      : handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_, asio::system_executor()),
                           asio::execution::outstanding_work.tracked)) {}

  void complete(std::error_code ec, Ts... values) override {
    Handler handler = std::move(handler_);
    auto work = std::move(work_);
    delete this;
    asio::post(work, [handler = std::move(handler), ec, ... values = std::move(values)]() mutable {
      std::move(handler)(ec, std::move(values)...);
    });
  }

  void discard() noexcept override { delete this; }

 private:
  ~WaiterOp() override = default;

  Handler handler_;
  decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler, asio::system_executor>>(),
                        asio::execution::outstanding_work.tracked)) work_;
};

// Installed in the awaiting operation's cancellation slot; State must offer
// `void cancel_waiter(std::uint64_t id)` that unlinks and completes the wait with
// operation_aborted when it is still parked.
template <class State>
class CancelWait {
 public:
  CancelWait(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  void operator()(asio::cancellation_type_t type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) == asio::cancellation_type::none) {
      return;
    }
    if (auto state = state_.lock()) state->cancel_waiter(id_);
  }

 private:
  std::weak_ptr<State> state_;
  std::uint64_t id_;
};

// Wraps a completion handler as a parked wait and connects its cancellation slot (if any) to
// state->cancel_waiter. Call before the wait becomes visible to other threads.
template <class... Ts, class State, class Handler>
Waiter<Ts...>* make_waiter(Handler&& handler, const std::shared_ptr<State>& state) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto* w = new WaiterOp<std::decay_t<Handler>, Ts...>(std::move(handler));
  if (slot.is_connected()) {
    slot.template emplace<CancelWait<State>>(std::weak_ptr<State>(state), w->id());
  }
  return w;
}

// A wait parked by a plain thread (blocking_send, blocking_recv, blocking_join): completing it
// fulfils a promise the thread blocks on.
template <class... Ts>
class SyncWaiter final : public Waiter<Ts...> {
 public:
  using Result = std::tuple<std::error_code, Ts...>;

  [[nodiscard]] std::future<Result> get_future() { return promise_.get_future(); }

  void complete(std::error_code ec, Ts... values) override {
    auto promise = std::move(promise_);
    delete this;
    promise.set_value(Result(ec, std::move(values)...));
  }
  void discard() noexcept override { delete this; }

 private:
  ~SyncWaiter() override = default;
  std::promise<Result> promise_;
};

// Runs `handler(args...)` on the handler's own executor, never inline.
template <class Handler, class... Args>
void post_completion(Handler&& handler, Args&&... args) {
  auto ex = asio::get_associated_executor(handler, asio::system_executor());
  asio::post(ex, [handler = std::forward<Handler>(handler),
                  ... args = std::forward<Args>(args)]() mutable {
    std::move(handler)(std::move(args)...);
  });
}

// Ends the calling coroutine with operation_aborted if its operation was cancelled. Called
// right after a wake-up and before taking anything: a wait that lost a race (its wake-up was
// already on its way when the winner cancelled it) must leave the value where it is. The
// cancellation and the wake-up both run on the task's strand, so this check cannot be torn.
// (Awaiting this nested coroutine already throws when the caller is cancelled; the body
// covers callers that turned that check off.)
inline asio::awaitable<void> throw_if_cancelled() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw std::system_error(asio::error::operation_aborted);
  }
  co_return;
}

}  // namespace zinq::runtime::detail
