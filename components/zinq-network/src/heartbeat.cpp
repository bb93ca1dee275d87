#include "zinq/network/heartbeat.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include "executors.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/task/forward.hpp"
#include "zinq/telemetry/log.hpp"

namespace zinq::network {

namespace {

// The running heartbeat: one member coroutine whose loop keeps everything in its own frame.
// (Split into a loop of step coroutines, g++ 12 gave the loop a corrupt frame.)
struct HeartbeatTask {
  std::shared_ptr<runtime::Notify> stop;
  std::shared_ptr<task::SharedSendStream> send;
  std::unique_ptr<TickSchedule> schedule;
  std::optional<runtime::CancellationToken> on_lost;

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
      if (!written) {
        const std::string error = written.error().to_string();
        ZINQ_WARN(HEARTBEAT_TARGET,
                  "heartbeat write failed \u2014 connection lost, stopping heartbeat",
                  field("error", error));
        if (on_lost) on_lost->cancel();
        co_return;
      }
    }
  }
};

// The watch on a request stream: reads what the client still sends (nothing is expected after
// the request) until the stop, the client's finish, or a failure, which cancels the token.
struct ClientWatchTask {
  std::shared_ptr<runtime::Notify> stop;
  endpoint::RecvStream recv;
  runtime::CancellationToken token;

  asio::awaitable<void> run() {
    using namespace asio::experimental::awaitable_operators;
    std::array<std::uint8_t, 256> buffer{};
    for (;;) {
      if (stop->has_permit()) co_return;
      auto stopped = stop->notified();
      auto reading = recv.read_some(buffer);
      auto racing = std::move(stopped) || std::move(reading);
      auto woken = co_await std::move(racing);
      if (woken.index() == 0) co_return;
      const auto& read = std::get<1>(woken);
      if (read && *read == 0) co_return;  // the client finished its direction: all is said
      if (!read) {
        if (stop->has_permit()) co_return;
        const std::string error = read.error().text;
        ZINQ_INFO(HEARTBEAT_TARGET, "client gone \u2014 cancelling its statement",
                  field("error", error));
        token.cancel();
        co_return;
      }
    }
  }
};

}  // namespace

ClientWatch ClientWatch::start(const asio::any_io_executor& executor, endpoint::RecvStream recv,
                               runtime::CancellationToken token) {
  auto stop = std::make_shared<runtime::Notify>();
  auto watch = std::make_shared<ClientWatchTask>(
      ClientWatchTask{stop, std::move(recv), std::move(token)});
  auto body = [](std::shared_ptr<ClientWatchTask> t) -> asio::awaitable<void> {
    co_await t->run();
  }(std::move(watch));
  auto task = runtime::spawn(detail::shared_executor(executor), std::move(body));
  return ClientWatch(std::move(stop), std::move(task));
}

ClientWatch::~ClientWatch() {
  if (stop_) stop_->notify_one();
}

asio::awaitable<void> ClientWatch::stop() {
  stop_->notify_one();
  auto ended = co_await task_.join();
  (void)ended;
}

asio::awaitable<void> heartbeat_loop(std::shared_ptr<runtime::Notify> stop,
                                     std::shared_ptr<task::SharedSendStream> send,
                                     std::unique_ptr<TickSchedule> schedule,
                                     std::optional<runtime::CancellationToken> on_lost) {
  auto task = std::make_shared<HeartbeatTask>(HeartbeatTask{
      std::move(stop), std::move(send), std::move(schedule), std::move(on_lost)});
  return [](std::shared_ptr<HeartbeatTask> t) -> asio::awaitable<void> { co_await t->run(); }(
      std::move(task));
}

StreamHeartbeat StreamHeartbeat::start(const asio::any_io_executor& executor,
                                       std::shared_ptr<task::SharedSendStream> send,
                                       const ScheduleFactory& schedules,
                                       std::optional<runtime::CancellationToken> on_lost) {
  auto stop = std::make_shared<runtime::Notify>();
  auto task = runtime::spawn(detail::shared_executor(executor),
                             heartbeat_loop(stop, std::move(send), schedules(HEARTBEAT_PERIOD),
                                            std::move(on_lost)));
  return StreamHeartbeat(std::move(stop), std::move(task));
}

StreamHeartbeat::~StreamHeartbeat() {
  if (stop_) stop_->notify_one();
}

asio::awaitable<void> StreamHeartbeat::stop() {
  stop_->notify_one();
  // The task's own outcome (even its failure) is of no interest to the statement.
  auto ended = co_await task_.join();
  (void)ended;
}

}  // namespace zinq::network
