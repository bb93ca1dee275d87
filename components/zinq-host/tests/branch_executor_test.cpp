// The branch executor over a real node state: a workspace created through the workspace
// executor, written through the statement context, its branches listed, made, dropped and
// merged, and read back after the node restarts from the workspace's directory.

#include <zinq/host/branch_executor.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/blockstore/cid.hpp>
#include <zinq/branch/branch_entry.hpp>
#include <zinq/host/statement_context.hpp>
#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/telemetry/capture.hpp>
#include <zinq/workspaces/capabilities/membership.hpp>

#include "executor_test_support.hpp"

namespace zinq::host {
namespace branch_executor_test {

using protocol::BranchMgmtOperation;
using protocol::BranchMgmtPayload;
using protocol::BranchMgmtResponse;
using Op = BranchMgmtOperation;
using protocol::WorkspaceOperation;
using protocol::WorkspacePayload;

// Unwraps the parse with value(), so it is meant for text known to be valid. ErrorTable calls
// parse_branch_ref directly where it needs the error of a malformed reference.
core::BranchName bname(std::string_view text) { return core::branch_name_from_text(text).value(); }
// Takes a plain name such as "dev" as well as a full "urn:zinq:branch:..." id; the cases in
// ErrorTable use both forms.
core::BranchRef bref(std::string_view text) { return core::parse_branch_ref(text).value(); }

// Gives code and message of an Error result. Any other result gives two empty strings, so
// comparing with {"", ""} or checking that first is empty asserts success.
std::pair<std::string, std::string> error_of(const BranchMgmtResponse& response) {
  if (const auto* e = std::get_if<protocol::BranchMgmtResult::Error>(&response.result.value)) {
    return {e->code, e->message};
  }
  return {"", ""};
}

// Returns a reference into the response, so the caller must keep the response in a named variable
// for as long as the payload is used. A wrong result has nothing to refer to: the failure is
// recorded and the whole test process aborts, ending the tests after it too.
template <class T>
const auto& payload_of(const BranchMgmtResponse& response) {
  // Two variants are opened in turn: first Ok or Error, then, inside Ok, the payload kind T.
  const auto* ok = std::get_if<protocol::BranchMgmtResult::Ok>(&response.result.value);
  if (ok == nullptr) {
    ADD_FAILURE() << "error: " << error_of(response).first << " " << error_of(response).second;
    std::abort();
  }
  const auto* payload = std::get_if<T>(&ok->value.value);
  if (payload == nullptr) {
    ADD_FAILURE() << "unexpected payload";
    std::abort();
  }
  return payload->value;
}

// Each test gets its own node with one workspace, "notes", created by alice, and a branch executor
// on the node's state. Branch requests go through ask, while writes go through a statement context
// and heads are read straight from the branch registry. The executor's answers are thereby checked
// against state it did not report itself.
class BranchExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The workspace id comes from the answer and replaces the fresh one the member started with,
    // which names no workspace.
    auto created = node.ask(WorkspaceOperation{WorkspaceOperation::Create{"notes", protocol::WorkspaceKind::Workspace,
                                                                          std::nullopt}},
                            alice.did);
    ws = test::payload_of<WorkspacePayload::Created>(created).workspace_id;
    // Gives main content and a head, which several tests unwrap with value(). If this assertion
    // fails, GoogleTest skips the test body, so the still empty branches pointer is not used.
    ASSERT_EQ(update(std::nullopt, "INSERT DATA { <http://e/a> <http://e/p> \"main\" }"), "ok");
    branches = std::make_shared<HostBranchExecutor>(node.state);
  }

  // The caller is identified by did, passed beside the request; the token is a fixed text and the
  // same for everyone. Each call also checks that the response repeats the request's version, for
  // refusals as well as successes.
  BranchMgmtResponse ask(Op op, std::optional<std::string> did, std::uint32_t version = 9) {
    auto response = node.run(branches->execute_branch_request(
        protocol::BranchMgmtRequest{version, std::move(op), std::string("token")}, std::move(did)));
    EXPECT_EQ(response.version, version);
    return response;
  }
  BranchMgmtResponse as_alice(Op op) { return ask(std::move(op), alice.did); }

  // Returns "ok" or the error's text, so a failed comparison prints the reason. Without a branch
  // the write goes to main. A new statement context is made for each call, so nothing is carried
  // from one update to the next in the context itself.
  std::string update(std::optional<std::string> branch, std::string_view text) {
    auto context = std::make_shared<HostStatementContext>(node.state);
    const auto statement = parse_sparql::parse_sparql(text).value();
    auto done = node.run(context->execute_update(ws.urn(), std::move(branch), statement, "SPARQL UPDATE",
                                                 network::StatementCaller{alice.did}));
    return done ? "ok" : done.error().to_string();
  }

  WorkspaceHandlePtr handle() { return node.run(node.state->registry_get_or_open(ws)).value(); }

  // Reads the head as hex text, the form the executor's answers use, or nullopt if the branch has
  // no head.
  std::optional<std::string> head_of(std::string_view name) {
    auto h = handle();
    // The coroutine uses the lambda's captures, so the lambda must outlive it. It does, because
    // node.run returns the finished result before the temporary lambda is destroyed at the end of
    // the full expression.
    return node.run([&]() -> asio::awaitable<std::optional<std::string>> {
      auto guard = co_await h->branch_manager().lock.lock();
      auto head = h->branch_manager().registry.branch_head(bname(name));
      co_return head ? std::optional(blockstore::cid_hex(*head)) : std::nullopt;
    }());
  }

  // An entry put into the registry as a branch file would hold it.
  void insert_entry(std::string name, std::optional<std::string> parent, branch::BranchState state) {
    // Goes past the executor's checks, which lets ErrorTable set up an entry already in the
    // Deleted state, a parent that is a commit id and a parent urn that does not parse.
    auto h = handle();
    node.run([&]() -> asio::awaitable<int> {
      auto guard = co_await h->branch_manager().lock.lock();
      auto& registry = h->branch_manager().registry;
      const auto id = branch::new_branch_id();
      // The entry's head is main's current head, so it points at an existing commit whatever its
      // parent text says.
      auto entry = branch::new_branch_entry(id.urn(), name, head_of_locked(registry), std::move(parent));
      entry.state = state;
      registry.insert_loaded(id, bname(name), std::move(entry));
      co_return 0;
    }());
  }
  // Takes no lock: the caller must already hold the branch manager's lock, as insert_entry does.
  static std::optional<std::string> head_of_locked(const branch::BranchManager& registry) {
    auto head = registry.branch_head(core::default_branch_name());
    return head ? std::optional(branch::head_text(*head)) : std::nullopt;
  }

  // Keeps the rows in the order of the answer, which the ordering check in CreateListGet relies
  // on. Without a did the request is made as alice.
  std::vector<std::string> listed_names(std::optional<std::string> did = std::nullopt) {
    // The response is a named local because the loop below walks a reference into it; a temporary
    // would be gone before the first row.
    auto response = ask(Op{Op::List{ws}}, did ? did : alice.did);
    std::vector<std::string> out;
    for (const auto& row : payload_of<BranchMgmtPayload::BranchList>(response)) out.push_back(row.name.str());
    return out;
  }

  // Declaration order matters: the node is built on the runtime and the wallet on the node, and
  // destruction runs in reverse, so the executor goes first and the runtime outlives the node. The
  // log capture is there before both.
  telemetry::LogCapture log_{"info"};
  runtime::Runtime rt_{4};
  test::ExecutorNode node{rt_};
  test::ExecutorNode::Wallet alice = node.new_wallet("alice");
  core::WorkspaceId ws = core::new_workspace_id();
  std::shared_ptr<HostBranchExecutor> branches;
};

// The refusals and not-found answers, each with its exact text.
TEST_F(BranchExecutorTest, ErrorTable) {
  // Used twice: as the parent text of "from-commit" and in the message expected when merging that
  // branch without a target.
  const std::string main_head = head_of("main").value();
  insert_entry("gone", std::nullopt, branch::BranchState::Deleted);
  insert_entry("from-commit", main_head, branch::BranchState::Active);
  insert_entry("bad-parent", "urn:zinq:branch:not-a-uuid", branch::BranchState::Active);
  const auto missing_ws = core::new_workspace_id();
  struct Case {
    const char* label;
    Op op;
    std::string code;
    std::string message;
  };
  // Every case expects a refusal, so none should change the state the next one sees. The three
  // inserted entries supply the deleted branch and the two unusable parents; merges with nullopt
  // as target are the ones that make the executor read the source's parent.
  const std::vector<Case> cases = {
      {"unknown workspace", Op{Op::List{missing_ws}}, "NOT_FOUND", "workspace not found"},
      {"unknown workspace, merge", Op{Op::Merge{missing_ws, bref("main"), std::nullopt}}, "NOT_FOUND",
       "workspace not found"},
      {"delete main", Op{Op::Delete{ws, bname("main")}}, "BAD_REQUEST", "cannot delete the main branch"},
      {"delete unknown", Op{Op::Delete{ws, bname("nope")}}, "INTERNAL",
       "delete failed: " + core::SystemError(core::StorageError::Read{"branch \"nope\" does not exist"}).to_string()},
      {"get unknown", Op{Op::Get{ws, bref("nope")}}, "NOT_FOUND", "branch not found: nope"},
      {"get deleted", Op{Op::Get{ws, bref("gone")}}, "NOT_FOUND", "branch not found: gone"},
      {"get unknown id", Op{Op::Get{ws, bref("urn:zinq:branch:00000000-0000-4000-8000-000000000000")}}, "NOT_FOUND",
       "branch not found: urn:zinq:branch:00000000-0000-4000-8000-000000000000"},
      {"create from unknown", Op{Op::Create{ws, bname("x"), bref("nope")}}, "NOT_FOUND",
       "parent branch not found: nope"},
      {"create from deleted", Op{Op::Create{ws, std::nullopt, bref("gone")}}, "NOT_FOUND",
       "parent branch not found: gone"},
      {"create existing", Op{Op::Create{ws, bname("from-commit"), std::nullopt}}, "CONFLICT",
       "branch already exists: from-commit"},
      {"merge unknown source", Op{Op::Merge{ws, bref("nope"), std::nullopt}}, "NOT_FOUND",
       "source branch not found: nope"},
      {"merge into unknown", Op{Op::Merge{ws, bref("from-commit"), bref("nope")}}, "NOT_FOUND",
       "target branch not found"},
      {"merge main without target", Op{Op::Merge{ws, bref("main"), std::nullopt}}, "BAD_REQUEST",
       "missing merge target: source branch has no parent; provide target explicitly"},
      {"parent is a commit id", Op{Op::Merge{ws, bref("from-commit"), std::nullopt}}, "NOT_FOUND",
       "parent branch not found: " + main_head},
      {"parent urn without uuid", Op{Op::Merge{ws, bref("bad-parent"), std::nullopt}}, "BAD_REQUEST",
       "invalid parent reference in branch: " +
           core::parse_branch_ref("urn:zinq:branch:not-a-uuid").error().to_string()},
      {"merge into itself", Op{Op::Merge{ws, bref("from-commit"), bref("from-commit")}}, "MERGE_FAILED",
       "merge conflict: cannot merge branch \"from-commit\" into itself"},
  };
  for (const auto& c : cases) {
    // The operation is copied out of the table, since as_alice takes it by value and moves it on.
    EXPECT_EQ(error_of(as_alice(c.op)), std::make_pair(c.code, c.message)) << c.label;
  }
  // The deleted entry is still listed, with its state.
  auto listing = as_alice(Op{Op::List{ws}});
  const auto& rows = payload_of<BranchMgmtPayload::BranchList>(listing);
  // List differs from Get here: the same entry was answered with "branch not found: gone" above.
  auto gone = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.name.str() == "gone"; });
  ASSERT_NE(gone, rows.end());
  EXPECT_EQ(gone->state, "Deleted");
}

// Create without a name forks "main"; with a name it starts at the parent's head; both name
// their parent by id. List is ordered byte by byte; Get describes one branch.
TEST_F(BranchExecutorTest, CreateListGet) {
  // Creating a branch adds no commit, so the heads of both new branches below are compared with
  // this one value.
  const std::string main_head = head_of("main").value();
  auto main_detail = as_alice(Op{Op::Get{ws, bref("main")}});
  const auto main_id = payload_of<BranchMgmtPayload::Detail>(main_detail).id;

  // With neither name nor parent given, the name is generated under "branch/" and the parent is
  // main.
  auto forked = as_alice(Op{Op::Create{ws, std::nullopt, std::nullopt}});
  const auto& generated = payload_of<BranchMgmtPayload::Created>(forked);
  EXPECT_TRUE(generated.name.str().starts_with("branch/")) << generated.name.str();
  EXPECT_EQ(generated.head, main_head);
  EXPECT_EQ(generated.parent, main_id);

  // Here the parent is given by id instead of being left out, and the answer must name the same
  // parent id.
  auto named = as_alice(Op{Op::Create{ws, bname("dev"), core::BranchRef(main_id)}});
  const auto& dev = payload_of<BranchMgmtPayload::Created>(named);
  EXPECT_EQ(dev.name.str(), "dev");
  EXPECT_EQ(dev.head, main_head);
  EXPECT_EQ(dev.parent, main_id);
  EXPECT_EQ(error_of(as_alice(Op{Op::Create{ws, bname("dev"), std::nullopt}})),
            std::make_pair(std::string("CONFLICT"), std::string("branch already exists: dev")));

  // The names separate byte order from other orders: 'Z' sorts before 'a', and '-' before '0'
  // before 'b'. The full list is Zed, a-b, a0, ab, branch/..., dev, main. An order that ignores
  // case would put Zed last.
  for (const char* name : {"Zed", "a-b", "a0", "ab"}) {
    const auto created = as_alice(Op{Op::Create{ws, bname(name), bref("dev")}});
    EXPECT_EQ(error_of(created).first, "") << name << " " << error_of(created).second;
  }
  auto names = listed_names();
  auto sorted = names;
  std::sort(sorted.begin(), sorted.end());  // std::string compares bytes
  EXPECT_EQ(names, sorted);
  // Seven is main, the generated fork, dev and the four names from the loop.
  EXPECT_EQ(names.size(), 7u);

  // Looks the branch up by the id from the Created answer, so that id must lead back to "dev".
  auto got = as_alice(Op{Op::Get{ws, core::BranchRef(dev.id)}});
  const auto& detail = payload_of<BranchMgmtPayload::Detail>(got);
  EXPECT_EQ(detail.name.str(), "dev");
  EXPECT_EQ(detail.state, "Active");
  EXPECT_EQ(detail.head, main_head);
  EXPECT_EQ(detail.parent, main_id);
  EXPECT_FALSE(detail.created_at.empty());
}

// A branch made here, written to and merged without a target lands in the branch it came from:
// both commit fields are main's new head, and what was written there reads on main.
TEST_F(BranchExecutorTest, MergeIntoParent) {
  // No parent is given, so staging records main as its parent, which is where the merge below must
  // go.
  ASSERT_EQ(error_of(as_alice(Op{Op::Create{ws, bname("staging"), std::nullopt}})).first, "");
  ASSERT_EQ(update(std::string("staging"), "INSERT DATA { <http://e/b> <http://e/p> \"staged\" }"), "ok");
  const std::string before = head_of("main").value();
  // Drops the events of the set-up, the create and the write, so the phases gathered below come
  // from the merge alone.
  log_.clear();
  auto merged = as_alice(Op{Op::Merge{ws, bref("staging"), std::nullopt}});
  const auto& result = payload_of<BranchMgmtPayload::Merged>(merged);
  // The head is written as hex, two digits a byte, so 64 characters are a 32-byte id.
  EXPECT_EQ(result.merge_commit.size(), 64u);
  EXPECT_EQ(result.merge_commit, result.target_head);
  EXPECT_EQ(head_of("main"), result.target_head);
  EXPECT_NE(before, result.target_head);
  std::vector<std::string> phases;
  for (const auto& e : log_.events()) {
    // Events without a "task.phase" field are passed over; the comparison then fixes both the
    // number of phases and their order.
    if (auto phase = e.text("task.phase")) phases.push_back(*phase);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"resolving_branches", "merging"}));
  // Merging does not remove the source: it can still be fetched and shows its new state.
  auto detail = as_alice(Op{Op::Get{ws, bref("staging")}});
  EXPECT_EQ(payload_of<BranchMgmtPayload::Detail>(detail).state, "Merged");
}

// List and Get need Reader, Create, Delete and Merge Writer; no session is no caller.
TEST_F(BranchExecutorTest, AccessByStanding) {
  const auto bob = node.new_wallet("bob");
  const auto carol = node.new_wallet("carol");
  auto h = handle();
  const auto alice_did = core::parse_did_key(alice.did).value();
  // A membership takes two steps, alice's invitation and the member's own acceptance. Dave gets
  // neither and stands for a caller with no role at all.
  for (const auto& [who, role] : {std::pair{bob.did, workspaces::MemberRole::Reader},
                                  std::pair{carol.did, workspaces::MemberRole::Writer}}) {
    const auto did = core::parse_did_key(who).value();
    ASSERT_TRUE(node.run(workspaces::invite_member(*h, alice_did, did, role)).has_value());
    ASSERT_TRUE(node.run(workspaces::accept_invitation(*h, did)).has_value());
  }
  const auto dave = node.new_wallet("dave");
  const std::string no_reader = dave.did + " has no Reader membership in " + ws.urn();
  const std::string bob_no_writer = bob.did + " has no Writer membership in " + ws.urn();
  struct Case {
    const char* label;
    Op op;
    std::optional<std::string> did;
    std::string code;
    std::string message;
  };
  // The order of the cases matters. Bob's delete and merge name "w" before carol creates it, and
  // the answer is still UNAUTHORIZED, so standing is checked before the branch is looked up.
  // Carol's merge and delete then need the "w" she has just made, and her delete also shows that a
  // merged branch can be dropped.
  const std::vector<Case> cases = {
      {"anonymous list", Op{Op::List{ws}}, std::nullopt, "UNAUTHORIZED", "branch list requires an authenticated caller"},
      {"anonymous merge", Op{Op::Merge{ws, bref("main"), bref("main")}}, std::nullopt, "UNAUTHORIZED",
       "branch merge requires an authenticated caller"},
      {"stranger list", Op{Op::List{ws}}, dave.did, "UNAUTHORIZED", no_reader},
      {"stranger get", Op{Op::Get{ws, bref("main")}}, dave.did, "UNAUTHORIZED", no_reader},
      {"reader list", Op{Op::List{ws}}, bob.did, "", ""},
      {"reader get", Op{Op::Get{ws, bref("main")}}, bob.did, "", ""},
      {"reader create", Op{Op::Create{ws, bname("r"), std::nullopt}}, bob.did, "UNAUTHORIZED", bob_no_writer},
      {"reader delete", Op{Op::Delete{ws, bname("w")}}, bob.did, "UNAUTHORIZED", bob_no_writer},
      {"reader merge", Op{Op::Merge{ws, bref("w"), std::nullopt}}, bob.did, "UNAUTHORIZED", bob_no_writer},
      {"writer create", Op{Op::Create{ws, bname("w"), std::nullopt}}, carol.did, "", ""},
      {"writer merge", Op{Op::Merge{ws, bref("w"), std::nullopt}}, carol.did, "", ""},
      {"writer delete", Op{Op::Delete{ws, bname("w")}}, carol.did, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(ask(c.op, c.did)), std::make_pair(c.code, c.message)) << c.label;
  }
  // Bob's refused create left no "r" behind. A branch deleted through the executor leaves the
  // list, unlike the entry ErrorTable loads in the Deleted state.
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"main"}));
}

// Created and dropped branches are in the branch files when the answer comes: a node
// restarted at once, opening the workspace from its directory, lists the same branches.
TEST_F(BranchExecutorTest, BranchesSurviveARestart) {
  ASSERT_EQ(error_of(as_alice(Op{Op::Create{ws, bname("keep"), std::nullopt}})).first, "");
  ASSERT_EQ(error_of(as_alice(Op{Op::Create{ws, bname("drop"), std::nullopt}})).first, "");
  ASSERT_EQ(error_of(as_alice(Op{Op::Create{ws, std::nullopt, bref("keep")}})).first, "");
  ASSERT_EQ(error_of(as_alice(Op{Op::Delete{ws, bname("drop")}})).first, "");
  const auto before = listed_names();
  // Three remain: main, keep and the generated fork of keep.
  ASSERT_EQ(before.size(), 3u);

  // This executor was built on the state from before the restart, so it is released first and a
  // new one is made on node.state afterwards.
  branches.reset();
  node.restart();
  // registry_get does not open a workspace, so an empty answer shows that it is not loaded yet.
  // The listing below therefore has to come from the directory and not from memory.
  ASSERT_FALSE(node.run(node.state->registry_get(ws)).has_value());
  branches = std::make_shared<HostBranchExecutor>(node.state);
  EXPECT_EQ(listed_names(), before);
}

}  // namespace branch_executor_test
}  // namespace zinq::host
