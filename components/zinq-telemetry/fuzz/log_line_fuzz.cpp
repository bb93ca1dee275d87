// Feeds arbitrary bytes to the log line reader as one line. Whatever it accepts must be an
// event the reader can stand behind: a known level, the message or the target as its name, the
// fields in ascending key order, and the same event when read a second time. The one-pass
// reader of the file layer's own shape and the general JSON reader must agree on every line.

#include <zinq/telemetry/log_reader.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto event = zinq::telemetry::parse_log_line(line);
  check(event == zinq::telemetry::parse_log_line_general(line));
  if (!event) return 0;
  const auto& meta = event->event.metadata;
  check(static_cast<int>(meta.level) >= static_cast<int>(zinq::telemetry::LogLevel::Trace) &&
        static_cast<int>(meta.level) <= static_cast<int>(zinq::telemetry::LogLevel::Error));
  check(!event->spans && !event->trace_id);
  const auto& fields = event->event.fields;
  check(std::is_sorted(fields.begin(), fields.end(),
                       [](const auto& a, const auto& b) { return a.key < b.key; }));
  check(meta.name == meta.target ||
        std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return f.key == "message"; }));
  auto again = zinq::telemetry::parse_log_line(line);
  check(again && *again == *event);
  return 0;
}
