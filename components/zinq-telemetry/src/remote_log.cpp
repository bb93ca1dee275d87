// Remote events become local ones through descriptions made at run time: a description owns
// its target text and carries the call site (with its cached interest) that the layers see.
#include "zinq/telemetry/remote_log.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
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

// Escaped text is written into room sized beforehand for the worst case, so a message costs one
// capacity check in all instead of one for every text, and no call for every run of plain bytes.
// A message whose room would pass kLargestKeptMessage grows its text instead.
constexpr std::size_t kEscapedPerByte = 6;
// "-9223372036854775808" and "18446744073709551615"; "false" is shorter.
constexpr std::size_t kNumberRoom = 20;
static_assert(kNumberRoom >= 1 + std::numeric_limits<std::int64_t>::digits10 + 1);
static_assert(kNumberRoom >= std::numeric_limits<std::uint64_t>::digits10 + 1);
// The most room a message is written into, and the most capacity a thread's buffer keeps.
constexpr std::size_t kLargestKeptMessage = 64 * 1024;

std::size_t text_room(std::string_view text) { return text.size() * kEscapedPerByte; }

// Copies `text`; runs of up to 32 bytes, the usual ones, with two loads and two stores that may
// overlap instead of a call (a length known when compiling leaves just its own case).
[[gnu::always_inline]] inline char* put(char* out, std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  if (n > 32) {
    std::memcpy(out, p, n);
  } else if (n >= 16) {
    std::memcpy(out, p, 16);
    std::memcpy(out + n - 16, p + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(out, p, 8);
    std::memcpy(out + n - 8, p + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(out, p, 4);
    std::memcpy(out + n - 4, p + n - 4, 4);
  } else if (n > 0) {
    out[0] = p[0];
    out[n / 2] = p[n / 2];
    out[n - 1] = p[n - 1];
  }
  return out + n;
}

constexpr std::string_view kCodeLead = "\\u{";
constexpr std::string_view kCodeTail = "}";
constexpr std::string_view kByteLead = "\\x";
// The longest escape stands for a single byte: "\u{1b}" (a C1 code takes two bytes for as much,
// a byte outside UTF-8 becomes "\xff", a UTF-8 sequence passes as it is).
static_assert(kCodeLead.size() + 2 + kCodeTail.size() <= kEscapedPerByte);
static_assert(kByteLead.size() + 2 <= kEscapedPerByte);

char* put_hex_escape(char* out, std::string_view lead, unsigned char c, std::string_view tail) {
  out = put(out, lead);
  *out++ = kRemoteHex[c >> 4];
  *out++ = kRemoteHex[c & 0xf];
  return put(out, tail);
}

// Eight bytes at a time: whether all of them are printable ASCII (and no quote when quoting).
// A tab fails the test, though it passes unchanged: the byte loop then takes it.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
constexpr std::uint64_t has_zero_byte(std::uint64_t w) { return (w - kOnes) & ~w & kHighBits; }
constexpr bool plain_word(std::uint64_t w, bool quote_marks) {
  // With no high bit set anywhere, the subtraction borrows exactly at bytes below 0x20.
  std::uint64_t bad = (w & kHighBits) | ((w - 0x20 * kOnes) & ~w & kHighBits) |
                      has_zero_byte(w ^ (0x7f * kOnes));
  if (quote_marks) bad |= has_zero_byte(w ^ ('"' * kOnes));
  return bad == 0;
}
std::uint64_t load_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
// Four bytes as a word, the other four a plain letter.
std::uint64_t load_half(const char* p) {
  std::uint32_t h;
  std::memcpy(&h, p, sizeof h);
  return h | (0x61616161ULL << 32);
}

// Copies a text of at most 16 bytes when all of it passes unchanged, with two loads and two
// stores that may overlap: the texts of an event are mostly this short, and a loop per byte
// costs them more than all the rest of their message.
[[gnu::always_inline]] inline bool put_short_plain(char* out, std::string_view text,
                                                   bool quote_marks) {
  const char* p = text.data();
  const std::size_t n = text.size();
  if (n >= 8) {
    const std::uint64_t a = load_word(p);
    const std::uint64_t b = load_word(p + n - 8);
    if (!plain_word(a, quote_marks) || !plain_word(b, quote_marks)) return false;
    std::memcpy(out, &a, 8);
    std::memcpy(out + n - 8, &b, 8);
  } else if (n >= 4) {
    const std::uint64_t a = load_half(p);
    const std::uint64_t b = load_half(p + n - 4);
    if (!plain_word(a, quote_marks) || !plain_word(b, quote_marks)) return false;
    std::memcpy(out, p, 4);
    std::memcpy(out + n - 4, p + n - 4, 4);
  } else if (n > 0) {
    const auto& plain = quote_marks ? kPlainQuoted : kPlainBare;
    const char first = p[0], middle = p[n / 2], last = p[n - 1];
    if (!plain[static_cast<unsigned char>(first)] || !plain[static_cast<unsigned char>(middle)] ||
        !plain[static_cast<unsigned char>(last)]) {
      return false;
    }
    out[0] = first;
    out[n / 2] = middle;
    out[n - 1] = last;
  }
  return true;
}

// How many bytes at the start of `text` pass unchanged. Only the word that failed the test is
// looked at byte by byte: past a tab in it, the words take over again.
std::size_t plain_prefix(std::string_view text, bool quote_marks) {
  const auto& plain = quote_marks ? kPlainQuoted : kPlainBare;
  const char* const p = text.data();
  const std::size_t size = text.size();
  std::size_t n = 0;
  for (;;) {
    while (size - n >= 8 && plain_word(load_word(p + n), quote_marks)) n += 8;
    const std::size_t stop = std::min(size, n + 8);
    while (n != stop && p[n] != '\t' && plain[static_cast<unsigned char>(p[n])]) ++n;
    if (n == size) return n;
    if (p[n] == '\t') {
      ++n;
    } else if (n != stop) {
      return n;  // a byte to escape
    }
  }
}

// Writes the escape of what `text` starts with (a byte that does not pass unchanged, or a UTF-8
// sequence) and takes it off `text`. Writes at most kEscapedPerByte bytes.
char* put_escape(char* out, std::string_view& text) {
  const auto c = static_cast<unsigned char>(text.front());
  std::size_t used = 1;
  if (c == '"') {
    out = put(out, "\\\"");
  } else if (c < 0x80) {  // the rest of C0, ESC among them, and DEL
    if (c == '\n') {
      out = put(out, "\\n");
    } else if (c == '\r') {
      out = put(out, "\\r");
    } else {
      out = put_hex_escape(out, kCodeLead, c, kCodeTail);
    }
  } else if (const std::size_t n = detail::utf8_sequence(text); n == 0) {
    out = put_hex_escape(out, kByteLead, c, "");  // not UTF-8: never passed raw to a terminal
  } else if (c == 0xc2 && static_cast<unsigned char>(text[1]) < 0xa0) {  // C1: U+0080..U+009F
    out = put_hex_escape(out, kCodeLead, static_cast<unsigned char>(text[1]), kCodeTail);
    used = 2;
  } else {
    // A UTF-8 sequence is at most four bytes; said here so that the compiler, which cannot see
    // it, does not take the longer copies of `put` for reachable ones.
    if (n > 4) __builtin_unreachable();
    out = put(out, text.substr(0, n));
    used = n;
  }
  text.remove_prefix(used);
  return out;
}

// put_remote_text past the short plain texts.
char* put_escaped_text(char* out, std::string_view text, bool quote_marks) {
  for (;;) {
    const std::size_t plain = plain_prefix(text, quote_marks);
    out = put(out, text.substr(0, plain));
    text.remove_prefix(plain);
    if (text.empty()) return out;
    out = put_escape(out, text);
  }
}

// Writes `text` with every control character escaped; with `quote_marks`, a double quote
// becomes backslash-quote as well. Tab, backslash and everything printable pass unchanged.
// Needs text_room(text) bytes at `out`; returns the end of what it wrote.
[[gnu::always_inline]] inline char* put_remote_text(char* out, std::string_view text,
                                                   bool quote_marks) {
  constexpr std::size_t kShort = 16;
  if (text.size() <= kShort && put_short_plain(out, text, quote_marks)) return out + text.size();
  return put_escaped_text(out, text, quote_marks);
}

// put_remote_text that grows `out` as it writes. The worst-case room is taken only for what
// follows the plain start, and only while it is small: past that the text grows by each escape,
// so that a long text asks for room near its own length and not six times it.
void append_remote_text(std::string& out, std::string_view text, bool quote_marks) {
  const std::size_t plain = plain_prefix(text, quote_marks);
  out.append(text.data(), plain);
  text.remove_prefix(plain);
  if (text.empty()) return;
  if (text_room(text) <= kLargestKeptMessage) {
    const std::size_t start = out.size();
    out.resize_and_overwrite(start + text_room(text), [&](char* buf, std::size_t) {
      return static_cast<std::size_t>(put_escaped_text(buf + start, text, quote_marks) - buf);
    });
    return;
  }
  while (!text.empty()) {
    std::array<char, kEscapedPerByte> step;
    out.append(step.data(), static_cast<std::size_t>(put_escape(step.data(), text) -
                                                     step.data()));
    const std::size_t more = plain_prefix(text, quote_marks);
    out.append(text.data(), more);
    text.remove_prefix(more);
  }
}

// The message is written through one of two writers: into room sized once for the worst case,
// or, for a message whose worst case is too large to ask for, into a string that grows.
// The room writer's steps are forced inline: as calls, its pointer would go through memory.
struct RoomWriter {
  char* out;
  [[gnu::always_inline]] void byte(char c) { *out++ = c; }
  [[gnu::always_inline]] void bytes(std::string_view s) { out = put(out, s); }
  [[gnu::always_inline]] void text(std::string_view s, bool quote_marks) {
    out = put_remote_text(out, s, quote_marks);
  }
};
struct GrowingWriter {
  std::string* out;
  void byte(char c) { out->push_back(c); }
  void bytes(std::string_view s) { out->append(s); }
  void text(std::string_view s, bool quote_marks) { append_remote_text(*out, s, quote_marks); }
};

// A span-field or event-field value: between double quotes when it holds a space or a quote.
template <class Writer>
[[gnu::always_inline]] inline Writer put_quoted_value(Writer w, std::string_view text) {
  const bool quoted = std::any_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '"';
  });
  if (quoted) w.byte('"');
  w.text(text, quoted);
  if (quoted) w.byte('"');
  return w;
}

std::size_t value_room(const LogValue& value) {
  switch (value.kind) {
    case LogValue::Kind::Str:
    case LogValue::Kind::Debug:
      return text_room(value.text) + 2;  // and the quotes
    case LogValue::Kind::I64:
    case LogValue::Kind::U64:
    case LogValue::Kind::Bool:
      return kNumberRoom;
  }
  return kNumberRoom;
}

using NumberBuffer = std::array<char, 24>;
static_assert(sizeof(NumberBuffer) >= kNumberRoom);

// The text form of `value`, numbers written into `buf`.
[[gnu::always_inline]] inline std::string_view remote_value_view(const LogValue& value,
                                                                 NumberBuffer& buf) {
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

// Needs value_room(value) bytes at a RoomWriter.
template <class Writer>
[[gnu::always_inline]] inline Writer put_field_value(Writer w, const LogValue& value) {
  if (value.kind == LogValue::Kind::Str || value.kind == LogValue::Kind::Debug) {
    return put_quoted_value(w, value.text);
  }
  NumberBuffer buf;
  const std::string_view text = remote_value_view(value, buf);
  // Told the bound, the compiler sees that the copy stays within `buf` (and drops its long case).
  if (text.size() > kNumberRoom) __builtin_unreachable();
  w.bytes(text);  // digits, a sign, "true" or "false": nothing to quote or escape
  return w;
}

constexpr std::string_view kMessageKey = "message";

const LogField* remote_message_field(const LogEvent& event) {
  for (const LogField& f : event.event.fields) {
    // A comparison of fixed length, which needs no call.
    if (f.key.size() == kMessageKey.size() &&
        std::memcmp(f.key.data(), kMessageKey.data(), kMessageKey.size()) == 0) {
      return &f;
    }
  }
  return nullptr;
}

// The separators are at most two bytes.
std::size_t fields_room(const std::vector<LogField>& fields) {
  std::size_t room = 0;
  for (const LogField& f : fields) room += 2 + text_room(f.key) + 1 + value_room(f.value);
  return room;
}

// Span fields open with '{' and are separated by ", ", event fields are each led by a space.
enum class FieldList : bool { Span, Event };

template <class Writer>
Writer put_remote_fields(Writer w, const std::vector<LogField>& fields, FieldList list,
                         const LogField* skip) {
  bool first = true;
  for (const LogField& f : fields) {
    if (&f == skip) continue;
    if (list == FieldList::Event) {
      w.byte(' ');
    } else if (first) {
      w.byte('{');
    } else {
      w.bytes(", ");
    }
    first = false;
    w.text(f.key, false);
    w.byte('=');
    w = put_field_value(w, f.value);
  }
  return w;
}

constexpr std::string_view kTraceIdLead = " trace_id=";

// Room for the message text of `event`: an upper bound, not its length.
std::size_t message_room(const LogEvent& event, const LogField* message) {
  std::size_t room = 0;
  if (event.spans) {
    for (const LogSpan& span : *event.spans) {
      room += text_room(span.name) + fields_room(span.fields) + 2;  // '}' and ' '
    }
  }
  room += message != nullptr ? value_room(message->value) : text_room(event.event.metadata.name);
  room += fields_room(event.event.fields);
  if (event.trace_id) room += kTraceIdLead.size() + text_room(*event.trace_id);
  return room;
}

// Writes the message text of `event`; a RoomWriter needs message_room bytes.
template <class Writer>
Writer put_remote_message(Writer w, const LogEvent& event, const LogField* message) {
  if (event.spans) {
    // The list runs from the innermost span outwards; the text reads from the outside in.
    for (auto it = event.spans->rbegin(); it != event.spans->rend(); ++it) {
      w.text(it->name, false);
      if (!it->fields.empty()) {
        w = put_remote_fields(w, it->fields, FieldList::Span, nullptr);
        w.byte('}');
      }
      w.byte(' ');
    }
  }
  if (message != nullptr) {
    NumberBuffer buf;
    w.text(remote_value_view(message->value, buf), false);
  } else {
    w.text(event.event.metadata.name, false);
  }
  w = put_remote_fields(w, event.event.fields, FieldList::Event, message);
  if (event.trace_id) {
    w.bytes(kTraceIdLead);
    w.text(*event.trace_id, false);
  }
  return w;
}

// Replaces `out` with the message text of `event`. A message too long for its worst case to be
// asked for (a text of some kilobytes on its own) grows its string instead: the room would be
// six times its texts, freed again after the event.
void build_remote_message(std::string& out, const LogEvent& event) {
  const LogField* message = remote_message_field(event);
  const std::size_t room = message_room(event, message);
  if (room > kLargestKeptMessage) {
    out.clear();
    put_remote_message(GrowingWriter{&out}, event, message);
    return;
  }
  out.resize_and_overwrite(room, [&](char* buf, std::size_t) {
    return static_cast<std::size_t>(put_remote_message(RoomWriter{buf}, event, message).out - buf);
  });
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
// A buffer that one long message grew beyond kLargestKeptMessage is let go instead of kept.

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
  build_remote_message(text, event);
  detail::dispatch_event(d.site, nullptr, text, {});
}

}  // namespace

void append_terminal_text(std::string& out, std::string_view text) {
  append_remote_text(out, text, false);
}

std::string log_value_text(const LogValue& value) {
  NumberBuffer buf{};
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
