// The load of a benchmark run: the generated dataset into the run's graph on the node, timed.
//
// Both roads stream: the generator writes on a thread of the blocking pool into a
// ChunkedChannelWriter, whose chunks (at least 64 KiB, 16 in flight at most) the runner's task
// sends on as they come, so a network that falls behind holds the generator back and no road
// holds the whole document. Over HTTP the chunks are the body of a PUT to
// "{url}/graph-store?graph={graph, percent-encoded}"; over QUIC they follow one GraphStoreRequest
// frame on a "zinq/graph-store/1" stream as plain bytes, in writes of at most 64 KiB, and the
// send side is finished after the last one. The dataset "lubm" goes as N-Triples; "lubm-star" is
// built in memory first (its annotations need the whole dataset) and goes as Turtle.
//
// Every measured time starts before the first byte is generated for "lubm" (generation and
// sending overlap), and after the star dataset is built for "lubm-star".
//
// A failed load prints its "    FAILED..." or "Generator ..." line on `err` and gives none; the
// runner then ends the run with status 1.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <zinq/bench/bench_options.hpp>
#include <zinq/bench/chunked_channel_writer.hpp>
#include <zinq/bench/report.hpp>
#include <zinq/runtime/channel.hpp>

namespace zinq::client_quic {
class QuicClient;
}

namespace zinq::bench {

// The media type a dataset is sent as: "application/n-triples" or "text/turtle".
[[nodiscard]] std::string_view dataset_content_type(BenchDataset dataset);

// "{url}/graph-store?graph={graph percent-encoded}"; `url` as given, a trailing "/" kept.
[[nodiscard]] std::string graph_store_upload_url(std::string_view url, std::string_view graph);

// "404 Not Found", "<code> <unknown status code>" for a code without a reason phrase.
[[nodiscard]] std::string http_status_text(long status);

// The request body over the receiving end of the upload channel, read on the transfer's thread:
// the next chunk, none once the generator has finished and dropped its end. Waits while the
// channel is empty.
class ChannelBodyStream {
 public:
  // With `generated`, an end of the channel before it is set is an error, not the body's end.
  explicit ChannelBodyStream(runtime::Receiver<Chunk> receiver,
                             std::shared_ptr<const std::atomic<bool>> generated = nullptr);
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> next_body_chunk();
  // Closes the channel: the generator's next hand-off fails with "receiver dropped".
  void close();

 private:
  runtime::Receiver<Chunk> receiver_;
  std::shared_ptr<const std::atomic<bool>> generated_;
};

// What a generation task made: the statements and bytes written.
struct GeneratedCounts {
  std::uint64_t statements = 0;
  std::uint64_t bytes = 0;
};

// Where the load goes over HTTP, with the workspace it names (x-zinq-workspace).
struct HttpIngestTarget {
  std::string url;
  std::optional<std::string> workspace;
};

[[nodiscard]] asio::awaitable<std::optional<IngestStats>> ingest_over_http(
    const HttpIngestTarget& target, std::string graph, BenchDataset dataset, std::uint64_t seed,
    std::uint32_t universities, std::FILE* err);

// The client carries the workspace and session token the request names. `on_write`, when set,
// sees the size of every write of the document on the stream.
[[nodiscard]] asio::awaitable<std::optional<IngestStats>> ingest_over_quic(
    client_quic::QuicClient& client, std::string graph, BenchDataset dataset, std::uint64_t seed,
    std::uint32_t universities, std::FILE* err,
    std::function<void(std::size_t)> on_write = {});

}  // namespace zinq::bench
