// The transaction executor over a real node state: the edge cases as one table (targets that
// do not exist, ids that are not open or not the caller's, a second commit, failing and query
// statements, refused callers, the open-transaction limit), expiry on a moved clock, a commit
// whose merge fails because its target went away ("COMMIT_FAILED", the write branch removed),
// and a model: random Begin/Statement/Commit/Rollback from three callers on one workspace
// against a set of triples, main read back after every commit.

#include <zinq/host/transaction_executor.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/branch/persist.hpp>
#include <zinq/workspaces/capabilities/membership.hpp>
#include <zinq/workspaces/workspace_handle.hpp>

#include <unistd.h>

#include "gsp_test_support.hpp"

namespace zinq::host::transaction_executor_test {
namespace {

using protocol::TransactionOperation;
using protocol::TransactionPayload;
using protocol::TransactionRequest;
using protocol::TransactionResponse;
using test::GspHarness;
using Op = protocol::TransactionOperation;

struct ManualClock {
  std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
  std::function<std::chrono::steady_clock::time_point()> clock() const {
    return [n = now] { return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(n->load())); };
  }
  void advance(std::chrono::steady_clock::duration d) const { *now += d.count(); }
};

std::string code_of(const TransactionResponse& r) {
  using Error = protocol::ResultOf<TransactionPayload>::Error;
  if (const auto* e = std::get_if<Error>(&r.result.value)) return e->value.code + ": " + e->value.message;
  return "";
}
const TransactionPayload* ok_of(const TransactionResponse& r) {
  using Ok = protocol::ResultOf<TransactionPayload>::Ok;
  if (const auto* o = std::get_if<Ok>(&r.result.value)) return &o->value;
  return nullptr;
}

class TransactionExecutorTest : public ::testing::Test {
 protected:
  TransactionExecutorTest() {
    h_.add_writer();
    TransactionSettings settings;
    settings.clock = clock_.clock();
    settings.max_open_per_caller = 3;
    executor_ = std::make_shared<HostTransactionExecutor>(h_.state(), settings);
  }

  core::WorkspaceId ws() const { return core::parse_workspace_id(h_.id()).value(); }

  TransactionResponse run(Op op, std::string_view who = test::kGspOwnerDid, std::uint32_t version = 1) {
    TransactionRequest r{version, std::move(op), std::nullopt};
    std::optional<std::string> caller;
    if (!who.empty()) caller = std::string(who);
    return h_.rt().block_on(executor_->execute_transaction_request(std::move(r), std::move(caller))).value();
  }
  std::string begin(std::string_view who = test::kGspOwnerDid, std::optional<core::BranchRef> target = std::nullopt) {
    TransactionResponse r = run({Op::Begin{ws(), std::move(target)}}, who);
    const TransactionPayload* ok = ok_of(r);
    if (ok == nullptr) return "";
    return std::get<TransactionPayload::Started>(ok->value).transaction_id;
  }
  TransactionResponse statement(const std::string& id, std::string text, std::string_view who = test::kGspOwnerDid) {
    return run({Op::Statement{ws(), id, protocol::StatementLanguage::Sparql, std::move(text)}}, who);
  }
  TransactionResponse commit(const std::string& id, std::string_view who = test::kGspOwnerDid) {
    return run({Op::Commit{ws(), id}}, who);
  }
  TransactionResponse rollback(const std::string& id, std::string_view who = test::kGspOwnerDid) {
    return run({Op::Rollback{ws(), id}}, who);
  }

  // The default graph of main, as N-Triples lines.
  std::set<std::string> main_triples() {
    auto request =
        h_.request(protocol::GraphStoreOperation::Get, std::string(blockstore::kDefaultGraphIri));
    auto read = h_.rt().block_on(h_.executor()->get(request, GspHarness::caller(test::kGspOwnerDid))).value();
    std::set<std::string> out;
    if (!read.body) return out;
    std::string text;
    std::vector<std::uint8_t> buffer(4096);
    for (;;) {
      auto got = h_.rt().block_on(read.body->read_some(buffer)).value().value();
      if (got == 0) break;
      text.append(reinterpret_cast<const char*>(buffer.data()), got);
    }
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.insert(line);
    }
    return out;
  }
  std::vector<std::string> txn_branches() {
    std::vector<std::string> out;
    for (const auto& name : h_.branch_names()) {
      if (name.starts_with("txn/")) out.push_back(name);
    }
    return out;
  }

  ManualClock clock_;
  GspHarness h_{blockstore::BlockStore(std::make_shared<blockstore::MemoryCustodyClient>())};
  std::shared_ptr<HostTransactionExecutor> executor_;
};


constexpr std::string_view kInsertA = "INSERT DATA { <urn:s> <urn:p> \"a\" }";
constexpr std::string_view kInsertB = "INSERT DATA { <urn:s> <urn:p> \"b\" }";
constexpr std::string_view kLineA = "<urn:s> <urn:p> \"a\" .";
constexpr std::string_view kLineB = "<urn:s> <urn:p> \"b\" .";

TEST_F(TransactionExecutorTest, EdgeCases) {
  const std::string unknown(32, '0');
  EXPECT_EQ(code_of(run({Op::Begin{ws(), core::BranchRef(core::parse_branch_name("nope").value())}})),
            "NOT_FOUND: target branch nope not found");
  const auto missing_id = core::parse_branch_id("urn:zinq:branch:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2b01").value();
  EXPECT_EQ(code_of(run({Op::Begin{ws(), core::BranchRef(missing_id)}})),
            "NOT_FOUND: target branch urn:zinq:branch:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2b01 not found");
  EXPECT_EQ(code_of(run({Op::Begin{ws(), std::nullopt}}, test::kGspStrangerDid)).substr(0, 13), "UNAUTHORIZED:");
  const auto other_ws = test::ws_id(core::WorkspaceKind::Workspace, 9);
  h_.loader()->set_not_hosted(other_ws);
  EXPECT_EQ(code_of(run({Op::Begin{other_ws, std::nullopt}})), "NOT_FOUND: workspace " + other_ws.urn() + " not found");

  // Two transactions: two ids of 32 lower-case hex digits, two "txn/" branches.
  const std::string t1 = begin();
  const std::string t2 = begin();
  ASSERT_EQ(t1.size(), 32u);
  ASSERT_EQ(t2.size(), 32u);
  EXPECT_NE(t1, t2);
  EXPECT_EQ(t1.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(txn_branches().size(), 2u);

  struct Row {
    std::string name;
    TransactionResponse got;
    std::string code;  // empty: Ok
  };
  const std::vector<Row> rows = {
      {"statement, unknown id", statement(unknown, std::string(kInsertA)), "NOT_FOUND: no active transaction"},
      {"commit, unknown id", commit(unknown), "NOT_FOUND: no active transaction"},
      {"rollback, unknown id", rollback(unknown), "NOT_FOUND: no active transaction"},
      {"another caller's statement", statement(t1, std::string(kInsertA), test::kGspWriterDid),
       "NOT_FOUND: no active transaction"},
      {"another caller's commit", commit(t1, test::kGspWriterDid), "NOT_FOUND: no active transaction"},
      {"update", statement(t1, std::string(kInsertA)), ""},
      {"failing statement", statement(t1, "INSERT DATA { <urn:s> <urn:p> }"), "EXECUTION_ERROR"},
      {"update after a failure", statement(t1, std::string(kInsertB)), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(code_of(row.got).substr(0, row.code.size()), row.code);
    if (row.code.empty()) EXPECT_TRUE(std::holds_alternative<TransactionPayload::StatementOk>(ok_of(row.got)->value));
  }
  // A query sees the transaction's own writes, main does not yet.
  TransactionResponse query = statement(t1, "SELECT ?o WHERE { <urn:s> <urn:p> ?o } ORDER BY ?o");
  ASSERT_NE(ok_of(query), nullptr) << code_of(query);
  const auto& batch = std::get<TransactionPayload::StatementResult>(ok_of(query)->value).batch;
  EXPECT_EQ(batch.variables, std::vector<std::string>{"o"});
  ASSERT_EQ(batch.rows.size(), 2u);
  EXPECT_EQ(batch.rows[0][0], std::optional<std::string>("\"a\""));
  EXPECT_TRUE(main_triples().empty());

  TransactionResponse committed = commit(t1);
  ASSERT_NE(ok_of(committed), nullptr) << code_of(committed);
  const std::string& cid = std::get<TransactionPayload::Committed>(ok_of(committed)->value).commit;
  EXPECT_EQ(cid.size(), 64u);
  EXPECT_EQ(main_triples(), (std::set<std::string>{std::string(kLineA), std::string(kLineB)}));
  EXPECT_EQ(code_of(commit(t1)), "NOT_FOUND: no active transaction");
  EXPECT_EQ(code_of(rollback(t1)), "NOT_FOUND: no active transaction");

  EXPECT_TRUE(std::holds_alternative<TransactionPayload::RolledBack>(ok_of(rollback(t2))->value));
  EXPECT_TRUE(txn_branches().empty());

  // The open-transaction limit counts per caller.
  const std::string a = begin(), b = begin(), c = begin();
  EXPECT_EQ(code_of(run({Op::Begin{ws(), std::nullopt}})), "BEGIN_FAILED: too many open transactions");
  const std::string writers = begin(test::kGspWriterDid);
  EXPECT_FALSE(writers.empty());
  for (const auto& id : {a, b, c}) (void)rollback(id);
  (void)rollback(writers, test::kGspWriterDid);
  EXPECT_TRUE(txn_branches().empty());
}

TEST_F(TransactionExecutorTest, AnIdleTransactionExpiresWithItsBranch) {
  const std::string idle = begin();
  const std::string busy = begin();
  ASSERT_FALSE(idle.empty());
  ASSERT_EQ(statement(busy, std::string(kInsertA)).version, 1u);
  clock_.advance(std::chrono::minutes(6));
  ASSERT_EQ(code_of(statement(busy, std::string(kInsertB))), "");
  clock_.advance(std::chrono::minutes(5));
  // Eleven minutes idle: gone at the next use of the table, branch and all; the other one,
  // used five minutes ago, stays.
  EXPECT_EQ(code_of(statement(idle, std::string(kInsertA))), "NOT_FOUND: no active transaction");
  EXPECT_EQ(txn_branches().size(), 1u);
  ASSERT_EQ(code_of(commit(busy)), "");
  EXPECT_EQ(main_triples(), (std::set<std::string>{std::string(kLineA), std::string(kLineB)}));
  EXPECT_TRUE(txn_branches().empty());
}

// A Writer's standing is read once and outlives commits of data, also of a transaction that
// tries to take the membership away (it does not see the system graph, so it takes nothing);
// the revocation itself is seen at the very next Begin.
TEST_F(TransactionExecutorTest, ACachedWriterIsRefusedOnceRevoked) {
  const std::string first = begin(test::kGspWriterDid);
  ASSERT_EQ(first.size(), 32U) << first;
  ASSERT_EQ(code_of(rollback(first, test::kGspWriterDid)), "");
  const std::uint64_t known = workspaces::membership_reads_made();
  const std::string revoke_in_transaction = "DELETE WHERE { GRAPH <urn:zinq:workspaces> { ?m ?p <" +
                                            std::string(test::kGspWriterDid) + "> } }";
  const std::vector<std::string> texts = {std::string(kInsertA), revoke_in_transaction,
                                          std::string(kInsertB)};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::string id = begin();
    ASSERT_EQ(id.size(), 32U) << id;
    EXPECT_EQ(code_of(statement(id, text)), "");
    EXPECT_EQ(code_of(commit(id)), "");
    const std::string writers = begin(test::kGspWriterDid);
    ASSERT_EQ(writers.size(), 32U) << writers;
    ASSERT_EQ(code_of(rollback(writers, test::kGspWriterDid)), "");
  }
  EXPECT_EQ(main_triples(), (std::set<std::string>{std::string(kLineA), std::string(kLineB)}));
  // The owner's standing was read at the first of those Begins; the Writer's never again.
  EXPECT_EQ(workspaces::membership_reads_made(), known + 1);

  const auto owner = core::parse_did_key(test::kGspOwnerDid).value();
  const auto writer = core::parse_did_key(test::kGspWriterDid).value();
  ASSERT_TRUE(h_.rt().block_on(workspaces::revoke_member(*h_.handle(), owner, writer)).value());
  const TransactionResponse refused = run({Op::Begin{ws(), std::nullopt}}, test::kGspWriterDid);
  EXPECT_EQ(code_of(refused), "UNAUTHORIZED: " + std::string(test::kGspWriterDid) +
                                  " has no Writer membership in " + h_.id());
  EXPECT_TRUE(txn_branches().empty());
}

TEST_F(TransactionExecutorTest, ACommitWhoseMergeFailsIsCommitFailed) {
  // A target branch of its own, removed before the commit: the merge has nowhere to land.
  const auto feature = core::parse_branch_name("feature").value();
  h_.rt().block_on([&]() -> asio::awaitable<void> {
        branch::PendingBatch batch;
        {
          auto locking = h_.handle()->branch_manager().lock.lock();
          auto guard = co_await std::move(locking);
          auto made = h_.handle()->branch_manager().registry.branch_create_from(feature, std::nullopt);
          EXPECT_TRUE(made.has_value());
          batch = h_.handle()->branch_manager().registry.branch_take_pending();
        }
        auto flushing = branch::branch_flush_pending(std::move(batch));
        co_await std::move(flushing);
      }())
      .value();
  const std::string id = begin(test::kGspOwnerDid, core::BranchRef(feature));
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(code_of(statement(id, std::string(kInsertA))), "");
  const std::optional<std::string> head = h_.main_head();
  h_.rt().block_on(h_.handle()->handle_delete_branch(feature)).value();
  const TransactionResponse failed = commit(id);
  EXPECT_EQ(code_of(failed).substr(0, 14), "COMMIT_FAILED:") << code_of(failed);
  EXPECT_EQ(h_.main_head(), head);
  EXPECT_TRUE(txn_branches().empty());
  EXPECT_EQ(code_of(commit(id)), "NOT_FOUND: no active transaction");
  EXPECT_TRUE(main_triples().empty());
}

// Three callers (two members, one stranger) at random on one workspace: after every commit
// main holds exactly what the committed transactions wrote; rolled-back, failed and refused
// work never shows, and no "txn/" branch outlives its transaction.
TEST_F(TransactionExecutorTest, ModelOfThreeCallers) {
  std::mt19937 random(72);
  const std::vector<std::string_view> callers = {test::kGspOwnerDid, test::kGspWriterDid, test::kGspStrangerDid};
  struct Open {
    std::string id;
    std::string_view owner;
    std::set<std::string> base;     // main when it began
    std::set<std::string> added;    // its inserts
    std::set<std::string> removed;  // base triples it deleted
  };
  std::vector<Open> open;
  std::set<std::string> model;
  int fresh = 0;
  int commits_made = 0;
  for (int step = 0; step < 240; ++step) {
    const int action = static_cast<int>(random() % 10);
    const std::string_view who = callers[random() % callers.size()];
    if (open.empty() || action < 2) {
      const std::string id = begin(who);
      if (who == test::kGspStrangerDid) {
        EXPECT_TRUE(id.empty());
        continue;
      }
      if (id.empty()) continue;  // at the per-caller limit
      open.push_back({id, who, model, {}, {}});
      continue;
    }
    Open& t = open[random() % open.size()];
    if (action < 7) {
      if (who != t.owner) {
        EXPECT_EQ(code_of(statement(t.id, std::string(kInsertA), who)), "NOT_FOUND: no active transaction");
        continue;
      }
      if (action == 6) {
        EXPECT_EQ(code_of(statement(t.id, "INSERT DATA { <urn:broken> }", who)).substr(0, 15), "EXECUTION_ERROR");
        continue;
      }
      if (action == 5 && !t.base.empty()) {
        // Deletes a triple it saw in main when it began.
        const std::string line = *std::next(t.base.begin(), static_cast<long>(random() % t.base.size()));
        const std::string triple = line.substr(0, line.size() - 2);
        ASSERT_EQ(code_of(statement(t.id, "DELETE DATA { " + triple + " }", who)), "");
        t.removed.insert(line);
        continue;
      }
      const std::string n = std::to_string(fresh++);
      ASSERT_EQ(code_of(statement(t.id, "INSERT DATA { <urn:s" + n + "> <urn:p> \"v" + n + "\" }", who)), "");
      t.added.insert("<urn:s" + n + "> <urn:p> \"v" + n + "\" .");
      continue;
    }
    const bool commits = action < 9;
    const std::string id = t.id;
    const std::string_view owner = t.owner;
    if (commits) {
      ASSERT_EQ(code_of(commit(id, owner)), "") << "step " << step;
      ++commits_made;
      for (const auto& line : t.removed) model.erase(line);
      model.insert(t.added.begin(), t.added.end());
    } else {
      ASSERT_EQ(code_of(rollback(id, owner)), "");
    }
    open.erase(std::find_if(open.begin(), open.end(), [&](const Open& o) { return o.id == id; }));
    EXPECT_EQ(main_triples(), model) << "step " << step;
  }
  for (const Open& t : open) ASSERT_EQ(code_of(rollback(t.id, t.owner)), "");
  EXPECT_EQ(main_triples(), model);
  EXPECT_TRUE(txn_branches().empty());
  EXPECT_GT(commits_made, 10);
  EXPECT_GT(model.size(), 10u);
}

// A transaction forked from main's head starts from the state the workspace holds loaded: with
// every block read failing, Begin still answers Started (and the working state holds main's
// triples). A fork point the workspace does not hold loaded (a branch left behind by main)
// still needs the store, and Begin says so.
TEST(TransactionWorkingState, ABeginAtMainsHeadForksTheLoadedState) {
  auto custody = std::make_shared<blockstore::MemoryCustodyClient>();
  GspHarness h{blockstore::BlockStore(custody)};
  const core::WorkspaceId ws = core::parse_workspace_id(h.id()).value();
  auto executor = std::make_shared<HostTransactionExecutor>(h.state());
  auto run = [&](Op op) {
    TransactionRequest r{1, std::move(op), std::nullopt};
    std::optional<std::string> caller(test::kGspOwnerDid);
    return h.rt().block_on(executor->execute_transaction_request(std::move(r), std::move(caller))).value();
  };
  auto begin = [&](std::optional<core::BranchRef> target = std::nullopt) {
    const TransactionResponse r = run({Op::Begin{ws, std::move(target)}});
    const TransactionPayload* ok = ok_of(r);
    return ok ? std::get<TransactionPayload::Started>(ok->value).transaction_id : code_of(r);
  };
  auto sparql = [&](const std::string& txn, std::string_view text) {
    return run({Op::Statement{ws, txn, protocol::StatementLanguage::Sparql, std::string(text)}});
  };
  const std::string first = begin();
  ASSERT_EQ(code_of(sparql(first, kInsertA)), "");
  ASSERT_EQ(code_of(run({Op::Commit{ws, first}})), "");
  // A branch at this head, left behind once main moves on.
  const auto old = core::parse_branch_name("old").value();
  h.rt().block_on([&]() -> asio::awaitable<void> {
       branch::PendingBatch batch;
       {
         auto locking = h.handle()->branch_manager().lock.lock();
         auto guard = co_await std::move(locking);
         auto& registry = h.handle()->branch_manager().registry;
         auto made = registry.branch_create_from(old, core::default_branch_name());
         EXPECT_TRUE(made.has_value());
         batch = registry.branch_take_pending();
       }
       auto flushing = branch::branch_flush_pending(std::move(batch));
       co_await std::move(flushing);
     }())
      .value();
  const std::string second = begin();
  ASSERT_EQ(code_of(sparql(second, kInsertB)), "");
  ASSERT_EQ(code_of(run({Op::Commit{ws, second}})), "");
  // The caller's standing at this head is known from now on; then the store stops answering.
  const std::string warm = begin();
  ASSERT_EQ(code_of(run({Op::Rollback{ws, warm}})), "");
  custody->fail_gets();

  const std::string txn = begin();
  ASSERT_EQ(txn.size(), 32U) << txn;
  const std::string behind = begin(core::BranchRef(old));
  EXPECT_EQ(behind.substr(0, 13), "BEGIN_FAILED:") << behind;
  custody->clear_faults();
  // The fork is main's state: both committed triples, read as the store answers again.
  const TransactionResponse read = sparql(txn, "SELECT ?o WHERE { <urn:s> <urn:p> ?o }");
  ASSERT_EQ(code_of(read), "");
  EXPECT_EQ(std::get<TransactionPayload::StatementResult>(ok_of(read)->value).batch.rows.size(), 2U);
  EXPECT_EQ(code_of(run({Op::Rollback{ws, txn}})), "");
  const std::string again = begin(core::BranchRef(old));
  ASSERT_EQ(again.size(), 32U) << again;
  EXPECT_EQ(code_of(run({Op::Rollback{ws, again}})), "");
}

// Kept in a directory: after a commit, a rollback, an expiry and a failed commit, the
// workspace opened again from its head file and branch files holds no "txn/" branch, and main
// holds the committed triple.
TEST(TransactionBranchFiles, AReopenedWorkspaceHoldsNoTransactionBranch) {
  const auto dir = std::filesystem::temp_directory_path() / ("zinq-txn-files-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  blockstore::BlockStore store(std::make_shared<blockstore::MemoryCustodyClient>());
  std::optional<core::WorkspaceId> id;
  {
    GspHarness h(store, {}, dir);
    id = core::parse_workspace_id(h.id()).value();
    ManualClock clock;
    TransactionSettings settings;
    settings.clock = clock.clock();
    auto executor = std::make_shared<HostTransactionExecutor>(h.state(), settings);
    auto run = [&](Op op) {
      TransactionRequest r{1, std::move(op), std::nullopt};
      return h.rt().block_on(executor->execute_transaction_request(std::move(r), std::string(test::kGspOwnerDid))).value();
    };
    auto begin = [&](std::optional<core::BranchRef> target = std::nullopt) {
      const TransactionResponse r = run({Op::Begin{*id, std::move(target)}});
      return std::get<TransactionPayload::Started>(ok_of(r)->value).transaction_id;
    };
    auto insert = [&](const std::string& txn) {
      return run({Op::Statement{*id, txn, protocol::StatementLanguage::Sparql, std::string(kInsertA)}});
    };
    const std::string committed = begin();
    const std::string rolled_back = begin();
    const std::string expiring = begin();
    ASSERT_EQ(code_of(insert(rolled_back)), "");
    ASSERT_EQ(code_of(run({Op::Rollback{*id, rolled_back}})), "");
    clock.advance(std::chrono::minutes(6));
    ASSERT_EQ(code_of(insert(committed)), "");
    clock.advance(std::chrono::minutes(6));
    ASSERT_EQ(code_of(run({Op::Commit{*id, committed}})), "");  // the idle one goes on the way
    ASSERT_EQ(code_of(run({Op::Commit{*id, expiring}})), "NOT_FOUND: no active transaction");
    // A commit whose target went away.
    const auto feature = core::parse_branch_name("feature").value();
    h.rt().block_on([&]() -> asio::awaitable<void> {
           branch::PendingBatch batch;
           {
             auto locking = h.handle()->branch_manager().lock.lock();
             auto guard = co_await std::move(locking);
             (void)h.handle()->branch_manager().registry.branch_create_from(feature, std::nullopt);
             batch = h.handle()->branch_manager().registry.branch_take_pending();
           }
           auto flushing = branch::branch_flush_pending(std::move(batch));
           co_await std::move(flushing);
         }())
        .value();
    const std::string failing = begin(core::BranchRef(feature));
    h.rt().block_on(h.handle()->handle_delete_branch(feature)).value();
    ASSERT_EQ(code_of(run({Op::Commit{*id, failing}})).substr(0, 14), "COMMIT_FAILED:");
  }
  runtime::Runtime rt(2);
  auto reopened = rt.block_on(workspaces::workspace_handle_open_directory(rt.executor(), *id, store, dir)).value();
  ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
  std::vector<std::string> names;
  rt.block_on([&]() -> asio::awaitable<void> {
      auto locking = (*reopened)->branch_manager().lock.lock();
      auto guard = co_await std::move(locking);
      for (const auto& item : (*reopened)->branch_manager().registry.branch_list()) {
        if (item.entry->state != branch::BranchState::Deleted) names.push_back(item.entry->name);
      }
    }())
      .value();
  EXPECT_EQ(names, std::vector<std::string>{"main"});
  reopened->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zinq::host::transaction_executor_test
