#include "zinq/custodian_client/roundtrip.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "zinq/endpoint/frame_io.hpp"
#include "zinq/protocol/message_type.hpp"
#include "zinq/runtime/time.hpp"

namespace zinq::custodian_client {

namespace {

std::unexpected<core::NetworkError> protocol_failure(std::string message) {
  return std::unexpected(core::NetworkError(core::NetworkError::Protocol{std::move(message)}));
}

// The deadline of one round trip: a plain timer beside the exchange, not a race with each of
// its steps. Only the wait for a stream races it (there is no stream yet to abandon). Once it
// fires it abandons the stream, both halves, so that whichever step of the exchange is
// waiting fails and the custodian stops working on it; a stream opened after that is
// abandoned at once. Shared by the exchange and the timer's handler, which may run
// on another thread: `mutex` guards `stream`'s setting and `fired`.
struct Deadline {
  explicit Deadline(const asio::any_io_executor& executor) : timer(executor) {}

  void abandon() {
    stream->send.reset(0);
    stream->recv.stop(0);
  }

  std::mutex mutex;
  asio::steady_timer timer;
  std::optional<endpoint::BiStream> stream;
  bool fired = false;
  bool settled = false;
};

// A sleep whose cancellation is no failure: the loser of the race below ends quietly instead of
// by an exception, which every put would otherwise pay for (its unwinding is far dearer than
// the open it guards).
asio::awaitable<void> quiet_sleep_until(runtime::Clock::time_point until) {
  asio::steady_timer timer(co_await asio::this_coro::executor, until);
  std::error_code cancelled;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
}

// The open, for the race below. A stream that the endpoint opened while the race was already
// lost is abandoned here, both halves, before the race drops it: its request and end were
// queued with the opening, and a dropped finished stream would still deliver them, so the
// custodian would carry out a request its caller was told had timed out.
asio::awaitable<std::expected<endpoint::BiStream, endpoint::ConnectionError>> open_for_race(
    asio::awaitable<std::expected<endpoint::BiStream, endpoint::ConnectionError>> opening) {
  auto opened = co_await std::move(opening);
  const auto state = co_await asio::this_coro::cancellation_state;
  if (opened && state.cancelled() != asio::cancellation_type::none) {
    opened->send.reset(0);
    opened->recv.stop(0);
  }
  co_return opened;
}

// The exchange's steps; `deadline` outlives this coroutine.
asio::awaitable<RoundTripResult> exchange(endpoint::Connection& connection, Deadline& deadline,
                                          RequestFrameBuilder& build) {
  auto frame = build();
  if (!frame) co_return protocol_failure(std::move(frame.error().message));
  // A request that fits the stream's send buffer goes out with the stream's opening, its end
  // included: one turn of the endpoint instead of three. A larger one is written as it goes.
  const bool whole = frame->size() <= connection.stream_send_buffer();
  // Opening waits while the custodian's stream limit is reached, before there is a stream for
  // the timer to abandon: this one wait is bounded by the rest of the deadline itself.
  // Named first: g++ 12 destroys twice an awaitable made inside an awaited call's arguments.
  using namespace asio::experimental::awaitable_operators;
  auto opening =
      open_for_race(whole ? connection.open_bi_with(std::move(*frame)) : connection.open_bi());
  auto sleeping = quiet_sleep_until(deadline.timer.expiry());
  auto bounded = co_await (std::move(opening) || std::move(sleeping));
  if (bounded.index() == 1) {
    std::lock_guard lock(deadline.mutex);
    deadline.fired = true;
    co_return protocol_failure("the deadline passed");
  }
  auto& opened = std::get<0>(bounded);
  if (!opened) {
    co_return protocol_failure("failed to open bidi stream to custodian: " +
                               opened.error().to_string());
  }
  {
    std::lock_guard lock(deadline.mutex);
    deadline.stream.emplace(std::move(*opened));
    if (deadline.fired) {
      deadline.abandon();
      co_return protocol_failure("the deadline passed");
    }
  }
  std::optional<endpoint::BiStream>& stream = deadline.stream;
  // A custodian that has read the whole request may stop our sending half before our FIN is
  // out (it wants no more bytes); its answer then still counts. Only without an answer is the
  // failed finish the error.
  std::optional<std::string> finish_failure;
  if (!whole) {
    if (auto w = co_await endpoint::write_frame_bytes(stream->send, *frame); !w) {
      co_return protocol_failure(std::move(w.error().message));
    }
    if (auto f = co_await stream->send.finish(); !f) {
      finish_failure = "failed to finish send stream: " + f.error().text;
    }
  }
  auto answer = co_await endpoint::read_frame(stream->recv);
  if (!answer) {
    if (finish_failure) co_return protocol_failure(std::move(*finish_failure));
    co_return protocol_failure(std::move(answer.error().message));
  }
  if (answer->type != protocol::MessageType::CustodyResponse) {
    co_return protocol_failure("expected CustodyResponse, got " +
                               std::string(protocol::message_type_name(answer->type)));
  }
  auto response = protocol::decode_custody_response(answer->payload);
  if (!response) {
    co_return protocol_failure("failed to decode CustodyResponse: " + response.error().to_string());
  }
  if (const auto* error = std::get_if<protocol::CustodyResponse::Error>(&response->value)) {
    co_return protocol_failure("zivurerav error [" + error->code + "]: " + error->message);
  }
  co_return std::move(*response);
}

}  // namespace

std::string timed_out_text(std::chrono::milliseconds timeout) {
  const auto ms = timeout.count();
  std::string seconds = std::to_string(ms / 1000);
  if (auto frac = ms % 1000; frac != 0) {
    std::string digits = std::to_string(1000 + frac).substr(1);
    while (digits.back() == '0') digits.pop_back();
    seconds += "." + digits;
  }
  return "custody request timed out after " + seconds + " s";
}

asio::awaitable<RoundTripResult> custody_frame_roundtrip(endpoint::Connection connection,
                                                         RequestFrameBuilder build,
                                                         RoundTripOptions options) {
  auto deadline = std::make_shared<Deadline>(co_await asio::this_coro::executor);
  deadline->timer.expires_after(options.timeout);
  deadline->timer.async_wait([deadline](const std::error_code& error) {
    if (error) return;  // cancelled: the exchange ended first
    std::lock_guard lock(deadline->mutex);
    if (deadline->settled) return;
    deadline->fired = true;
    if (deadline->stream) deadline->abandon();
  });
  auto outcome = co_await exchange(connection, *deadline, build);
  bool fired = false;
  {
    std::lock_guard lock(deadline->mutex);
    deadline->settled = true;
    fired = deadline->fired;
    deadline->timer.cancel();
  }
  // Whatever the abandoned stream made the exchange fail with, the deadline is the cause.
  if (fired && !outcome) co_return protocol_failure(timed_out_text(options.timeout));
  co_return outcome;
}

asio::awaitable<RoundTripResult> custody_request_roundtrip(endpoint::Connection connection,
                                                           protocol::CustodyRequest request,
                                                           RoundTripOptions options) {
  RequestFrameBuilder build = [&request] { return protocol::encode_custody_request_frame(request); };
  co_return co_await custody_frame_roundtrip(std::move(connection), std::move(build), options);
}

}  // namespace zinq::custodian_client
