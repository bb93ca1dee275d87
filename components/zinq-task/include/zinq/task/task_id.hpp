// Task identifiers, the task states' transition table and the small helpers every user of the
// task registry needs: the clock, a fresh record, the client key of an origin.
//
// A TaskId holds 8 bytes and its text form "urn:zinq:task:" + 16 lower-case hex digits; both
// are fixed when it is made. The records themselves (`TaskInfo`, `ActivityRecord`, ...) are the
// wire protocol's (zinq/protocol/records/task.hpp); ids travel inside them as their text.
// Everything here is a plain value or a pure function, safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "zinq/core/name_error.hpp"
#include "zinq/protocol/records/task.hpp"

namespace zinq::task {

using protocol::ActivityEvent;
using protocol::ActivityRecord;
using protocol::DisconnectPolicy;
using protocol::ProgressUnit;
using protocol::RetryPolicy;
using protocol::TaskInfo;
using protocol::TaskKind;
using protocol::TaskOrigin;
using protocol::TaskProgress;
using protocol::TaskState;
using protocol::TaskTimestamps;
using protocol::TaskVisibility;

inline constexpr std::string_view TASK_URN_PREFIX = "urn:zinq:task:";
inline constexpr std::size_t TASK_ID_BYTES = 8;
inline constexpr std::size_t TASK_URN_LENGTH = TASK_URN_PREFIX.size() + 2 * TASK_ID_BYTES;

class TaskId {
 public:
  using Bytes = std::array<std::uint8_t, TASK_ID_BYTES>;

  TaskId() : TaskId(Bytes{}) {}
  explicit TaskId(const Bytes& bytes);

  [[nodiscard]] const Bytes& bytes() const noexcept { return bytes_; }
  [[nodiscard]] std::string_view text() const noexcept { return {text_.data(), text_.size()}; }
  [[nodiscard]] std::string str() const { return std::string(text()); }

  friend bool operator==(const TaskId& a, const TaskId& b) noexcept { return a.bytes_ == b.bytes_; }

 private:
  // Both forms live inline, so an id copies without allocating.
  Bytes bytes_;
  std::array<char, TASK_URN_LENGTH> text_;
};

// A fresh random id (8 bytes from a per-thread generator seeded from the OS entropy source).
[[nodiscard]] TaskId new_task_id();
[[nodiscard]] TaskId format_task_urn(const TaskId::Bytes& bytes);
// Accepts exactly what format_task_urn produces. Failures are NameError::InvalidFormat with
// kind "task_id": "invalid task_id: expected urn:zinq:task:<hex> (got: foo)".
[[nodiscard]] std::expected<TaskId, core::NameError> parse_task_urn(std::string_view text);

// Milliseconds since the Unix epoch (0 for a clock set before it).
[[nodiscard]] std::uint64_t now_millis() noexcept;

// The state's lower-case name ("admitted", ..., "cancelled").
[[nodiscard]] std::string_view task_state_name(TaskState state) noexcept;
[[nodiscard]] std::string_view progress_unit_name(ProgressUnit unit) noexcept;
[[nodiscard]] constexpr bool is_end_state(TaskState s) noexcept {
  return s == TaskState::Done || s == TaskState::Failed || s == TaskState::Cancelled;
}
// The transition table: admitted -> queued, running, cancelled; queued -> running, cancelled;
// running -> done, failed, cancelled; nothing else (no move to the same state, none out of an
// end state, none back to admitted).
[[nodiscard]] bool transition_allowed(TaskState from, TaskState to) noexcept;

// A new record: status admitted, created now (by `now_ms`), every optional part absent.
[[nodiscard]] TaskInfo task_record_new(const TaskId& id, TaskKind kind, TaskOrigin origin,
                                       std::uint64_t now_ms);
[[nodiscard]] TaskOrigin with_caller(TaskOrigin origin, std::string caller);
// The origin's caller when it has one, else its entry point.
[[nodiscard]] const std::string& task_client_key(const TaskOrigin& origin) noexcept;

}  // namespace zinq::task

template <>
struct std::hash<zinq::task::TaskId> {
  std::size_t operator()(const zinq::task::TaskId& id) const noexcept;
};
