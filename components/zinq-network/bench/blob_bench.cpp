// Blob puts and gets of 1 MiB and 16 MiB and a 16 MiB download body over loopback QUIC,
// against executors that do no storage work, beside the endpoint's bare one-stream transfer of
// the same bytes on the same endpoints: the floor of moving the bytes at all. `compare.sh`
// prints the ratios.

#include <benchmark/benchmark.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "zinq/endpoint/endpoint.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/network/blob_handler.hpp"
#include "zinq/network/download_handler.hpp"
#include "zinq/protocol/frame.hpp"
#include "zinq/protocol/records/blob.hpp"
#include "zinq/runtime/runtime.hpp"
#include "zinq/runtime/spawn.hpp"

namespace zinq::network {
namespace blob_bench {
namespace {

constexpr const char* kSinkAlpn = "zinq/bench-sink/1";
// Get asks for this name and Put answers with it. The executor neither hashes nor looks it up, so
// a fixed text will do.
const std::string kCid(64, 'a');

// Stands in for blob storage: a get returns the same held bytes whatever is asked, and a put only
// reports how many bytes came in.
class HeldBlobs final : public BlobExecutor {
 public:
  explicit HeldBlobs(std::size_t size) : blob_(size, 'b') {}
  asio::awaitable<std::expected<BlobContent, BlobFailure>> get_blob(std::string, std::optional<std::string>,
                                                                   std::optional<std::string>,
                                                                   std::optional<core::WorkspaceId>,
                                                                   RequestCaller) override {
    // blob_ is passed on without a move, so it is still whole for the next request.
    co_return BlobContent{blob_, "application/octet-stream", std::nullopt};
  }
  asio::awaitable<std::expected<BlobStored, BlobFailure>> put_blob(std::vector<std::uint8_t> bytes,
                                                                   std::optional<std::string>,
                                                                   std::optional<std::string>,
                                                                   std::optional<core::WorkspaceId>,
                                                                   RequestCaller) override {
    co_return BlobStored{kCid, bytes.size(), std::nullopt, std::nullopt};
  }

 private:
  std::vector<std::uint8_t> blob_;
};

// Makes a body of a given length on demand, filled with the letter 'd', so that no full copy has
// to be held in memory.
class ZeroBody final : public DownloadBody {
 public:
  explicit ZeroBody(std::size_t left) : left_(left) {}
  asio::awaitable<std::expected<std::size_t, std::string>> read_some(std::span<std::uint8_t> out) override {
    // Bounded by the caller's buffer and by what is left. With 10 bytes left and a buffer of 4,
    // the calls return 4, 4, 2 and then 0, which marks the end.
    const std::size_t n = std::min(out.size(), left_);
    std::fill_n(out.begin(), n, std::uint8_t{'d'});
    left_ -= n;
    co_return n;
  }

 private:
  std::size_t left_;
};

class ZeroDownloads final : public DownloadExecutor {
 public:
  explicit ZeroDownloads(std::size_t size) : size_(size) {}
  asio::awaitable<DownloadReply> execute_download(protocol::DownloadRequest, RequestCaller) override {
    DownloadReply reply;
    reply.success = true;
    reply.content_type = "application/n-quads";
    // A body is used up as it is read, so each request needs a new one.
    reply.body = std::make_unique<ZeroBody>(size_);
    co_return reply;
  }

 private:
  std::size_t size_;
};

// Reads a stream to its end and answers one byte: the bare transfer.
class SinkHandler final : public endpoint::ProtocolHandler {
 public:
  asio::awaitable<void> accept(endpoint::Connection connection) override {
    const auto executor = co_await asio::this_coro::executor;
    // Streams are accepted until the connection yields no more, and each is served by its own
    // task, so a long transfer does not hold up the next accept.
    while (co_await next(connection, executor)) {
    }
  }

 private:
  static asio::awaitable<bool> next(endpoint::Connection& connection, const asio::any_io_executor& executor) {
    auto stream = co_await connection.accept_bi();
    if (!stream) co_return false;
    // The stream is moved into the detached task, which then owns it; nothing in accept waits for
    // that task.
    runtime::spawn_detached(executor, sink(std::move(*stream)));
    co_return true;
  }
  static asio::awaitable<void> sink(endpoint::BiStream s) {
    // The limit is 64 MiB, well above the largest transfer here of 16 MiB, so a run does not reach
    // it.
    auto all = co_await s.recv.read_to_end(64u << 20);
    if (!all) co_return;
    // Sent only after the read has ended, so the client's wait for this byte covers the arrival of
    // the whole transfer.
    const std::array<std::uint8_t, 1> done{1};
    (void)co_await s.send.write_all(done);
    (void)co_await s.send.finish();
  }
};

endpoint::EndpointOptions options() {
  endpoint::EndpointOptions o;
  // Port 0 lets the system pick a free port for each endpoint. The real one is known only after
  // binding, which is why dial asks bound_addrs.
  o.bind_addrs = {endpoint::SocketAddr(asio::ip::address_v4::loopback(), 0)};
  o.transport.initial_rtt = std::chrono::milliseconds(10);
  return o;
}

// Holds both ends of the connection in one process, with `size` setting the length of the blobs
// and download bodies served. rt must stay declared before the endpoints: they are built on its
// executor, and members are destroyed in reverse order, so it outlives them.
struct Node {
  explicit Node(std::size_t size)
      : server(endpoint::Endpoint::bind(rt.executor(), options()).value()),
        client(endpoint::Endpoint::bind(rt.executor(), options()).value()) {
    server.register_handler(std::string(BLOB_ALPN),
                            std::make_shared<BlobHandler>(SessionStore(), std::make_shared<HeldBlobs>(size)));
    server.register_handler(std::string(DOWNLOAD_ALPN),
                            std::make_shared<DownloadHandler>(SessionStore(), std::make_shared<ZeroDownloads>(size)));
    server.register_handler(kSinkAlpn, std::make_shared<SinkHandler>());
  }
  // The shutdowns need a live runtime, and a destructor's body runs before the members are
  // destroyed. The client goes first.
  ~Node() {
    (void)rt.block_on(client.shutdown());
    (void)rt.block_on(server.shutdown());
  }
  endpoint::Connection dial(std::string_view alpn) {
    endpoint::EndpointAddr addr{server.node_id(), {}};
    for (const auto& b : server.bound_addrs()) addr.addrs.emplace_back(b);
    // The first value() unwraps what block_on returns, the second the result of connect itself.
    return rt.block_on(client.connect(addr, std::string(alpn))).value().value();
  }

  runtime::Runtime rt{2};
  endpoint::Endpoint server;
  endpoint::Endpoint client;
};

// Called before the timed loops, so encoding the request is not part of the measured time.
std::vector<std::uint8_t> request_frame(protocol::BlobOperation op) {
  return protocol::encode_frame(protocol::MessageType::BlobRequest, protocol::BlobRequest{1, std::move(op), std::nullopt})
      .value();
}

// One put on a new stream: the request frame, then the blob as a raw frame, in that order, then
// the end of the sending side. The buffers are taken by reference and must live until the
// coroutine ends, which block_on in the caller ensures.
asio::awaitable<bool> put_once(endpoint::Connection conn, const std::vector<std::uint8_t>& request,
                               const std::vector<std::uint8_t>& blob) {
  auto s = co_await conn.open_bi();
  if (!s) co_return false;
  if (!co_await s->send.write_all(request)) co_return false;
  if (!co_await write_raw_frame(s->send, blob)) co_return false;
  (void)co_await s->send.finish();
  auto answer = co_await endpoint::read_frame(s->recv);
  co_return answer.has_value() && answer->type == protocol::MessageType::BlobResponse;
}

asio::awaitable<bool> get_once(endpoint::Connection conn, const std::vector<std::uint8_t>& request, std::size_t size) {
  auto s = co_await conn.open_bi();
  if (!s) co_return false;
  if (!co_await s->send.write_all(request)) co_return false;
  (void)co_await s->send.finish();
  // The answer frame comes ahead of the blob on the same stream, so it has to be read off before
  // read_raw_frame can find the blob.
  auto answer = co_await endpoint::read_frame(s->recv);
  if (!answer) co_return false;
  auto blob = co_await read_raw_frame(s->recv);
  // Comparing the length keeps a short or failed answer from being counted as a fast get.
  co_return blob.has_value() && blob->size() == size;
}

asio::awaitable<bool> download_once(endpoint::Connection conn, const std::vector<std::uint8_t>& request,
                                    std::size_t size) {
  auto s = co_await conn.open_bi();
  if (!s) co_return false;
  if (!co_await s->send.write_all(request)) co_return false;
  (void)co_await s->send.finish();
  auto answer = co_await endpoint::read_frame(s->recv);
  if (!answer) co_return false;
  // The body follows the answer frame without framing of its own and runs to the end of the
  // stream. The limit leaves room for one byte too many, so a body that is longer by one is caught
  // by the size check.
  auto body = co_await s->recv.read_to_end(size + 1);
  co_return body.has_value() && body->size() == size;
}

asio::awaitable<bool> sink_once(endpoint::Connection conn, const std::vector<std::uint8_t>& bytes) {
  auto s = co_await conn.open_bi();
  if (!s) co_return false;
  if (!co_await s->send.write_all(bytes)) co_return false;
  (void)co_await s->send.finish();
  // The handler answers with a single byte, so a limit of one is enough.
  auto done = co_await s->recv.read_to_end(1);
  co_return done.has_value() && done->size() == 1;
}

void BM_BlobPut(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Node node(size);
  // One connection serves the whole run and is dialled before the loop, so its setup is not timed;
  // an iteration costs a new stream and the transfer.
  endpoint::Connection conn = node.dial(BLOB_ALPN);
  const auto request = request_frame({protocol::BlobOperation::Put{std::nullopt, std::nullopt, std::nullopt}});
  const std::vector<std::uint8_t> blob(size, 'p');
  for (auto _ : state) {
    if (!node.rt.block_on(put_once(conn, request, blob)).value()) state.SkipWithError("put failed");
  }
  // Counts blob bytes only, without frame headers: 10 iterations of 1 MiB give 10,485,760.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
// The sizes are 1,048,576 and 16,777,216 bytes. Real time is used because the transfer runs on the
// runtime's threads while the benchmark's own thread waits, so its CPU time would leave out most
// of the work.
BENCHMARK(BM_BlobPut)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BlobGet(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  // The size goes to the server's held blob, and get_once checks the answer against the same
  // number.
  Node node(size);
  endpoint::Connection conn = node.dial(BLOB_ALPN);
  const auto request = request_frame({protocol::BlobOperation::Get{kCid, std::nullopt, std::nullopt, std::nullopt}});
  for (auto _ : state) {
    if (!node.rt.block_on(get_once(conn, request, size)).value()) state.SkipWithError("get failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_BlobGet)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DownloadBody(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Node node(size);
  endpoint::Connection conn = node.dial(DOWNLOAD_ALPN);
  const auto request =
      protocol::encode_frame(protocol::MessageType::DownloadRequest,
                             protocol::DownloadRequest{"ws", {protocol::DownloadScope::Workspace{}},
                                                       protocol::RdfFormat::NQuads, std::nullopt})
          .value();
  for (auto _ : state) {
    if (!node.rt.block_on(download_once(conn, request, size)).value()) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_DownloadBody)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The endpoint's one-stream transfer of the same sizes on endpoints built the same way.
void BM_BareStream(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  // The bytes come from the client here, so the blob and download sizes do not matter and are kept
  // at one byte.
  Node node(1);
  endpoint::Connection conn = node.dial(kSinkAlpn);
  const std::vector<std::uint8_t> bytes(size, 's');
  for (auto _ : state) {
    if (!node.rt.block_on(sink_once(conn, bytes)).value()) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
// The same sizes as the put and get benchmarks, so the results can be set side by side.
BENCHMARK(BM_BareStream)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace blob_bench
}  // namespace zinq::network
