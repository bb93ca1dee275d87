/*
 * Carries a client's requests to the node over QUIC and turns the answer frames into typed results
 * or a QuicClientError. A statement is built by statement_request_for, sent by open_stream_with
 * and read by read_statement_answer, which feeds a caller's sink directly or through a
 * StatementWriter that stream_statement finishes. The read loops here skip heartbeats and treat a
 * stream that ends before its closing frame as an error, except for logs, where an end is
 * ordinary. Uploads push their bytes after the request frame and then wait for one response. Log
 * and workspace query calls return an open stream that the caller reads item by item.
 */
#include "zinq/client_quic/service_calls.hpp"

#include <system_error>

#include "zinq/client_quic/explain.hpp"
#include "zinq/core/uuid.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/protocol/frame.hpp"
#include "zinq/runtime/time.hpp"
#include "zinq/telemetry/log.hpp"
#include "statement_writer.hpp"

namespace zinq::client_quic {
namespace {

using protocol::MessageType;
using telemetry::field;

std::string type_name(MessageType type) { return std::string(protocol::message_type_name(type)); }

// A framing or decoding error becomes a client error under `alpn`. Its own prefix is taken off
// first, so that the text is not introduced twice.
QuicClientError read_failure(std::string_view alpn, const protocol::ProtocolError& error) {
  return QuicClientError::protocol(alpn, error_text_without_protocol_prefix(error));
}

// Opens a stream on the client's `alpn` connection, writes `frame`, then `body` (unframed,
// the rest of a statement text), and finishes the send side.
asio::awaitable<std::expected<endpoint::BiStream, QuicClientError>> open_stream_with(
    QuicClient& client, std::string_view alpn,
    std::expected<std::vector<std::uint8_t>, protocol::ProtocolError> frame,
    std::string_view body = {}) {
  // The frame comes in as an expected, so callers pass the result of encode_frame on unchecked.
  // The connection and the stream are opened first, which means that a failure there is reported
  // ahead of an encoding failure.
  auto connection = co_await open_alpn_connection(client, alpn);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto opened = co_await connection->open_bi();
  if (!opened) {
    co_return std::unexpected(
        QuicClientError::protocol(alpn, "failed to open bi stream: " + opened.error().to_string()));
  }
  // The stream is already open here, so it is reset and not finished: a finish would show the peer
  // a complete but empty request.
  if (!frame) {
    opened->send.reset(0);
    co_return std::unexpected(read_failure(alpn, frame.error()));
  }
  if (auto written = co_await endpoint::write_frame_bytes(opened->send, *frame); !written) {
    co_return std::unexpected(read_failure(alpn, written.error()));
  }
  // The raw text must come after the frame, since it has no header of its own to tell it apart. A
  // short statement travels inside the request and leaves `body` empty.
  if (!body.empty()) {
    auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()),
                                               body.size());
    if (auto written = co_await opened->send.write_all(bytes); !written) {
      co_return std::unexpected(QuicClientError::protocol(
          alpn, "failed to write streamed query: " + written.error().text));
    }
  }
  // The finish marks the end of the request, and for an unframed body it is the only end mark
  // written here. After it the caller uses just the receive side of the returned stream.
  if (auto finished = co_await opened->send.finish(); !finished) {
    co_return std::unexpected(
        QuicClientError::protocol(alpn, "failed to finish send stream: " + finished.error().text));
  }
  co_return std::move(*opened);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Statements.

std::expected<protocol::StatementRequest, QuicClientError> statement_request_for(
    const QuicClient& client, std::string_view text, std::string_view alpn,
    protocol::StatementLanguage language) {
  // Refused before any connection is opened, so a client without a workspace costs no network
  // traffic.
  if (!client.workspace_id) {
    return std::unexpected(QuicClientError::protocol(alpn, std::string(kNoWorkspaceText)));
  }
  protocol::StatementRequest request;
  request.language = language;
  // The text goes into the request only when it does not follow as raw bytes. stream_statement
  // asks the same function about the same size; if the two ever disagreed, the text would be sent
  // twice or not at all.
  if (!protocol::statement_text_follows(text.size())) request.query = std::string(text);
  request.branch = client.branch;
  request.reasoning = client.reasoning;
  request.limit = 0;
  request.session_token = client.session_token;
  request.forwarded_api_key = client.forwarded_api_key;
  request.include_metadata = client.include_metadata;
  request.workspace_id = client.workspace_id;
  return request;
}

namespace {

// The frames of a statement answer, up to its last batch or chunk, each handed to the sink or,
// once `writer` is started, to it. A writer starts (when `pipelined`) with the first batch or
// chunk that has more to come once the sink's `writer_after_bytes` were written in place.
// Whatever ends the reading after the writer failed (its failure stops the stream) gives way
// to the writer's error. Without a thread for the writer the answer is written in place.
asio::awaitable<std::expected<void, QuicClientError>> read_statement_answer(
    endpoint::RecvStream& recv, std::string_view alpn, const StatementSink& sink,
    bool pipelined, std::optional<detail::StatementWriter>& writer) {
  std::vector<std::string> variables;
  RowBatchView view;  // its lists kept from batch to batch
  // Payload bytes of the batches and chunks handled before a writer exists. Heartbeats and batches
  // for a `rows` sink are not counted.
  std::size_t in_place_bytes = 0;
  // Called before a frame is handed on, so the frame that starts the writer is also the first one
  // queued to it. With writer_after_bytes at 100 and frames of 60 bytes, the count is 0, then 60,
  // then 120: the third frame starts the writer if more follows it. A last frame never starts one,
  // as nothing would be left to overlap with.
  auto start_writer = [&](bool more, std::size_t frame_bytes) {
    if (pipelined && !writer && more && in_place_bytes >= sink.writer_after_bytes) {
      try {
        writer.emplace(sink, recv, sink.writer_queue, variables);
      } catch (const std::system_error&) {
        // No thread to be had: the rest is written in place, as a short answer is.
        pipelined = false;
      }
    }
    // Added after the test above, so a frame does not count towards its own start of the writer.
    // Once a writer runs the total no longer matters.
    if (!writer) in_place_bytes += frame_bytes;
  };
  for (;;) {
    auto reading = read_frame_or_end(recv);
    auto frame = co_await std::move(reading);
    if (!frame) co_return std::unexpected(read_failure(alpn, frame.error()));
    // A clean end of the stream is still an error here: an answer is complete only when a batch or
    // chunk says that no more follows, and without that the rows may be cut short.
    if (!*frame) co_return std::unexpected(QuicClientError::protocol(alpn, finished_before_frame_text()));
    const auto type = (*frame)->type;
    if (type == MessageType::Heartbeat) continue;
    // `row_views` is tried before `rows`, so a sink that sets both gets its batches as views and
    // its `rows` function is not called.
    if (type == MessageType::StatementResultBatch && sink.row_views) {
      // The previous view was moved into the writer with its payload, so another is taken for this
      // batch. read_row_batch clears whatever it still holds.
      if (writer) view = writer->spare_view();
      // On the fast path the cells point into this frame's payload, so the payload has to live as
      // long as the view is in use. In place, that is until the end of this turn of the loop.
      if (auto read = read_row_batch((*frame)->payload, view); !read) {
        co_return std::unexpected(QuicClientError::protocol(
            alpn, "failed to decode StatementResultBatch: " + read.error().to_string()));
      }
      // Read before the view is moved to the writer; afterwards `view.has_more` could no longer be
      // relied on.
      const bool more = view.has_more;
      start_writer(more, (*frame)->payload.size());
      if (writer) {
        // The cells view the payload's bytes, which move with it.
        auto putting = writer->put_batch(std::move((*frame)->payload), std::move(view));
        // A false answer means that the writer has stopped taking work. Success is returned on
        // purpose: stream_statement then awaits the writer's finish and gets the real error from
        // there.
        if (!co_await std::move(putting)) co_return std::expected<void, QuicClientError>{};
      } else {
        if (auto taken = detail::write_row_views(sink, variables, view); !taken) {
          co_return std::unexpected(std::move(taken.error()));
        }
      }
      // The last batch ends the reading at once, without waiting for the peer to close the stream.
      if (!more) co_return std::expected<void, QuicClientError>{};
      continue;
    }
    if (type == MessageType::StatementResultBatch) {
      auto batch = protocol::decode<protocol::StatementResultBatch>((*frame)->payload);
      if (!batch) {
        co_return std::unexpected(QuicClientError::protocol(
            alpn, "failed to decode StatementResultBatch: " + batch.error().to_string()));
      }
      // The first list of names that is not empty stands for the whole answer, and `rows` is given
      // it with each batch. Names in later batches are ignored.
      if (variables.empty()) variables = std::move(batch->variables);
      // Without a `rows` function the batch is still decoded and then dropped, because its
      // has_more flag decides whether to read on.
      if (sink.rows) {
        if (auto taken = sink.rows(variables, std::move(batch->rows)); !taken) {
          co_return std::unexpected(std::move(taken.error()));
        }
      }
      if (!batch->has_more) co_return std::expected<void, QuicClientError>{};
      continue;
    }
    // The node's own refusal keeps its code and message as a server error, while a frame that
    // cannot be decoded is a protocol error.
    if (type == MessageType::StatementError) {
      auto error = protocol::decode<protocol::StatementError>((*frame)->payload);
      if (!error) {
        co_return std::unexpected(QuicClientError::protocol(
            alpn, "failed to decode StatementError: " + error.error().to_string()));
      }
      co_return std::unexpected(QuicClientError::server(std::move(error->code), std::move(error->message)));
    }
    // A chunk for a sink without a `chunk` function falls through to the unexpected message type
    // error below, unlike a batch without `rows`, which is dropped.
    if (type == MessageType::FormattedResultChunk && sink.chunk) {
      auto chunk = protocol::decode<protocol::FormattedResultChunk>((*frame)->payload);
      if (!chunk) {
        co_return std::unexpected(QuicClientError::protocol(
            alpn, "failed to decode FormattedResultChunk: " + chunk.error().to_string()));
      }
      // Saved first because the chunk is moved away below, either to the writer or to the sink.
      const bool more = chunk->has_more;
      start_writer(more, (*frame)->payload.size());
      if (writer) {
        auto putting = writer->put_chunk(std::move(*chunk));
        if (!co_await std::move(putting)) co_return std::expected<void, QuicClientError>{};
      } else if (auto taken = sink.chunk(std::move(*chunk)); !taken) {
        co_return std::unexpected(std::move(taken.error()));
      }
      if (!more) co_return std::expected<void, QuicClientError>{};
      continue;
    }
    co_return std::unexpected(QuicClientError::protocol(alpn, "unexpected message type: " + type_name(type)));
  }
}

}  // namespace

// Runs one statement from request to last frame, handing the answer to `sink`. The sink is held by
// value in this coroutine, so the references given to the reader and the writer stay good until
// both are done. `text` is only a view: the caller must keep its bytes alive until the call
// completes.
asio::awaitable<std::expected<void, QuicClientError>> stream_statement(
    QuicClient& client, std::string_view text, std::string_view alpn,
    protocol::StatementLanguage language, StatementSink sink) {
  auto request = statement_request_for(client, text, alpn, language);
  if (!request) co_return std::unexpected(std::move(request.error()));
  // The text is sent after the frame in just the case where statement_request_for left it out of
  // the request.
  const bool follows = protocol::statement_text_follows(text.size());
  auto frame = protocol::encode_frame(MessageType::StatementRequest, *request);
  auto stream = co_await open_stream_with(client, alpn, std::move(frame),
                                          follows ? text : std::string_view{});
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  // A `rows` sink is written in place throughout: batches it takes on the reading side could
  // overtake chunks still queued for the writer.
  const bool pipelined =
      sink.writer_queue > 0 && !sink.rows && (sink.row_views || sink.chunk);
  std::optional<detail::StatementWriter> writer;
  auto reading = read_statement_answer(stream->recv, alpn, sink, pipelined, writer);
  auto read = co_await std::move(reading);
  // No writer was started, so everything was written in place and the reading's result already
  // includes any failure of the sink.
  if (!writer) co_return read;
  // What the sink failed on came before whatever the reading ended with.
  auto ending = writer->finish();
  // The writer is finished even when the reading failed, since batches may still be queued. Its
  // error wins; the reading's own result counts only if the writer ended well. If the sink fails
  // on batch 3 while the reader meets a broken frame 5, the caller sees the failure of batch 3.
  if (auto written = co_await std::move(ending); !written) co_return written;
  co_return read;
}

// Collects the whole answer in memory. Setting `rows` rules out the writer, so the function below
// runs on the reading side, and its reference to `result` holds because the call is awaited before
// `result` is moved out.
asio::awaitable<std::expected<StatementResult, QuicClientError>> stream_statement_results(
    QuicClient& client, std::string_view text, std::string_view alpn,
    protocol::StatementLanguage language) {
  StatementResult result;
  StatementSink sink;
  sink.rows = [&result](const std::vector<std::string>& variables,
                        std::vector<std::vector<std::optional<std::string>>>&& rows)
      -> std::expected<void, QuicClientError> {
    if (result.variables.empty()) result.variables = variables;
    for (auto& row : rows) result.rows.push_back(std::move(row));
    return {};
  };
  auto done = co_await stream_statement(client, text, alpn, language, std::move(sink));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::move(result);
}

// Counts from the rows as they stream by, so the answer is never held whole. The sink sets only
// `row_views` and may therefore be run by the writer; `count` is read after stream_statement has
// returned, by which time the writer is finished.
asio::awaitable<std::expected<std::uint64_t, QuicClientError>> statement_row_count(
    QuicClient& client, std::string_view text, std::string_view alpn,
    protocol::StatementLanguage language) {
  QueryRowCount count;
  StatementSink sink;
  sink.row_views = [&count](const std::vector<std::string>& variables,
                            const RowBatchView& batch) -> std::expected<void, QuicClientError> {
    // A bad term is the answer's error only if the stream ends well: read on to its end.
    count.add(variables, batch);
    return {};
  };
  auto streaming = stream_statement(client, text, alpn, language, std::move(sink));
  auto done = co_await std::move(streaming);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return count.result();
}

asio::awaitable<std::expected<QueryOutcome, QuicClientError>> sparql_query_request(
    QuicClient& client, std::string_view query) {
  auto answer = co_await stream_statement_results(client, query, kSparqlAlpn,
                                                  protocol::StatementLanguage::Sparql);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return convert_query_rows(*answer);
}

asio::awaitable<std::expected<std::string, QuicClientError>> sparql_explain_request(
    QuicClient& client, std::string_view query) {
  // Kept in a named variable because the call below takes a view of it, which must stay valid
  // across the await.
  const std::string explained = explain_query_text(query);
  auto answer = co_await stream_statement_results(client, explained, kSparqlAlpn,
                                                  protocol::StatementLanguage::Sparql);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The explanation is the first cell of the first row. No rows, an empty row or a null cell gives
  // an empty string and not an error.
  if (!answer->rows.empty() && !answer->rows[0].empty() && answer->rows[0][0]) {
    co_return std::move(*answer->rows[0][0]);
  }
  co_return std::string();
}

// ---------------------------------------------------------------------------------------
// Graph store.

std::string_view upload_content_type(std::string_view path) {
  // Only the end of the path counts, and case matters: "data.ttl" is Turtle, while "DATA.TTL" and
  // "data.ttl.gz" both fall to the N-Triples default, as does a path with no extension.
  if (path.ends_with(".ttl")) return "text/turtle";
  if (path.ends_with(".nq")) return "application/n-quads";
  if (path.ends_with(".trig")) return "application/trig";
  if (path.ends_with(".rdf")) return "application/rdf+xml";
  return "application/n-triples";
}

// Waits for the one response to an upload. `wait` applies to each frame and not to the whole wait,
// so a heartbeat starts it afresh: with a wait of 30 seconds and a heartbeat every 20, it does not
// time out. The response's `success` flag is left for the caller to check.
asio::awaitable<std::expected<protocol::GraphStoreResponse, QuicClientError>>
read_graph_store_response(endpoint::RecvStream& stream, std::chrono::milliseconds wait) {
  const std::string_view alpn = kGraphStoreAlpn;
  for (;;) {
    // Three layers are peeled off in turn: the outer one is empty on a timeout, the next holds a
    // read error, and the inner one is empty when the stream ended. Only then does the triple
    // dereference below reach a frame.
    auto frame = co_await runtime::timeout(wait, read_frame_or_end(stream));
    if (!frame) co_return std::unexpected(QuicClientError::protocol(alpn, "GSP response timeout"));
    if (!*frame) co_return std::unexpected(read_failure(alpn, frame->error()));
    if (!**frame) co_return std::unexpected(QuicClientError::protocol(alpn, finished_before_frame_text()));
    const auto& got = ***frame;
    if (got.type == MessageType::Heartbeat) continue;
    if (got.type != MessageType::GraphStoreResponse) {
      co_return std::unexpected(
          QuicClientError::protocol(alpn, "expected GraphStoreResponse, got " + type_name(got.type)));
    }
    auto answer = protocol::decode<protocol::GraphStoreResponse>(got.payload);
    if (!answer) {
      co_return std::unexpected(QuicClientError::protocol(
          alpn, "failed to decode GraphStoreResponse: " + answer.error().to_string()));
    }
    co_return std::move(*answer);
  }
}

// Uploads a graph as one request frame followed by the raw bytes of `source`, which is read until
// it returns 0. `size` is only passed on to the progress callback; it is not compared with what
// was sent.
asio::awaitable<std::expected<GraphStorePutResult, QuicClientError>> graph_store_put_stream(
    QuicClient& client, std::string graph_iri, std::string content_type, ByteSource source,
    std::uint64_t size, UploadObserver observer, std::chrono::milliseconds answer_wait) {
  const std::string_view alpn = kGraphStoreAlpn;
  if (!client.workspace_id) {
    co_return std::unexpected(QuicClientError::protocol(alpn, std::string(kNoWorkspaceText)));
  }
  protocol::GraphStoreRequest request;
  request.operation = protocol::GraphStoreOperation::Put;
  request.graph_iri = std::move(graph_iri);
  request.content_type = std::move(content_type);
  request.session_token = client.session_token;
  request.workspace_id = client.workspace_id;
  request.target_branch = client.branch;
  request.async_mode = false;
  request.forwarded_api_key = client.forwarded_api_key;
  request.sync = true;

  auto connection = co_await open_alpn_connection(client, alpn);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto stream = co_await connection->open_bi();
  if (!stream) {
    co_return std::unexpected(
        QuicClientError::protocol(alpn, "failed to open bi stream: " + stream.error().to_string()));
  }
  auto frame = protocol::encode_frame(MessageType::GraphStoreRequest, request);
  if (!frame) co_return std::unexpected(read_failure(alpn, frame.error()));
  if (auto written = co_await endpoint::write_frame_bytes(stream->send, *frame); !written) {
    co_return std::unexpected(read_failure(alpn, written.error()));
  }

  // One buffer serves the whole upload. Each write is awaited before the source fills it again, so
  // bytes still being sent are not overwritten.
  std::vector<std::uint8_t> buffer(kUploadChunkBytes);
  std::uint64_t sent = 0;
  std::uint64_t at_last_event = 0;
  bool stopped = false;
  for (;;) {
    auto got = source(std::span<std::uint8_t>(buffer));
    if (!got) co_return std::unexpected(QuicClientError::protocol(alpn, "failed to read source: " + got.error()));
    if (*got == 0) break;
    // Keeps the span within the buffer even if the source reports more bytes than it was given
    // room for.
    const std::size_t n = std::min(*got, buffer.size());
    auto written = co_await stream->send.write_all(std::span<const std::uint8_t>(buffer.data(), n));
    // A failed write does not end the call, because the node may have stopped the upload and put
    // its reason in a response. The loop is left so that this response can be read.
    if (!written) {
      ZINQ_WARN("zinq_client_quic", "GSP send stopped by peer — reading error response",
                field("error", written.error().text), field("bytes", sent));
      stopped = true;
      break;
    }
    sent += n;
    if (observer.on_progress) observer.on_progress(sent, size);
    // Progress events are spaced by bytes sent since the last one, not by fixed marks. With a step
    // of 100 and chunks of 30, they come at 120 and 240. `on_progress` by contrast runs after each
    // chunk.
    if (sent - at_last_event >= kUploadProgressStep) {
      ZINQ_INFO("zinq_client_quic", "streaming to server", field("bytes", sent),
                field("mib", sent / 1'048'576));
      if (observer.on_progress_event) observer.on_progress_event(sent);
      at_last_event = sent;
    }
  }
  // The finish tells the node that the data is complete, so it is sent only when the source ran
  // out, not after a failed write.
  if (!stopped) {
    ZINQ_INFO("zinq_client_quic", "upload complete", field("bytes", sent));
    if (auto finished = co_await stream->send.finish(); !finished) {
      co_return std::unexpected(
          QuicClientError::protocol(alpn, "failed to finish send stream: " + finished.error().text));
    }
  }
  auto answer = co_await read_graph_store_response(stream->recv, answer_wait);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!answer->success) {
    co_return std::unexpected(
        QuicClientError::server("GSP_ERROR", answer->error.value_or("unknown error")));
  }
  // A response without a quad count is reported as 0, which the caller cannot tell from a real
  // count of zero.
  co_return GraphStorePutResult{answer->quad_count.value_or(0), std::move(answer->branch_id)};
}

// ---------------------------------------------------------------------------------------
// Logs.

asio::awaitable<std::expected<LogStream, QuicClientError>> open_log_stream(
    QuicClient& client, const protocol::LogsRequest& request) {
  const std::string_view alpn = kLogsAlpn;
  // Copied because the caller's request is const and the token may have to be filled in. A token
  // already in the request takes precedence over the client's.
  protocol::LogsRequest sent = request;
  if (!sent.session_token) sent.session_token = client.session_token;
  auto connection = co_await open_alpn_connection(client, alpn);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto stream = co_await connection->open_bi();
  if (!stream) {
    co_return std::unexpected(
        QuicClientError::protocol(alpn, "failed to open bi stream: " + stream.error().to_string()));
  }
  auto frame = protocol::encode_frame(MessageType::LogsRequest, sent);
  if (!frame) co_return std::unexpected(read_failure(alpn, frame.error()));
  if (auto written = co_await stream->send.write_all(*frame); !written) {
    co_return std::unexpected(QuicClientError::protocol(alpn, "failed to write frame: " + written.error().text));
  }
  if (auto finished = co_await stream->send.finish(); !finished) {
    co_return std::unexpected(
        QuicClientError::protocol(alpn, "failed to finish send stream: " + finished.error().text));
  }
  co_return LogStream{*connection, std::move(stream->recv), false, sent.follow};
}

// Returns the next events, an empty optional once the log has ended, or an error. A batch with no
// events that is not final comes back as an empty list, so callers must test the optional and not
// the list's size to find the end.
asio::awaitable<std::expected<std::optional<std::vector<protocol::LogEvent>>, QuicClientError>>
read_log_event_batch(LogStream& stream) {
  using Events = std::optional<std::vector<protocol::LogEvent>>;
  const std::string_view alpn = kLogsAlpn;
  // Once the end is known, further calls answer at once without touching the stream.
  if (stream.done) co_return Events{};
  auto frame = co_await read_frame_or_end(stream.recv);
  if (!frame) {
    // A followed stream has no end frame of its own: the node going away ends it.
    const std::string text = frame.error().to_string();
    // The end of a followed log is recognised by words in the error's text, so a change to that
    // wording would turn an ordinary end into a failure. Without `follow` the same error is passed
    // on.
    if (stream.follow && (text.find("closed") != std::string::npos ||
                          text.find("finished") != std::string::npos ||
                          text.find("connection lost") != std::string::npos)) {
      stream.done = true;
      co_return Events{};
    }
    co_return std::unexpected(read_failure(alpn, frame.error()));
  }
  if (!*frame) {
    stream.done = true;
    co_return Events{};
  }
  // A refused request (not the node's operator) is answered with the statement error frame: its
  // code and message are the node's own words.
  if ((*frame)->type == MessageType::StatementError) {
    // Set before decoding, so that the stream counts as ended even if the error frame itself
    // cannot be read.
    stream.done = true;
    auto error = protocol::decode<protocol::StatementError>((*frame)->payload);
    if (!error) {
      co_return std::unexpected(QuicClientError::protocol(
          alpn, "failed to decode StatementError: " + error.error().to_string()));
    }
    co_return std::unexpected(
        QuicClientError::server(std::move(error->code), std::move(error->message)));
  }
  if ((*frame)->type != MessageType::LogEventBatch) {
    co_return std::unexpected(
        QuicClientError::protocol(alpn, "expected LogEventBatch, got " + type_name((*frame)->type)));
  }
  auto batch = protocol::decode<protocol::LogEventBatch>((*frame)->payload);
  if (!batch) {
    co_return std::unexpected(
        QuicClientError::protocol(alpn, "failed to decode LogEventBatch: " + batch.error().to_string()));
  }
  // A final batch may still carry events: they are returned now and the next call reports the end.
  // A final batch without events reports the end straight away.
  if (batch->is_final) {
    stream.done = true;
    if (batch->events.empty()) co_return Events{};
  }
  co_return Events(std::move(batch->events));
}

// ---------------------------------------------------------------------------------------
// Workspaces.

asio::awaitable<std::expected<protocol::WorkspacePayload, QuicClientError>> send_workspace_request(
    QuicClient& client, protocol::WorkspaceOperation operation) {
  protocol::WorkspaceRequest request;
  request.version = 1;
  request.operation = std::move(operation);
  request.session_token = client.session_token;
  auto response = co_await request_exchange<protocol::WorkspaceResponse>(
      client, kWorkspaceAlpn, MessageType::WorkspaceRequest, request, MessageType::WorkspaceResponse);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // The error alternative is ruled out first, because the std::get below throws if the result does
  // not hold Ok.
  if (auto* error = std::get_if<protocol::WorkspaceResult::Error>(&response->result.value)) {
    co_return std::unexpected(QuicClientError::server(std::move(error->value.code), std::move(error->value.message)));
  }
  co_return std::move(std::get<protocol::WorkspaceResult::Ok>(response->result.value).value);
}

QuicClientError unexpected_workspace_payload(std::string_view expected,
                                             const protocol::WorkspacePayload& got) {
  return QuicClientError::protocol(kWorkspaceAlpn, "expected " + std::string(expected) +
                                                       " payload, got " + protocol::diagnostic_text(got));
}

// The payload type is checked after the exchange, since the node may answer successfully with
// another kind; that becomes a protocol error naming both. The members and list requests below
// work the same way.
asio::awaitable<std::expected<protocol::WorkspaceProfile, QuicClientError>> request_workspace_detail(
    QuicClient& client, const core::WorkspaceId& id) {
  // Built before the await: a braced temporary in the awaited call is freed twice by g++ 12.
  protocol::WorkspaceOperation operation{protocol::WorkspaceOperation::Info{id}};
  auto payload = co_await send_workspace_request(client, std::move(operation));
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  if (auto* detail = std::get_if<protocol::WorkspacePayload::WorkspaceDetail>(&payload->value)) {
    co_return std::move(detail->value);
  }
  co_return std::unexpected(unexpected_workspace_payload("WorkspaceDetail", *payload));
}

asio::awaitable<std::expected<std::vector<protocol::MemberEntry>, QuicClientError>>
request_workspace_members(QuicClient& client, const core::WorkspaceId& id) {
  // Built before the await: a braced temporary in the awaited call is freed twice by g++ 12.
  protocol::WorkspaceOperation operation{protocol::WorkspaceOperation::Members{id}};
  auto payload = co_await send_workspace_request(client, std::move(operation));
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  if (auto* members = std::get_if<protocol::WorkspacePayload::Members>(&payload->value)) {
    co_return std::move(members->value);
  }
  co_return std::unexpected(unexpected_workspace_payload("Members", *payload));
}

asio::awaitable<std::expected<protocol::WorkspaceListResponse, QuicClientError>>
request_workspace_list(QuicClient& client, protocol::WorkspaceFilter filter) {
  protocol::WorkspaceOperation operation{protocol::WorkspaceOperation::List{std::move(filter)}};
  auto payload = co_await send_workspace_request(client, std::move(operation));
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  if (auto* list = std::get_if<protocol::WorkspacePayload::WorkspaceList>(&payload->value)) {
    co_return std::move(list->value);
  }
  co_return std::unexpected(unexpected_workspace_payload("WorkspaceList", *payload));
}

// ---------------------------------------------------------------------------------------
// Workspace queries.

protocol::RequestId new_request_id() {
  // The id is a random UUID copied byte for byte, so RequestId must have room for its 16 bytes.
  protocol::RequestId id{};
  const core::Uuid uuid = core::uuid_v4();
  std::copy(uuid.bytes.begin(), uuid.bytes.end(), id.begin());
  return id;
}

// Both credentials come from the arguments alone: unlike the task and log calls, this one does not
// fall back on the client's session token. The item and end message types are handed over so that
// the stream can tell an item from its end.
asio::awaitable<std::expected<WorkspaceQueryStream, QuicClientError>> open_workspace_query_stream(
    QuicClient& client, const std::vector<protocol::WorkspaceCriterion>& criteria,
    std::uint16_t max_results, std::uint8_t ttl, std::optional<std::string> session_token,
    std::optional<std::string> forwarded_api_key) {
  protocol::WorkspaceQueryStreamRequest request;
  request.version = 1;
  request.request_id = new_request_id();
  request.criteria = criteria;
  request.ttl = ttl;
  request.max_results = max_results;
  request.session_token = std::move(session_token);
  request.forwarded_api_key = std::move(forwarded_api_key);
  co_return co_await open_item_stream<protocol::WorkspaceQueryStreamItem>(
      client, kWorkspaceQueryAlpn, MessageType::WorkspaceQueryStreamRequest, request,
      MessageType::WorkspaceQueryStreamItem, MessageType::WorkspaceQueryStreamEnd);
}

asio::awaitable<std::expected<std::optional<protocol::WorkspaceQueryStreamItem>, QuicClientError>>
read_workspace_query_item(WorkspaceQueryStream& stream) {
  co_return co_await stream.next();
}

// ---------------------------------------------------------------------------------------
// Tasks.

asio::awaitable<std::expected<protocol::TaskResult, QuicClientError>> task_request(
    QuicClient& client, protocol::TaskRequest request) {
  if (!request.session_token) request.session_token = client.session_token;
  auto response = co_await request_exchange<protocol::TaskResponse>(
      client, kTaskAlpn, MessageType::TaskRequest, request, MessageType::TaskResponse);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // An error result from the node is returned as a value here. The list and journal calls sort it
  // out through task_result_error.
  co_return std::move(response->result);
}

namespace {
// To be called once the wanted alternative has been ruled out; anything that is not an Error is
// described as unexpected. The node's code becomes part of the text, as in "code: message", and is
// not kept as a server error's code.
QuicClientError task_result_error(const protocol::TaskResult& result) {
  if (const auto* error = std::get_if<protocol::TaskResult::Error>(&result.value)) {
    return QuicClientError::protocol(kTaskAlpn, error->code + ": " + error->message);
  }
  return QuicClientError::protocol(kTaskAlpn, "unexpected result: " + protocol::diagnostic_text(result));
}
}  // namespace

asio::awaitable<std::expected<std::vector<protocol::TaskInfo>, QuicClientError>> task_list_request(
    QuicClient& client, std::optional<std::string> workspace_id,
    std::optional<protocol::TaskState> status) {
  protocol::TaskRequest request;
  request.version = 1;
  protocol::TaskOperation::List list;
  list.status = status;
  list.workspace_id = std::move(workspace_id);
  request.operation.value = std::move(list);
  auto result = co_await task_request(client, std::move(request));
  if (!result) co_return std::unexpected(std::move(result.error()));
  if (auto* tasks = std::get_if<protocol::TaskResult::TaskList>(&result->value)) {
    co_return std::move(tasks->tasks);
  }
  co_return std::unexpected(task_result_error(*result));
}

asio::awaitable<std::expected<std::vector<protocol::ActivityRecord>, QuicClientError>>
journal_request(QuicClient& client, std::optional<std::uint64_t> since_seq,
                std::optional<std::string> workspace_id, std::uint64_t limit) {
  protocol::TaskRequest request;
  request.version = 1;
  protocol::TaskOperation::Journal journal;
  journal.workspace_id = std::move(workspace_id);
  journal.since_seq = since_seq;
  journal.limit = limit;
  request.operation.value = std::move(journal);
  auto result = co_await task_request(client, std::move(request));
  if (!result) co_return std::unexpected(std::move(result.error()));
  if (auto* entries = std::get_if<protocol::TaskResult::Journal>(&result->value)) {
    co_return std::move(entries->entries);
  }
  co_return std::unexpected(task_result_error(*result));
}

// ---------------------------------------------------------------------------------------
// Custody and wallets.

asio::awaitable<std::expected<protocol::CustodyResponse, QuicClientError>> custody_request(
    QuicClient& client, protocol::CustodyRequest request) {
  // The request goes out as given, with no token filled in from the client. An error answer still
  // counts as a successful exchange, so callers look for it with answer_error; the wallet request
  // below behaves alike.
  co_return co_await request_exchange<protocol::CustodyResponse>(
      client, kCustodyAlpn, MessageType::CustodyRequest, request, MessageType::CustodyResponse);
}

asio::awaitable<std::expected<protocol::WalletResponse, QuicClientError>> wallet_request(
    QuicClient& client, protocol::WalletRequest request) {
  co_return co_await request_exchange<protocol::WalletResponse>(
      client, kWalletAlpn, MessageType::WalletRequest, request, MessageType::WalletResponse);
}

// Gives the node's error if the answer is one, otherwise nothing. The answer is const, so code and
// message are copied and it stays usable.
std::optional<QuicClientError> answer_error(const protocol::CustodyResponse& answer) {
  if (const auto* error = std::get_if<protocol::CustodyResponse::Error>(&answer.value)) {
    return QuicClientError::server(error->code, error->message);
  }
  return std::nullopt;
}

std::optional<QuicClientError> answer_error(const protocol::WalletResponse& answer) {
  if (const auto* error = std::get_if<protocol::WalletResponse::Error>(&answer.value)) {
    return QuicClientError::server(error->code, error->message);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Branch merge.

asio::awaitable<std::expected<protocol::BranchMerged, QuicClientError>> branch_mgmt_request(
    QuicClient& client, const core::WorkspaceId& workspace, const core::BranchRef& source,
    runtime::Sender<protocol::TaskEvent> progress, std::optional<core::BranchRef> target) {
  const std::string_view alpn = kBranchAlpn;
  protocol::BranchMgmtRequest request;
  request.version = 1;
  request.operation.value = protocol::BranchMgmtOperation::Merge{workspace, source, std::move(target)};
  request.session_token = client.session_token;
  auto frame = protocol::encode_frame(MessageType::BranchMgmtRequest, request);
  auto stream = co_await open_stream_with(client, alpn, std::move(frame));
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  // Set once the progress receiver can take no more. Events are then discarded, but the reading
  // goes on, because the outcome of the merge is still to come.
  bool receiver_gone = false;
  for (;;) {
    auto frame = co_await read_frame_or_end(stream->recv);
    if (!frame) co_return std::unexpected(read_failure(alpn, frame.error()));
    if (!*frame) co_return std::unexpected(QuicClientError::protocol(alpn, finished_before_frame_text()));
    const auto type = (*frame)->type;
    if (type == MessageType::Heartbeat) continue;
    if (type == MessageType::TaskEvent) {
      auto event = protocol::decode<protocol::TaskEvent>((*frame)->payload);
      // Progress is only informative: an event that cannot be decoded is skipped and does not fail
      // the merge.
      if (!event || receiver_gone) continue;
      // The send is awaited, so the next frame is not read until the receiver's side has accepted
      // this event or gone away.
      if (auto sent = co_await progress.send(std::move(*event)); !sent) receiver_gone = true;
      continue;
    }
    if (type != MessageType::BranchMgmtResponse) {
      co_return std::unexpected(
          QuicClientError::protocol(alpn, "expected BranchMgmtResponse, got " + type_name(type)));
    }
    auto response = protocol::decode<protocol::BranchMgmtResponse>((*frame)->payload);
    if (!response) {
      co_return std::unexpected(QuicClientError::protocol(
          alpn, "failed to decode BranchMgmtResponse: " + response.error().to_string()));
    }
    if (auto* error = std::get_if<protocol::BranchMgmtResult::Error>(&response->result.value)) {
      co_return std::unexpected(QuicClientError::server(std::move(error->code), std::move(error->message)));
    }
    auto& payload = std::get<protocol::BranchMgmtResult::Ok>(response->result.value).value;
    // Ok covers several kinds of payload, and only Merged answers this request; another kind is
    // reported with a description of what came.
    if (auto* merged = std::get_if<protocol::BranchMgmtPayload::Merged>(&payload.value)) {
      co_return std::move(merged->value);
    }
    co_return std::unexpected(QuicClientError::protocol(
        alpn, "expected Merged payload, got " + protocol::diagnostic_text(payload)));
  }
}

}  // namespace zinq::client_quic
