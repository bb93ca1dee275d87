/*
 * Passes remote log events to reinject_remote_log_event and checks what local layers receive: one
 * event whose message holds the remote spans, message, fields and trace id, in that order.
 * LogCapture supplies the recorded message, target, fields and spans, while ConsoleView also keeps
 * the metadata address and the formatted console line. The tests cover quoting, escaping at every
 * position, long texts, sharing of one metadata object per level and target, the cap on those
 * objects, and filtering. Those objects stay cached between tests, so the test that fills the
 * cache runs in a child process.
 */
#include "zinq/telemetry/remote_log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zinq/telemetry/capture.hpp"
#include "zinq/telemetry/layer.hpp"
#include "zinq/telemetry/line_format.hpp"

namespace zinq::telemetry {
namespace {

using namespace std::string_literals;

// Builds an event with a fixed time and source position. Spans and trace id are absent unless
// given, and the name shows up in the text only when no field is called message.
LogEvent remote(LogLevel level, std::string target, std::vector<LogField> fields,
                std::optional<std::vector<LogSpan>> spans = std::nullopt,
                std::optional<std::string> trace_id = std::nullopt,
                std::string name = "event node/src/query.rs:88") {
  LogEvent e;
  e.timestamp_us = 1'700'000'000'000'000;
  e.event.metadata = LogMetadata{std::move(name), std::move(target), level, "node/src/query.rs", 88,
                                 "node::query"};
  e.event.fields = std::move(fields);
  e.spans = std::move(spans);
  e.trace_id = std::move(trace_id);
  return e;
}

LogField str(std::string key, std::string text) {
  return {std::move(key), LogValue::str(std::move(text))};
}

// Sees what the console would: the event's description and its formatted console line.
class ConsoleView final : public Layer {
 public:
  // The texts are copied so they can be read after the event is over. The metadata is kept as a
  // bare pointer, to be compared by address and read later, so it has to outlive the event.
  struct Seen {
    const Metadata* meta;
    std::string target;
    std::string name;
    LogLevel level;
    std::string message;
    std::size_t fields;
    std::string line;
  };
  // The trace level lets every event in, so a missing one was not lost to this layer's filter.
  ConsoleView() : Layer(Filter::parse("trace")) {}
  void on_event(const Event& e) override {
    // Events can arrive from several threads at once, as in the race part of
    // OneDescriptionPerLevelAndTarget.
    std::lock_guard lock(mu_);
    seen_.push_back({&e.meta, std::string(e.meta.target), std::string(e.meta.name), e.meta.level,
                     std::string(e.message), e.fields.size(), format_console_line(e, false)});
  }
  // Returns a copy made under the lock, so callers can walk it while more events arrive.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

// The order of the members matters: scope is built from view, so view has to come first. On
// destruction scope goes first, while the view is still held here.
struct Viewed {
  std::shared_ptr<ConsoleView> view = std::make_shared<ConsoleView>();
  ScopedLayer scope{view};
};

TEST(RemoteLog, WorkedExampleArrivesAsOneLocalEvent) {
  LogCapture capture;
  // The spans are given innermost first and printed the other way round, so query comes before
  // request{id=42}. The value a b needs quotes because of its space, while 10 and 42 stay bare.
  reinject_remote_log_event(
      remote(LogLevel::Info, "node::query",
             {str("message", "started"), {"rows", LogValue::of_u64(10)}, str("user", "a b")},
             std::vector<LogSpan>{{"request", {str("id", "42")}}, {"query", {}}}, "abc123"));
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, LogLevel::Info);
  EXPECT_EQ(events[0].target, "node::query");
  EXPECT_EQ(events[0].message,
            R"(query request{id=42} started rows=10 user="a b" trace_id=abc123)");
  EXPECT_TRUE(events[0].fields.empty());  // the message is the only field
  EXPECT_TRUE(events[0].spans.empty());   // remote spans live in the text, not as local spans
}

TEST(RemoteLog, ValueTextsAndTheMessageField) {
  struct Case {
    LogValue value;
    std::string text;
  };
  // The plain text of a value carries no quotes of its own, even with a space in it; quoting
  // belongs to the assembled message. The two limits check that neither end of the 64-bit ranges
  // wraps or loses its sign.
  for (const Case& c :
       {Case{LogValue::str("a b"), "a b"}, Case{LogValue::debug("Some(\"x\")"), "Some(\"x\")"},
        Case{LogValue::of_i64(-5), "-5"},
        Case{LogValue::of_i64(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        Case{LogValue::of_u64(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        Case{LogValue::of_bool(true), "true"}, Case{LogValue::of_bool(false), "false"}}) {
    EXPECT_EQ(log_value_text(c.value), c.text);
  }
  // A field called message is used wherever it stands and whatever its type, so the number -7
  // becomes the text.
  EXPECT_EQ(
      remote_event_message(remote(LogLevel::Info, "t",
                                  {{"n", LogValue::of_u64(1)}, {"message", LogValue::of_i64(-7)}})),
      "-7");
  // Keys are matched with their case: Message is an ordinary field, so the event's name stands in.
  EXPECT_EQ(remote_event_message(
                remote(LogLevel::Info, "t", {str("Message", "no")}, {}, {}, "event a.rs:1")),
            "event a.rs:1");
}

TEST(RemoteLog, MessageTextOrderAndQuoting) {
  struct Case {
    const char* what;
    LogEvent event;
    std::string text;
  };
  using Spans = std::vector<LogSpan>;
  // A value is quoted when it holds a space or a double quote, and each double quote inside then
  // gets a backslash. A tab, a backslash or an empty value does not call for quotes. The message
  // itself is exempt: it is the line's free text, not a key with a value.
  const Case cases[] = {
      {"space quotes a value", remote(LogLevel::Info, "t", {str("message", "m"), str("k", "a b")}),
       R"(m k="a b")"},
      {"a double quote is escaped inside quotes",
       remote(LogLevel::Info, "t", {str("message", "m"), str("k", R"(x"y)")}), R"(m k="x\"y")"},
      {"tab and backslash stay bare",
       remote(LogLevel::Info, "t", {str("message", "m"), str("k", "a\tb\\c")}), "m k=a\tb\\c"},
      {"the message is never quoted",
       remote(LogLevel::Info, "t", {str("message", R"("hi" there)")}), R"("hi" there)"},
      {"typed values",
       remote(LogLevel::Info, "t",
              {str("message", "m"),
               {"i", LogValue::of_i64(-5)},
               {"b", LogValue::of_bool(true)},
               {"f", LogValue::of_bool(false)},
               {"d", LogValue::debug("Err(\"no\")")}}),
       R"x(m i=-5 b=true f=false d="Err(\"no\")")x"},
      {"a message field in the middle is not repeated",
       remote(LogLevel::Info, "t",
              {{"a", LogValue::of_u64(1)}, str("message", "m"), {"b", LogValue::of_u64(2)}}),
       "m a=1 b=2"},
      {"without a message field the name stands in",
       remote(LogLevel::Info, "t", {{"a", LogValue::of_u64(1)}}, {}, {}, "event x.rs:9"),
       "event x.rs:9 a=1"},
      {"empty message and value", remote(LogLevel::Info, "t", {str("message", ""), str("k", "")}),
       " k="},
      {"an empty span list and no trace id add nothing",
       remote(LogLevel::Info, "t", {str("message", "m")}, Spans{}), "m"},
      {"the last span comes first; span values quote too",
       remote(LogLevel::Info, "t", {str("message", "m")},
              Spans{{"inner", {str("a", "1"), str("b", "x y")}},
                    {"middle", {}},
                    {"outer", {str("q", R"(")")}}}),
       R"(outer{q="\""} middle inner{a=1, b="x y"} m)"},
      {"the trace id follows the fields",
       remote(LogLevel::Info, "t", {str("k", "v")}, {}, "0af7651916cd43dd8448eb211c80319c", "n"),
       "n k=v trace_id=0af7651916cd43dd8448eb211c80319c"},
  };
  LogCapture capture;
  for (const Case& c : cases) {
    // Clearing first keeps each case to its own single event, so events[0] is the one just sent.
    capture.clear();
    reinject_remote_log_event(c.event);
    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u) << c.what;
    EXPECT_EQ(events[0].message, c.text) << c.what;
  }
}

TEST(RemoteLog, ControlCharactersFromANodeArriveEscaped) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"\x1b[2J\x1b]0;owned\x07", "\\u{1b}[2J\\u{1b}]0;owned\\u{07}"},
      {"ok\n2026-12-20T02:00:00.000000Z  INFO zinq: fake",
       "ok\\n2026-12-20T02:00:00.000000Z  INFO zinq: fake"},
      {"a\rb", "a\\rb"},
      {"a\0b"s, "a\\u{00}b"},
      {"del\x7f", "del\\u{7f}"},
      {"csi\xc2\x9b"
       "31m",
       "csi\\u{9b}31m"},                                 // C1 CSI, U+009B
      {"nel\xc2\x85", "nel\\u{85}"},                     // C1 NEL, U+0085
      {"nbsp\xc2\xa0\xc3\xa9", "nbsp\xc2\xa0\xc3\xa9"},  // printable text beyond ASCII stays
      {"bad\xff\x9b", "bad\\xff\\x9b"},                  // bytes outside UTF-8
      {"cut\xc2", "cut\\xc2"},
      {"tab\tstays", "tab\tstays"},
  };
  LogCapture capture;
  for (const Case& c : cases) {
    capture.clear();
    reinject_remote_log_event(remote(LogLevel::Warn, "node::t", {str("message", c.text)}));
    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, c.shown);
  }
  // Every remote text is treated alike: span names and values, keys, values, the trace id
  // and the target; escaping happens after quoting is decided, inside the quotes.
  capture.clear();
  // The field value is quoted for its space. The span value is a lone escape byte without space or
  // quote, so it stays bare although its shown form is longer.
  reinject_remote_log_event(remote(LogLevel::Warn, "node\x1b[8m",
                                   {str("message", "m"), str("k\n", "a \x1b[1m")},
                                   std::vector<LogSpan>{{"s\x1b", {str("v", "\x1b")}}}, "t\r"));
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "node\\u{1b}[8m");
  // Read from the left: the span with its value, the message, the field with its escaped key, then
  // the trace id, each with its own control byte made visible.
  EXPECT_EQ(events[0].message, R"(s\u{1b}{v=\u{1b}} m k\n="a \u{1b}[1m" trace_id=t\r)");
}

// Texts are looked at several bytes at a time: a byte to escape is found wherever it stands,
// in short texts and long ones, at the start, the end and across any boundary of those looks.
TEST(RemoteLog, EscapesHoldAtEveryPlaceOfAText) {
  // The value form is held apart from the message form because a space or a double quote changes
  // only the former, by adding quotes around it.
  struct Case {
    std::string bytes;
    std::string shown;        // in the message
    std::string shown_value;  // in a field value holding it among plain letters
  };
  const Case cases[] = {
      {"\x1b", "\\u{1b}", "\\u{1b}"},
      {"\n", "\\n", "\\n"},
      {"\x7f", "\\u{7f}", "\\u{7f}"},
      {"\x01", "\\u{01}", "\\u{01}"},
      {"\x1f", "\\u{1f}", "\\u{1f}"},
      {"\xff", "\\xff", "\\xff"},
      {"\xc2\x9b", "\\u{9b}", "\\u{9b}"},
      {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
      {"\t", "\t", "\t"},
      {"\t\x1b", "\t\\u{1b}", "\t\\u{1b}"},  // a tab ends a look at several bytes
      {"\t\"", "\t\"", "\"\t\\\"\""},
      {"\"", "\"", R"("\"")"},
      {" ", " ", R"(" ")"},
      {"~", "~", "~"},
  };
  LogCapture capture;
  for (const Case& c : cases) {
    // Lengths 0 to 40 with every position give 861 placements for each case, so the bytes meet the
    // start, the end and each offset between.
    for (std::size_t length = 0; length <= 40; ++length) {
      for (std::size_t at = 0; at <= length; ++at) {
        const std::string before(at, 'a');
        const std::string after(length - at, 'b');
        const std::string text = before + c.bytes + after;
        capture.clear();
        reinject_remote_log_event(
            remote(LogLevel::Info, "node::t", {str("message", text), str("k", text)}));
        auto events = capture.events();
        ASSERT_EQ(events.size(), 1u);
        // A leading quote in shown_value marks a case whose whole value is quoted, not just the
        // special bytes.
        const bool quoted = c.shown_value.front() == '"';
        // The outer quotes have to move to the ends of the full value. For the double quote case
        // between one a and one b, stripping the quotes from shown_value leaves \" and the value
        // becomes "a\"b".
        const std::string value =
            quoted ? "\"" + before + c.shown_value.substr(1, c.shown_value.size() - 2) + after +
                         "\""
                   : before + c.shown_value + after;
        ASSERT_EQ(events[0].message, before + c.shown + after + " k=" + value)
            << "byte " << c.shown << " at " << at << " of " << length + c.bytes.size();
        // append_terminal_text escapes but never quotes, so its result matches the message form.
        // The leading x shows that it adds to the string and leaves what was there.
        std::string appended = "x";
        append_terminal_text(appended, text);
        ASSERT_EQ(appended, "x" + before + c.shown + after) << c.shown << " at " << at;
      }
    }
  }
}

// Spans and event fields whose texts take only the longest escapes, beside numbers of the
// greatest length.
TEST(RemoteLog, AMessageOfOnlyTheLongestEscapesArrivesWhole) {
  // Both limits print as 20 characters: 19 digits and a sign for the minimum, 20 digits for the
  // maximum.
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  LogCapture capture;
  reinject_remote_log_event(remote(
      LogLevel::Warn, "node::t",
      {str("message", "\x1b\xc2\x9b\xff"),
       {"\x1b", LogValue::of_i64(kMin)},
       {"\xff", LogValue::of_u64(kMax)},
       str("\xc2\x85\x1b", "\x1b\x1b\x1b"),
       str("\x1b\x1b", "\x1b\"\xc2\x80\xff"),
       {"\xc2\x9f", LogValue::of_bool(false)}},
      std::vector<LogSpan>{{"\x1b\x1b",
                            {{"\x1b", LogValue::of_i64(kMin)},
                             str("\xc2\x9f\xff", "\x1b\xff"),
                             {"\xff\xff", LogValue::of_u64(kMax)}}},
                           {"\xff\xc2\x80", {{"\x1b\x1b", LogValue::of_u64(kMax)}}}},
      "\x1b\xff\xc2\x9d\x1b"));
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  // The second span is printed first. Fields within a span are parted by a comma and a space,
  // event fields by a space alone, and only the value with a double quote in it is quoted.
  EXPECT_EQ(events[0].message,
            R"(\xff\u{80}{\u{1b}\u{1b}=18446744073709551615} )"
            R"(\u{1b}\u{1b}{\u{1b}=-9223372036854775808, \u{9f}\xff=\u{1b}\xff, )"
            R"(\xff\xff=18446744073709551615} )"
            R"(\u{1b}\u{9b}\xff \u{1b}=-9223372036854775808 \xff=18446744073709551615 )"
            R"(\u{85}\u{1b}=\u{1b}\u{1b}\u{1b} \u{1b}\u{1b}="\u{1b}\"\u{80}\xff" )"
            R"(\u{9f}=false trace_id=\u{1b}\xff\u{9d}\u{1b})");
}

// Long texts, far past what any message is given room for at once, come out as short ones do:
// all plain, all escapes, plain after an escape, and tabs (which pass, though they end a look
// at several bytes) among plain bytes; as the message, as a quoted value and as a key.
TEST(RemoteLog, MegabyteTextsArriveAsShortOnesDo) {
  // One mebibyte; the case of nothing but escape bytes comes out six times as long.
  constexpr std::size_t kLong = std::size_t{1} << 20;
  auto repeat = [](std::string_view unit, std::size_t times) {
    std::string s;
    for (std::size_t i = 0; i < times; ++i) s += unit;
    return s;
  };
  struct Case {
    std::string bytes;
    std::string shown;
  };
  // The divisors are the byte lengths of the repeated units, which keeps each input close to one
  // mebibyte: 2 for the encoded control character, 13 for the unit with a tab and an accented
  // letter, 8 for the one ending in a newline.
  const Case cases[] = {
      {std::string(kLong, 'p'), std::string(kLong, 'p')},
      {std::string(kLong, '\x1b'), repeat("\\u{1b}", kLong)},
      {repeat("\xc2\x85", kLong / 2), repeat("\\u{85}", kLong / 2)},
      {repeat("\xff", kLong), repeat("\\xff", kLong)},
      {"\x1b" + std::string(kLong, 'p'), "\\u{1b}" + std::string(kLong, 'p')},
      {repeat("ab\tcdefghij\xc3\xa9", kLong / 13), repeat("ab\tcdefghij\xc3\xa9", kLong / 13)},
      {repeat("abcdefg\n", kLong / 8), repeat("abcdefg\\n", kLong / 8)},
  };
  LogCapture capture;
  for (const Case& c : cases) {
    capture.clear();
    // The same bytes go in as span name, span value, message, field value and key. The space and
    // double quote added to k force the quoted form, while the span value stays bare.
    reinject_remote_log_event(remote(LogLevel::Info, "node::t",
                                     {str("message", c.bytes), str("k", c.bytes + " \""),
                                      str(c.bytes, "v")},
                                     std::vector<LogSpan>{{c.bytes, {str("s", c.bytes)}}}));
    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    const std::string expected = c.shown + "{s=" + c.shown + "} " + c.shown + " k=\"" + c.shown +
                                 " \\\"\" " + c.shown + "=v";
    // Compared inside EXPECT_TRUE so that a failure prints a 16-character sample and not megabytes
    // of text.
    EXPECT_TRUE(events[0].message == expected) << c.shown.substr(0, 16);
    std::string appended = "x";
    append_terminal_text(appended, c.bytes);
    EXPECT_TRUE(appended == "x" + c.shown) << c.shown.substr(0, 16);
  }
}

// True when `text` is valid UTF-8 without control characters (tab aside).
bool clean_line(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the sequence. A stray continuation byte, or one from 0xf8
    // up, gives 0 and is refused below.
    std::size_t n = c < 0x80             ? 1
                    : (c & 0xe0) == 0xc0 ? 2
                    : (c & 0xf0) == 0xe0 ? 3
                    : (c & 0xf8) == 0xf0 ? 4
                                         : 0;
    if (n == 0 || i + n > text.size()) return false;
    // The shift leaves just the payload bits of the lead byte: 0x1f for two bytes, 0x0f for three,
    // 0x07 for four. For c2 9b this gives 2, and the next byte makes it (2 << 6) | 0x1b = 0x9b.
    std::uint32_t cp = n == 1 ? c : c & (0x7f >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Refuses the low controls except tab, and 0x7f to 0x9f, which takes in DEL and the controls
    // that UTF-8 writes as two bytes.
    if ((cp < 0x20 && cp != '\t') || (cp >= 0x7f && cp < 0xa0)) return false;
    i += n;
  }
  return true;
}

// Whatever bytes a node puts anywhere, the console gets exactly one line free of controls.
TEST(RemoteLog, HostileBytesYieldOneCleanConsoleLine) {
  Viewed v;
  std::size_t lines = 0;
  for (int b = 0; b < 256; ++b) {
    // Holds the raw byte b, which from 0x80 up is not valid UTF-8 here, followed by a well-formed
    // two-byte control character from U+0080 to U+009F. The angle brackets put printable text on
    // both sides.
    const std::string x =
        "<"s + static_cast<char>(b) + "\xc2" + static_cast<char>(0x80 + (b & 0x1f)) + ">";
    reinject_remote_log_event(remote(LogLevel::Error, "node" + x, {str("message", x), str(x, x)},
                                     std::vector<LogSpan>{{x, {str(x, x)}}}, x, x));
    // Without a message field the name becomes the message, so this second event sends the bytes
    // down that path too.
    reinject_remote_log_event(remote(LogLevel::Error, "node", {}, std::nullopt, std::nullopt, x));
    lines += 2;
  }
  auto seen = v.view->seen();
  ASSERT_EQ(seen.size(), lines);
  for (const auto& s : seen) {
    ASSERT_FALSE(s.line.empty());
    ASSERT_EQ(s.line.back(), '\n');
    // Only the final newline is cut off, so a newline anywhere else in the line fails the check.
    EXPECT_TRUE(clean_line(std::string_view(s.line).substr(0, s.line.size() - 1))) << s.line;
  }
}

TEST(RemoteLog, OneDescriptionPerLevelAndTarget) {
  Viewed v;
  reinject_remote_log_event(remote(LogLevel::Info, "node::pairs", {str("message", "one")}));
  reinject_remote_log_event(remote(LogLevel::Warn, "node::pairs", {str("message", "two")}));
  reinject_remote_log_event(remote(LogLevel::Info, "node::pairs", {str("message", "three")}));
  reinject_remote_log_event(remote(LogLevel::Info, "node::other", {str("message", "four")}));
  auto seen = v.view->seen();
  ASSERT_EQ(seen.size(), 4u);
  // Another level or another target means another metadata object, while repeating the pair gives
  // back the same address.
  EXPECT_NE(seen[0].meta, seen[1].meta);
  EXPECT_EQ(seen[0].meta, seen[2].meta);
  EXPECT_NE(seen[0].meta, seen[3].meta);
  EXPECT_EQ(seen[1].level, LogLevel::Warn);
  for (const auto& s : seen) {
    EXPECT_EQ(s.name, "log");
    EXPECT_EQ(s.meta->file, "");
    EXPECT_EQ(s.meta->line, 0u);
    EXPECT_FALSE(s.meta->is_span);
    EXPECT_EQ(s.fields, 0u);
  }
  EXPECT_EQ(seen[3].target, "node::other");

  // Threads meeting the same new pairs at once still end with one description each.
  constexpr int kThreads = 8;
  constexpr int kPairs = 64;
  std::vector<std::thread> threads;
  // All threads walk the same 64 targets in the same order, which makes it likely that several ask
  // for a new pair at the same moment.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int p = 0; p < kPairs; ++p) {
        reinject_remote_log_event(
            remote(LogLevel::Debug, "node::race" + std::to_string(p), {str("message", "r")}));
      }
    });
  }
  for (auto& th : threads) th.join();
  // Gathers the distinct metadata addresses for each target. Two addresses under one target would
  // mean that two threads each ended up with an object of their own.
  std::map<std::string, std::set<const Metadata*>> per_target;
  for (const auto& s : v.view->seen()) {
    if (s.target.starts_with("node::race")) per_target[s.target].insert(s.meta);
  }
  ASSERT_EQ(per_target.size(), std::size_t{kPairs});
  for (const auto& [target, metas] : per_target) EXPECT_EQ(metas.size(), 1u) << target;
}

// A layer that re-emits a node's event while it handles one: the inner text is built (the inner
// event itself is dropped) while the outer event is still being delivered.
class ReemittingLayer final : public Layer {
 public:
  ReemittingLayer() : Layer(Filter::parse("trace")) {}
  void on_event(const Event& e) override {
    // Acting on outer alone also keeps the layer from reacting to the text it sends itself.
    if (e.message != "outer") return;
    reinject_remote_log_event(remote(LogLevel::Info, "node::inner", {str("message", "in")}));
  }
};

TEST(RemoteLog, AReemissionInsideALayerLeavesTheOuterMessageWhole) {
  ScopedLayer reemitting(std::make_shared<ReemittingLayer>());
  Viewed v;  // after the re-emitting layer: it sees the outer event once that layer is done
  for (int round = 0; round < 2; ++round) {
    reinject_remote_log_event(remote(LogLevel::Info, "node::outer", {str("message", "outer")}));
  }
  auto seen = v.view->seen();
  // Two rounds give two events, both outer: an inner event reaching the view would raise the
  // count, and an overwritten text would show in the message.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.message, "outer");
    EXPECT_EQ(s.target, "node::outer");
  }
}

// Fills the cache past its cap; run in a fresh child process, so the cache starts empty and
// the rest of the suite keeps one with room. Returns what went wrong, empty when nothing did.
std::string fill_past_the_cap() {
  Viewed v;
  constexpr std::size_t kTargets = 10'000;
  std::string failures;
  // Collects failures as text, because the caller runs this in a child process and reports through
  // stderr and the exit code.
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) failures += what + "\n";
  };
  for (std::size_t i = 0; i < kTargets; ++i) {
    reinject_remote_log_event(
        remote(LogLevel::Info, "node::t" + std::to_string(i), {str("message", std::to_string(i))}));
  }
  auto seen = v.view->seen();
  // The loop below indexes seen by target number, so a wrong count has to end the function first.
  if (seen.size() != kTargets)
    return "events seen: " + std::to_string(seen.size());  // none dropped
  std::set<const Metadata*> own;
  std::set<const Metadata*> shared;
  // Starting at kTargets means that no shared description has been met yet.
  std::size_t first_shared = kTargets;
  for (std::size_t i = 0; i < kTargets; ++i) {
    const auto& s = seen[i];
    check(s.message == std::to_string(i) && s.level == LogLevel::Info,
          "event " + std::to_string(i));
    if (s.target == "node::t" + std::to_string(i)) {
      // Once one target has fallen back to the shared description, no later new target may get its
      // own.
      check(first_shared == kTargets, "own description after the cap: " + std::to_string(i));
      own.insert(s.meta);
    } else {
      // Past the cap the event still arrives with its message and level, but under the common
      // target kRemoteTarget.
      check(s.target == kRemoteTarget, "target " + s.target);
      first_shared = std::min(first_shared, i);
      shared.insert(s.meta);
    }
  }
  // Counting addresses shows that the descriptions are distinct as well as present. Together with
  // the next check, targets 0 to cap - 1 have their own and the one at index cap is the first to
  // share.
  check(own.size() == kRemoteDescriptionCap, "own descriptions: " + std::to_string(own.size()));
  check(first_shared == kRemoteDescriptionCap, "first shared: " + std::to_string(first_shared));
  check(shared.size() == 1, "shared descriptions: " + std::to_string(shared.size()));

  // Known pairs keep their descriptions; a new pair past the cap keeps its level.
  reinject_remote_log_event(remote(LogLevel::Info, "node::t0", {str("message", "again")}));
  // This is the first Error event in this process, so the fallback cannot simply reuse the shared
  // Info description: the level has to survive.
  reinject_remote_log_event(remote(LogLevel::Error, "node::late", {str("message", "late")}));
  seen = v.view->seen();
  // The checks below read the last two entries, so both must be there.
  if (seen.size() != kTargets + 2) return failures + "late events missing";
  check(seen[kTargets].meta == seen[0].meta && seen[kTargets].target == "node::t0",
        "node::t0 again");
  check(seen[kTargets + 1].target == kRemoteTarget && seen[kTargets + 1].level == LogLevel::Error &&
            seen[kTargets + 1].message == "late",
        "late pair: " + seen[kTargets + 1].target);
  return failures;
}

TEST(RemoteLog, TenThousandTargetsStayWithinTheCap) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: an empty cache
  // The child prints what failed and turns it into its exit code. std::_Exit leaves without
  // running static destructors or exit handlers.
  EXPECT_EXIT(
      {
        const std::string failures = fill_past_the_cap();
        std::fputs(failures.c_str(), stderr);
        std::_Exit(failures.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RemoteLog, FiltersApplyToTheRemoteLevelAndTarget) {
  // The first event is under warn, and the second is an error whose target is switched off, so
  // only the third gets through. The filter sees the node's own level and target, not those of the
  // local call.
  LogCapture capture("warn,node::chatty=off");
  reinject_remote_log_event(remote(LogLevel::Info, "node::quiet", {str("message", "below warn")}));
  reinject_remote_log_event(
      remote(LogLevel::Error, "node::chatty", {str("message", "target off")}));
  reinject_remote_log_event(remote(LogLevel::Error, "node::quiet", {str("message", "shown")}));
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "shown");
}

}  // namespace
}  // namespace zinq::telemetry
