#pragma once
// The statement heartbeat: while a statement runs, a task beside it writes a Heartbeat frame
// (00 00 00 02 3C F6: type 60, payload CBOR null) on the request's send stream every 2 seconds,
// so a long statement never leaves its stream silent. The first frame goes out 2 seconds after
// the start; ticks missed while a write was held up by flow control follow back to back.
//
// Every writer of the stream holds its lock for exactly one whole frame, so a heartbeat never
// interleaves with another frame. When the statement completes (with a value, an error or an
// exception) the wrapper gives the stop signal and waits for the heartbeat task to end before
// it returns: a heartbeat write already under way finishes first, none starts after the stop,
// and the stop wins over a tick that is due at the same moment. A failed write (the peer reset
// the stream, the connection is gone) logs one WARN "heartbeat write failed — connection lost,
// stopping heartbeat" and ends the heartbeat. When the heartbeat was given the statement's
// cancellation token, the failed write also cancels it: nobody is left to read the answer, so a
// query stops instead of computing on for a client that is gone. Without a token the statement
// runs on and its outcome is returned as usual.
//
// A ClientWatch beside a query reads the request stream's receive half after the request: a
// reset by the client or a lost connection cancels the query's token; the client finishing its
// direction, or the watch's stop, ends the watch without a cancel.
//
// The heartbeat task runs on the runtime's shared executor, not on the statement's strand, so a
// statement busy on its thread does not hold it back. The schedule is injectable for tests.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "zinq/endpoint/stream.hpp"
#include "zinq/network/schedule.hpp"
#include "zinq/runtime/cancellation.hpp"
#include "zinq/runtime/notify.hpp"
#include "zinq/runtime/spawn.hpp"

namespace zinq::task {
struct SharedSendStream;
}

namespace zinq::network {

inline constexpr std::chrono::seconds HEARTBEAT_PERIOD{2};
inline constexpr std::string_view HEARTBEAT_TARGET = "zinq_network::heartbeat";
inline constexpr std::array<std::uint8_t, 6> HEARTBEAT_FRAME = {0x00, 0x00, 0x00, 0x02, 0x3C, 0xF6};

// The heartbeat task: ticks of `schedule` (its first, due at once, consumed) until `stop` is
// given or a write fails; a failed write cancels `on_lost` when there is one.
[[nodiscard]] asio::awaitable<void> heartbeat_loop(
    std::shared_ptr<runtime::Notify> stop, std::shared_ptr<task::SharedSendStream> send,
    std::unique_ptr<TickSchedule> schedule,
    std::optional<runtime::CancellationToken> on_lost = std::nullopt);

// One running heartbeat. `stop()` gives the stop signal and waits for the task; destroying
// it without that (its statement was abandoned) only gives the signal.
class StreamHeartbeat {
 public:
  [[nodiscard]] static StreamHeartbeat start(
      const asio::any_io_executor& executor, std::shared_ptr<task::SharedSendStream> send,
      const ScheduleFactory& schedules,
      std::optional<runtime::CancellationToken> on_lost = std::nullopt);
  StreamHeartbeat(StreamHeartbeat&&) noexcept = default;
  StreamHeartbeat& operator=(StreamHeartbeat&&) noexcept = default;
  ~StreamHeartbeat();

  [[nodiscard]] asio::awaitable<void> stop();

 private:
  StreamHeartbeat(std::shared_ptr<runtime::Notify> stop, runtime::JoinHandle<void> task)
      : stop_(std::move(stop)), task_(std::move(task)) {}
  std::shared_ptr<runtime::Notify> stop_;
  runtime::JoinHandle<void> task_;
};

// The watch on a query's request stream. `stop()` gives the stop signal and waits for the
// task; destroying it without that only gives the signal.
class ClientWatch {
 public:
  [[nodiscard]] static ClientWatch start(const asio::any_io_executor& executor,
                                         endpoint::RecvStream recv,
                                         runtime::CancellationToken token);
  ClientWatch(ClientWatch&&) noexcept = default;
  ClientWatch& operator=(ClientWatch&&) noexcept = default;
  ~ClientWatch();

  [[nodiscard]] asio::awaitable<void> stop();

 private:
  ClientWatch(std::shared_ptr<runtime::Notify> stop, runtime::JoinHandle<void> task)
      : stop_(std::move(stop)), task_(std::move(task)) {}
  std::shared_ptr<runtime::Notify> stop_;
  runtime::JoinHandle<void> task_;
};

// Runs `statement` with a heartbeat beside it and yields exactly what it yields (an exception
// passes through after the heartbeat stopped). A failed heartbeat write cancels `on_lost`.
template <class T>
[[nodiscard]] asio::awaitable<T> with_stream_heartbeat(
    asio::awaitable<T> statement, std::shared_ptr<task::SharedSendStream> send,
    ScheduleFactory schedules = steady_schedules(),
    std::optional<runtime::CancellationToken> on_lost = std::nullopt) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  StreamHeartbeat heartbeat =
      StreamHeartbeat::start(executor, std::move(send), schedules, std::move(on_lost));
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    try {
      co_await std::move(statement);
    } catch (...) {
      failure = std::current_exception();
    }
    co_await heartbeat.stop();
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> out;
    try {
      out.emplace(co_await std::move(statement));
    } catch (...) {
      failure = std::current_exception();
    }
    co_await heartbeat.stop();
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*out);
  }
}

namespace detail {
template <class A>
struct awaitable_value;
template <class T, class E>
struct awaitable_value<asio::awaitable<T, E>> {
  using type = T;
};
}  // namespace detail

// The Cypher and GQL form: the heartbeat around a property-graph pipeline, given as a callable
// that makes the pipeline's computation (translation, statistics, optimisation, execution and
// column naming, yielding the column names with the result or the failure's display text).
// The callable stays alive until the pipeline ends.
template <class Pipeline,
          class R = typename detail::awaitable_value<std::invoke_result_t<Pipeline&>>::type>
[[nodiscard]] asio::awaitable<R> with_stream_heartbeat_lpg(
    Pipeline pipeline, std::shared_ptr<task::SharedSendStream> send,
    ScheduleFactory schedules = steady_schedules(),
    std::optional<runtime::CancellationToken> on_lost = std::nullopt) {
  // A named computation: g++ 12 destroys a non-trivial temporary of a co_await twice.
  asio::awaitable<R> run = pipeline();
  asio::awaitable<R> beating = with_stream_heartbeat(std::move(run), std::move(send),
                                                     std::move(schedules), std::move(on_lost));
  if constexpr (std::is_void_v<R>) {
    co_await std::move(beating);
  } else {
    co_return co_await std::move(beating);
  }
}

}  // namespace zinq::network
