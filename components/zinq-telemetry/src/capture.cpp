/*
 * Records log events in memory so that code can ask afterwards what was logged. A layer with its
 * own filter copies each event it receives, with its fields and enclosing spans, into a list
 * guarded by a mutex. LogCapture puts that layer in place through a ScopedLayer for its own
 * lifetime, and its queries work on a copy of the list, so they can run while other threads log.
 */
#include "zinq/telemetry/capture.hpp"

#include <mutex>

namespace zinq::telemetry {

const Value* CapturedEvent::field(std::string_view name) const {
  // Searches from the back, so the last of several fields with the same name wins.
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    if (it->name == name) return &it->value;
  }
  return nullptr;
}

std::optional<std::string> CapturedEvent::text(std::string_view name) const {
  const Value* v = field(name);
  if (v == nullptr) return std::nullopt;
  // A field holding another type gives nullopt, just like a missing one; numbers are not turned
  // into text.
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  return std::nullopt;
}

class LogCapture::CaptureLayer final : public Layer {
 public:
  explicit CaptureLayer(Filter filter) : Layer(std::move(filter)) {}

  void on_event(const Event& event) override {
    CapturedEvent captured{event.meta.level, std::string(event.meta.target),
                           std::string(event.message), {}, {}, event.timestamp_us};
    captured.fields.reserve(event.fields.size());
    for (const Field& f : event.fields) captured.fields.push_back(to_recorded(f));
    // Walks from the event's own span outwards, so spans[0] is the innermost; an event outside a
    // span leaves the list empty.
    for (const SpanData* s = event.span; s != nullptr; s = s->parent().get()) {
      captured.spans.push_back(CapturedSpan{s->name(), s->fields()});
    }
    // Locked only for the append; the copying above needs no shared state.
    std::lock_guard lock(mu_);
    events_.push_back(std::move(captured));
  }

  std::vector<CapturedEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<CapturedEvent> events_;  // guarded by mu_
};

LogCapture::LogCapture(std::string_view filter_text)
    : layer_(std::make_shared<CaptureLayer>(Filter::parse(filter_text))),
      scope_(std::make_unique<ScopedLayer>(layer_)) {}

LogCapture::~LogCapture() {
  scope_.reset();
  layer_->clear();  // a thread still walking an old stack may keep the layer itself alive
}

std::vector<CapturedEvent> LogCapture::events() const { return layer_->events(); }

std::vector<CapturedEvent> LogCapture::with_message(std::string_view message) const {
  std::vector<CapturedEvent> out;
  for (auto& e : layer_->events()) {
    // Moving is fine here because events() returned a copy; the layer keeps its own list.
    if (e.message == message) out.push_back(std::move(e));
  }
  return out;
}

bool LogCapture::contains(LogLevel level, std::string_view message) const {
  for (const auto& e : layer_->events()) {
    if (e.level == level && e.message == message) return true;
  }
  return false;
}

void LogCapture::clear() { layer_->clear(); }

}  // namespace zinq::telemetry
