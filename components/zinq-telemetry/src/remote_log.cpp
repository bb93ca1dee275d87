// Remote events become local ones through descriptions made at run time: a description owns
// its target text and carries the call site (with its cached interest) that the layers see.
#include "zinq/telemetry/remote_log.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "utf8.hpp"
#include "zinq/telemetry/log.hpp"

namespace zinq::telemetry {
namespace {

constexpr char kRemoteHex[] = "0123456789abcdef";

// Bytes that pass unchanged without a look: printable ASCII and tab; the double quote only
// where it needs no escape.
constexpr std::array<bool, 256> plain_bytes(bool quote_is_plain) {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7f; ++c) t[static_cast<std::size_t>(c)] = true;
  t['\t'] = true;
  t['"'] = quote_is_plain;
  return t;
}
constexpr auto kPlainBare = plain_bytes(true);
constexpr auto kPlainQuoted = plain_bytes(false);

void append_hex_escape(std::string& out, std::string_view lead, unsigned char c,
                       std::string_view tail) {
  out += lead;
  out += kRemoteHex[c >> 4];
  out += kRemoteHex[c & 0xf];
  out += tail;
}

// Appends `text` with every control character escaped; with `quote_marks`, a double quote
// becomes backslash-quote as well. Tab, backslash and everything printable pass unchanged.
void append_remote_text(std::string& out, std::string_view text, bool quote_marks) {
  const auto& plain = quote_marks ? kPlainQuoted : kPlainBare;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    const char* run = p;
    while (p != end && plain[static_cast<unsigned char>(*p)]) ++p;
    out.append(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      out += "\\\"";
      ++p;
    } else if (c < 0x80) {  // the rest of C0, ESC among them, and DEL
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else {
        append_hex_escape(out, "\\u{", c, "}");
      }
      ++p;
    } else if (const std::size_t n = detail::utf8_sequence({p, static_cast<std::size_t>(end - p)});
               n == 0) {
      append_hex_escape(out, "\\x", c, "");  // not UTF-8: never passed raw to a terminal
      ++p;
    } else if (c == 0xc2 && static_cast<unsigned char>(p[1]) < 0xa0) {  // C1: U+0080..U+009F
      append_hex_escape(out, "\\u{", static_cast<unsigned char>(p[1]), "}");
      p += 2;
    } else {
      out.append(p, n);
      p += n;
    }
  }
}

// A span-field or event-field value: between double quotes when it holds a space or a quote.
void append_quoted_value(std::string& out, std::string_view text) {
  // One look at each byte: find_first_of searches the set of two for every byte of the text.
  const bool quoted = std::any_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '"';
  });
  if (quoted) out += '"';
  append_remote_text(out, text, quoted);
  if (quoted) out += '"';
}

// The text form of `value`, numbers written into `buf`.
std::string_view remote_value_view(const LogValue& value, std::array<char, 24>& buf) {
  switch (value.kind) {
    case LogValue::Kind::Str:
    case LogValue::Kind::Debug:
      return value.text;
    case LogValue::Kind::I64: {
      auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value.i64);
      return {buf.data(), static_cast<std::size_t>(r.ptr - buf.data())};
    }
    case LogValue::Kind::U64: {
      auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value.u64);
      return {buf.data(), static_cast<std::size_t>(r.ptr - buf.data())};
    }
    case LogValue::Kind::Bool:
      return value.b ? "true" : "false";
  }
  return {};
}

const LogField* remote_message_field(const LogEvent& event) {
  for (const LogField& f : event.event.fields) {
    if (f.key == "message") return &f;
  }
  return nullptr;
}

void append_remote_fields(std::string& out, const std::vector<LogField>& fields,
                          std::string_view lead, std::string_view separator, const LogField* skip) {
  std::array<char, 24> buf{};
  bool first = true;
  for (const LogField& f : fields) {
    if (&f == skip) continue;
    out += first ? lead : separator;
    first = false;
    append_remote_text(out, f.key, false);
    out += '=';
    const std::string_view value = remote_value_view(f.value, buf);
    if (f.value.kind == LogValue::Kind::Str || f.value.kind == LogValue::Kind::Debug) {
      append_quoted_value(out, value);
    } else {
      out += value;  // digits, a sign, "true" or "false": nothing to quote or escape
    }
  }
}

// Appends the message text of `event` to `out`.
void append_remote_message(std::string& out, const LogEvent& event) {
  if (event.spans) {
    // The list runs from the innermost span outwards; the text reads from the outside in.
    for (auto it = event.spans->rbegin(); it != event.spans->rend(); ++it) {
      append_remote_text(out, it->name, false);
      if (!it->fields.empty()) {
        append_remote_fields(out, it->fields, "{", ", ", nullptr);
        out += '}';
      }
      out += ' ';
    }
  }
  const LogField* message = remote_message_field(event);
  if (message != nullptr) {
    std::array<char, 24> buf{};
    append_remote_text(out, remote_value_view(message->value, buf), false);
  } else {
    append_remote_text(out, event.event.metadata.name, false);
  }
  append_remote_fields(out, event.event.fields, " ", " ", message);
  if (event.trace_id) {
    out += " trace_id=";
    append_remote_text(out, *event.trace_id, false);
  }
}

// What the layers see of a remote event: the name "log", the (shown) target, the level and no
// file or line. Built once per pair, never moved and never freed.
struct RemoteDescription {
  RemoteDescription(LogLevel level, std::string_view target)
      : level(level),
        remote_target(target),
        shown_target([&] {
          std::string s;
          append_remote_text(s, target, false);
          return s;
        }()),
        site(Metadata{"log", shown_target, level, {}, 0, false}) {}
  RemoteDescription(const RemoteDescription&) = delete;
  RemoteDescription& operator=(const RemoteDescription&) = delete;

  const LogLevel level;             // the cache key's level
  const std::string remote_target;  // the cache key's text
  const std::string shown_target;
  const Callsite site;
};

struct PairKey {
  LogLevel level;
  std::string_view target;  // the remote_target of the description it maps to
  friend bool operator==(const PairKey&, const PairKey&) = default;
};

struct PairHash {
  std::size_t operator()(const PairKey& k) const noexcept {
    return std::hash<std::string_view>{}(k.target) ^
           (static_cast<std::size_t>(k.level) * 0x9e3779b97f4a7c15ULL);
  }
};

class DescriptionCache {
 public:
  // A pair is met once per process and its description is small, so building it under the
  // lock costs little and leaves every pair exactly one description.
  // `own` tells whether the description is the pair's own (not the shared one past the cap).
  const RemoteDescription& find_or_make(LogLevel level, std::string_view target,
                                        bool& own) noexcept {
    const std::lock_guard lock(mu_);
    own = true;
    if (auto it = map_.find(PairKey{level, target}); it != map_.end()) return *it->second;
    if (map_.size() >= kRemoteDescriptionCap) {
      own = false;
      return overflow(level);
    }
    auto fresh = std::make_unique<const RemoteDescription>(level, target);
    map_.emplace(PairKey{level, fresh->remote_target}, fresh.get());
    return *fresh.release();
  }

 private:
  static const RemoteDescription& overflow(LogLevel level) noexcept {
    static const auto* shared =
        new std::array<RemoteDescription, 5>{RemoteDescription{LogLevel::Trace, kRemoteTarget},
                                             RemoteDescription{LogLevel::Debug, kRemoteTarget},
                                             RemoteDescription{LogLevel::Info, kRemoteTarget},
                                             RemoteDescription{LogLevel::Warn, kRemoteTarget},
                                             RemoteDescription{LogLevel::Error, kRemoteTarget}};
    return (*shared)[std::min<std::size_t>(static_cast<std::size_t>(level), 4)];
  }

  std::mutex mu_;
  std::unordered_map<PairKey, const RemoteDescription*, PairHash> map_;  // guarded by mu_
};

DescriptionCache& cache() {
  static auto* c = new DescriptionCache();  // outlives static destructors that may still log
  return *c;
}

// A node's events come in runs of one pair, so each thread remembers the pair's own description
// that it took last and skips the lock and the hash for the next event of that pair. Only a
// pair's own description is remembered: the shared one past the cap answers for many pairs.
// Descriptions are never freed, so the pointer stays good.
thread_local const RemoteDescription* tl_last_description = nullptr;

const RemoteDescription& description_for(LogLevel level, std::string_view target) noexcept {
  const RemoteDescription* last = tl_last_description;
  if (last != nullptr && last->level == level && last->remote_target == target) return *last;
  bool own = false;
  const RemoteDescription& d = cache().find_or_make(level, target, own);
  if (own) tl_last_description = &d;
  return d;
}

// The text each re-emission builds its message in, kept per thread so that its capacity serves
// the next event and a steady stream allocates nothing. A layer may re-emit while it handles a
// re-emitted event (its event is then dropped, but its text is built first): that inner call
// must not write over the text the outer event still shows, so it builds its own.
struct MessageBuffer {
  MessageBuffer();
  ~MessageBuffer();
  MessageBuffer(const MessageBuffer&) = delete;
  MessageBuffer& operator=(const MessageBuffer&) = delete;
  std::string text;
  bool in_use = false;
};
// Text that starts larger than most messages, so the first event of a thread allocates once.
constexpr std::size_t kMessageReserve = 256;
// A buffer that one long message grew beyond this is let go instead of kept for the thread.
constexpr std::size_t kLargestKeptMessage = 64 * 1024;

// Trivially destructible, so still readable once the thread's buffer is gone (a static
// destructor of the main thread may still log): the re-emission then builds its own text.
enum class BufferState : unsigned char { Unmade, Alive, Gone };
thread_local BufferState tl_buffer_state = BufferState::Unmade;
thread_local MessageBuffer tl_buffer;
MessageBuffer::MessageBuffer() {
  text.reserve(kMessageReserve);
  tl_buffer_state = BufferState::Alive;
}
MessageBuffer::~MessageBuffer() { tl_buffer_state = BufferState::Gone; }

void emit(const RemoteDescription& d, const LogEvent& event, std::string& text) {
  text.clear();
  append_remote_message(text, event);
  detail::dispatch_event(d.site, nullptr, text, {});
}

}  // namespace

void append_terminal_text(std::string& out, std::string_view text) {
  append_remote_text(out, text, false);
}

std::string log_value_text(const LogValue& value) {
  std::array<char, 24> buf{};
  return std::string(remote_value_view(value, buf));
}

std::string remote_event_message(const LogEvent& event) {
  if (const LogField* f = remote_message_field(event)) return log_value_text(f->value);
  return event.event.metadata.name;
}

void reinject_remote_log_event(const LogEvent& event) noexcept {
  const LogMetadata& meta = event.event.metadata;
  const RemoteDescription& d = description_for(meta.level, meta.target);
  if (!d.site.enabled()) return;
  if (tl_buffer_state != BufferState::Gone) {
    MessageBuffer& buffer = tl_buffer;
    if (!buffer.in_use) {
      buffer.in_use = true;
      emit(d, event, buffer.text);
      if (buffer.text.capacity() > kLargestKeptMessage) {
        std::string fresh;
        fresh.reserve(kMessageReserve);
        buffer.text.swap(fresh);
      }
      buffer.in_use = false;
      return;
    }
  }
  std::string text;
  emit(d, event, text);
}

}  // namespace zinq::telemetry
