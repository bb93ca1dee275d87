// The task operations service: its exact answer texts, the echoed version, and what a caller
// other than the node's operator may see and do.
#include "zinq/task/executor.hpp"

#include <gtest/gtest.h>

#include <set>

#include "support.hpp"

namespace zinq::task {
namespace {

using protocol::TaskOperation;
using protocol::TaskResult;
using testing::id_n;
using testing::origin_of;

// Requests go through exec, while r reads and changes the same registry directly, so a test can
// compare an answer with the state behind it.
class ExecutorTest : public ::testing::Test {
 protected:
  // Declared first because the members below are built from the runtime and the registry, and
  // members are initialised in order of declaration.
  std::unique_ptr<runtime::Runtime> rt = runtime::Runtime::current_thread();
  std::shared_ptr<TaskRegistry> reg = std::make_shared<TaskRegistry>();
  TaskExecutor exec{reg};
  testing::SyncRegistry r{*rt, *reg};

  // Runs one request to its end and returns the answer. Tests that do not care about identity or
  // version speak as the node's operator with version 1.
  TaskResponse ask(TaskOperation op, TaskCaller caller = TaskCaller::node_operator(),
                   std::uint32_t version = 1) {
    return testing::run(*rt, exec.handle_task_request(TaskRequest{version, std::move(op)},
                                                      std::move(caller)));
  }
  // An answer that is no error becomes "(no error)", so a wrong success shows up as a readable
  // mismatch instead of an exception.
  static std::pair<std::string, std::string> error_of(const TaskResponse& resp) {
    const auto* e = std::get_if<TaskResult::Error>(&resp.result.value);
    return e ? std::pair{e->code, e->message} : std::pair{std::string("(no error)"), std::string()};
  }
  // Collects into a set, so several journal entries of one task count once: the sizes checked
  // below are numbers of tasks, not of entries. An answer of another type gives an empty set.
  static std::set<std::string> ids_of(const TaskResponse& resp) {
    std::set<std::string> out;
    if (const auto* l = std::get_if<TaskResult::TaskList>(&resp.result.value)) {
      for (const auto& t : l->tasks) out.insert(t.id);
    }
    if (const auto* j = std::get_if<TaskResult::Journal>(&resp.result.value)) {
      for (const auto& e : j->entries) out.insert(e.task_id);
    }
    return out;
  }
};

TEST_F(ExecutorTest, ErrorAnswersHaveTheirExactTextsAndEchoTheVersion) {
  const std::string known = id_n(1).str();
  const std::string unknown = id_n(2).str();
  ASSERT_TRUE(r.submit(id_n(1), origin_of("a")));
  ASSERT_TRUE(r.move(id_n(1), TaskState::Running));
  // Done is an end state, so cancelling this task must fail on the transition, whereas the unknown
  // id must fail on the lookup.
  ASSERT_TRUE(r.move(id_n(1), TaskState::Done));
  struct Case {
    TaskOperation op;
    std::string code;
    std::string message;
  };
  // GetResult is asked for a known and an unknown task because its refusal must not depend on
  // whether the task exists. The malformed id "foo" is answered as not found, not as a format
  // error.
  const Case cases[] = {
      {{TaskOperation::Get{unknown}}, "NOT_FOUND", "task " + unknown + " not found"},
      {{TaskOperation::Get{"foo"}}, "NOT_FOUND", "task foo not found"},
      {{TaskOperation::GetResult{known}}, "NOT_IMPLEMENTED",
       "result retrieval not yet implemented for task " + known},
      {{TaskOperation::GetResult{unknown}}, "NOT_IMPLEMENTED",
       "result retrieval not yet implemented for task " + unknown},
      {{TaskOperation::Subscribe{{known}, TaskVisibility::User}}, "NOT_IMPLEMENTED",
       "task event subscription not yet implemented"},
      {{TaskOperation::Cancel{unknown}}, "CANCEL_FAILED", "task not found: " + unknown},
      {{TaskOperation::Cancel{known}}, "CANCEL_FAILED",
       "invalid task transition from done to cancelled"},
  };
  std::size_t journal_size = r.journal().size();
  // Moves on with each case, from 7 to 13, so a constant or left-over version in an answer would
  // be caught.
  std::uint32_t version = 7;
  for (const Case& c : cases) {
    TaskResponse resp = ask(c.op, TaskCaller::node_operator(), version);
    EXPECT_EQ(resp.version, version);
    EXPECT_EQ(error_of(resp), std::pair(c.code, c.message));
    ++version;
  }
  EXPECT_EQ(r.journal().size(), journal_size);  // refusals change nothing
  EXPECT_EQ(r.get(id_n(1))->status, TaskState::Done);
}

TEST_F(ExecutorTest, AnswersOfEveryOperation) {
  ASSERT_TRUE(r.submit(id_n(1), origin_of("did:key:zA"), "w"));
  ASSERT_TRUE(r.submit(id_n(2), origin_of("")));
  auto got = ask({TaskOperation::Get{id_n(1).str()}}, TaskCaller::node_operator(), 3);
  EXPECT_EQ(got.version, 3u);
  ASSERT_TRUE(std::holds_alternative<TaskResult::Task>(got.result.value));
  EXPECT_EQ(std::get<TaskResult::Task>(got.result.value).task, *r.get(id_n(1)));
  EXPECT_EQ(ids_of(ask({TaskOperation::List{}})).size(), 2u);
  // Neither task was submitted as an import, so the kind filter must leave nothing.
  EXPECT_TRUE(ids_of(ask({TaskOperation::List{TaskKind::Import}})).empty());
  auto cancelled = ask({TaskOperation::Cancel{id_n(2).str()}});
  EXPECT_EQ(cancelled.result, TaskResult{TaskResult::Cancelled{id_n(2).str()}});
  EXPECT_EQ(r.get(id_n(2))->status, TaskState::Cancelled);
  // Cancelled has no way out, not even to itself, so the second attempt is refused.
  auto twice = ask({TaskOperation::Cancel{id_n(2).str()}});
  EXPECT_EQ(error_of(twice), std::pair(std::string("CANCEL_FAILED"),
                                       std::string("invalid task transition from cancelled to cancelled")));
  auto journal = ask({TaskOperation::Journal{"w", std::nullopt, 500}});
  // The second task was submitted without a workspace, so its entries do not pass the filter.
  EXPECT_EQ(ids_of(journal), std::set<std::string>{id_n(1).str()});
  // A limit of 0 means no entries, not an unlimited answer.
  auto none = ask({TaskOperation::Journal{std::nullopt, std::nullopt, 0}});
  EXPECT_EQ(none.result, TaskResult{TaskResult::Journal{}});
}

TEST_F(ExecutorTest, CallersOtherThanTheOperatorSeeOnlyTheirOwnTasks) {
  const std::string mine = id_n(1).str(), theirs = id_n(2).str(), anon = id_n(3).str();
  ASSERT_TRUE(r.submit(id_n(1), origin_of("did:key:zMe"), "w"));
  ASSERT_TRUE(r.submit(id_n(2), origin_of("did:key:zOther"), "w"));
  ASSERT_TRUE(r.submit(id_n(3), origin_of("")));
  const TaskCaller me = TaskCaller::user("did:key:zMe");

  EXPECT_EQ(ids_of(ask({TaskOperation::List{}}, me)), std::set<std::string>{mine});
  // Naming someone else in the filter yields an empty list rather than an error or their tasks.
  EXPECT_TRUE(ids_of(ask({TaskOperation::List{std::nullopt, std::nullopt, "did:key:zOther"}}, me)).empty());
  EXPECT_EQ(ids_of(ask({TaskOperation::List{}})).size(), 3u);  // the operator sees all
  // Anonymous callers see nothing, not even the task submitted with an empty name.
  EXPECT_TRUE(ids_of(ask({TaskOperation::List{}}, TaskCaller::anonymous())).empty());

  EXPECT_TRUE(std::holds_alternative<TaskResult::Task>(ask({TaskOperation::Get{mine}}, me).result.value));
  // Another's task answers exactly like an unknown one.
  EXPECT_EQ(error_of(ask({TaskOperation::Get{theirs}}, me)),
            std::pair(std::string("NOT_FOUND"), "task " + theirs + " not found"));
  EXPECT_EQ(error_of(ask({TaskOperation::Cancel{theirs}}, me)),
            std::pair(std::string("CANCEL_FAILED"), "task not found: " + theirs));
  // Having no name does not make an anonymous caller the owner of the task without one.
  EXPECT_EQ(error_of(ask({TaskOperation::Cancel{anon}}, TaskCaller::anonymous())),
            std::pair(std::string("CANCEL_FAILED"), "task not found: " + anon));
  // The refused cancels must also have left both tasks as they were, which the answers alone do
  // not show.
  EXPECT_EQ(r.get(id_n(2))->status, TaskState::Admitted);
  EXPECT_EQ(r.get(id_n(3))->status, TaskState::Admitted);
  EXPECT_EQ(ask({TaskOperation::Cancel{mine}}, me).result, TaskResult{TaskResult::Cancelled{mine}});

  // Workspace "w" holds tasks of two callers, so adding that filter must not widen what this
  // caller sees.
  EXPECT_EQ(ids_of(ask({TaskOperation::Journal{}}, me)), std::set<std::string>{mine});
  EXPECT_EQ(ids_of(ask({TaskOperation::Journal{"w"}}, me)), std::set<std::string>{mine});
  EXPECT_TRUE(ids_of(ask({TaskOperation::Journal{}}, TaskCaller::anonymous())).empty());
  EXPECT_EQ(ids_of(ask({TaskOperation::Journal{}})).size(), 3u);
}

TEST_F(ExecutorTest, RequestIdsAreCheckedInTheirTextForm) {
  using protocol::TaskRequest;
  EXPECT_TRUE(check_task_request_ids(TaskRequest{1, {TaskOperation::Get{id_n(1).str()}}}));
  // A list request names no task id, so there is nothing to refuse.
  EXPECT_TRUE(check_task_request_ids(TaskRequest{1, {TaskOperation::List{}}}));
  auto bad = check_task_request_ids(TaskRequest{1, {TaskOperation::Cancel{"foo"}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "invalid task_id: expected urn:zinq:task:<hex> (got: foo)");
  // One bad id is enough to refuse the request, even behind a good one. Here the prefix is right
  // and just two digits follow, so the reason given is the one about digits.
  auto bad_list = check_task_request_ids(
      TaskRequest{1, {TaskOperation::Subscribe{{id_n(1).str(), "urn:zinq:task:12"}}}});
  ASSERT_FALSE(bad_list);
  EXPECT_EQ(bad_list.error().to_string(),
            "invalid task_id: expected 16 lowercase hex characters after prefix "
            "(got: urn:zinq:task:12)");
}

}  // namespace
}  // namespace zinq::task
