/*
 * Serves one statement per stream for SPARQL, Cypher and GQL. A run reads and checks the request,
 * parses it, resolves the workspace, registers a task, executes, then sends a result or error
 * frame and ends the stream. run_sparql and run_graph drive these steps through shared helpers,
 * with a Service value carrying what differs. A stage that has already answered or failed hands
 * back a StreamOutcome, which ends the run at once; later failures become an Answer that
 * complete() sends. Writes to the send stream go through its lock, because the heartbeat is given
 * the same stream.
 */
#include "handler/request_service.hpp"
#include "zinq/network/statement_handler.hpp"

#include <variant>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "zinq/core/branch_id.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/network/handler_common.hpp"
#include "zinq/network/heartbeat.hpp"
#include "zinq/network/statement_results.hpp"
#include "zinq/parse_sparql/parse_sparql.hpp"
#include "zinq/protocol/message_type.hpp"
#include "zinq/protocol/records/statement.hpp"
#include "zinq/runtime/blocking.hpp"
#include "zinq/runtime/lock_now.hpp"
#include "zinq/statement_pipeline/pipeline.hpp"
#include "zinq/task/forward.hpp"
#include "zinq/task/registry.hpp"
#include "zinq/telemetry/log.hpp"
#include "zinq/telemetry/metrics.hpp"

// g++ 12 pairs Asio's coroutine frame allocation with the wrong deallocation in some of the
// coroutines below and warns; Asio allocates and frees frames through its own matched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zinq::network {

namespace sp = statement_pipeline;
namespace model = parse_sparql::model;
using protocol::MessageType;
using protocol::StatementLanguage;

namespace {

// What differs between the three services.
struct Service {
  std::string_view target;
  // Recorded as the entrypoint of each task the service registers.
  std::string_view alpn;
  std::string_view request_event;   // "SPARQL request"
  std::string_view endpoint_name;   // "SPARQL" in "this endpoint handles SPARQL, got {}"
  // A request naming another language is answered with WRONG_PROTOCOL.
  StatementLanguage language;
  std::string_view metric_language;  // "sparql"
};

constexpr Service kSparql{"zinq_network::handler::sparql", SPARQL_ALPN, "SPARQL request", "SPARQL",
                          StatementLanguage::Sparql, "sparql"};
constexpr Service kCypher{"zinq_network::handler::cypher", CYPHER_ALPN, "Cypher request", "Cypher",
                          StatementLanguage::Cypher, "cypher"};
constexpr Service kGql{"zinq_network::handler::gql", GQL_ALPN, "GQL request", "GQL",
                       StatementLanguage::Gql, "gql"};

using Shared = std::shared_ptr<task::SharedSendStream>;

// Spelled differently from endpoint_name, so a refusal reads "this endpoint handles SPARQL, got
// Cypher" but "this endpoint handles Cypher, got Sparql". The last return covers a value outside
// the enumerators.
std::string_view language_name(StatementLanguage language) {
  switch (language) {
    case StatementLanguage::Sparql: return "Sparql";
    case StatementLanguage::Cypher: return "Cypher";
    case StatementLanguage::Gql: return "Gql";
  }
  return "Sparql";
}

// Where the first ill-formed UTF-8 sequence begins, or none.
std::optional<std::size_t> invalid_utf8_at(std::string_view s) {
  // Plain char may be signed, which would make the comparisons with 0x80 and above fail.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    // Bounds for the second byte. Some lead bytes narrow them; later bytes can be any continuation
    // byte.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // A lower second byte would be an overlong form of something that fits in two bytes.
      if (c == 0xE0) lo = 0xA0;
      // Anything above 0x9F here would encode a UTF-16 surrogate, U+D800 to U+DFFF.
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      // Same overlong rule for four bytes: the first code point that needs them is U+10000, F0 90
      // 80 80.
      if (c == 0xF0) lo = 0x90;
      // Caps the value at U+10FFFF, which is F4 8F BF BF.
      if (c == 0xF4) hi = 0x8F;
    } else {
      // A stray continuation byte (0x80 to 0xBF), 0xC0, 0xC1, or anything from 0xF5 up cannot
      // start a sequence.
      return i;
    }
    // A sequence cut off by the end of the text is reported at its lead byte, and this test also
    // keeps the reads below in bounds. For "ab" followed by E2 82, i is 2 and n is 4; 2 + 3 is
    // past 4, so the result is 2.
    if (i + len > n) return i;
    if (p[i + 1] < lo || p[i + 1] > hi) return i;
    for (std::size_t k = 2; k < len; ++k) {
      // Continuation bytes have the bit pattern 10xxxxxx.
      if ((p[i + k] & 0xC0) != 0x80) return i;
    }
    i += len;
  }
  return std::nullopt;
}

// Log sites need constant targets and messages: one per service.
void log_phase(const Service& service, const std::string& task_id, std::string_view phase) {
  switch (service.language) {
    case StatementLanguage::Sparql:
      // The message is empty; the event is carried by its two fields.
      ZINQ_INFO("zinq_network::handler::sparql", "", field("task.id", task_id),
                field("task.phase", phase));
      break;
    case StatementLanguage::Cypher:
      ZINQ_INFO("zinq_network::handler::cypher", "", field("task.id", task_id),
                field("task.phase", phase));
      break;
    case StatementLanguage::Gql:
      ZINQ_INFO("zinq_network::handler::gql", "", field("task.id", task_id),
                field("task.phase", phase));
      break;
  }
}

// The request event; the preview is built only when the event is enabled.
void log_request(const Service& service, std::string_view text) {
  switch (service.language) {
    case StatementLanguage::Sparql:
      ZINQ_INFO("zinq_network::handler::sparql", "SPARQL request",
                field("query", query_log_preview(text)));
      break;
    case StatementLanguage::Cypher:
      ZINQ_INFO("zinq_network::handler::cypher", "Cypher request",
                field("query", query_log_preview(text)));
      break;
    case StatementLanguage::Gql:
      ZINQ_INFO("zinq_network::handler::gql", "GQL request", field("query", query_log_preview(text)));
      break;
  }
}

// A StatementError frame, then the end of the node's direction (its outcome not consulted).
asio::awaitable<StreamOutcome> respond_error(task::SharedSendStream& send, std::string code,
                                             std::string message) {
  const protocol::StatementError error{std::move(code), std::move(message)};
  auto frame = protocol::encode_frame(MessageType::StatementError, error);
  if (!frame) co_return std::unexpected(detail::protocol_failure(frame.error().message));
  // Taken after encoding and held over both the write and the finish, so nothing else that uses
  // this lock can put a frame between the error and the end of the stream.
  runtime::MutexGuard guard = co_await send.lock.lock();
  auto written = co_await endpoint::write_frame_bytes(send.stream, *frame);
  if (!written) co_return std::unexpected(detail::protocol_failure(written.error().message));
  auto finished = co_await send.stream.finish();
  (void)finished;
  // An error that reached the stream is a successful outcome for the run; only a failure to encode
  // or write it counts as a failure.
  co_return StreamOutcome();
}

// Taken at once when free: the end then follows the answer's last write before the endpoint
// has sent it, and goes out in the same packet instead of one of its own after it.
asio::awaitable<void> finish_send(task::SharedSendStream& send) {
  auto locking = runtime::lock_now(send.lock);
  runtime::MutexGuard guard = co_await std::move(locking);
  auto finished = co_await send.stream.finish();
  (void)finished;
}

// Called only from complete(), after the answer is written. Requests turned away earlier, such as
// those with a parse error, an unresolved workspace or a refused task, are therefore not counted.
void record_metrics(const Service& service, std::string_view status,
                    std::chrono::steady_clock::time_point start) {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto& registry = telemetry::metrics();
  registry
      .counter("zinq_queries_total", "Statements that ran and were answered",
               {{"language", std::string(service.metric_language)}, {"status", std::string(status)}})
      .inc();
  registry
      .histogram("zinq_query_duration_seconds", "Time from request to answer of a statement",
                 {0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5, 10, 60},
                 {{"language", std::string(service.metric_language)}})
      .observe(seconds);
}

// What every run shares up to its route.
struct Request {
  // Its query field is empty once read_request is done; the statement is in text, whichever way it
  // arrived.
  protocol::StatementRequest record;
  std::string text;
  // Carries the DID of the remote node, or that of the session when the request has a valid token.
  StatementCaller caller;
};

// Reads and checks the request up to the language. An answer already sent, or the failure that
// ends the run, comes back as `done`.
struct Intake {
  // Set only when every check has passed; otherwise done is set. Callers test done first and then
  // dereference this without another check.
  std::optional<Request> request;
  std::optional<StreamOutcome> done;
};

// Two kinds of rejection leave here. A frame that cannot be read or decoded, or a bad streamed
// body, ends the run with a failure and no error frame. A wrong message type or language is
// answered with a StatementError, and done then holds the outcome of sending it.
asio::awaitable<Intake> read_request(const Service& service, endpoint::RecvStream& recv,
                                     task::SharedSendStream& send, const core::NodeId& remote,
                                     const std::optional<SessionStore>& sessions) {
  Intake intake;
  auto frame = co_await endpoint::read_frame(recv);
  if (!frame) {
    intake.done = std::unexpected(detail::protocol_failure(frame.error().message));
    co_return intake;
  }
  if (frame->type != MessageType::StatementRequest) {
    std::string message = "expected StatementRequest, got " +
                          std::string(protocol::message_type_name(frame->type));
    auto pending_1 = respond_error(send, "PROTOCOL_ERROR", std::move(message));
    intake.done = co_await std::move(pending_1);
    co_return intake;
  }
  auto decoded = protocol::decode_statement_request(frame->payload);
  if (!decoded) {
    intake.done = std::unexpected(
        detail::protocol_failure("failed to decode StatementRequest: " + decoded.error().to_string()));
    co_return intake;
  }
  Request request;
  request.record = std::move(*decoded);
  // The connection's own identity is the starting point; the session below can only replace it.
  // With no store, no token, or a token that is unknown or expired, it stays.
  request.caller.did = remote.did();
  if (request.record.session_token && sessions) {
    auto pending_101 = session_validate(*sessions, *request.record.session_token);
    auto session = co_await std::move(pending_101);
    if (session) request.caller.did = session->did;
  }
  // An empty query field means that the text follows the frame as the rest of the stream, up to
  // MAX_STREAMED_STATEMENT_BYTES.
  if (request.record.query.empty()) {
    auto rest = co_await recv.read_to_end(MAX_STREAMED_STATEMENT_BYTES);
    if (!rest) {
      intake.done = std::unexpected(detail::protocol_failure("failed to read stream data: " + rest.error().text));
      co_return intake;
    }
    std::string text(rest->begin(), rest->end());
    // The streamed bytes come without any record decoding, so their encoding is checked before
    // they are logged and parsed as text.
    if (auto bad = invalid_utf8_at(text)) {
      intake.done = std::unexpected(detail::protocol_failure(
          "streamed query is not valid UTF-8: invalid UTF-8 sequence at byte offset " +
          std::to_string(*bad)));
      co_return intake;
    }
    request.text = std::move(text);
  } else {
    request.text = std::move(request.record.query);
    // A moved-from string has an unspecified value, so it is cleared to leave a known state.
    request.record.query.clear();
  }
  // Comes before the language check, so a statement sent to the wrong endpoint is logged too.
  log_request(service, request.text);
  if (request.record.language != service.language) {
    std::string message = "this endpoint handles " + std::string(service.endpoint_name) + ", got " +
                          std::string(language_name(request.record.language));
    auto pending_2 = respond_error(send, "WRONG_PROTOCOL", std::move(message));
    intake.done = co_await std::move(pending_2);
    co_return intake;
  }
  intake.request = std::move(request);
  co_return intake;
}

// Resolves the workspace for the caller; an answer already sent comes back set.
asio::awaitable<std::optional<StreamOutcome>> resolve_context(
    ContextResolver* resolver, const Request& request, StatementAccess access,
    task::SharedSendStream& send, ResolvedContext& out) {
  // The checks go from the request to the node: a request without a workspace is told so even if
  // this node has no resolver.
  if (!request.record.workspace_id) {
    auto pending_3 = respond_error(send, std::string(WORKSPACE_ERROR), std::string(NO_WORKSPACE_NAMED));
    co_return co_await std::move(pending_3);
  }
  if (resolver == nullptr) {
    auto pending_4 = respond_error(send, std::string(WORKSPACE_ERROR),
                                     "this node resolves no workspaces");
    co_return co_await std::move(pending_4);
  }
  auto resolving = resolver->resolve(request.record.workspace_id, request.caller, access);
  auto resolved = co_await std::move(resolving);
  if (!resolved) {
    // The resolver's own code and message go to the client unchanged.
    auto pending_5 = respond_error(send, std::move(resolved.error().code),
                                     std::move(resolved.error().message));
    co_return co_await std::move(pending_5);
  }
  // out is written only on this path, so the caller may use it only when nothing is returned.
  out = std::move(*resolved);
  co_return std::nullopt;
}

// The task of a statement: registered, admitted (waiting while queued), running.
struct Registered {
  // Stays default-constructed when there is no registry or the registry has no token for the task.
  runtime::CancellationToken token;
  std::optional<StreamOutcome> done;  // answered already: refused or cancelled while queued
  // Kept apart from done because no frame has been sent yet: the caller still builds an answer and
  // passes it through complete(), so this case does reach the metrics.
  bool cancelled_while_queued = false;
};

// Polls the registry until the task leaves the queue, awaiting itself for each further round. True
// means go ahead, false means cancelled. A cancel is noticed at the start of a round, so it can
// take up to one poll interval to show.
asio::awaitable<bool> wait_while_queued(task::TaskRegistry& registry, const task::TaskId& id,
                                        const runtime::CancellationToken& token,
                                        std::chrono::milliseconds poll) {
  if (token.is_cancelled()) co_return false;
  auto pending_102 = registry.get_task(id);
  auto info = co_await std::move(pending_102);
  // A task the registry does not know is not held back.
  if (!info) co_return true;
  if (info->status == task::TaskState::Cancelled) co_return false;
  // Whatever is neither cancelled nor queued counts as admitted.
  if (info->status != task::TaskState::Queued) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, poll);
  co_await timer.async_wait(asio::use_awaitable);
  auto pending_6 = wait_while_queued(registry, id, token, poll);
  co_return co_await std::move(pending_6);
}

// Submits the task and waits until it may run. The result has one of three shapes: done set,
// meaning the client was already answered or that failed; cancelled_while_queued set; or neither,
// in which case the caller executes the statement.
asio::awaitable<Registered> register_task(const Service& service,
                                          const std::shared_ptr<task::TaskRegistry>& registry,
                                          const task::TaskId& id, const Request& request,
                                          task::TaskKind kind, task::SharedSendStream& send,
                                          std::chrono::milliseconds poll) {
  Registered out;
  // Without a registry the statement runs untracked and is admitted at once.
  if (!registry) co_return out;
  task::TaskOrigin origin;
  origin.caller = request.caller.did;
  origin.entrypoint = std::string(service.alpn);
  auto submitting = registry->submit_task(id, std::move(origin), request.record.workspace_id, kind);
  auto submitted = co_await std::move(submitting);
  // Whatever the reason for the refusal, the client sees SERVER_BUSY with the registry's text.
  if (!submitted) {
    auto pending_7 = respond_error(send, "SERVER_BUSY", submitted.error().to_string());
    out.done = co_await std::move(pending_7);
    co_return out;
  }
  auto pending_103 = registry->task_cancel_token(id);
  auto token = co_await std::move(pending_103);
  // Fetched before the wait, since wait_while_queued watches this token as well as the task's
  // state.
  if (token) out.token = *token;
  if (submitted->status == task::TaskState::Queued) {
    auto pending_8 = wait_while_queued(*registry, id, out.token, poll);
    const bool admitted = co_await std::move(pending_8);
    if (!admitted) {
      out.cancelled_while_queued = true;
      co_return out;
    }
  }
  // The outcome is dropped: a refused transition does not stop the statement.
  auto pending_104 = registry->transition_task_state(id, task::TaskState::Running);
  auto running = co_await std::move(pending_104);
  (void)running;
  co_return out;
}

// Moves the task to its final state; without a registry it does nothing. The outcomes of both
// registry calls are ignored, so bookkeeping trouble does not change what the client is told.
asio::awaitable<void> end_task(const std::shared_ptr<task::TaskRegistry>& registry,
                               const task::TaskId& id, task::TaskState state,
                               std::optional<std::string> error) {
  if (!registry) co_return;
  // The error is stored before the state changes, so whoever sees the final state can already find
  // its text.
  if (error) {
    auto pending_105 = registry->set_task_error(id, std::move(*error));
    auto set = co_await std::move(pending_105);
    (void)set;
  }
  auto pending_106 = registry->transition_task_state(id, state);
  auto moved = co_await std::move(pending_106);
  (void)moved;
}

// How a run ends once it has a task: the answer (result or error frame), the metrics, the end
// of the stream. A failed write ends the run with that failure and records nothing.
struct Answer {
  // Decides the kind of answer: when set, a result is written and code and message are ignored;
  // when empty, those two form the error frame.
  std::optional<PreparedResult> result;
  std::string code;
  std::string message;
};

// Last step of both run functions. It does not touch the registry, so a write that fails here
// leaves the task in the state it already reached.
asio::awaitable<StreamOutcome> complete(const Service& service, task::SharedSendStream& send,
                                        Answer answer, std::chrono::steady_clock::time_point start) {
  if (answer.result) {
    auto writing = write_prepared_result(*answer.result, send);
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(core::SystemError(std::move(written.error())));
  } else {
    const protocol::StatementError error{std::move(answer.code), std::move(answer.message)};
    auto frame = protocol::encode_frame(MessageType::StatementError, error);
    if (!frame) co_return std::unexpected(detail::protocol_failure(frame.error().message));
    // The guard ends with this block, which matters because finish_send takes the same lock below.
    runtime::MutexGuard guard = co_await send.lock.lock();
    auto written = co_await endpoint::write_frame_bytes(send.stream, *frame);
    if (!written) co_return std::unexpected(detail::protocol_failure(written.error().message));
  }
  // The writer was handed the contained value, not the optional, so testing the optional still
  // tells success from error. Cancelled statements count as "error".
  record_metrics(service, answer.result ? "success" : "error", start);
  auto pending_9 = finish_send(send);
  co_await std::move(pending_9);
  co_return StreamOutcome();
}

// A query's result once its answer is built: a pool thread frees it. Freeing a large result
// (a term per cell) takes about as long as sending it, so done here it would hold back the
// first frame; kept until the answer is out, a slow reader would pin it beyond the node's
// query-memory budget.
void free_off_request_path(sp::QueryOutcome outcome) {
  asio::post(runtime::default_blocking_pool().executor(),
             [doomed = std::move(outcome)]() mutable {
               // Moving the capture into a local destroys the result when the handler runs, on the
               // pool thread, instead of whenever the handler object itself is destroyed. The
               // lambda is mutable to allow that move.
               const sp::QueryOutcome gone = std::move(doomed);
             });
}

// The success of a run: its outcome prepared for the wire, the task done. A result that cannot
// be written fails the task instead.
asio::awaitable<Answer> succeed(const Service& service,
                                const std::shared_ptr<task::TaskRegistry>& registry,
                                const task::TaskId& id, const std::string& id_text,
                                sp::QueryOutcome outcome,
                                const std::optional<protocol::ResultFormat>& format,
                                bool serializing_phase, std::string_view failure_code) {
  if (serializing_phase) log_phase(service, id_text, "serializing");
  Answer answer;
  // Whatever this builds must not point into outcome, which may be freed on another thread before
  // the answer is written.
  auto prepared = prepare_statement_result(outcome, format);
  // Only an answer of rows is worth a hop to be freed; an update's empty result is not.
  if (std::holds_alternative<sp::SolutionsResult>(outcome.result) ||
      std::holds_alternative<sp::GraphResult>(outcome.result)) {
    free_off_request_path(std::move(outcome));
  }
  // Tested only after the outcome was handed off, so a large result that could not be prepared is
  // freed on the pool as well.
  if (!prepared) {
    // Differs by service: SPARQL passes EXECUTION_ERROR, the graph languages QUERY_ERROR.
    answer.code = std::string(failure_code);
    answer.message = "execution error: " + prepared.error();
    auto pending_10 = end_task(registry, id, task::TaskState::Failed, answer.message);
    co_await std::move(pending_10);
    co_return answer;
  }
  answer.result = std::move(*prepared);
  // The task is marked done once the answer is prepared, before complete() writes it.
  auto pending_11 = end_task(registry, id, task::TaskState::Done, std::nullopt);
  co_await std::move(pending_11);
  co_return answer;
}

// Matches the codes used for a cancel during execution: the graph languages report it as
// QUERY_ERROR, SPARQL as CANCELLED.
Answer cancelled_while_queued_answer(bool lpg) {
  Answer answer;
  answer.code = lpg ? "QUERY_ERROR" : "CANCELLED";
  answer.message = "query cancelled";
  return answer;
}

// ---------------------------------------------------------------------------------------------
// SPARQL

bool is_query_form(const model::SparqlStatement& statement) {
  // Defined by exclusion: a statement body that is neither an update nor a branch operation is
  // treated as a query, which gives it read access and the query route.
  return !std::holds_alternative<model::UpdateSequence>(statement.body) &&
         !std::holds_alternative<model::BranchOperation>(statement.body);
}

// Folds only ASCII letters and only in text, independent of the locale; lower must already be
// lower case. "Main" equals "main", while "main2" fails on length.
bool lower_equals(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Tells the resolver what the statement is about to do, so it can decide on access before anything
// runs.
StatementAccess access_of(const model::SparqlStatement& statement) {
  if (is_query_form(statement)) return StatementAccess::Read;
  if (const auto* branch = std::get_if<model::BranchOperation>(&statement.body)) {
    if (const auto* drop = std::get_if<model::DropBranchOperation>(branch)) {
      // Dropping the main branch, in any letter case, asks for its own access level; dropping any
      // other branch is an ordinary write.
      if (lower_equals(drop->name, "main")) return StatementAccess::ResetMain;
    }
  }
  return StatementAccess::Write;
}

// An id is passed on as its URN and a name as it stands.
std::string branch_ref_text(const core::BranchRef& ref) {
  if (const auto* id = std::get_if<core::BranchId>(&ref)) return id->urn();
  return std::get<core::BranchName>(ref).str();
}

// Runs a query under the workspace's read lock and turns the outcome into an Answer, having moved
// the task to its final state. The reference arguments live in run_sparql's frame, which stays
// suspended until this finishes.
asio::awaitable<Answer> run_query_route(const Request& request, const model::SparqlStatement& statement,
                                        const ResolvedContext& resolved,
                                        const runtime::CancellationToken& token, const Shared& send,
                                        const StatementHandlerOptions& options,
                                        const std::shared_ptr<task::TaskRegistry>& registry,
                                        const task::TaskId& id, const std::string& id_text) {
  sp::DirectiveList directives;
  // Whatever the request lists, a non-empty list adds a single directive. It goes in first with
  // the request's precedence, followed by the directives found in the query text.
  if (!request.record.reasoning.empty()) {
    sp::QueryDirective reasoner;
    reasoner.kind = sp::DirectiveKind::Reasoner;
    reasoner.value = "rdfs";  // the one profile a request can name
    reasoner.precedence = sp::kRequestPrecedence;
    sp::add_query_directive(directives, std::move(reasoner));
  }
  for (sp::QueryDirective& found : sp::parse_query_directives(request.text)) {
    sp::add_query_directive(directives, std::move(found));
  }
  log_phase(kSparql, id_text, "executing");
  sp::QueryDataset dataset;
  // System graphs show only if the client asked for metadata and the resolver allowed it. Asked
  // but not allowed gives !(true && false), so they stay hidden.
  dataset.hide_system_graphs = !(request.record.include_metadata && resolved.metadata_allowed);
  sp::QueryOptions query_options;
  query_options.node_memory = options.query_memory;
  // Starts out as cancelled, so skipping the pipeline below leaves the right error in place.
  sp::QueryRun run = std::unexpected(sp::QueryError(sp::QueryError::Cancelled{}));
  {
    // The lease holds the read lock and keeps the context alive; the pipeline works on a reference
    // to that context, so it must finish inside this block.
    ContextRead lease = co_await resolved.reader->read();
    // A cancel that came while the statement waited for the workspace ends it here.
    if (!token.is_cancelled()) {
      auto pipeline = sp::run_query_pipeline(statement, *lease.context, directives,
                                             query_options, dataset, token);
      auto beating = with_stream_heartbeat(std::move(pipeline), send, options.heartbeat_schedules,
                                           token);
      run = co_await std::move(beating);
    }
  }  // the read lock goes before the first frame is written
  if (run) {
    auto pending_12 = succeed(kSparql, registry, id, id_text, std::move(*run),
                              request.record.format, true, "EXECUTION_ERROR");
    co_return co_await std::move(pending_12);
  }
  Answer answer;
  // Decided by the kind of error, not by its text, and used for both the code sent to the client
  // and the final state of the task.
  const bool cancelled = run.error().get_if<sp::QueryError::Cancelled>() != nullptr;
  answer.code = cancelled ? "CANCELLED" : "EXECUTION_ERROR";
  answer.message = run.error().to_string();
  auto pending_13 = end_task(registry, id, cancelled ? task::TaskState::Cancelled : task::TaskState::Failed,
                    answer.message);
  co_await std::move(pending_13);
  co_return answer;
}

// Runs an update or a branch operation through the executor, which is given the workspace id and
// the caller instead of a leased context. The task's token is not passed along, so in contrast to
// the query route no cancel is checked here.
asio::awaitable<Answer> run_write_route(const Request& request, const model::SparqlStatement& statement,
                                        StatementExecutor* executor, const Shared& send,
                                        const StatementHandlerOptions& options,
                                        const std::shared_ptr<task::TaskRegistry>& registry,
                                        const task::TaskId& id, const std::string& id_text) {
  const bool update = std::holds_alternative<model::UpdateSequence>(statement.body);
  log_phase(kSparql, id_text, "executing");
  // This error stands when the node has no executor; otherwise one of the calls below overwrites
  // it.
  std::expected<void, core::SystemError> ran =
      std::unexpected(core::SystemError(core::NetworkError::Protocol{"this node runs no updates"}));
  if (executor != nullptr) {
    if (update) {
      std::optional<std::string> branch;
      // Without a branch in the request the optional stays empty and the choice is left to the
      // executor.
      if (request.record.branch) branch = branch_ref_text(*request.record.branch);
      auto executing = executor->execute_update(request.record.workspace_id, std::move(branch),
                                                statement, "SPARQL UPDATE", request.caller);
      auto beating = with_stream_heartbeat(std::move(executing), send, options.heartbeat_schedules);
      ran = co_await std::move(beating);
    } else {
      auto executing =
          executor->execute_branch_statement(request.record.workspace_id, statement, request.caller);
      auto beating = with_stream_heartbeat(std::move(executing), send, options.heartbeat_schedules);
      ran = co_await std::move(beating);
    }
  }
  if (ran) {
    // A write has no rows to return, so it succeeds with an empty result through the same path as
    // a query.
    sp::QueryOutcome empty{sp::EmptyResult{}, {}};
    // The update flag doubles as the switch for the "serializing" log phase, so branch operations
    // skip that event.
    auto pending_14 = succeed(kSparql, registry, id, id_text, std::move(empty),
                              request.record.format, update, "EXECUTION_ERROR");
    co_return co_await std::move(pending_14);
  }
  Answer answer;
  answer.message = ran.error().to_string();
  bool cancelled = false;
  if (update) {
    // The cause is recognised by words in the executor's message, so these strings have to match
    // its wording. "cancelled" is tested first: a message with both words gives CANCELLED, one
    // with only "backpressure" gives SERVER_BUSY, and one with neither gives EXECUTION_ERROR.
    cancelled = answer.message.find("cancelled") != std::string::npos;
    answer.code = cancelled                                                 ? "CANCELLED"
                  : answer.message.find("backpressure") != std::string::npos ? "SERVER_BUSY"
                                                                              : "EXECUTION_ERROR";
  } else {
    // Branch operations are not sorted by cause: any error fails the task with this code.
    answer.code = "EXECUTION_ERROR";
  }
  auto pending_15 = end_task(registry, id, cancelled ? task::TaskState::Cancelled : task::TaskState::Failed,
                    answer.message);
  co_await std::move(pending_15);
  co_return answer;
}

task::TaskKind kind_of(const model::SparqlStatement& statement) {
  if (std::holds_alternative<model::UpdateSequence>(statement.body)) return task::TaskKind::Update;
  if (std::holds_alternative<model::BranchOperation>(statement.body)) return task::TaskKind::BranchDelete;
  return task::TaskKind::Query;
}

// Owns the stream and options by value, because the coroutine outlives the call that made it.
// Parsing and resolving come before registration, so a statement that fails either one never takes
// a place in the task registry.
asio::awaitable<StreamOutcome> run_sparql(SparqlStream stream, StatementHandlerOptions options) {
  // Taken before the request is read, so the measured time includes reading the body and waiting
  // in the queue.
  const auto start = std::chrono::steady_clock::now();
  const std::string id_text(stream.task_id.text());
  // Shared ownership lets the heartbeat hold the send side together with this run.
  auto send = std::make_shared<task::SharedSendStream>(std::move(stream.send));
  auto pending_16 = read_request(kSparql, stream.recv, *send, stream.remote,
                                        stream.services.session_store);
  Intake intake = co_await std::move(pending_16);
  if (intake.done) co_return std::move(*intake.done);
  // Refers into intake, which therefore has to stay in place until the run ends.
  const Request& request = *intake.request;

  log_phase(kSparql, id_text, "parsing");
  auto parsed = parse_sparql::parse_sparql(request.text);
  if (!parsed) {
    // Wrapped in a QueryError so that its text has the same form as other query errors.
    auto pending_17 = respond_error(*send, "PARSE_ERROR",
                                     sp::QueryError(sp::QueryError::Parse{parsed.error()}).to_string());
    co_return co_await std::move(pending_17);
  }
  const model::SparqlStatement& statement = *parsed;

  log_phase(kSparql, id_text, "resolving");
  ResolvedContext resolved;
  // The access level comes from the parsed statement, which is why parsing has to come before this
  // step.
  auto pending_18 = resolve_context(stream.services.resolver.get(), request,
                                             access_of(statement), *send, resolved);
  auto resolution = co_await std::move(pending_18);
  if (resolution) co_return std::move(*resolution);

  // Only the two stream halves are moved out of stream, so references into its services stay
  // valid.
  const auto& registry = stream.services.task_registry;
  auto pending_19 = register_task(kSparql, registry, stream.task_id, request,
                                                 kind_of(statement), *send, options.admission_poll);
  Registered registered = co_await std::move(pending_19);
  if (registered.done) co_return std::move(*registered.done);

  Answer answer;
  if (registered.cancelled_while_queued) {
    answer = cancelled_while_queued_answer(false);
  } else if (is_query_form(statement)) {
    // A client that resets its stream or loses its connection cancels its query.
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // The watch takes over the receive side, which is free because read_request has finished with
    // it. It cancels through the task's token, the same one that the query route checks.
    ClientWatch watch = ClientWatch::start(executor, std::move(stream.recv), registered.token);
    auto pending_20 = run_query_route(request, statement, resolved, registered.token, send, options,
                                      registry, stream.task_id, id_text);
    answer = co_await std::move(pending_20);
    // Awaited before the answer is written, so the watch is finished by the time complete() runs.
    auto pending_30 = watch.stop();
    co_await std::move(pending_30);
  } else {
    // No watch here: a client that leaves does not cancel an update or branch operation it has
    // started.
    auto pending_21 = run_write_route(request, statement, stream.services.executor.get(), send,
                                      options, registry, stream.task_id, id_text);
    answer = co_await std::move(pending_21);
  }
  auto pending_22 = complete(kSparql, *send, std::move(answer), start);
  co_return co_await std::move(pending_22);
}

// ---------------------------------------------------------------------------------------------
// Cypher and GQL

asio::awaitable<StreamOutcome> run_graph(const Service& service, LpgStream stream,
                                         std::shared_ptr<GraphFrontEnd> front_end,
                                         StatementHandlerOptions options) {
  // The flow is that of run_sparql with a front end in place of the SPARQL parser and no write
  // route. The clock starts before the request is read, so queueing counts here too.
  const auto start = std::chrono::steady_clock::now();
  const std::string id_text(stream.task_id.text());
  auto send = std::make_shared<task::SharedSendStream>(std::move(stream.send));
  auto pending_23 = read_request(service, stream.recv, *send, stream.remote,
                                        stream.services.session_store);
  Intake intake = co_await std::move(pending_23);
  if (intake.done) co_return std::move(*intake.done);
  const Request& request = *intake.request;

  log_phase(service, id_text, "parsing");
  // This text stands when no front end was supplied, so the client gets PARSE_ERROR with, for
  // example, "Cypher is not supported yet".
  std::expected<std::unique_ptr<PreparedGraphStatement>, std::string> parsed =
      std::unexpected(std::string(service.endpoint_name) + " is not supported yet");
  if (front_end) parsed = front_end->parse(request.text);
  if (!parsed) {
    auto pending_24 = respond_error(*send, "PARSE_ERROR", std::move(parsed.error()));
    co_return co_await std::move(pending_24);
  }

  log_phase(service, id_text, "resolving");
  ResolvedContext resolved;
  // Graph statements are resolved for reading whatever their text says, and the task below is
  // registered as a query.
  auto pending_25 = resolve_context(stream.services.resolver.get(), request,
                                             StatementAccess::Read, *send, resolved);
  auto resolution = co_await std::move(pending_25);
  if (resolution) co_return std::move(*resolution);

  const auto& registry = stream.services.task_registry;
  auto pending_26 = register_task(service, registry, stream.task_id, request,
                                                 task::TaskKind::Query, *send, options.admission_poll);
  Registered registered = co_await std::move(pending_26);
  if (registered.done) co_return std::move(*registered.done);

  Answer answer;
  if (registered.cancelled_while_queued) {
    answer = cancelled_while_queued_answer(true);
  } else {
    log_phase(service, id_text, "executing");
    const bool include_metadata = request.record.include_metadata && resolved.metadata_allowed;
    std::expected<sp::QueryOutcome, std::string> run = std::unexpected(std::string());
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // Started before the wait for the workspace lock, so a client that leaves during that wait is
    // noticed as well.
    ClientWatch watch = ClientWatch::start(executor, std::move(stream.recv), registered.token);
    {
      ContextRead lease = co_await resolved.reader->read();
      // The first dereference opens the expected, the second the unique_ptr.
      PreparedGraphStatement& prepared = **parsed;
      const storage::StorageContext& context = *lease.context;
      const runtime::CancellationToken& token = registered.token;
      const LpgTables& tables = stream.services.tables;
      // Covers a cancel that arrived while waiting for the lock; the statement is then not
      // started.
      if (registered.token.is_cancelled()) {
        run = std::unexpected(std::string("query cancelled"));
      } else {
        // The work is passed as a callable here, not as a ready awaitable. It captures by
        // reference, which holds because everything it names lives until the co_await below has
        // finished.
        auto beating = with_stream_heartbeat_lpg(
            [&prepared, &context, &tables, include_metadata, &token] {
              return prepared.run(context, tables, include_metadata, token);
            },
            send, options.heartbeat_schedules, token);
        run = co_await std::move(beating);
      }
    }
    // The read lock has been released by now, and the watch is stopped before the token is read to
    // pick the task's final state.
    auto pending_31 = watch.stop();
    co_await std::move(pending_31);
    if (run) {
      auto pending_27 = succeed(service, registry, stream.task_id, id_text, std::move(*run),
                                request.record.format, true, "QUERY_ERROR");
      answer = co_await std::move(pending_27);
    } else {
      answer.code = "QUERY_ERROR";
      answer.message = run.error();
      // A query its client gave up on (or the task service cancelled) ends as cancelled.
      const task::TaskState ended =
          registered.token.is_cancelled() ? task::TaskState::Cancelled : task::TaskState::Failed;
      auto pending_28 = end_task(registry, stream.task_id, ended, answer.message);
      co_await std::move(pending_28);
    }
  }
  // Success, failure and a cancel in the queue all meet here, so each is timed and answered in the
  // same way.
  auto pending_29 = complete(service, *send, std::move(answer), start);
  co_return co_await std::move(pending_29);
}

}  // namespace

// Not a coroutine itself: it moves its arguments into run_sparql and returns that awaitable.
asio::awaitable<StreamOutcome> handle_statement_stream(SparqlStream stream,
                                                       StatementHandlerOptions options) {
  return run_sparql(std::move(stream), std::move(options));
}

SparqlStreamBody sparql_statement_body(StatementHandlerOptions options) {
  // Options are captured by value and copied for each stream, so one body can serve many streams
  // and outlive its creator.
  return [options](SparqlStream stream) { return run_sparql(std::move(stream), options); };
}

LpgStreamBody cypher_statement_body(std::shared_ptr<GraphFrontEnd> front_end,
                                    StatementHandlerOptions options) {
  // The streams of this body share one front end, whose parse may thus be called for several of
  // them. A null front end is allowed and makes each statement end in PARSE_ERROR.
  return [front_end, options](LpgStream stream) {
    return run_graph(kCypher, std::move(stream), front_end, options);
  };
}

LpgStreamBody gql_statement_body(std::shared_ptr<GraphFrontEnd> front_end,
                                 StatementHandlerOptions options) {
  // Differs from the Cypher body only in the Service value, which sets the accepted language, the
  // log target and the metric label.
  return [front_end, options](LpgStream stream) {
    return run_graph(kGql, std::move(stream), front_end, options);
  };
}

}  // namespace zinq::network
