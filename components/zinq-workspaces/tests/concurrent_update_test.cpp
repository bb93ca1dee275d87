// Two user updates forked from one head of "main", an INSERT DATA of a new batch and a
// DELETE/INSERT WHERE over an older one, landed one after the other through the write road
// (the second by a three-way merge). What main's live state answers must be what a state
// loaded from main's head answers: every batch's subjects, counted and listed.

#include <zinq/workspaces/workspace_handle.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/core/workspace_id.hpp>
#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/statement_pipeline/pipeline.hpp>
#include <zinq/statement_pipeline/update.hpp>
#include <zinq/storage/context_commit.hpp>
#include <zinq/storage/load_state.hpp>
#include <zinq/workspaces/system_vocabulary.hpp>

namespace zinq::workspaces {
namespace {

constexpr int kBatchSize = 5;

std::string insert_batch(const std::string& batch) {
  std::string text = "INSERT DATA {\n";
  for (int i = 0; i < kBatchSize; ++i) {
    const std::string s = "<urn:t:s/" + batch + "/" + std::to_string(i) + ">";
    text += s + " <urn:t:batch> \"" + batch + "\" .\n" + s + " <urn:t:gen> \"0\" .\n";
  }
  return text + "}";
}

std::string move_gens(const std::string& batch, const std::string& gen) {
  return "DELETE { ?s <urn:t:gen> ?g } INSERT { ?s <urn:t:gen> \"" + gen + "\" } WHERE { ?s "
         "<urn:t:batch> \"" + batch + "\" . ?s <urn:t:gen> ?g }";
}

// What a state answers about the batches: the count, the rows, and the gens' rows.
struct Answers {
  std::string count;
  std::size_t rows = 0;
  std::size_t gens = 0;
  friend bool operator==(const Answers&, const Answers&) = default;
};

std::ostream& operator<<(std::ostream& out, const Answers& a) {
  return out << "{count " << a.count << ", rows " << a.rows << ", gens " << a.gens << "}";
}

class ConcurrentUpdateTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    auto done = rt_.block_on(std::move(task));
    EXPECT_TRUE(done.has_value());
    return std::move(done).value();
  }

  // The statement applied to `state` as a user's update, then committed.
  asio::awaitable<Cid> apply_and_commit(storage::StorageContext& state, const std::string& text) {
    auto parsed = parse_sparql::parse_sparql(text);
    EXPECT_TRUE(parsed);
    const runtime::CancellationToken token;
    const statement_pipeline::UpdateOptions options;
    auto applying = statement_pipeline::apply_update_operations(*parsed, state, token, options);
    auto applied = co_await std::move(applying);
    EXPECT_TRUE(applied) << (applied ? "" : applied.error().to_string());
    auto committing = storage::context_commit(state, "update");
    auto commit = co_await std::move(committing);
    EXPECT_TRUE(commit) << (commit ? "" : commit.error().to_string());
    co_return *commit;
  }

  // A write branch of main with the update applied to its fork point's state and committed.
  struct Prepared {
    WriteBranchStart start;
    Cid commit;
  };
  asio::awaitable<Prepared> prepare(const WorkspaceHandle& handle, const std::string& text) {
    auto beginning = handle.begin_branch_write("update", core::default_branch_name());
    auto start = co_await std::move(beginning);
    EXPECT_TRUE(start && start->fork_point);
    auto hydrating = handle.hydrate_state_for_write(*start->fork_point);
    auto state = co_await std::move(hydrating);
    EXPECT_TRUE(state);
    const Cid commit = co_await apply_and_commit(*state, text);
    co_return Prepared{std::move(*start), commit};
  }

  asio::awaitable<bool> land(const WorkspaceHandle& handle, Prepared prepared) {
    auto finalizing = handle.finalize_write(prepared.commit, std::move(prepared.start),
                                            core::default_branch_name(), true);
    auto outcome = co_await std::move(finalizing);
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().to_string());
    co_return outcome.has_value();
  }

  asio::awaitable<Answers> answers(const storage::StorageContext& state) {
    const runtime::CancellationToken token;
    Answers out;
    auto counting = statement_pipeline::execute_query(
        state, "SELECT (COUNT(*) AS ?n) WHERE { ?s <urn:t:batch> ?b }", {}, token);
    auto counted = co_await std::move(counting);
    EXPECT_TRUE(counted) << (counted ? "" : counted.error().to_string());
    const auto& count_rows = std::get<statement_pipeline::SolutionsResult>(counted->result).rows;
    if (count_rows.size() == 1) {
      out.count = sys::binding_as_string(count_rows[0], "n").value_or("?");
    }
    auto listing = statement_pipeline::execute_query(
        state, "SELECT ?s WHERE { ?s <urn:t:batch> ?b }", {}, token);
    auto listed = co_await std::move(listing);
    EXPECT_TRUE(listed);
    out.rows = std::get<statement_pipeline::SolutionsResult>(listed->result).rows.size();
    auto gen_listing = statement_pipeline::execute_query(
        state, "SELECT ?s WHERE { ?s <urn:t:gen> ?g }", {}, token);
    auto gens = co_await std::move(gen_listing);
    EXPECT_TRUE(gens);
    out.gens = std::get<statement_pipeline::SolutionsResult>(gens->result).rows.size();
    co_return out;
  }

  // The IRIs that a SELECT binds to ?x, sorted.
  asio::awaitable<std::vector<std::string>> iris(const storage::StorageContext& state,
                                                 const std::string& select) {
    const runtime::CancellationToken token;
    auto running = statement_pipeline::execute_query(state, select, {}, token);
    auto ran = co_await std::move(running);
    EXPECT_TRUE(ran) << (ran ? "" : ran.error().to_string());
    std::vector<std::string> out;
    if (!ran) co_return out;
    for (const auto& row : std::get<statement_pipeline::SolutionsResult>(ran->result).rows) {
      out.push_back(sys::binding_as_iri(row, "x").value_or("?"));
    }
    std::sort(out.begin(), out.end());
    co_return out;
  }

  std::optional<Cid> main_head(const WorkspaceHandle& handle) {
    return run([&]() -> asio::awaitable<std::optional<Cid>> {
      auto guard = co_await handle.branch_manager().lock.lock();
      co_return handle.branch_manager().registry.branch_head(core::default_branch_name());
    }());
  }

  runtime::Runtime rt_{4};
  std::shared_ptr<blockstore::MemoryCustodyClient> client_ =
      std::make_shared<blockstore::MemoryCustodyClient>();
  blockstore::BlockStore store_{client_};
};

// One writer forks, another's write lands, and so on: each row is an order of forks (f),
// landings (l) and reads of the live state (r) of three writes, an INSERT DATA of batch b1
// and of b2 (and b3) and a DELETE/INSERT WHERE over batch b0 ("u"). After each landing, main's live
// state must answer as the state loaded from main's head does.
TEST_F(ConcurrentUpdateTest, LiveStateAfterMergedUpdatesIsMainsHead) {
  const std::vector<std::vector<std::string>> orders = {
      {"f1", "fu", "l1", "r", "lu", "r"},
      {"f1", "fu", "lu", "r", "l1", "r"},
      // The update merges onto the first insert; the second insert, forked after the first
      // landed, then merges onto that merge, which changed no batch itself.
      {"f1", "fu", "l1", "f2", "r", "lu", "r", "l2", "r"},
      {"fu", "f1", "lu", "f2", "r", "l1", "r", "l2", "r"},
      // Two inserts merge (the live state then holds the merged batch list); an update forked
      // from the first lands on that merge; an insert forked from the merge lands last, onto
      // a head whose batch list its own fork point already had.
      {"f1", "f2", "l1", "fu", "l2", "f3", "r", "lu", "r", "l3", "r"},
  };
  for (const auto& order : orders) {
    std::string name;
    for (const auto& step : order) name += step + " ";
    SCOPED_TRACE(name);
    auto base = storage::new_storage_context(store_, hamt::Hamt(store_), storage::Dictionary{});
    (void)run(apply_and_commit(base, insert_batch("b0")));
    auto handle = workspace_handle_open(rt_.executor(), core::new_workspace_id(),
                                        std::move(base), {});
    std::map<std::string, Prepared> forked;
    for (const auto& step : order) {
      const std::string what = step.substr(1);
      if (step[0] == 'f') {
        const std::string text = what == "u" ? move_gens("b0", "1") : insert_batch("b" + what);
        forked.emplace(what, run(prepare(*handle, text)));
        continue;
      }
      if (step[0] == 'l') {
        EXPECT_TRUE(run(land(*handle, std::move(forked.at(what)))));
        forked.erase(what);
      }
      // After a landing and at a read: the live state answers as main's head does.
      const std::optional<Cid> head = run([&]() -> asio::awaitable<std::optional<Cid>> {
        auto guard = co_await handle->branch_manager().lock.lock();
        co_return handle->branch_manager().registry.branch_head(core::default_branch_name());
      }());
      ASSERT_TRUE(head);
      auto loaded = run(storage::load_state_root(store_, *head, true));
      ASSERT_TRUE(loaded);
      const Answers at_head = run(answers(*loaded));
      const Answers live = run([&]() -> asio::awaitable<Answers> {
        auto guard = co_await handle->handle_read_context();
        EXPECT_EQ(guard->head, head);
        co_return co_await answers(*guard);
      }());
      EXPECT_EQ(live, at_head) << "after " << step << ": the live state answers otherwise than "
                               << "main's head";
    }
    // Batch b0 and every insert of the row, each with its one gen.
    const auto landed = 1 + static_cast<std::size_t>(std::count_if(
        order.begin(), order.end(), [](const std::string& s) { return s[0] == 'f' && s != "fu"; }));
    const Answers live = run([&]() -> asio::awaitable<Answers> {
      auto guard = co_await handle->handle_read_context();
      co_return co_await answers(*guard);
    }());
    EXPECT_EQ(live, (Answers{std::to_string(landed * kBatchSize), landed * kBatchSize,
                             landed * kBatchSize}));
  }
}

// Graphs dropped and added, and a predicate new to the workspace, by writes that land one
// after the other (the second by a three-way merge): main's live state must list the graphs
// and find the quads that the state loaded from main's head lists and finds. The graphs are
// listed through the graph manifest whole (a zero-length path holds in every graph).
TEST_F(ConcurrentUpdateTest, LiveStateListsTheGraphsOfMainsHeadAfterMergedWrites) {
  const std::map<std::string, std::string> writes = {
      {"d", "DROP GRAPH <urn:t:g2>"},
      {"c", "CLEAR GRAPH <urn:t:g1>"},
      {"n", "INSERT DATA { GRAPH <urn:t:g3> { <urn:t:s/n> <urn:t:new> \"n\" } }"},
      {"i", "INSERT DATA { GRAPH <urn:t:g1> { <urn:t:s/i> <urn:t:new> \"i\" } }"},
  };
  // Each order of forks and landings with the graphs main holds at its end.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> orders = {
      {{"fd", "fi", "ld", "li"}, {"urn:t:g1"}},
      {{"fi", "fd", "li", "ld"}, {"urn:t:g1"}},
      {{"fd", "fn", "ld", "ln"}, {"urn:t:g1", "urn:t:g3"}},
      {{"fn", "fd", "ln", "ld"}, {"urn:t:g1", "urn:t:g3"}},
      {{"fc", "fn", "lc", "ln"}, {"urn:t:g2", "urn:t:g3"}},
      {{"fn", "fc", "ln", "lc"}, {"urn:t:g2", "urn:t:g3"}},
  };
  const std::string graphs =
      "SELECT ?x WHERE { GRAPH ?x { <urn:t:s/0> <urn:t:batch>? <urn:t:s/0> } }";
  const std::string news = "SELECT ?x WHERE { GRAPH ?g { ?x <urn:t:new> ?o } }";
  for (const auto& [order, last_graphs] : orders) {
    std::string name;
    for (const auto& step : order) name += step + " ";
    SCOPED_TRACE(name);
    auto base = storage::new_storage_context(store_, hamt::Hamt(store_), storage::Dictionary{});
    (void)run(apply_and_commit(base,
                               "INSERT DATA { GRAPH <urn:t:g1> { <urn:t:s/1> <urn:t:batch> \"1\" }"
                               " GRAPH <urn:t:g2> { <urn:t:s/2> <urn:t:batch> \"2\" } }"));
    auto handle = workspace_handle_open(rt_.executor(), core::new_workspace_id(),
                                        std::move(base), {});
    std::map<std::string, Prepared> forked;
    for (const auto& step : order) {
      const std::string what = step.substr(1);
      if (step[0] == 'f') {
        forked.emplace(what, run(prepare(*handle, writes.at(what))));
        continue;
      }
      EXPECT_TRUE(run(land(*handle, std::move(forked.at(what)))));
      forked.erase(what);
      const std::optional<Cid> head = main_head(*handle);
      ASSERT_TRUE(head);
      auto loaded = run(storage::load_state_root(store_, *head, true));
      ASSERT_TRUE(loaded);
      for (const std::string& select : {graphs, news}) {
        const auto at_head = run(iris(*loaded, select));
        const auto live = run([&]() -> asio::awaitable<std::vector<std::string>> {
          auto guard = co_await handle->handle_read_context();
          EXPECT_EQ(guard->head, head);
          co_return co_await iris(*guard, select);
        }());
        EXPECT_EQ(live, at_head) << "after " << step << ", " << select;
      }
    }
    const auto live = run([&]() -> asio::awaitable<std::vector<std::string>> {
      auto guard = co_await handle->handle_read_context();
      co_return co_await iris(*guard, graphs);
    }());
    EXPECT_EQ(live, last_graphs);
  }
}

}  // namespace
}  // namespace zinq::workspaces
