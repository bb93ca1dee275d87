#pragma once
// The per-service calls of the client, each on its own bidirectional stream of the service's
// connection (`open_alpn_connection`):
//
// - statements ("zinq/sparql/1"): one StatementRequest, then result batches (heartbeats in
//   between) until one says `has_more` false, or a StatementError;
// - the graph store ("zinq/graph-store/1"): a Put whose document follows the request frame
//   as plain bytes in chunks of at most 64 KiB, answered by one GraphStoreResponse;
// - logs ("zinq/logs/1"), workspaces ("zinq/workspace/1"), workspace queries
//   ("zinq/workspace-query/1"), tasks ("zinq/task/1"), custody ("zinq/custody/1"), wallets
//   ("zinq/wallet/1") and the branch merge ("zinq/branch/1").
//
// Statement and graph-store requests carry the client's workspace id and session token and
// are not sent without a workspace: a node never guesses one. Every failure is a
// QuicClientError; `Protocol` errors carry the service's ALPN. Credentials and seed phrases
// never appear in an error text.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zinq/client_quic/client.hpp"
#include "zinq/client_quic/error.hpp"
#include "zinq/client_quic/exchange.hpp"
#include "zinq/client_quic/result_lines.hpp"
#include "zinq/client_quic/row_batch.hpp"
#include "zinq/endpoint/stream.hpp"
#include "zinq/protocol/records/admin.hpp"
#include "zinq/protocol/records/branch_mgmt.hpp"
#include "zinq/protocol/records/custody.hpp"
#include "zinq/protocol/records/graph_store.hpp"
#include "zinq/protocol/records/logs.hpp"
#include "zinq/protocol/records/query_stream.hpp"
#include "zinq/protocol/records/results.hpp"
#include "zinq/protocol/records/statement.hpp"
#include "zinq/protocol/records/task.hpp"
#include "zinq/protocol/records/workspace.hpp"
#include "zinq/runtime/channel.hpp"

namespace zinq::client_quic {

inline constexpr std::string_view kSparqlAlpn = "zinq/sparql/1";
inline constexpr std::string_view kGraphStoreAlpn = "zinq/graph-store/1";
inline constexpr std::string_view kLogsAlpn = "zinq/logs/1";
inline constexpr std::string_view kWorkspaceAlpn = "zinq/workspace/1";
inline constexpr std::string_view kWorkspaceQueryAlpn = "zinq/workspace-query/1";
inline constexpr std::string_view kTaskAlpn = "zinq/task/1";
inline constexpr std::string_view kCustodyAlpn = "zinq/custody/1";
inline constexpr std::string_view kWalletAlpn = "zinq/wallet/1";
inline constexpr std::string_view kBranchAlpn = "zinq/branch/1";

// The text of a call refused for want of a workspace.
inline constexpr std::string_view kNoWorkspaceText =
    "no workspace selected: pass --workspace or choose one with `zinq workspace use`";

// ---------------------------------------------------------------------------------------
// Statements.

// The request a statement call writes for `text`: the client's context, `limit` 0, no
// `format` or `trace_context`, `query` empty when the text is longer than 1 MiB (it then
// follows the frame). `Protocol` kNoWorkspaceText without a workspace.
[[nodiscard]] std::expected<protocol::StatementRequest, QuicClientError> statement_request_for(
    const QuicClient& client, std::string_view text, std::string_view alpn,
    protocol::StatementLanguage language);

// Where the answer of a statement goes as it arrives. `rows` gets each batch's rows with the
// answer's variables (the first non-empty list); `chunk`, when set, gets formatted result
// chunks (without it such a frame is "unexpected message type: FormattedResultChunk"). A sink
// that fails ends the call with its error.
//
// With `writer_queue` above 0, `row_views` and `chunk` run, from the first batch or chunk
// that has more to come once `writer_after_bytes` of the answer were written in place, on a
// writer thread of the call's own, in the answer's order, with at most `writer_queue` batches
// or chunks waiting for it: the reading goes on while they write, and waits for room once the
// queue is full. What they capture is then the writer's until the call returns. A failure of
// theirs ends the call at once with their error, before whatever the reading met after the
// batch they failed on; an exception they throw is thrown by the call. A sink with `rows` is
// written in place throughout, `writer_queue` or not. A call cancelled or destroyed on the way
// drops the batches still queued for the writer (up to `writer_queue`), which writing in place
// would have written.
struct StatementSink {
  std::function<std::expected<void, QuicClientError>(
      const std::vector<std::string>& variables,
      std::vector<std::vector<std::optional<std::string>>>&& rows)>
      rows;
  std::function<std::expected<void, QuicClientError>(protocol::FormattedResultChunk&& chunk)> chunk;
  // When set, gets each batch read in place instead of `rows`: its cells view the frame and
  // last only for the call.
  std::function<std::expected<void, QuicClientError>(const std::vector<std::string>& variables,
                                                     const RowBatchView& batch)>
      row_views;
  std::size_t writer_queue = 0;
  // While less of the answer came, the node sends ahead of the writing anyway (within the
  // stream's window), and a thread would cost more than it saves.
  std::size_t writer_after_bytes = 0;
  // Called on the reading side each time a batch or chunk waits for room in that queue, with
  // how many were handed to the writer before it.
  std::function<void(std::size_t handed_over)> on_writer_full;
};

// Sends one statement and hands its answer to `sink` batch by batch, until the batch with
// `has_more` false or the last formatted chunk. A StatementError is `Server` {code, message};
// rows handed over before it stay with the sink.
[[nodiscard]] asio::awaitable<std::expected<void, QuicClientError>> stream_statement(
    QuicClient& client, std::string_view text, std::string_view alpn,
    protocol::StatementLanguage language, StatementSink sink);

// The whole answer collected; a StatementError discards what came before it.
[[nodiscard]] asio::awaitable<std::expected<StatementResult, QuicClientError>>
stream_statement_results(QuicClient& client, std::string_view text, std::string_view alpn,
                         protocol::StatementLanguage language);

// The row count of a statement's answer, read batch by batch as it arrives (QueryRowCount):
// the count that convert_query_rows on stream_statement_results would give, or the same
// error, without holding the answer: only an answer whose variables never come is held, row by
// row, to its end.
[[nodiscard]] asio::awaitable<std::expected<std::uint64_t, QuicClientError>> statement_row_count(
    QuicClient& client, std::string_view text, std::string_view alpn,
    protocol::StatementLanguage language);

// A SPARQL query's answer converted (boolean or solutions; `Parse` for a bad term text).
[[nodiscard]] asio::awaitable<std::expected<QueryOutcome, QuicClientError>> sparql_query_request(
    QuicClient& client, std::string_view query);
// The plan text: the first cell of the first row of the EXPLAIN form's answer, or empty.
[[nodiscard]] asio::awaitable<std::expected<std::string, QuicClientError>> sparql_explain_request(
    QuicClient& client, std::string_view query);

// ---------------------------------------------------------------------------------------
// Graph store.

// The largest chunk of a document written at once, and the distance between two progress
// events.
inline constexpr std::size_t kUploadChunkBytes = 65'536;
inline constexpr std::uint64_t kUploadProgressStep = 10'485'760;
// How long the answer may keep silent; every heartbeat starts the wait again.
inline constexpr std::chrono::milliseconds kGraphStoreAnswerWait{120'000};

// "text/turtle" (.ttl), "application/n-quads" (.nq), "application/trig" (.trig),
// "application/rdf+xml" (.rdf), else "application/n-triples"; suffixes compared exactly.
[[nodiscard]] std::string_view upload_content_type(std::string_view path);

// The document's bytes: fills `buffer` from the front and gives the count, 0 at the end.
using ByteSource = std::function<std::expected<std::size_t, std::string>(std::span<std::uint8_t> buffer)>;

struct UploadObserver {
  // After each chunk written: the bytes sent so far and the document's size.
  std::function<void(std::uint64_t sent, std::uint64_t size)> on_progress;
  // At each "streaming to server" event (every 10 MiB sent): the bytes sent so far.
  std::function<void(std::uint64_t sent)> on_progress_event;
};

struct GraphStorePutResult {
  std::uint64_t quad_count = 0;
  std::optional<std::string> branch_id;
};

// Replaces graph `graph_iri` with the document read from `source`. A node that stops
// reading the upload early is still heard: its answer decides. `Server` "GSP_ERROR" with the
// answer's error (or "unknown error") when it reports failure.
[[nodiscard]] asio::awaitable<std::expected<GraphStorePutResult, QuicClientError>>
graph_store_put_stream(QuicClient& client, std::string graph_iri, std::string content_type,
                       ByteSource source, std::uint64_t size, UploadObserver observer = {},
                       std::chrono::milliseconds answer_wait = kGraphStoreAnswerWait);

// The one answer on a graph-store stream, heartbeats skipped; "GSP response timeout" after
// `wait` of silence.
[[nodiscard]] asio::awaitable<std::expected<protocol::GraphStoreResponse, QuicClientError>>
read_graph_store_response(endpoint::RecvStream& stream,
                          std::chrono::milliseconds wait = kGraphStoreAnswerWait);

// ---------------------------------------------------------------------------------------
// Logs.

struct LogStream {
  endpoint::Connection connection;
  endpoint::RecvStream recv;
  bool done = false;
  // A followed stream ends when the node goes; any other must reach its clean end.
  bool follow = false;
};

// Sends the request (the client's session token added when it has one).
[[nodiscard]] asio::awaitable<std::expected<LogStream, QuicClientError>> open_log_stream(
    QuicClient& client, const protocol::LogsRequest& request);
// The next batch's events; none at the end. A followed stream that loses its connection, or
// that the node finishes or closes, ends quietly. A refusal (a StatementError frame) is
// `Server` with the node's code and message.
[[nodiscard]] asio::awaitable<std::expected<std::optional<std::vector<protocol::LogEvent>>, QuicClientError>>
read_log_event_batch(LogStream& stream);

// ---------------------------------------------------------------------------------------
// Workspaces.

[[nodiscard]] asio::awaitable<std::expected<protocol::WorkspacePayload, QuicClientError>>
send_workspace_request(QuicClient& client, protocol::WorkspaceOperation operation);
[[nodiscard]] asio::awaitable<std::expected<protocol::WorkspaceProfile, QuicClientError>>
request_workspace_detail(QuicClient& client, const core::WorkspaceId& id);
[[nodiscard]] asio::awaitable<std::expected<std::vector<protocol::MemberEntry>, QuicClientError>>
request_workspace_members(QuicClient& client, const core::WorkspaceId& id);
[[nodiscard]] asio::awaitable<std::expected<protocol::WorkspaceListResponse, QuicClientError>>
request_workspace_list(QuicClient& client, protocol::WorkspaceFilter filter);
// "expected <Variant> payload, got {}" with the received payload's debug form.
[[nodiscard]] QuicClientError unexpected_workspace_payload(std::string_view expected,
                                                           const protocol::WorkspacePayload& got);

// ---------------------------------------------------------------------------------------
// Workspace queries.

// A fresh random version-4 UUID.
[[nodiscard]] protocol::RequestId new_request_id();

using WorkspaceQueryStream =
    ItemStream<protocol::WorkspaceQueryStreamItem, RecordDecoder<protocol::WorkspaceQueryStreamItem>>;

[[nodiscard]] asio::awaitable<std::expected<WorkspaceQueryStream, QuicClientError>>
open_workspace_query_stream(QuicClient& client, const std::vector<protocol::WorkspaceCriterion>& criteria,
                            std::uint16_t max_results, std::uint8_t ttl,
                            std::optional<std::string> session_token,
                            std::optional<std::string> forwarded_api_key);
// The next item, or none at the end frame or a clean finish.
[[nodiscard]] asio::awaitable<std::expected<std::optional<protocol::WorkspaceQueryStreamItem>, QuicClientError>>
read_workspace_query_item(WorkspaceQueryStream& stream);

// ---------------------------------------------------------------------------------------
// Tasks.

// The node's result unchanged, "error" included. The client's session token is added when
// the request has none.
[[nodiscard]] asio::awaitable<std::expected<protocol::TaskResult, QuicClientError>> task_request(
    QuicClient& client, protocol::TaskRequest request);
[[nodiscard]] asio::awaitable<std::expected<std::vector<protocol::TaskInfo>, QuicClientError>>
task_list_request(QuicClient& client, std::optional<std::string> workspace_id,
                  std::optional<protocol::TaskState> status);
[[nodiscard]] asio::awaitable<std::expected<std::vector<protocol::ActivityRecord>, QuicClientError>>
journal_request(QuicClient& client, std::optional<std::uint64_t> since_seq,
                std::optional<std::string> workspace_id, std::uint64_t limit);

// ---------------------------------------------------------------------------------------
// Custody and wallets: the decoded answer whatever its variant (an `Error` answer is an
// answer; the commands turn it into `Server` with `answer_error`).

[[nodiscard]] asio::awaitable<std::expected<protocol::CustodyResponse, QuicClientError>>
custody_request(QuicClient& client, protocol::CustodyRequest request);
[[nodiscard]] asio::awaitable<std::expected<protocol::WalletResponse, QuicClientError>>
wallet_request(QuicClient& client, protocol::WalletRequest request);
// `Server` {code, message} of an `Error` answer; none for any other answer.
[[nodiscard]] std::optional<QuicClientError> answer_error(const protocol::CustodyResponse& answer);
[[nodiscard]] std::optional<QuicClientError> answer_error(const protocol::WalletResponse& answer);

// ---------------------------------------------------------------------------------------
// Branch merge.

// Merges `source` into `target` (none: the node's default) as a task whose events go into
// `progress` as they come; waiting for room in the channel holds the reading of the stream.
// A dropped receiver just drops the events.
[[nodiscard]] asio::awaitable<std::expected<protocol::BranchMerged, QuicClientError>>
branch_mgmt_request(QuicClient& client, const core::WorkspaceId& workspace,
                    const core::BranchRef& source, runtime::Sender<protocol::TaskEvent> progress,
                    std::optional<core::BranchRef> target);

}  // namespace zinq::client_quic
