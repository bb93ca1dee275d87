#include "zinq/network/logs_handler.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

#include "cbor_head.hpp"
#include "handler/request_service.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/network/handler_common.hpp"
#include "zinq/protocol/frame.hpp"
#include "zinq/protocol/records/results.hpp"
#include "zinq/runtime/blocking.hpp"
#include "zinq/telemetry/log.hpp"
#include "zinq/telemetry/log_reader.hpp"
#include "zinq/telemetry/log_ring.hpp"
#include "zinq/telemetry/remote_log.hpp"

// g++ 12 pairs Asio's coroutine frame allocation with the wrong deallocation in one of the
// coroutines below and warns; Asio allocates and frees frames through its own matched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zinq::network {

namespace {

using detail::ServiceOutcome;
using protocol::LogEventBatch;
using protocol::LogsRequest;
using protocol::MessageType;
using telemetry::field;

protocol::LogLevel to_wire_level(telemetry::LogLevel level) {
  return static_cast<protocol::LogLevel>(static_cast<std::uint8_t>(level));
}
telemetry::LogLevel from_wire_level(protocol::LogLevel level) {
  return static_cast<telemetry::LogLevel>(static_cast<std::uint8_t>(level));
}

protocol::LogValue to_wire_value(const telemetry::LogValue& v) {
  using K = telemetry::LogValue::Kind;
  switch (v.kind) {
    case K::Str: return protocol::LogValue{protocol::LogValue::Str{v.text}};
    case K::Debug: return protocol::LogValue{protocol::LogValue::Debug{v.text}};
    case K::I64: return protocol::LogValue{protocol::LogValue::I64{v.i64}};
    case K::U64: return protocol::LogValue{protocol::LogValue::U64{v.u64}};
    case K::Bool: return protocol::LogValue{protocol::LogValue::Bool{v.b}};
  }
  return protocol::LogValue{protocol::LogValue::Str{v.text}};
}

telemetry::LogValue from_wire_value(const protocol::LogValue& v) {
  switch (v.value.index()) {
    case 0: return telemetry::LogValue::str(std::get<0>(v.value).value);
    case 1: return telemetry::LogValue::debug(std::get<1>(v.value).value);
    case 2: return telemetry::LogValue::of_i64(std::get<2>(v.value).value);
    case 3: return telemetry::LogValue::of_u64(std::get<3>(v.value).value);
    default: return telemetry::LogValue::of_bool(std::get<4>(v.value).value);
  }
}

// The bytes of an empty batch's CBOR beside its one-byte empty array head.
std::size_t batch_overhead() {
  static const std::size_t bytes =
      protocol::encode(LogEventBatch{{}, false}).size() - detail::cbor_head_size(0);
  return bytes;
}

// The frame's length field (type byte and CBOR) of a batch of `count` events of `event_bytes`.
std::size_t batch_length_field(std::size_t count, std::size_t event_bytes) {
  return 1 + batch_overhead() + detail::cbor_head_size(count) + event_bytes;
}

}  // namespace

protocol::LogEvent to_wire_log_event(const telemetry::LogEvent& event) {
  protocol::LogEvent out;
  out.timestamp_us = event.timestamp_us;
  const auto& m = event.event.metadata;
  out.event.metadata = protocol::LogMetadata{m.name, m.target, to_wire_level(m.level), m.file,
      m.line, m.module_path};
  out.event.fields.reserve(event.event.fields.size());
  for (const auto& f : event.event.fields) out.event.fields.push_back({f.key,
      to_wire_value(f.value)});
  if (event.spans) {
    std::vector<protocol::LogSpan> spans;
    spans.reserve(event.spans->size());
    for (const auto& span : *event.spans) {
      protocol::LogSpan s{span.name, {}};
      // A span's fields travel as text.
      for (const auto& f : span.fields) s.fields.push_back({f.key,
          telemetry::log_value_text(f.value)});
      spans.push_back(std::move(s));
    }
    out.spans = std::move(spans);
  }
  out.trace_id = event.trace_id;
  return out;
}

telemetry::LogEvent from_wire_log_event(const protocol::LogEvent& event) {
  telemetry::LogEvent out;
  out.timestamp_us = event.timestamp_us;
  const auto& m = event.event.metadata;
  out.event.metadata = telemetry::LogMetadata{m.name, m.target, from_wire_level(m.level), m.file,
      m.line, m.module_path};
  for (const auto& f : event.event.fields) out.event.fields.push_back({f.name,
      from_wire_value(f.value)});
  if (event.spans) {
    std::vector<telemetry::LogSpan> spans;
    for (const auto& span : *event.spans) {
      telemetry::LogSpan s{span.name, {}};
      for (const auto& f : span.fields) s.fields.push_back({f.key,
          telemetry::LogValue::str(f.value)});
      spans.push_back(std::move(s));
    }
    out.spans = std::move(spans);
  }
  out.trace_id = event.trace_id;
  return out;
}

bool log_event_matches(const telemetry::LogEvent& event, const LogsRequest& request) {
  const auto& m = event.event.metadata;
  const auto level = static_cast<std::uint8_t>(m.level);
  if (request.level && level < static_cast<std::uint8_t>(*request.level)) return false;
  if (request.since && event.timestamp_us < *request.since) return false;
  if (request.target_filter
      && !std::string_view(m.target).starts_with(*request.target_filter)) return false;
  return true;
}

std::vector<std::uint8_t> log_event_batch_to_cbor(const LogEventBatch& batch) {
  return protocol::encode(batch);
}

std::expected<std::vector<LogEventBatch>, core::SystemError> split_log_batches(
    std::vector<protocol::LogEvent> events, bool is_final) {
  std::vector<LogEventBatch> out;
  LogEventBatch current;
  std::size_t current_bytes = 0;
  for (auto& event : events) {
    const std::size_t size = protocol::encode(event).size();
    if (batch_length_field(1, size) > protocol::MAX_FRAME_SIZE) {
      return std::unexpected(detail::protocol_failure(std::string(kSingleLogEventTooLarge)));
    }
    const std::size_t grown = batch_length_field(current.events.size() + 1, current_bytes + size);
    if (grown > protocol::MAX_FRAME_SIZE) {
      out.push_back(std::move(current));
      current = LogEventBatch{};
      current_bytes = 0;
    }
    current.events.push_back(std::move(event));
    current_bytes += size;
  }
  current.is_final = is_final;
  out.push_back(std::move(current));
  return out;
}

namespace {

// The bytes in front of a frame's first event: length, type, the batch's map head, the
// "events" key and the events' array head, whose size follows from the count.
std::size_t frame_prefix_bytes(std::size_t count) {
  return protocol::FRAME_HEADER_BYTES + 1 + 1 + detail::cbor_head_size(6) + 6
      + detail::cbor_head_size(count);
}
const std::size_t kFramePrefixSlot = frame_prefix_bytes(std::numeric_limits<std::size_t>::max());

// Room a frame's buffer takes at once when it outgrows its first reservation, so that a
// full frame is not copied again and again as it doubles.
constexpr std::size_t kFrameFirstReserve = std::size_t{64} << 10;
constexpr std::size_t kFrameEventMargin = std::size_t{16} << 10;

void write_text_value(protocol::CborWriter& w, std::string_view kind, std::string_view text) {
  w.map_head(1);
  w.text(kind);
  w.text(text);
}

// One event as its wire record encodes, without building the record. The record's own
// encoder takes the record, whose building per event is the cost saved here; the tests hold
// the two to the same bytes over a table of histories.
void write_log_event(protocol::CborWriter& w, const telemetry::LogEvent& e) {
  using K = telemetry::LogValue::Kind;
  const auto& m = e.event.metadata;
  w.map_head(2 + (e.spans ? 1 : 0) + (e.trace_id ? 1 : 0));
  w.text("timestamp_us");
  w.signed_int(e.timestamp_us);
  w.text("event");
  w.map_head(2);
  w.text("metadata");
  w.map_head(3 + (m.file ? 1 : 0) + (m.line ? 1 : 0) + (m.module_path ? 1 : 0));
  w.text("name");
  w.text(m.name);
  w.text("target");
  w.text(m.target);
  w.text("level");
  protocol::write_value(w, to_wire_level(m.level));
  if (m.file) {
    w.text("file");
    w.text(*m.file);
  }
  if (m.line) {
    w.text("line");
    w.unsigned_int(*m.line);
  }
  if (m.module_path) {
    w.text("module_path");
    w.text(*m.module_path);
  }
  w.text("fields");
  w.array_head(e.event.fields.size());
  for (const auto& f : e.event.fields) {
    w.array_head(2);
    w.text(f.key);
    switch (f.value.kind) {
      case K::Str: write_text_value(w, "Str", f.value.text); break;
      case K::Debug: write_text_value(w, "Debug", f.value.text); break;
      case K::I64:
        w.map_head(1);
        w.text("I64");
        w.signed_int(f.value.i64);
        break;
      case K::U64:
        w.map_head(1);
        w.text("U64");
        w.unsigned_int(f.value.u64);
        break;
      case K::Bool:
        w.map_head(1);
        w.text("Bool");
        w.boolean(f.value.b);
        break;
    }
  }
  if (e.spans) {
    w.text("spans");
    w.array_head(e.spans->size());
    for (const auto& span : *e.spans) {
      w.map_head(2);
      w.text("name");
      w.text(span.name);
      w.text("fields");
      w.array_head(span.fields.size());
      for (const auto& f : span.fields) {
        w.map_head(2);
        w.text("key");
        w.text(f.key);
        w.text("value");
        w.text(telemetry::log_value_text(f.value));
      }
    }
  }
  if (e.trace_id) {
    w.text("trace_id");
    w.text(*e.trace_id);
  }
}

// Builds the frames one event at a time. Each buffer starts with room for the longest
// prefix; the prefix is written when the frame closes and the unused room cut off.
class FrameBuilder {
 public:
  std::expected<void, core::SystemError> add(const telemetry::LogEvent& event) {
    std::vector<std::uint8_t>& out = writer_.buffer();
    if (out.capacity() - out.size() < kFrameEventMargin && out.capacity() < kFullFrame) {
      out.reserve(kFullFrame);
    }
    // A nearly full frame: the event is encoded aside first, since the one that does not fit
    // would otherwise grow the frame's buffer past a frame and be copied out again.
    if (out.capacity() - out.size() < kFrameEventMargin) return add_encoded_aside(event);
    const std::size_t start = out.size();
    write_log_event(writer_, event);
    const std::size_t size = writer_.buffer().size() - start;
    if (batch_length_field(1, size) > protocol::MAX_FRAME_SIZE) {
      return std::unexpected(detail::protocol_failure(std::string(kSingleLogEventTooLarge)));
    }
    if (count_ > 0 && batch_length_field(count_ + 1, bytes_ + size) > protocol::MAX_FRAME_SIZE) {
      std::vector<std::uint8_t> next = fresh_buffer(size);
      const auto from = writer_.buffer().begin() + static_cast<std::ptrdiff_t>(start);
      next.insert(next.end(), from, writer_.buffer().end());
      writer_.buffer().resize(start);
      close(false);
      writer_ = protocol::CborWriter(std::move(next));
    }
    ++count_;
    bytes_ += size;
    return {};
  }

  // The frames closed so far.
  std::vector<std::vector<std::uint8_t>> take_closed() { return std::exchange(frames_, {}); }

  // Closes the last frame (empty when no event came after the last one closed, or none at
  // all) and hands over what is left.
  std::vector<std::vector<std::uint8_t>> finish(bool is_final) {
    close(is_final);
    return take_closed();
  }

 private:
  static constexpr std::size_t kFullFrame = std::size_t{protocol::MAX_FRAME_SIZE} + (1 << 10);

  static std::vector<std::uint8_t> fresh_buffer(std::size_t first_event) {
    std::vector<std::uint8_t> out;
    out.reserve(kFramePrefixSlot + std::max(first_event + kFrameEventMargin, kFrameFirstReserve));
    out.resize(kFramePrefixSlot);
    return out;
  }

  std::expected<void, core::SystemError> add_encoded_aside(const telemetry::LogEvent& event) {
    scratch_.buffer().clear();
    write_log_event(scratch_, event);
    const std::vector<std::uint8_t>& encoded = scratch_.buffer();
    const std::size_t size = encoded.size();
    if (batch_length_field(1, size) > protocol::MAX_FRAME_SIZE) {
      return std::unexpected(detail::protocol_failure(std::string(kSingleLogEventTooLarge)));
    }
    if (count_ > 0 && batch_length_field(count_ + 1, bytes_ + size) > protocol::MAX_FRAME_SIZE) {
      close(false);
      writer_ = protocol::CborWriter(fresh_buffer(size));
    }
    writer_.buffer().insert(writer_.buffer().end(), encoded.begin(), encoded.end());
    ++count_;
    bytes_ += size;
    return {};
  }

  void close(bool is_final) {
    protocol::CborWriter tail(writer_.take());
    tail.text("is_final");
    tail.boolean(is_final);
    std::vector<std::uint8_t> frame = tail.take();
    const std::size_t unused = kFramePrefixSlot - frame_prefix_bytes(count_);
    protocol::CborWriter prefix;
    const std::size_t length = frame.size() - kFramePrefixSlot + frame_prefix_bytes(count_)
        - protocol::FRAME_HEADER_BYTES;
    const auto header = protocol::frame_header(static_cast<std::uint32_t>(length));
    prefix.buffer().assign(header.begin(), header.end());
    prefix.buffer().push_back(protocol::to_u8(MessageType::LogEventBatch));
    prefix.map_head(2);
    prefix.text("events");
    prefix.array_head(count_);
    std::copy(prefix.buffer().begin(), prefix.buffer().end(),
              frame.begin() + static_cast<std::ptrdiff_t>(unused));
    frame.erase(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(unused));
    frames_.push_back(std::move(frame));
    count_ = 0;
    bytes_ = 0;
  }

  protocol::CborWriter writer_{fresh_buffer(0)};
  protocol::CborWriter scratch_;  // an event encoded aside, its room kept from one to the next
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
  std::vector<std::vector<std::uint8_t>> frames_;
};

}  // namespace

std::expected<std::vector<std::vector<std::uint8_t>>, core::SystemError> encode_log_batch_frames(
    const std::vector<telemetry::LogEvent>& events, bool is_final) {
  FrameBuilder frames;
  for (const auto& event : events) {
    if (auto added = frames.add(event); !added) return std::unexpected(std::move(added.error()));
  }
  return frames.finish(is_final);
}

struct LogsHandler::State {
  LogsServiceConfig config;
  OperatorPolicy operators;
};

namespace {

using LogsState = LogsHandler::State;

protocol::StatementError logs_statement_error(std::string_view code, std::string message) {
  return protocol::StatementError{std::string(code), std::move(message)};
}

std::vector<telemetry::LogEvent> kept_matching(std::vector<telemetry::LogEvent> events,
    const LogsRequest& request) {
  std::erase_if(events,
                [&](const telemetry::LogEvent& e) { return !log_event_matches(e, request); });
  return events;
}

telemetry::LogQuery file_query(const LogsRequest& request) {
  telemetry::LogQuery query;
  if (request.level) query.level = from_wire_level(*request.level);
  query.since = request.since;
  query.target_filter = request.target_filter;
  return query;
}

using Frames = std::vector<std::vector<std::uint8_t>>;

// Lines parsed per pool job while frames go out.
constexpr std::size_t kLinesPerStep = 8192;
// Longer lines are not handed on while the files are parsed. An event's frame is less than
// sixteen times its line and 1 KiB (CBOR heads, kind names and the name repeating the
// message), so below this no event is found too large for a frame once frames went out.
constexpr std::size_t kLongestStreamedLine = std::size_t{512} << 10;

std::atomic<std::uint64_t> streamed_file_histories{0};
std::atomic<std::uint64_t> whole_file_histories{0};

// A file history: the files read and checked up front, then parsed and encoded on the pool
// a step at a time while the frames already made are written. Used by one job at a time.
struct FileHistory {
  telemetry::LogFileLines lines;
  telemetry::LogQuery query;
  bool is_final = true;
  FrameBuilder frames;
  bool ended = false;

  // Parses on until a frame is complete or the lines end (then the last frames too).
  std::expected<Frames, core::SystemError> next() {
    std::vector<telemetry::LogEvent> events;
    while (!ended) {
      events.clear();
      ended = !lines.next(query, kLinesPerStep, events);
      for (const auto& event : events) {
        if (auto added = frames.add(event); !added) {
          return std::unexpected(std::move(added.error()));
        }
      }
      // A file gone or changed since it was checked: frames may have gone out, so the
      // history cannot end as an empty one.
      if (ended && lines.error()) {
        return std::unexpected(detail::protocol_failure(lines.error()->to_string()));
      }
      Frames closed = ended ? frames.finish(is_final) : frames.take_closed();
      if (!closed.empty()) return closed;
    }
    return Frames{};
  }

  // Reads the files. Frames go out while parsing only when the events already come in time
  // order and no line is long; otherwise every event is parsed, ordered and encoded first, as
  // an unreadable file or an event too large for a frame must leave nothing sent.
  std::expected<Frames, core::SystemError> start(const std::filesystem::path& dir,
                                                  const std::string& prefix) {
    auto read = telemetry::LogFileLines::read(dir, prefix);
    // An unreadable log directory is an empty history; the client is not told.
    if (!read) {
      ended = true;
      return frames.finish(is_final);
    }
    lines = std::move(*read);
    if (lines.in_time_order() && lines.longest_line() <= kLongestStreamedLine) {
      streamed_file_histories.fetch_add(1, std::memory_order_relaxed);
      return next();
    }
    whole_file_histories.fetch_add(1, std::memory_order_relaxed);
    const std::vector<telemetry::LogEvent> events = lines.rest_by_time(query);
    ended = true;
    // Nothing has gone out: a file that could not be read again is an empty history too.
    if (lines.error()) return frames.finish(is_final);
    return encode_log_batch_frames(events, is_final);
  }
};

asio::awaitable<std::expected<Frames, core::SystemError>> start_on_pool(
    std::shared_ptr<FileHistory> history, std::filesystem::path dir, std::string prefix) {
  auto starting = runtime::spawn_blocking([&] { return history->start(dir, prefix); });
  auto started = co_await std::move(starting);
  // A read that failed outright is an empty history too, and the history has ended: no
  // later step may send another final batch.
  if (!started) {
    history->ended = true;
    co_return encode_log_batch_frames({}, history->is_final);
  }
  co_return std::move(*started);
}

asio::awaitable<std::expected<Frames, core::SystemError>> next_on_pool(
    std::shared_ptr<FileHistory> history) {
  auto parsing = runtime::spawn_blocking([history] { return history->next(); });
  auto parsed = co_await std::move(parsing);
  if (!parsed) co_return std::unexpected(detail::protocol_failure(parsed.error().to_string()));
  co_return std::move(*parsed);
}

// Whether the request narrows the events by level, time or target.
bool filters(const LogsRequest& request) {
  return request.since || request.level || request.target_filter;
}

bool reads_files(const LogsState& s, const LogsRequest& request) {
  return !request.tail && filters(request) && s.config.log_dir;
}

// The ring's history as frames, final unless the request follows.
asio::awaitable<std::expected<Frames, core::SystemError>> ring_history(
    std::shared_ptr<LogsState> s, LogsRequest request) {
  using Out = std::expected<Frames, core::SystemError>;
  const bool is_final = !request.follow;
  std::uint64_t count = request.tail.value_or(std::numeric_limits<std::uint64_t>::max());
  if (count > std::numeric_limits<std::size_t>::max()) count =
      std::numeric_limits<std::size_t>::max();
  auto tail = s->config.log_ring->log_ring_tail(static_cast<std::size_t>(count));
  if (!tail) co_return Out(std::unexpected(detail::protocol_failure(tail.error().to_string())));
  if (!request.tail && !filters(request)) co_return encode_log_batch_frames(*tail, is_final);
  co_return encode_log_batch_frames(kept_matching(std::move(*tail), request), is_final);
}

asio::awaitable<ServiceOutcome> write_batch(endpoint::SendStream& send,
    const LogEventBatch& batch) {
  auto writing = endpoint::write_frame(send, MessageType::LogEventBatch, batch);
  auto written = co_await std::move(writing);
  if (!written) {
    co_return std::unexpected(detail::protocol_failure(std::move(written.error().message)));
  }
  co_return ServiceOutcome();
}

LogEventBatch single_event_batch(protocol::LogEvent event) {
  LogEventBatch batch;
  batch.events.push_back(std::move(event));
  return batch;
}

// The follow loop: one member coroutine whose loop keeps everything in its own frame. (A loop
// of step coroutines raced against the connection's end gave g++ 12 a corrupt frame.)
struct LogFollower {
  runtime::BroadcastReceiver<telemetry::LogEvent>* receiver;
  endpoint::SendStream* send;
  const LogsRequest* request;

  // Ends when the broadcast closes or a write fails.
  asio::awaitable<void> run() {
    for (;;) {
      auto receiving = receiver->recv();
      auto next = co_await std::move(receiving);
      if (!next) {
        if (next.error().kind == runtime::BroadcastRecvError::Kind::Lagged) {
          const std::uint64_t skipped = next.error().missed;
          ZINQ_WARN(LOGS_HANDLER_TARGET,
                    "log broadcast receiver lagged \xE2\x80\x94 some events dropped",
                    field("skipped", skipped));
          continue;
        }
        ZINQ_DEBUG(LOGS_HANDLER_TARGET, "log broadcast channel closed");
        co_return;
      }
      if (!log_event_matches(*next, *request)) continue;
      const LogEventBatch batch = single_event_batch(to_wire_log_event(*next));
      auto writing = write_batch(*send, batch);
      auto written = co_await std::move(writing);
      if (!written) {
        const std::string error = written.error().to_string();
        ZINQ_DEBUG(LOGS_HANDLER_TARGET, "client disconnected during log follow",
                   field("error", error));
        co_return;
      }
    }
  }
};

// Follows until the broadcast closes, a write fails or the client goes away: a write happens
// only for a matching event, so without the race a client gone while nothing matching is
// logged would keep the receiver and the connection until the node stops.
asio::awaitable<void> follow_log(std::shared_ptr<LogsState> s, endpoint::Connection& connection,
                                 endpoint::SendStream& send, LogsRequest request) {
  using namespace asio::experimental::awaitable_operators;
  runtime::BroadcastReceiver<telemetry::LogEvent> receiver =
      s->config.subscribe ? s->config.subscribe() : s->config.log_ring->subscribe();
  LogFollower follower{&receiver, &send, &request};
  auto following = follower.run();
  auto closing = connection.closed();
  auto racing = std::move(following) || std::move(closing);
  auto ended = co_await std::move(racing);
  if (ended.index() == 1) {
    const std::string error = std::get<1>(ended).to_string();
    ZINQ_DEBUG(LOGS_HANDLER_TARGET, "client disconnected during log follow", field("error", error));
  }
  const LogEventBatch last{{}, true};
  auto writing = write_batch(send, last);
  auto written = co_await std::move(writing);
  (void)written;
  auto finishing = send.finish();
  auto finished = co_await std::move(finishing);
  (void)finished;
}

// Writes the next frame; false once every frame is written or one failed (then `outcome`
// holds the failure). One call per frame: g++ 12 mishandles locals of a loop body spanning
// co_await.
asio::awaitable<bool> send_next_frame(endpoint::SendStream& send, const Frames& frames,
                                      std::size_t& index, ServiceOutcome& outcome) {
  if (index >= frames.size()) co_return false;
  const std::span<const std::uint8_t> frame(frames[index]);
  auto writing = endpoint::write_frame_bytes(send, frame);
  auto written = co_await std::move(writing);
  ++index;
  if (!written) {
    outcome = std::unexpected(detail::protocol_failure(std::move(written.error().message)));
    co_return false;
  }
  co_return true;
}

asio::awaitable<ServiceOutcome> send_frames(endpoint::SendStream& send, Frames frames) {
  std::size_t next = 0;
  ServiceOutcome sent;
  while (co_await send_next_frame(send, frames, next, sent)) {
  }
  co_return sent;
}

// Writes a streamed file history, each step its frames while the pool makes the next ones:
// one member coroutine whose loop keeps everything in its own frame, as LogFollower does.
struct FileHistorySender {
  endpoint::SendStream* send;
  std::shared_ptr<FileHistory> history;  // shared with the pool job that parses on

  // Writes `ready` and the frames that follow; the first failure to make or write them.
  asio::awaitable<ServiceOutcome> run(Frames ready) {
    using namespace asio::experimental::awaitable_operators;
    while (!history->ended) {
      auto sending = send_frames(*send, std::move(ready));
      auto parsing = next_on_pool(history);
      auto both = std::move(sending) && std::move(parsing);
      auto results = co_await std::move(both);
      if (!std::get<0>(results)) co_return std::move(std::get<0>(results));
      if (!std::get<1>(results)) co_return std::unexpected(std::move(std::get<1>(results).error()));
      ready = std::move(*std::get<1>(results));
    }
    auto sending = send_frames(*send, std::move(ready));
    co_return co_await std::move(sending);
  }
};

// Reads, encodes and writes the history of the log files.
asio::awaitable<ServiceOutcome> send_file_history(endpoint::SendStream& send,
    std::shared_ptr<LogsState> s, LogsRequest request) {
  auto history = std::make_shared<FileHistory>();
  history->query = file_query(request);
  history->is_final = !request.follow;
  auto starting = start_on_pool(history, *s->config.log_dir, s->config.log_file_prefix);
  auto frames = co_await std::move(starting);
  if (!frames) co_return std::unexpected(std::move(frames.error()));
  FileHistorySender sender{&send, std::move(history)};
  auto sending = sender.run(std::move(*frames));
  co_return co_await std::move(sending);
}

asio::awaitable<ServiceOutcome> serve_logs_stream(std::shared_ptr<LogsState> s,
                                                  endpoint::Connection& connection,
                                                  endpoint::BiStream stream) {
  const core::NodeId peer = connection.remote_node_id();
  auto reading = endpoint::read_frame(stream.recv);
  auto first = co_await std::move(reading);
  if (!first) co_return std::unexpected(detail::protocol_failure(std::move(first.error().message)));
  if (first->type != MessageType::LogsRequest) {
    const protocol::StatementError wrong = logs_statement_error(
        detail::kProtocolErrorCode, "expected LogsRequest, got "
            + std::string(protocol::message_type_name(first->type)));
    auto writing = detail::write_statement_error(stream.send, wrong);
    co_return co_await std::move(writing);
  }
  auto request = protocol::decode<LogsRequest>(first->payload);
  if (!request) {
    co_return std::unexpected(
        detail::protocol_failure("failed to decode LogsRequest: " + request.error().to_string()));
  }
  std::optional<std::string> token = std::move(request->session_token);
  request->session_token.reset();
  auto resolving = resolve_node_caller(s->operators, peer, std::move(token));
  const NodeCaller caller = co_await std::move(resolving);
  if (!caller.is_operator) {
    const std::string remote = core::node_id_to_hex(peer);
    ZINQ_WARN(LOGS_HANDLER_TARGET, "log access refused", field("remote", remote));
    const protocol::StatementError refused =
        logs_statement_error(kOperatorRequiredCode, std::string(kOperatorRequiredMessage));
    auto writing = detail::write_statement_error(stream.send, refused);
    co_return co_await std::move(writing);
  }

  ServiceOutcome sent;
  if (reads_files(*s, *request)) {
    auto sending = send_file_history(stream.send, s, *request);
    sent = co_await std::move(sending);
  } else {
    auto collecting = ring_history(s, *request);
    auto frames = co_await std::move(collecting);
    if (!frames) co_return std::unexpected(std::move(frames.error()));
    auto sending = send_frames(stream.send, std::move(*frames));
    sent = co_await std::move(sending);
  }
  if (!sent) co_return sent;
  if (!request->follow) {
    auto finishing = stream.send.finish();
    auto finished = co_await std::move(finishing);
    (void)finished;
    co_return ServiceOutcome();
  }
  auto following = follow_log(s, connection, stream.send, std::move(*request));
  co_await std::move(following);
  co_return ServiceOutcome();
}

// Serves the next stream to its end; false when the connection yields no more.
asio::awaitable<bool> serve_next_logs_stream(std::shared_ptr<LogsState> s,
    endpoint::Connection& connection) {
  auto accepting = connection.accept_bi();
  auto stream = co_await std::move(accepting);
  if (!stream) co_return false;
  auto serving = serve_logs_stream(std::move(s), connection, std::move(*stream));
  ServiceOutcome outcome = co_await std::move(serving);
  if (!outcome) {
    const std::string error = outcome.error().to_string();
    ZINQ_ERROR(LOGS_HANDLER_TARGET, "logs stream error", field("error", error));
  }
  co_return true;
}

}  // namespace

FileHistoryCounts file_history_counts() noexcept {
  return {streamed_file_histories.load(std::memory_order_relaxed),
          whole_file_histories.load(std::memory_order_relaxed)};
}

LogsHandler::LogsHandler(LogsServiceConfig config, OperatorPolicy operators)
    : state_(std::make_shared<State>(State{std::move(config), std::move(operators)})) {}

LogsHandler::~LogsHandler() = default;

asio::awaitable<void> LogsHandler::accept(endpoint::Connection connection) {
  const std::shared_ptr<LogsState> s = state_;
  {
    const std::string remote = core::node_id_to_hex(connection.remote_node_id());
    ZINQ_INFO(LOGS_HANDLER_TARGET, "accepted log stream connection", field("remote", remote),
              field("protocol", LOGS_ALPN));
  }
  while (co_await serve_next_logs_stream(s, connection)) {
  }
}

std::string LogsHandler::debug_text() const { return handler_debug_text("LogsHandler"); }

}  // namespace zinq::network
