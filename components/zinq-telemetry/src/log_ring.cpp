/*
 * Keeps the latest log events in a bounded in-memory ring and passes each one to live followers.
 * The layer turns a traced event into a LogEvent that owns its text, and push stores a copy under
 * the ring's lock, then sends the event on once that lock is released. log_ring_tail reads the
 * same ring under the same lock. A failed lock comes back as an error, which the layer prints.
 */
#include "zinq/telemetry/log_ring.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "zinq/telemetry/trace_export.hpp"

namespace zinq::telemetry {

LogRingBuffer::LogRingBuffer(std::size_t live_capacity, std::size_t capacity)
    : capacity_(capacity), live_(live_capacity), ring_("ring buffer") {
  auto ring = ring_.lock();
  (*ring)->slots.reserve(capacity_);
}

std::expected<void, runtime::RuntimeError> LogRingBuffer::push(LogEvent event) {
  {
    auto ring = ring_.lock();
    if (!ring) return std::unexpected(ring.error());
    Ring& r = **ring;
    // Taking zero capacity out first also keeps the modulo below from dividing by zero.
    if (capacity_ == 0) {
      // Nothing is kept; the event is still published.
    } else if (r.slots.size() < capacity_) {
      r.slots.push_back(event);
    } else {
      // Once the ring is full, head marks the oldest slot. With capacity 3 and head 2, the event
      // replaces slot 2 and head wraps to 0.
      r.slots[r.head] = event;
      r.head = (r.head + 1) % capacity_;
    }
  }
  live_.send(std::move(event));  // without followers the event is simply dropped
  return {};
}

std::expected<std::vector<LogEvent>, runtime::RuntimeError> LogRingBuffer::log_ring_tail(
    std::size_t n) const {
  auto ring = ring_.lock();
  if (!ring) return std::unexpected(ring.error());
  const Ring& r = **ring;
  std::size_t held = r.slots.size();
  std::size_t take = std::min(n, held);
  std::vector<LogEvent> out;
  out.reserve(take);
  // Until the ring fills, slot 0 is the oldest. With capacity 4, full, head 1 and n 2, i runs over
  // 2 and 3 and reads slots 3 and 0, so the result goes from older to newer. An empty ring skips
  // the loop and its modulo.
  std::size_t oldest = held < capacity_ ? 0 : r.head;
  for (std::size_t i = held - take; i < held; ++i) out.push_back(r.slots[(oldest + i) % held]);
  return out;
}

LogField to_log_field(const Field& f) {
  std::string key(f.name);
  switch (f.value.kind) {
    case FieldValue::Kind::Str:
      return {key, LogValue::str(std::string(f.value.text))};
    case FieldValue::Kind::Debug:
      return {key, LogValue::debug(std::string(f.value.text))};
    case FieldValue::Kind::I64:
      return {key, LogValue::of_i64(f.value.i64)};
    case FieldValue::Kind::U64:
      return {key, LogValue::of_u64(f.value.u64)};
    // Floating-point values travel as debug text, formatted the same way in both overloads.
    case FieldValue::Kind::F64:
      return {key, LogValue::debug(fmt::to_string(f.value.f64))};
    case FieldValue::Kind::Bool:
      return {key, LogValue::of_bool(f.value.b)};
  }
  return {key, LogValue::debug({})};
}

LogField to_log_field(const RecordedField& f) {
  struct Visitor {
    LogValue operator()(const std::string& s) const { return LogValue::str(s); }
    LogValue operator()(const DebugText& d) const { return LogValue::debug(d.text); }
    LogValue operator()(std::int64_t v) const { return LogValue::of_i64(v); }
    LogValue operator()(std::uint64_t v) const { return LogValue::of_u64(v); }
    LogValue operator()(double v) const { return LogValue::debug(fmt::to_string(v)); }
    LogValue operator()(bool v) const { return LogValue::of_bool(v); }
  };
  return {f.name, std::visit(Visitor{}, f.value)};
}

LogBroadcastLayer::LogBroadcastLayer(std::shared_ptr<LogRingBuffer> ring, Filter filter)
    : Layer(std::move(filter)), ring_(std::move(ring)) {}

LogEvent LogBroadcastLayer::to_log_event(const Event& event) const {
  LogEvent out;
  out.timestamp_us = event.timestamp_us;
  const Metadata& m = event.meta;
  out.event.metadata = LogMetadata{std::string(m.name), std::string(m.target), m.level,
                                   std::string(m.file), m.line, std::string(m.target)};
  out.event.fields.reserve(event.fields.size() + 1);
  // The message becomes an ordinary field placed first, hence the extra slot reserved above.
  out.event.fields.push_back({"message", LogValue::debug(std::string(event.message))});
  for (const Field& f : event.fields) out.event.fields.push_back(to_log_field(f));
  if (event.span != nullptr) {
    std::vector<LogSpan> spans;
    // Runs from the innermost span outwards. A span the filter rejects is left out, but its
    // ancestors are still visited.
    for (const SpanData* s = event.span; s != nullptr; s = s->parent().get()) {
      if (enabled(s->metadata())) spans.push_back(LogSpan{s->name(), {}});
    }
    out.spans = std::move(spans);
    // Set only when the trace-export layer gave the span (or an ancestor) a trace.
    out.trace_id = trace_id_of(*event.span);
  }
  return out;
}

void LogBroadcastLayer::on_event(const Event& event) {
  if (auto pushed = ring_->push(to_log_event(event)); !pushed) {
    std::fprintf(stderr, "%s\n", pushed.error().to_string().c_str());
  }
}

}  // namespace zinq::telemetry
