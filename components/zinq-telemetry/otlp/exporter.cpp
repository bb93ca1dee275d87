// The trace-export module: the exporter over gRPC, built as its own shared library that the
// telemetry loads only when trace export is switched on (module_abi.hpp).
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>

#include "module_abi.hpp"
#include "text.hpp"
#include "zinq_otlp_trace.grpc.pb.h"

namespace zinq::telemetry::otlp {
namespace pb = opentelemetry::proto::collector::trace::v1;
namespace {

constexpr int kSpanKindInternal = 1;

// The exact type comparison keeps bool and std::int64_t apart. The last branch takes whatever is
// left, today only double, so a new alternative in Attribute needs a branch of its own before it.
void set_value(pb::AnyValue& out, const Attribute& a) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) out.set_string_value(v);
        else if constexpr (std::is_same_v<T, bool>) out.set_bool_value(v);
        else if constexpr (std::is_same_v<T, std::int64_t>) out.set_int_value(v);
        else out.set_double_value(v);
      },
      a.value);
}

void fill_span(pb::Span& out, const FinishedSpan& s) {
  out.set_trace_id(s.trace_id.data(), s.trace_id.size());
  out.set_span_id(s.span_id.data(), s.span_id.size());
  // A root span leaves the parent field unset, which is how OTLP marks a span without a parent.
  if (s.parent_span_id) out.set_parent_span_id(s.parent_span_id->data(), s.parent_span_id->size());
  out.set_name(s.name);
  out.set_kind(kSpanKindInternal);
  out.set_start_time_unix_nano(s.start_unix_nano);
  out.set_end_time_unix_nano(s.end_unix_nano);
  for (const auto& a : s.attributes) {
    auto* kv = out.add_attributes();
    kv->set_key(a.key);
    set_value(*kv->mutable_value(), a);
  }
}

}  // namespace

// State shared by the submitting threads and one worker. config and stub are set before the worker
// starts and not changed afterwards, so send() reads them without mu. The counters are atomic, so
// they can be read without the lock.
struct module::Handle {
  ExporterConfig config;
  std::unique_ptr<pb::TraceService::Stub> stub;

  std::mutex mu;
  std::condition_variable wake;
  std::deque<FinishedSpan> queue;  // guarded by mu, at most config.queue_capacity
  bool stopping = false;           // guarded by mu
  std::thread worker;

  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> exported{0};
  std::atomic<std::uint64_t> failed{0};

  // Sends one batch as a single request and blocks until the reply or the deadline. Runs on the
  // worker without mu held. Note the units: exported counts spans, failed counts batches, so a
  // refused batch of 512 adds 1 to failed.
  bool send(std::vector<FinishedSpan>& batch, std::chrono::system_clock::time_point deadline) {
    pb::ExportTraceServiceRequest request;
    auto* rs = request.add_resource_spans();
    auto* attr = rs->mutable_resource()->add_attributes();
    attr->set_key("service.name");
    attr->mutable_value()->set_string_value(config.service_name);
    auto* ss = rs->add_scope_spans();
    ss->mutable_scope()->set_name(config.service_name);
    for (const auto& s : batch) fill_span(*ss->add_spans(), s);

    grpc::ClientContext ctx;
    ctx.set_deadline(deadline);
    for (const auto& [name, value] : config.headers) ctx.AddMetadata(name, value);
    pb::ExportTraceServiceResponse response;
    grpc::Status status = stub->Export(&ctx, request, &response);
    if (!status.ok()) {
      // A failed batch is lost: exporting must never hold the process back. It is counted.
      failed.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    exported.fetch_add(batch.size(), std::memory_order_relaxed);
    return true;
  }

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      // Wakes early for a full batch or a stop, otherwise after batch_delay, so a few spans still
      // leave without waiting for max_batch. The mutex is released while waiting.
      wake.wait_for(lock, config.batch_delay,
                    [this] { return stopping || queue.size() >= config.max_batch; });
      if (stopping) break;
      if (queue.empty()) continue;
      std::vector<FinishedSpan> batch = take(lock);
      // The network call runs unlocked, otherwise submit() would block for as long as the
      // collector takes to answer.
      lock.unlock();
      send(batch, std::chrono::system_clock::now() + config.export_timeout);
      lock.lock();
    }
    // Shutdown: send what is queued, all of it within one deadline.
    auto deadline = std::chrono::system_clock::now() + config.shutdown_deadline;
    // The deadline is fixed once, before the loop, so the batches share it: with the defaults,
    // 2048 queued spans make four batches of 512 within five seconds in total.
    while (!queue.empty() && std::chrono::system_clock::now() < deadline) {
      std::vector<FinishedSpan> batch = take(lock);
      lock.unlock();
      send(batch, deadline);
      lock.lock();
    }
    // Spans still queued at the deadline count as dropped; those in a batch that was tried and
    // refused show up only in failed.
    dropped.fetch_add(queue.size(), std::memory_order_relaxed);
    queue.clear();
  }

  // Moves up to max_batch spans out, oldest first. The unused parameter makes the caller show that
  // it holds mu.
  std::vector<FinishedSpan> take(std::unique_lock<std::mutex>& /*held*/) {
    std::size_t n = std::min(queue.size(), config.max_batch);
    std::vector<FinishedSpan> batch;
    batch.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(queue.front()));
      queue.pop_front();
    }
    return batch;
  }
};

namespace {

module::Handle* build(ExporterConfig config, std::string& error) {
  const auto target = detail::endpoint_target(config.endpoint);
  if (!target) {
    error = "invalid OTLP endpoint: " + config.endpoint;
    return nullptr;
  }
  auto credentials = target->tls ? grpc::SslCredentials(grpc::SslCredentialsOptions{})
                                 : grpc::InsecureChannelCredentials();
  // host_port is a view into config.endpoint, so it is copied here, before config is moved into
  // the handle. Creating a channel does not connect yet: an unreachable collector shows up later
  // as failed exports, not as an error from build.
  auto channel = grpc::CreateChannel(std::string(target->host_port), credentials);
  if (!channel) {
    error = "cannot create a gRPC channel to " + config.endpoint;
    return nullptr;
  }
  // With a batch size of zero the wait condition would always hold and take() would return
  // nothing, so the worker would spin without draining the queue.
  if (config.max_batch == 0) config.max_batch = 1;
  auto impl = std::make_unique<module::Handle>();
  impl->config = std::move(config);
  impl->stub = pb::TraceService::NewStub(channel);
  module::Handle* raw = impl.get();
  // Started last, once config and stub are in place. The thread keeps a bare pointer, which stays
  // valid because the handle lives on the heap until destroy() has joined the worker.
  impl->worker = std::thread([raw] { raw->run(); });
  return impl.release();
}

bool submit(module::Handle* impl, FinishedSpan span) noexcept {
  std::lock_guard lock(impl->mu);
  if (impl->stopping || impl->queue.size() >= impl->config.queue_capacity) {
    impl->dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  impl->queue.push_back(std::move(span));
  // Below a full batch nobody is woken; the worker finds the span when batch_delay runs out.
  if (impl->queue.size() >= impl->config.max_batch) impl->wake.notify_one();
  return true;
}

void shutdown(module::Handle* impl) {
  {
    // Setting the flag under mu keeps the worker from missing it between testing its condition and
    // going to sleep.
    std::lock_guard lock(impl->mu);
    impl->stopping = true;
  }
  impl->wake.notify_one();
  // After the first join the thread is no longer joinable, so a later call returns at once.
  if (impl->worker.joinable()) impl->worker.join();
}

// The worker must be joined before the delete, since run() uses the handle to its last line.
void destroy(module::Handle* impl) {
  shutdown(impl);
  delete impl;
}

std::uint64_t dropped(const module::Handle* impl) noexcept { return impl->dropped.load(); }
std::uint64_t exported(const module::Handle* impl) noexcept { return impl->exported.load(); }
std::uint64_t failed_exports(const module::Handle* impl) noexcept { return impl->failed.load(); }

// Filled by position, so the order must match the members of module::Api; dropped, exported and
// failed_exports share one type, and the compiler would not notice a swap.
constexpr module::Api kApi{module::kAbiVersion, build,   submit,        shutdown,
                           destroy,             dropped, exported, failed_exports};

}  // namespace
}  // namespace zinq::telemetry::otlp

// C linkage keeps the symbol name unmangled, so that dlsym finds it under kEntryName; the two
// names must stay equal.
extern "C" __attribute__((visibility("default"))) const zinq::telemetry::otlp::module::Api*
zinq_otlp_exporter_module() {
  return &zinq::telemetry::otlp::kApi;
}
