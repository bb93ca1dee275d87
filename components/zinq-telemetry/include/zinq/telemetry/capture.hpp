// The capture layer for tests: while a LogCapture lives, every event its filter admits is
// recorded with its level, target, message, fields and enclosing spans, so a test can assert
// the exact texts and fields a component logs. Works whether or not a set-up installed the
// process-wide stack. Safe to read while other threads log.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zinq/telemetry/layer.hpp"

namespace zinq::telemetry {

struct CapturedSpan {
  std::string name;
  std::vector<RecordedField> fields;
};

struct CapturedEvent {
  LogLevel level;
  std::string target;
  std::string message;
  std::vector<RecordedField> fields;  // without the message, in logging order
  std::vector<CapturedSpan> spans;    // innermost first
  std::int64_t timestamp_us;

  // The last field of that name, or null.
  [[nodiscard]] const Value* field(std::string_view name) const;
  // The text of a Str field of that name (not of a Debug one).
  [[nodiscard]] std::optional<std::string> text(std::string_view name) const;
};

class LogCapture {
 public:
  // Captures what `filter_text` admits (all levels of all targets by default).
  explicit LogCapture(std::string_view filter_text = "trace");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::vector<CapturedEvent> events() const;
  // The events whose message is exactly `message`.
  [[nodiscard]] std::vector<CapturedEvent> with_message(std::string_view message) const;
  [[nodiscard]] bool contains(LogLevel level, std::string_view message) const;
  void clear();

 private:
  class CaptureLayer;
  std::shared_ptr<CaptureLayer> layer_;
  std::unique_ptr<ScopedLayer> scope_;
};

}  // namespace zinq::telemetry
