// The client's logging: which events the filter lets through (seen through the capture layer),
// and the set-up itself in a child process, whose console output is read back.

#include "zinq/cli/client_logging.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_dirs.hpp"
#include "zinq/telemetry/capture.hpp"
#include "zinq/telemetry/log.hpp"
#include "zinq/telemetry/setup.hpp"

namespace zinq::cli {
namespace client_logging_test {

using telemetry::LogLevel;

// "warn" and "info" give telemetry's own default filters, while "debug" is put together from the
// level and the shared list of limits.
TEST(CliLogFilter, TheLevelThenTheNineTransportLimits) {
  EXPECT_EQ(cli_log_filter("warn"), telemetry::DEFAULT_WARN_FILTER);
  EXPECT_EQ(cli_log_filter("info"), telemetry::DEFAULT_INFO_FILTER);
  const std::string debug = cli_log_filter("debug");
  EXPECT_EQ(debug, "debug," + std::string(telemetry::kTransportNoiseLimits));
  // Nine commas mean nine limits: one comma follows the level and eight stand between the limits.
  EXPECT_EQ(std::count(debug.begin(), debug.end(), ','), 9);
  EXPECT_EQ(debug.find(' '), std::string::npos);
}

// Events of the command and of the network layers, at each level.
void log_sample_events() {
  // The order of these calls is part of the expected results, as the capture test compares whole
  // lists. A new event has to be added to the expected lists of each level that lets it through.
  ZINQ_INFO("zinq_cli", "command info");
  ZINQ_DEBUG("zinq_cli", "command debug");
  ZINQ_WARN("zinq_network", "network warning");
  ZINQ_ERROR("zinq_endpoint::connection", "connection error");
  ZINQ_ERROR("zinq_endpoint::stream", "stream error");
  ZINQ_ERROR("zinq_endpoint::socket", "socket error");
  // The pair on this target shows where its limit lies: the warning is dropped at each tested
  // level and the error is kept.
  ZINQ_WARN("zinq_endpoint::udp", "udp warning");
  ZINQ_ERROR("zinq_endpoint::udp", "udp error");
  ZINQ_ERROR("zinq_endpoint::remote_map", "remote map error");
  ZINQ_INFO("zinq_actor", "actor info");
  ZINQ_WARN("zinq_mdns::discovery", "discovery warning");
}

// "trace" expects the same list as "debug", since no sample is logged at trace level and the
// transport limits stay in force however low the general level is.
TEST(CliLogFilter, ThroughTheCaptureLayer) {
  struct Case {
    std::string level;
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases = {
      {"warn", {"network warning", "udp error", "remote map error", "discovery warning"}},
      {"debug",
       {"command info", "command debug", "network warning", "udp error", "remote map error",
        "discovery warning"}},
      {"trace",
       {"command info", "command debug", "network warning", "udp error", "remote map error",
        "discovery warning"}},
  };
  for (const auto& c : cases) {
    // A fresh capture for each level, made before the events are logged, so nothing carries over
    // from the case before.
    telemetry::LogCapture capture(cli_log_filter(c.level));
    log_sample_events();
    std::vector<std::string> shown;
    for (const auto& e : capture.events()) shown.push_back(e.message);
    EXPECT_EQ(shown, c.shown) << c.level;
  }
}

// Runs `set_up` and logs the sample events in a child process; its standard error.
template <class SetUp>
std::string child_console(SetUp set_up, const char* zinq_log) {
  // The set-up runs in a forked child, so the redirected standard error and the changed
  // environment do not reach the other tests in this process.
  testing::TempDir dir("zinq-log");
  const auto file = dir.path() / "stderr";
  const pid_t pid = ::fork();
  // The child leaves through _exit on each path below. That skips destructors, so its copy of
  // `dir` does not delete the directory before the parent has read the file.
  if (pid == 0) {
    // Standard error is redirected before the set-up so that all its output lands in the file.
    // Status 3 means the redirection failed, 4 that the set-up did.
    if (std::freopen(file.c_str(), "w", stderr) == nullptr) ::_exit(3);
    ::setenv("NO_COLOR", "1", 1);
    ::unsetenv("ZINQ_OTEL_ENABLED");
    // The variable is also cleared when no value is given, or a ZINQ_LOG in the shell running the
    // tests would replace the filter under test.
    if (zinq_log != nullptr) {
      ::setenv("ZINQ_LOG", zinq_log, 1);
    } else {
      ::unsetenv("ZINQ_LOG");
    }
    if (!set_up()) ::_exit(4);
    log_sample_events();
    // _exit does not flush stdio buffers, so any text still held there would be lost without this.
    std::fflush(stderr);
    ::_exit(0);
  }
  // Waiting for the child comes first, as its output is complete only once it has ended.
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return testing::read_file(file);
}

// Looks for ": message" right before a line break, so the message must be the whole end of a line.
// The child's NO_COLOR setting matters here, as colour codes could break up that text.
bool shows(const std::string& console, const std::string& message) {
  return console.find(": " + message + "\n") != std::string::npos;
}

// "connection error" is hidden although errors rank above warnings, because that target has a
// limit of its own.
TEST(InitCliTelemetry, DefaultShowsWarningsOnly) {
  const auto console = child_console([] { return init_cli_telemetry_default(); }, nullptr);
  EXPECT_TRUE(shows(console, "network warning")) << console;
  EXPECT_TRUE(shows(console, "remote map error")) << console;
  EXPECT_FALSE(shows(console, "command info")) << console;
  EXPECT_FALSE(shows(console, "connection error")) << console;
  EXPECT_FALSE(shows(console, "udp warning")) << console;
}

TEST(InitCliTelemetry, DebugShowsTheCommandAndKeepsTheTransportQuiet) {
  const auto console = child_console([] { return init_cli_telemetry_level("debug"); }, nullptr);
  EXPECT_TRUE(shows(console, "command debug")) << console;
  EXPECT_TRUE(shows(console, "command info")) << console;
  // "actor info" ranks above debug and would pass by level alone; its target's limit is what keeps
  // it out.
  for (const char* silent : {"connection error", "stream error", "socket error", "udp warning",
                             "actor info"}) {
    EXPECT_FALSE(shows(console, silent)) << silent << "\n" << console;
  }
  EXPECT_TRUE(shows(console, "udp error")) << console;
}

// The value from the environment replaces the whole filter, limits included: its general level
// "error" drops the network warning but lets the connection error through, which the built-in
// filter hides.
TEST(InitCliTelemetry, ZinqLogTakesThePlaceOfTheFilter) {
  const auto console = child_console([] { return init_cli_telemetry_default(); },
                                     "error,zinq_cli=debug");
  EXPECT_TRUE(shows(console, "command debug")) << console;
  EXPECT_TRUE(shows(console, "connection error")) << console;  // no limits of its own
  EXPECT_FALSE(shows(console, "network warning")) << console;
}

}  // namespace client_logging_test
}  // namespace zinq::cli
