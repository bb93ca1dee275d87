// Loopback throughput and round trips of the QUIC endpoint: one stream, 16 parallel streams,
// 200 concurrent 1 MiB echoes, request/response round trips on one connection, many small
// requests in flight at once on one connection, and a new connection's first answer.

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include <array>

#include "zinq/endpoint/endpoint.hpp"
#include "zinq/runtime/runtime.hpp"

namespace zinq::endpoint {
namespace {

// Swallows each stream and answers with one byte; echoes when the stream starts with 'e'.
class SinkHandler final : public ProtocolHandler {
 public:
  asio::awaitable<void> accept(Connection connection) override {
    for (;;) {
      auto s = co_await connection.accept_bi();
      if (!s) co_return;
      asio::co_spawn(co_await asio::this_coro::executor, serve(std::move(*s)), asio::detached);
    }
  }
  static asio::awaitable<void> serve(BiStream s) {
    std::vector<std::uint8_t> buf(64 * 1024);
    bool echo = false;
    bool first = true;
    for (;;) {
      auto n = co_await s.recv.read_some(buf);
      if (!n || *n == 0) break;
      if (first) echo = buf[0] == 'e';
      first = false;
      if (echo && !co_await s.send.write_all(std::span(buf).first(*n))) co_return;
    }
    if (!echo) {
      const std::array<std::uint8_t, 1> done{1};
      (void)co_await s.send.write_all(done);
    }
    (void)co_await s.send.finish();
  }
};

struct Pair {
  runtime::Runtime rt{2};
  Endpoint server;
  Endpoint client;
  Connection conn;

  static EndpointOptions options(std::uint64_t streams) {
    EndpointOptions o;
    o.bind_addrs = {SocketAddr(asio::ip::address_v4::loopback(), 0)};
    o.transport.initial_rtt = std::chrono::milliseconds(10);
    o.transport.max_concurrent_streams = streams;
    return o;
  }
  explicit Pair(std::uint64_t streams = 256)
      : server(Endpoint::bind(rt.executor(), options(streams)).value()),
        client(Endpoint::bind(rt.executor(), options(streams)).value()),
        conn(connect()) {}
  Connection connect() {
    server.register_handler("zinq/bench/1", std::make_shared<SinkHandler>());
    EndpointAddr addr{server.node_id(), {}};
    for (const auto& b : server.bound_addrs()) addr.addrs.emplace_back(b);
    return rt.block_on(client.connect(addr, "zinq/bench/1")).value().value();
  }
  ~Pair() {
    (void)rt.block_on(client.shutdown());
    (void)rt.block_on(server.shutdown());
  }
};

// Sends `bytes` on a new stream (echoed back when `echo`), returns when the answer is read.
asio::awaitable<bool> transfer(Connection conn, std::size_t bytes, bool echo) {
  auto s = co_await conn.open_bi();
  if (!s) co_return false;
  std::vector<std::uint8_t> chunk(64 * 1024, 'x');
  chunk[0] = echo ? 'e' : 's';
  auto write = [&]() -> asio::awaitable<bool> {
    std::size_t left = bytes;
    while (left > 0) {
      const std::size_t n = std::min(left, chunk.size());
      if (!co_await s->send.write_all(std::span(chunk).first(n))) co_return false;
      chunk[0] = 'x';
      left -= n;
    }
    co_return (co_await s->send.finish()).has_value();
  };
  auto read = [&]() -> asio::awaitable<bool> {
    auto all = co_await s->recv.read_to_end(bytes + 1);
    co_return all.has_value() && all->size() == (echo ? bytes : 1);
  };
  using namespace asio::experimental::awaitable_operators;
  auto [w, r] = co_await (write() && read());
  co_return w && r;
}

asio::awaitable<int> parallel(Connection conn, int streams, std::size_t bytes, bool echo) {
  std::vector<runtime::JoinHandle<bool>> tasks;
  for (int i = 0; i < streams; ++i) {
    tasks.push_back(runtime::spawn(co_await asio::this_coro::executor, transfer(conn, bytes, echo)));
  }
  int ok = 0;
  for (auto& t : tasks) ok += (co_await t.join()).value_or(false) ? 1 : 0;
  co_return ok;
}

void BM_OneStream(benchmark::State& state) {
  Pair p;
  const std::size_t bytes = 32u << 20;
  for (auto _ : state) {
    if (!p.rt.block_on(transfer(p.conn, bytes, false)).value()) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_OneStream)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParallelStreams(benchmark::State& state) {
  Pair p;
  const int streams = static_cast<int>(state.range(0));
  const std::size_t bytes = 4u << 20;
  for (auto _ : state) {
    if (p.rt.block_on(parallel(p.conn, streams, bytes, false)).value() != streams) {
      state.SkipWithError("transfer failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * streams * bytes));
}
BENCHMARK(BM_ParallelStreams)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

// 200 streams each echoing 1 MiB; bytes counted one way.
void BM_ConcurrentEcho(benchmark::State& state) {
  Pair p;
  const int streams = 200;
  const std::size_t bytes = 1u << 20;
  for (auto _ : state) {
    if (p.rt.block_on(parallel(p.conn, streams, bytes, true)).value() != streams) {
      state.SkipWithError("echo failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * streams * bytes));
}
BENCHMARK(BM_ConcurrentEcho)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// One small request and its answer per stream, one after another on one connection.
void BM_RoundTrips(benchmark::State& state) {
  Pair p;
  const int batch = 200;
  for (auto _ : state) {
    auto ok = p.rt.block_on([](Connection conn) -> asio::awaitable<int> {
      int n = 0;
      for (int i = 0; i < 200; ++i) n += co_await transfer(conn, 64, true) ? 1 : 0;
      co_return n;
    }(p.conn));
    if (ok.value() != batch) state.SkipWithError("round trip failed");
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_RoundTrips)->Unit(benchmark::kMillisecond)->UseRealTime();

// One lane: `rounds` 64-byte echoes, each on a stream of its own, one after another.
asio::awaitable<int> small_echoes(Connection conn, int rounds) {
  std::array<std::uint8_t, 64> request{};
  request.fill('x');
  request[0] = 'e';
  int ok = 0;
  for (int i = 0; i < rounds; ++i) {
    auto s = co_await conn.open_bi();
    if (!s) continue;
    if (!co_await s->send.write_all(request) || !co_await s->send.finish()) continue;
    auto back = co_await s->recv.read_to_end(request.size() + 1);
    ok += back && back->size() == request.size() ? 1 : 0;
  }
  co_return ok;
}

// `lanes` small requests in flight at once on one connection (as many streams open), each
// lane starting its next as soon as its answer is in.
void BM_StreamsInFlight(benchmark::State& state) {
  const int lanes = static_cast<int>(state.range(0));
  Pair p(static_cast<std::uint64_t>(lanes));
  const int rounds = 8;
  for (auto _ : state) {
    auto ok = p.rt.block_on([](Connection conn, int lanes, int rounds) -> asio::awaitable<int> {
      std::vector<runtime::JoinHandle<int>> tasks;
      for (int l = 0; l < lanes; ++l) {
        tasks.push_back(
            runtime::spawn(co_await asio::this_coro::executor, small_echoes(conn, rounds)));
      }
      int n = 0;
      for (auto& t : tasks) n += (co_await t.join()).value_or(0);
      co_return n;
    }(p.conn, lanes, rounds));
    if (ok.value() != lanes * rounds) state.SkipWithError("a request failed");
  }
  state.SetItemsProcessed(state.iterations() * lanes * rounds);
}
BENCHMARK(BM_StreamsInFlight)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

// A new connection with the transport's default settings, one 64-byte echo on it, and its
// close: what every client command pays before its first answer.
void BM_ConnectAndEcho(benchmark::State& state) {
  runtime::Runtime rt{2};
  EndpointOptions o;
  o.bind_addrs = {SocketAddr(asio::ip::address_v4::loopback(), 0)};
  Endpoint server = Endpoint::bind(rt.executor(), o).value();
  Endpoint client = Endpoint::bind(rt.executor(), o).value();
  server.register_handler("zinq/bench/1", std::make_shared<SinkHandler>());
  EndpointAddr addr{server.node_id(), {}};
  for (const auto& b : server.bound_addrs()) addr.addrs.emplace_back(b);
  for (auto _ : state) {
    auto connected = rt.block_on(client.connect(addr, "zinq/bench/1"));
    if (!connected || !*connected) {
      state.SkipWithError("connect failed");
      break;
    }
    Connection conn = std::move(**connected);
    auto echoed = rt.block_on(small_echoes(conn, 1));
    conn.close(0, "done");
    if (echoed.value_or(0) != 1) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  (void)rt.block_on(client.shutdown());
  (void)rt.block_on(server.shutdown());
}
BENCHMARK(BM_ConnectAndEcho)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zinq::endpoint

BENCHMARK_MAIN();
