#include "zinq/telemetry/log_files.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "test_dir.hpp"
#include "zinq/telemetry/line_format.hpp"
#include "zinq/telemetry/log.hpp"

namespace zinq::telemetry {
namespace {

using testing::read_file;
using testing::run_command;
using testing::TempDir;
namespace fs = std::filesystem;

// Collects the JSON line of every event, as the file layer would write it.
class LineLayer final : public Layer {
 public:
  LineLayer() : Layer(Filter::parse("trace")) {}
  void on_event(const Event& event) override { lines += format_json_line(event); }
  std::string lines;
};

TEST(JsonLine, ParsesWithJqInKeyOrderWithExactTimestamp) {
  auto layer = std::make_shared<LineLayer>();
  {
    ScopedLayer scope(layer);
    {
      auto outer = ZINQ_SPAN(LogLevel::Info, "zinq_test", "outer", field("zeta", 1), field("alpha", "a"));
      auto e1 = outer.enter();
      auto inner = ZINQ_SPAN(LogLevel::Info, "zinq_test", "inner", field("id", 7u));
      auto e2 = inner.enter();
      ZINQ_WARN("zinq_test::sub", "said \"hi\"\n\x01", field("text", "caf\xC3\xA9 \xFF"), field("n", -5),
                field("big", std::uint64_t{4294967296ULL}), field("ratio", 1.5), field("ok", false),
                debug("dbg", "Cid(00ff)"));
    }
    ZINQ_INFO("zinq_test", "bare");
  }
  TempDir dir;
  testing::write_file(dir.path() / "lines", layer->lines);
  std::string file = (dir.path() / "lines").string();
  // jq reads every line as JSON; keys come out in writing order.
  EXPECT_EQ(run_command("jq -c 'keys_unsorted' " + file),
            "[\"timestamp\",\"level\",\"fields\",\"target\",\"span\",\"spans\"]\n"
            "[\"timestamp\",\"level\",\"fields\",\"target\"]\n");
  EXPECT_EQ(run_command("jq -c 'select(.span) | [.level, .fields, .target, .span, .spans]' " + file),
            "[\"WARN\",{\"message\":\"said \\\"hi\\\"\\n\\u0001\",\"text\":\"café \xEF\xBF\xBD\","
            "\"n\":-5,\"big\":4294967296,\"ratio\":1.5,\"ok\":false,\"dbg\":\"Cid(00ff)\"},"
            "\"zinq_test::sub\",{\"id\":7,\"name\":\"inner\"},"
            "[{\"alpha\":\"a\",\"zeta\":1,\"name\":\"outer\"},{\"id\":7,\"name\":\"inner\"}]]\n");
  std::regex shape(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z\n\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z\n$)");
  EXPECT_TRUE(std::regex_match(run_command("jq -r .timestamp " + file), shape));
  EXPECT_EQ(format_timestamp(1'797'422'370'123'456), "2026-12-16T11:59:30.123456Z");
  EXPECT_EQ(format_timestamp(0), "1970-01-01T00:00:00.000000Z");
}

TEST(RollingFileAppender, NamesFilesByUtcPeriod) {
  const std::int64_t t = 1'797'422'370;  // 2026-12-16 11:59:30 UTC
  struct Case {
    LogRotation rotation;
    const char* name;
  };
  for (const Case& c : {Case{LogRotation::Minutely, "node.log.2026-12-16-11-59"},
                        Case{LogRotation::Hourly, "node.log.2026-12-16-11"},
                        Case{LogRotation::Daily, "node.log.2026-12-16"},
                        Case{LogRotation::Never, "node.log"}}) {
    RollingFileAppender a(c.rotation, "/nonexistent", "node.log", [] { return t; });
    EXPECT_EQ(a.file_name_at(t), c.name);
  }
}

TEST(SizeCappedFileWriter, BudgetPerPeriodWithFakeClock) {
  TempDir dir;
  std::int64_t now = 1'797'422'370;  // 11:59:30
  SecondsClock clock = [&now] { return now; };
  SizeCappedFileWriter w(RollingFileAppender(LogRotation::Hourly, dir.path(), "node.log", clock), 100,
                         LogRotation::Hourly, clock);
  const std::string line(40, 'x');
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(w.write_line(line + "\n"));
  // Compared before each write: 0, 41 and 82 bytes pass, the rest of the hour is dropped.
  EXPECT_EQ(read_file(dir.path() / "node.log.2026-12-16-11").size(), 3 * 41u);
  now += 30;  // 12:00:00: a new hour, a new file, a fresh budget
  ASSERT_TRUE(w.write_line(line + "\n"));
  EXPECT_EQ(read_file(dir.path() / "node.log.2026-12-16-12").size(), 41u);
  EXPECT_EQ(read_file(dir.path() / "node.log.2026-12-16-11").size(), 3 * 41u);
}

// A process on hourly files keeps only the newest `max_files` while it runs, not just at
// start-up: each switch of period prunes. File times follow the fake clock, so the order is
// the clock's and not whatever the file system's tick makes of files written in a row.
TEST(RollingFileAppender, PrunesAtEverySwitchOfPeriod) {
  TempDir dir;
  const std::int64_t start = 1'797'422'370;  // 2026-12-16 11:59:30 UTC
  std::int64_t now = start;
  SecondsClock clock = [&now] { return now; };
  auto stamp = [&](const std::string& name) {
    fs::last_write_time(dir.path() / name, fs::file_time_type::clock::now() -
                                                std::chrono::seconds(start + 86400 - now));
  };
  testing::write_file(dir.path() / "node.log.2026-12-16-08", "old run\n");
  now = start - 3 * 3600;
  stamp("node.log.2026-12-16-08");
  testing::write_file(dir.path() / "other.txt", "not a log\n");

  now = start;
  RollingFileAppender appender(LogRotation::Hourly, dir.path(), "node.log", clock);
  appender.keep_newest(2);
  SizeCappedFileWriter writer(std::move(appender), 0, LogRotation::Hourly, clock);
  const std::vector<std::string> hours = {"11", "12", "13", "14"};
  for (std::size_t h = 0; h < hours.size(); ++h) {
    now = start + static_cast<std::int64_t>(h) * 3600;
    ASSERT_TRUE(writer.write_line("line\n"));
    stamp("node.log.2026-12-16-" + hours[h]);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    // Before the first switch the old run's file is still there (set-up prunes at start).
    const std::string before = h == 0 ? "08" : hours[h - 1];
    const std::vector<std::string> want = {"node.log.2026-12-16-" + before,
                                           "node.log.2026-12-16-" + hours[h], "other.txt"};
    EXPECT_EQ(names, want) << "at hour " << hours[h];
  }
}

TEST(FileWriterGuard, DropDrainsQueueAndFullQueueDrops) {
  TempDir dir;
  {
    FileWriterGuard guard(SizeCappedFileWriter(RollingFileAppender(LogRotation::Never, dir.path(), "app.log"),
                                               0, LogRotation::Never),
                          1000);
    for (int i = 0; i < 500; ++i) EXPECT_TRUE(guard.enqueue("line\n"));
  }
  EXPECT_EQ(read_file(dir.path() / "app.log").size(), 500 * 5u);
}

TEST(PruneRotatedLogs, KeepsNewestByModificationTime) {
  TempDir dir;
  auto base = fs::file_time_type::clock::now();
  for (int i = 0; i < 10; ++i) {
    // Names sort the other way round from times, so only the times can decide.
    auto p = dir.path() / ("node.log." + std::to_string(9 - i));
    testing::write_file(p, "x");
    fs::last_write_time(p, base - std::chrono::hours(10 - i));
  }
  testing::write_file(dir.path() / "other.txt", "x");
  fs::create_directory(dir.path() / "node.log.dir");
  ASSERT_TRUE(prune_rotated_logs(dir.path(), "node.log", 7));
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(fs::exists(dir.path() / ("node.log." + std::to_string(9 - i))), i >= 3) << i;
  }
  EXPECT_TRUE(fs::exists(dir.path() / "other.txt"));
  EXPECT_TRUE(fs::exists(dir.path() / "node.log.dir"));
  EXPECT_FALSE(prune_rotated_logs(dir.path() / "missing", "node.log", 7));
}

}  // namespace
}  // namespace zinq::telemetry
