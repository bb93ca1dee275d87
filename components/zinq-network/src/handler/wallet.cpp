/*
 * Answers wallet requests from peers, and guards the creating operations with a policy and a rate
 * limit. accept serves the streams of one connection in turn, and serve_wallet_stream takes each
 * from request frame to answer: decode, find the caller, check the policy, count the creation, ask
 * for admission, run the executor. A caller without a session is not refused here but goes on as
 * anonymous. The connections of a handler share one State, so a peer's creations are counted
 * across its connections.
 */
#include "zinq/network/wallet_handler.hpp"

#include <deque>
#include <exception>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include "handler/request_service.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/network/handler_common.hpp"
#include "zinq/protocol/frame.hpp"
#include "zinq/protocol/records/results.hpp"
#include "zinq/task/registry.hpp"
#include "zinq/telemetry/log.hpp"

// g++ 12 pairs Asio's coroutine frame allocation with the wrong deallocation in one of the
// coroutines below and warns; Asio allocates and frees frames through its own matched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zinq::network {

namespace {

using detail::ServiceOutcome;
using protocol::MessageType;
using protocol::WalletOperation;
using protocol::WalletResponse;
using telemetry::field;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::string_view kInternalError = "INTERNAL_ERROR";
// Peers remembered by the creation limit before those with no creation in the window go.
constexpr std::size_t kLimiterPeers = 4096;

// Alternatives not tested here are recorded as WalletShow. serve_wallet_stream draws its line the
// other way round and treats whatever is not Show as a creation, so a new operation needs a look
// at both places.
task::TaskKind wallet_task_kind(const WalletOperation& operation) {
  return std::visit(
      []<class A>(const A&) -> task::TaskKind {
        if constexpr (std::is_same_v<A, WalletOperation::Create>) return task::TaskKind::WalletCreate;
        if constexpr (std::is_same_v<A, WalletOperation::Import>) return task::TaskKind::WalletImport;
        return task::TaskKind::WalletShow;
      },
      operation.value);
}

WalletResponse wallet_error(std::string_view code, std::string message) {
  return WalletResponse{WalletResponse::Error{std::string(code), std::move(message)}};
}

// The creations of each peer within the window; one lock, held for a map step only.
class CreationLimiter {
 public:
  CreationLimiter(std::uint32_t limit, std::chrono::steady_clock::duration window)
      : limit_(limit), window_(window) {}

  // Counts one creation of `peer` at `now`; false when the peer is over its limit.
  bool admit(const core::NodeId& peer, SteadyTime now) {
    std::lock_guard lock(mu_);
    // Only a peer not yet in the map can make it grow, so the sweep is skipped for known peers
    // even when the map is full.
    if (peers_.size() >= kLimiterPeers && !peers_.contains(peer)) forget_idle(now);
    // Makes an empty entry for a new peer. The reference has to be taken after forget_idle, which
    // may erase entries.
    std::deque<SteadyTime>& times = peers_[peer];
    while (!times.empty() && now - times.front() >= window_) times.pop_front();
    // With a limit of 3, a fourth creation is refused while three times are still inside the
    // window. A refused attempt is not stored, so repeated attempts do not lengthen the wait. A
    // limit of 0 refuses every creation.
    if (times.size() >= limit_) return false;
    times.push_back(now);
    return true;
  }

 private:
  // Runs with mu_ already held by admit; locking it again here would be undefined for a
  // std::mutex.
  void forget_idle(SteadyTime now) {
    std::erase_if(peers_, [&](const auto& entry) {
      // Times are appended at the back, so the last one decides whether the peer is idle. The
      // empty test must come first because back() needs an element, and a limit of 0 leaves empty
      // entries behind.
      return entry.second.empty() || now - entry.second.back() >= window_;
    });
    // When the sweep frees nothing, because each remembered peer created something within the
    // window, the whole map is dropped and counting starts anew. This keeps the map at no more
    // than 4096 peers.
    if (peers_.size() >= kLimiterPeers) peers_.clear();
  }

  std::uint32_t limit_;
  std::chrono::steady_clock::duration window_;
  std::mutex mu_;
  std::unordered_map<core::NodeId, std::deque<SteadyTime>> peers_;  // guarded by mu_
};

}  // namespace

// Owned jointly by the handler and by each accept in progress, so a connection being served keeps
// it alive after the handler is gone.
struct WalletHandler::State {
  SessionStore sessions;
  std::shared_ptr<WalletExecutor> executor;
  std::shared_ptr<task::TaskRegistry> registry;
  WalletPeerPolicy policy;
  // Held by pointer because the limiter contains a mutex and cannot be moved, while the
  // constructor moves a whole State into place.
  std::unique_ptr<CreationLimiter> limiter;

  // An unset policy clock falls back to the steady clock; the limiter itself reads no clock and
  // works with the time it is given.
  [[nodiscard]] SteadyTime now() const {
    return policy.clock ? policy.clock() : std::chrono::steady_clock::now();
  }
  // Whether the connection's peer is this machine.
  [[nodiscard]] bool local_peer(const endpoint::Connection& connection) const {
    // The address counts only when the policy trusts loopback. Otherwise, or for another address,
    // the peer's node id must be among local_nodes.
    if (policy.trust_loopback && connection.remote_address().address().is_loopback()) return true;
    const core::NodeId& peer = connection.remote_node_id();
    for (const auto& id : policy.local_nodes) {
      if (id == peer) return true;
    }
    return false;
  }
};

namespace {

using State = WalletHandler::State;

// The executor's answer; a failure text, and an executor that throws, become INTERNAL_ERROR.
asio::awaitable<WalletResponse> call_wallet_executor(std::shared_ptr<WalletExecutor> executor,
                                                     WalletOperation operation,
                                                     std::optional<std::string> caller,
                                                     std::vector<core::WorkspaceId> workspaces) {
  std::string failure;
  try {
    // An executor can fail in two ways: an error it returns is passed on in its own words, while a
    // thrown exception gets a prefix that says the executor failed.
    auto answered = co_await executor->execute_wallet_operation(std::move(operation), std::move(caller),
                                                                std::move(workspaces));
    if (answered) co_return std::move(*answered);
    failure = std::move(answered.error());
  } catch (const std::exception& e) {
    failure = std::string("wallet executor failed: ") + e.what();
  } catch (...) {
    failure = "wallet executor failed";
  }
  co_return wallet_error(kInternalError, std::move(failure));
}

// Built outside the coroutines: g++ 12 destroys the temporaries of a braced initializer inside
// a coroutine twice.
protocol::StatementError wrong_first_frame(std::string message) {
  return protocol::StatementError{std::string(detail::kProtocolErrorCode), std::move(message)};
}

// Borrows both the stream and the response, so the caller must keep them alive until the await
// ends. An answer that cannot be encoded ends the stream with an error, and nothing is written.
asio::awaitable<ServiceOutcome> write_wallet_answer(endpoint::SendStream& send,
                                                    const WalletResponse& response) {
  auto frame = protocol::encode_frame(MessageType::WalletResponse, response);
  if (!frame) co_return std::unexpected(detail::protocol_failure(std::move(frame.error().message)));
  co_return co_await detail::write_last_frame(send, *frame);
}

// The caller behind a token, with the workspaces whose keys the session holds; an unknown or
// expired token is no caller.
struct WalletCaller {
  std::optional<std::string> did;
  std::vector<core::WorkspaceId> workspaces;
};

asio::awaitable<WalletCaller> find_wallet_caller(SessionStore store, std::optional<std::string> token) {
  WalletCaller out;
  // Neither a missing token nor an invalid session is an error here; both give a caller with no
  // did and no workspaces.
  if (!token) co_return out;
  std::optional<Session> session = co_await session_validate(store, *token);
  if (!session) co_return out;
  out.did = std::move(session->did);
  // Only the ids are copied out, and the mapped values stay behind in the session.
  for (const auto& [id, key] : session->user_wmks) out.workspaces.push_back(id);
  co_return out;
}

asio::awaitable<ServiceOutcome> serve_wallet_stream(std::shared_ptr<State> s,
                                                    endpoint::Connection connection,
                                                    endpoint::BiStream stream) {
  const core::NodeId peer = connection.remote_node_id();
  auto first = co_await endpoint::read_frame(stream.recv);
  if (!first) co_return std::unexpected(detail::protocol_failure(std::move(first.error().message)));
  if (first->type != MessageType::WalletRequest) {
    // This answer is a statement error frame, not a WalletResponse as for the later refusals.
    const protocol::StatementError wrong =
        wrong_first_frame("expected WalletRequest, got " + std::string(protocol::message_type_name(first->type)));
    auto writing = detail::write_statement_error(stream.send, wrong);
    co_return co_await std::move(writing);
  }
  auto request = protocol::decode_wallet_request(first->payload);
  if (!request) {
    co_return std::unexpected(
        detail::protocol_failure("failed to decode WalletRequest: " + request.error().to_string()));
  }

  // Only the token is moved out; the operation in the same request is still needed below.
  std::optional<std::string> token = std::move(request->session_token);
  WalletCaller caller = co_await find_wallet_caller(s->sessions, std::move(token));
  {
    const std::string caller_text = caller.did ? *caller.did : std::string(detail::kAnonymous);
    const std::string operation = protocol::diagnostic_text(request->operation);
    ZINQ_DEBUG(WALLET_HANDLER_TARGET, "wallet request", field("caller", caller_text),
               field("operation", operation));
  }

  const bool creates = !std::holds_alternative<WalletOperation::Show>(request->operation.value);
  // Tested before the limiter, so a peer refused by the policy does not use up any of its
  // allowance.
  if (creates && !s->policy.allow_remote_wallets && !s->local_peer(connection)) {
    ZINQ_WARN(WALLET_HANDLER_TARGET, "wallet creation refused to a remote peer",
              field("remote", core::node_id_to_hex(peer)));
    const WalletResponse refused = wallet_error(kWalletForbidden, std::string(kWalletForbiddenMessage));
    co_return co_await write_wallet_answer(stream.send, refused);
  }
  // The short circuit keeps Show out of the count. A creation is counted before admission and
  // execution, so it still counts when the registry then refuses it or the executor fails.
  if (creates && !s->limiter->admit(peer, s->now())) {
    ZINQ_WARN(WALLET_HANDLER_TARGET, "wallet creation rate limit reached",
              field("remote", core::node_id_to_hex(peer)));
    const WalletResponse limited = wallet_error(kWalletRateLimited, std::string(kWalletRateLimitedMessage));
    co_return co_await write_wallet_answer(stream.send, limited);
  }

  const task::TaskId task_id = task::new_task_id();
  bool recorded = false;
  if (s->registry) {
    // The did is copied, not moved, because the executor receives it later. Wallet tasks are
    // recorded without a workspace.
    detail::TaskAdmission admission = co_await detail::begin_task(
        *s->registry, task_id, wallet_task_kind(request->operation), peer, caller.did, std::nullopt);
    if (admission.refusal) {
      const WalletResponse busy = wallet_error(detail::kServerBusy, std::move(*admission.refusal));
      co_return co_await write_wallet_answer(stream.send, busy);
    }
    recorded = admission.recorded;
  }

  // The operation and the caller's parts are moved away here, so the steps below work from the
  // response alone.
  WalletResponse response = co_await call_wallet_executor(s->executor, std::move(request->operation),
                                                          std::move(caller.did), std::move(caller.workspaces));
  if (recorded) {
    std::optional<std::string> failure;
    // Stays nullopt for a successful response, so the record ends without a failure text.
    if (const auto* error = std::get_if<WalletResponse::Error>(&response.value)) failure = error->message;
    co_await detail::end_task(*s->registry, task_id, std::move(failure));
  }
  co_return co_await write_wallet_answer(stream.send, response);
}

// Serves the next stream to its end; false when the connection yields no more.
asio::awaitable<bool> serve_next_wallet_stream(std::shared_ptr<State> s, endpoint::Connection& connection) {
  // The loop in accept owns the connection and this only borrows it, whereas serve_wallet_stream
  // gets a copy of its own.
  auto stream = co_await connection.accept_bi();
  if (!stream) co_return false;
  // A failed stream is logged and still yields true, so one bad request does not stop the
  // connection's later streams.
  ServiceOutcome outcome = co_await serve_wallet_stream(std::move(s), connection, std::move(*stream));
  if (!outcome) {
    const std::string error = outcome.error().to_string();
    ZINQ_ERROR(WALLET_HANDLER_TARGET, "wallet stream error", field("error", error));
  }
  co_return true;
}

}  // namespace

WalletHandler::WalletHandler(SessionStore sessions, std::shared_ptr<WalletExecutor> executor,
                             std::shared_ptr<task::TaskRegistry> task_registry, WalletPeerPolicy policy) {
  // Both values are read before the policy is moved. The braced list below is evaluated from left
  // to right, so the policy is already gone when the limiter is made.
  const std::uint32_t limit = policy.wallets_per_window;
  const auto window = policy.window;
  state_ = std::make_shared<State>(State{std::move(sessions), std::move(executor), std::move(task_registry),
                                         std::move(policy), std::make_unique<CreationLimiter>(limit, window)});
}

WalletHandler::~WalletHandler() = default;

asio::awaitable<void> WalletHandler::accept(endpoint::Connection connection) {
  // This copy keeps the State alive for the whole loop, even if the handler is destroyed
  // meanwhile.
  const std::shared_ptr<State> s = state_;
  {
    const std::string remote = core::node_id_to_hex(connection.remote_node_id());
    ZINQ_INFO(WALLET_HANDLER_TARGET, "accepted wallet connection", field("remote", remote),
              field("protocol", WALLET_ALPN));
  }
  // The next stream is taken only once the previous one has been served, so a slow request holds
  // up the others on its connection.
  while (co_await serve_next_wallet_stream(s, connection)) {
  }
}

std::string WalletHandler::debug_text() const { return handler_debug_text("WalletHandler"); }

}  // namespace zinq::network
