// Many short connections to one server, each from a fresh client endpoint, as one-shot callers
// (a command-line program run again and again) make them: ask once on one stream, then go,
// sometimes before the answer comes. The server answers each stream from a task of its own on
// the shared pool, as the node's request services do, so answers and closes race.

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

#include <atomic>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace zinq::endpoint {
namespace {

using testing::dial_addr;
using testing::loopback_options;

class PoolAnswerHandler final : public ProtocolHandler {
 public:
  explicit PoolAnswerHandler(asio::any_io_executor pool) : pool_(std::move(pool)) {}

  asio::awaitable<void> accept(Connection connection) override {
    for (;;) {
      auto stream = co_await connection.accept_bi();
      if (!stream) co_return;
      runtime::spawn_detached(pool_, answer(std::move(*stream), &answered));
    }
  }

  static asio::awaitable<void> answer(BiStream s, std::atomic<int>* answered) {
    auto request = co_await s.recv.read_to_end(4096);
    if (!request) co_return;
    std::vector<std::uint8_t> reply(request->rbegin(), request->rend());
    if (!co_await s.send.write_all(reply)) co_return;
    if (co_await s.send.finish()) ++*answered;
  }

  std::atomic<int> answered{0};

 private:
  asio::any_io_executor pool_;
};

// What one caller does before it goes.
enum class Caller { WaitsForAnswer, LeavesAfterAsking, LeavesAtOnce };

asio::awaitable<bool> one_caller(asio::any_io_executor ex, EndpointAddr server, Caller kind,
                                 int round) {
  auto client = Endpoint::bind(ex, loopback_options());
  if (!client) co_return false;
  bool ok = true;
  {
    auto conn = co_await client->connect(server, "zinq/answer/1");
    if (!conn) {
      ADD_FAILURE() << "round " << round << ": " << conn.error().to_string();
      ok = false;
    } else if (kind != Caller::LeavesAtOnce) {
      auto s = co_await conn->open_bi();
      const std::string text = "request " + std::to_string(round);
      const std::vector<std::uint8_t> request(text.begin(), text.end());
      ok = s && co_await s->send.write_all(request) && co_await s->send.finish();
      if (ok && kind == Caller::WaitsForAnswer) {
        auto reply = co_await s->recv.read_to_end(4096);
        ok = reply && std::vector<std::uint8_t>(reply->rbegin(), reply->rend()) == request;
      }
    }
  }
  co_await client->shutdown();
  co_return ok;
}

TEST(ConnectionChurnTest, ServerOutlivesManyCallersThatComeAskAndGo) {
  runtime::Runtime rt{4};
  auto handler = std::make_shared<PoolAnswerHandler>(rt.executor());
  auto server = Endpoint::bind(rt.executor(), loopback_options()).value();
  server.register_handler("zinq/answer/1", handler);
  const EndpointAddr addr = dial_addr(server);

  constexpr int kRounds = 60;
  int good = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto kind = static_cast<Caller>(round % 3);
    good += rt.block_on(one_caller(rt.executor(), addr, kind, round)).value_or(false) ? 1 : 0;
  }
  EXPECT_EQ(good, kRounds);
  // Still serving after them all, and every caller that waited got its answer.
  EXPECT_TRUE(rt.block_on(one_caller(rt.executor(), addr, Caller::WaitsForAnswer, kRounds))
                  .value_or(false));
  EXPECT_GE(handler->answered.load(), kRounds / 3 + 1);
  rt.block_on(server.shutdown()).value();
}

}  // namespace
}  // namespace zinq::endpoint
