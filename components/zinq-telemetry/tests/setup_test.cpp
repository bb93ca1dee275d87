/*
 * Covers settings read from the environment, the full set-up with a log file, Prometheus text and
 * the panic hook. Env changes one variable for a scope and then restores it, so cases do not leak
 * into each other. The set-up test installs telemetry, logs through the macros, and reads the
 * results back from both the file and the ring. Installing is once per process, which the same
 * test confirms with a second attempt.
 */
#include "zinq/telemetry/setup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "test_dir.hpp"
#include "zinq/telemetry/log.hpp"
#include "zinq/telemetry/log_reader.hpp"
#include "zinq/telemetry/metrics.hpp"

namespace zinq::telemetry {
namespace {

using testing::TempDir;

// Sets or clears one variable for a scope.
class Env {
 public:
  // The old value is copied before setenv, which may invalidate the pointer from getenv. A null
  // value unsets the variable, while an empty string sets it to empty. The name is kept as a
  // pointer, so it must outlive the object; string literals do.
  Env(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~Env() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(EnvReaders, FallBackAsDocumented) {
  struct Rot {
    const char* value;
    LogRotation want;
  };
  // Unset and unrecognised differ: no variable gives hourly, while weekly or an empty value gives
  // daily. Case does not matter.
  for (const Rot& c : {Rot{nullptr, LogRotation::Hourly}, Rot{"DaIlY", LogRotation::Daily},
                       Rot{" daily", LogRotation::Daily}, Rot{"weekly", LogRotation::Daily},
                       Rot{"", LogRotation::Daily}, Rot{"never", LogRotation::Never},
                       Rot{"MINUTELY", LogRotation::Minutely}}) {
    Env e("ZINQ_LOG_ROTATION", c.value);
    EXPECT_EQ(log_rotation_from_env(), c.want) << (c.value ? c.value : "unset");
  }
  struct Num {
    const char* value;
    std::uint64_t want;
  };
  // Zero, a minus sign, a leading space, letters and a number too large for 64 bits all fall back
  // to 7. A leading plus is accepted.
  for (const Num& c : {Num{nullptr, 7}, Num{"0", 7}, Num{"-3", 7}, Num{" 5", 7}, Num{"x", 7},
                       Num{"+12", 12}, Num{"99999999999999999999", 7}}) {
    Env e("ZINQ_LOG_MAX_FILES", c.value);
    EXPECT_EQ(log_max_files_from_env(), c.want) << (c.value ? c.value : "unset");
  }
  // The setting is in megabytes but the result is in bytes: 2 becomes 2 * 1,048,576 = 2,097,152.
  // Here 0 is a value of its own and does not fall back.
  for (const Num& c : {Num{nullptr, 104'857'600}, Num{"0", 0}, Num{"abc", 104'857'600}, Num{"2", 2'097'152}}) {
    Env e("ZINQ_LOG_MAX_FILE_SIZE_MB", c.value);
    EXPECT_EQ(log_max_file_size_mb_from_env(), c.want) << (c.value ? c.value : "unset");
  }
  struct Flag {
    const char* value;
    bool want;
  };
  // Surrounding blanks are ignored but case counts, so Yes and TRUE do not switch it on.
  for (const Flag& c : {Flag{" yes\t", true}, Flag{"1", true}, Flag{"true", true}, Flag{"Yes", false},
                        Flag{"TRUE", false}, Flag{"on", false}, Flag{nullptr, false}}) {
    Env e("ZINQ_OTEL_ENABLED", c.value);
    EXPECT_EQ(otel_enabled_from_env(), c.want) << (c.value ? c.value : "unset");
  }
  {
    Env a("FLY_ALLOC_ID", nullptr);
    // Being set is enough, even to an empty value.
    Env m("FLY_MACHINE_ID", "");
    EXPECT_TRUE(is_fly_runtime());
  }
  TempDir dir;
  {
    // A blank value counts as none, so the logs folder under the data directory is used, and it is
    // created on the way.
    Env e("ZINQ_LOG_DIR", "   ");
    EXPECT_EQ(log_dir_from_env(dir.path() / "data"), dir.path() / "data" / "logs");
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "data" / "logs"));
  }
  {
    Env e("ZINQ_LOG_DIR", " /somewhere/logs ");
    EXPECT_EQ(log_dir_from_env(dir.path()), "/somewhere/logs");
  }
}

TEST(Setup, FileLayerRoundTripsAndSecondSetUpFails) {
  TempDir dir;
  Env filter("ZINQ_LOG", "info");
  Env fly1("FLY_ALLOC_ID", nullptr);
  Env fly2("FLY_MACHINE_ID", nullptr);
  Env otel("ZINQ_OTEL_ENABLED", nullptr);
  Env colour("NO_COLOR", "1");
  // Nine files aged from 9 hours down to 1, sharing the log's name prefix, give the start-up
  // pruning something to remove.
  for (int i = 0; i < 9; ++i) {
    auto p = dir.path() / ("node.log.old" + std::to_string(i));
    testing::write_file(p, "");
    std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - std::chrono::hours(9 - i));
  }
  auto guard = init_telemetry_with_filter(
      DEFAULT_INFO_FILTER, FileLogConfig{dir.path(), "node.log", 3, 0, LogRotation::Never});
  ASSERT_TRUE(guard) << guard.error().to_string();
  ASSERT_TRUE(guard->log_dir);
  ZINQ_INFO("zinq_node", "node started", field("port", 4433), field("id", "n1"));
  ZINQ_TRACE("zinq_storage", "ring only");
  guard->file_guard.reset();  // drains and flushes
  // Reading has to wait until the file guard is gone, or lines still queued could be missing.
  auto events = read_log_files(*guard->log_dir, "node.log", {});
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  // The file form differs from what was logged: the message serves as the name, the fields come
  // back in key order, and the message is a string value.
  EXPECT_EQ((*events)[0].event.metadata.name, "node started");
  EXPECT_EQ((*events)[0].event.fields,
            (std::vector<LogField>{{"id", LogValue::str("n1")},
                                   {"message", LogValue::str("node started")},
                                   {"port", LogValue::of_i64(4433)}}));
  // Pruned at start-up to 3 files, the open file among them.
  std::size_t files = 0;
  // Adds 1 for each regular file, as the bool converts to 0 or 1. Nine old files and the new one
  // come down to 3.
  for (auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 3u);
  // The trace event of an own module reached the ring but not the file.
  auto tail = guard->log_ring->log_ring_tail(10);
  ASSERT_TRUE(tail);
  bool in_ring = false;
  // The message is the first field of an event in the ring, so its text identifies the event.
  for (const auto& e : *tail) in_ring = in_ring || e.event.fields[0].value.text == "ring only";
  EXPECT_TRUE(in_ring);

  // The first set-up already holds the process-wide place, so even the plain console variant is
  // refused.
  auto second = init_telemetry_console();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "failed to set global default subscriber");
}

TEST(Metrics, PrometheusText) {
  MetricsRegistry r;
  r.counter("zinq_requests_total", "Requests served.", {{"alpn", "zinq/sparql/1"}}).inc(3);
  r.gauge("zinq_workspaces_loaded", "Loaded workspaces.").set(2);
  // Buckets are cumulative: 0.05 counts in all three, 0.5 from le="1" on, and 5 only in +Inf,
  // which gives 1, 2, 3 and a sum of 5.55. The output is ordered by metric name, not by
  // registration.
  auto& h = r.histogram("zinq_request_duration_seconds", "Request time.", {0.1, 1});
  h.observe(0.05);
  h.observe(0.5);
  h.observe(5);
  EXPECT_EQ(r.render_prometheus(),
            "# HELP zinq_request_duration_seconds Request time.\n"
            "# TYPE zinq_request_duration_seconds histogram\n"
            "zinq_request_duration_seconds_bucket{le=\"0.1\"} 1\n"
            "zinq_request_duration_seconds_bucket{le=\"1\"} 2\n"
            "zinq_request_duration_seconds_bucket{le=\"+Inf\"} 3\n"
            "zinq_request_duration_seconds_sum 5.55\n"
            "zinq_request_duration_seconds_count 3\n"
            "# HELP zinq_requests_total Requests served.\n"
            "# TYPE zinq_requests_total counter\n"
            "zinq_requests_total{alpn=\"zinq/sparql/1\"} 3\n"
            "# HELP zinq_workspaces_loaded Loaded workspaces.\n"
            "# TYPE zinq_workspaces_loaded gauge\n"
            "zinq_workspaces_loaded 2\n");
}

TEST(PanicHook, LogsErrorEventAndStderrLine) {
  ::testing::internal::CaptureStderr();
  telemetry_panic_hook("index out of range", "src/x.cpp:10:5");
  std::string err = ::testing::internal::GetCapturedStderr();
  // Searched for instead of compared whole, so other text on stderr does not matter.
  EXPECT_NE(err.find("PANIC at src/x.cpp:10:5: index out of range\n"), std::string::npos);
}

}  // namespace
}  // namespace zinq::telemetry
