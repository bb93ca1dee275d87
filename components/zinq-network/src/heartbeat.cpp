#include "zinq/network/heartbeat.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include "executors.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/task/forward.hpp"
#include "zinq/telemetry/log.hpp"

namespace zinq::network {

namespace {

// One tick and its frame; false once the loop should end. (One call per pass: g++ 12
// mishandles locals of a loop body that spans a co_await.)
asio::awaitable<bool> heartbeat_step(runtime::Notify& stop, task::SharedSendStream& send,
                                     TickSchedule& schedule) {
  using namespace asio::experimental::awaitable_operators;
  if (stop.has_permit()) co_return false;  // the stop is looked at first
  auto woken = co_await (stop.notified() || schedule.tick());
  if (woken.index() == 0) co_return false;
  auto guard = co_await send.lock.lock();
  if (stop.has_permit()) co_return false;  // no write starts after the stop
  auto written = co_await endpoint::write_frame_bytes(send.stream, HEARTBEAT_FRAME);
  if (written) co_return true;
  const std::string error = written.error().to_string();
  ZINQ_WARN(HEARTBEAT_TARGET, "heartbeat write failed \u2014 connection lost, stopping heartbeat",
            field("error", error));
  co_return false;
}

}  // namespace

asio::awaitable<void> heartbeat_loop(std::shared_ptr<runtime::Notify> stop,
                                     std::shared_ptr<task::SharedSendStream> send,
                                     std::unique_ptr<TickSchedule> schedule) {
  co_await schedule->tick();  // due at once: the first heartbeat waits a whole period
  while (co_await heartbeat_step(*stop, *send, *schedule)) {
  }
}

StreamHeartbeat StreamHeartbeat::start(const asio::any_io_executor& executor,
                                       std::shared_ptr<task::SharedSendStream> send,
                                       const ScheduleFactory& schedules) {
  auto stop = std::make_shared<runtime::Notify>();
  auto task = runtime::spawn(detail::shared_executor(executor),
                             heartbeat_loop(stop, std::move(send), schedules(HEARTBEAT_PERIOD)));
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
