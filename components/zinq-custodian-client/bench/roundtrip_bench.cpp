// Custody round trips of 4 KiB on loopback (a Put whose data comes back in a GetOk), one at a
// time and 32 in flight, beside the same endpoint's plain echo of 4 KiB per stream in the same
// run: the cost of the custody framing, the integer-array encoding and the decode on top of a
// QUIC stream exchange.

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "zinq/custodian_client/roundtrip.hpp"
#include "zinq/endpoint/endpoint.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/runtime/runtime.hpp"

namespace zinq::custodian_client {
namespace {

using namespace zinq::endpoint;

// "zinq/custody/1": answers a Put with its data in a GetOk. "zinq/echo/1": echoes the stream.
class Stub final : public ProtocolHandler {
 public:
  explicit Stub(bool custody) : custody_(custody) {}
  // Each stream is served by its own detached coroutine, so the loop is back at accept_bi at once
  // and 32 lanes are answered side by side. A failed accept_bi ends the loop.
  asio::awaitable<void> accept(Connection connection) override {
    for (;;) {
      auto s = co_await connection.accept_bi();
      if (!s) co_return;
      asio::co_spawn(co_await asio::this_coro::executor, serve(std::move(*s)), asio::detached);
    }
  }
  asio::awaitable<void> serve(BiStream s) {
    if (!custody_) {
      auto all = co_await s.recv.read_to_end(1 << 20);
      if (!all) co_return;
      (void)co_await s.send.write_all(*all);
      (void)co_await s.send.finish();
      co_return;
    }
    auto frame = co_await read_frame(s.recv);
    if (!frame) co_return;
    auto request = protocol::decode_custody_request(frame->payload);
    if (!request) co_return;
    auto* put = std::get_if<protocol::CustodyOperation::Put>(&request->operation.value);
    if (!put) co_return;
    // The round trip takes any answer but Error as its result, whatever the operation, so a GetOk
    // may answer a Put. The block thus crosses the wire both ways, as in the echo.
    auto answer = protocol::encode_custody_response_frame({protocol::CustodyResponse::GetOk{put->data}});
    (void)co_await s.send.write_all(*answer);
    (void)co_await s.send.finish();
  }

 private:
  bool custody_;
};

// Members are built in declaration order: the endpoints bind on rt's executor, and connect uses
// both endpoints, so the connections come last.
struct Pair {
  runtime::Runtime rt{2};
  Endpoint server;
  Endpoint client;
  Connection custody;
  Connection echo;

  static EndpointOptions options() {
    EndpointOptions o;
    // Port 0 lets the system pick a free port; connect reads the real one from bound_addrs.
    o.bind_addrs = {SocketAddr(asio::ip::address_v4::loopback(), 0)};
    o.transport.initial_rtt = std::chrono::milliseconds(10);
    return o;
  }
  Pair()
      : server(Endpoint::bind(rt.executor(), options()).value()),
        client(Endpoint::bind(rt.executor(), options()).value()),
        custody(connect(std::string(protocol::CUSTODY_ALPN), true)),
        echo(connect("zinq/echo/1", false)) {}
  // The handler is registered before the dial, so the server already knows the ALPN when the
  // client offers it.
  Connection connect(const std::string& alpn, bool custody_stub) {
    server.register_handler(alpn, std::make_shared<Stub>(custody_stub));
    EndpointAddr addr{server.node_id(), {}};
    for (const auto& b : server.bound_addrs()) addr.addrs.emplace_back(b);
    return rt.block_on(client.connect(addr, alpn)).value().value();
  }
  // This body runs before any member is destroyed, so rt can still drive both shutdowns.
  ~Pair() {
    (void)rt.block_on(client.shutdown());
    (void)rt.block_on(server.shutdown());
  }
};

// Built on the first call, which round_trips makes ahead of its timed loop, so binding and
// dialling stay out of the measurement.
Pair& pair() {
  static Pair p;
  return p;
}

const std::vector<std::uint8_t>& block() {
  static const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> v(4096);
    // 31 is odd, so every 256 bytes hold each value once. A CBOR integer takes one byte up to 23
    // and two above, so the 4096 elements encode to 16 * (24 + 2 * 232) = 7808 bytes.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i * 31);
    return v;
  }();
  return data;
}

asio::awaitable<bool> custody_once(Connection conn) {
  protocol::CustodyRequest put{{protocol::CustodyOperation::Put{
      {}, block(), protocol::unset_workspace_id(), "did:key:bench"}}};
  auto r = co_await custody_request_roundtrip(conn, std::move(put));
  co_return r.has_value();
}

asio::awaitable<bool> echo_once(Connection conn) {
  auto s = co_await conn.open_bi();
  if (!s) co_return false;
  if (!co_await s->send.write_all(block())) co_return false;
  // The stub reads to the end of the stream before it echoes, so without this finish the read
  // below would wait for an answer that never starts.
  if (!co_await s->send.finish()) co_return false;
  auto back = co_await s->recv.read_to_end(8192);
  co_return back.has_value() && back->size() == block().size();
}

// `rounds` exchanges per lane, `lanes` lanes at once.
template <class Once>
asio::awaitable<int> run_lanes(Connection conn, int lanes, int rounds, Once once) {
  std::vector<runtime::JoinHandle<int>> tasks;
  for (int l = 0; l < lanes; ++l) {
    // The lambda captures nothing and takes its state as parameters, which live in the coroutine
    // frame; captures would die with the temporary closure.
    tasks.push_back(runtime::spawn(co_await asio::this_coro::executor,
                                   [](Connection c, int n, Once f) -> asio::awaitable<int> {
                                     int ok = 0;
                                     for (int i = 0; i < n; ++i) ok += co_await f(c) ? 1 : 0;
                                     co_return ok;
                                   }(conn, rounds, once)));
  }
  int ok = 0;
  // A lane that fails to join adds nothing, so the total falls short and the caller notices.
  for (auto& t : tasks) {
    auto joined = co_await t.join();
    if (joined) ok += *joined;
  }
  co_return ok;
}

template <bool Custody>
void round_trips(benchmark::State& state) {
  auto& p = pair();
  const int lanes = static_cast<int>(state.range(0));
  const int rounds = 64;
  for (auto _ : state) {
    int ok = Custody ? p.rt.block_on(run_lanes(p.custody, lanes, rounds, custody_once)).value()
                     : p.rt.block_on(run_lanes(p.echo, lanes, rounds, echo_once)).value();
    // With 32 lanes the total must be 32 * 64 = 2048; one lost exchange marks the run as failed.
    if (ok != lanes * rounds) state.SkipWithError("round trip failed");
  }
  // An iteration is 64 exchanges at one lane and 2048 at 32, so compare items per second, not time
  // per iteration.
  state.SetItemsProcessed(state.iterations() * lanes * rounds);
}

void BM_EchoRoundTrips4KiB(benchmark::State& state) { round_trips<false>(state); }
void BM_CustodyRoundTrips4KiB(benchmark::State& state) { round_trips<true>(state); }
// The calling thread mostly waits in block_on while the runtime works, so wall time is measured,
// not that thread's CPU time.
BENCHMARK(BM_EchoRoundTrips4KiB)->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CustodyRoundTrips4KiB)->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zinq::custodian_client

BENCHMARK_MAIN();
