// The in-memory ring of recent log events and its live broadcast. The telemetry set-up
// creates one LogRingBuffer per process (65,536 live, 100,000 kept) and stacks a
// LogBroadcastLayer on the logging core; the logs service reads the tail and follows the live
// channel. Shared between threads; callers get copies, never references into the ring.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <vector>

#include "zinq/runtime/broadcast.hpp"
#include "zinq/runtime/error.hpp"
#include "zinq/runtime/poison_mutex.hpp"
#include "zinq/telemetry/layer.hpp"
#include "zinq/telemetry/log_event.hpp"

namespace zinq::telemetry {

class LogRingBuffer {
 public:
  LogRingBuffer(std::size_t live_capacity, std::size_t capacity);

  // Appends a copy (evicting the oldest when full), then publishes the event on the live
  // channel without waiting. Fails with "ring buffer lock poisoned" after a holder failed.
  [[nodiscard]] std::expected<void, runtime::RuntimeError> push(LogEvent event);
  // Copies of the newest `n` events, oldest first.
  [[nodiscard]] std::expected<std::vector<LogEvent>, runtime::RuntimeError> log_ring_tail(
      std::size_t n) const;
  // A receiver of every event pushed from now on.
  [[nodiscard]] runtime::BroadcastReceiver<LogEvent> subscribe() const { return live_.subscribe(); }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

 private:
  struct Ring {
    std::vector<LogEvent> slots;  // reserved to capacity up front
    std::size_t head = 0;         // index of the oldest event once full
  };

  std::size_t capacity_;
  runtime::BroadcastSender<LogEvent> live_;
  mutable runtime::PoisonMutex<Ring> ring_;
};

// Turns each event its filter admits into a LogEvent and pushes it to the ring.
class LogBroadcastLayer final : public Layer {
 public:
  LogBroadcastLayer(std::shared_ptr<LogRingBuffer> ring, Filter filter);
  void on_event(const Event& event) override;

  // The record the layer would push for `event` (exposed for tests).
  [[nodiscard]] LogEvent to_log_event(const Event& event) const;

 private:
  std::shared_ptr<LogRingBuffer> ring_;
};

// Field conversions shared by the ring and the file reader.
[[nodiscard]] LogField to_log_field(const Field& field);
[[nodiscard]] LogField to_log_field(const RecordedField& field);

}  // namespace zinq::telemetry
