#pragma once
// The event end of a gossip subscription, the same in every layer: events are handed on without
// waiting, and those a full queue could not take are counted and told as one Lagged before the
// next event.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "zinq/endpoint/gossip.hpp"
#include "zinq/runtime/channel.hpp"

namespace zinq::endpoint::detail {

struct GossipEventOutlet {
  std::optional<runtime::Sender<GossipEvent>> events;  // reset when the subscription ends
  std::mutex missed_mu;
  std::uint64_t missed = 0;

  // Under the owner's lock that guards `events`.
  void emit(GossipEvent event) {
    if (!events) return;
    auto sent = events->try_send(std::move(event));
    if (!sent && sent.error() == runtime::TrySendError::Full) {
      std::lock_guard lock(missed_mu);
      ++missed;
    }
  }
  std::uint64_t take_missed() {
    std::lock_guard lock(missed_mu);
    return std::exchange(missed, 0);
  }
};

class OutletEvents final : public GossipEvents {
 public:
  OutletEvents(runtime::Receiver<GossipEvent> rx, std::shared_ptr<GossipEventOutlet> outlet)
      : rx_(std::move(rx)), outlet_(std::move(outlet)) {}

  asio::awaitable<GossipEvent> next() override {
    if (auto missed = outlet_->take_missed(); missed > 0) {
      co_return GossipEvent{gossip_event::Lagged{missed}};
    }
    auto receiving = rx_.recv();
    auto item = co_await std::move(receiving);
    if (!item) co_return GossipEvent{gossip_event::End{}};
    co_return std::move(*item);
  }

 private:
  runtime::Receiver<GossipEvent> rx_;
  std::shared_ptr<GossipEventOutlet> outlet_;
};

}  // namespace zinq::endpoint::detail
