// Workspace `Info` requests per second over loopback QUIC against a trivial executor, with 1
// and 32 streams in flight, beside an echo service on the same endpoints that answers each
// request frame with its own bytes: the floor of one request and one answer per stream.
// `compare.sh` prints the ratio.

#include <benchmark/benchmark.h>

#include <asio/this_coro.hpp>

#include "zinq/endpoint/endpoint.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/network/workspace_handler.hpp"
#include "zinq/protocol/frame.hpp"
#include "zinq/runtime/runtime.hpp"
#include "zinq/runtime/spawn.hpp"

namespace zinq::network {
namespace services_bench {
namespace {

// Measures how many small requests one QUIC connection carries per second, for the workspace
// service and for a bare echo. A run binds a server and a client endpoint on one runtime,
// registers both handlers on the server and connects with the ALPN under test, so the two
// benchmarks differ only in the handler that answers. Each timed iteration spawns the tasks, which
// send the same prepared frame over and over, and joins them all. Their counts of answered
// requests are summed and checked against the expected total at the end.
constexpr const char* kWs = "urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a01";
constexpr const char* kEchoAlpn = "zinq/bench-echo/1";
constexpr std::int64_t kPerStreamTask = 50;

class TrivialExecutor final : public WorkspaceExecutor {
 public:
  // The request's operation is not looked at: the same profile goes back each time, so almost no
  // executor work enters the figure.
  asio::awaitable<protocol::WorkspaceResponse> execute(protocol::WorkspaceRequest request,
                                                       RequestCaller) override {
    protocol::WorkspaceProfile profile;
    profile.workspace_id = core::parse_workspace_id(kWs).value();
    co_return workspace_ok_response({protocol::WorkspacePayload::WorkspaceDetail{std::move(profile)}},
                                    request.version);
  }
};

// Reads one frame per stream and writes its bytes back, then finishes.
class EchoHandler final : public endpoint::ProtocolHandler {
 public:
  asio::awaitable<void> accept(endpoint::Connection connection) override {
    const auto executor = co_await asio::this_coro::executor;
    // Loops until accept_bi fails. Each echo is detached, so a slow stream does not hold up the
    // accepting of the next.
    while (co_await next(connection, executor)) {
    }
  }

 private:
  static asio::awaitable<bool> next(endpoint::Connection& connection, const asio::any_io_executor& executor) {
    auto stream = co_await connection.accept_bi();
    if (!stream) co_return false;
    runtime::spawn_detached(executor, echo(std::move(*stream)));
    co_return true;
  }
  // Takes the stream by value: the detached coroutine outlives the call in next() and must own it.
  static asio::awaitable<void> echo(endpoint::BiStream s) {
    auto frame = co_await endpoint::read_frame(s.recv);
    if (!frame) co_return;
    std::vector<std::uint8_t> out(protocol::FRAME_HEADER_BYTES + 1 + frame->payload.size());
    // The length counts the type byte as well as the payload: a 40-byte payload gives 41 here and
    // a buffer of 45 bytes, with the type at index 4 and the payload from index 5.
    const auto header = protocol::frame_header(static_cast<std::uint32_t>(frame->payload.size() + 1));
    std::copy(header.begin(), header.end(), out.begin());
    out[4] = protocol::to_u8(frame->type);
    std::copy(frame->payload.begin(), frame->payload.end(), out.begin() + 5);
    (void)co_await endpoint::write_frame_bytes(s.send, out);
    (void)co_await s.send.finish();
  }
};

endpoint::EndpointOptions loopback_options() {
  endpoint::EndpointOptions o;
  o.secret_key = security::Secret32::random();
  // Port 0 lets the system pick a free port, so two endpoints can bind side by side; the real one
  // is read from bound_addrs().
  o.bind_addrs = {endpoint::SocketAddr(asio::ip::address_v4::loopback(), 0)};
  o.transport.initial_rtt = std::chrono::milliseconds(1);
  return o;
}

std::vector<std::uint8_t> info_frame() {
  const protocol::WorkspaceRequest request{
      1, {protocol::WorkspaceOperation::Info{core::parse_workspace_id(kWs).value()}}, std::nullopt};
  const auto payload = protocol::encode_workspace_request(request);
  std::vector<std::uint8_t> frame(5 + payload.size());
  const auto header = protocol::frame_header(static_cast<std::uint32_t>(payload.size() + 1));
  std::copy(header.begin(), header.end(), frame.begin());
  frame[4] = protocol::to_u8(protocol::MessageType::WorkspaceRequest);
  std::copy(payload.begin(), payload.end(), frame.begin() + 5);
  return frame;
}

// One request on a new stream and its whole answer.
asio::awaitable<bool> one_request(endpoint::Connection& conn, const std::vector<std::uint8_t>& frame) {
  auto stream = co_await conn.open_bi();
  if (!stream) co_return false;
  if (!co_await stream->send.write_all(frame)) co_return false;
  (void)co_await stream->send.finish();
  auto answer = co_await endpoint::read_frame(stream->recv);
  // Only the arrival of a frame is checked, not its type, since the echo answers with the
  // request's own type.
  co_return answer.has_value();
}

// Connection and frame are taken by value because one_request holds references to them across its
// suspensions.
asio::awaitable<std::int64_t> requests(endpoint::Connection conn, std::vector<std::uint8_t> frame,
                                       std::int64_t n) {
  std::int64_t done = 0;
  // The next request starts only after the previous answer, so one task keeps at most one stream
  // in flight.
  for (std::int64_t i = 0; i < n; ++i) done += (co_await one_request(conn, frame)) ? 1 : 0;
  co_return done;
}

// `range(0)` streams in flight on one connection to `alpn`, each request on a stream of its own.
void run_requests(benchmark::State& state, const std::string& alpn) {
  runtime::Runtime rt(4);
  auto server = endpoint::Endpoint::bind(rt.executor(), loopback_options()).value();
  auto client = endpoint::Endpoint::bind(rt.executor(), loopback_options()).value();
  server.register_handler(std::string(WORKSPACE_ALPN),
                          std::make_shared<WorkspaceHandler>(SessionStore(), std::make_shared<TrivialExecutor>()));
  server.register_handler(kEchoAlpn, std::make_shared<EchoHandler>());
  endpoint::EndpointAddr addr{server.node_id(), {}};
  for (const auto& b : server.bound_addrs()) addr.addrs.emplace_back(b);
  endpoint::Connection conn = rt.block_on(client.connect(addr, alpn)).value().value();
  const auto frame = info_frame();
  const auto in_flight = static_cast<std::size_t>(state.range(0));
  std::int64_t total = 0;
  for (auto _ : state) {
    std::vector<runtime::JoinHandle<std::int64_t>> tasks;
    for (std::size_t i = 0; i < in_flight; ++i) {
      tasks.push_back(runtime::spawn(rt.executor(), requests(conn, frame, kPerStreamTask)));
    }
    // Joining every task keeps the whole batch inside the iteration: 32 tasks make 32 * 50 = 1600
    // requests.
    for (auto& t : tasks) total += rt.block_on(t.join()).value().value();
  }
  // A failed request adds 0, so a single one leaves the total short and marks the run as an error.
  if (total != state.iterations() * static_cast<std::int64_t>(in_flight) * kPerStreamTask) {
    state.SkipWithError("a request went unanswered");
  }
  state.SetItemsProcessed(total);
  (void)rt.block_on(client.shutdown());
  (void)rt.block_on(server.shutdown());
}

void BM_WorkspaceInfoOverLoopback(benchmark::State& state) { run_requests(state, std::string(WORKSPACE_ALPN)); }
// Rates use wall time, as the CPU time of the waiting benchmark thread would miss work done on
// other threads.
BENCHMARK(BM_WorkspaceInfoOverLoopback)->Arg(1)->Arg(32)->UseRealTime();

void BM_EchoOverLoopback(benchmark::State& state) { run_requests(state, kEchoAlpn); }
BENCHMARK(BM_EchoOverLoopback)->Arg(1)->Arg(32)->UseRealTime();

}  // namespace
}  // namespace services_bench
}  // namespace zinq::network
