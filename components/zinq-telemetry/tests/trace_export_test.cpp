/*
 * Tests the way of a span from its creation to an OTLP collector, over real gRPC on the loopback
 * address. Spans come either from ZINQ_SPAN through the trace export layer or straight from
 * submit, and the exporter sends them in batches to an in-process server that stores what it
 * receives. Shutting the exporter down flushes its queue, so the tests call it before they expect
 * spans at the server or read the final counters. The remaining tests cover configuration from
 * environment variables, which are process-wide and therefore unset again before any assertion,
 * and the loading of the exporter module.
 */
#include "zinq/telemetry/trace_export.hpp"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zinq/telemetry/line_format.hpp"
#include "zinq/telemetry/log.hpp"
#include "zinq/telemetry/log_ring.hpp"
#include "zinq/telemetry/otlp_exporter.hpp"
#include "zinq/telemetry/setup.hpp"
#include "zinq_otlp_trace.grpc.pb.h"
#include "../otlp/module_loader.hpp"

namespace zinq::telemetry {
namespace {

namespace pb = opentelemetry::proto::collector::trace::v1;

// A collector on 127.0.0.1 that keeps every request and the metadata it came with.
class CollectorStub final : public pb::TraceService::Service {
 public:
  // gRPC calls this on its own threads while the test reads from another, so the mutex guards both
  // containers. The request belongs to gRPC and is copied to outlive the call.
  grpc::Status Export(grpc::ServerContext* ctx, const pb::ExportTraceServiceRequest* request,
                      pb::ExportTraceServiceResponse* /*response*/) override {
    std::lock_guard lock(mu_);
    requests_.push_back(*request);
    // Metadata keys and values are views without a terminating null, hence the copies by length. A
    // key that comes more than once keeps the value visited last.
    for (const auto& [k, v] : ctx->client_metadata()) {
      metadata_[std::string(k.data(), k.size())] = std::string(v.data(), v.size());
    }
    return grpc::Status::OK;
  }
  // Returns a copy made under the lock, so the caller can walk it while further exports arrive.
  std::vector<pb::ExportTraceServiceRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::map<std::string, std::string> metadata() {
    std::lock_guard lock(mu_);
    return metadata_;
  }

 private:
  std::mutex mu_;
  std::vector<pb::ExportTraceServiceRequest> requests_;
  std::map<std::string, std::string> metadata_;
};

// The service is declared before the server and so outlives it: gRPC keeps only the pointer given
// to RegisterService.
struct Collector {
  CollectorStub service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  Collector() {
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port, so parallel runs do not collide. BuildAndStart
    // stores the chosen number in port, which stays 0 if binding failed.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    server = builder.BuildAndStart();
  }
  ~Collector() { server->Shutdown(); }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port); }
  // Flattens requests, resources and scopes into one list, so callers need not care how the
  // exporter split the spans into batches.
  std::vector<pb::Span> spans() {
    std::vector<pb::Span> out;
    for (const auto& r : service.requests()) {
      for (const auto& rs : r.resource_spans()) {
        for (const auto& ss : rs.scope_spans()) {
          for (const auto& s : ss.spans()) out.push_back(s);
        }
      }
    }
    return out;
  }
};

// Formats every event as the log files would, to see the trace id in the line.
class JsonLines final : public Layer {
 public:
  JsonLines() : Layer(Filter::parse("trace")) {}
  // Formats inside the callback and keeps only the text, so nothing refers to the event once this
  // returns.
  void on_event(const Event& event) override {
    std::lock_guard lock(mu_);
    lines.push_back(format_json_line(event));
  }
  std::mutex mu_;
  std::vector<std::string> lines;
};

// The prefix carries the wire type, so an integer 3 gives "i:3" and a string 3 gives "s:3", and a
// test notices a value exported with the wrong type. A value of another kind, such as an array,
// ends as "absent" like a missing key.
std::string attribute_text(const pb::Span& span, const std::string& key) {
  for (const auto& kv : span.attributes()) {
    if (kv.key() != key) continue;
    const auto& v = kv.value();
    if (v.has_string_value()) return "s:" + v.string_value();
    if (v.has_int_value()) return "i:" + std::to_string(v.int_value());
    if (v.has_bool_value()) return v.bool_value() ? "b:true" : "b:false";
    if (v.has_double_value()) return "d:" + std::to_string(v.double_value());
  }
  return "absent";
}

TEST(TraceExport, NestedSpansReachTheCollectorWithIdsParentsAndAttributes) {
  Collector collector;
  ASSERT_NE(collector.port, 0);
  otlp::ExporterConfig config;
  config.endpoint = collector.endpoint();
  // Mixes padding, an entry without an equals sign, a name with a space, and one name twice in
  // different case. The stub must end up with "green", the later value, under the lower-case name,
  // as gRPC metadata keys have to be lower case.
  config.headers = otlp::parse_headers(" X-Team = blue , no-equals-sign, bad name=1, x-team=green");
  config.service_name = "zinq-test";
  auto exporter = otlp::Exporter::build(config);
  ASSERT_TRUE(exporter) << exporter.error();

  auto json = std::make_shared<JsonLines>();
  auto ring = std::make_shared<LogRingBuffer>(16, 16);
  {
    // The layers are declared before the spans in this block, so they are destroyed after them:
    // each span still finds the export layer installed when it ends.
    ScopedLayer export_layer(make_trace_export_layer(*exporter, Filter::parse("trace")));
    ScopedLayer json_layer(json);
    ScopedLayer ring_layer(std::make_shared<LogBroadcastLayer>(ring, Filter::parse("zinq_test=trace")));
    ZINQ_INFO("zinq_test", "before the spans");
    auto outer = ZINQ_SPAN(LogLevel::Info, "zinq_test", "custody.put", field("custody.size", 3));
    // Entering makes this the current span, which the two spans created below take as their
    // parent.
    auto outer_entered = outer.enter();
    {
      auto inner = ZINQ_SPAN(LogLevel::Info, "zinq_test", "custody.write", field("path", "a/b"));
      auto inner_entered = inner.enter();
      ZINQ_INFO("zinq_test", "written");
      inner.record(field("bytes", 4096));  // recorded after the start: exported at the end
    }
    {
      // This span is never entered; it must still be exported, with the outer span as its parent.
      auto sync = ZINQ_SPAN(LogLevel::Info, "zinq_test", "custody.sync", field("ok", true));
    }
  }
  (*exporter)->shutdown();

  EXPECT_EQ((*exporter)->exported(), 3u);
  EXPECT_EQ((*exporter)->dropped(), 0u);
  EXPECT_EQ(collector.service.metadata()["x-team"], "green");
  auto requests = collector.service.requests();
  ASSERT_FALSE(requests.empty());
  const auto& resource = requests[0].resource_spans(0).resource();
  ASSERT_EQ(resource.attributes_size(), 1);
  EXPECT_EQ(resource.attributes(0).key(), "service.name");
  EXPECT_EQ(resource.attributes(0).value().string_value(), "zinq-test");

  std::map<std::string, pb::Span> by_name;
  // Children end before their parent, so arrival order differs from creation order; looking spans
  // up by name keeps the checks independent of it.
  for (auto& s : collector.spans()) by_name[s.name()] = s;
  ASSERT_EQ(by_name.size(), 3u);
  const auto& put = by_name["custody.put"];
  const auto& write = by_name["custody.write"];
  const auto& sync = by_name["custody.sync"];
  // OTLP carries ids as raw bytes, 16 for a trace and 8 for a span, not as hex text. An all-zero
  // trace id is invalid, and an empty parent id marks a root span.
  EXPECT_EQ(put.trace_id().size(), 16u);
  EXPECT_EQ(put.span_id().size(), 8u);
  EXPECT_NE(put.trace_id(), std::string(16, '\0'));
  EXPECT_TRUE(put.parent_span_id().empty());
  EXPECT_EQ(write.trace_id(), put.trace_id());
  EXPECT_EQ(sync.trace_id(), put.trace_id());
  EXPECT_EQ(write.parent_span_id(), put.span_id());
  EXPECT_EQ(sync.parent_span_id(), put.span_id());
  EXPECT_NE(write.span_id(), sync.span_id());
  EXPECT_EQ(attribute_text(put, "custody.size"), "i:3");
  EXPECT_EQ(attribute_text(write, "path"), "s:a/b");
  EXPECT_EQ(attribute_text(write, "bytes"), "i:4096");
  EXPECT_EQ(attribute_text(sync, "ok"), "b:true");
  // The comparisons allow equality because two readings of the clock can give the same value.
  EXPECT_LE(put.start_time_unix_nano(), write.start_time_unix_nano());
  EXPECT_LE(write.end_time_unix_nano(), put.end_time_unix_nano());

  // The log line of the event inside the spans names the exported trace.
  const auto& tid = put.trace_id();
  // The log writes the id as text, so the 16 raw bytes become 32 hex digits before the comparison.
  std::string hex = otlp::to_hex(reinterpret_cast<const std::uint8_t*>(tid.data()), tid.size());
  ASSERT_EQ(json->lines.size(), 2u);
  EXPECT_EQ(json->lines[0].find("trace_id"), std::string::npos) << json->lines[0];
  EXPECT_NE(json->lines[1].find("\"trace_id\":\"" + hex + "\""), std::string::npos) << json->lines[1];
  // So does its event in the log ring; the event outside every span names none.
  auto ring_events = *ring->log_ring_tail(10);
  ASSERT_EQ(ring_events.size(), 2u);
  EXPECT_FALSE(ring_events[0].trace_id);
  EXPECT_EQ(ring_events[1].trace_id, std::optional<std::string>(hex));

  // An outside reader of the wire bytes: protoc's raw decoder sees the OTLP field numbers.
  if (std::system("command -v protoc >/dev/null 2>&1") != 0) GTEST_SKIP() << "protoc not installed";
  // The process id in the name keeps test processes running at the same time from sharing the
  // file.
  auto path = std::filesystem::temp_directory_path() /
              ("zinq-otlp-" + std::to_string(::getpid()) + ".bin");
  {
    // The enclosing block closes the stream, which flushes the bytes to disk before protoc opens
    // the file.
    std::ofstream out(path, std::ios::binary);
    out << requests[0].SerializeAsString();
  }
  // Raw decoding uses no schema and indents two spaces per level. The first pattern below
  // therefore fixes the nesting too: four spaces before its second "1 {" mean two enclosing
  // messages.
  std::string cmd = "protoc --decode_raw < '" + path.string() + "'";
  std::string decoded;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) decoded.append(buf, n);
    ::pclose(p);
  }
  std::filesystem::remove(path);
  // ExportTraceServiceRequest.1 > ResourceSpans.1 Resource > KeyValue "service.name";
  // ResourceSpans.2 ScopeSpans > 2 Span > 5 name.
  EXPECT_NE(decoded.find("1 {\n    1 {\n      1: \"service.name\""), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("5: \"custody.write\""), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("5: \"custody.put\""), std::string::npos) << decoded;
}

TEST(TraceExport, FullQueueDropsAndCountsThenShutdownFlushes) {
  Collector collector;
  otlp::ExporterConfig config;
  config.endpoint = collector.endpoint();
  config.queue_capacity = 4;
  config.max_batch = 100;                // never reached: only shutdown sends
  // With neither a full batch nor the timer to trigger a send, the queue does not drain during the
  // loop. Of ten spans the first four fill it and the other six are refused, which makes both
  // counts exact.
  config.batch_delay = std::chrono::hours(1);
  auto exporter = otlp::Exporter::build(config);
  ASSERT_TRUE(exporter) << exporter.error();
  int accepted = 0;
  for (int i = 0; i < 10; ++i) {
    otlp::FinishedSpan s;
    s.trace_id = otlp::random_trace_id();
    s.span_id = otlp::random_span_id();
    s.name = "span." + std::to_string(i);
    if ((*exporter)->submit(std::move(s))) ++accepted;
  }
  EXPECT_EQ(accepted, 4);
  EXPECT_EQ((*exporter)->dropped(), 6u);
  // Shows that the four accepted spans are still queued, so their arrival below is due to
  // shutdown.
  EXPECT_TRUE(collector.spans().empty());
  (*exporter)->shutdown();
  EXPECT_EQ((*exporter)->exported(), 4u);
  EXPECT_EQ(collector.spans().size(), 4u);
  otlp::FinishedSpan late;
  EXPECT_FALSE((*exporter)->submit(std::move(late)));  // after shutdown: dropped, not queued
}

TEST(TraceExport, UnreachableCollectorCountsAFailedBatchAndShutdownEnds) {
  otlp::ExporterConfig config;
  // Nothing is expected to listen on port 1, so the export fails. Building must still succeed,
  // because an unreachable collector only shows when a batch is sent; the endpoint also shows that
  // the scheme may be left out.
  config.endpoint = "127.0.0.1:1";
  // Bounds the time shutdown may spend on the dead endpoint, so the test ends soon.
  config.shutdown_deadline = std::chrono::seconds(2);
  auto exporter = otlp::Exporter::build(config);
  ASSERT_TRUE(exporter) << exporter.error();
  otlp::FinishedSpan s;
  s.name = "lost";
  EXPECT_TRUE((*exporter)->submit(std::move(s)));
  (*exporter)->shutdown();
  EXPECT_EQ((*exporter)->exported(), 0u);
  // The single span forms a single batch, hence one failure; the span does not count as exported.
  EXPECT_EQ((*exporter)->failed_exports(), 1u);
}

TEST(TraceExport, EndpointAndHeadersFromTheEnvironment) {
  ::setenv("OTEL_EXPORTER_OTLP_ENDPOINT", "http://collector:4317/v1/traces", 1);
  // The variable is needed only during this call. It is unset before the assertion, since a
  // failing ASSERT returns at once and would leave it set for later tests. The path after the port
  // is what makes this endpoint invalid.
  auto bad = build_otlp_tracer(std::nullopt);
  ::unsetenv("OTEL_EXPORTER_OTLP_ENDPOINT");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "failed to build OTLP trace exporter: invalid OTLP endpoint: http://collector:4317/v1/traces");

  auto config = otlp::config_from_env(std::nullopt);
  EXPECT_EQ(config.endpoint, "http://localhost:4317");
  EXPECT_EQ(config.service_name, "zinq");
  // "A=1" gives a lower-case name, and "b = x=y " splits at the first equals sign only and is
  // trimmed, giving "x=y". The control character in c, the empty name before "=4" and the bare "d"
  // each cost their entry, so two remain.
  auto headers = otlp::parse_headers("A=1,b = x=y , c=\x01, =4,d");
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"a", "1"}));
  EXPECT_EQ(headers[1], (std::pair<std::string, std::string>{"b", "x=y"}));
}

// With export switched on, the set-up builds the exporter first and fails on a bad endpoint
// (before anything is installed, so this test leaves the process-wide stack alone).
TEST(TraceExport, SetUpBuildsTheExporterOnlyWhenEnabled) {
  ::setenv("OTEL_EXPORTER_OTLP_ENDPOINT", "http://collector:4317/v1/traces", 1);
  ::setenv("ZINQ_OTEL_ENABLED", " yes ", 1);
  // The padded " yes " must count as enabled: the endpoint error can only come back if the
  // exporter was really attempted.
  auto on = init_telemetry_console();
  ::unsetenv("ZINQ_OTEL_ENABLED");
  ::unsetenv("OTEL_EXPORTER_OTLP_ENDPOINT");
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().to_string(),
            "failed to build OTLP trace exporter: invalid OTLP endpoint: http://collector:4317/v1/traces");
}

// The gRPC work is in a module loaded on demand from beside the program: a missing file is told
// by its path and the reason; the module beside this test program is the one every exporter
// above ran in.
TEST(TraceExport, TheModuleIsLoadedFromBesideTheProgram) {
  auto missing = otlp::module::load_module("/nonexistent/libzinq-otlp-exporter.so");
  ASSERT_FALSE(missing);
  // The middle of the message is the dynamic loader's own wording, so this exact comparison
  // depends on the C library's text.
  EXPECT_EQ(missing.error(),
            "cannot load the trace export module (/nonexistent/libzinq-otlp-exporter.so: cannot open "
            "shared object file: No such file or directory); it belongs beside the program");
  auto installed = otlp::module::installed_module();
  ASSERT_TRUE(installed) << installed.error();
  // The module is bound at run time, so the version it reports is compared with the constant
  // compiled into this test; a stale module beside the program would show here.
  EXPECT_EQ((*installed)->abi_version, otlp::module::kAbiVersion);
}

}  // namespace
}  // namespace zinq::telemetry
