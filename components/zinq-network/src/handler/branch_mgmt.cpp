#include "zinq/network/branch_mgmt_handler.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include <exception>
#include <type_traits>
#include <variant>

#include "executors.hpp"
#include "handler/request_accept.hpp"
#include "handler/request_service.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/network/handler_common.hpp"
#include "zinq/network/heartbeat.hpp"
#include "zinq/runtime/notify.hpp"
#include "zinq/runtime/spawn.hpp"
#include "zinq/runtime/task_context.hpp"
#include "zinq/task/forward.hpp"
#include "zinq/task/registry.hpp"
#include "zinq/telemetry/log.hpp"

// g++ 12 pairs Asio's coroutine frame allocation with the wrong deallocation in one of the
// coroutines below and warns; Asio allocates and frees frames through its own matched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zinq::network {

task::TaskKind branch_mgmt_task_kind(const protocol::BranchMgmtOperation& operation) {
  using Op = protocol::BranchMgmtOperation;
  using K = task::TaskKind;
  return std::visit(
      []<class A>(const A&) -> K {
        if constexpr (std::is_same_v<A, Op::List>) return K::BranchList;
        if constexpr (std::is_same_v<A, Op::Create>) return K::BranchCreate;
        if constexpr (std::is_same_v<A, Op::Get>) return K::BranchGet;
        if constexpr (std::is_same_v<A, Op::Delete>) return K::BranchDelete;
        return K::BranchMerge;
      },
      operation.value);
}

namespace {

using detail::ServiceOutcome;
using protocol::MessageType;
using SharedSend = std::shared_ptr<task::SharedSendStream>;

struct BranchServices {
  SessionStore sessions;
  std::shared_ptr<BranchExecutor> executor;
  std::shared_ptr<task::TaskRegistry> registry;
  ScheduleFactory schedules;
};

// The one stop signal of a recorded merge's side tasks. Each side task waits on a Notify of
// its own, of which it is the only consumer, so a raise is latched for both: a task waiting
// wakes, a task busy writing finds the permit at its next look.
struct MergeStop {
  std::shared_ptr<runtime::Notify> heartbeat = std::make_shared<runtime::Notify>();
  std::shared_ptr<runtime::Notify> forwarder = std::make_shared<runtime::Notify>();
  void raise() const {
    heartbeat->notify_one();
    forwarder->notify_one();
  }
};

// The heartbeat beside a recorded merge: like the statement heartbeat, except that a failed
// write ends it without a word (the forwarder beside it keeps trying its own frames). One
// member coroutine whose loop keeps everything in its own frame (g++ 12 gave a loop split
// into step coroutines a corrupt frame).
struct MergeHeartbeat {
  std::shared_ptr<runtime::Notify> stop;
  SharedSend send;
  std::unique_ptr<TickSchedule> schedule;

  asio::awaitable<void> run() {
    using namespace asio::experimental::awaitable_operators;
    co_await schedule->tick();  // due at once: the first heartbeat waits a whole period
    for (;;) {
      if (stop->has_permit()) co_return;  // the stop is looked at first
      auto woken = co_await (stop->notified() || schedule->tick());
      if (woken.index() == 0) co_return;
      auto guard = co_await send->lock.lock();
      if (stop->has_permit()) co_return;  // no write starts after the stop
      auto written = co_await endpoint::write_frame_bytes(send->stream, HEARTBEAT_FRAME);
      if (!written) co_return;
    }
  }
};

asio::awaitable<void> merge_heartbeat_loop(std::shared_ptr<runtime::Notify> stop, SharedSend send,
                                           std::unique_ptr<TickSchedule> schedule) {
  auto task = std::make_shared<MergeHeartbeat>(
      MergeHeartbeat{std::move(stop), std::move(send), std::move(schedule)});
  co_await task->run();
}

std::string branch_error_message(const protocol::BranchMgmtResponse& response) {
  const auto* error = std::get_if<protocol::BranchMgmtResult::Error>(&response.result.value);
  return error ? error->message : std::string();
}

// The answer's frame; one that would not fit a frame becomes an "INTERNAL" answer.
std::vector<std::uint8_t> branch_answer_frame(protocol::BranchMgmtResponse& response) {
  auto frame = protocol::encode_branch_mgmt_response_frame(response);
  if (frame && detail::fits_one_frame(*frame)) return std::move(*frame);
  std::string message = frame ? detail::too_large_message(frame->size()) : frame.error().message;
  ZINQ_WARN(BRANCH_MGMT_HANDLER_TARGET, "branch-mgmt response does not fit a frame",
            field("error", message));
  response = branch_mgmt_error_response(response.version, std::string(detail::kInternal),
                                        std::move(message));
  // An error answer of two short texts always fits.
  return protocol::encode_branch_mgmt_response_frame(response).value();
}

// The last frame, under the stream's lock, then the finish.
asio::awaitable<ServiceOutcome> write_branch_frame(task::SharedSendStream& send,
                                                   const std::vector<std::uint8_t>& frame) {
  auto guard = co_await send.lock.lock();
  co_return co_await detail::write_last_frame(send.stream, frame);
}

asio::awaitable<ServiceOutcome> answer_branch(task::SharedSendStream& send,
                                              protocol::BranchMgmtResponse response) {
  const std::vector<std::uint8_t> frame = branch_answer_frame(response);
  co_return co_await write_branch_frame(send, frame);
}

// The executor's answer. An executor answers every request; one that throws all the same is
// answered "INTERNAL" rather than leaving the stream without an answer.
asio::awaitable<protocol::BranchMgmtResponse> call_branch_executor(
    std::shared_ptr<BranchExecutor> executor, protocol::BranchMgmtRequest request,
    RequestCaller caller) {
  const std::uint32_t version = request.version;
  std::string failure;
  try {
    co_return co_await executor->execute(std::move(request), std::move(caller));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  ZINQ_ERROR(BRANCH_MGMT_HANDLER_TARGET, "branch executor failed", field("error", failure));
  co_return branch_mgmt_error_response(version, std::string(detail::kInternal),
                                       "branch executor failed: " + failure);
}

// A Merge recorded as a task: the heartbeat and the task's event forwarder beside it, the
// executor inside the task's scope, both side tasks stopped and awaited before the answer.
asio::awaitable<protocol::BranchMgmtResponse> run_recorded_merge(
    const BranchServices& s, task::TaskId task_id, SharedSend send,
    protocol::BranchMgmtRequest request, RequestCaller caller) {
  const asio::any_io_executor executor = detail::shared_executor(co_await asio::this_coro::executor);
  const MergeStop stop;
  runtime::JoinHandle<void> heartbeat = runtime::spawn(
      executor, merge_heartbeat_loop(stop.heartbeat, send, s.schedules(HEARTBEAT_PERIOD)));
  // Subscribed before the executor runs: every event of the merge from now on is seen.
  runtime::BroadcastReceiver<task::ActivityRecord> events = s.registry->subscribe();
  runtime::JoinHandle<void> forwarder = runtime::spawn(
      executor, task::forward_task_events(task_id, std::move(events), stop.forwarder, send));
  std::optional<protocol::BranchMgmtResponse> response;
  {
    const runtime::TaskIdScope scope(task_id.str());
    response.emplace(co_await call_branch_executor(s.executor, std::move(request), std::move(caller)));
  }
  stop.raise();
  auto heartbeat_ended = co_await heartbeat.join();
  (void)heartbeat_ended;
  auto forwarder_ended = co_await forwarder.join();
  (void)forwarder_ended;
  co_return std::move(*response);
}

// Any other operation: the statement heartbeat beside the executor.
asio::awaitable<protocol::BranchMgmtResponse> run_plain(const BranchServices& s, SharedSend send,
                                                        protocol::BranchMgmtRequest request,
                                                        RequestCaller caller) {
  asio::awaitable<protocol::BranchMgmtResponse> run =
      call_branch_executor(s.executor, std::move(request), std::move(caller));
  co_return co_await with_stream_heartbeat(std::move(run), std::move(send), s.schedules);
}

asio::awaitable<ServiceOutcome> serve_branch_stream(BranchServices s, core::NodeId peer,
                                                    endpoint::BiStream stream) {
  const SharedSend send = std::make_shared<task::SharedSendStream>(std::move(stream.send));
  auto first = co_await endpoint::read_frame(stream.recv);
  if (!first) co_return std::unexpected(detail::protocol_failure(std::move(first.error().message)));
  if (first->type != MessageType::BranchMgmtRequest) {
    protocol::BranchMgmtResponse wrong = branch_mgmt_error_response(
        1, std::string(detail::kProtocolErrorCode),
        "expected BranchMgmtRequest, got " + std::string(protocol::message_type_name(first->type)));
    co_return co_await answer_branch(*send, std::move(wrong));
  }
  auto request = protocol::decode_branch_mgmt_request(first->payload);
  if (!request) {
    co_return std::unexpected(detail::protocol_failure("branch-mgmt request decode failed: " +
                                                       request.error().to_string()));
  }
  const std::uint32_t version = request->version;

  std::optional<std::string> token = request->session_token;
  detail::CallerLookup caller = co_await detail::lookup_caller(s.sessions, std::move(token));
  if (!caller.known) {
    protocol::BranchMgmtResponse refused = branch_mgmt_error_response(
        version, std::string(detail::kUnauthorized), std::string(detail::kInvalidSession));
    co_return co_await answer_branch(*send, std::move(refused));
  }
  {
    const std::string caller_text = caller.did ? *caller.did : std::string(detail::kAnonymous);
    const std::string operation = protocol::branch_mgmt_operation_text(request->operation);
    ZINQ_DEBUG(BRANCH_MGMT_HANDLER_TARGET, "branch-mgmt request", field("caller", caller_text),
               field("operation", operation));
  }

  const task::TaskId task_id = task::new_task_id();
  const task::TaskKind kind = branch_mgmt_task_kind(request->operation);
  bool recorded = false;
  if (s.registry) {
    std::optional<std::string> client = caller.did;
    std::optional<std::string> workspace = std::visit(
        [](const auto& op) -> std::optional<std::string> { return op.workspace_id.urn(); },
        request->operation.value);
    detail::TaskAdmission admission = co_await detail::begin_task(
        *s.registry, task_id, kind, peer, std::move(client), std::move(workspace));
    if (admission.refusal) {
      protocol::BranchMgmtResponse busy = branch_mgmt_error_response(
          version, std::string(detail::kServerBusy), std::move(*admission.refusal));
      co_return co_await answer_branch(*send, std::move(busy));
    }
    recorded = admission.recorded;
  }

  RequestCaller who{std::move(caller.did), peer};
  std::optional<protocol::BranchMgmtResponse> response;
  if (recorded && kind == task::TaskKind::BranchMerge) {
    response.emplace(co_await run_recorded_merge(s, task_id, send, std::move(*request), std::move(who)));
  } else {
    response.emplace(co_await run_plain(s, send, std::move(*request), std::move(who)));
  }
  const std::vector<std::uint8_t> frame = branch_answer_frame(*response);

  if (recorded) {
    std::optional<std::string> failure;
    if (std::holds_alternative<protocol::BranchMgmtResult::Error>(response->result.value)) {
      failure = branch_error_message(*response);
    }
    co_await detail::end_task(*s.registry, task_id, std::move(failure));
  }
  co_return co_await write_branch_frame(*send, frame);
}

struct BranchLogNames {
  static constexpr std::string_view target = BRANCH_MGMT_HANDLER_TARGET;
  static constexpr std::string_view stream_error = "branch-mgmt stream error";
  static constexpr std::string_view accepted = "branch-mgmt handler accepted connection";
};

}  // namespace

BranchMgmtHandler::BranchMgmtHandler(SessionStore sessions, std::shared_ptr<BranchExecutor> executor,
                                     std::shared_ptr<task::TaskRegistry> task_registry,
                                     ScheduleFactory schedules)
    : sessions_(std::move(sessions)),
      executor_(std::move(executor)),
      task_registry_(std::move(task_registry)),
      schedules_(std::move(schedules)) {}

asio::awaitable<void> BranchMgmtHandler::accept(endpoint::Connection connection) {
  return detail::request_accept_loop<BranchLogNames>(*this, std::move(connection));
}

asio::awaitable<std::expected<void, core::SystemError>> BranchMgmtHandler::handle_stream(
    core::NodeId peer, endpoint::BiStream stream) const {
  return serve_branch_stream(BranchServices{sessions_, executor_, task_registry_, schedules_},
                             std::move(peer), std::move(stream));
}

std::string BranchMgmtHandler::debug_text() const { return handler_debug_text("BranchMgmtHandler"); }

}  // namespace zinq::network
