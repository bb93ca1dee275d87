// The node's statement context over a real node state: a workspace made by genesis (its owner an
// Active Owner), opened through the bouncer; updates written through write branches and the
// merger; the membership checks of every statement; branch statements; and writes whose block
// puts fail part-way, which must leave the data and the branches as they were.

#include <zinq/host/statement_context.hpp>

#include <zinq/host/service_wiring.hpp>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/bouncer/bouncer.hpp>
#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/runtime/spawn.hpp>
#include <zinq/statement_pipeline/pipeline.hpp>
#include <zinq/statement_pipeline/transaction_statement.hpp>
#include <zinq/telemetry/metrics.hpp>
#include <zinq/workspaces/capabilities/membership.hpp>
#include <zinq/workspaces/handle_builder.hpp>

#include "host_test_support.hpp"

namespace zinq::host {
namespace {

using network::StatementAccess;
using network::StatementCaller;

// Drives the context's resolve, execute_update and execute_branch_statement as three callers of
// one workspace: its Owner from genesis, a Writer who is a member only once add_writer has run,
// and a stranger who never joins. Each test gets a fresh fixture, whose helpers block on a
// coroutine and turn its outcome into text or sorted rows, so the tests compare plain values.
// Statements reach the workspace by its id, while memberships are changed and branches listed
// directly on the handle.
constexpr std::string_view kOwnerDid = "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK";
constexpr std::string_view kWriterDid = "did:key:z6MkjchhfUsD6mmvni8mCdXHw216Xrm9bQe2mBH1P5RDjVJG";
constexpr std::string_view kStrangerDid = "did:key:z6MkiTBz1ymuepAQ4HEHYSF1H8quG5GLVVQR3djdX3mDooWp";

class StatementContextTest : public ::testing::Test {
 protected:
  using model_statement = parse_sparql::model::SparqlStatement;

  void SetUp() override {
    bouncer::BouncerOptions options;
    // The bouncer gets a bare pointer, so metrics_ has to outlive it; it is declared ahead of
    // state_ and bouncer_ and is therefore destroyed after both.
    options.metrics = &metrics_;
    bouncer_ = std::make_shared<bouncer::Bouncer>(loader_, bouncer::BouncerConfig{}, options);
    bouncer_->set_eviction_listener(registry_eviction_listener(state_));
    ASSERT_TRUE(state_->state_install_residency(bouncer_));
    // The store sits on client_, the same client the fault test tells to fail, so injected put
    // failures hit this workspace's own writes.
    workspaces::WorkspaceHandleBuilder b{.name = "Notes",
                                         .kind = protocol::WorkspaceKind::Workspace,
                                         .block_store = blockstore::BlockStore(client_),
                                         .owner = core::parse_did_key(kOwnerDid).value()};
    handle_ = run(workspaces::build_workspace_handle(rt_.executor(), std::move(b))).value().handle;
    id_ = handle_->workspace_id().urn();
    loader_->prepare(handle_);
  }

  // Blocks the test thread until the task ends. Only block_on's own result is checked here; when T
  // is itself an expected, as for an update, its error is handed back for the caller to judge.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto result = rt_.block_on(std::move(task));
    EXPECT_TRUE(result.has_value()) << result.error().to_string();
    return std::move(result).value();
  }
  // The text must parse, since value() is taken unchecked. An operation meant to be refused, such
  // as LOAD, therefore has to fail in execution and not here.
  static model_statement parse(std::string_view text) { return parse_sparql::parse_sparql(text).value(); }
  // The update's outcome as text: "ok" or the error's display.
  std::string update(std::string_view text, std::string_view who = kOwnerDid,
                     std::optional<std::string> branch = std::nullopt) {
    const auto statement = parse(text);
    auto done = run(context_->execute_update(id_, std::move(branch), statement, "SPARQL UPDATE",
                                             StatementCaller{std::string(who)}));
    return done ? "ok" : done.error().to_string();
  }
  std::string branch_statement(std::string_view text, std::string_view who = kOwnerDid) {
    const auto statement = parse(text);
    auto done = run(context_->execute_branch_statement(id_, statement, StatementCaller{std::string(who)}));
    return done ? "ok" : done.error().to_string();
  }
  // The rows of a query read through the resolver, sorted.
  std::vector<std::string> rows(std::string_view text, std::string_view who = kOwnerDid) {
    // The lambda is a coroutine that reaches its captures through the closure object. That
    // temporary lives until the end of the full expression, and run blocks within it, so the
    // references hold; handing the task out to finish later would leave them dangling.
    return run([&]() -> asio::awaitable<std::vector<std::string>> {
      auto resolving = context_->resolve(id_, StatementCaller{std::string(who)}, StatementAccess::Read);
      auto resolved = co_await std::move(resolving);
      // An EXPECT and a co_return stand in for ASSERT, whose plain return is not allowed in a
      // coroutine.
      EXPECT_TRUE(resolved) << resolved.error().message;
      if (!resolved) co_return std::vector<std::string>{};
      // The lease stays a local until the rows are copied out, because the query runs on the
      // context it holds.
      auto lease = co_await resolved->reader->read();
      const statement_pipeline::DirectiveList directives;
      const runtime::CancellationToken token;
      auto querying = statement_pipeline::execute_query(*lease.context, text, directives, token);
      auto outcome = co_await std::move(querying);
      EXPECT_TRUE(outcome) << outcome.error().to_string();
      std::vector<std::string> out;
      if (!outcome) co_return out;
      for (const auto& row : statement_pipeline::query_result_table(*outcome).rows) {
        std::string line;
        for (const auto& cell : row) line += (cell ? *cell : "-") + " ";
        out.push_back(line);
      }
      // The queries have no ORDER BY, so without the sort two reads of the same data could differ
      // in order and fail a comparison.
      std::sort(out.begin(), out.end());
      co_return out;
    }());
  }
  std::vector<std::string> branch_names() {
    return run([&]() -> asio::awaitable<std::vector<std::string>> {
      // The manager's lock is held until the coroutine ends, so the registry is not walked while a
      // holder of that lock changes it; the names leave as copies.
      auto guard = co_await handle_->branch_manager().lock.lock();
      std::vector<std::string> out;
      for (const auto& item : handle_->branch_manager().registry.branch_list()) {
        // A dropped branch counts as gone even if its entry is still listed as Deleted. The names
        // keep the registry's order, which callers should not rely on.
        if (item.entry->state != branch::BranchState::Deleted) out.push_back(item.entry->name);
      }
      co_return out;
    }());
  }
  // Membership takes two steps in this order: the Owner invites, then the writer accepts. A failed
  // ASSERT leaves only this helper, and the calling test goes on.
  void add_writer() {
    auto owner = core::parse_did_key(kOwnerDid).value();
    auto writer = core::parse_did_key(kWriterDid).value();
    ASSERT_TRUE(run(workspaces::invite_member(*handle_, owner, writer, workspaces::MemberRole::Writer)));
    ASSERT_TRUE(run(workspaces::accept_invitation(*handle_, writer)));
  }

  // Declaration order matters: host_ and loader_ need rt_'s executor, state_ needs host_, and
  // context_ needs state_. The runtime comes first, so it is destroyed last.
  runtime::Runtime rt_{4};
  telemetry::MetricsRegistry metrics_;
  std::shared_ptr<blockstore::MemoryCustodyClient> client_ = std::make_shared<blockstore::MemoryCustodyClient>();
  WorkspaceHandlePtr host_ = test::memory_handle(rt_.executor(), test::ws_id(core::WorkspaceKind::HostRoot, 1));
  std::shared_ptr<test::CountingLoader> loader_ = std::make_shared<test::CountingLoader>(rt_.executor());
  SharedNodeState state_ = SharedNodeState(node_state_new(host_));
  std::shared_ptr<bouncer::Bouncer> bouncer_;
  std::shared_ptr<HostStatementContext> context_ = std::make_shared<HostStatementContext>(state_);
  WorkspaceHandlePtr handle_;
  std::string id_;
};

TEST_F(StatementContextTest, ResolveNamesTheWorkspaceAndChecksTheCaller) {
  // A case with an empty code must resolve, and its caller must be an Owner, because the loop then
  // expects metadata_allowed as well.
  struct Case {
    std::optional<std::string> id;
    std::string_view who;
    StatementAccess access;
    std::string code;     // "" when it resolves
    std::string message;  // a fragment
  };
  const std::string stranger_id = test::ws_id(core::WorkspaceKind::Workspace, 9).urn();
  // Marks this id so that the third case ends in "workspace not found" and not in a membership
  // refusal.
  loader_->set_not_hosted(test::ws_id(core::WorkspaceKind::Workspace, 8));
  const std::vector<Case> cases = {
      {std::nullopt, kOwnerDid, StatementAccess::Read, "WORKSPACE_ERROR",
       "no workspace named: the request carries no workspace_id"},
      {"urn:zinq:workspace:not-a-uuid", kOwnerDid, StatementAccess::Read, "WORKSPACE_ERROR", "invalid workspace ID: "},
      {test::ws_id(core::WorkspaceKind::Workspace, 8).urn(), kOwnerDid, StatementAccess::Read, "WORKSPACE_ERROR",
       "workspace not found: " + test::ws_id(core::WorkspaceKind::Workspace, 8).urn()},
      // The host workspace is no client's: nobody is a member there.
      {host_->workspace_id().urn(), kOwnerDid, StatementAccess::Read, "UNAUTHORIZED", "has no Reader membership"},
      {id_, kStrangerDid, StatementAccess::Read, "UNAUTHORIZED",
       std::string(kStrangerDid) + " has no Reader membership in " + id_},
      {id_, kOwnerDid, StatementAccess::ResetMain, "", ""},
      {id_, kOwnerDid, StatementAccess::Read, "", ""},
  };
  for (const Case& c : cases) {
    auto resolved = run(context_->resolve(c.id, StatementCaller{std::string(c.who)}, c.access));
    if (c.code.empty()) {
      ASSERT_TRUE(resolved) << resolved.error().message;
      EXPECT_TRUE(resolved->metadata_allowed);  // an Owner
      continue;
    }
    ASSERT_FALSE(resolved) << c.id.value_or("(none)");
    EXPECT_EQ(resolved.error().code, c.code) << resolved.error().message;
    EXPECT_NE(resolved.error().message.find(c.message), std::string::npos) << resolved.error().message;
  }
  add_writer();
  auto writer = run(context_->resolve(id_, StatementCaller{std::string(kWriterDid)}, StatementAccess::Write));
  ASSERT_TRUE(writer);
  EXPECT_FALSE(writer->metadata_allowed);  // system graphs are for Admins and Owners
  // The Writer who just passed for Write is refused here: the access asked for decides the role
  // needed, and ResetMain needs an Owner.
  auto reset = run(context_->resolve(id_, StatementCaller{std::string(kWriterDid)}, StatementAccess::ResetMain));
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().message, std::string(kWriterDid) + " has no Owner membership in " + id_);
}

TEST_F(StatementContextTest, UpdatesLandThroughTheMergerAndLeaveNoWriteBranch) {
  EXPECT_EQ(update("INSERT DATA { <http://e/a> <http://e/p> \"1\" }"), "ok");
  EXPECT_EQ(rows("SELECT ?s ?o WHERE { ?s <http://e/p> ?o }"),
            (std::vector<std::string>{"<http://e/a> \"1\" "}));
  EXPECT_EQ(branch_names(), std::vector<std::string>{"main"});
  // A failed update says why and leaves no branch behind (nor any change).
  EXPECT_NE(update("LOAD <http://e/doc>").find("unsupported update operation"), std::string::npos);
  EXPECT_NE(update("INSERT DATA { GRAPH <urn:zinq:workspaces> { <http://e/x> <http://e/y> 1 } }"), "ok");
  EXPECT_NE(update("INSERT DATA { <http://e/b> <http://e/p> \"2\" }", kStrangerDid).find("has no Writer membership"),
            std::string::npos);
  EXPECT_NE(update("INSERT DATA { <http://e/b> <http://e/p> \"2\" }", kOwnerDid, "no such branch"), "ok");
  EXPECT_EQ(branch_names(), std::vector<std::string>{"main"});
  EXPECT_EQ(rows("SELECT ?s WHERE { ?s <http://e/p> ?o }").size(), 1U);

  // Fifty writers at once: every one lands.
  std::vector<runtime::JoinHandle<std::expected<void, core::SystemError>>> writes;
  // All statements are parsed before the first spawn, so the vector no longer grows, and moves its
  // elements, while updates run on them; it also outlives the joins below.
  std::vector<model_statement> statements;
  for (int i = 0; i < 50; ++i) {
    statements.push_back(parse("INSERT DATA { <http://e/n" + std::to_string(i) + "> <http://e/q> " +
                               std::to_string(i) + " }"));
  }
  for (int i = 0; i < 50; ++i) {
    writes.push_back(runtime::spawn(rt_.executor(),
                                    context_->execute_update(id_, std::nullopt, statements[i], "SPARQL UPDATE",
                                                             StatementCaller{std::string(kOwnerDid)})));
  }
  for (auto& w : writes) {
    // Two layers: the outer result says whether the task could be joined, the inner one whether
    // the update landed. The outer is asserted first because the next line dereferences it.
    auto done = w.blocking_join();
    ASSERT_TRUE(done);
    EXPECT_TRUE(*done) << done->error().to_string();
  }
  EXPECT_EQ(rows("SELECT ?s WHERE { ?s <http://e/q> ?o }").size(), 50U);
  EXPECT_EQ(branch_names(), std::vector<std::string>{"main"});
}

TEST_F(StatementContextTest, FailingBlockPutsLeaveDataAndBranchesAsTheyWere) {
  ASSERT_EQ(update("INSERT DATA { <http://e/a> <http://e/p> \"1\" }"), "ok");
  const auto before = rows("SELECT ?s ?p ?o WHERE { ?s ?p ?o }");
  int failed = 0;
  // Each round lets one more put through before the failures start, so the break point moves step
  // by step through the update. The sweep stops at the first update that lands, or after k = 39.
  for (std::size_t k = 0; k < 40; ++k) {
    client_->fail_puts_after(k);
    // The value changes with k, so anything left behind by a round shows up as an extra row
    // against `before`.
    const std::string outcome = update("INSERT DATA { <http://e/b> <http://e/p> \"" + std::to_string(k) + "\" }");
    // Faults are cleared before the outcome is looked at, so the checks and the undo below run on
    // a working store.
    client_->clear_faults();
    if (outcome == "ok") {
      // Enough puts succeeded to land: undo it for the next round.
      ASSERT_EQ(update("DELETE DATA { <http://e/b> <http://e/p> \"" + std::to_string(k) + "\" }"), "ok");
      break;
    }
    ++failed;
    EXPECT_EQ(rows("SELECT ?s ?p ?o WHERE { ?s ?p ?o }"), before) << "k=" << k << ": " << outcome;
    EXPECT_EQ(branch_names(), std::vector<std::string>{"main"}) << "k=" << k << ": " << outcome;
  }
  // Keeps the test from passing emptily: if k = 0 had already landed, no failure would have been
  // tried.
  EXPECT_GT(failed, 0);
}

TEST_F(StatementContextTest, BranchStatements) {
  ASSERT_EQ(update("INSERT DATA { <http://e/a> <http://e/p> \"1\" }"), "ok");
  EXPECT_EQ(branch_statement("SELECT * WHERE { ?s ?p ?o }"), "block store read error: expected branch management operation");
  EXPECT_EQ(branch_statement("CREATE BRANCH 'feature'"), "ok");
  auto names = branch_names();
  ASSERT_EQ(names.size(), 2U);
  // The registry's order is not assumed, so main may be either of the two.
  const std::string feature = names[0] == "main" ? names[1] : names[0];
  // The branch is named as the statement says, so DROP BRANCH 'feature' finds it.
  EXPECT_EQ(feature, "feature");
  EXPECT_EQ(branch_statement("CREATE BRANCH 'feature'"), "block store write error: branch \"feature\" already exists");
  EXPECT_NE(branch_statement("CREATE BRANCH 'x' FROM 'nowhere'"), "ok");
  EXPECT_EQ(branch_statement("DROP BRANCH 'nothing'"), "block store read error: branch \"nothing\" does not exist");
  EXPECT_EQ(branch_statement("DROP SILENT BRANCH 'nothing'"), "ok");
  // The stranger is tried while the branch still exists, so the refusal cannot come from a missing
  // branch; the Owner's drop on the next line shows it was still there.
  EXPECT_NE(branch_statement("DROP BRANCH '" + feature + "'", kStrangerDid), "ok");
  EXPECT_EQ(branch_statement("DROP BRANCH '" + feature + "'"), "ok");
  EXPECT_EQ(branch_names(), std::vector<std::string>{"main"});

  // Emptying main: an Owner's alone; the data goes, the memberships stay.
  add_writer();
  // A second branch is made so that the check after the reset shows that dropping main removes the
  // other branches too, leaving main alone.
  EXPECT_EQ(branch_statement("CREATE BRANCH 'other'"), "ok");
  // The capital M is deliberate input: 'Main' must be taken as main, which is emptied and not
  // removed.
  EXPECT_NE(branch_statement("DROP BRANCH 'Main'", kWriterDid).find("has no Owner membership"), std::string::npos);
  EXPECT_EQ(branch_statement("DROP BRANCH 'Main'"), "ok");
  EXPECT_TRUE(rows("SELECT ?s WHERE { ?s <http://e/p> ?o }").empty());
  EXPECT_EQ(branch_names(), std::vector<std::string>{"main"});
  EXPECT_EQ(update("INSERT DATA { <http://e/c> <http://e/p> \"3\" }", kWriterDid), "ok");
  EXPECT_EQ(rows("SELECT ?s WHERE { ?s <http://e/p> ?o }").size(), 1U);
}

// The wiring takes the one object as both services.
TEST_F(StatementContextTest, WiredAsResolverAndExecutor) {
  auto services = build_statement_services(context_);
  // Each cast gives the address of that base within context_, so equality shows both services
  // share this one object and neither is a copy or a wrapper.
  EXPECT_EQ(services.resolver.get(), static_cast<network::ContextResolver*>(context_.get()));
  EXPECT_EQ(services.executor.get(), static_cast<network::StatementExecutor*>(context_.get()));
}

}  // namespace
}  // namespace zinq::host
