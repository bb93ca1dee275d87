/*
 * Checks a bounded log ring from three sides: reading its tail, following it live and filling it
 * through a logging layer. The first two tests push events whose timestamp is a plain counter, so
 * a list of timestamps shows which events survived and in what order. The third sends log macros
 * through a filtered layer and reads the stored events back from the ring.
 */
#include "zinq/telemetry/log_ring.hpp"

#include <gtest/gtest.h>

#include "zinq/runtime/runtime.hpp"
#include "zinq/telemetry/log.hpp"

namespace zinq::telemetry {
namespace {

LogEvent numbered(std::int64_t n) {
  LogEvent e;
  e.timestamp_us = n;
  return e;
}

std::vector<std::int64_t> stamps(const std::vector<LogEvent>& events) {
  std::vector<std::int64_t> out;
  for (const auto& e : events) out.push_back(e.timestamp_us);
  return out;
}

TEST(LogRingBuffer, TailKeepsNewestOldestFirst) {
  LogRingBuffer ring(16, 100'000);
  EXPECT_TRUE(ring.log_ring_tail(0)->empty());
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(ring.push(numbered(i)));
  EXPECT_EQ(stamps(*ring.log_ring_tail(10)), (std::vector<std::int64_t>{1, 2, 3}));
  // Pushing stamps up to 100,001 into room for 100,000 drops stamp 1, so the full tail runs from 2
  // to 100,001.
  for (int i = 4; i <= 100'001; ++i) ASSERT_TRUE(ring.push(numbered(i)));
  auto tail = *ring.log_ring_tail(100'000);
  ASSERT_EQ(tail.size(), 100'000u);
  EXPECT_EQ(tail.front().timestamp_us, 2);  // the first event is gone
  EXPECT_EQ(tail.back().timestamp_us, 100'001);
  EXPECT_EQ(stamps(*ring.log_ring_tail(2)), (std::vector<std::int64_t>{100'000, 100'001}));
}

TEST(LogRingBuffer, LaggingFollowerIsToldWhatItMissed) {
  // A follower has room for 4 events here. Six pushes overrun it by 2, so stamps 1 and 2 are lost
  // and the first receive reports the lag before 3 to 6 arrive.
  LogRingBuffer ring(4, 100);
  ASSERT_TRUE(ring.push(numbered(0)));  // nobody follows yet: not replayed later
  auto follower = ring.subscribe();
  for (int i = 1; i <= 6; ++i) ASSERT_TRUE(ring.push(numbered(i)));
  auto rt = runtime::Runtime::current_thread();
  // The receiver is moved in as a parameter, so it lives in the coroutine's own frame across each
  // wait.
  auto got = rt->block_on([](runtime::BroadcastReceiver<LogEvent> rx) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (int i = 0; i < 5; ++i) {
      auto r = co_await rx.recv();
      out.push_back(r ? std::to_string(r->timestamp_us) : r.error().to_string());
    }
    co_return out;
  }(std::move(follower)));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"receiver lagged by 2", "3", "4", "5", "6"}));
}

TEST(LogBroadcastLayer, RecordsFieldsSpansAndMetadata) {
  auto ring = std::make_shared<LogRingBuffer>(16, 16);
  ScopedLayer layer(std::make_shared<LogBroadcastLayer>(ring, Filter::parse("warn,zinq_storage=trace")));
  ZINQ_TRACE("zinq_storage", "outside", field("ratio", 0.25), field("n", -1), field("u", 2u),
             field("ok", true), field("s", "text"));
  {
    auto a = ZINQ_SPAN(LogLevel::Info, "zinq_storage", "a");
    auto ea = a.enter();
    auto hidden = ZINQ_SPAN(LogLevel::Info, "zinq_other", "hidden");  // disabled by the filter
    auto eh = hidden.enter();
    auto b = ZINQ_SPAN(LogLevel::Debug, "zinq_storage", "b", field("k", 1));
    auto eb = b.enter();
    ZINQ_WARN("zinq_storage", "inside");
  }
  ZINQ_INFO("zinq_other", "filtered out");
  auto events = *ring->log_ring_tail(10);
  ASSERT_EQ(events.size(), 2u);
  const LogEvent& outside = events[0];
  EXPECT_FALSE(outside.spans);
  EXPECT_FALSE(outside.trace_id);
  // The message comes first. The double is kept as debug text, while integers keep their
  // signedness.
  std::vector<LogField> want{{"message", LogValue::debug("outside")}, {"ratio", LogValue::debug("0.25")},
                             {"n", LogValue::of_i64(-1)},           {"u", LogValue::of_u64(2)},
                             {"ok", LogValue::of_bool(true)},       {"s", LogValue::str("text")}};
  EXPECT_EQ(outside.event.fields, want);
  EXPECT_EQ(outside.event.metadata.target, "zinq_storage");
  EXPECT_EQ(outside.event.metadata.level, LogLevel::Trace);
  EXPECT_TRUE(outside.event.metadata.name.starts_with("event "));
  EXPECT_TRUE(outside.event.metadata.line.has_value());
  ASSERT_TRUE(events[1].spans);
  // The innermost span comes first, the span refused by the filter leaves no entry, and b arrives
  // without its field k.
  EXPECT_EQ(*events[1].spans, (std::vector<LogSpan>{{"b", {}}, {"a", {}}}));
}

}  // namespace
}  // namespace zinq::telemetry
