#include "zinq/telemetry/log_reader.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>

#include "test_dir.hpp"

namespace zinq::telemetry {
namespace {

using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

TEST(DaysFromCivil, AgreesWithTimegm) {
  for (int y : {1970, 1999, 2000, 2024, 2026, 2100, 2400}) {
    for (int m = 1; m <= 12; ++m) {
      for (int d : {1, 15, 28}) {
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
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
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
  EXPECT_EQ(days_from_civil(-999'999'999'999'999'999, 1, 1), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(days_from_civil(294'247, 1, 10), 106'751'991);
}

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
  auto unnamed = parse_log_line(R"({"timestamp":"2026-12-16T11:59:30Z","level":"INFO","target":"zinq_y"})");
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->event.metadata.name, "zinq_y");
  EXPECT_TRUE(unnamed->event.fields.empty());
}

std::string line(const char* ts, const char* level, const char* target, const char* message) {
  return std::string(R"({"timestamp":")") + ts + R"(","level":")" + level +
         R"(","fields":{"message":")" + message + R"("},"target":")" + target + "\"}\n";
}

TEST(ReadLogFiles, OrderFiltersAndErrors) {
  TempDir dir;
  EXPECT_TRUE(read_log_files(dir.path() / "missing", "node.log", {})->empty());
  // Written newest-named first: modification times, not names, order the files.
  write_file(dir.path() / "node.log.b",
             line("2026-12-16T10:00:00.000001Z", "INFO", "zinq_storage::dict", "first") +
                 "{\"half written\n");
  write_file(dir.path() / "node.log.a",
             line("2026-12-16T10:00:00.000001Z", "ERROR", "zinq_network", "second") +
                 line("2026-12-16T09:00:00Z", "DEBUG", "zinq_storage", "earliest"));
  write_file(dir.path() / "other.log", line("2026-12-16T10:00:00Z", "ERROR", "zinq_x", "ignored"));
  auto now = fs::file_time_type::clock::now();
  fs::last_write_time(dir.path() / "node.log.b", now - std::chrono::hours(2));
  fs::last_write_time(dir.path() / "node.log.a", now - std::chrono::hours(1));

  auto names = [](const std::vector<LogEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.event.metadata.name);
    return out;
  };
  auto all = read_log_files(dir.path(), "node.log", {});
  ASSERT_TRUE(all);
  // Sorted by time; equal times keep file order (b before a).
  EXPECT_EQ(names(*all), (std::vector<std::string>{"earliest", "first", "second"}));
  EXPECT_EQ(names(*read_log_files(dir.path(), "node.log", {LogLevel::Warn, {}, {}})),
            (std::vector<std::string>{"second"}));
  EXPECT_EQ(names(*read_log_files(dir.path(), "node.log", {{}, 1'797'415'200'000'001, {}})),
            (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(names(*read_log_files(dir.path(), "node.log", {{}, {}, "zinq_storage"})),
            (std::vector<std::string>{"earliest", "first"}));

  write_file(dir.path() / "node.log.c", "\xFF\xFE\n");
  auto bad = read_log_files(dir.path(), "node.log", {});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find("not valid UTF-8"), std::string::npos);
}

}  // namespace
}  // namespace zinq::telemetry
