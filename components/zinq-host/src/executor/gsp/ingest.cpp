#include "executor/gsp/ingest.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include <zinq/core/error/gsp_error.hpp>
#include <zinq/core/rhi_hex.hpp>
#include <zinq/core/uuid.hpp>
#include <zinq/executor/quad_loader.hpp>
#include <zinq/rdf_model/byte_source.hpp>
#include <zinq/rdf_ntriples/ntriples_reader.hpp>
#include <zinq/rdf_turtle/turtle_reader.hpp>
#include <zinq/rdf_xml/rdf_xml_reader.hpp>
#include <zinq/runtime/blocking.hpp>
#include <zinq/runtime/channel.hpp>
#include <zinq/telemetry/log.hpp>

// g++ 12 pairs Asio's coroutine frame allocation with the wrong deallocation in some of the
// coroutines below and warns; Asio allocates and frees frames through its own matched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zinq::host::gsp {

namespace rm = rdf_model;

namespace {

constexpr std::string_view kTarget = "zinq_host::executor::gsp";
constexpr std::size_t kBatchesInFlight = 8;
constexpr std::size_t kReadBytes = 8'192;

std::string parse_error(std::string detail) {
  return core::GspError(core::GspError::RdfParseError{std::move(detail)}).to_string();
}

// Checks UTF-8 piece by piece: a sequence may be cut between two pieces.
class Utf8Check {
 public:
  // False at the first byte that cannot be part of well-formed UTF-8.
  bool feed(std::string_view bytes) {
    for (const char c : bytes) {
      const auto b = static_cast<unsigned char>(c);
      if (need_ == 0) {
        if (b < 0x80) {
          ++offset_;
          continue;
        }
        if (b >= 0xC2 && b <= 0xDF) {
          need_ = 1, low_ = 0x80, high_ = 0xBF;
        } else if (b >= 0xE0 && b <= 0xEF) {
          need_ = 2, low_ = b == 0xE0 ? 0xA0 : 0x80, high_ = b == 0xED ? 0x9F : 0xBF;
        } else if (b >= 0xF0 && b <= 0xF4) {
          need_ = 3, low_ = b == 0xF0 ? 0x90 : 0x80, high_ = b == 0xF4 ? 0x8F : 0xBF;
        } else {
          return false;
        }
      } else {
        if (b < low_ || b > high_) return false;
        --need_, low_ = 0x80, high_ = 0xBF;
      }
      ++offset_;
    }
    return true;
  }
  // False when the text ended inside a sequence.
  [[nodiscard]] bool complete() const { return need_ == 0; }
  [[nodiscard]] std::uint64_t offset() const { return offset_; }
  [[nodiscard]] std::string describe() const {
    return "invalid utf-8 sequence at byte " + std::to_string(offset_);
  }
  void reset() { need_ = 0; }

 private:
  int need_ = 0;
  unsigned char low_ = 0x80;
  unsigned char high_ = 0xBF;
  std::uint64_t offset_ = 0;
};

enum class SourceFault : std::uint8_t { None, Stream, TooLarge, Utf8 };

// The payload's channel as a ByteSource for the readers on the blocking pool.
class PayloadSource final : public rm::ByteSource {
 public:
  PayloadSource(network::GraphStorePayload& payload, std::uint64_t max_bytes, bool check_utf8)
      : payload_(payload), max_bytes_(max_bytes), check_utf8_(check_utf8) {}

  std::expected<std::size_t, std::string> read(std::span<char> buffer) override {
    if (fault_ != SourceFault::None) return std::unexpected(fault_text_);
    while (at_ == piece_.size()) {
      if (ended_) return 0;
      std::optional<network::GraphStorePayloadPiece> next = payload_.blocking_recv();
      if (!next) {
        ended_ = true;
        if (check_utf8_ && !utf8_.complete()) return fail(SourceFault::Utf8, utf8_.describe());
        return 0;
      }
      if (!*next) return fail(SourceFault::Stream, std::move(next->error()));
      piece_ = std::move(**next);
      at_ = 0;
      total_ += piece_.size();
      if (max_bytes_ != 0 && total_ > max_bytes_) {
        return fail(SourceFault::TooLarge,
                    "the payload exceeds the upload limit of " + std::to_string(max_bytes_) + " bytes");
      }
      if (check_utf8_ && !utf8_.feed(piece_)) return fail(SourceFault::Utf8, utf8_.describe());
    }
    const std::size_t n = std::min(buffer.size(), piece_.size() - at_);
    std::memcpy(buffer.data(), piece_.data() + at_, n);
    at_ += n;
    return n;
  }

  [[nodiscard]] SourceFault fault() const { return fault_; }
  [[nodiscard]] const std::string& fault_text() const { return fault_text_; }

 private:
  std::unexpected<std::string> fail(SourceFault fault, std::string text) {
    fault_ = fault;
    fault_text_ = std::move(text);
    return std::unexpected(fault_text_);
  }

  network::GraphStorePayload& payload_;
  std::uint64_t max_bytes_;
  bool check_utf8_;
  Utf8Check utf8_;
  std::string piece_;
  std::size_t at_ = 0;
  std::uint64_t total_ = 0;
  bool ended_ = false;
  SourceFault fault_ = SourceFault::None;
  std::string fault_text_;
};

// Triples read, with the line each ends on (0 where the reader cannot say).
struct Batch {
  std::vector<rm::RdfTriple> triples;
  std::vector<std::uint64_t> lines;
};

// The reading side: fills batches and sends them; gives the text of its failure, if any. A
// closed batch channel (the writer stopped) ends it quietly.
class Producer {
 public:
  Producer(runtime::Sender<Batch> tx) : tx_(std::move(tx)) {}

  // False when the writer no longer takes batches.
  bool add(const rm::RdfTriple& triple, std::uint64_t line) {
    batch_.triples.push_back(triple);
    batch_.lines.push_back(line);
    if (batch_.triples.size() < kBatchTriples) return true;
    return flush();
  }
  bool flush() {
    if (batch_.triples.empty()) return !stopped_;
    if (!tx_.blocking_send(std::exchange(batch_, Batch{}))) stopped_ = true;
    batch_.triples.reserve(kBatchTriples);
    batch_.lines.reserve(kBatchTriples);
    return !stopped_;
  }
  [[nodiscard]] bool stopped() const { return stopped_; }

 private:
  runtime::Sender<Batch> tx_;
  Batch batch_;
  bool stopped_ = false;
};

std::optional<std::string> read_ntriples_lines(PayloadSource& source, Producer& out,
                                               std::size_t max_line_bytes) {
  std::vector<char> buffer(kReadBytes);
  std::string line;
  std::uint64_t number = 0;
  rm::RdfTriple triple;
  Utf8Check utf8;
  bool after_cr = false;  // a line feed right after a carriage return ends no line of its own
  auto finish_line = [&]() -> std::optional<std::string> {
    ++number;
    utf8.reset();
    if (!utf8.feed(line) || !utf8.complete()) {
      return "stream read: stream did not contain valid UTF-8 (line " + std::to_string(number) + ")";
    }
    auto parsed = rdf_ntriples::parse_ntriples_line_into(line, number, triple);
    line.clear();
    if (!parsed) return parse_error(parsed.error().detail);
    if (*parsed && !out.add(triple, number)) return std::string();
    return std::nullopt;
  };
  for (;;) {
    auto n = source.read(buffer);
    if (!n) {
      if (source.fault() == SourceFault::TooLarge) return source.fault_text();
      return "stream read: " + n.error();
    }
    if (*n == 0) break;
    std::string_view piece(buffer.data(), *n);
    // Where the next carriage return of the piece stands (npos: none), found once and again
    // only after a line has passed it: most documents have none, and looking for either byte
    // at each position costs more than the rest of the line's reading.
    std::size_t next_cr = piece.find('\r');
    std::size_t consumed = 0;  // of the piece, before `piece` starts
    while (!piece.empty()) {
      if (after_cr && piece.front() == '\n') {
        piece.remove_prefix(1);
        ++consumed;
      }
      after_cr = false;
      if (next_cr != std::string_view::npos && next_cr < consumed) {
        const std::size_t again = piece.find('\r');
        next_cr = again == std::string_view::npos ? again : consumed + again;
      }
      std::size_t end = piece.find('\n');
      if (next_cr != std::string_view::npos && (end == std::string_view::npos || next_cr - consumed < end)) {
        end = next_cr - consumed;
      }
      const std::string_view part = piece.substr(0, end);
      if (line.size() + part.size() > max_line_bytes && max_line_bytes != 0) {
        return parse_error("line " + std::to_string(number + 1) + ": the line is longer than " +
                           std::to_string(max_line_bytes) + " bytes");
      }
      line.append(part);
      if (end == std::string_view::npos) break;
      after_cr = piece[end] == '\r';
      piece.remove_prefix(end + 1);
      consumed += end + 1;
      if (auto failed = finish_line()) return failed;
    }
  }
  if (!line.empty()) {
    if (auto failed = finish_line()) return failed;
  }
  if (!out.flush()) return std::string();
  return std::nullopt;
}

// The failure of a streaming reader, its source's fault first.
std::optional<std::string> reader_outcome(const std::expected<std::uint64_t, rm::RdfParseError>& read,
                                          const PayloadSource& source, Producer& out) {
  switch (source.fault()) {
    case SourceFault::Stream: return "read stream: " + source.fault_text();
    case SourceFault::TooLarge: return source.fault_text();
    case SourceFault::Utf8: return "invalid UTF-8: " + source.fault_text();
    case SourceFault::None: break;
  }
  if (out.stopped()) return std::string();
  if (!read) return parse_error(read.error().to_string());
  if (!out.flush()) return std::string();
  return std::nullopt;
}

std::optional<std::string> produce(std::string_view content_type, network::GraphStorePayload& payload,
                                   runtime::Sender<Batch> tx, std::uint64_t max_payload_bytes,
                                   std::size_t max_line_bytes) {
  Producer out(std::move(tx));
  if (content_type == kNTriplesMediaType) {
    PayloadSource source(payload, max_payload_bytes, false);
    return read_ntriples_lines(source, out, max_line_bytes);
  }
  PayloadSource source(payload, max_payload_bytes, true);
  if (content_type == kTurtleMediaType) {
    std::uint64_t line = 0;
    rdf_turtle::TurtleOptions options;
    options.on_triple_end = [&](const tokenizer::SourcePosition& end) { line = end.line; };
    auto read = rdf_turtle::read_turtle(
        source, [&](const rm::RdfTriple& t) { return out.add(t, line); }, options);
    return reader_outcome(read, source, out);
  }
  auto read = rdf_xml::read_rdf_xml(source, [&](const rm::RdfTriple& t) { return out.add(t, 0); });
  return reader_outcome(read, source, out);
}

std::string line_prefix(std::uint64_t line) {
  return line == 0 ? std::string() : "line " + std::to_string(line) + ": ";
}

}  // namespace

std::string blank_node_scope(std::string_view graph_text, const std::optional<std::string>& source) {
  if (source) return core::rhi_hex(graph_text, *source);
  return core::rhi_hex(graph_text, core::uuid_v4().to_string());
}

asio::awaitable<std::expected<IngestStatistics, std::string>> ingest_rdf(
    IngestInput input, network::GraphStorePayload payload, storage::BulkLoader& loader) {
  using namespace asio::experimental::awaitable_operators;
  const std::string& type = input.content_type;
  if (type != kNTriplesMediaType && type != kTurtleMediaType && type != kRdfXmlMediaType) {
    co_return std::unexpected(core::GspError(core::GspError::UnsupportedMediaType{type}).to_string());
  }
  const bool ntriples = type == kNTriplesMediaType;
  auto [tx, rx] = runtime::make_channel<Batch>(kBatchesInFlight);

  // The reader on the blocking pool; it owns the payload and the sending side, and drops the
  // sender when it ends, which ends the writer's receive loop.
  auto reading = [](std::string content_type, network::GraphStorePayload payload,
                    runtime::Sender<Batch> sender, std::uint64_t max_bytes, std::size_t max_line,
                    std::shared_ptr<runtime::BlockingPool> pool) -> asio::awaitable<std::optional<std::string>> {
    auto job = [content_type = std::move(content_type), payload = std::move(payload),
                sender = std::move(sender), max_bytes, max_line]() mutable {
      return produce(content_type, payload, std::move(sender), max_bytes, max_line);
    };
    runtime::BlockingPool& threads = pool ? *pool : runtime::default_blocking_pool();
    auto running = runtime::spawn_blocking(threads, std::move(job));
    auto done = co_await std::move(running);
    if (!done) co_return "stream read: " + done.error().to_string();
    co_return std::move(*done);
  }(type, std::move(payload), std::move(tx), input.max_payload_bytes, input.max_line_bytes, input.pool);

  // The writer: encodes and stages each batch in order. Its first failure closes the channel,
  // which stops the reader at its next batch.
  IngestStatsCollector stats;
  executor::TripleEncoder encoder(loader.context().mutable_dictionary(),
                                  blank_node_scope(input.graph_text, input.source));
  auto staging = [](runtime::Receiver<Batch>& batches, executor::TripleEncoder& encoder,
                    IngestStatsCollector& stats, storage::BulkLoader& loader,
                    const blockstore::TermId& graph, bool progress) -> asio::awaitable<std::optional<std::string>> {
    std::uint64_t quads = 0;
    std::optional<std::string> failure;
    while (!failure) {
      auto next = co_await batches.recv();
      if (!next) break;
      for (std::size_t i = 0; i < next->triples.size() && !failure; ++i) {
        const rm::RdfTriple& triple = next->triples[i];
        auto quad = encoder.quad(triple, graph);
        if (!quad) {
          failure = parse_error(line_prefix(next->lines[i]) + quad.error());
          break;
        }
        stats.record_predicate(quad->predicate, triple.predicate);
        stats.record_quad(*quad);
        auto writing = loader.write_quad(std::move(*quad));
        auto written = co_await std::move(writing);
        if (!written) {
          failure = "page write: " + written.error();
          break;
        }
        ++quads;
        if (progress && quads % kProgressEveryQuads == 0) {
          ZINQ_INFO(kTarget, "streaming N-Triples", telemetry::field("quads", quads),
                    telemetry::field("lines", next->lines[i]));
        }
      }
      // Other tasks of this worker get their turn between batches.
      auto yielding = asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      co_await std::move(yielding);
    }
    batches.close();
    co_return failure;
  }(rx, encoder, stats, loader, input.graph_id, ntriples);

  auto both = co_await (std::move(reading) && std::move(staging));
  std::optional<std::string>& read_failure = std::get<0>(both);
  std::optional<std::string>& stage_failure = std::get<1>(both);
  // The writer's failure comes from an earlier triple than any of the reader's.
  if (stage_failure) co_return std::unexpected(std::move(*stage_failure));
  if (read_failure && !read_failure->empty()) co_return std::unexpected(std::move(*read_failure));
  co_return std::move(stats).finish();
}

}  // namespace zinq::host::gsp
