// Layers: what the logging core hands every event and span to. A layer carries its own
// filter; a layer without one sees every event that at least one filtered layer accepts.
// The installed layers form one process-wide stack, visited in installation order.
//
// Layer hooks run on the thread that logs, possibly many at once: a layer guards its own
// state. Hooks must not log (an event logged from a hook is dropped).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zinq/telemetry/filter.hpp"
#include "zinq/telemetry/log.hpp"

namespace zinq::telemetry {

// A field value that a layer keeps.
struct DebugText {
  std::string text;
  friend bool operator==(const DebugText&, const DebugText&) = default;
};
using Value = std::variant<std::string, DebugText, std::int64_t, std::uint64_t, double, bool>;

struct RecordedField {
  std::string name;
  Value value;
  friend bool operator==(const RecordedField&, const RecordedField&) = default;
};

[[nodiscard]] RecordedField to_recorded(const Field& field);
// Str and Debug values as their text, numbers and booleans in their usual decimal form.
[[nodiscard]] std::string value_text(const Value& value);

// An open span. Fields may be recorded later, so readers take a snapshot.
class SpanData {
 public:
  SpanData(const Metadata& meta, std::string name, std::vector<RecordedField> fields,
           std::shared_ptr<const SpanData> parent);
  // The span ends here. Extensions are released first, while the span's name and fields can
  // still be read, so an extension may read the span it belongs to as it goes.
  ~SpanData();
  SpanData(const SpanData&) = delete;
  SpanData& operator=(const SpanData&) = delete;

  [[nodiscard]] std::uint64_t id() const noexcept { return id_; }
  [[nodiscard]] const Metadata& metadata() const noexcept { return *meta_; }
  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] const std::shared_ptr<const SpanData>& parent() const noexcept { return parent_; }
  [[nodiscard]] std::vector<RecordedField> fields() const;
  void record(RecordedField field) const;

  // Per-layer storage attached to the span for its whole life, keyed by the address of a
  // tag object the layer owns.
  void set_extension(const void* key, std::shared_ptr<const void> value) const;
  [[nodiscard]] std::shared_ptr<const void> extension(const void* key) const;

 private:
  std::uint64_t id_;
  const Metadata* meta_;
  std::string name_;
  std::shared_ptr<const SpanData> parent_;
  mutable std::mutex mu_;
  mutable std::vector<RecordedField> fields_;                                 // guarded by mu_
  mutable std::vector<std::pair<const void*, std::shared_ptr<const void>>> ext_;  // guarded by mu_
};

// One event as layers see it; valid only during the hook call.
struct Event {
  const Metadata& meta;
  std::string_view message;
  std::span<const Field> fields;  // the message is not among them
  // The span the event belongs to: its explicit parent, else the current span; null for a
  // root event.
  const SpanData* span;
  bool explicit_parent;
  std::int64_t timestamp_us;  // microseconds since the Unix epoch, taken once per event
};

class Layer {
 public:
  explicit Layer(std::optional<Filter> filter) : filter_(std::move(filter)) {}
  virtual ~Layer() = default;

  [[nodiscard]] const std::optional<Filter>& filter() const noexcept { return filter_; }
  [[nodiscard]] bool enabled(const Metadata& meta) const noexcept {
    return !filter_ || filter_->enabled(meta.target, meta.level);
  }

  virtual void on_new_span(const SpanData& /*span*/) {}
  virtual void on_event(const Event& event) = 0;

 private:
  std::optional<Filter> filter_;
};

// The failure texts of installing layers.
struct TelemetryError {
  std::string message;
  [[nodiscard]] const std::string& to_string() const noexcept { return message; }
};

// Installs the process-wide stack once. A second call fails with
// "failed to set global default subscriber".
[[nodiscard]] std::expected<void, TelemetryError> install_global(
    std::vector<std::shared_ptr<Layer>> layers);

// Adds a layer after the installed stack until the returned guard is destroyed (used by
// the capture layer of tests; works with or without an installed stack).
class ScopedLayer {
 public:
  explicit ScopedLayer(std::shared_ptr<Layer> layer);
  ~ScopedLayer();
  ScopedLayer(const ScopedLayer&) = delete;
  ScopedLayer& operator=(const ScopedLayer&) = delete;

 private:
  std::shared_ptr<Layer> layer_;
};

// Microseconds since the Unix epoch as the logging core stamps events; 0 before the epoch.
[[nodiscard]] std::int64_t now_us() noexcept;

}  // namespace zinq::telemetry
