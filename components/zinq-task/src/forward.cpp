#include "zinq/task/forward.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <variant>

#include "zinq/endpoint/frame_io.hpp"

namespace zinq::task {

namespace {

using protocol::TaskEvent;
using protocol::TaskEventKind;

ProgressUnit unit_from_text(const std::string& unit) {
  if (unit == "quads") return ProgressUnit::Quads;
  if (unit == "bytes") return ProgressUnit::Bytes;
  if (unit == "rows") return ProgressUnit::Rows;
  return ProgressUnit::Items;
}

asio::awaitable<void> write_event(SharedSendStream& send, const TaskEvent& event) {
  auto guard = send.lock.try_lock();
  if (!guard) guard.emplace(co_await send.lock.lock());
  (void)co_await endpoint::write_frame(send.stream, protocol::MessageType::TaskEvent, event);
}

// What one pass of the loop got: the done signal, or the receiver's next outcome.
using Next = std::variant<std::monostate, runtime::BroadcastReceiver<ActivityRecord>::Result>;

asio::awaitable<Next> next_event(runtime::BroadcastReceiver<ActivityRecord>& events,
                                 runtime::Notify& done) {
  using namespace asio::experimental::awaitable_operators;
  // The signal is looked at before the receiver, so a raised signal wins over queued events.
  if (done.has_permit()) co_return std::monostate{};
  if (auto ready = events.try_recv()) co_return std::move(*ready);
  auto first = co_await (done.notified() || events.recv());
  if (first.index() == 0) co_return std::monostate{};
  co_return std::move(std::get<1>(first));
}

}  // namespace

std::optional<TaskEvent> task_event_from_journal_event(const ActivityRecord& record) {
  TaskEvent out;
  out.task_id = record.task_id;
  out.timestamp = record.timestamp;
  out.visibility = TaskVisibility::User;
  const auto& ev = record.event.value;
  if (std::holds_alternative<ActivityEvent::Created>(ev)) return std::nullopt;
  if (const auto* phase = std::get_if<ActivityEvent::PhaseChange>(&ev)) {
    out.event_kind = TaskEventKind::PhaseChange;
    out.phase = phase->phase;
  } else if (const auto* progress = std::get_if<ActivityEvent::Progress>(&ev)) {
    out.event_kind = TaskEventKind::Progress;
    out.progress = TaskProgress{progress->processed, progress->total, unit_from_text(progress->unit)};
  } else if (const auto* change = std::get_if<ActivityEvent::StateChange>(&ev)) {
    out.event_kind = TaskEventKind::StateChange;
    out.new_status = change->new_status;
    out.error = change->error;
  }
  return out;
}

namespace {

// Waits for the next event and writes its frame; false once the forwarder should stop.
asio::awaitable<bool> forward_one(const std::string& id_text,
                                  runtime::BroadcastReceiver<ActivityRecord>& events,
                                  runtime::Notify& done, SharedSendStream& send) {
  Next next = co_await next_event(events, done);
  if (next.index() == 0) co_return false;
  auto& outcome = std::get<1>(next);
  if (!outcome) {
    // Lagged: the dropped events are gone; closed: nothing more will come.
    co_return outcome.error().kind != runtime::BroadcastRecvError::Kind::Closed;
  }
  if (outcome->task_id != id_text) co_return true;
  std::optional<protocol::TaskEvent> message = task_event_from_journal_event(*outcome);
  if (message) co_await write_event(send, *message);
  co_return true;
}

}  // namespace

asio::awaitable<void> forward_task_events(TaskId task_id,
                                          runtime::BroadcastReceiver<ActivityRecord> events,
                                          std::shared_ptr<runtime::Notify> done,
                                          std::shared_ptr<SharedSendStream> send) {
  const std::string id_text = task_id.str();
  // One pass per call: g++ 12 mishandles locals of a loop body that spans a co_await.
  while (co_await forward_one(id_text, events, *done, *send)) {
  }
}

}  // namespace zinq::task
