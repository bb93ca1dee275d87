// Task ids in their text form, the transition table and a new record's wire form.
#include "zinq/task/task_id.hpp"

#include <gtest/gtest.h>

#include <set>

#include "support.hpp"
#include "zinq/protocol/wire_schema.hpp"

namespace zinq::task {
namespace {

TEST(TaskId, FormatsAndParsesBack) {
  TaskId id = format_task_urn({0, 1, 2, 3, 4, 5, 6, 7});
  EXPECT_EQ(id.text(), "urn:zinq:task:0001020304050607");
  auto back = parse_task_urn("urn:zinq:task:0001020304050607");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, id);
  EXPECT_EQ(back->bytes(), (TaskId::Bytes{0, 1, 2, 3, 4, 5, 6, 7}));
  // 0x0f must keep its leading zero, and 0xff, 0xa0 and 0x9c have the top bit set, which would
  // show a sign extension in the formatting.
  TaskId high = format_task_urn({0xff, 0xa0, 0x0f, 0x10, 0, 0, 0, 0x9c});
  EXPECT_EQ(high.text(), "urn:zinq:task:ffa00f100000009c");
  EXPECT_EQ(parse_task_urn(high.text()).value(), high);
}

TEST(TaskId, ParseErrorsCarryTheExactTexts) {
  const std::string prefix_reason = "expected urn:zinq:task:<hex>";
  const std::string digits_reason = "expected 16 lowercase hex characters after prefix";
  struct Case {
    std::string input;
    const std::string& reason;
  };
  // The prefix is 14 bytes and a whole id 30. The prefix is judged before the digits: the misspelt
  // 30-byte input gets the prefix reason although its length is right, while the bare prefix gets
  // the digits reason. Upper case is refused in both parts, so an id has a single accepted
  // spelling.
  const Case cases[] = {
      {"", prefix_reason},
      {"foo", prefix_reason},
      {"urn:zinq:task", prefix_reason},                     // 13 bytes
      {"urn:zinq:tusk:0001020304050607", prefix_reason},    // 30 bytes, prefix misspelt
      {"URN:zinq:task:0001020304050607", prefix_reason},
      {"urn:zinq:task:", digits_reason},
      {"urn:zinq:task:000102030405060", digits_reason},     // 15 digits
      {"urn:zinq:task:00010203040506070", digits_reason},   // 17 digits
      {"urn:zinq:task:000102030405060g", digits_reason},
      {"urn:zinq:task:000102030405060A", digits_reason},
      {"urn:zinq:task: 001020304050607", digits_reason},
  };
  for (const Case& c : cases) {
    auto r = parse_task_urn(c.input);
    // Must be fatal, since error() may not be called on a result that holds a value.
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().to_string(), "invalid task_id: " + c.reason + " (got: " + c.input + ")");
    EXPECT_EQ(r.error().kind(), "task_id");
  }
  // One message is written out whole, independent of the concatenation used in the loop.
  EXPECT_EQ(parse_task_urn("foo").error().to_string(),
            "invalid task_id: expected urn:zinq:task:<hex> (got: foo)");
}

TEST(TaskId, FreshIdsAreWellFormedAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    TaskId id = new_task_id();
    ASSERT_TRUE(parse_task_urn(id.text())) << id.text();
    seen.insert(id.str());
  }
  // A repeated id would collapse in the set and leave fewer than 1000 entries.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(TaskState, TransitionTableCellByCell) {
  using S = TaskState;
  // This order indexes both rows and columns, so a new state needs a place here, a row and a
  // column. For example, table[0][2] is 'y': admitted may go straight to running, skipping queued.
  const S all[] = {S::Admitted, S::Queued, S::Running, S::Done, S::Failed, S::Cancelled};
  // Rows: from; columns: to, in the order of `all`.
  const char* table[] = {
      "-yy--y",  // admitted
      "--y--y",  // queued
      "---yyy",  // running
      "------",  // done
      "------",  // failed
      "------",  // cancelled
  };
  // Covers all 36 pairs, including a state to itself, which is refused throughout. The last three
  // rows hold no 'y', so nothing leaves done, failed or cancelled.
  for (int from = 0; from < 6; ++from) {
    for (int to = 0; to < 6; ++to) {
      EXPECT_EQ(transition_allowed(all[from], all[to]), table[from][to] == 'y')
          << task_state_name(all[from]) << " -> " << task_state_name(all[to]);
    }
  }
  EXPECT_EQ(task_state_name(S::Cancelled), "cancelled");
}

TEST(TaskRecord, NewRecordHasTheInitialValuesOnTheWire) {
  TaskOrigin origin;
  // With the caller unset, the expected origin map has this single key: the caller is left out,
  // not sent as None the way progress and parent are.
  origin.entrypoint = "sparql";
  TaskInfo info = task_record_new(format_task_urn({}), TaskKind::Query, origin, 1234);
  // Without cbor2 only the wire comparison is skipped; the client key checks below still run.
  if (testing::cbor2_available()) {
    // 14 entries in table order, no workspace, nulls for the absent values.
    auto lines = testing::cbor2_check(
        {{protocol::encode(info),
          "{'id': 'urn:zinq:task:0000000000000000', 'kind': 'query', 'status': 'admitted', "
          "'progress': None, 'phase': None, 'timestamps': {'created_at': 1234, "
          "'started_at': None, 'completed_at': None}, 'origin': {'entrypoint': 'sparql'}, "
          "'error': None, 'parent': None, 'children': [], 'visibility': 'user', "
          "'estimated_duration_ms': None, 'disconnect_policy': 'cancel_on_disconnect', "
          "'retry_policy': {'retryable': False, 'max_attempts': None, 'backoff_ms': None}}"}});
    // Fatal, because lines[0] is read next and a failed script may return no lines.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "ok");
  }
  // with_caller leaves its argument alone: origin still has no caller afterwards, so its client
  // key falls back to the entrypoint, while the signed-in copy is keyed by its caller.
  TaskOrigin signed_in = with_caller(origin, "did:key:z6Mk");
  EXPECT_EQ(task_client_key(signed_in), "did:key:z6Mk");
  EXPECT_EQ(task_client_key(origin), "sparql");
}

}  // namespace
}  // namespace zinq::task

namespace zinq::task {
namespace {

TEST(TaskErrorText, EveryVariant) {
  // Ids and states are carried as ready text, so each expected message depends only on the values
  // given here. The per-client limit also names the client, in the form task_client_key gives for
  // a signed-in origin.
  const std::pair<core::TaskError, std::string> cases[] = {
      {core::TaskError::QueueFull{64, 64}, "task admission queue is full (64/64)"},
      {core::TaskError::PerClientLimitExceeded{4, 4, "did:key:z6Mk"},
       "per-client task limit exceeded (4/4) for client did:key:z6Mk"},
      {core::TaskError::NodeShuttingDown{}, "node is shutting down, task admission refused"},
      {core::TaskError::NotFound{"urn:zinq:task:0001020304050607"},
       "task not found: urn:zinq:task:0001020304050607"},
      {core::TaskError::InvalidTransition{"done", "cancelled"},
       "invalid task transition from done to cancelled"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

}  // namespace
}  // namespace zinq::task
