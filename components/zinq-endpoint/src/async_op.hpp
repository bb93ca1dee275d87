#pragma once
// The bridge between callers' coroutines and the endpoint's strand.
//
// Every operation of the endpoint runs on one strand, where ngtcp2 and GnuTLS live. A caller
// awaits `run_on_strand`: its start function runs on the strand with a shared `Pending` that
// the endpoint completes at once or later (always on the strand). The result travels back by
// posting the caller's handler to the caller's own executor, never inline. Both hand-offs are
// marked as continuations: where the caller and the strand share a thread pool, the work goes
// to the queue of the thread that is already running (which is about to suspend the caller or
// finish the strand's turn) instead of waking another thread for it. When the caller's
// wait is cancelled (a lost race, an aborted task), the pending operation is completed with
// the value `on_cancel` gives, and whatever still refers to it later finds it done.

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/execution/relationship.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <utility>

#include "move_only_function.hpp"

namespace zinq::endpoint::detail {

using Strand = asio::strand<asio::any_io_executor>;

// One parked operation. Used only on the strand.
template <class R>
class Pending {
 public:
  explicit Pending(MoveOnlyFunction<void(R)> deliver) : deliver_(std::move(deliver)) {}

  [[nodiscard]] bool done() const noexcept { return done_; }
  // Delivers `result` unless the operation already finished; later calls do nothing.
  void complete(R result) {
    if (done_) return;
    done_ = true;
    auto deliver = std::move(deliver_);
    deliver(std::move(result));
  }

 private:
  MoveOnlyFunction<void(R)> deliver_;
  bool done_ = false;
};

template <class R>
using PendingPtr = std::shared_ptr<Pending<R>>;

// Runs `start(PendingPtr<R>)` on `strand`; the awaiting coroutine resumes with the value the
// endpoint completes it with.
template <class R, class Start, class OnCancel>
[[nodiscard]] asio::awaitable<R> run_on_strand(const Strand& strand, Start start,
                                               OnCancel on_cancel) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [strand, start = std::move(start), on_cancel = std::move(on_cancel)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto work = asio::prefer(asio::get_associated_executor(handler, strand),
                                 asio::execution::outstanding_work.tracked,
                                 asio::execution::relationship.continuation);
        auto pending = std::make_shared<Pending<R>>(
            [h = std::move(handler), work](R result) mutable {
              asio::post(work, [h = std::move(h), result = std::move(result)]() mutable {
                auto s = asio::get_associated_cancellation_slot(h);
                if (s.is_connected()) s.clear();
                std::move(h)(std::move(result));
              });
            });
        if (slot.is_connected()) {
          slot.assign([strand, weak = std::weak_ptr<Pending<R>>(pending),
                       on_cancel](asio::cancellation_type) mutable {
            asio::dispatch(strand, [weak, on_cancel]() mutable {
              if (auto p = weak.lock()) p->complete(on_cancel());
            });
          });
        }
        asio::dispatch(asio::prefer(strand, asio::execution::relationship.continuation),
                       [pending = std::move(pending), start = std::move(start)]() mutable {
                         start(std::move(pending));
                       });
      },
      asio::use_awaitable);
}

}  // namespace zinq::endpoint::detail
