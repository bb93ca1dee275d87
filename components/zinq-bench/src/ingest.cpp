/*
 * Streams a generated dataset to the node and measures it, with a bounded channel between the
 * generator and the sender. start_generation puts the producer on the generation pool and notes
 * the start time; ingest_over_http then lets a blocking transfer pull chunks through
 * ChannelBodyStream, while ingest_over_quic receives them in its own coroutine and writes them to
 * a stream. Closing the receiving end is how a sender that gave up stops the generator. Both roads
 * call join_generation before they report success, because the channel's end alone does not tell a
 * complete document from a failed one.
 */
#include <zinq/bench/ingest.hpp>

#include <asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include <zinq/bench/duration_text.hpp>
#include <zinq/bench/lubm_star.hpp>
#include <zinq/client_http/client.hpp>
#include <zinq/client_quic/client.hpp>
#include <zinq/client_quic/error.hpp>
#include <zinq/client_quic/service_calls.hpp>
#include <zinq/endpoint/frame_io.hpp>
#include <zinq/http/http_client.hpp>
#include <zinq/protocol/frame.hpp>
#include <zinq/protocol/records/graph_store.hpp>
#include <zinq/rdf_turtle/turtle_writer.hpp>
#include <zinq/runtime/blocking.hpp>
#include <zinq/runtime/spawn.hpp>
#include <zinq/test_data/lubm_generator.hpp>

namespace zinq::bench {

namespace {

using Clock = std::chrono::steady_clock;
using Generated = std::expected<GeneratedCounts, std::string>;

// A whole HTTP exchange of the load, from the first byte sent to the end of the answer.
constexpr std::chrono::seconds kUploadLimit{600};

std::chrono::nanoseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
}

// Flushes at once, so that a progress line shows before the long step that follows it, even when
// the stream is buffered.
void say(std::FILE* err, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), err);
  std::fflush(err);
}

// The generation task of "lubm": N-Triples lines straight into the writer.
Generated write_ntriples_into(runtime::Sender<Chunk> sender, test_data::LubmParams params) {
  // The writer aborts the process if it hands on a chunk outside the pool named here, so this
  // function must run on generation_pool, as run_generation arranges.
  ChunkedChannelWriter writer(std::move(sender), generation_pool());
  auto lines = test_data::write_lubm_ntriples(params, writer);
  if (!lines) return std::unexpected(lines.error().to_string());
  // The tail shorter than a full chunk is still in the writer's buffer; without the flush the
  // document would lose its last lines. The flush also wakes a receiver that has not been told of
  // earlier chunks.
  if (auto flushed = writer.flush(); !flushed) return std::unexpected(flushed.error().to_string());
  return GeneratedCounts{*lines, writer.total()};
}

// The serialisation task of "lubm-star": the dataset's Turtle text, handed on in runs of the
// writer's chunk size so that no chunk holds the whole text a second time.
Generated stream_star_turtle(const test_data::QuadSink& dataset, runtime::Sender<Chunk> sender) {
  ChunkedChannelWriter writer(std::move(sender), generation_pool());
  const std::string text = rdf_turtle::write_turtle(dataset.quads(), dataset.dictionary());
  // A text of 150,000 bytes goes as runs of 65,536, 65,536 and 18,928 bytes: each of the first two
  // fills a chunk and is handed on at once, the last waits for the flush. An empty text skips the
  // loop.
  for (std::size_t at = 0; at < text.size(); at += kChunkBytes) {
    const std::string_view run = std::string_view(text).substr(at, kChunkBytes);
    if (auto written = writer.write(run); !written) {
      return std::unexpected(written.error().to_string());
    }
  }
  if (auto flushed = writer.flush(); !flushed) return std::unexpected(flushed.error().to_string());
  return GeneratedCounts{dataset.quads().size(), writer.total()};
}

// The blocking task on the generation pool, awaited from a task of its own so that the runner
// can send while it runs.
asio::awaitable<Generated> run_generation(std::function<Generated()> job) {
  auto running = runtime::spawn_blocking(generation_pool(), std::move(job));
  auto done = co_await std::move(running);
  // Two layers of failure meet here: the job broke off, or it ran and returned an error of its
  // own. The prefix marks the first kind, and join_generation looks for exactly this text, so both
  // places must change together.
  if (!done) co_return std::unexpected("panicked: " + done.error().to_string());
  co_return std::move(*done);
}

// Starts the dataset's generation into `sender`: for "lubm-star" the dataset is built first
// (printing its two lines), and the clock starts after it.
struct StartedGeneration {
  runtime::JoinHandle<Generated> task;
  Clock::time_point started;
};

// `generated` is set once the whole document is written, before the channel closes: a body
// reader that sees the channel end without it knows the generation failed.
asio::awaitable<std::expected<StartedGeneration, std::string>> start_generation(
    BenchDataset dataset, test_data::LubmParams params, runtime::Sender<Chunk> sender,
    std::FILE* err, std::shared_ptr<std::atomic<bool>> generated = nullptr) {
  auto executor = co_await asio::this_coro::executor;
  std::function<Generated()> job;
  if (dataset == BenchDataset::LubmStar) {
    say(err, "    Generating LUBM-Star dataset in memory...\n");
    const auto building_started = Clock::now();
    auto building = runtime::spawn_blocking(
        [params] {
          return std::make_shared<const test_data::QuadSink>(build_lubm_star_dataset(params));
        });
    auto built = co_await std::move(building);
    if (!built) co_return std::unexpected("generation panicked: " + built.error().to_string());
    std::shared_ptr<const test_data::QuadSink> star = std::move(*built);
    say(err, "    Generated " + std::to_string(star->quads().size()) + " quads in " +
                 format_duration_with_unit(since(building_started)) + "\n");
    // std::function needs a copyable target, so the dataset is held by shared pointer, and a copy
    // of the job does not copy the quads.
    job = [star = std::move(star), sender = std::move(sender), generated]() mutable {
      // A copy keeps the channel open until the outcome is recorded.
      const runtime::Sender<Chunk> keep = sender;
      auto counts = stream_star_turtle(*star, std::move(sender));
      // Releases the job's hold on the dataset as soon as its text is sent, not only when the job
      // object itself is destroyed.
      star.reset();
      if (counts && generated) generated->store(true);
      return counts;
    };
  } else {
    job = [params, sender = std::move(sender), generated]() mutable {
      // write_ntriples_into destroys its own sender when it returns, before the flag is stored.
      // Without this second sender the body reader could see the channel end while the flag is
      // still false and report a complete document as cut short.
      const runtime::Sender<Chunk> keep = sender;
      auto counts = write_ntriples_into(std::move(sender), params);
      if (counts && generated) generated->store(true);
      return counts;
    };
  }
  // Taken before the task is spawned, so the first generated byte falls inside the measured time;
  // the building of the star dataset above is already over.
  const auto started = Clock::now();
  auto task = runtime::spawn(executor, run_generation(std::move(job)));
  co_return StartedGeneration{std::move(task), started};
}

// The generation's outcome once the upload is answered; a failure is printed.
asio::awaitable<std::optional<GeneratedCounts>> join_generation(
    runtime::JoinHandle<Generated>& task, std::FILE* err) {
  // Prints the reason for a failure itself, so callers only return on an empty result. An error on
  // the outer level means the awaiting task broke, one on the inner level that the generation did.
  auto joining = task.join();
  auto joined = co_await std::move(joining);
  if (!joined) {
    say(err, "Generator panicked: " + joined.error().to_string() + "\n");
    co_return std::nullopt;
  }
  if (!*joined) {
    const std::string& why = joined->error();
    // The text "panicked: x" prints as "Generator panicked: x", any other text "x" as "Generator
    // failed: x".
    say(err, (why.starts_with("panicked: ") ? "Generator " : "Generator failed: ") + why + "\n");
    co_return std::nullopt;
  }
  co_return **joined;
}

}  // namespace

std::string_view dataset_content_type(BenchDataset dataset) {
  return dataset == BenchDataset::LubmStar ? "text/turtle" : "application/n-triples";
}

std::string graph_store_upload_url(std::string_view url, std::string_view graph) {
  return std::string(url) + "/graph-store?graph=" + client_http::percent_encode(graph);
}

std::string http_status_text(long status) {
  static constexpr struct {
    long code;
    std::string_view reason;
  } kReasons[] = {
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"},
      {301, "Moved Permanently"}, {302, "Found"}, {304, "Not Modified"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {408, "Request Timeout"}, {409, "Conflict"},
      {411, "Length Required"}, {413, "Payload Too Large"}, {415, "Unsupported Media Type"},
      {422, "Unprocessable Entity"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {507, "Insufficient Storage"},
  };
  for (const auto& r : kReasons) {
    if (r.code == status) return std::to_string(status) + " " + std::string(r.reason);
  }
  return std::to_string(status) + " <unknown status code>";
}

ChannelBodyStream::ChannelBodyStream(runtime::Receiver<Chunk> receiver,
                                     std::shared_ptr<const std::atomic<bool>> generated)
    : receiver_(std::move(receiver)), generated_(std::move(generated)) {}

// Three answers are possible: a string is more body, an empty optional is its regular end, and an
// error says that the body is incomplete. The call blocks its thread, so it must not run on an
// executor that the generator or the runner needs to make progress.
std::expected<std::optional<std::string>, std::string> ChannelBodyStream::next_body_chunk() {
  std::optional<Chunk> chunk = receiver_.blocking_recv();
  if (!chunk) {
    // A generator that stopped short must not leave the node a cut document that ends cleanly.
    if (generated_ && !generated_->load()) {
      return std::unexpected(std::string("the generator stopped before the document's end"));
    }
    return std::optional<std::string>();
  }
  // Copies the bytes out, because the chunk's buffer goes back to the writer's pool for reuse once
  // its last holder drops it.
  return std::optional<std::string>(**chunk);
}

void ChannelBodyStream::close() { receiver_.close(); }

// The target is taken by reference and read after the first suspension, so the caller must keep it
// alive until the coroutine has finished.
asio::awaitable<std::optional<IngestStats>> ingest_over_http(
    const HttpIngestTarget& target, std::string graph, BenchDataset dataset, std::uint64_t seed,
    std::uint32_t universities, std::FILE* err) {
  auto built = http::build_tls_http_client()
                   .timeout(std::chrono::duration_cast<std::chrono::milliseconds>(kUploadLimit))
                   .user_agent("")
                   .build();
  if (!built) {
    say(err, "internal error: failed to build HTTP client\n");
    co_return std::nullopt;
  }
  const http::HttpClient upload_client = std::move(*built);
  say(err, "  Ingest (stream to PUT /graph-store?graph=" + graph + ")\n");

  // The capacity is what bounds memory: with 16 chunks of about 64 KiB, roughly 1 MiB of the
  // document waits here before the generator has to pause.
  auto [sender, receiver] = runtime::make_channel<Chunk>(kChunkChannelCapacity);
  auto generated = std::make_shared<std::atomic<bool>>(false);
  auto body = std::make_shared<ChannelBodyStream>(std::move(receiver), generated);
  const test_data::LubmParams params{seed, universities, 0};
  auto starting = start_generation(dataset, params, std::move(sender), err, generated);
  auto generation = co_await std::move(starting);
  if (!generation) {
    say(err, "internal error: " + generation.error() + "\n");
    co_return std::nullopt;
  }

  http::HttpRequest request;
  request.method = "PUT";
  request.url = graph_store_upload_url(target.url, graph);
  request.headers.emplace_back("Content-Type", std::string(dataset_content_type(dataset)));
  if (target.workspace) {
    request.headers.emplace_back(std::string(client_http::kWorkspaceHeader), *target.workspace);
  }
  // The request and the sending task share the body, so the task can still close the channel after
  // the client has stopped reading from it.
  request.body_source = [body] { return body->next_body_chunk(); };
  // Sending needs a blocking thread, since the body source waits on the channel. The lambda
  // borrows the client and the request from this coroutine's frame, so the task has to be awaited
  // before either goes out of scope.
  auto sending = runtime::spawn_blocking([&upload_client, &request, body] {
    auto answer = upload_client.send(request);
    // A request that ended early leaves the generator nobody to write to: it stops.
    body->close();
    return answer;
  });
  auto sent = co_await std::move(sending);
  // The outer error is a sending task that broke, the inner one a request that got no answer; an
  // answer with an error status is handled separately below.
  if (!sent || !*sent) {
    const std::string why = sent ? sent->error().to_string() : sent.error().to_string();
    say(err, "    FAILED: " + why + "\n");
    co_return std::nullopt;
  }
  const http::HttpResponse& answer = **sent;
  if (answer.status < 200 || answer.status > 299) {
    say(err, "    FAILED (" + http_status_text(answer.status) + "): " + answer.body + "\n");
    co_return std::nullopt;
  }
  // Joined only after the answer: until the transfer has drained or closed the channel, the
  // generator may still be waiting for room in it.
  auto joining = join_generation(generation->task, err);
  auto counts = co_await std::move(joining);
  if (!counts) co_return std::nullopt;
  // The clock is read after the node's answer and the join, so the elapsed time covers the node's
  // handling of the upload up to its answer, not just the sending.
  const IngestStats stats{counts->statements, counts->bytes, since(generation->started)};
  say(err, format_ingest_stats(stats.triples, stats.bytes, stats.elapsed));
  co_return stats;
}

// The client is borrowed for the whole coroutine and must outlive it.
asio::awaitable<std::optional<IngestStats>> ingest_over_quic(
    client_quic::QuicClient& client, std::string graph, BenchDataset dataset, std::uint64_t seed,
    std::uint32_t universities, std::FILE* err, std::function<void(std::size_t)> on_write) {
  const std::string_view alpn = client_quic::kGraphStoreAlpn;
  say(err, "  Ingest (QUIC put_graph " + graph + ")\n");
  auto fail = [err](const client_quic::QuicClientError& error) {
    say(err, "    FAILED: " + error.to_string() + "\n");
  };

  protocol::GraphStoreRequest request;
  request.operation = protocol::GraphStoreOperation::Put;
  request.graph_iri = graph;
  request.content_type = std::string(dataset_content_type(dataset));
  request.session_token = client.session_token;
  request.workspace_id = client.workspace_id;
  request.target_branch = client.branch;
  request.async_mode = false;
  request.forwarded_api_key = client.forwarded_api_key;
  request.sync = true;
  // Encoded before generation starts, so a request that cannot be encoded fails without building a
  // dataset.
  auto frame = protocol::encode_frame(protocol::MessageType::GraphStoreRequest, request);
  if (!frame) {
    fail(client_quic::QuicClientError::protocol(
        alpn, client_quic::error_text_without_protocol_prefix(frame.error())));
    co_return std::nullopt;
  }

  auto [sender, receiver] = runtime::make_channel<Chunk>(kChunkChannelCapacity);
  const test_data::LubmParams params{seed, universities, 0};
  // No completion flag is passed on this road: the outcome is checked through join_generation
  // before the stream is finished.
  auto starting = start_generation(dataset, params, std::move(sender), err);
  auto generation = co_await std::move(starting);
  if (!generation) {
    say(err, "internal error: " + generation.error() + "\n");
    co_return std::nullopt;
  }

  // The clock is already running, so connecting and opening the stream count towards the elapsed
  // time. Meanwhile the generator can fill the channel up to its capacity.
  auto connecting = client_quic::open_alpn_connection(client, alpn);
  auto connection = co_await std::move(connecting);
  if (!connection) {
    fail(connection.error());
    co_return std::nullopt;
  }
  auto opening = connection->open_bi();
  auto stream = co_await std::move(opening);
  if (!stream) {
    fail(client_quic::QuicClientError::protocol(
        alpn, "failed to open bi stream: " + stream.error().to_string()));
    co_return std::nullopt;
  }
  auto writing_frame = endpoint::write_frame_bytes(stream->send, *frame);
  if (auto written = co_await std::move(writing_frame); !written) {
    fail(client_quic::QuicClientError::protocol(
        alpn, client_quic::error_text_without_protocol_prefix(written.error())));
    co_return std::nullopt;
  }

  // The document as plain bytes after the frame, never more than 64 KiB in one write.
  std::optional<std::string> write_failure;
  for (;;) {
    auto receiving = receiver.recv();
    std::optional<Chunk> chunk = co_await std::move(receiving);
    if (!chunk) break;
    const std::string& bytes = **chunk;
    constexpr std::size_t kMostPerWrite = client_quic::kUploadChunkBytes;
    // A chunk can be longer than one write, as the line that crosses the threshold stays whole:
    // 70,000 bytes go as 65,536 and 4,464.
    for (std::size_t at = 0; at < bytes.size() && !write_failure; at += kMostPerWrite) {
      const std::size_t n = std::min(kMostPerWrite, bytes.size() - at);
      const std::span<const std::uint8_t> run(
          reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, n);
      // Called before the write, so the observer also sees the size of a write that then fails.
      if (on_write) on_write(n);
      auto sending = stream->send.write_all(run);
      if (auto sent = co_await std::move(sending); !sent) write_failure = sent.error().text;
    }
    if (write_failure) break;
  }
  // After a failed write the generator may be waiting on a full channel; closing it makes the
  // hand-off fail, so the generation ends instead of hanging.
  receiver.close();
  std::optional<GeneratedCounts> counts;
  if (!write_failure) {
    // The channel closed: the generation has ended. A failed one resets the stream, so that the
    // node never takes the cut document as a whole one.
    auto joining = join_generation(generation->task, err);
    counts = co_await std::move(joining);
    if (!counts) {
      stream->send.reset(0);
      co_return std::nullopt;
    }
    // Finishing tells the node that the document is complete, so it must come after the
    // generation's outcome is known to be good.
    auto finishing = stream->send.finish();
    if (auto finished = co_await std::move(finishing); !finished) {
      fail(client_quic::QuicClientError::protocol(
          alpn, "failed to finish send stream: " + finished.error().text));
      co_return std::nullopt;
    }
  }
  // A node that stopped reading early still answers why.
  auto reading = client_quic::read_graph_store_response(stream->recv);
  auto answer = co_await std::move(reading);
  // Without an answer, an earlier write failure is shown in preference to the read error, as it
  // came first and is the likelier cause.
  if (!answer) {
    fail(write_failure ? client_quic::QuicClientError::protocol(
                             alpn, "failed to write streamed body: " + *write_failure)
                       : answer.error());
    co_return std::nullopt;
  }
  // The node's own refusal takes precedence over a write failure, because it explains why the node
  // stopped reading.
  if (!answer->success) {
    fail(client_quic::QuicClientError::server("GSP_ERROR",
                                              answer->error.value_or("unknown error")));
    co_return std::nullopt;
  }
  // Even an answer of success does not count when part of the document was never sent. This return
  // also protects the lines below: counts is filled only when no write failed.
  if (write_failure) {
    fail(client_quic::QuicClientError::protocol(
        alpn, "failed to write streamed body: " + *write_failure));
    co_return std::nullopt;
  }
  const IngestStats stats{counts->statements, counts->bytes, since(generation->started)};
  say(err, format_ingest_stats(stats.triples, stats.bytes, stats.elapsed));
  co_return stats;
}

}  // namespace zinq::bench
