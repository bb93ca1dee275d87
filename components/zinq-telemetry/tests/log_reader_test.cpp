/*
 * Checks that JSON log lines turn back into events: first the date arithmetic, then single lines,
 * then whole directories of log files. Single lines go through parse_log_line, whose answer is
 * compared with parse_log_line_general, while detail::read_own_log_line shows whether the one-pass
 * reader could answer by itself. The file tests write lines into a TempDir, set modification times
 * where file order matters, and read them back at once with read_log_files or step by step with
 * LogFileLines. Expected times are microseconds since 1970 in UTC.
 */
#include "zinq/telemetry/log_reader.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <limits>

#include "log_line.hpp"
#include "test_dir.hpp"
#include "zinq/telemetry/line_format.hpp"

namespace zinq::telemetry {
namespace {

using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// The C library's own calendar is the reference, so an error in the leap year rule shows up as a
// difference of whole days. The years cover both sides of that rule: 2000 and 2400 are leap years,
// 2100 is not.
TEST(DaysFromCivil, AgreesWithTimegm) {
  for (int y : {1970, 1999, 2000, 2024, 2026, 2100, 2400}) {
    for (int m = 1; m <= 12; ++m) {
      // Day 28 is the highest day that exists in every month, so timegm never has to carry a date
      // into the next month and both sides speak of the same day.
      for (int d : {1, 15, 28}) {
        // Zeroed for each date: timegm also reads the hour, minute and second, which must be 0 for
        // the result to equal a whole number of days times 86400.
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = m - 1;
        tm.tm_mday = d;
        EXPECT_EQ(days_from_civil(y, m, d) * 86400, static_cast<std::int64_t>(timegm(&tm)))
            << y << "-" << m << "-" << d;
      }
    }
  }
}

TEST(ParseLogLine, TimestampsLevelsAndSkippedLines) {
  struct Case {
    const char* line;
    std::optional<std::int64_t> micros;  // nullopt: the line is skipped
  };
  const std::int64_t base = 1'797'422'370'000'000;  // 2026-12-16T11:59:30Z
  for (const Case& c : {
           Case{R"({"timestamp":"2026-12-16T11:59:30Z","level":"INFO","target":"t"})", base},
           Case{R"({"timestamp":"2026-12-16T11:59:30.5Z","level":"INFO","target":"t"})", base + 500'000},
           Case{R"({"timestamp":"2026-12-16T11:59:30.1234567Z","level":"INFO","target":"t"})", base + 123'456},
           Case{R"({"timestamp":"2026-12-16T11:59:30.123456ZZ","level":"INFO","target":"t"})", base + 123'456},
           Case{R"({"timestamp":"2026-12-16T11:59:30+01:00","level":"INFO","target":"t"})", std::nullopt},
           Case{R"({"timestamp":"2026-12-16 11:59:30Z","level":"INFO","target":"t"})", std::nullopt},
           Case{R"({"timestamp":"2026-12-16T11:59:30.\u00e9Z","level":"INFO","target":"t"})", std::nullopt},
           Case{R"({"timestamp":"2026-12-16T11:59:30Z","level":"info","target":"t"})", std::nullopt},
           Case{R"({"timestamp":"2026-12-16T11:59:30Z","level":"INFO","target":5})", std::nullopt},
           Case{R"({})", std::nullopt},
           Case{"not json", std::nullopt},
           Case{"   ", std::nullopt},
       }) {
    auto e = parse_log_line(c.line);
    // Comparing optionals covers both outcomes in one check: a skipped line must meet nullopt, and
    // a parsed line must meet its exact time.
    EXPECT_EQ(e ? std::optional(e->timestamp_us) : std::nullopt, c.micros) << c.line;
  }
}

// Every piece of a timestamp may carry 18 digits. The sum must be computed without overflow:
// a time outside the 64-bit microsecond range skips the line, the edges of that range parse
// (the expected times are Python's integer arithmetic on the same date).
TEST(ParseLogLine, TimestampsAtAndBeyondTheSixtyFourBitRange) {
  struct Case {
    const char* timestamp;
    std::optional<std::int64_t> micros;
  };
  // The first case reaches this value exactly: 106751991 days are 9223372022400 seconds, 04:00:54
  // adds 14454 to make 9223372036854, and the fraction supplies the last 775807 microseconds. One
  // microsecond more no longer fits.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The fraction is added even when the seconds are negative. So -9223372036855 seconds with
  // .224192 is -9223372036855000000 + 224192 = -9223372036854775808, the lowest value that fits,
  // and the smaller fraction .224191 falls one below it. The 18-digit cases put the oversized
  // number into the year, month, day, hour, minute and second in turn, so that no single piece
  // escapes the range check.
  for (const Case& c : {
           Case{"294247-01-10T04:00:54.775807Z", kMax},
           Case{"294247-01-10T04:00:54.775808Z", std::nullopt},
           Case{"1970-01-01T00:00:-9223372036855.224192Z", std::numeric_limits<std::int64_t>::min()},
           Case{"1970-01-01T00:00:-9223372036855.224191Z", std::nullopt},
           Case{"999999999999999999-01-01T00:00:00Z", std::nullopt},
           Case{"-999999999999999999-01-01T00:00:00Z", std::nullopt},
           Case{"2026-999999999999999999-01T00:00:00Z", std::nullopt},
           Case{"2026-01-999999999999999999T00:00:00Z", std::nullopt},
           Case{"2026-01-01T999999999999999999:00:00Z", std::nullopt},
           Case{"2026-01-01T00:999999999999999999:00Z", std::nullopt},
           Case{"2026-01-01T00:00:999999999999999999Z", std::nullopt},
           Case{"1970-01-01T00:00:9223372036854.775807Z", kMax},
           Case{"9999-12-31T23:59:59.999999Z", 253'402'300'799'999'999},
           Case{"1969-12-31T23:59:59Z", -1'000'000},
       }) {
    const std::string line =
        std::string(R"({"timestamp":")") + c.timestamp + R"(","level":"INFO","target":"t"})";
    auto e = parse_log_line(line);
    EXPECT_EQ(e ? std::optional(e->timestamp_us) : std::nullopt, c.micros) << c.timestamp;
  }
  // The date alone saturates instead of wrapping.
  EXPECT_EQ(days_from_civil(999'999'999'999'999'999, 12, 31), kMax);
  // Saturation must keep the sign: a far past year that came out as the maximum would turn into a
  // far future date.
  EXPECT_EQ(days_from_civil(-999'999'999'999'999'999, 1, 1), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(days_from_civil(294'247, 1, 10), 106'751'991);
}

// Fields come back sorted by key, not in the order of the line, so "flag" leads although "message"
// was written first. Numbers keep their kind: a negative integer is signed, and
// 18446744073709551615, the largest unsigned 64-bit value, stays exact. Fractions and nested
// values become debug text, with the list written out again without its space. The message names
// the event and also stays among the fields.
TEST(ParseLogLine, FieldKindsInKeyOrderAndNameFallsBackToTarget) {
  auto e = parse_log_line(
      R"({"timestamp":"2026-12-16T11:59:30Z","level":"WARN","fields":{"message":"hi","neg":-3,)"
      R"("max":18446744073709551615,"ratio":1.5,"flag":true,"list":[1, "a"]},"target":"zinq_x"})");
  ASSERT_TRUE(e);
  std::vector<LogField> want{{"flag", LogValue::of_bool(true)},
                             {"list", LogValue::debug(R"([1,"a"])")},
                             {"max", LogValue::of_u64(18446744073709551615ULL)},
                             {"message", LogValue::str("hi")},
                             {"neg", LogValue::of_i64(-3)},
                             {"ratio", LogValue::debug("1.5")}};
  EXPECT_EQ(e->event.fields, want);
  EXPECT_EQ(e->event.metadata.name, "hi");
  EXPECT_EQ(e->event.metadata.level, LogLevel::Warn);
  // With no "fields" key there is no message to name the event, so the target takes its place and
  // the field list stays empty instead of the line being skipped.
  auto unnamed = parse_log_line(R"({"timestamp":"2026-12-16T11:59:30Z","level":"INFO","target":"zinq_y"})");
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->event.metadata.name, "zinq_y");
  EXPECT_TRUE(unnamed->event.fields.empty());
}

// Odd lines through both readers: the one-pass reader takes the file layer's shape (keys in
// any order, spans skipped but checked) and hands everything else to the general reader; the
// answers must be the same either way.
TEST(ParseLogLine, OnePassReaderAgreesWithTheGeneralReader) {
  // The two flags are independent questions. A false one_pass says just that the one-pass reader
  // declined; event then tells what the general reader made of the line, which may still be a good
  // event.
  struct Case {
    std::string line;
    bool one_pass;  // the one-pass reader answers itself
    bool event;     // the line is an event (not skipped)
  };
  const std::string ts = R"("timestamp":"2026-12-16T11:59:30.123456Z")";
  const std::string head = "{" + ts + R"(,"level":"INFO",)";
  const std::string tail = R"(,"target":"zinq_x"})";
  // Wraps the given text, unchecked, as the "fields" object of an otherwise good line, so whatever
  // a case shows is due to that text. The raw text may be broken JSON on purpose.
  const auto with_fields = [&](const std::string& fields) {
    return head + R"("fields":{)" + fields + "}" + tail;
  };
  const std::vector<Case> cases = {
      {with_fields(R"("message":"hi","rows":4788,"neg":-12,"ok":true,"no":false)"), true, true},
      {with_fields(R"("message":"a\"b\\c\/d\n\t\r\b\f","z":"caf\u00e9")"), false, true},
      {with_fields(R"("message":"caf)" "\xC3\xA9 \xF0\x9F\x98\x80" R"(")"), true, true},
      {with_fields(R"("message":"a\"b\\c\/d\n\t\r\b\f")"), true, true},
      {with_fields(R"("z":-0,"a":null,"m":"x","m":7,"message":"")"), true, true},
      {with_fields(R"("message":5)"), true, true},
      {with_fields(R"("message":"m","big":999999999999999999)"), true, true},
      {with_fields(R"("message":"m","big":9223372036854775807)"), false, true},
      {with_fields(R"("message":"m","max":18446744073709551615)"), false, true},
      {with_fields(R"("message":"m","huge":184467440737095516150)"), false, true},
      {with_fields(R"("message":"m","ratio":1.5,"e":1e3,"E":2E-2)"), false, true},
      {with_fields(R"("message":"m","list":[1,"a"],"obj":{"k":null})"), false, true},
      {with_fields(R"("message":"m","lead":01)"), false, false},
      {with_fields(R"("message":"m","neg":-)"), false, false},
      {with_fields(R"("message":"m","t":tru)"), false, false},
      {with_fields(R"("message":"\ud800")"), false, false},
      {with_fields(R"("message":"\ud83d\ude00")"), false, true},
      {with_fields("\"message\":\"raw\ttab\""), false, false},
      {with_fields("\"message\":\"\xC0\x80\""), false, false},
      {with_fields("\"message\":\"\xED\xA0\x80\""), false, false},
      {with_fields("\"message\":\"\x7F\""), true, true},
      {with_fields(R"("message":"m")") + " ", false, true},
      {with_fields(R"("message":"m")") + "x", false, false},
      {with_fields(R"("message" : "m")"), false, true},
      {"{" + ts + R"(,"target":"zinq_x","fields":{"message":"m"},"level":"WARN"})", true, true},
      {"{" + ts + R"(,"level":"INFO","target":"t","level":"ERROR"})", false, true},
      {"{" + ts + R"(,"level":"INFO","target":"t","fields":{},"fields":{"a":1}})", false, true},
      {"{" + ts + R"(,"level":"INFO","target":"t","fields":[1]})", false, true},
      {"{" + ts + R"(,"level":"INFO","target":"t","fields":{}})", true, true},
      {R"({"timestamp":"2026-12-16T11:59:30Z","level":"INFO","target":"t"})", true, true},
      {R"({"timestamp":"2026-12-16T11:59:30.5","level":"INFO","target":"t"})", true, true},
      {R"({"timestamp":"2026-13-45T11:59:30.000000Z","level":"INFO","target":"t"})", true, true},
      {R"({"timestamp":"2026-12-16 11:59:30Z","level":"INFO","target":"t"})", false, false},
      {R"({"timestamp":"2026-12-16T11:59:30Z","level":"info","target":"t"})", false, false},
      {R"({"timestamp":"2026-12-16T11:59:30Z","level":"INFO"})", false, false},
      {R"({"timestamp":5,"level":"INFO","target":"t"})", false, false},
      {with_fields(R"("message":"m")").substr(0, 60), false, false},
      {head + R"("fields":{"message":"m"},"target":"t")"
           R"(,"span":{"id":7,"note":"}]\"{[","name":"inner"})"
           R"(,"spans":[{"name":"outer"},{"id":7,"note":"}]\"{[","name":"inner"}])"
           R"(,"trace_id":"0123456789abcdef0123456789abcdef"})", true, true},
      {head + R"("fields":{"message":"m"},"target":"t","span":{"id":7,"name":"s"})" + "}", true,
       true},
      {head + R"("fields":{"message":"m"},"target":"t","span":{"id":,"name":"s"}})", false, false},
      {head + R"("fields":{"message":"m"},"target":"t","span":{"x":1e999}})", false, false},
      {head + R"("fields":{"message":"m"},"target":"t","span":{"a":[}]}})", false, false},
      {head + R"("fields":{"message":"m"},"target":"t","span":{"a":"}})", false, false},
      {head + R"("fields":{"message":"m"},"target":"t","depth":7})", false, true},
      {"{}", false, false},
      {"", false, false},
      {"  ", false, false},
      {"[1]", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto general = parse_log_line_general(c.line);
    EXPECT_EQ(parse_log_line(c.line), general);
    // Agreement alone would also hold if the one-pass reader declined everything, so this pins
    // which lines it answers itself. A change that widens or narrows its reach has to update the
    // table.
    EXPECT_EQ(detail::read_own_log_line(c.line).has_value(), c.one_pass);
    EXPECT_EQ(general.has_value(), c.event);
  }
}

// Lines the file layer itself writes, spans and every kind of field among them, read by both
// readers: the same events, and all but those with fractions or nested values in one pass.
class WrittenLines final : public Layer {
 public:
  // The "trace" filter lets the DEBUG inner spans through as well as the events, so the written
  // lines carry both levels of span.
  WrittenLines() : Layer(Filter::parse("trace")) {}
  void on_event(const Event& event) override { lines.push_back(format_json_line(event)); }
  std::vector<std::string> lines;
};

// Instead of hand-written text, the input here is what format_json_line produces, so a change in
// the writer's format that the readers do not follow fails here.
TEST(ParseLogLine, WrittenLinesReadTheSameByBothReaders) {
  auto layer = std::make_shared<WrittenLines>();
  {
    ScopedLayer scope(layer);
    auto outer = ZINQ_SPAN(LogLevel::Info, "zinq_test", "outer", field("zeta", 1),
                           field("alpha", "a \"quoted\" }]"));
    auto entered_outer = outer.enter();
    for (int i = 0; i < 50; ++i) {
      auto inner = ZINQ_SPAN(LogLevel::Debug, "zinq_test::inner", "inner", field("i", i),
                             field("ratio", 0.25 * i));
      auto entered_inner = inner.enter();
      // Awkward on purpose: control bytes, a byte that is not UTF-8, the largest unsigned value,
      // and a field called "message" beside the event's own message, which gives the line a key
      // that may occur twice.
      ZINQ_WARN("zinq_test::sub", "said \"hi\"\n\x01\x7F", field("text", "caf\xC3\xA9 \xFF"),
                field("n", -i), field("big", std::uint64_t{18446744073709551615ULL}),
                field("ok", i % 2 == 0), debug("dbg", "Cid(00ff)"), field("message", "again"));
      ZINQ_INFO("zinq_test", "plain", field("rows", i * 1000), field("path", "a/b\\c"),
                field("emoji", "\xF0\x9F\x98\x80"), field("tab", "a\tb"));
      ZINQ_ERROR("zinq_test", "", field("ratio", 1.5), field("inf", 1.0 / 0.0));
    }
    ZINQ_INFO("zinq_test", "outside", field("rows", 7));
  }
  // Three events in each of 50 rounds and one after the loop make 151 lines. A lost line would
  // otherwise pass unnoticed, since the loop below checks just the lines that are there.
  ASSERT_EQ(layer->lines.size(), 50U * 3 + 1);
  std::size_t one_pass = 0;
  for (const std::string& written : layer->lines) {
    // The view points into the stored string, which outlives it. The line feed has to go because
    // white space after the closing brace sends a line to the general reader, and the one-pass
    // count would drop to 0.
    const std::string_view line(written.data(), written.size() - 1);  // without its line feed
    SCOPED_TRACE(line);
    const auto event = parse_log_line(line);
    ASSERT_TRUE(event);
    EXPECT_EQ(event, parse_log_line_general(line));
    one_pass += detail::read_own_log_line(line).has_value();
  }
  // Only the WARN lines (\u0001 in the message) and the ERROR lines (1.5) need the general
  // reader; the spans' fractions are checked, not read.
  EXPECT_EQ(one_pass, 50U + 1);
}

// The pieces are pasted in without escaping, so a message must already be valid inside a JSON
// string. The result ends in a line feed, which callers remove or build upon.
std::string line(const char* ts, const char* level, const char* target, const char* message) {
  return std::string(R"({"timestamp":")") + ts + R"(","level":")" + level +
         R"(","fields":{"message":")" + message + R"("},"target":")" + target + "\"}\n";
}

// A directory that does not exist gives an empty list, not an error. A half-written line is passed
// over, whereas bytes that are not UTF-8 fail the whole read.
TEST(ReadLogFiles, OrderFiltersAndErrors) {
  TempDir dir;
  EXPECT_TRUE(read_log_files(dir.path() / "missing", "node.log", {})->empty());
  // Written newest-named first: modification times, not names, order the files.
  write_file(dir.path() / "node.log.b",
             line("2026-12-16T10:00:00.000001Z", "INFO", "zinq_storage::dict", "first") +
                 "{\"half written\n");
  // This file's second line is the earliest of all, so the result is right only if events are
  // sorted by time across files and not merely joined in file order.
  write_file(dir.path() / "node.log.a",
             line("2026-12-16T10:00:00.000001Z", "ERROR", "zinq_network", "second") +
                 line("2026-12-16T09:00:00Z", "DEBUG", "zinq_storage", "earliest"));
  write_file(dir.path() / "other.log", line("2026-12-16T10:00:00Z", "ERROR", "zinq_x", "ignored"));
  auto now = fs::file_time_type::clock::now();
  fs::last_write_time(dir.path() / "node.log.b", now - std::chrono::hours(2));
  fs::last_write_time(dir.path() / "node.log.a", now - std::chrono::hours(1));

  // The message becomes the event's name, which makes a list of names enough to show which events
  // came back and in what order.
  auto names = [](const std::vector<LogEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.event.metadata.name);
    return out;
  };
  auto all = read_log_files(dir.path(), "node.log", {});
  ASSERT_TRUE(all);
  // Sorted by time; equal times keep file order (b before a).
  EXPECT_EQ(names(*all), (std::vector<std::string>{"earliest", "first", "second"}));
  // The level is a minimum: asking for Warn keeps the ERROR event and drops INFO and DEBUG.
  EXPECT_EQ(names(*read_log_files(dir.path(), "node.log", {LogLevel::Warn, {}, {}})),
            (std::vector<std::string>{"second"}));
  // The bound is 10:00:00.000001 exactly, the time of both "first" and "second". Both are kept, so
  // the limit is inclusive, and "earliest" at 09:00 falls out.
  EXPECT_EQ(names(*read_log_files(dir.path(), "node.log", {{}, 1'797'415'200'000'001, {}})),
            (std::vector<std::string>{"first", "second"}));
  // The target is matched as a prefix: "zinq_storage" also brings in "zinq_storage::dict", but not
  // "zinq_network".
  EXPECT_EQ(names(*read_log_files(dir.path(), "node.log", {{}, {}, "zinq_storage"})),
            (std::vector<std::string>{"earliest", "first"}));

  write_file(dir.path() / "node.log.c", "\xFF\xFE\n");
  auto bad = read_log_files(dir.path(), "node.log", {});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find("not valid UTF-8"), std::string::npos);
}

// Files are read a block at a time: lines across block ends, a line longer than a block, CR LF
// ends and a last line without a line feed give the events of reading line by line.
TEST(ReadLogFiles, LinesAcrossReadBlocks) {
  // The lines share one timestamp, so sorting cannot hide a mistake: the events must come out in
  // exactly the order written.
  TempDir dir;
  std::string text;
  std::vector<std::string> names;
  for (int i = 0; i < 40'000; ++i) {
    const std::string message = i == 20'000 ? std::string(5'000'000, 'x') : "m" + std::to_string(i);
    text += line("2026-12-16T10:00:00.000001Z", "INFO", "zinq_x", message.c_str());
    // Puts a carriage return before the line feed of every third line, so both kinds of line end
    // are mixed in one file.
    if (i % 3 == 0) text.insert(text.size() - 1, "\r");
    names.push_back(message);
  }
  text += line("2026-12-16T10:00:00.000001Z", "INFO", "zinq_x", "last");
  // Drops the final line feed, so the last event is found only if the remainder at the end of the
  // file is read as a line too.
  text.pop_back();
  names.push_back("last");
  write_file(dir.path() / "node.log", text);
  auto events = read_log_files(dir.path(), "node.log", {});
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    ASSERT_EQ((*events)[i].event.metadata.name, names[i]) << i;
  }
  // A byte that is not UTF-8 right at a block's end still fails the read.
  std::string bad(std::size_t{1} << 20, '\n');
  // Overwrites the last byte of the first 1048576, with a line feed right after it. The lines
  // before it are empty and do no harm, so this single byte must cause the failure.
  bad[(std::size_t{1} << 20) - 1] = '\xFF';
  write_file(dir.path() / "node.log.bad", bad + "\n");
  auto failed = read_log_files(dir.path(), "node.log", {});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("node.log.bad: line is not valid UTF-8"),
            std::string::npos);
}

// Whether the lines may be handed on in line order: a later "timestamp" key, spelled plainly or
// with \u escapes, is the one that counts; equal times are in order; lines that are no events
// do not count when parsed. In order, the events in line order are read_log_files' answer.
TEST(LogFileLines, TimeOrderAndLinesInOrder) {
  const std::string a = line("2026-12-16T10:00:00.000001Z", "INFO", "zinq_x", "a");
  const std::string b = line("2026-12-16T10:00:00.000002Z", "WARN", "zinq_y", "b");
  const std::string later_key = R"({"timestamp":"2026-12-16T10:00:00.000003Z","level":"INFO",)"
                                R"("target":"t","timestamp":"2026-12-16T09:00:00Z"})" "\n";
  const std::string escaped_key = R"({"timestamp":"2026-12-16T10:00:00.000003Z","level":"INFO",)"
                                  R"("target":"t","time\u0073tamp":"2026-12-16T09:00:00Z"})" "\n";
  const std::string not_event = R"({"timestamp":"2020-01-01T00:00:00Z" broken)" "\n";
  struct Case {
    std::string text;
    bool in_order;
  };
  // The first case packs in what must not upset the order: two equal times, a blank line ended by
  // CR LF, and a last line cut off after 30 bytes.
  for (const Case& c : {Case{a + b + b + "\r\n" + a.substr(0, 30), true},
                        Case{b + a, false},
                        Case{a + later_key, false},
                        Case{later_key + a, true},
                        Case{a + escaped_key, false},
                        Case{a + not_event + b, true},
                        Case{"", true}}) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    write_file(dir.path() / "node.log", c.text);
    auto lines = LogFileLines::read(dir.path(), "node.log");
    ASSERT_TRUE(lines);
    EXPECT_EQ(lines->in_time_order(), c.in_order);
    // Handing lines on as they stand matches read_log_files only when they are in time order,
    // because read_log_files sorts; the other cases have nothing to compare.
    if (!c.in_order) continue;
    std::vector<LogEvent> events;
    while (lines->next({}, 1, events)) {
    }
    EXPECT_EQ(events, read_log_files(dir.path(), "node.log", {}).value());
  }
}

// A file is read again only when the lines get to it, and only the bytes checked up front: a
// line appended since is not handed out, and a file removed since ends the lines with an error
// naming it (the events of the files before it handed out).
TEST(LogFileLines, FilesReadAgainWhenReached) {
  const std::string a = line("2026-12-16T10:00:00.000001Z", "INFO", "zinq_x", "a");
  const std::string b = line("2026-12-16T10:00:00.000002Z", "WARN", "zinq_y", "b");
  TempDir dir;
  const auto now = std::filesystem::file_time_type::clock::now();
  write_file(dir.path() / "node.log.1", a);
  write_file(dir.path() / "node.log.2", b);
  // The times put node.log.1 before node.log.2, so the removed file is the one reached second.
  std::filesystem::last_write_time(dir.path() / "node.log.1", now - std::chrono::hours(2));
  std::filesystem::last_write_time(dir.path() / "node.log.2", now - std::chrono::hours(1));
  auto lines = LogFileLines::read(dir.path(), "node.log");
  ASSERT_TRUE(lines);
  // The length leaves out the line feed. Both lines have the same length, so either file may
  // supply it.
  EXPECT_EQ(lines->longest_line(), b.size() - 1);
  // The appended text ends in a good event, so reading past the bytes checked earlier would show
  // up as a second event. The temporary stream closes at the end of this statement, which puts the
  // bytes in the file before the lines are drawn.
  std::ofstream(dir.path() / "node.log.1", std::ios::app) << std::string(100, 'x') + "\n" + b;
  std::filesystem::remove(dir.path() / "node.log.2");
  std::vector<LogEvent> events;
  // The loop ends in the same way at the end of the lines and on a failure, so a caller has to
  // look at error() afterwards to tell them apart.
  while (lines->next({}, 1, events)) {
  }
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].event.metadata.name, "a");
  ASSERT_TRUE(lines->error());
  EXPECT_NE(lines->error()->to_string().find("node.log.2: cannot open file"), std::string::npos);
}

}  // namespace
}  // namespace zinq::telemetry
