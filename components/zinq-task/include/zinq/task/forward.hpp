// Forwarding one task's activity to a client as TaskEvent frames on the request's stream,
// while the handler works on it. The handler subscribes to the registry's broadcast, shares
// the stream's send half behind an asynchronous lock, spawns the forwarder, raises the done
// signal (notify_one: a raise nobody waits for is kept) when its operation returned, and
// waits for the forwarder before it writes its own answer, so every TaskEvent frame precedes
// the answer and no two frames interleave.
//
// The forwarder stops at the done signal (which wins over events already queued) or when the
// broadcast closes; a lag loses the dropped events; a failed write is ignored and the loop
// goes on.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "zinq/endpoint/stream.hpp"
#include "zinq/protocol/records/task.hpp"
#include "zinq/runtime/broadcast.hpp"
#include "zinq/runtime/mutex.hpp"
#include "zinq/runtime/notify.hpp"
#include "zinq/task/task_id.hpp"

namespace zinq::task {

// The send half of a request's stream and the lock that every writer holds for one whole frame.
struct SharedSendStream {
  explicit SharedSendStream(endpoint::SendStream s) : stream(std::move(s)) {}
  runtime::AsyncMutex lock;
  endpoint::SendStream stream;  // guarded by lock
};

// The TaskEvent of one activity record; none for "created". Unit texts other than "quads",
// "bytes" and "rows" (compared exactly) become items.
[[nodiscard]] std::optional<protocol::TaskEvent> task_event_from_journal_event(
    const ActivityRecord& record);

asio::awaitable<void> forward_task_events(TaskId task_id,
                                          runtime::BroadcastReceiver<ActivityRecord> events,
                                          std::shared_ptr<runtime::Notify> done,
                                          std::shared_ptr<SharedSendStream> send);

}  // namespace zinq::task
