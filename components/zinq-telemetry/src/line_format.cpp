/*
 * Renders an event as one line of text, either as JSON or for a console. Both forms walk from the
 * event's span up through its parents and print the chain from the outermost span inwards. JSON
 * strings all pass through one escaping routine, which also repairs invalid UTF-8. Values of live
 * event fields and of recorded span fields share one JSON writer, so the same value looks the same
 * in both places.
 */
#include "zinq/telemetry/line_format.hpp"
#include "zinq/telemetry/trace_export.hpp"

#include "utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <vector>

namespace zinq::telemetry {

// Length of the valid UTF-8 character at the start of `s`, or 0 if there is none. `s` must not be
// empty, since the first byte is read unchecked.
std::size_t detail::utf8_sequence(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  // The lead byte's high bits give the length: 0xC3 gives 2 and 0xE2 gives 3, while a stray
  // continuation byte such as 0x80 gives 0.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || n > s.size()) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
  }
  if (n == 2 && c < 0xC2) return 0;                                    // overlong
  if (n == 3 && c == 0xE0 && b(1) < 0xA0) return 0;                    // overlong
  if (n == 3 && c == 0xED && b(1) >= 0xA0) return 0;                   // surrogate
  // Four-byte forms must lie between U+10000 and U+10FFFF: F0 followed by less than 90 is
  // overlong, and F4 followed by 90 or more is past the end.
  if (n == 4 && ((c == 0xF0 && b(1) < 0x90) || c > 0xF4 || (c == 0xF4 && b(1) >= 0x90))) return 0;
  return n;
}

namespace {

using detail::utf8_sequence;

void append_value(std::string& out, const FieldValue& v) {
  switch (v.kind) {
    case FieldValue::Kind::Str:
    case FieldValue::Kind::Debug:
      append_json_string(out, v.text);
      return;
    case FieldValue::Kind::I64:
      fmt::format_to(std::back_inserter(out), "{}", v.i64);
      return;
    case FieldValue::Kind::U64:
      fmt::format_to(std::back_inserter(out), "{}", v.u64);
      return;
    case FieldValue::Kind::F64:
      // JSON has no NaN or infinity; those are written as their text.
      if (std::isfinite(v.f64)) {
        fmt::format_to(std::back_inserter(out), "{}", v.f64);
      } else {
        append_json_string(out, fmt::to_string(v.f64));
      }
      return;
    case FieldValue::Kind::Bool:
      out += v.b ? "true" : "false";
      return;
  }
}

// Wraps the recorded value in a borrowed field and hands it to the overload above. The field only
// views the text in `v`, so it must not outlive this call.
void append_value(std::string& out, const Value& v) {
  Field f{"", {}};
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::string>) {
          f = field("", std::string_view(x));
        } else if constexpr (std::is_same_v<X, DebugText>) {
          f = debug("", x.text);
        } else {
          f = field("", x);
        }
      },
      v);
  append_value(out, f.value);
}

// Works on a copy of the fields, sorted by name so that the key order does not depend on the order
// of recording.
void append_span_object(std::string& out, const SpanData& span) {
  auto fields = span.fields();
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  out += '{';
  for (const auto& f : fields) {
    if (f.name == "name") continue;  // the span's own name takes that key
    append_json_string(out, f.name);
    out += ':';
    append_value(out, f.value);
    out += ',';
  }
  // Written last and without condition, so each field before it can end in a comma: a span "load"
  // with id 7 gives {"id":7,"name":"load"}.
  out += "\"name\":";
  append_json_string(out, span.name());
  out += '}';
}

std::string console_value(const FieldValue& v) {
  switch (v.kind) {
    case FieldValue::Kind::Str:
    case FieldValue::Kind::Debug:
      return std::string(v.text);
    case FieldValue::Kind::I64:
      return fmt::to_string(v.i64);
    case FieldValue::Kind::U64:
      return fmt::to_string(v.u64);
    case FieldValue::Kind::F64:
      return fmt::to_string(v.f64);
    case FieldValue::Kind::Bool:
      return v.b ? "true" : "false";
  }
  return {};
}

// Returns only the start sequence; the caller has to write the reset after the text.
std::string_view level_colour(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return "\x1b[35m";
    case LogLevel::Debug:
      return "\x1b[34m";
    case LogLevel::Info:
      return "\x1b[32m";
    case LogLevel::Warn:
      return "\x1b[33m";
    case LogLevel::Error:
      return "\x1b[31m";
  }
  return "";
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    auto c = static_cast<unsigned char>(text[0]);
    if (c >= 0x80) {
      std::size_t n = utf8_sequence(text);
      if (n == 0) {
        // U+FFFD stands in for one bad byte and reading resumes at the next, so C3 followed by "a"
        // becomes U+FFFD and then "a".
        out += "\xEF\xBF\xBD";
        text.remove_prefix(1);
      } else {
        out.append(text.substr(0, n));
        text.remove_prefix(n);
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    text.remove_prefix(1);
  }
  out += '"';
}

// Always UTC with six fraction digits; negative times count as 0. For example, 1500000 gives
// 1970-01-01T00:00:01.500000Z.
std::string format_timestamp(std::int64_t timestamp_us) {
  if (timestamp_us < 0) timestamp_us = 0;
  std::time_t secs = static_cast<std::time_t>(timestamp_us / 1'000'000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, timestamp_us % 1'000'000);
}

// The line feed is part of the result. Event fields keep their given order after the message,
// unlike the sorted span fields.
std::string format_json_line(const Event& event) {
  std::string out;
  out.reserve(256);
  out += "{\"timestamp\":\"";
  out += format_timestamp(event.timestamp_us);
  out += "\",\"level\":\"";
  out += level_name(event.meta.level);
  out += "\",\"fields\":{\"message\":";
  append_json_string(out, event.message);
  for (const Field& f : event.fields) {
    out += ',';
    append_json_string(out, f.name);
    out += ':';
    append_value(out, f.value);
  }
  out += "},\"target\":";
  append_json_string(out, event.meta.target);
  if (event.span != nullptr) {
    out += ",\"span\":";
    append_span_object(out, *event.span);
    std::vector<const SpanData*> chain;
    // The raw pointers stay valid because each span owns a reference to its parent, and the caller
    // keeps the event's own span alive.
    for (const SpanData* s = event.span; s != nullptr; s = s->parent().get()) chain.push_back(s);
    out += ",\"spans\":[";
    // The chain was gathered from the innermost span outwards, so it is walked backwards to list
    // the root first.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (it != chain.rbegin()) out += ',';
      append_span_object(out, **it);
    }
    out += ']';
    // With trace export on, the line names the trace it belongs to.
    if (auto trace_id = trace_id_of(*event.span)) {
      out += ",\"trace_id\":\"";
      out += *trace_id;
      out += '"';
    }
  }
  out += "}\n";
  return out;
}

// An event "done" in span "load" with id 7 and target "net" ends up as "load{id=7}: net: done"
// after the time and level.
std::string format_console_line(const Event& event, bool colour) {
  std::string out = format_timestamp(event.timestamp_us);
  out += ' ';
  if (colour) out += level_colour(event.meta.level);
  // Padded to five characters so that the columns line up: "INFO" gets one space in front.
  fmt::format_to(std::back_inserter(out), "{:>5}", level_name(event.meta.level));
  if (colour) out += "\x1b[0m";
  out += ' ';
  std::vector<const SpanData*> chain;
  for (const SpanData* s = event.span; s != nullptr; s = s->parent().get()) chain.push_back(s);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (colour) out += "\x1b[1m";
    out += (*it)->name();
    if (colour) out += "\x1b[0m";
    out += '{';
    bool first = true;
    for (const auto& f : (*it)->fields()) {
      if (!first) out += ' ';
      first = false;
      out += f.name;
      out += '=';
      out += value_text(f.value);
    }
    out += "}:";
  }
  // The space divides the span chain from the target, so it is left out when there are no spans.
  if (!chain.empty()) out += ' ';
  out += event.meta.target;
  out += ": ";
  out += event.message;
  for (const Field& f : event.fields) {
    out += ' ';
    out += f.name;
    out += '=';
    out += console_value(f.value);
  }
  out += '\n';
  return out;
}

}  // namespace zinq::telemetry
