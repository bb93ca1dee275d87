// The node's logs and task services through their real handlers over loopback QUIC, the
// client holding the node's operator key:
//  - BM_LogsRingHistory: every event of a full 100,000-event ring in one history request;
//  - BM_LogsFileHistory: the history of a log directory (200 MB of JSON log files by default),
//    asked with a level so that the files are read rather than the ring;
//  - BM_TaskGetRoundTrips: task `Get` requests, one stream each, one after another on one
//    connection;
//  - BM_EchoRoundTrips: the floor of that, a handler on the same endpoints that writes each
//    request frame straight back.
// Items are events (logs) or round trips (tasks); bytes are the frame bytes received.
//
// `zinq-network-node-services-bench --write-logs DIR MB` writes the log files and exits, so
// that a script can hand the same files to another tool; the bench reads them from
// ZINQ_LOGS_BENCH_DIR when set, else writes its own into a temporary directory.

#include <benchmark/benchmark.h>

#include <asio/this_coro.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zinq/endpoint/endpoint.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/network/logs_handler.hpp"
#include "zinq/network/node_operator.hpp"
#include "zinq/network/task_handler.hpp"
#include "zinq/protocol/frame.hpp"
#include "zinq/protocol/records/logs.hpp"
#include "zinq/protocol/records/task.hpp"
#include "zinq/runtime/runtime.hpp"
#include "zinq/runtime/spawn.hpp"
#include "zinq/task/executor.hpp"
#include "zinq/task/registry.hpp"
#include "zinq/telemetry/line_format.hpp"
#include "zinq/telemetry/log_reader.hpp"
#include "zinq/telemetry/log_ring.hpp"

namespace zinq::network {
namespace node_services_bench {
namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kRingEvents = 100'000;
constexpr std::size_t kDefaultLogMegabytes = 200;
constexpr std::int64_t kBaseUs = 1'780'000'000'000'000;
constexpr const char* kEchoAlpn = "zinq/bench-echo/1";
constexpr int kRoundTripsPerIteration = 200;
constexpr const char* kWorkspace = "urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a01";

endpoint::EndpointOptions loopback_options() {
  endpoint::EndpointOptions o;
  o.secret_key = security::Secret32::random();
  o.bind_addrs = {endpoint::SocketAddr(asio::ip::address_v4::loopback(), 0)};
  o.transport.initial_rtt = std::chrono::milliseconds(10);
  return o;
}

const char* const kTargets[] = {"zinq_network::handler::statement", "zinq_host::serve",
                                "zinq_storage::commit", "zinq_network::handler::gsp",
                                "zinq_task::registry"};
const char* const kLevels[] = {"INFO", "DEBUG", "INFO", "WARN", "INFO", "TRACE", "ERROR", "INFO"};
const telemetry::LogLevel kLevelValues[] = {
    telemetry::LogLevel::Info, telemetry::LogLevel::Debug, telemetry::LogLevel::Info,
    telemetry::LogLevel::Warn, telemetry::LogLevel::Info,  telemetry::LogLevel::Trace,
    telemetry::LogLevel::Error, telemetry::LogLevel::Info};

// A node's ordinary event: a message and three fields of the kinds the services log.
telemetry::LogEvent ring_event(std::size_t i) {
  telemetry::LogEvent e;
  e.timestamp_us = kBaseUs + static_cast<std::int64_t>(i) * 37;
  e.event.metadata.name = "event handler.cpp:120";
  e.event.metadata.target = kTargets[i % std::size(kTargets)];
  e.event.metadata.level = kLevelValues[i % std::size(kLevelValues)];
  e.event.metadata.module_path = e.event.metadata.target;
  e.event.fields.push_back({"message", telemetry::LogValue::str("statement finished")});
  e.event.fields.push_back({"workspace", telemetry::LogValue::str(kWorkspace)});
  e.event.fields.push_back({"rows", telemetry::LogValue::of_u64(i % 5000)});
  const auto elapsed = static_cast<std::int64_t>(i % 97);
  e.event.fields.push_back({"elapsed_ms", telemetry::LogValue::of_i64(elapsed)});
  return e;
}

// One JSON line of the file format, as the node's file layer writes it.
std::string file_line(std::size_t i) {
  std::string line = "{\"timestamp\":\"";
  line += telemetry::format_timestamp(kBaseUs + static_cast<std::int64_t>(i) * 37);
  line += "\",\"level\":\"";
  line += kLevels[i % std::size(kLevels)];
  line += "\",\"fields\":{\"message\":";
  telemetry::append_json_string(line, "statement finished");
  line += ",\"workspace\":";
  telemetry::append_json_string(line, kWorkspace);
  line += ",\"rows\":" + std::to_string(i % 5000);
  line += ",\"elapsed_ms\":" + std::to_string(i % 97);
  line += "},\"target\":";
  telemetry::append_json_string(line, kTargets[i % std::size(kTargets)]);
  line += "}\n";
  return line;
}

// node.log.4 (oldest) .. node.log (newest), `megabytes` MB in all; the files' times are set
// oldest first, the order the reader reads them in.
bool write_log_files(const stdfs::path& dir, std::size_t megabytes) {
  constexpr int kFiles = 5;
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return false;
  const std::size_t per_file = megabytes * 1'000'000 / kFiles;
  std::size_t i = 0;
  const auto now = stdfs::file_time_type::clock::now();
  for (int f = kFiles - 1; f >= 0; --f) {
    const std::string name = f == 0 ? std::string("node.log") : "node.log." + std::to_string(f);
    const stdfs::path path = dir / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string block;
    std::size_t written = 0;
    while (written < per_file) {
      block.clear();
      while (block.size() < (1 << 20) && written + block.size() < per_file) block += file_line(i++);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      written += block.size();
    }
    if (!out) return false;
    out.close();
    stdfs::last_write_time(path, now - std::chrono::hours(f + 1), ec);
    if (ec) return false;
  }
  return true;
}

std::uintmax_t directory_bytes(const stdfs::path& dir) {
  std::uintmax_t total = 0;
  for (const auto& entry : stdfs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("node.log")) total += entry.file_size();
  }
  return total;
}

// The log directory of BM_LogsFileHistory: ZINQ_LOGS_BENCH_DIR, else one written once into a
// temporary directory that is removed at exit.
struct LogDirectory {
  stdfs::path path;
  bool owned = false;
  LogDirectory() {
    if (const char* given = std::getenv("ZINQ_LOGS_BENCH_DIR"); given && *given) {
      path = given;
      return;
    }
    path = stdfs::temp_directory_path() / ("zinq-logs-bench-" + std::to_string(::getpid()));
    owned = write_log_files(path, kDefaultLogMegabytes);
  }
  ~LogDirectory() {
    std::error_code ec;
    if (owned) stdfs::remove_all(path, ec);
  }
};

const LogDirectory& log_directory() {
  static LogDirectory dir;
  return dir;
}

// Writes each request frame straight back, one stream at a time per connection.
class EchoHandler final : public endpoint::ProtocolHandler {
 public:
  asio::awaitable<void> accept(endpoint::Connection connection) override {
    for (;;) {
      auto stream = co_await connection.accept_bi();
      if (!stream) co_return;
      auto frame = co_await endpoint::read_frame(stream->recv);
      if (!frame) continue;
      std::vector<std::uint8_t> out(protocol::FRAME_HEADER_BYTES + 1 + frame->payload.size());
      const auto header =
          protocol::frame_header(static_cast<std::uint32_t>(frame->payload.size() + 1));
      std::copy(header.begin(), header.end(), out.begin());
      out[protocol::FRAME_HEADER_BYTES] = protocol::to_u8(frame->type);
      std::copy(frame->payload.begin(), frame->payload.end(),
                out.begin() + protocol::FRAME_HEADER_BYTES + 1);
      (void)co_await endpoint::write_frame_bytes(stream->send, out);
      (void)co_await stream->send.finish();
    }
  }
};

// A server endpoint with the three services and a client endpoint whose key is the operator's.
struct Node {
  runtime::Runtime rt{2};
  endpoint::Endpoint server;
  endpoint::Endpoint client;
  std::shared_ptr<telemetry::LogRingBuffer> ring =
      std::make_shared<telemetry::LogRingBuffer>(1024, kRingEvents);
  std::shared_ptr<task::TaskRegistry> registry = std::make_shared<task::TaskRegistry>();

  explicit Node(std::optional<stdfs::path> log_dir = std::nullopt)
      : server(endpoint::Endpoint::bind(rt.executor(), loopback_options()).value()),
        client(endpoint::Endpoint::bind(rt.executor(), loopback_options()).value()) {
    OperatorPolicy operators{client.node_id(), std::nullopt, nullptr};
    LogsServiceConfig logs;
    logs.log_ring = ring;
    logs.log_dir = std::move(log_dir);
    server.register_handler(std::string(LOGS_ALPN),
                            std::make_shared<LogsHandler>(std::move(logs), operators));
    server.register_handler(
        std::string(TASK_ALPN),
        std::make_shared<TaskHandler>(std::make_shared<task::TaskExecutor>(registry), operators));
    server.register_handler(kEchoAlpn, std::make_shared<EchoHandler>());
  }
  ~Node() {
    (void)rt.block_on(client.shutdown());
    (void)rt.block_on(server.shutdown());
  }
  endpoint::Connection dial(std::string_view alpn) {
    endpoint::EndpointAddr addr{server.node_id(), {}};
    for (const auto& b : server.bound_addrs()) addr.addrs.emplace_back(b);
    return rt.block_on(client.connect(addr, std::string(alpn))).value().value();
  }
};

struct Received {
  std::size_t events = 0;
  std::size_t bytes = 0;
  bool ok = false;
};

// One history request; every batch read until the final one.
asio::awaitable<Received> logs_history(endpoint::Connection conn, protocol::LogsRequest request) {
  Received got;
  auto frame = protocol::encode_frame(protocol::MessageType::LogsRequest, request);
  if (!frame) co_return got;
  auto stream = co_await conn.open_bi();
  if (!stream) co_return got;
  const std::vector<std::uint8_t> bytes = std::move(*frame);
  if (!co_await stream->send.write_all(bytes)) co_return got;
  (void)co_await stream->send.finish();
  for (;;) {
    auto read = co_await endpoint::read_frame(stream->recv);
    if (!read || read->type != protocol::MessageType::LogEventBatch) co_return got;
    got.bytes += protocol::FRAME_HEADER_BYTES + 1 + read->payload.size();
    auto batch = protocol::decode<protocol::LogEventBatch>(read->payload);
    if (!batch) co_return got;
    got.events += batch->events.size();
    if (batch->is_final) break;
  }
  got.ok = true;
  co_return got;
}

void run_history(benchmark::State& state, Node& node, const protocol::LogsRequest& request,
                 std::size_t expected_events) {
  auto conn = node.dial(LOGS_ALPN);
  std::size_t events = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto got = node.rt.block_on(logs_history(conn, request));
    if (!got || !got->ok || got->events != expected_events) {
      state.SkipWithError(("history incomplete: " +
                           std::to_string(got ? got->events : 0) + " of " +
                           std::to_string(expected_events) + " events").c_str());
      break;
    }
    events += got->events;
    bytes += got->bytes;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_LogsRingHistory(benchmark::State& state) {
  Node node;
  for (std::size_t i = 0; i < kRingEvents; ++i) (void)node.ring->push(ring_event(i));
  protocol::LogsRequest request;
  run_history(state, node, request, kRingEvents);
}
BENCHMARK(BM_LogsRingHistory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LogsFileHistory(benchmark::State& state) {
  const LogDirectory& dir = log_directory();
  // The reader's own count is the answer every request must reach, counted a step at a time
  // so that the process's peak memory is the history's own.
  auto lines = telemetry::LogFileLines::read(dir.path, "node.log");
  std::size_t expected = 0;
  if (lines) {
    std::vector<telemetry::LogEvent> step;
    for (bool more = true; more; expected += step.size(), step.clear()) {
      more = lines->next({telemetry::LogLevel::Trace, {}, {}}, 8192, step);
    }
  }
  if (!lines || lines->error() || expected == 0) {
    state.SkipWithError(("no log files under " + dir.path.string()).c_str());
    return;
  }
  Node node(dir.path);
  protocol::LogsRequest request;
  request.level = protocol::LogLevel::Trace;
  run_history(state, node, request, expected);
  const double file_bytes = static_cast<double>(directory_bytes(dir.path));
  state.counters["file_bytes_per_second"] = benchmark::Counter(
      file_bytes * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["file_bytes"] = file_bytes;
}
BENCHMARK(BM_LogsFileHistory)->Unit(benchmark::kMillisecond)->UseRealTime();

// `bytes` on a stream of its own; true once one answer frame came back.
asio::awaitable<bool> round_trip(endpoint::Connection conn, const std::vector<std::uint8_t>& bytes,
                                 protocol::MessageType answer) {
  auto stream = co_await conn.open_bi();
  if (!stream) co_return false;
  if (!co_await stream->send.write_all(bytes)) co_return false;
  (void)co_await stream->send.finish();
  auto read = co_await endpoint::read_frame(stream->recv);
  co_return read.has_value() && read->type == answer;
}

void run_round_trips(benchmark::State& state, Node& node, std::string_view alpn,
                     const std::vector<std::uint8_t>& bytes, protocol::MessageType answer) {
  auto conn = node.dial(alpn);
  for (auto _ : state) {
    auto ok = node.rt.block_on([](endpoint::Connection c, const std::vector<std::uint8_t>& b,
                                  protocol::MessageType a) -> asio::awaitable<int> {
      int n = 0;
      for (int i = 0; i < kRoundTripsPerIteration; ++i) n += co_await round_trip(c, b, a) ? 1 : 0;
      co_return n;
    }(conn, bytes, answer));
    if (!ok || *ok != kRoundTripsPerIteration) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRoundTripsPerIteration);
}

std::vector<std::uint8_t> task_get_frame(const task::TaskId& id) {
  protocol::TaskRequest request{1, protocol::TaskOperation{protocol::TaskOperation::Get{id.str()}},
                                std::nullopt};
  return protocol::encode_frame(protocol::MessageType::TaskRequest, request).value();
}

void BM_TaskGetRoundTrips(benchmark::State& state) {
  Node node;
  const task::TaskId id = task::new_task_id();
  protocol::TaskOrigin origin;
  origin.caller = "did:key:z6MkpTHR8VNsBxYAAWHut2Geadd9jSwuBV8xRoAnwWsdvktH";
  origin.entrypoint = "sparql";
  auto submitted =
      node.rt.block_on(node.registry->submit_task(id, origin, std::nullopt, task::TaskKind::Query));
  if (!submitted || !*submitted) {
    state.SkipWithError("submit failed");
    return;
  }
  run_round_trips(state, node, TASK_ALPN, task_get_frame(id), protocol::MessageType::TaskResponse);
}
BENCHMARK(BM_TaskGetRoundTrips)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EchoRoundTrips(benchmark::State& state) {
  Node node;
  run_round_trips(state, node, kEchoAlpn, task_get_frame(task::new_task_id()),
                  protocol::MessageType::TaskRequest);
}
BENCHMARK(BM_EchoRoundTrips)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace node_services_bench
}  // namespace zinq::network

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--write-logs") {
    const auto megabytes = static_cast<std::size_t>(std::stoul(argv[3]));
    if (!zinq::network::node_services_bench::write_log_files(argv[2], megabytes)) {
      std::cerr << "could not write the log files under " << argv[2] << "\n";
      return 1;
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
