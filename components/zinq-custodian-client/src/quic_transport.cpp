#include "zinq/custodian_client/quic_transport.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <variant>

#include "zinq/protocol/wire_schema.hpp"
#include "zinq/runtime/mutex.hpp"
#include "zinq/runtime/semaphore.hpp"
#include "zinq/telemetry/log.hpp"

namespace zinq::custodian_client {

namespace {

constexpr std::string_view kTarget = "zinq_zivurerav_client::transport";

std::unexpected<core::NetworkError> unexpected_answer(std::string_view operation,
                                                      const protocol::CustodyResponse& answer) {
  return std::unexpected(core::NetworkError(core::NetworkError::Protocol{
      "unexpected custody response for " + std::string(operation) + ": " +
      protocol::diagnostic_text(answer)}));
}

}  // namespace

struct QuicCustodyTransport::Slot {
  runtime::AsyncMutex mutex;  // held while a dial is in progress
  // Guarded by `mutex` and `fast` for a change, by either for a read: a request that finds an
  // open connection takes it without waiting behind the other requests for the dial's mutex.
  std::mutex fast;
  std::optional<endpoint::Connection> connection;
  // Dials ended so far, and how the last one failed (none once one succeeds); same guards.
  std::uint64_t dials = 0;
  std::optional<core::NetworkError> dial_failure;
  // Bytes of request frames sent and not yet answered.
  runtime::Semaphore request_bytes{MAX_REQUEST_BYTES_IN_FLIGHT};

  std::optional<endpoint::Connection> open_connection() {
    std::lock_guard lock(fast);
    if (connection && !connection->close_reason()) return connection;
    return std::nullopt;
  }
};

QuicCustodyTransport::QuicCustodyTransport(endpoint::Endpoint endpoint,
                                           endpoint::EndpointAddr zivurerav,
                                           QuicCustodyTransportOptions options)
    : endpoint_(std::move(endpoint)),
      zivurerav_(std::move(zivurerav)),
      options_(options),
      slot_(std::make_unique<Slot>()) {}

QuicCustodyTransport::~QuicCustodyTransport() = default;

asio::awaitable<TransportResult<endpoint::Connection>> QuicCustodyTransport::connect() {
  if (auto open = slot_->open_connection()) co_return std::move(*open);
  std::uint64_t dials_before = 0;
  {
    std::lock_guard lock(slot_->fast);
    dials_before = slot_->dials;
  }
  auto guard = co_await slot_->mutex.lock();
  if (auto open = slot_->open_connection()) co_return std::move(*open);
  {
    std::lock_guard lock(slot_->fast);
    // A dial that ended while this request waited for it failed (else the connection would be
    // open): its failure is this request's too. Dialling again, one waiter after another, could
    // hold a burst of puts for a dial timeout each once the custodian has gone.
    if (slot_->dials != dials_before && slot_->dial_failure) {
      co_return std::unexpected(*slot_->dial_failure);
    }
    if (slot_->connection) ZINQ_DEBUG(kTarget, "zivurerav QUIC connection closed, reconnecting");
  }
  auto dialled = co_await endpoint_.connect(zivurerav_, std::string(protocol::CUSTODY_ALPN));
  std::lock_guard lock(slot_->fast);
  ++slot_->dials;
  if (!dialled) {
    slot_->dial_failure = core::NetworkError(core::NetworkError::PeerConnection{
        "failed to connect to custodian: " + dialled.error().to_string()});
    co_return std::unexpected(*slot_->dial_failure);
  }
  slot_->dial_failure.reset();
  slot_->connection = *dialled;
  co_return std::move(*dialled);
}

asio::awaitable<RoundTripResult> QuicCustodyTransport::request(
    protocol::CustodyOperation operation) {
  // A connection can be dead without knowing it yet: a custodian killed and started again on
  // its port drops the old connection's packets, and this side learns of it only at the idle
  // timeout, failing whatever is in flight then. Block traffic can be sent again safely (a
  // block is named by its content; gets and has only read), so such a request goes once more
  // on a new connection when the one it went on ended under it.
  const auto& kind = operation.value;
  const bool resendable = std::holds_alternative<protocol::CustodyOperation::Put>(kind) ||
                          std::holds_alternative<protocol::CustodyOperation::Get>(kind) ||
                          std::holds_alternative<protocol::CustodyOperation::Has>(kind);
  // Named, not temporaries inside the co_await: g++ 12 destroys such temporaries twice.
  protocol::CustodyRequest request{std::move(operation)};
  auto frame = protocol::encode_custody_request_frame(request);
  if (!frame) {
    co_return std::unexpected(
        core::NetworkError(core::NetworkError::Protocol{std::move(frame.error().message)}));
  }
  request = {};
  // The custodian refuses a request that finds its budget of request bytes for this
  // connection full ("SERVICE_BUSY"); keeping our own requests within it means a burst of
  // puts waits here instead of failing there.
  const std::size_t weight = std::min(frame->size(), MAX_REQUEST_BYTES_IN_FLIGHT);
  auto permit = co_await slot_->request_bytes.acquire(weight);
  if (!permit) {
    co_return std::unexpected(
        core::NetworkError(core::NetworkError::Protocol{permit.error().to_string()}));
  }
  const RoundTripOptions options{options_.request_timeout};
  for (bool again = resendable;; again = false) {
    auto connecting = connect();
    auto connection = co_await std::move(connecting);
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    // The round trip calls its builder once, before it returns; `frame` outlives that call,
    // and is kept whole while the request may go again.
    RequestFrameBuilder build =
        [&frame, again]() -> std::expected<std::vector<std::uint8_t>, protocol::ProtocolError> {
      if (again) return *frame;
      return std::move(*frame);
    };
    auto exchanging = custody_frame_roundtrip(*connection, std::move(build), options);
    auto answer = co_await std::move(exchanging);
    if (answer || !again || !connection->close_reason()) co_return answer;
    ZINQ_DEBUG(kTarget, "zivurerav connection ended under a request, sending it again",
               telemetry::field("error", answer.error().to_string()));
  }
}

asio::awaitable<TransportResult<void>> QuicCustodyTransport::put(CidBytes cid,
                                                                 std::vector<std::uint8_t> data,
                                                                 core::WorkspaceId workspace_id,
                                                                 std::string wallet_did) {
  protocol::CustodyOperation operation{protocol::CustodyOperation::Put{
      cid, std::move(data), std::move(workspace_id), std::move(wallet_did)}};
  auto answer = co_await request(std::move(operation));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!std::holds_alternative<protocol::CustodyResponse::PutOk>(answer->value)) {
    co_return unexpected_answer("Put", *answer);
  }
  co_return TransportResult<void>{};
}

asio::awaitable<TransportResult<std::optional<std::vector<std::uint8_t>>>>
QuicCustodyTransport::get(CidBytes cid, core::WorkspaceId workspace_id) {
  protocol::CustodyOperation operation{protocol::CustodyOperation::Get{cid, std::move(workspace_id)}};
  auto answer = co_await request(std::move(operation));
  if (!answer) {
    // The custodian says "not held" with an Error answer whose code is BLOCK_NOT_FOUND.
    if (answer.error().to_string().find(protocol::custody_error_code::kBlockNotFound) !=
        std::string::npos) {
      co_return std::nullopt;
    }
    co_return std::unexpected(std::move(answer.error()));
  }
  auto* ok = std::get_if<protocol::CustodyResponse::GetOk>(&answer->value);
  if (ok == nullptr) co_return unexpected_answer("Get", *answer);
  if (ok->data.empty()) co_return std::nullopt;
  co_return std::move(ok->data);
}

asio::awaitable<TransportResult<bool>> QuicCustodyTransport::has(CidBytes cid,
                                                                 core::WorkspaceId workspace_id) {
  protocol::CustodyOperation operation{protocol::CustodyOperation::Has{cid, std::move(workspace_id)}};
  auto answer = co_await request(std::move(operation));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const auto* ok = std::get_if<protocol::CustodyResponse::HasOk>(&answer->value);
  if (ok == nullptr) co_return unexpected_answer("Has", *answer);
  co_return ok->exists;
}

asio::awaitable<TransportResult<void>> QuicCustodyTransport::flush() {
  co_return TransportResult<void>{};
}

asio::awaitable<TransportResult<std::uint64_t>> QuicCustodyTransport::drop_workspace(
    core::WorkspaceId workspace_id) {
  protocol::CustodyOperation operation{
      protocol::CustodyOperation::DropWorkspace{std::move(workspace_id)}};
  auto answer = co_await request(std::move(operation));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const auto* ok = std::get_if<protocol::CustodyResponse::DropWorkspaceOk>(&answer->value);
  if (ok == nullptr) co_return unexpected_answer("DropWorkspace", *answer);
  co_return ok->deleted_count;
}

}  // namespace zinq::custodian_client
