/*
 * Describes the task messages as plain structs whose static `wire()` or `tagged()` functions list,
 * at compile time, which keys go with which members and how absent values are treated. The generic
 * codecs walk those lists to write, read and print a record, so a key, its member and its
 * optionality are stated in one place. A payload enters through a decode function, which yields
 * the outer record; its variant member then tells the caller which alternative arrived. Session
 * ids and journal entries do not fit such a list and have `WireCodec` specializations instead. The
 * structs check no relation between their fields, so that is left to the code that uses them.
 */
#pragma once
// The task protocol's records: the request a client sends (`TaskRequest` with its
// `TaskOperation`, tagged by "op"), the node's answer (`TaskResponse` with its `TaskResult`,
// tagged by "type"), the task description `TaskInfo` and its parts, the journal entry
// `ActivityRecord` (the one record written as an indefinite-length map) and the pushed
// `TaskEvent`.
//
// Task ids travel as their text form. Times are milliseconds since the Unix epoch. The
// `caller_did` filter of a list request is only a filter: the task handler decides what the
// caller may see from the session, never from this field.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zinq/core/session_id.hpp"
#include "zinq/protocol/buffered.hpp"
#include "zinq/protocol/records/values.hpp"
#include "zinq/protocol/record.hpp"

namespace zinq::protocol {

// A session id travels as its urn text; a malformed one fails the record with the parser's
// display text.
template <>
struct WireCodec<core::SessionId> {
  // The word for the wanted type in a type error: the id is a plain text string on the wire.
  static constexpr std::string_view expecting = "string";
  // The style is ignored because a single text string has one form here.
  static void write(CborWriter& w, const core::SessionId& v, WriteStyle) { w.text(v.urn()); }
  // Returns the id as a value, so a caller can obtain one without first having an object to fill.
  // Two kinds of failure can come out: the text itself cannot be read, or it is read but the id
  // parser rejects it.
  static Decoded<core::SessionId> take(CborReader& r) {
    return detail::read_parsed_text(r, [](std::string text) -> Decoded<core::SessionId> {
      auto id = core::parse_session_id(text);
      // A semantic error, as opposed to a CBOR type error: the item was text, but its content is
      // not a session id. The parser's message is passed on as it is.
      if (!id) return std::unexpected(RecordError::semantic(id.error().to_string()));
      return std::move(*id);
    });
  }
  // The form for filling an existing member. It goes through `take`, so both ways of reading
  // accept the same texts and give the same errors.
  static Decoded<void> read(CborReader& r, core::SessionId& out) {
    return detail::store(take(r), out);
  }
  // Prints the same urn that `write` sends, in quotes, so a log line can be compared with the wire
  // text. The id is therefore visible in diagnostic texts, unlike the session token of a request.
  static void diagnose(std::string& out, const core::SessionId& v) { append_quoted(out, v.urn()); }
};

// The initial value in the records below is Admitted, the first enumerator. No order of
// transitions is enforced here.
enum class TaskState : std::uint8_t { Admitted, Queued, Running, Done, Failed, Cancelled };
// Names are matched to enumerators by position: Admitted is 0 and takes "admitted", Cancelled is 5
// and takes "cancelled". Inserting or moving an enumerator without the same change here would send
// wrong names while still compiling. The same holds for the other tables in this header.
constexpr auto wire_variants(TaskState) {
  return variant_table("TaskState", "admitted", "queued", "running", "done", "failed", "cancelled");
}

// Who a task or event is meant for. The records below start at User, so a producer must set
// Operator or Trace explicitly.
enum class TaskVisibility : std::uint8_t { User, Operator, Trace };
constexpr auto wire_variants(TaskVisibility) {
  return variant_table("TaskVisibility", "user", "operator", "trace");
}

// What should happen to a task when its client goes away. `TaskInfo` starts at CancelOnDisconnect,
// so a task that must outlive its connection needs another value set.
enum class DisconnectPolicy : std::uint8_t { CancelOnDisconnect, WarnBeforeDisconnect, Persist };
constexpr auto wire_variants(DisconnectPolicy) {
  return variant_table("DisconnectPolicy", "cancel_on_disconnect", "warn_before_disconnect",
                       "persist");
}

// The unit of the counts in `TaskProgress`. The journal's own progress event does not use it.
enum class ProgressUnit : std::uint8_t { Quads, Bytes, Rows, Items };
constexpr auto wire_variants(ProgressUnit) {
  return variant_table("ProgressUnit", "quads", "bytes", "rows", "items");
}

// Tells a receiver of a `TaskEvent` what the event reports. The kind and the optional fields are
// independent on the wire: decoding does not require, say, `new_status` for a StateChange.
enum class TaskEventKind : std::uint8_t { PhaseChange, Progress, Step, StateChange, SubTaskCreated };
constexpr auto wire_variants(TaskEventKind) {
  return variant_table("TaskEventKind", "phase_change", "progress", "step", "state_change",
                       "sub_task_created");
}

// The operation a task carries out, used both to describe a task and to filter a list request. Add
// a kind here and in the table below at the same position.
enum class TaskKind : std::uint8_t {
  Query, Update, GspRead, GspWrite, BranchList, BranchGet, BranchCreate, BranchDelete,
  BranchMerge, WorkspaceList, WorkspaceGet, WorkspaceCreate, WorkspaceDelete, WorkspaceRename,
  WorkspaceInvite, WorkspaceAcceptInvite, WorkspaceLoad, WorkspaceEvict, WorkspaceMount,
  WorkspaceUnmount, WorkspaceMountList, WorkspaceTree, BlobGet, BlobPut, TransactionBegin,
  TransactionStatement, TransactionCommit, TransactionRollback, SessionCreate, WalletCreate,
  WalletImport, WalletShow, Import, Admin,
};
// 34 names for 34 enumerators. To check an edit, count from zero: BlobGet is 22 and "blob_get" is
// the name at index 22; Admin is 33 and "admin" is the last name.
constexpr auto wire_variants(TaskKind) {
  return variant_table(
      "TaskKind", "query", "update", "gsp_read", "gsp_write", "branch_list", "branch_get",
      "branch_create", "branch_delete", "branch_merge", "workspace_list", "workspace_get",
      "workspace_create", "workspace_delete", "workspace_rename", "workspace_invite",
      "workspace_accept_invite", "workspace_load", "workspace_evict", "workspace_mount",
      "workspace_unmount", "workspace_mount_list", "workspace_tree", "blob_get", "blob_put",
      "transaction_begin", "transaction_statement", "transaction_commit", "transaction_rollback",
      "session_create", "wallet_create", "wallet_import", "wallet_show", "import", "admin");
}

// ---------------------------------------------------------------------------------------
// Requests.

// The alternatives of `TaskOperation`, also reachable as TaskOperation::List and so on.
namespace task_op {

// Filters for listing tasks. An unset filter is left out of the map rather than sent as null, so a
// request for running tasks is {"op": "list", "status": "running"} and one without filters holds
// the tag alone.
struct List {
  std::optional<TaskKind> kind;
  std::optional<TaskState> status;
  std::optional<std::string> caller_did;
  std::optional<std::string> workspace_id;
  friend bool operator==(const List&, const List&) = default;
  static constexpr auto wire() {
    // The record's name doubles as the value of the "op" tag, so renaming it changes the protocol.
    // The same applies to the other alternatives.
    return record("list", optional("kind", &List::kind).omit_when_absent(),
                  optional("status", &List::status).omit_when_absent(),
                  optional("caller_did", &List::caller_did).omit_when_absent(),
                  optional("workspace_id", &List::workspace_id).omit_when_absent());
  }
};
// Asks for the description of one task. The id is kept as text and its form is not checked here,
// so a malformed id gets past decoding.
struct Get {
  std::string task_id;
  friend bool operator==(const Get&, const Get&) = default;
  static constexpr auto wire() { return record("get", required("task_id", &Get::task_id)); }
};
// Has the same fields as `Get`; the tag "get_result" is what tells the two apart on the wire, and
// the distinct type does so in the variant.
struct GetResult {
  std::string task_id;
  friend bool operator==(const GetResult&, const GetResult&) = default;
  static constexpr auto wire() {
    return record("get_result", required("task_id", &GetResult::task_id));
  }
};
// Names the task to cancel. The matching success answer is `task_result::Cancelled`, which carries
// a task id back.
struct Cancel {
  std::string task_id;
  friend bool operator==(const Cancel&, const Cancel&) = default;
  static constexpr auto wire() { return record("cancel", required("task_id", &Cancel::task_id)); }
};
// Used when a journal request has no "limit" key. It is a default and not a ceiling: a larger
// number in the request is decoded unchanged.
inline constexpr std::uint64_t DEFAULT_JOURNAL_LIMIT = 500;
// Asks for journal entries, optionally for one workspace or relative to a sequence number. {"op":
// "journal"} decodes to no workspace, no `since_seq` and a limit of 500, while an explicit limit
// of 0 stays 0 and is not replaced by the default.
struct Journal {
  std::optional<std::string> workspace_id;
  std::optional<std::uint64_t> since_seq;
  std::uint64_t limit = DEFAULT_JOURNAL_LIMIT;
  friend bool operator==(const Journal&, const Journal&) = default;
  static constexpr auto wire() {
    return record("journal", optional("workspace_id", &Journal::workspace_id).omit_when_absent(),
                  optional("since_seq", &Journal::since_seq).omit_when_absent(),
                  defaulted("limit", &Journal::limit));
  }
};
// Asks for pushed events of the listed tasks. "task_ids" must be present even when the list is
// empty; a missing "visibility" is read as User, the narrowest choice for a client that does not
// name one.
struct Subscribe {
  std::vector<std::string> task_ids;
  TaskVisibility visibility = TaskVisibility::User;
  friend bool operator==(const Subscribe&, const Subscribe&) = default;
  static constexpr auto wire() {
    return record("subscribe", required("task_ids", &Subscribe::task_ids),
                  defaulted("visibility", &Subscribe::visibility));
  }
};

}  // namespace task_op

// Wraps the variant so that it can carry the tagging description. The tag shares one map with the
// fields of the alternative, so no alternative may have a field called "op".
struct TaskOperation {
  using List = task_op::List;
  using Get = task_op::Get;
  using GetResult = task_op::GetResult;
  using Cancel = task_op::Cancel;
  using Journal = task_op::Journal;
  using Subscribe = task_op::Subscribe;

  // A default-constructed operation holds the first alternative, an unfiltered `List`. Forgetting
  // to set it therefore gives a valid list request, not an error; keep this in mind before
  // reordering the alternatives.
  std::variant<List, Get, GetResult, Cancel, Journal, Subscribe> value;

  friend bool operator==(const TaskOperation&, const TaskOperation&) = default;
  static constexpr auto tagged() {
    return internally_tagged("TaskOperation", "op", &TaskOperation::value);
  }
};

// 2 entries, 3 with a session token (which lets the task service learn a user caller; the
// token is a credential, left out of diagnostic texts).
struct TaskRequest {
  // Must be present on the wire. The record accepts whatever number fits and does not compare it
  // with 1, so a version check belongs to the receiver.
  std::uint32_t version = 1;
  TaskOperation operation;
  std::optional<std::string> session_token;

  // Equality includes the session token, although diagnostic texts hide it: two requests can print
  // alike and still compare unequal.
  friend bool operator==(const TaskRequest&, const TaskRequest&) = default;
  static constexpr auto wire() {
    return record("TaskRequest", required("version", &TaskRequest::version),
                  required("operation", &TaskRequest::operation),
                  optional("session_token", &TaskRequest::session_token).omit_when_absent().secret());
  }
};

// ---------------------------------------------------------------------------------------
// Task descriptions.

struct TaskProgress {
  // Counted in `unit`, as is `total`.
  std::uint64_t processed = 0;
  // Empty when the amount of work is not known. It is then written as null, not left out, so the
  // map keeps three entries: 40 items of an unknown total give {"processed": 40, "total": null,
  // "unit": "items"}. Test it before computing a percentage.
  std::optional<std::uint64_t> total;
  ProgressUnit unit = ProgressUnit::Items;

  friend bool operator==(const TaskProgress&, const TaskProgress&) = default;
  static constexpr auto wire() {
    return record("TaskProgress", required("processed", &TaskProgress::processed),
                  optional("total", &TaskProgress::total), required("unit", &TaskProgress::unit));
  }
};

// The map has three entries at any stage of a task; a task that has not started carries null for
// both later times. The order of the times is not checked, so guard an unsigned subtraction such
// as `completed_at` minus `created_at`.
struct TaskTimestamps {
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> started_at;
  std::optional<std::uint64_t> completed_at;

  friend bool operator==(const TaskTimestamps&, const TaskTimestamps&) = default;
  static constexpr auto wire() {
    return record("TaskTimestamps", required("created_at", &TaskTimestamps::created_at),
                  optional("started_at", &TaskTimestamps::started_at),
                  optional("completed_at", &TaskTimestamps::completed_at));
  }
};

// Where a task came from. Unlike the timestamps, its optional fields vanish when empty, so the map
// has one to four entries and only `entrypoint` is certain to be there.
struct TaskOrigin {
  std::optional<std::string> caller;
  // Kept as a parsed id, so a malformed urn makes decoding of the surrounding task description
  // fail, whereas a task id of odd form passes as text.
  std::optional<core::SessionId> session_id;
  std::string entrypoint;
  std::optional<std::string> executor;

  friend bool operator==(const TaskOrigin&, const TaskOrigin&) = default;
  static constexpr auto wire() {
    return record("TaskOrigin", optional("caller", &TaskOrigin::caller).omit_when_absent(),
                  optional("session_id", &TaskOrigin::session_id).omit_when_absent(),
                  required("entrypoint", &TaskOrigin::entrypoint),
                  optional("executor", &TaskOrigin::executor).omit_when_absent());
  }
};

// Whether and how a failed task may be tried again. The two numbers are written as null when unset
// and may be set even if `retryable` is false, so look at `retryable` first.
struct RetryPolicy {
  bool retryable = false;
  std::optional<std::uint32_t> max_attempts;
  std::optional<std::uint32_t> backoff_ms;

  friend bool operator==(const RetryPolicy&, const RetryPolicy&) = default;
  static constexpr auto wire() {
    return record("RetryPolicy", required("retryable", &RetryPolicy::retryable),
                  optional("max_attempts", &RetryPolicy::max_attempts),
                  optional("backoff_ms", &RetryPolicy::backoff_ms));
  }
};

// 14 entries, 15 with a workspace.
struct TaskInfo {
  std::string id;
  TaskKind kind = TaskKind::Query;
  TaskState status = TaskState::Admitted;
  // Null when there is no progress to report, which differs from a present progress with
  // `processed` at 0.
  std::optional<TaskProgress> progress;
  std::optional<std::string> phase;
  TaskTimestamps timestamps;
  TaskOrigin origin;
  std::optional<std::string> error;
  std::optional<std::string> parent;
  // Always written, even when empty. A map without this key is still accepted and gives an empty
  // list, unlike the required fields around it.
  std::vector<std::string> children;
  TaskVisibility visibility = TaskVisibility::User;
  std::optional<std::uint64_t> estimated_duration_ms;
  DisconnectPolicy disconnect_policy = DisconnectPolicy::CancelOnDisconnect;
  RetryPolicy retry_policy;
  // The one field left out when absent; the other optional fields are sent as null. Changing this
  // would alter the number of map entries that readers see.
  std::optional<std::string> workspace_id;

  friend bool operator==(const TaskInfo&, const TaskInfo&) = default;
  static constexpr auto wire() {
    return record("TaskInfo", required("id", &TaskInfo::id), required("kind", &TaskInfo::kind),
                  required("status", &TaskInfo::status), optional("progress", &TaskInfo::progress),
                  optional("phase", &TaskInfo::phase),
                  required("timestamps", &TaskInfo::timestamps),
                  required("origin", &TaskInfo::origin), optional("error", &TaskInfo::error),
                  optional("parent", &TaskInfo::parent), defaulted("children", &TaskInfo::children),
                  required("visibility", &TaskInfo::visibility),
                  optional("estimated_duration_ms", &TaskInfo::estimated_duration_ms),
                  required("disconnect_policy", &TaskInfo::disconnect_policy),
                  required("retry_policy", &TaskInfo::retry_policy),
                  optional("workspace_id", &TaskInfo::workspace_id).omit_when_absent());
  }
};

// ---------------------------------------------------------------------------------------
// The journal.

// The alternatives of `ActivityEvent`, tagged by "event" inside the journal entry's own map.
namespace activity_event {

// Records what a task was at its creation. With the four keys of the surrounding entry, the map
// has six entries, or up to eight with a client and a workspace.
struct Created {
  TaskKind kind = TaskKind::Query;
  TaskVisibility visibility = TaskVisibility::User;
  std::optional<std::string> client;
  std::optional<std::string> workspace_id;
  friend bool operator==(const Created&, const Created&) = default;
  static constexpr auto wire() {
    return record("created", required("kind", &Created::kind),
                  required("visibility", &Created::visibility),
                  optional("client", &Created::client).omit_when_absent(),
                  optional("workspace_id", &Created::workspace_id).omit_when_absent());
  }
};
// A journal entry with this event has five keys: "task_id", "event", "phase", "timestamp" and
// "seq".
struct PhaseChange {
  std::string phase;
  friend bool operator==(const PhaseChange&, const PhaseChange&) = default;
  static constexpr auto wire() { return record("phase_change", required("phase", &PhaseChange::phase)); }
};
// The unit is free text here, not a `ProgressUnit`.
struct Progress {
  std::uint64_t processed = 0;
  // Left out when unknown, whereas `TaskProgress` sends null. The two shapes are not
  // interchangeable, even though they hold similar figures.
  std::optional<std::uint64_t> total;
  std::string unit;
  friend bool operator==(const Progress&, const Progress&) = default;
  static constexpr auto wire() {
    return record("progress", required("processed", &Progress::processed),
                  optional("total", &Progress::total).omit_when_absent(),
                  required("unit", &Progress::unit));
  }
};
// Only the state entered is recorded, not the one left; a reader who needs the old state has to
// take it from an earlier entry of the same task.
struct StateChange {
  TaskState new_status = TaskState::Admitted;
  std::optional<std::string> error;
  friend bool operator==(const StateChange&, const StateChange&) = default;
  static constexpr auto wire() {
    return record("state_change", required("new_status", &StateChange::new_status),
                  optional("error", &StateChange::error).omit_when_absent());
  }
};

}  // namespace activity_event

// Has no wire description of its own, because its tag and fields are spread into the map of the
// `ActivityRecord` that holds it. That codec has to know the alternatives, so a new one needs
// changes there too. Its fields must not be called "task_id", "event", "timestamp" or "seq", or
// they would clash with the entry's own keys.
struct ActivityEvent {
  using Created = activity_event::Created;
  using PhaseChange = activity_event::PhaseChange;
  using Progress = activity_event::Progress;
  using StateChange = activity_event::StateChange;

  std::variant<Created, PhaseChange, Progress, StateChange> value;

  friend bool operator==(const ActivityEvent&, const ActivityEvent&) = default;
};

// One event of the task journal: an indefinite-length map of "task_id", the event's "event"
// tag and fields, "timestamp" and "seq", closed by a break. Read from any map holding those
// keys in any order.
struct ActivityRecord {
  std::string task_id;
  ActivityEvent event;
  std::uint64_t timestamp = 0;
  std::uint64_t seq = 0;

  friend bool operator==(const ActivityRecord&, const ActivityRecord&) = default;
};

// Written by hand because the generic records use maps of known length and nest a variant under
// its own key, neither of which fits here. The specialization must be declared before anything
// instantiates the codec for this type, so it stands ahead of the journal answer that contains a
// list of entries.
template <>
struct WireCodec<ActivityRecord> {
  static constexpr std::string_view expecting = "map";
  static void write(CborWriter& w, const ActivityRecord& v, WriteStyle style);
  static Decoded<void> read(CborReader& r, ActivityRecord& out);
  static void diagnose(std::string& out, const ActivityRecord& v);
};

// ---------------------------------------------------------------------------------------
// Answers.

namespace task_result {

// The answer that carries one task's description, nested under "task" beside the "type" tag.
struct Task {
  TaskInfo task;
  friend bool operator==(const Task&, const Task&) = default;
  static constexpr auto wire() { return record("task", required("task", &Task::task)); }
};
// An empty result is still a `TaskList` with an empty "tasks" array, so a client can tell "nothing
// matched" from an `Error`.
struct TaskList {
  std::vector<TaskInfo> tasks;
  friend bool operator==(const TaskList&, const TaskList&) = default;
  static constexpr auto wire() { return record("task_list", required("tasks", &TaskList::tasks)); }
};
struct Cancelled {
  std::string task_id;
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
  static constexpr auto wire() {
    return record("cancelled", required("task_id", &Cancelled::task_id));
  }
};
// Carries a number and no ids, so a client cannot learn from this answer which of several
// requested tasks were accepted.
struct Subscribed {
  std::uint64_t count = 0;
  friend bool operator==(const Subscribed&, const Subscribed&) = default;
  static constexpr auto wire() { return record("subscribed", required("count", &Subscribed::count)); }
};
// Shares its name with the journal request; the namespaces keep the two apart. Its entries go
// through the handwritten codec, so each one is an indefinite-length map inside the array.
struct Journal {
  std::vector<ActivityRecord> entries;
  friend bool operator==(const Journal&, const Journal&) = default;
  static constexpr auto wire() { return record("journal", required("entries", &Journal::entries)); }
};
// A failure reported as an ordinary answer: the response decodes successfully, so a caller must
// check for this alternative as well as for a decoding error.
struct Error {
  std::string code;
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
  static constexpr auto wire() {
    return record("error", required("code", &Error::code), required("message", &Error::message));
  }
};

}  // namespace task_result

// Tagged like `TaskOperation`, but under "type", so no alternative may have a field of that name.
struct TaskResult {
  using Task = task_result::Task;
  using TaskList = task_result::TaskList;
  using Cancelled = task_result::Cancelled;
  using Subscribed = task_result::Subscribed;
  using Journal = task_result::Journal;
  using Error = task_result::Error;

  // A default-constructed result holds a `Task` with an empty description, which would encode as a
  // normal answer. Set it explicitly on every path, failures included.
  std::variant<Task, TaskList, Cancelled, Subscribed, Journal, Error> value;

  friend bool operator==(const TaskResult&, const TaskResult&) = default;
  static constexpr auto tagged() { return internally_tagged("TaskResult", "type", &TaskResult::value); }
};

// Carries no request id, so the answer itself does not say which request it belongs to; that has
// to follow from the exchange it arrived in.
struct TaskResponse {
  std::uint32_t version = 1;
  TaskResult result;

  friend bool operator==(const TaskResponse&, const TaskResponse&) = default;
  static constexpr auto wire() {
    return record("TaskResponse", required("version", &TaskResponse::version),
                  required("result", &TaskResponse::result));
  }
};

// 4 to 11 entries: the optional ones only when present.
struct TaskEvent {
  std::string task_id;
  // Validated like the id in `TaskOrigin`: a present but malformed urn fails the whole event.
  std::optional<core::SessionId> session_id;
  TaskEventKind event_kind = TaskEventKind::Progress;
  std::optional<std::string> phase;
  // When present, this nested map still has its three entries, with a null total if unknown;
  // leaving out applies to the field as a whole.
  std::optional<TaskProgress> progress;
  std::optional<std::string> message;
  // An optional state, so an event without a state change is distinct from one that reports
  // Admitted, the enumeration's first value.
  std::optional<TaskState> new_status;
  std::optional<std::string> error;
  std::optional<std::string> sub_task_id;
  std::uint64_t timestamp = 0;
  TaskVisibility visibility = TaskVisibility::User;

  friend bool operator==(const TaskEvent&, const TaskEvent&) = default;
  static constexpr auto wire() {
    return record("TaskEvent", required("task_id", &TaskEvent::task_id),
                  optional("session_id", &TaskEvent::session_id).omit_when_absent(),
                  required("event_kind", &TaskEvent::event_kind),
                  optional("phase", &TaskEvent::phase).omit_when_absent(),
                  optional("progress", &TaskEvent::progress).omit_when_absent(),
                  optional("message", &TaskEvent::message).omit_when_absent(),
                  optional("new_status", &TaskEvent::new_status).omit_when_absent(),
                  optional("error", &TaskEvent::error).omit_when_absent(),
                  optional("sub_task_id", &TaskEvent::sub_task_id).omit_when_absent(),
                  required("timestamp", &TaskEvent::timestamp),
                  required("visibility", &TaskEvent::visibility));
  }
};

// Takes a reader, for an operation that sits inside other content; the three functions below take
// the bytes of a complete message instead.
[[nodiscard]] inline Decoded<TaskOperation> decode_task_operation(CborReader& reader) {
  return decode_at<TaskOperation>(reader);
}
// Success means that the message has the right shape, not that its version is supported or its
// caller may do what it asks.
[[nodiscard]] inline Decoded<TaskRequest> decode_task_request(std::span<const std::uint8_t> payload) {
  return decode<TaskRequest>(payload);
}
[[nodiscard]] inline Decoded<TaskResponse> decode_task_response(
    std::span<const std::uint8_t> payload) {
  return decode<TaskResponse>(payload);
}
[[nodiscard]] inline Decoded<TaskEvent> decode_task_event(std::span<const std::uint8_t> payload) {
  return decode<TaskEvent>(payload);
}

// Their codecs are compiled once, in the protocol library.
ZINQ_PROTOCOL_EXTERN_CODEC(TaskOperation);
ZINQ_PROTOCOL_EXTERN_CODEC(TaskRequest);
ZINQ_PROTOCOL_EXTERN_CODEC(TaskResponse);
ZINQ_PROTOCOL_EXTERN_CODEC(TaskEvent);
ZINQ_PROTOCOL_EXTERN_CODEC(ActivityRecord);

}  // namespace zinq::protocol
