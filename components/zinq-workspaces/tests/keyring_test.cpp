// The keyring: store, rotate, remove, lookup and listing; one key per workspace; rows written
// behind the store's back; and that no client query and no log line ever shows a key.
#include <zinq/workspaces/capabilities/keyring.hpp>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/algebra/plan_text.hpp>
#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/statement_pipeline/pipeline.hpp>
#include <zinq/storage/storage_context.hpp>
#include <zinq/telemetry/capture.hpp>
#include <zinq/workspaces/system_update.hpp>
#include <zinq/workspaces/system_update_text.hpp>
#include <zinq/workspaces/system_vocabulary.hpp>

namespace zinq::workspaces {
namespace {

const std::string kKeyA(64, 'a');
const std::string kKeyB = std::string(32, '0') + std::string(32, 'f');

WorkspaceMasterKey key_of(const std::string& hex) { return parse_wmk_hex(hex).value(); }

class KeyringTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    auto result = rt_.block_on(std::move(task));
    EXPECT_TRUE(result.has_value()) << result.error().to_string();
    return std::move(result).value();
  }
  std::shared_ptr<WorkspaceHandle> open() {
    return workspace_handle_open(
        rt_.executor(), core::new_workspace_id(),
        storage::new_storage_context(store_, hamt::Hamt(store_), storage::Dictionary{}));
  }
  std::optional<std::string> lookup_hex(const WorkspaceHandle& h, const core::WorkspaceId& ws) {
    auto key = run(keyring_lookup_workspace_key(h, ws));
    EXPECT_TRUE(key.has_value()) << key.error();
    if (!key || !*key) return std::nullopt;
    return wmk_to_hex(**key);
  }
  void ok(asio::awaitable<std::expected<void, std::string>> write) {
    auto done = run(std::move(write));
    ASSERT_TRUE(done.has_value()) << done.error();
  }
  // A triple put into the keyring graph directly, as a system update, not through the store.
  void insert_row(const WorkspaceHandle& h, std::string_view subject, const sys::SysTerm& object) {
    ok(branch_per_write_execute(
        h,
        sys::compose_system_text("INSERT DATA { GRAPH {} { {} {} {} } }",
                                 {sys::known_iri(sys::kKeyringGraph), *sys::SysIri::checked(subject),
                                  sys::vocab(sys::term::kWorkspaceMasterKey), object}),
        "test row"));
  }

  runtime::Runtime rt_{4};
  blockstore::BlockStore store_{std::make_shared<blockstore::MemoryCustodyClient>()};
};

TEST_F(KeyringTest, StoreRotateRemoveKeepOneKeyPerWorkspace) {
  auto keyring = open();
  const auto ws = core::new_workspace_id();
  const auto other = core::new_workspace_id();
  EXPECT_EQ(lookup_hex(*keyring, ws), std::nullopt);

  ok(keyring_rotate_workspace_key(*keyring, ws, key_of(kKeyA)));  // nothing to rotate
  EXPECT_EQ(lookup_hex(*keyring, ws), std::nullopt);

  ok(keyring_store_workspace_key(*keyring, ws, key_of(kKeyA)));
  ok(keyring_store_workspace_key(*keyring, other, key_of(kKeyA)));
  EXPECT_EQ(lookup_hex(*keyring, ws), kKeyA);
  ok(keyring_store_workspace_key(*keyring, ws, key_of(kKeyB)));  // replaces, never adds
  EXPECT_EQ(lookup_hex(*keyring, ws), kKeyB);

  auto listed = run(keyring_list_workspace_keys(*keyring));
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(wmk_to_hex(listed->at(ws)), kKeyB);
  EXPECT_EQ(wmk_to_hex(listed->at(other)), kKeyA);

  ok(keyring_rotate_workspace_key(*keyring, ws, key_of(kKeyA)));
  EXPECT_EQ(lookup_hex(*keyring, ws), kKeyA);
  ok(keyring_remove_workspace_key(*keyring, ws));
  EXPECT_EQ(lookup_hex(*keyring, ws), std::nullopt);
  ok(keyring_remove_workspace_key(*keyring, ws));  // already gone: no error
  EXPECT_EQ(lookup_hex(*keyring, other), kKeyA);
}

// A rotation keeps the key it replaces as a retired key; the lookup still gives the one key
// that seals; removal takes the retired keys too.
TEST_F(KeyringTest, RotationKeepsTheReplacedKeys) {
  const std::string kKeyC(64, 'c');
  auto keyring = open();
  const auto ws = core::new_workspace_id();
  const auto other = core::new_workspace_id();
  auto retired = [&](const core::WorkspaceId& id) {
    std::set<std::string> out;
    auto keys = run(keyring_lookup_retired_workspace_keys(*keyring, id));
    EXPECT_TRUE(keys.has_value()) << keys.error();
    if (keys) {
      for (const auto& key : *keys) out.insert(wmk_to_hex(key));
    }
    return out;
  };
  ok(keyring_rotate_workspace_key(*keyring, ws, key_of(kKeyA)));  // nothing to rotate, nothing kept
  EXPECT_TRUE(retired(ws).empty());

  ok(keyring_store_workspace_key(*keyring, ws, key_of(kKeyA)));
  ok(keyring_store_workspace_key(*keyring, other, key_of(kKeyA)));
  EXPECT_EQ(lookup_hex(*keyring, ws), kKeyA);
  ok(keyring_rotate_workspace_key(*keyring, ws, key_of(kKeyB)));
  EXPECT_EQ(lookup_hex(*keyring, ws), kKeyB);
  ok(keyring_rotate_workspace_key(*keyring, ws, key_of(kKeyC)));
  EXPECT_EQ(lookup_hex(*keyring, ws), kKeyC);
  EXPECT_EQ(retired(ws), (std::set<std::string>{kKeyA, kKeyB}));
  EXPECT_TRUE(retired(other).empty());
  auto listed = run(keyring_list_workspace_keys(*keyring));
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(listed->size(), 2u);
  EXPECT_EQ(wmk_to_hex(listed->at(ws)), kKeyC);

  ok(keyring_remove_workspace_key(*keyring, ws));
  EXPECT_EQ(lookup_hex(*keyring, ws), std::nullopt);
  EXPECT_TRUE(retired(ws).empty());
  EXPECT_EQ(lookup_hex(*keyring, other), kKeyA);
}

// Rows the store would never write: each makes the lookup of its workspace (when it has one) and
// the whole listing fail with the named problem, and no error text carries a key.
TEST_F(KeyringTest, BadRowsFailLookupAndListing) {
  const auto ws = core::new_workspace_id();
  struct Case {
    const char* what;
    std::string subject;
    std::vector<sys::SysTerm> objects;
    std::string lookup_error;  // empty: the lookup of `ws` is not affected
    std::string list_error;
  };
  const std::string ambiguous = "keyring holds more than one key for workspace " + ws.urn();
  const std::vector<Case> cases = {
      {"two different keys", ws.urn(), {sys::SysTerm::literal(kKeyA), sys::SysTerm::literal(kKeyB)},
       ambiguous, ambiguous},
      {"a key as an IRI", ws.urn(), {*sys::SysIri::checked("urn:hex:" + kKeyA)},
       "expected literal, got: an IRI", "expected literal, got: an IRI"},
      {"a short key", ws.urn(), {sys::SysTerm::literal("abc")},
       "invalid WMK hex length: expected 64, got 3", "invalid WMK hex length: expected 64, got 3"},
      {"a subject that is no workspace id", "urn:zinq:bogus:1", {sys::SysTerm::literal(kKeyA)}, "",
       "invalid workspace ID in keyring: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto keyring = open();
    for (const auto& object : c.objects) insert_row(*keyring, c.subject, object);
    auto looked = run(keyring_lookup_workspace_key(*keyring, ws));
    if (c.lookup_error.empty()) {
      ASSERT_TRUE(looked.has_value()) << looked.error();
      EXPECT_FALSE(looked->has_value());
    } else {
      ASSERT_FALSE(looked.has_value());
      EXPECT_EQ(looked.error(), c.lookup_error);
    }
    auto listed = run(keyring_list_workspace_keys(*keyring));
    ASSERT_FALSE(listed.has_value());
    EXPECT_TRUE(listed.error().starts_with(c.list_error)) << listed.error();
    EXPECT_EQ(listed.error().find(kKeyA), std::string::npos);
  }
  // The same key written twice (once in upper case) is one key, not two.
  auto keyring = open();
  std::string upper = kKeyB;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  insert_row(*keyring, ws.urn(), sys::SysTerm::literal(kKeyB));
  insert_row(*keyring, ws.urn(), sys::SysTerm::literal(upper));
  EXPECT_EQ(lookup_hex(*keyring, ws), kKeyB);
}

// Client queries run the query pipeline as the SPARQL service does, with system graphs shown
// (include_metadata): none of them may return a key, whatever its shape.
TEST_F(KeyringTest, ClientQueriesAndLogsNeverShowAKey) {
  telemetry::LogCapture log("trace");
  auto keyring = open();
  const auto ws = core::new_workspace_id();
  ok(keyring_store_workspace_key(*keyring, ws, key_of(kKeyA)));
  ok(keyring_rotate_workspace_key(*keyring, ws, key_of(kKeyB)));
  const auto other = core::new_workspace_id();
  ok(keyring_store_workspace_key(*keyring, other, key_of(kKeyA)));
  ok(keyring_remove_workspace_key(*keyring, other));
  ok(keyring_store_workspace_key(*keyring, other, key_of(kKeyA)));

  for (const auto& e : log.events()) {
    std::string seen = e.message;
    for (const auto& f : e.fields) {
      std::visit([&](const auto& v) {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) seen += v;
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, telemetry::DebugText>) seen += v.text;
      }, f.value);
    }
    EXPECT_EQ(seen.find(kKeyA), std::string::npos) << e.message;
    EXPECT_EQ(seen.find(kKeyB), std::string::npos) << e.message;
  }

  const std::string wmk = sys::sys_iri(sys::term::kWorkspaceMasterKey);
  const std::vector<std::string> queries = {
      "SELECT * WHERE { GRAPH <urn:zinq:keyring> { ?s ?p ?o } }",
      "SELECT ?g ?s ?p ?o WHERE { GRAPH ?g { ?s ?p ?o } }",
      "SELECT * WHERE { ?s ?p ?o }",
      "SELECT ?s ?k WHERE { GRAPH ?g { ?s <" + wmk + ">+ ?k } }",
      "SELECT ?s ?k WHERE { ?s (<" + wmk + ">|^<" + wmk + ">)* ?k }",
      "SELECT ?k WHERE { GRAPH <urn:zinq:keyring> { <" + ws.urn() + "> <" + wmk + ">/^<" + wmk +
          ">? ?k } }",
      "CONSTRUCT { ?s ?p ?o } WHERE { GRAPH ?g { ?s ?p ?o } }",
      "DESCRIBE <" + ws.urn() + ">",
      "ASK { GRAPH ?g { ?s <" + wmk + "> ?k } }",
  };
  statement_pipeline::QueryDataset client;  // system graphs shown, no keyring access
  client.hide_system_graphs = false;
  for (const std::string& query : queries) {
    SCOPED_TRACE(query);
    auto parsed = parse_sparql::parse_sparql(query);
    ASSERT_TRUE(parsed.has_value());
    auto outcome = run([&]() -> asio::awaitable<statement_pipeline::QueryRun> {
      auto guard = co_await keyring->handle_read_context();
      co_return co_await statement_pipeline::run_query_pipeline(*parsed, *guard, {}, {}, client,
                                                               runtime::CancellationToken());
    }());
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    std::string shown;
    if (auto* rows = std::get_if<statement_pipeline::SolutionsResult>(&outcome->result)) {
      for (const auto& row : rows->rows) {
        for (const auto& [name, term] : row) shown += algebra::render_term(term) + " ";
      }
    } else if (auto* graph = std::get_if<statement_pipeline::GraphResult>(&outcome->result)) {
      for (const auto& t : graph->triples) shown += algebra::render_term(t.object) + " ";
    } else if (auto* ask = std::get_if<statement_pipeline::BooleanResult>(&outcome->result)) {
      EXPECT_FALSE(ask->value);
    }
    EXPECT_EQ(shown.find(kKeyB), std::string::npos) << shown;
    EXPECT_EQ(shown.find(kKeyA), std::string::npos) << shown;
  }
  // The node's own read does see them: the queries above would have caught a leak.
  auto own = run(sys::system_select(*keyring, queries[0]));
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->size(), 3u);  // both workspaces' keys, and the one the rotation retired
}

}  // namespace
}  // namespace zinq::workspaces
