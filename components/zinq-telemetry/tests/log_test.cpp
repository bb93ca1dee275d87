/*
 * Drives the log macros, filters and spans and reads the outcome back through LogCapture, a layer
 * that records what reaches it while it is in scope. The tests cover typed field values, field
 * expressions skipped for disabled events, call sites whose cached state must follow layer
 * changes, spans that stay with a coroutine across its waits, and threads that log while layers
 * come and go.
 */
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <thread>

#include "zinq/runtime/runtime.hpp"
#include "zinq/telemetry/capture.hpp"
#include "zinq/telemetry/filter.hpp"
#include "zinq/telemetry/log.hpp"

namespace zinq::telemetry {
namespace {

// Rises only when expensive() runs, so a value of 0 shows that disabled events never evaluated
// their field expressions.
int evaluated = 0;
int expensive() { return ++evaluated; }

TEST(Log, CaptureSeesTypedFieldsAndDisabledEventsEvaluateNothing) {
  LogCapture capture("info,zinq_noisy=off");
  ZINQ_INFO("zinq_storage", "page written", field("page", 7u), field("name", "p7"),
            field("delta", -3), field("ratio", 0.5), field("fresh", true), debug("id", "Cid(ab)"));
  ZINQ_DEBUG("zinq_storage", "too verbose", field("n", expensive()));
  ZINQ_ERROR("zinq_noisy::socket", "silenced", field("n", expensive()));
  EXPECT_EQ(evaluated, 0);

  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.level, LogLevel::Info);
  EXPECT_EQ(e.target, "zinq_storage");
  EXPECT_EQ(e.message, "page written");
  // The types must match too: 7u stays unsigned, -3 is signed, and debug() yields DebugText
  // instead of a string.
  std::vector<RecordedField> want{{"page", std::uint64_t{7}},  {"name", std::string("p7")},
                                  {"delta", std::int64_t{-3}}, {"ratio", 0.5},
                                  {"fresh", true},             {"id", DebugText{"Cid(ab)"}}};
  EXPECT_EQ(e.fields, want);
  EXPECT_EQ(e.text("name"), "p7");
  EXPECT_EQ(e.text("id"), std::nullopt);  // a rendered value is not text
}

TEST(Log, CallSitesFollowFilterChanges) {
  // One lambda means one call site, so both calls below share the same cached state.
  auto log_once = [] { ZINQ_TRACE("zinq_x", "tick"); };
  log_once();  // nobody listens: cached as disabled
  LogCapture capture;
  log_once();  // a new layer refreshes every call site
  EXPECT_EQ(capture.with_message("tick").size(), 1u);
}

TEST(Filter, DirectivesPickMostSpecificTarget) {
  // The malformed parts bogus=loud and =x do not spoil the others, and the bare DEBUG at the end
  // overrides the opening warn.
  Filter f = Filter::parse("warn, zinq_endpoint=info ,zinq_endpoint::socket=off,bogus=loud,=x,DEBUG");
  struct Case {
    std::string_view target;
    LogLevel level;
    bool enabled;
  };
  // Targets match by whole :: segments: zinq_endpoint::socket::v4 falls under the off rule, but
  // zinq_endpointx is not below zinq_endpoint and gets the base level.
  for (const Case& c : {Case{"zinq_other", LogLevel::Debug, true},  // base raised by DEBUG
                        Case{"zinq_other", LogLevel::Trace, false},
                        Case{"zinq_endpoint", LogLevel::Info, true},
                        Case{"zinq_endpoint", LogLevel::Debug, false},
                        Case{"zinq_endpoint::conn", LogLevel::Info, true},
                        Case{"zinq_endpoint::socket", LogLevel::Error, false},
                        Case{"zinq_endpoint::socket::v4", LogLevel::Error, false},
                        Case{"zinq_endpointx", LogLevel::Debug, true}}) {
    EXPECT_EQ(f.enabled(c.target, c.level), c.enabled) << c.target;
  }
}

TEST(Span, NestsAndFollowsTaskAcrossThreads) {
  LogCapture capture;
  // With four threads the coroutine may resume on a different one after each wait.
  runtime::Runtime rt(4);
  auto result = rt.block_on([]() -> asio::awaitable<void> {
    auto outer = ZINQ_SPAN(LogLevel::Info, "zinq_zivurerav", "custody.put", field("custody.size", 3));
    auto entered_outer = outer.enter();
    auto inner = ZINQ_SPAN_NAMED(LogLevel::Info, "zinq_zivurerav", std::string("custody.") + "write");
    auto entered_inner = inner.enter();
    for (int i = 0; i < 10; ++i) {
      // Each wait suspends the coroutine, so the step is logged after a resume and the entered
      // spans must have come back with the task.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
      ZINQ_INFO("zinq_zivurerav", "step", field("i", i));
    }
  }());
  ASSERT_TRUE(result);
  ZINQ_INFO("zinq_zivurerav", "outside");
  auto steps = capture.with_message("step");
  ASSERT_EQ(steps.size(), 10u);
  for (const auto& e : steps) {
    ASSERT_EQ(e.spans.size(), 2u);
    EXPECT_EQ(e.spans[0].name, "custody.write");
    EXPECT_EQ(e.spans[1].name, "custody.put");
    EXPECT_EQ(e.spans[1].fields, (std::vector<RecordedField>{{"custody.size", std::int64_t{3}}}));
  }
  auto outside = capture.with_message("outside");
  ASSERT_EQ(outside.size(), 1u);
  EXPECT_TRUE(outside[0].spans.empty());
}

TEST(Log, ConcurrentLoggingWhileLayersChange) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread takes t by value because the loop variable changes and ends; stop is shared by
    // reference and outlives the joins.
    threads.emplace_back([&stop, t] {
      while (!stop) ZINQ_INFO("zinq_stress", "spin", field("t", t));
    });
  }
  // Each round adds and removes a layer while the four threads keep logging. No event is compared:
  // the test is that the run gets through to the joins.
  for (int i = 0; i < 50; ++i) {
    LogCapture capture;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  stop = true;
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace zinq::telemetry
