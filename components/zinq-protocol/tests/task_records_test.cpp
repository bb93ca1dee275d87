// The task protocol's records: the written forms with their null and omission rules (TaskInfo
// of 14 and 15 entries, the journal entry as an indefinite map, the 4-entry TaskEvent), the
// operations as clients send them (tag anywhere, array form, defaults, enumerations by index)
// with the exact refusals, and Python's cbor2 reading what we write.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cbor_build.hpp"
#include "python_oracle.hpp"
#include "test_util.hpp"
#include "zinq/protocol/records/task.hpp"

namespace zinq::protocol {
namespace {

// All hex digits are lower case, as the writer emits them; SessionIdsAreParsed feeds the same id
// in upper case and expects this form back.
constexpr std::string_view kSession = "urn:zinq:session:00112233445566778899aabbccddeeff";

using namespace test;

// Turns a decode into one string, so a table row can hold either a value or a refusal in the same
// column.
template <class T>
std::string read_as(const std::vector<std::uint8_t>& input) {
  auto r = decode<T>(input);
  if (r) return diagnostic_text(*r);
  // A Semantic error gives its bare message, which keeps the expected texts below free of whatever
  // else to_string() writes. The other kinds are compared through to_string().
  return r.error().kind == RecordError::Kind::Semantic ? r.error().message : r.error().to_string();
}

// Joins the items' bytes with no head around them. This is how the indefinite map below is built
// by hand, since its BF and FF are not items with a count.
Item concat(std::initializer_list<Item> items) {
  Item out;
  for (const auto& i : items) out.bytes.insert(out.bytes.end(), i.bytes.begin(), i.bytes.end());
  return out;
}

// Only these fields are set. The rest of the 14 expected entries, such as visibility user,
// cancel_on_disconnect and retryable false, come from TaskInfo's defaults, so changing a default
// fails WrittenForms.
TaskInfo sample_info() {
  TaskInfo t;
  t.id = "task-1";
  t.kind = TaskKind::GspWrite;
  t.status = TaskState::Running;
  t.timestamps.created_at = 1'700'000'000'000;
  t.origin.entrypoint = "quic";
  return t;
}

// Expected values are built from CBOR items instead of by the encoder under test, and compared as
// hex, so both key order and integer widths are fixed.
TEST(TaskRecords, WrittenForms) {
  // Without a workspace: 14 entries ending with retry_policy, nulls for the absent optionals,
  // an empty children array.
  const Item info14 = map({{"id", text("task-1")},
                           {"kind", text("gsp_write")},
                           {"status", text("running")},
                           {"progress", null()},
                           {"phase", null()},
                           {"timestamps", map({{"created_at", uint(1'700'000'000'000)},
                                               {"started_at", null()},
                                               {"completed_at", null()}})},
                           {"origin", map({{"entrypoint", text("quic")}})},
                           {"error", null()},
                           {"parent", null()},
                           {"children", array({})},
                           {"visibility", text("user")},
                           {"estimated_duration_ms", null()},
                           {"disconnect_policy", text("cancel_on_disconnect")},
                           {"retry_policy", map({{"retryable", boolean(false)},
                                                 {"max_attempts", null()},
                                                 {"backoff_ms", null()}})}});
  EXPECT_EQ(to_hex(encode(sample_info())), to_hex(info14.bytes));
  // A CBOR map of up to 23 entries keeps its count in the head byte: 0xA0 | 14 is 0xAE.
  EXPECT_EQ(encode(sample_info())[0], 0xAE);

  TaskInfo full = sample_info();
  // The two numbers sit either side of the limit for an integer held in its head byte: 23 is
  // written as 17, and 24 as 18 18.
  full.progress = TaskProgress{23, 24, ProgressUnit::Quads};
  full.phase = "parse";
  full.origin = {"did:key:c", core::parse_session_id(kSession).value(), "http", "pool"};
  full.children = {"task-2"};
  full.workspace_id = "urn:zinq:workspace:x";
  const auto bytes = encode(full);
  // Progress, phase, origin and children fill keys that are written in any case, so workspace_id
  // alone raises the count from 14 to 15.
  EXPECT_EQ(bytes[0], 0xAF);
  // 23 in one byte, 24 in two.
  EXPECT_NE(to_hex(bytes).find(to_hex(map({{"processed", uint(23)}, {"total", uint(24)},
                                            {"unit", text("quads")}}).bytes)),
            std::string::npos);
  // Checks that the workspace id is the last value written. Each byte is two hex digits, so the 21
  // bytes of this text item (one head byte and 20 characters) are the last 42 digits.
  EXPECT_EQ(to_hex(bytes).substr(to_hex(bytes).size() - 2 * text("urn:zinq:workspace:x").bytes.size()),
            to_hex(text("urn:zinq:workspace:x").bytes));

  // A created event with neither client nor workspace: BF task_id event kind visibility
  // timestamp seq FF.
  ActivityRecord created{"task-1", {ActivityEvent::Created{TaskKind::Query, TaskVisibility::Operator, {}, {}}},
                         5, 9};
  // The event's own fields lie flat in the record's map, between the event name and the timestamp.
  // The absent client and workspace_id leave no key at all, unlike TaskInfo's optionals, which are
  // written as null.
  EXPECT_EQ(to_hex(encode(created)),
            to_hex(concat({raw({0xBF}), text("task_id"), text("task-1"), text("event"),
                           text("created"), text("kind"), text("query"), text("visibility"),
                           text("operator"), text("timestamp"), uint(5), text("seq"), uint(9),
                           raw({0xFF})})
                       .bytes));

  // A TaskEvent with only the required fields has 4 entries.
  TaskEvent event{.task_id = "t", .timestamp = 7};
  // The initializer sets just task_id and timestamp; event_kind progress and visibility user are
  // defaults that are still written. The unset optionals are left out, not written as null.
  EXPECT_EQ(to_hex(encode(event)),
            to_hex(map({{"task_id", text("t")}, {"event_kind", text("progress")},
                        {"timestamp", uint(7)}, {"visibility", text("user")}})
                       .bytes));

  // TaskResponse: version, then result with "type" first; error writes code before message.
  EXPECT_EQ(to_hex(encode(TaskResponse{1, {TaskResult::Error{"NOT_FOUND", "no task"}}})),
            to_hex(map({{"version", uint(1)},
                        {"result", map({{"type", text("error")}, {"code", text("NOT_FOUND")},
                                        {"message", text("no task")}})}})
                       .bytes));
  // The default limit is written out even though the caller did not set it, while the unset
  // workspace_id and since_seq are omitted.
  EXPECT_EQ(to_hex(encode(TaskOperation{TaskOperation::Journal{}})),
            to_hex(map({{"op", text("journal")}, {"limit", uint(500)}}).bytes));
}

// Covers input the writer itself would not produce, because clients may order keys differently,
// send arrays or name a variant by its index.
TEST(TaskRecords, OperationsAsClientsSendThem) {
  struct Row {
    Item input;
    std::string outcome;
  };
  // An index is sent as a one-entry map from the number to an empty map: A1 02 A0 is {2: {}}, the
  // third visibility, trace. Status has six variants, so 5 is accepted and 6 refused; kind has 34,
  // so 18 22 (34) is the first index out of range. A bare integer is not the index form and is
  // refused as a type. Names are matched by case, so Query and Get are unknown. In array form the
  // tag comes first and the fields follow. An empty task_ids is valid but a missing one is not.
  const std::vector<Row> rows = {
      {map({{"task_id", text("t1")}, {"op", text("get")}}), "get { task_id: \"t1\" }"},
      {array({text("cancel"), text("t2")}), "cancel { task_id: \"t2\" }"},
      {map({{"op", text("journal")}}),
       "journal { workspace_id: None, since_seq: None, limit: 500 }"},
      {map({{"op", text("subscribe")}, {"task_ids", array({})}}),
       "subscribe { task_ids: [], visibility: user }"},
      {map({{"op", text("subscribe")}}), "missing field `task_ids`"},
      {map({{"op", text("subscribe")}, {"task_ids", array({text("a")})},
            {"visibility", raw(hex("A1 02 A0"))}}),
       "subscribe { task_ids: [\"a\"], visibility: trace }"},
      // status by index {5: {}} is cancelled; an extra key is skipped.
      {map({{"op", text("list")}, {"status", raw(hex("A1 05 A0"))}, {"limit", uint(3)}}),
       "list { kind: None, status: Some(cancelled), caller_did: None, workspace_id: None }"},
      {map({{"op", text("list")}, {"status", raw(hex("A1 06 A0"))}}),
       "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {map({{"op", text("list")}, {"kind", raw(hex("A1 18 22 A0"))}}),
       "invalid value: integer `34`, expected variant index 0 <= i < 34"},
      {map({{"op", text("list")}, {"kind", text("Query")}}),
       "unknown variant `Query`, expected one of `query`, `update`, `gsp_read`, `gsp_write`, "
       "`branch_list`, `branch_get`, `branch_create`, `branch_delete`, `branch_merge`, "
       "`workspace_list`, `workspace_get`, `workspace_create`, `workspace_delete`, "
       "`workspace_rename`, `workspace_invite`, `workspace_accept_invite`, `workspace_load`, "
       "`workspace_evict`, `workspace_mount`, `workspace_unmount`, `workspace_mount_list`, "
       "`workspace_tree`, `blob_get`, `blob_put`, `transaction_begin`, `transaction_statement`, "
       "`transaction_commit`, `transaction_rollback`, `session_create`, `wallet_create`, "
       "`wallet_import`, `wallet_show`, `import`, `admin`"},
      {map({{"op", text("list")}, {"status", uint(5)}}),
       "invalid type: integer `5`, expected string or map"},
      {map({{"op", text("list")}, {"kind", text("workspace_accept_invite")}}),
       "list { kind: Some(workspace_accept_invite), status: None, caller_did: None, workspace_id: None }"},
      {map({{"task_id", text("t")}}), "missing field `op`"},
      {map({{"op", text("Get")}}),
       "unknown variant `Get`, expected one of `list`, `get`, `get_result`, `cancel`, `journal`, "
       "`subscribe`"},
      {text("get"), "invalid type: string \"get\", expected internally tagged enum TaskOperation"},
      {map({{"op", text("get")}, {"op", text("get")}, {"task_id", text("t")}}),
       "duplicate field `op`"},
  };
  for (const auto& row : rows) {
    // The input's hex is added to a failure, because the outcome alone does not tell which row
    // broke.
    EXPECT_EQ(read_as<TaskOperation>(row.input.bytes), row.outcome) << to_hex(row.input.bytes);
  }
}

// Two independent checks: our reader must return equal records, and cbor2 must see the expected
// keys, order and values.
TEST(TaskRecords, WhatWeWriteReadsBackAndCbor2Agrees) {
  TaskInfo full = sample_info();
  // The total is left empty on purpose: the script below expects it as an explicit None beside a
  // known processed count.
  full.progress = TaskProgress{1, std::nullopt, ProgressUnit::Bytes};
  full.error = "boom";
  full.parent = "task-0";
  full.estimated_duration_ms = 4000;
  full.retry_policy = {true, 3, 250};
  full.workspace_id = "urn:zinq:workspace:x";
  // Four different events in one journal, because each lays its own set of keys between event and
  // timestamp. The script checks those key lists in this same order.
  const std::vector<ActivityRecord> journal = {
      {"t", {ActivityEvent::Created{TaskKind::Import, TaskVisibility::User, "cli", "ws"}}, 1, 1},
      {"t", {ActivityEvent::PhaseChange{"load"}}, 2, 2},
      {"t", {ActivityEvent::Progress{10, 20, "quads"}}, 3, 3},
      {"t", {ActivityEvent::StateChange{TaskState::Failed, "disk full"}}, 4, 4}};
  // The journal must stay at index 4, since responses[4] is what the script reads and what its
  // answer is compared with.
  const TaskResponse responses[] = {
      {1, {TaskResult::Task{full}}},
      {1, {TaskResult::TaskList{{sample_info(), full}}}},
      {1, {TaskResult::Cancelled{"t"}}},
      {1, {TaskResult::Subscribed{2}}},
      {1, {TaskResult::Journal{journal}}},
  };
  for (const auto& r : responses) {
    auto back = decode_task_response(encode(r));
    // ASSERT leaves the test here on a refusal, so the dereference on the next line never touches
    // an empty result.
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, r);
  }
  // Every optional is filled in, so all the keys appear: 11 entries, hence the head 0xAB (0xA0 |
  // 11), against 4 entries for the bare event in WrittenForms.
  TaskEvent event{"t", core::parse_session_id(kSession).value(), TaskEventKind::StateChange, "p", TaskProgress{1, 2, ProgressUnit::Rows},
                  "m", TaskState::Done, "e", "t2", 9, TaskVisibility::Trace};
  EXPECT_EQ(decode_task_event(encode(event)).value(), event);
  EXPECT_EQ(encode(event)[0], 0xAB);

  // Placed after the round trips, so those still run on a machine without cbor2; the skip ends the
  // test at this point.
  if (!cbor2_available()) GTEST_SKIP() << "python3-cbor2 not installed";
  // cbor2 reads each record to the expected value; its re-encoding is our bytes except for
  // the journal's indefinite maps, which it writes definite.
  const std::string out = run_python(R"py(
import sys, cbor2
lines = sys.stdin.read().split()
info = cbor2.loads(bytes.fromhex(lines[0]))
assert list(info) == ['id', 'kind', 'status', 'progress', 'phase', 'timestamps', 'origin', 'error',
    'parent', 'children', 'visibility', 'estimated_duration_ms', 'disconnect_policy',
    'retry_policy', 'workspace_id'], list(info)
assert info['progress'] == {'processed': 1, 'total': None, 'unit': 'bytes'}
assert info['retry_policy'] == {'retryable': True, 'max_attempts': 3, 'backoff_ms': 250}
assert cbor2.dumps(info).hex() == lines[0]
journal = cbor2.loads(bytes.fromhex(lines[1]))
assert journal['result']['type'] == 'journal'
assert [list(e) for e in journal['result']['entries']] == [
    ['task_id', 'event', 'kind', 'visibility', 'client', 'workspace_id', 'timestamp', 'seq'],
    ['task_id', 'event', 'phase', 'timestamp', 'seq'],
    ['task_id', 'event', 'processed', 'total', 'unit', 'timestamp', 'seq'],
    ['task_id', 'event', 'new_status', 'error', 'timestamp', 'seq']]
assert journal['result']['entries'][3]['error'] == 'disk full'
event = cbor2.loads(bytes.fromhex(lines[2]))
assert len(event) == 11 and cbor2.dumps(event).hex() == lines[2]
# cbor2's definite re-encoding of the journal reads back to the same records.
print(cbor2.dumps(journal).hex())
)py",
                                     to_hex(encode(full)) + "\n" + to_hex(encode(responses[4])) +
                                         "\n" + to_hex(encode(event)) + "\n");
  // The newline that print adds is dropped by hex(), which skips characters that are not hex
  // digits.
  auto definite = decode_task_response(hex(out));
  ASSERT_TRUE(definite) << out;
  // The same records must come back from definite maps, so the reader may not rely on the
  // indefinite form that our writer uses for journal entries.
  EXPECT_EQ(*definite, responses[4]);
}

// Writers put the tag first; such a map is read straight from the input, so a list far larger
// than the reader's tree limit (65,536 buffered items) still decodes, and a repeated tag
// after it is still refused.
TEST(TaskRecords, LargeAnswersAreNotBufferedWhole) {
  // Each task has at least 14 keys and 14 values, so 5,000 of them come to 140,000 items or more,
  // over twice the limit. With a much smaller count the test would pass even if the whole list
  // were buffered.
  TaskResult::TaskList list;
  for (int i = 0; i < 5'000; ++i) {
    TaskInfo t = sample_info();
    // Distinct ids let the comparison below notice tasks that are lost, repeated or out of order.
    t.id = "task-" + std::to_string(i);
    list.tasks.push_back(std::move(t));
  }
  const TaskResponse response{1, {std::move(list)}};
  auto back = decode_task_response(encode(response));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, response);
  // The repeated tag has the same value as the first and is still refused, so the check is on the
  // key and not on a conflict between values.
  EXPECT_EQ(read_as<TaskResult>(map({{"type", text("cancelled")}, {"task_id", text("t")},
                                     {"type", text("cancelled")}})
                                    .bytes),
            "duplicate field `type`");
}

TEST(TaskRecords, SessionIdsAreParsed) {
  // The keys stand in the order the writer uses, because the result is also compared byte for byte
  // with an encoded event below.
  auto event_with = [](std::string_view session) {
    return map({{"task_id", text("t")}, {"session_id", text(std::string(session))},
                {"event_kind", text("progress")}, {"timestamp", uint(7)},
                {"visibility", text("user")}})
        .bytes;
  };
  auto good = decode_task_event(event_with("urn:zinq:session:00112233445566778899AABBCCDDEEFF"));
  ASSERT_TRUE(good) << good.error().to_string();
  // The upper-case digits of the input are accepted, but the parsed id gives its urn in lower
  // case.
  EXPECT_EQ(good->session_id->urn(), kSession);
  // What we write back is the lower-case urn.
  EXPECT_EQ(to_hex(encode(*good)), to_hex(event_with(kSession)));
  // Three ways to be wrong: no urn prefix, 4 hex digits where 32 are needed, and the right number
  // of digits under another type name.
  for (std::string_view bad : {"s1", "urn:zinq:session:0011", "urn:zinq:task:00112233445566778899aabbccddeeff"}) {
    auto event = decode_task_event(event_with(bad));
    ASSERT_FALSE(event) << bad;
    EXPECT_NE(event.error().to_string().find("invalid session_id: expected "), std::string::npos)
        << event.error().to_string();
    // The refusal must quote the rejected text, so that a client can see which id was meant.
    EXPECT_NE(event.error().to_string().find("(got: " + std::string(bad) + ")"), std::string::npos)
        << event.error().to_string();
  }
}

}  // namespace
}  // namespace zinq::protocol
