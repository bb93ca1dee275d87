// The connections' deadlines behind one timer wait: a deadline later than the one waited for
// sets no new wait, an earlier one does and comes when due, and a wait that comes early finds
// nothing due and waits on for the next deadline. And a connection's deadline that is due
// already when its flush ends is handled then, not through a wait.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <string>
#include <memory>
#include <vector>

#include "../src/conn_deadlines.hpp"
#include "../src/quic_core.hpp"
#include "test_support.hpp"
#include "zinq/endpoint/endpoint.hpp"
#include "zinq/runtime/runtime.hpp"

namespace zinq::endpoint {
namespace {

using detail::ConnDeadlines;
using detail::now_ns;

constexpr std::uint64_t kHour = std::uint64_t{3600} * 1'000'000'000;
constexpr std::uint64_t kMillisecond = 1'000'000;

struct Owner final : detail::Timed {
  Owner(std::vector<int>& log, int name) : log(log), name(name) {}
  void on_deadline() override { log.push_back(name); }
  std::vector<int>& log;
  int name;
};

struct Rig {
  asio::io_context io;
  detail::Strand strand = asio::make_strand(io.get_executor());
  std::shared_ptr<ConnDeadlines> deadlines = std::make_shared<ConnDeadlines>(strand);
  std::vector<int> log;

  std::shared_ptr<Owner> owner(int name) { return std::make_shared<Owner>(log, name); }
  // Runs the strand's work until `done` holds; a wait that never comes fails here.
  template <class Done>
  void run_until(Done done) {
    while (!done()) {
      if (io.run_one_for(std::chrono::seconds(60)) == 0) break;
    }
  }
};

TEST(ConnDeadlines, ALaterDeadlineSetsNoWaitAnEarlierOneDoesAndComesWhenDue) {
  Rig rig;
  const auto a = rig.owner(1);
  const auto b = rig.owner(2);
  const auto c = rig.owner(3);
  asio::post(rig.strand, [&] {
    const std::uint64_t now = now_ns();
    rig.deadlines->set(a, now + kHour);
    EXPECT_EQ(rig.deadlines->waits_set(), 1u);
    // Later than the wait, for another owner and for the same one moved on: no new wait.
    rig.deadlines->set(b, now + 2 * kHour);
    rig.deadlines->set(a, now + 3 * kHour);
    EXPECT_EQ(rig.deadlines->waits_set(), 1u);
    EXPECT_EQ(rig.deadlines->armed_at(), now + kHour);
    // Earlier: the wait moves to it.
    rig.deadlines->set(c, now + kMillisecond);
    EXPECT_EQ(rig.deadlines->waits_set(), 2u);
    EXPECT_EQ(rig.deadlines->armed_at(), now + kMillisecond);
  });
  rig.run_until([&] { return !rig.log.empty(); });
  EXPECT_EQ(rig.log, (std::vector<int>{3}));
  // The next wait is for the earliest deadline left.
  EXPECT_EQ(rig.deadlines->waits_set(), 3u);
  EXPECT_GT(rig.deadlines->armed_at(), now_ns() + kHour);
  rig.deadlines->cancel();
}

TEST(ConnDeadlines, AWaitForADeadlineThatMovedOnOrWentComesEarlyAndWaitsForTheNext) {
  Rig rig;
  const auto a = rig.owner(1);
  const auto b = rig.owner(2);
  const auto c = rig.owner(3);
  asio::post(rig.strand, [&] {
    const std::uint64_t now = now_ns();
    rig.deadlines->set(a, now + kMillisecond);
    rig.deadlines->set(b, now + 2 * kMillisecond);
    rig.deadlines->set(c, now + 3 * kMillisecond);
    rig.deadlines->set(a, now + 4 * kMillisecond);  // moved on
    rig.deadlines->clear(*b);                       // went
    rig.deadlines->set(c, UINT64_MAX);              // none any more
  });
  rig.run_until([&] { return !rig.log.empty(); });
  EXPECT_EQ(rig.log, (std::vector<int>{1}));
}

// One small request and its echo on a new stream, one after another; how many came back whole.
asio::awaitable<int> exchanges(Connection conn, int count) {
  const std::vector<std::uint8_t> request(100, 'q');
  int whole = 0;
  for (int i = 0; i < count; ++i) {
    auto opening = conn.open_bi();
    auto stream = co_await std::move(opening);
    if (!stream) co_return whole;
    auto writing = stream->send.write_all(request);
    auto written = co_await std::move(writing);
    auto finishing = stream->send.finish();
    auto finished = co_await std::move(finishing);
    if (!written || !finished) co_return whole;
    auto reading = stream->recv.read_to_end(1024);
    auto answer = co_await std::move(reading);
    if (answer && *answer == request) ++whole;
  }
  co_return whole;
}

// Each exchange sends a packet or two each way, and each flush leaves the pacer's next send
// time behind it, most often due before the flush ends. Were a deadline already due waited
// for, every flush would set a wait (about nine an exchange); what is left are the
// acknowledgement and loss deadlines, which an exchange moves earlier a few times at most.
TEST(ConnDeadlines, ADeadlineAlreadyDueAtTheEndOfAFlushSetsNoWait) {
  runtime::Runtime rt{2};
  auto server = Endpoint::bind(rt.executor(), testing::loopback_options());
  ASSERT_TRUE(server) << server.error().to_string();
  server->register_handler("zinq/echo/1", std::make_shared<testing::EchoHandler>());
  auto client = Endpoint::bind(rt.executor(), testing::loopback_options());
  ASSERT_TRUE(client);
  auto connecting = client->connect(testing::dial_addr(*server), "zinq/echo/1");
  auto conn = rt.block_on(std::move(connecting)).value();
  ASSERT_TRUE(conn) << conn.error().to_string();
  (void)rt.block_on(exchanges(*conn, 5)).value();  // past the handshake's own deadlines

  constexpr int kExchanges = 100;
  const std::uint64_t before = detail::deadline_waits_set.load();
  EXPECT_EQ(rt.block_on(exchanges(*conn, kExchanges)).value(), kExchanges);
  const std::uint64_t waits = detail::deadline_waits_set.load() - before;
  EXPECT_LE(waits, 7u * kExchanges) << waits << " waits for " << kExchanges << " exchanges";
  conn->close(0, "done");
  rt.block_on(client->shutdown()).value();
  rt.block_on(server->shutdown()).value();
}

}  // namespace
}  // namespace zinq::endpoint
