#include "zinq/zivurerav_service/custody_handler.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "zinq/endpoint/frame_io.hpp"
#include "zinq/protocol/message_type.hpp"
#include "zinq/runtime/blocking.hpp"
#include "zinq/runtime/semaphore.hpp"
#include "zinq/runtime/spawn.hpp"
#include "zinq/runtime/time.hpp"
#include "zinq/telemetry/log.hpp"

namespace zinq::zivurerav_service {

using protocol::CustodyOperation;
using protocol::CustodyResponse;
namespace codes = protocol::custody_error_code;

struct CustodyHandler::State {
  zivurerav::CustodyPolicy policy;
  ZivureravHandle actor;
  std::shared_ptr<NodeGate> gate;
  HandlerOptions options;
  // Request bytes held in memory by all connections at once (see HandlerOptions).
  std::shared_ptr<runtime::Semaphore> service_bytes;
};

namespace {

constexpr std::string_view kHandlerTarget = "zinq_zivurerav::handler";
using telemetry::LogLevel;

CustodyResponse error_response(std::string_view code, std::string message) {
  return CustodyResponse{CustodyResponse::Error{std::string(code), std::move(message)}};
}

void log_stream_error(const std::string& text) {
  ZINQ_ERROR(kHandlerTarget, "custody stream error", telemetry::field("error", text));
}

// The refusal of a put, pin or usage, judged by the caller's proven key: the request names
// another identity as its wallet, or the acceptance rule does not accept the caller. None when
// the request may go on.
std::optional<CustodyResponse> refuse_wallet(const zivurerav::CustodyPolicy& policy,
                                             const std::string& wallet_did,
                                             const core::NodeId& caller) {
  if (!wallet_did.empty() && wallet_did != caller.did()) {
    return error_response(kWalletNotAccepted, "wallet " + wallet_did +
                                                  " is not the calling node's identity " +
                                                  caller.did());
  }
  const bool accepted = std::visit(
      [&]<class A>(const A& rule) {
        if constexpr (std::is_same_v<A, zivurerav::AcceptancePolicy::All>) {
          return true;
        } else if constexpr (std::is_same_v<A, zivurerav::AcceptancePolicy::None>) {
          return false;
        } else {
          return std::find(rule.entries.begin(), rule.entries.end(), caller.did()) !=
                 rule.entries.end();
        }
      },
      policy.acceptance.value);
  if (!accepted) {
    return error_response(kWalletNotAccepted,
                          "wallet " + caller.did() + " is not accepted by this custody service");
  }
  return std::nullopt;
}

template <class T>
CustodyResponse failed(std::string_view code, const StoreResult<T>& result) {
  return error_response(code, result.error().to_string());
}

// The deadline of one step of a served stream: a plain timer beside the step, not a race with
// it (a race starts two more coroutines and ends its loser by an exception, a cost every
// request paid twice). Once it fires it abandons the stream (both halves, or only the receive
// half once our answer is finished), which ends the step's wait. The timer's handler may run
// on another thread: `mutex` guards `stream`, `fired` and `settled`. Settling clears `stream`,
// so the handler never touches a stream whose owner has moved on or is gone.
enum class Abandon { BothHalves, ReceiveHalf };

struct StepDeadline {
  StepDeadline(const asio::any_io_executor& executor, endpoint::BiStream& watched, Abandon how)
      : timer(executor), stream(&watched), abandon(how) {}

  std::mutex mutex;
  asio::steady_timer timer;
  endpoint::BiStream* stream;
  Abandon abandon;
  bool fired = false;
  bool settled = false;
};

// Watches one step; settles the deadline when it goes, however the step ends (a return, an
// exception, or the coroutine frame destroyed), so the timer never outlives the stream.
class DeadlineGuard {
 public:
  DeadlineGuard(const asio::any_io_executor& executor, std::chrono::milliseconds limit,
                endpoint::BiStream& stream, Abandon how)
      : deadline_(std::make_shared<StepDeadline>(executor, stream, how)) {
    deadline_->timer.expires_after(limit);
    deadline_->timer.async_wait([deadline = deadline_](const std::error_code& error) {
      if (error) return;  // cancelled: the step ended first
      std::lock_guard lock(deadline->mutex);
      if (deadline->settled || deadline->stream == nullptr) return;
      deadline->fired = true;
      if (deadline->abandon == Abandon::BothHalves) deadline->stream->send.reset(0);
      deadline->stream->recv.stop(0);
    });
  }
  DeadlineGuard(const DeadlineGuard&) = delete;
  DeadlineGuard& operator=(const DeadlineGuard&) = delete;
  ~DeadlineGuard() { (void)settle(); }

  // Ends the watch; true when the deadline passed first. Later calls give the same answer.
  bool settle() {
    std::lock_guard lock(deadline_->mutex);
    if (!deadline_->settled) {
      deadline_->settled = true;
      deadline_->stream = nullptr;
      deadline_->timer.cancel();
    }
    return deadline_->fired;
  }

 private:
  std::shared_ptr<StepDeadline> deadline_;
};

// Reads and drops what is left of the peer's half, so that the stream ends on both sides.
asio::awaitable<void> drain(endpoint::RecvStream& recv) {
  std::array<std::uint8_t, 4096> sink{};
  for (;;) {
    auto got = co_await recv.read_some(sink);
    if (!got || *got == 0) co_return;
  }
}

asio::awaitable<CustodyResponse> handle_with(std::shared_ptr<const CustodyHandler::State> state,
                                            protocol::CustodyRequest request,
                                            core::NodeId caller);

// The largest request frame for blocks of `max_block_bytes`: a put writes each byte of its
// block in at most two bytes, and what surrounds the block (identifiers, workspace, wallet)
// takes far less than the slack.
constexpr std::uint64_t kRequestSlack = 64 * 1024;
std::uint64_t largest_request(std::uint64_t max_block_bytes) {
  return std::min<std::uint64_t>(2 * max_block_bytes + kRequestSlack, protocol::MAX_FRAME_SIZE);
}

// How the rest of a request that is answered unread goes.
enum class Unread : std::uint8_t {
  // Its receive half is stopped at once: what the peer still sends is dropped as it arrives.
  Stop,
  // Read and dropped after the answer, a small buffer at a time, so that a peer that writes its
  // whole request before it reads still gets the answer.
  Drain,
};

// Answers a request whose body is not kept.
asio::awaitable<void> answer_unread(endpoint::BiStream& stream, const CustodyResponse& response,
                                    std::chrono::milliseconds deadline, Unread rest) {
  if (rest == Unread::Stop) stream.recv.stop(0);
  auto bytes = protocol::encode_custody_response_frame(response);
  if (!bytes) co_return;
  auto written = co_await runtime::timeout(deadline, endpoint::write_frame_bytes(stream.send, *bytes));
  if (!written || !*written) {
    stream.send.reset(0);
    stream.recv.stop(0);
    co_return;
  }
  (void)co_await runtime::timeout(deadline, stream.send.finish());
  if (rest == Unread::Drain) {
    auto drained = co_await runtime::timeout(deadline, drain(stream.recv));
    if (!drained) stream.recv.stop(0);
  }
}

// A node that is not allowed is answered at once: none of what it sends is read or kept,
// however large the frame it announces.
asio::awaitable<void> refuse_stream(endpoint::BiStream stream, core::NodeId caller,
                                    std::chrono::milliseconds deadline) {
  // Built outside the co_await expression: GCC 12 destroys such temporaries twice.
  const CustodyResponse refusal = error_response(
      kNodeNotAllowed, "node " + caller.did() + " is not allowed to use this custody service");
  co_await answer_unread(stream, refusal, deadline, Unread::Stop);
}

// What reading a request came to: its frame, with the budget permits it holds until answered,
// or an answer given before its body was read.
struct Admitted {
  std::optional<protocol::TypedFrame> frame;
  std::optional<CustodyResponse> early;
  std::vector<runtime::SemaphorePermit> held;
};

std::optional<runtime::SemaphorePermit> try_take(runtime::Semaphore& budget, std::size_t bytes) {
  auto got = budget.try_acquire(bytes);
  if (!got || !*got) return std::nullopt;
  return std::move(**got);
}

// Reads the frame's header, then judges its announced length before a byte of the body is
// read: longer than any request for this policy, or more than the connection's or the
// service's byte budget has free right now, and it is answered unread. Waiting for room
// instead would stall: a waiting stream's unread bytes hold the connection's receive window
// that the streams holding the budget need.
asio::awaitable<std::expected<Admitted, protocol::ProtocolError>> read_admitted(
    endpoint::RecvStream& recv, const CustodyHandler::State& state,
    runtime::Semaphore& connection_bytes) {
  protocol::FrameDecoder decoder(protocol::FrameKind::Typed);
  std::array<std::uint8_t, protocol::FRAME_HEADER_BYTES> header{};
  if (auto read = co_await recv.read_exact(header); !read) {
    co_return std::unexpected(decoder.stream_failed(read.error()));
  }
  // The decoder judges the length (empty, beyond the frame limit) first.
  if (auto fed = decoder.feed(header); !fed) co_return std::unexpected(fed.error());
  const std::size_t announced = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                                (std::size_t{header[2]} << 8) | std::size_t{header[3]};
  Admitted admitted;
  const std::uint64_t largest = largest_request(state.policy.max_block_bytes);
  if (announced > largest) {
    admitted.early = error_response(codes::kBlockTooLarge,
                                    "request frame of " + std::to_string(announced) +
                                        " bytes exceeds limit " + std::to_string(largest));
    co_return admitted;
  }
  auto from_connection = try_take(connection_bytes, announced);
  auto from_service = from_connection ? try_take(*state.service_bytes, announced) : std::nullopt;
  if (!from_service) {
    admitted.early = error_response(
        kServiceBusy, "custody service busy: no room for a request of " +
                          std::to_string(announced) + " bytes now; try again");
    co_return admitted;
  }
  admitted.held.push_back(std::move(*from_connection));
  admitted.held.push_back(std::move(*from_service));
  for (;;) {
    auto buffer = decoder.next_buffer();
    if (!buffer.empty()) {
      auto read = co_await recv.read_exact(buffer);
      if (!read) co_return std::unexpected(decoder.stream_failed(read.error()));
    }
    auto done = decoder.filled();
    if (!done) co_return std::unexpected(done.error());
    if (*done) break;
  }
  admitted.frame.emplace(decoder.take_typed());
  co_return admitted;
}

asio::awaitable<void> serve_stream(std::shared_ptr<const CustodyHandler::State> state,
                                   endpoint::BiStream stream, core::NodeId caller,
                                   std::shared_ptr<runtime::Semaphore> connection_bytes,
                                   // Held until the stream is done: one of the connection's slots.
                                   [[maybe_unused]] runtime::SemaphorePermit permit) {
  const auto deadline = state->options.request_timeout;
  const auto executor = co_await asio::this_coro::executor;
  DeadlineGuard reading(executor, deadline, stream, Abandon::BothHalves);
  auto frame = co_await read_admitted(stream.recv, *state, *connection_bytes);
  if (reading.settle()) {
    // The handler has abandoned the stream already.
    log_stream_error(protocol::ProtocolError{"no request within " +
                                             std::to_string(deadline.count() / 1000) + " s"}
                         .to_string());
    co_return;
  }
  if (!frame) {
    log_stream_error(frame.error().to_string());
    co_return;
  }
  if (frame->early) {
    co_await answer_unread(stream, *frame->early, deadline, Unread::Drain);
    co_return;
  }
  Admitted& admitted = *frame;
  CustodyResponse response;
  if (admitted.frame->type != protocol::MessageType::CustodyRequest) {
    response = error_response(codes::kProtocolError,
                              "expected CustodyRequest, got " +
                                  std::string(protocol::message_type_name(admitted.frame->type)));
  } else {
    auto request = protocol::decode_custody_request(admitted.frame->payload);
    if (!request) {
      log_stream_error(
          protocol::ProtocolError{"failed to decode CustodyRequest: " + request.error().to_string()}
              .to_string());
      co_return;
    }
    admitted.frame->payload = {};
    response = co_await handle_with(state, std::move(*request), caller);
  }
  admitted.held.clear();
  auto bytes = protocol::encode_custody_response_frame(response);
  if (!bytes) {
    log_stream_error(bytes.error().to_string());
    co_return;
  }
  // The answer and its end in one turn of the endpoint: a put's whole exchange is a handful of
  // turns, and each saved is one fewer wait behind the endpoint's packet work.
  if (auto written = co_await stream.send.write_and_finish(std::move(*bytes)); !written) {
    log_stream_error(
        protocol::ProtocolError{"failed to write frame: " + written.error().text}.to_string());
    co_return;
  }
  // Our answer is finished: only the receive half may be stopped, since a reset of the send
  // half after its FIN would let the peer drop answer bytes not yet acknowledged.
  DeadlineGuard draining(executor, deadline, stream, Abandon::ReceiveHalf);
  co_await drain(stream.recv);
  (void)draining.settle();
}

// Accepts of one connection waiting at once. An accept is a hand-off to the endpoint's strand
// and back, which queues behind all of the strand's packet work: one accept at a time took
// streams far slower than a node opens them for small puts, so they queued unaccepted while
// the actor idled. With this many waiting, each stream is taken as it opens.
constexpr std::size_t kAcceptsAtOnce = 32;

// One of a connection's accepting loops: a slot first, then the next stream, served in a task
// of its own.
asio::awaitable<void> accept_streams(std::shared_ptr<const CustodyHandler::State> state,
                                     endpoint::Connection connection, core::NodeId caller,
                                     std::shared_ptr<runtime::Semaphore> slots,
                                     std::shared_ptr<runtime::Semaphore> connection_bytes) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto permit = co_await slots->acquire();
    if (!permit) co_return;
    auto stream = co_await connection.accept_bi();
    if (!stream) co_return;
    // The stream's task holds the handler's state, never the handler: it may outlive both
    // this call and the handler.
    auto serving = serve_stream(state, std::move(*stream), caller, connection_bytes,
                                std::move(*permit));
    runtime::spawn_detached(executor, std::move(serving));
  }
}

}  // namespace

CustodyHandler::CustodyHandler(zivurerav::CustodyPolicy policy, ZivureravHandle actor,
                               std::shared_ptr<NodeGate> gate, HandlerOptions options)
    : state_(std::make_shared<State>(
          State{std::move(policy), std::move(actor), std::move(gate), options,
                std::make_shared<runtime::Semaphore>(options.max_request_bytes)})) {}

asio::awaitable<void> CustodyHandler::accept(endpoint::Connection connection) {
  const core::NodeId caller = connection.remote_node_id();
  ZINQ_INFO(kHandlerTarget, "accepted connection", telemetry::field("remote", caller.did()),
            telemetry::field("protocol", protocol::CUSTODY_ALPN));
  bool allowed = false;
  if (state_->gate) {
    // Built outside the co_await expression: GCC 12 destroys such temporaries twice.
    auto ask = [gate = state_->gate, caller] { return gate->allows(caller); };
    auto verdict = co_await runtime::spawn_blocking(std::move(ask));
    allowed = verdict && *verdict;
  }
  // The handler lives as long as the router; the streams' tasks keep its state alive as well.
  auto state = state_;
  const auto executor = co_await asio::this_coro::executor;
  if (!allowed) {
    ZINQ_WARN(kHandlerTarget, "custody connection from a node that is not allowed",
              telemetry::field("remote", caller.did()));
    // One stream at a time, each refused before anything of it is read.
    for (;;) {
      auto stream = co_await connection.accept_bi();
      if (!stream) co_return;
      co_await refuse_stream(std::move(*stream), caller, state->options.request_timeout);
    }
  }
  auto slots = std::make_shared<runtime::Semaphore>(state->options.max_concurrent_streams);
  auto connection_bytes =
      std::make_shared<runtime::Semaphore>(state->options.max_connection_request_bytes);
  std::vector<runtime::JoinHandle<void>> accepting;
  accepting.reserve(kAcceptsAtOnce);
  for (std::size_t i = 0; i < kAcceptsAtOnce; ++i) {
    auto loop = accept_streams(state, connection, caller, slots, connection_bytes);
    accepting.push_back(runtime::spawn(executor, std::move(loop)));
  }
  for (auto& loop : accepting) {
    auto joined = co_await loop.join();
    // A loop that failed ends alone; its error would otherwise vanish with it.
    if (!joined) {
      ZINQ_ERROR(kHandlerTarget, "custody accept loop failed",
                 telemetry::field("remote", caller.did()),
                 telemetry::field("error", joined.error().to_string()));
    }
  }
}

asio::awaitable<CustodyResponse> CustodyHandler::handle_request(protocol::CustodyRequest request,
                                                                const core::NodeId& caller) const {
  core::NodeId who = caller;
  co_return co_await handle_with(state_, std::move(request), std::move(who));
}

namespace {

asio::awaitable<CustodyResponse> handle_with(std::shared_ptr<const CustodyHandler::State> state,
                                            protocol::CustodyRequest request,
                                            core::NodeId caller) {
  const auto& policy = state->policy;
  const auto& actor = state->actor;
  auto& operation = request.operation.value;
  if (auto* put = std::get_if<CustodyOperation::Put>(&operation)) {
    auto span = ZINQ_SPAN(LogLevel::Info, kHandlerTarget, "custody.put",
                          field("custody.operation", "put"),
                          field("custody.cid_hex", cid_prefix_hex(put->cid)),
                          field("custody.bytes", put->data.size()),
                          field("custody.workspace_id", put->workspace_id.urn()),
                          field("custody.wallet_did", put->wallet_did));
    auto entered = span.enter();
    if (auto refused = refuse_wallet(policy, put->wallet_did, caller)) co_return *refused;
    if (put->data.size() > policy.max_block_bytes) {
      co_return error_response(codes::kBlockTooLarge,
                               "block size " + std::to_string(put->data.size()) +
                                   " exceeds limit " + std::to_string(policy.max_block_bytes));
    }
    auto done = co_await actor.put(put->cid, std::move(put->data), put->workspace_id.urn(),
                                   caller.did());
    if (!done) co_return failed(codes::kPutFailed, done);
    co_return CustodyResponse{CustodyResponse::PutOk{}};
  }
  if (auto* get = std::get_if<CustodyOperation::Get>(&operation)) {
    auto span = ZINQ_SPAN(LogLevel::Info, kHandlerTarget, "custody.get", field("custody.operation", "get"),
                          field("custody.cid_hex", cid_prefix_hex(get->cid)),
                          field("custody.workspace_id", get->workspace_id.urn()));
    auto entered = span.enter();
    auto data = co_await actor.get(get->cid, get->workspace_id.urn());
    if (!data) {
      if (const auto* missing = data.error().get_if<zivurerav::ZivureravError::BlockNotFound>()) {
        co_return error_response(codes::kBlockNotFound, missing->detail);
      }
      co_return failed(codes::kGetFailed, data);
    }
    co_return CustodyResponse{CustodyResponse::GetOk{std::move(*data)}};
  }
  if (auto* has = std::get_if<CustodyOperation::Has>(&operation)) {
    auto span = ZINQ_SPAN(LogLevel::Info, kHandlerTarget, "custody.has", field("custody.operation", "has"),
                          field("custody.cid_hex", cid_prefix_hex(has->cid)),
                          field("custody.workspace_id", has->workspace_id.urn()));
    auto entered = span.enter();
    const bool exists = co_await actor.has(has->cid, has->workspace_id.urn());
    co_return CustodyResponse{CustodyResponse::HasOk{exists}};
  }
  if (auto* drop = std::get_if<CustodyOperation::DropWorkspace>(&operation)) {
    auto span = ZINQ_SPAN(LogLevel::Info, kHandlerTarget, "custody.drop_workspace",
                          field("custody.operation", "drop_workspace"),
                          field("custody.workspace_id", drop->workspace_id.urn()));
    auto entered = span.enter();
    auto count = co_await actor.drop_workspace(drop->workspace_id.urn());
    if (!count) co_return failed(codes::kDropFailed, count);
    co_return CustodyResponse{CustodyResponse::DropWorkspaceOk{*count}};
  }
  if (auto* pin = std::get_if<CustodyOperation::Pin>(&operation)) {
    auto span = ZINQ_SPAN(LogLevel::Info, kHandlerTarget, "custody.pin", field("custody.operation", "pin"),
                          field("custody.cid_hex", cid_prefix_hex(pin->cid)),
                          field("custody.wallet_did", pin->wallet_did),
                          field("custody.pin_duration_secs", pin->duration_secs));
    auto entered = span.enter();
    if (auto refused = refuse_wallet(policy, pin->wallet_did, caller)) co_return *refused;
    auto expiry = co_await actor.pin(pin->cid, caller.did(), pin->duration_secs);
    if (!expiry) co_return failed(codes::kPinFailed, expiry);
    co_return CustodyResponse{CustodyResponse::PinOk{std::move(*expiry)}};
  }
  if (auto* unpin = std::get_if<CustodyOperation::Unpin>(&operation)) {
    auto span = ZINQ_SPAN(LogLevel::Info, kHandlerTarget, "custody.unpin",
                          field("custody.operation", "unpin"),
                          field("custody.cid_hex", cid_prefix_hex(unpin->cid)));
    auto entered = span.enter();
    auto done = co_await actor.unpin(unpin->cid);
    if (!done) co_return failed(codes::kUnpinFailed, done);
    co_return CustodyResponse{CustodyResponse::UnpinOk{}};
  }
  if (auto* usage = std::get_if<CustodyOperation::Usage>(&operation)) {
    auto span = ZINQ_SPAN(LogLevel::Info, kHandlerTarget, "custody.usage",
                          field("custody.operation", "usage"),
                          field("custody.wallet_did", usage->wallet_did));
    auto entered = span.enter();
    if (auto refused = refuse_wallet(policy, usage->wallet_did, caller)) co_return *refused;
    auto record = co_await actor.usage(caller.did());
    if (!record) co_return failed(codes::kUsageFailed, record);
    co_return CustodyResponse{CustodyResponse::UsageReport{
        record->block_count, record->total_bytes, record->self_custody_blocks,
        record->remote_custody_blocks}};
  }
  auto span = ZINQ_SPAN(LogLevel::Info, kHandlerTarget, "custody.offer",
                        field("custody.operation", "offer"));
  auto entered = span.enter();
  auto offer = co_await actor.offer();
  if (!offer) co_return failed(codes::kOfferFailed, offer);
  co_return CustodyResponse{CustodyResponse::OfferResponse{
      offer->available_bytes, offer->price_per_gib_month, offer->max_pin_duration_secs}};
}

}  // namespace

}  // namespace zinq::zivurerav_service
