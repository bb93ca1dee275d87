// Structured logging: events and spans with a level, a target and named, typed fields.
//
//   ZINQ_INFO("zinq_storage", "page written", field("page", id), field("bytes", n));
//   auto span = ZINQ_SPAN(LogLevel::Info, "zinq_zivurerav", "custody.put", field("custody.cid", c));
//   auto entered = span.enter();   // events below nest in the span, across co_await too
//
// Every call site keeps a cached "is anyone interested" bit, refreshed only when the set of
// layers or filters changes, so a disabled event costs two relaxed atomic loads and nothing
// else: no argument of a disabled event is evaluated. Targets are component names with
// underscores (`zinq_storage`), optionally extended by "::" path segments.
//
// Field values are borrowed for the duration of the call; layers copy what they keep. A Span
// is a cheap shared handle; the span stays open while any handle or child refers to it.
// Entering a span makes it current for the running task (see zinq/runtime/task_context.hpp),
// so inside a task started with zinq::runtime::spawn the span follows the task across
// suspension points and threads. Everything here is safe to use from any thread.
//
// This header stays free of Asio, fmt, spdlog and nlohmann/json on purpose.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "zinq/telemetry/level.hpp"

namespace zinq::telemetry {

// One field value as logged. Text is borrowed.
struct FieldValue {
  enum class Kind : std::uint8_t {
    Str,    // text
    Debug,  // a formatted, debug-printed or error value, rendered to text by the caller
    I64,
    U64,
    F64,
    Bool,
  };
  Kind kind = Kind::Str;
  std::string_view text;  // Str, Debug
  union {
    std::int64_t i64;
    std::uint64_t u64;
    double f64;
    bool b;
  };
};

struct Field {
  std::string_view name;
  FieldValue value;
};

[[nodiscard]] inline Field field(std::string_view name, std::string_view text) noexcept {
  Field f{name, {}};
  f.value.kind = FieldValue::Kind::Str;
  f.value.text = text;
  f.value.u64 = 0;
  return f;
}
[[nodiscard]] inline Field field(std::string_view name, const char* text) noexcept {
  return field(name, std::string_view(text));
}
[[nodiscard]] inline Field field(std::string_view name, const std::string& text) noexcept {
  return field(name, std::string_view(text));
}
[[nodiscard]] inline Field field(std::string_view name, bool value) noexcept {
  Field f{name, {}};
  f.value.kind = FieldValue::Kind::Bool;
  f.value.b = value;
  return f;
}
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
[[nodiscard]] Field field(std::string_view name, T value) noexcept {
  Field f{name, {}};
  if constexpr (std::is_signed_v<T>) {
    f.value.kind = FieldValue::Kind::I64;
    f.value.i64 = static_cast<std::int64_t>(value);
  } else {
    f.value.kind = FieldValue::Kind::U64;
    f.value.u64 = static_cast<std::uint64_t>(value);
  }
  return f;
}
template <std::floating_point T>
[[nodiscard]] Field field(std::string_view name, T value) noexcept {
  Field f{name, {}};
  f.value.kind = FieldValue::Kind::F64;
  f.value.f64 = static_cast<double>(value);
  return f;
}
// A value given in its rendered form (formatted, debug-printed, an error's display text).
// Such values are never read as text by layers that look for text fields.
[[nodiscard]] inline Field debug(std::string_view name, std::string_view rendered) noexcept {
  Field f = field(name, rendered);
  f.value.kind = FieldValue::Kind::Debug;
  return f;
}

// What a call site is: fixed at compile time.
struct Metadata {
  std::string_view name;  // "event <file>:<line>" for events, the span's name for spans
  std::string_view target;
  LogLevel level;
  std::string_view file;
  std::uint32_t line;
  bool is_span;
};

namespace detail {
// Bumped whenever layers or filters change; call sites compare it with their cached value.
inline std::atomic<std::uint32_t> g_interest_epoch{1};
}  // namespace detail

// One logging call site with its cached interest.
class Callsite {
 public:
  constexpr explicit Callsite(Metadata meta) noexcept : meta_(meta) {}
  Callsite(const Callsite&) = delete;
  Callsite& operator=(const Callsite&) = delete;

  [[nodiscard]] bool enabled() const noexcept {
    std::uint32_t state = state_.load(std::memory_order_relaxed);
    if ((state >> 1) == detail::g_interest_epoch.load(std::memory_order_relaxed)) {
      return (state & 1U) != 0;
    }
    return refresh();
  }
  [[nodiscard]] const Metadata& metadata() const noexcept { return meta_; }

 private:
  bool refresh() const noexcept;

  Metadata meta_;
  mutable std::atomic<std::uint32_t> state_{0};  // (epoch << 1) | enabled
};

class SpanData;

// A span handle. An empty handle (a disabled span) does nothing when entered or recorded.
class Span {
 public:
  Span() = default;
  // Opens a span at `site` as a child of the current span. `name` overrides the call site's
  // name when not empty (for names composed at run time).
  [[nodiscard]] static Span open(const Callsite& site, std::initializer_list<Field> fields,
                                 std::string_view name = {});
  // Same, with an explicit parent (an empty parent makes a root span).
  [[nodiscard]] static Span open_child_of(const Span& parent, const Callsite& site,
                                          std::initializer_list<Field> fields,
                                          std::string_view name = {});

  // The current span of the running task or thread (empty when none).
  [[nodiscard]] static Span current();

  class Entered {
   public:
    Entered(Entered&& other) noexcept;
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
    Entered& operator=(Entered&&) = delete;
    ~Entered();

   private:
    friend class Span;
    Entered(void* ctx, std::shared_ptr<const void> previous, bool active) noexcept;
    void* ctx_;  // the runtime TaskContext entered into
    std::shared_ptr<const void> previous_;
    bool active_;
  };

  // Makes this span current until the guard is destroyed. Keep the guard in the coroutine
  // frame: it travels with the task. Guards must be released in reverse order.
  [[nodiscard]] Entered enter() const;

  // Adds or replaces a field of the span.
  void record(const Field& field) const;

  [[nodiscard]] bool is_enabled() const noexcept { return data_ != nullptr; }
  [[nodiscard]] const std::shared_ptr<const SpanData>& data() const noexcept { return data_; }

 private:
  explicit Span(std::shared_ptr<const SpanData> data) : data_(std::move(data)) {}
  std::shared_ptr<const SpanData> data_;
};

namespace detail {
// Delivers one enabled event to the installed layers. `parent` null means the current span.
void dispatch_event(const Callsite& site, const Span* parent, std::string_view message,
                    std::initializer_list<Field> fields);
}  // namespace detail

}  // namespace zinq::telemetry

#define ZINQ_LOG_STRINGIFY_2(x) #x
#define ZINQ_LOG_STRINGIFY(x) ZINQ_LOG_STRINGIFY_2(x)

// An event at `level` for `target` with a message (string_view-convertible) and fields.
#define ZINQ_EVENT(level, target, message, ...)                                                  \
  do {                                                                                           \
    static constinit ::zinq::telemetry::Callsite zinq_log_site_{::zinq::telemetry::Metadata{    \
        "event " __FILE__ ":" ZINQ_LOG_STRINGIFY(__LINE__), target, level, __FILE__, __LINE__,  \
        false}};                                                                                 \
    if (zinq_log_site_.enabled()) {                                                              \
      using ::zinq::telemetry::field;                                                            \
      using ::zinq::telemetry::debug;                                                            \
      ::zinq::telemetry::detail::dispatch_event(zinq_log_site_, nullptr, message,               \
                                                {__VA_ARGS__});                                  \
    }                                                                                            \
  } while (false)

// An event whose parent is the given span rather than the current one.
#define ZINQ_EVENT_IN(parent, level, target, message, ...)                                       \
  do {                                                                                           \
    static constinit ::zinq::telemetry::Callsite zinq_log_site_{::zinq::telemetry::Metadata{    \
        "event " __FILE__ ":" ZINQ_LOG_STRINGIFY(__LINE__), target, level, __FILE__, __LINE__,  \
        false}};                                                                                 \
    if (zinq_log_site_.enabled()) {                                                              \
      using ::zinq::telemetry::field;                                                            \
      using ::zinq::telemetry::debug;                                                            \
      const ::zinq::telemetry::Span& zinq_log_parent_ = (parent);                                \
      ::zinq::telemetry::detail::dispatch_event(zinq_log_site_, &zinq_log_parent_, message,     \
                                                {__VA_ARGS__});                                  \
    }                                                                                            \
  } while (false)

#define ZINQ_TRACE(target, message, ...) \
  ZINQ_EVENT(::zinq::telemetry::LogLevel::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ZINQ_DEBUG(target, message, ...) \
  ZINQ_EVENT(::zinq::telemetry::LogLevel::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ZINQ_INFO(target, message, ...) \
  ZINQ_EVENT(::zinq::telemetry::LogLevel::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ZINQ_WARN(target, message, ...) \
  ZINQ_EVENT(::zinq::telemetry::LogLevel::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ZINQ_ERROR(target, message, ...) \
  ZINQ_EVENT(::zinq::telemetry::LogLevel::Error, target, message __VA_OPT__(, ) __VA_ARGS__)

// A span expression: `auto s = ZINQ_SPAN(LogLevel::Info, "zinq_x", "name", field(...));`.
// Yields an empty span when no layer is interested.
#define ZINQ_SPAN(level, target, name, ...)                                                      \
  ([&]() -> ::zinq::telemetry::Span {                                                            \
    static constinit ::zinq::telemetry::Callsite zinq_span_site_{::zinq::telemetry::Metadata{   \
        name, target, level, __FILE__, __LINE__, true}};                                         \
    if (!zinq_span_site_.enabled()) return {};                                                   \
    using ::zinq::telemetry::field;                                                              \
    using ::zinq::telemetry::debug;                                                              \
    return ::zinq::telemetry::Span::open(zinq_span_site_, {__VA_ARGS__});                        \
  }())

// A span whose name is composed at run time (`"custody." + op`).
#define ZINQ_SPAN_NAMED(level, target, name_expr, ...)                                           \
  ([&]() -> ::zinq::telemetry::Span {                                                            \
    static constinit ::zinq::telemetry::Callsite zinq_span_site_{::zinq::telemetry::Metadata{   \
        "span", target, level, __FILE__, __LINE__, true}};                                       \
    if (!zinq_span_site_.enabled()) return {};                                                   \
    using ::zinq::telemetry::field;                                                              \
    using ::zinq::telemetry::debug;                                                              \
    return ::zinq::telemetry::Span::open(zinq_span_site_, {__VA_ARGS__}, name_expr);            \
  }())
