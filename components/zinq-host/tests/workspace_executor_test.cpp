// The workspace executor over a real node state: wallets made by the wallet executor, workspaces
// created through genesis, opened through the host's bouncer loader from their directories, and
// read back through the statement context that client queries use.

#include <zinq/host/workspace_executor.hpp>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <future>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/core/name.hpp>
#include <zinq/core/user_id.hpp>
#include <zinq/fs/fault_injecting_file_layer.hpp>
#include <zinq/fs/file_layer.hpp>
#include <zinq/host/membership_checker.hpp>
#include <zinq/host/statement_context.hpp>
#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/runtime/notify.hpp>
#include <zinq/runtime/spawn.hpp>
#include <zinq/statement_pipeline/pipeline.hpp>
#include <zinq/statement_pipeline/transaction_statement.hpp>
#include <zinq/telemetry/capture.hpp>
#include <zinq/workspaces/capabilities/hosted_registry.hpp>
#include <zinq/workspaces/capabilities/keyring.hpp>
#include <zinq/workspaces/capabilities/membership.hpp>
#include <zinq/workspaces/capabilities/metadata.hpp>
#include <zinq/workspaces/capabilities/mounts.hpp>
#include <zinq/workspaces/head_file.hpp>

#include "executor_test_support.hpp"

namespace zinq::host::workspace_executor_test {
namespace {

using protocol::WorkspaceKind;
using protocol::WorkspaceOperation;
using protocol::WorkspacePayload;
using Op = WorkspaceOperation;
using test::error_of;
using test::payload_of;

constexpr std::string_view kNoWalletDid = "did:key:z6MkiTBz1ymuepAQ4HEHYSF1H8quG5GLVVQR3djdX3mDooWp";

Op create_op(std::string name, WorkspaceKind kind = WorkspaceKind::Workspace) {
  return Op{Op::Create{std::move(name), kind, std::nullopt}};
}

// A pull whose first connection waits until the gate opens, then fails like every other.
struct GatedPull {
  runtime::Notify gate;
  std::promise<void> reached;  // set once the first connection waits
  std::atomic<int> connects{0};
};

asio::awaitable<std::optional<PullCatalogView>> one_host_view(std::string host) {
  PullCatalogView view;
  view.hosts = {std::move(host)};
  view.name = "pulled";
  co_return view;
}

asio::awaitable<std::expected<endpoint::Connection, core::SystemError>> gated_connect(
    std::shared_ptr<GatedPull> gated) {
  if (gated->connects.fetch_add(1) == 0) {
    gated->reached.set_value();
    auto waiting = gated->gate.notified();
    co_await std::move(waiting);
  }
  co_return std::unexpected(
      core::SystemError(core::NetworkError::PeerConnection{"no host answers in this test"}));
}

// A read of the names that fails while `names_reads_refused` is above zero, and otherwise
// reads as the node does.
std::atomic<int> names_reads_refused{0};

asio::awaitable<std::expected<WorkspaceNameIndex::Names, std::string>> names_read_refused_first(
    const workspaces::WorkspaceHandle& host) {
  if (names_reads_refused.fetch_sub(1) > 0) {
    co_return std::unexpected(std::string("the read is refused in this test"));
  }
  static const WorkspaceNameIndex reading_as_the_node;
  auto reading = reading_as_the_node.reader()(host);
  co_return co_await std::move(reading);
}

// The host's loader, counting the loads from disk of each workspace.
class CountingLoader final : public bouncer::WorkspaceLoader {
 public:
  explicit CountingLoader(std::shared_ptr<BouncerLoader> inner) : inner_(std::move(inner)) {}
  asio::awaitable<bool> is_hosted(const core::WorkspaceId& id) override {
    return inner_->is_hosted(id);
  }
  asio::awaitable<std::expected<bouncer::WorkspaceHandlePtr, std::string>> load(
      const core::WorkspaceId& id) override {
    {
      std::lock_guard lock(mu_);
      ++loads_[id];
    }
    return inner_->load(id);
  }
  int loads(const core::WorkspaceId& id) {
    std::lock_guard lock(mu_);
    return loads_[id];
  }

 private:
  std::shared_ptr<BouncerLoader> inner_;
  std::mutex mu_;
  std::map<core::WorkspaceId, int> loads_;
};

// Starts the node again (nothing open) with its bouncer over a counting loader.
std::shared_ptr<CountingLoader> restart_counting(test::ExecutorNode& node) {
  auto listed = node.run(node.state->state_workspace_list());
  node.stop();
  std::shared_ptr<CountingLoader> counting;
  node.start(true, true, std::nullopt, listed, /*with_bouncer=*/true,
             [&](std::shared_ptr<BouncerLoader> inner) {
               counting = std::make_shared<CountingLoader>(std::move(inner));
               return std::static_pointer_cast<bouncer::WorkspaceLoader>(counting);
             });
  return counting;
}

class WorkspaceExecutorTest : public ::testing::Test {
 protected:
  core::WorkspaceId create(test::ExecutorNode& node, const std::string& did, std::string name) {
    auto response = node.ask(create_op(std::move(name)), did);
    return payload_of<WorkspacePayload::Created>(response).workspace_id;
  }
  // The rows of a SELECT through the statement context, as the statement services read.
  std::vector<std::string> select(test::ExecutorNode& node, const core::WorkspaceId& id, const std::string& did,
                                  std::string_view text) {
    auto context = std::make_shared<HostStatementContext>(node.state);
    return node.run([&]() -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      auto resolving = context->resolve(id.urn(), network::StatementCaller{did}, network::StatementAccess::Read);
      auto resolved = co_await std::move(resolving);
      EXPECT_TRUE(resolved) << resolved.error().message;
      if (!resolved) co_return out;
      auto lease = co_await resolved->reader->read();
      const statement_pipeline::DirectiveList directives;
      const runtime::CancellationToken token;
      auto querying = statement_pipeline::execute_query(*lease.context, text, directives, token);
      auto outcome = co_await std::move(querying);
      EXPECT_TRUE(outcome) << outcome.error().to_string();
      if (!outcome) co_return out;
      for (const auto& row : statement_pipeline::query_result_table(*outcome).rows) {
        std::string line;
        for (const auto& cell : row) line += (cell ? *cell : "-") + " ";
        out.push_back(line);
      }
      co_return out;
    }());
  }
  std::string update(test::ExecutorNode& node, const core::WorkspaceId& id, const std::string& did,
                     std::string_view text) {
    auto context = std::make_shared<HostStatementContext>(node.state);
    const auto statement = parse_sparql::parse_sparql(text).value();
    auto done = node.run(context->execute_update(id.urn(), std::nullopt, statement, "SPARQL UPDATE",
                                                 network::StatementCaller{did}));
    return done ? "ok" : done.error().to_string();
  }

  telemetry::LogCapture log_{"trace"};
  runtime::Runtime rt_{4};
};

// The refusals of creation, each checked in its place: the wallet kind before the caller, the
// caller before the name, the wallet before anything is laid down.
TEST_F(WorkspaceExecutorTest, CreateRefusals) {
  test::ExecutorNode node(rt_);
  test::ExecutorNode no_identity(rt_, true, /*identity=*/false);
  test::ExecutorNode no_factory(rt_, /*factory=*/false);
  const auto alice = node.new_wallet("alice");
  const std::string long_name(64, 'x');
  struct Case {
    const char* label;
    test::ExecutorNode* on;
    Op op;
    std::optional<std::string> did;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"wallet kind, no session", &node, create_op("w", WorkspaceKind::Wallet), std::nullopt, "BAD_REQUEST",
       "wallet creation must use the zinq/wallet/1 protocol"},
      {"no session", &node, create_op("notes"), std::nullopt, "UNAUTHORIZED",
       "workspace creation requires an authenticated caller"},
      {"a DID in the request is no session", &node, Op{Op::Create{"notes", WorkspaceKind::Workspace, alice.did}},
       std::nullopt, "UNAUTHORIZED", "workspace creation requires an authenticated caller"},
      {"64-byte name", &node, create_op(long_name), alice.did, "BAD_REQUEST",
       core::workspace_name_from_text(long_name).error().to_string()},
      {"no wallet", &node, create_op("notes"), std::string(kNoWalletDid), "PRECONDITION_FAILED",
       "no wallet found for " + std::string(kNoWalletDid) +
           " \u2014 create a wallet before creating workspaces"},
      {"no node identity", &no_identity, create_op("notes"), alice.did, "INTERNAL",
       "workspace create requires a running node daemon"},
      {"no custodian factory", &no_factory, create_op("notes"), alice.did, "INTERNAL",
       "zivurerav factory not configured \u2014 cannot create workspace"},
  };
  const auto before = node.directories();
  for (const auto& c : cases) {
    auto response = c.on->ask(c.op, c.did);
    EXPECT_EQ(error_of(response), std::make_pair(c.code, c.message)) << c.label;
  }
  EXPECT_EQ(node.directories(), before);
  EXPECT_TRUE(no_factory.directories().empty());
  EXPECT_EQ(node.run(node.state->state_workspace_list()), (std::vector<core::WorkspaceId>{alice.id}));
}

// Names clash by their slug (case, runs of punctuation) within one kind; a wallet's name does
// not keep a workspace from taking it.
TEST_F(WorkspaceExecutorTest, SlugClashes) {
  test::ExecutorNode node(rt_);
  const auto alice = node.new_wallet("Field Notes");
  create(node, alice.did, "Field Notes");
  struct Case {
    std::string name;
    std::string code;
  };
  for (const auto& c : std::vector<Case>{{"field notes", "CONFLICT"}, {"FIELD -- notes!!", "CONFLICT"},
                                         {"  Field_Notes ", "CONFLICT"}, {"field notes 2", ""}}) {
    auto response = node.ask(create_op(c.name), alice.did);
    EXPECT_EQ(error_of(response).first, c.code) << c.name;
    if (!c.code.empty()) {
      EXPECT_EQ(error_of(response).second, "a workspace named \"field-notes\" already exists on this node");
    }
  }
}

// A name is taken by its creation and freed by a rename or a delete, whichever way the node
// last listed its descriptions; a kind without a class of its own is registered, and listed
// back, as a plain workspace, so its name keeps a plain workspace from taking it.
TEST_F(WorkspaceExecutorTest, NamesFollowCreateRenameAndDelete) {
  test::ExecutorNode node(rt_);
  const auto alice = node.new_wallet();
  auto code = [&](Op op) { return error_of(node.ask(std::move(op), alice.did)).first; };
  const auto first = create(node, alice.did, "alpha");
  struct Step {
    std::string what;
    Op op;
    std::string code;
  };
  const std::vector<Step> steps{
      {"alpha again", create_op("Alpha"), "CONFLICT"},
      {"rename to beta", Op{Op::Rename{first, "beta"}}, ""},
      {"alpha, freed by the rename", create_op("alpha"), ""},
      {"alpha, taken again", create_op("ALPHA"), "CONFLICT"},
      {"beta, taken by the rename", create_op("beta"), "CONFLICT"},
      {"delete beta", Op{Op::Delete{first}}, ""},
      {"beta, freed by the delete", create_op("beta"), ""},
      {"beta, taken again", create_op("beta"), "CONFLICT"},
      {"gamma, derived", create_op("gamma", WorkspaceKind::Derived), ""},
      {"gamma, plain", create_op("gamma"), "CONFLICT"},
  };
  for (const auto& step : steps) EXPECT_EQ(code(step.op), step.code) << step.what;

  // A fresh start lists the descriptions again and finds the same names taken.
  auto listed = node.run(node.state->state_workspace_list());
  node.stop();
  node.start(true, true, std::nullopt, listed);
  for (const auto& name : {"alpha", "beta", "gamma"}) {
    EXPECT_EQ(code(create_op(name)), "CONFLICT") << name;
  }
  EXPECT_EQ(code(create_op("delta")), "");
}

// A name check whose read of the names fails answers from the descriptions for that creation
// alone and keeps nothing: a later creation of a name registered before still finds it taken.
TEST_F(WorkspaceExecutorTest, AFailedReadOfTheNamesFreesNoName) {
  test::ExecutorNode node(rt_);
  const auto alice = node.new_wallet();
  create(node, alice.did, "alpha");
  auto lock = std::make_shared<runtime::AsyncMutex>();
  auto names = std::make_shared<WorkspaceNameIndex>(
      WorkspaceNameIndex::Reader(names_read_refused_first));
  const auto node_did = core::parse_did_key(node.node->did()).value();
  auto code = [&](std::string name) {
    auto creating = create_workspace(node.data_dir, node.state, node_did, std::move(name),
                                     WorkspaceKind::Workspace, alice.did, lock, 1, names);
    return error_of(node.run(std::move(creating))).first;
  };
  names_reads_refused = 1;
  EXPECT_EQ(code("beta"), "");
  EXPECT_EQ(code("alpha"), "CONFLICT");
  EXPECT_EQ(code("beta"), "CONFLICT");
  EXPECT_EQ(code("gamma"), "");
}

// What registrations put into the mount table, one mount at a time, is what a rebuild from every
// mount record lists: the wallets under the host, the workspaces under their creators' wallets,
// and a workspace registered again under a new name in its old place.
TEST_F(WorkspaceExecutorTest, RegistrationsKeepTheMountTableAsARebuildLists) {
  test::ExecutorNode node(rt_);
  const auto alice = node.new_wallet("alice");
  const auto bob = node.new_wallet("bob");
  std::vector<core::WorkspaceId> made;
  for (int i = 0; i < 8; ++i) made.push_back(create(node, alice.did, "made " + std::to_string(i)));
  made.push_back(create(node, bob.did, "bobs"));
  auto table = [&]() {
    return node.run([](SharedNodeState state) -> asio::awaitable<MountTable> {
      auto guard = co_await state->state_mounts_read();
      co_return *guard;
    }(node.state));
  };
  auto rebuilt = [&]() {
    node.run(node.state->reload_mount_table());
    return table();
  };
  const MountTable kept = table();
  ASSERT_EQ(kept.at(alice.id).size(), 8u);
  ASSERT_EQ(kept.at(bob.id).size(), 1u);
  EXPECT_EQ(kept.at(node.state->host_workspace_id()).size(), 2u);
  EXPECT_EQ(kept, rebuilt());

  const auto owner = core::parse_did_key(alice.did).value();
  node.run(register_workspace_metadata(*node.state, owner, made[2], "Two Again", alice.id,
                                       core::WorkspaceKind::Workspace));
  const MountTable again = table();
  ASSERT_EQ(again.at(alice.id).size(), 8u);
  EXPECT_EQ(again.at(alice.id).back().source, made[2]);
  EXPECT_EQ(again.at(alice.id).back().alias->str(), "two-again");
  EXPECT_EQ(again, rebuilt());
}

// A wallet's own mount of a workspace follows, in the table, the mounts the host records for
// the wallet: a registration's mount goes in among the host's, where a rebuild lists it.
TEST_F(WorkspaceExecutorTest, ARegisteredMountGoesBeforeTheWalletsOwnMounts) {
  test::ExecutorNode node(rt_);
  const auto alice = node.new_wallet("alice");
  const auto first = create(node, alice.did, "first");
  auto opened = node.run(node.state->registry_get_or_open(alice.id));
  ASSERT_TRUE(opened.has_value());
  const WorkspaceMount own{first, "main", std::nullopt,
                           core::workspace_name_from_text("own").value(), 5, MountType::Content};
  auto mounting = workspaces::upsert_workspace_mount(**opened, alice.id, own);
  ASSERT_TRUE(node.run(std::move(mounting)).has_value());
  node.run(node.state->reload_mount_table());
  auto table = [&]() {
    return node.run([](SharedNodeState state) -> asio::awaitable<MountTable> {
      auto guard = co_await state->state_mounts_read();
      co_return *guard;
    }(node.state));
  };
  ASSERT_EQ(table().at(alice.id).size(), 2u);
  EXPECT_EQ(table().at(alice.id).back().alias->str(), "own");

  create(node, alice.did, "second");
  const MountTable kept = table();
  node.run(node.state->reload_mount_table());
  EXPECT_EQ(kept, table());
  ASSERT_EQ(kept.at(alice.id).size(), 3u);
  EXPECT_EQ(kept.at(alice.id).back().alias->str(), "own");
}

// Listings in a row answer from the host's state as it is at each: a creation, a registration
// that names another owner and a delete between them show in the next one.
TEST_F(WorkspaceExecutorTest, ListingsFollowTheHostBetweenThem) {
  test::ExecutorNode node(rt_);
  const auto alice = node.new_wallet();
  const auto bob = node.new_wallet();
  auto names = [&](const std::string& did) {
    std::set<std::string> out;
    const auto response = node.ask(Op{Op::List{}}, did);
    for (const auto& p : payload_of<WorkspacePayload::WorkspaceList>(response).workspaces) {
      if (p.kind == WorkspaceKind::Workspace) out.insert(p.name.str());
    }
    return out;
  };
  const auto one = create(node, alice.did, "one");
  EXPECT_EQ(names(alice.did), (std::set<std::string>{"one"}));
  EXPECT_EQ(names(alice.did), (std::set<std::string>{"one"}));
  EXPECT_EQ(names(bob.did), (std::set<std::string>{}));
  const auto two = create(node, alice.did, "two");
  EXPECT_EQ(names(alice.did), (std::set<std::string>{"one", "two"}));
  // The node's registration of "two" now names Bob its owner: he is shown it, as its Owner.
  node.run(register_workspace_metadata(*node.state, core::parse_did_key(bob.did).value(), two,
                                       "two", alice.id, core::WorkspaceKind::Workspace));
  EXPECT_EQ(names(bob.did), (std::set<std::string>{"two"}));
  ASSERT_EQ(error_of(node.ask(Op{Op::Delete{one}}, alice.did)).first, "");
  EXPECT_EQ(names(alice.did), (std::set<std::string>{"two"}));
}

// A successful creation: the answer, the keys in both keyrings, the registration, and the new
// workspace answering a query through the statement context at once and after a restart.
TEST_F(WorkspaceExecutorTest, CreatedWorkspaceAnswersQueriesNowAndAfterARestart) {
  std::vector<protocol::WorkspaceProfile> announced;
  WorkspaceCatalogHandle catalog;
  catalog.upsert = [&](protocol::WorkspaceProfile p) -> asio::awaitable<void> {
    announced.push_back(std::move(p));
    co_return;
  };
  test::ExecutorNode node(rt_, true, true, catalog);
  const auto alice = node.new_wallet();
  auto response = node.ask(Op{Op::Create{"Lab Book", WorkspaceKind::Workspace, std::string(kNoWalletDid)}}, alice.did);
  const auto profile = payload_of<WorkspacePayload::Created>(response);
  const auto id = profile.workspace_id;
  EXPECT_EQ(id.kind(), core::WorkspaceKind::Workspace);
  EXPECT_EQ(profile.name.str(), "lab-book");
  EXPECT_EQ(profile.owner_dids, (std::vector<std::string>{alice.did}));  // the session, not the request
  EXPECT_EQ(profile.caller_role, protocol::MemberRole::Owner);
  EXPECT_EQ(profile.member_count, 1u);
  EXPECT_TRUE(profile.is_loaded);
  EXPECT_FALSE(profile.is_active);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0], profile);

  auto wallet = node.run(node.state->registry_get(alice.id)).value();
  auto in_wallet = node.run(workspaces::keyring_lookup_workspace_key(*wallet, id));
  auto in_host = node.run(workspaces::keyring_lookup_workspace_key(*node.host, id));
  ASSERT_TRUE(in_wallet && *in_wallet && in_host && *in_host);
  EXPECT_EQ(workspaces::wmk_to_hex(**in_wallet), workspaces::wmk_to_hex(**in_host));
  EXPECT_TRUE(std::filesystem::exists(workspace_data_dir(node.data_dir, id) / "HEAD") ||
              std::filesystem::is_directory(workspace_data_dir(node.data_dir, id)));
  auto members = node.run(workspaces::list_workspace_members(*node.run(node.state->registry_get(id)).value()));
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].identity.text(), alice.did);
  EXPECT_EQ(members[0].role, workspaces::MemberRole::Owner);

  // The keyrings are no client's to read, not even the owner's own wallet's; no log holds the key.
  const std::string key_hex = workspaces::wmk_to_hex(**in_host);
  EXPECT_TRUE(select(node, alice.id, alice.did, "SELECT ?k WHERE { GRAPH <urn:zinq:keyring> { ?w ?p ?k } }").empty());
  for (const auto& e : log_.events()) {
    EXPECT_EQ(e.message.find(key_hex), std::string::npos);
    for (const auto& f : e.fields) {
      if (const auto* text = std::get_if<std::string>(&f.value)) {
        EXPECT_EQ(text->find(key_hex), std::string::npos);
      }
    }
  }

  EXPECT_EQ(update(node, id, alice.did, "INSERT DATA { <http://e/a> <http://e/p> \"1\" }"), "ok");
  const std::string query = "SELECT ?o WHERE { <http://e/a> <http://e/p> ?o }";
  EXPECT_EQ(select(node, id, alice.did, query), (std::vector<std::string>{"\"1\" "}));

  node.restart();
  EXPECT_FALSE(node.run(node.state->registry_get(id)).has_value());
  EXPECT_EQ(select(node, id, alice.did, query), (std::vector<std::string>{"\"1\" "}));
  EXPECT_EQ(error_of(node.ask(create_op("LAB book"), alice.did)).first, "CONFLICT");
}

// A creation leaves genesis's own handle loaded: the workspace is not read back from disk (the
// loader opens it no time), and that handle answers as the one opened from disk after its
// eviction does: the same head (the one the head file names), the same rows, the same members.
TEST_F(WorkspaceExecutorTest, CreateAdoptsTheGenesisHandleThatAnswersAsAReopenedOne) {
  test::ExecutorNode node(rt_);
  const auto alice = node.new_wallet();
  const auto bob = node.new_wallet();
  auto counting = restart_counting(node);
  const auto created = node.ask(create_op("adopted"), alice.did);
  ASSERT_EQ(error_of(created), (std::pair<std::string, std::string>{"", ""}));
  const auto id = payload_of<WorkspacePayload::Created>(created).workspace_id;
  EXPECT_TRUE(payload_of<WorkspacePayload::Created>(created).is_loaded);
  EXPECT_TRUE(node.run(node.bouncer_->is_loaded(id)));
  EXPECT_EQ(counting->loads(id), 0);

  struct Answers {
    std::optional<blockstore::Cid> head;
    std::vector<std::string> rows;
    std::vector<std::string> members;
    bool alice_member = false;
    bool bob_member = true;
    bool operator==(const Answers&) const = default;
  };
  const std::string query =
      "SELECT ?s ?p ?o WHERE { GRAPH <urn:zinq:workspaces> { ?s ?p ?o } } ORDER BY ?s ?p ?o";
  auto answers = [&] {
    Answers out;
    auto handle = node.run(node.state->registry_get_or_open(id)).value();
    using Head = std::optional<blockstore::Cid>;
    out.head = node.run([](WorkspaceHandlePtr h) -> asio::awaitable<Head> {
      auto read = co_await h->handle_read_context();
      co_return read->head;
    }(handle));
    for (const auto& m : node.run(workspaces::list_workspace_members(*handle))) {
      out.members.push_back(m.identity.text() + " " +
                            std::string(workspaces::member_role_name(m.role)) + " " +
                            std::string(workspaces::member_state_name(m.state)));
    }
    handle.reset();
    out.rows = select(node, id, alice.did, query);
    MembershipChecker checker(node.state);
    out.alice_member = node.run(checker.is_workspace_member(id, alice.did));
    out.bob_member = node.run(checker.is_workspace_member(id, bob.did));
    return out;
  };
  const Answers adopted = answers();
  EXPECT_EQ(counting->loads(id), 0);
  ASSERT_TRUE(adopted.head.has_value());
  auto on_disk = node.run(workspaces::read_workspace_head(workspace_data_dir(node.data_dir, id)));
  ASSERT_TRUE(on_disk && *on_disk);
  EXPECT_EQ(blockstore::cid_hex(*adopted.head), blockstore::cid_hex(**on_disk));
  EXPECT_FALSE(adopted.rows.empty());
  EXPECT_EQ(adopted.members.size(), 1u);
  EXPECT_TRUE(adopted.alice_member);
  EXPECT_FALSE(adopted.bob_member);

  ASSERT_TRUE(node.run(node.state->registry_remove(id)));  // evicted: nothing holds it now
  EXPECT_FALSE(node.run(node.bouncer_->is_loaded(id)));
  const Answers reopened = answers();
  EXPECT_EQ(counting->loads(id), 1);
  EXPECT_EQ(reopened, adopted);
}

// A node started again knows nothing from memory: its workspace list starts empty and nothing
// is open. The wallet made before the stop (or a crash) is found from what its creation wrote,
// a workspace is created with it, and a caller without a wallet is still refused.
TEST_F(WorkspaceExecutorTest, WalletMadeBeforeAFreshStartCreatesWorkspaces) {
  test::ExecutorNode node(rt_);
  const auto alice = node.new_wallet("alice");
  node.stop();
  node.start();  // as serve starts: no workspace listed, nothing open
  ASSERT_TRUE(node.run(node.state->state_workspace_list()).empty());
  ASSERT_FALSE(node.run(node.state->registry_get(alice.id)).has_value());

  const auto response = node.ask(create_op("after-restart"), alice.did);
  ASSERT_EQ(error_of(response), (std::pair<std::string, std::string>{"", ""}));
  const auto id = payload_of<WorkspacePayload::Created>(response).workspace_id;
  auto wallet = node.run(node.state->registry_get(alice.id));
  ASSERT_TRUE(wallet.has_value());
  auto in_wallet = node.run(workspaces::keyring_lookup_workspace_key(**wallet, id));
  EXPECT_TRUE(in_wallet && *in_wallet);
  EXPECT_EQ(error_of(node.ask(create_op("stranger"), std::string(kNoWalletDid))).first, "PRECONDITION_FAILED");
}

// The keyring write failing after genesis: nothing stays behind, and the same name can be
// created next time.
TEST_F(WorkspaceExecutorTest, FailedKeyringWriteLeavesNothingBehind) {
  test::ExecutorNode node(rt_);
  const auto alice = node.new_wallet();
  auto wallet = node.run(node.state->registry_get(alice.id)).value();
  const auto dirs = node.directories();
  const auto wallet_keys = node.run(workspaces::keyring_list_workspace_keys(*wallet)).value().size();
  const auto host_keys = node.run(workspaces::keyring_list_workspace_keys(*node.host)).value().size();

  node.host_blocks->fail_puts_after(0);
  auto failed = node.ask(create_op("notes"), alice.did);
  node.host_blocks->clear_faults();
  EXPECT_EQ(error_of(failed).first, "INTERNAL");
  EXPECT_EQ(node.directories(), dirs);
  EXPECT_EQ(node.run(workspaces::keyring_list_workspace_keys(*wallet)).value().size(), wallet_keys);
  EXPECT_EQ(node.run(workspaces::keyring_list_workspace_keys(*node.host)).value().size(), host_keys);
  EXPECT_EQ(node.run(node.state->state_workspace_list()), (std::vector<core::WorkspaceId>{alice.id}));

  auto retried = node.ask(create_op("notes"), alice.did);
  EXPECT_EQ(error_of(retried).first, "") << error_of(retried).second;
}

// Every call but rename goes to the system; the layers below change only their renames.
class RenameLayer : public zinq::fs::FileLayer {
 public:
  int open(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    return ::write(fd, data, size);
  }
  ssize_t pwritev(int fd, const iovec* iov, int count, off_t offset) override {
    return ::pwritev(fd, iov, count, offset);
  }
  int fsync(int fd) override { return ::fsync(fd); }
  int fdatasync(int fd) override { return ::fdatasync(fd); }
  int ftruncate(int fd, off_t length) override { return ::ftruncate(fd, length); }
  int unlink(const char* path) override { return ::unlink(path); }
};

// A file layer that stops at the rename that puts a new workspace's head file in place (any
// head file but the wallet's): it holds it until the wallet's head file has been renamed into
// place (at most 10 s), or fails it. Every other call goes to the system.
class GenesisHeadGate : public RenameLayer {
 public:
  enum class Mode { Hold, Fail };
  GenesisHeadGate(std::filesystem::path wallet_head, Mode mode)
      : wallet_head_(std::move(wallet_head)), mode_(mode) {}
  int rename(const char* from, const char* to) override {
    const std::filesystem::path target = to;
    if (target == wallet_head_) {
      const int renamed = ::rename(from, to);
      {
        std::lock_guard lock(mu_);
        wallet_written_ = true;
      }
      cv_.notify_all();
      return renamed;
    }
    if (target.filename() == "head") {
      if (mode_ == Mode::Fail) {
        errno = EIO;
        return -1;
      }
      std::unique_lock lock(mu_);
      held_until_wallet_ =
          cv_.wait_for(lock, std::chrono::seconds(10), [&] { return wallet_written_; });
    }
    return ::rename(from, to);
  }
  bool held_until_wallet() {
    std::lock_guard lock(mu_);
    return held_until_wallet_;
  }

 private:
  std::filesystem::path wallet_head_;
  Mode mode_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool wallet_written_ = false;     // guarded by mu_
  bool held_until_wallet_ = false;  // guarded by mu_
};

// A file layer that fails the rename putting the wallet's head file in place, once; every
// other call goes to the system.
class WalletHeadFault : public RenameLayer {
 public:
  explicit WalletHeadFault(std::filesystem::path wallet_head)
      : wallet_head_(std::move(wallet_head)) {}
  int rename(const char* from, const char* to) override {
    if (std::filesystem::path(to) == wallet_head_ && !failed_.exchange(true)) {
      errno = EIO;
      return -1;
    }
    return ::rename(from, to);
  }

 private:
  std::filesystem::path wallet_head_;
  std::atomic<bool> failed_{false};
};

// The wallet's copy of the key is written beside genesis, not after it: with the new
// workspace's head file held back until the wallet's head file is in place, Create still
// completes, and the key is in the wallet and the workspace on disk.
TEST_F(WorkspaceExecutorTest, TheWalletKeyIsWrittenBesideGenesis) {
  test::ExecutorNode node(rt_);
  const auto alice = node.new_wallet();
  const auto wallet_dir = workspace_data_dir(node.data_dir, alice.id);
  GenesisHeadGate gate(wallet_dir / "head", GenesisHeadGate::Mode::Hold);
  protocol::WorkspaceResponse response;
  {
    zinq::fs::ScopedFileLayer installed(gate);
    response = node.ask(create_op("beside"), alice.did);
  }
  ASSERT_EQ(error_of(response), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_TRUE(gate.held_until_wallet());
  const auto id = payload_of<WorkspacePayload::Created>(response).workspace_id;
  auto wallet = node.run(node.state->registry_get(alice.id)).value();
  auto in_wallet = node.run(workspaces::keyring_lookup_workspace_key(*wallet, id));
  EXPECT_TRUE(in_wallet && *in_wallet);
  auto on_disk = node.run(workspaces::read_workspace_head(workspace_data_dir(node.data_dir, id)));
  EXPECT_TRUE(on_disk && *on_disk);
}

// Genesis failing while the wallet's write runs beside it: the key that write stored is
// removed again, nothing else stays behind, and the same name can be created next time.
TEST_F(WorkspaceExecutorTest, FailedGenesisTakesBackTheWalletsKey) {
  test::ExecutorNode node(rt_);
  const auto alice = node.new_wallet();
  auto wallet = node.run(node.state->registry_get(alice.id)).value();
  const auto dirs = node.directories();
  auto keys_of = [&](const workspaces::WorkspaceHandle& handle) {
    return node.run(workspaces::keyring_list_workspace_keys(handle)).value();
  };
  const auto wallet_keys = keys_of(*wallet);
  const auto host_keys = keys_of(*node.host);

  GenesisHeadGate gate(workspace_data_dir(node.data_dir, alice.id) / "head",
                       GenesisHeadGate::Mode::Fail);
  protocol::WorkspaceResponse failed;
  {
    zinq::fs::ScopedFileLayer installed(gate);
    failed = node.ask(create_op("notes"), alice.did);
  }
  EXPECT_EQ(error_of(failed).first, "INTERNAL");
  EXPECT_EQ(node.directories(), dirs);
  EXPECT_EQ(keys_of(*wallet), wallet_keys);
  EXPECT_EQ(keys_of(*node.host), host_keys);
  EXPECT_EQ(node.run(node.state->state_workspace_list()),
            (std::vector<core::WorkspaceId>{alice.id}));

  auto retried = node.ask(create_op("notes"), alice.did);
  EXPECT_EQ(error_of(retried).first, "") << error_of(retried).second;
}

// Custody over the in-memory one whose puts, past the first `throw_from` of every workspace
// but `spared`, throw: a transport with a fault of its own, not one that answers an error.
class ThrowingCustody final : public custodian_client::CustodyTransport {
 public:
  explicit ThrowingCustody(std::shared_ptr<test::MemoryCustodyTransport> inner)
      : inner_(std::move(inner)) {}
  asio::awaitable<custodian_client::TransportResult<void>> put(
      custodian_client::CidBytes cid, std::vector<std::uint8_t> data,
      core::WorkspaceId workspace_id, std::string author) override {
    if (workspace_id.urn() != spared && passed.fetch_add(1) >= throw_from.load()) {
      throw std::runtime_error("custody transport broke");
    }
    return inner_->put(cid, std::move(data), std::move(workspace_id), std::move(author));
  }
  asio::awaitable<custodian_client::TransportResult<std::optional<std::vector<std::uint8_t>>>>
  get(custodian_client::CidBytes cid, core::WorkspaceId workspace_id) override {
    return inner_->get(cid, std::move(workspace_id));
  }
  asio::awaitable<custodian_client::TransportResult<bool>> has(
      custodian_client::CidBytes cid, core::WorkspaceId workspace_id) override {
    return inner_->has(cid, std::move(workspace_id));
  }
  asio::awaitable<custodian_client::TransportResult<void>> flush() override {
    return inner_->flush();
  }
  asio::awaitable<custodian_client::TransportResult<std::uint64_t>> drop_workspace(
      core::WorkspaceId workspace_id) override {
    return inner_->drop_workspace(std::move(workspace_id));
  }

  std::string spared;  // set while no put runs
  std::atomic<int> throw_from{std::numeric_limits<int>::max()};
  std::atomic<int> passed{0};

 private:
  std::shared_ptr<test::MemoryCustodyTransport> inner_;
};

// Genesis throwing (its custody's puts throw from each put on in turn) while the wallet's
// write runs beside it: that write is waited for and its key taken back before the failure
// goes on, the directory is removed, and the same name is created once puts go through.
TEST_F(WorkspaceExecutorTest, GenesisThrowingLeavesNoKeyInTheWalletNorADirectory) {
  test::ExecutorNode node(rt_);
  auto custody = std::make_shared<ThrowingCustody>(node.transport);
  node.stop();
  node.factory_ = custodian_client::zivurerav_factory_new(custody, node.node->did());
  node.start();
  const auto alice = node.new_wallet();
  custody->spared = alice.id.urn();
  auto wallet = node.run(node.state->registry_get(alice.id)).value();
  const auto dirs = node.directories();
  auto keys_of = [&](const workspaces::WorkspaceHandle& handle) {
    return node.run(workspaces::keyring_list_workspace_keys(handle)).value();
  };
  const auto wallet_keys = keys_of(*wallet);
  const auto host_keys = keys_of(*node.host);

  bool created = false;
  bool raised = false;
  for (int from = 0; from < 64 && !created; ++from) {
    SCOPED_TRACE("puts throw past the first " + std::to_string(from));
    custody->passed.store(0);
    custody->throw_from.store(from);
    auto answer = rt_.block_on(node.executor->execute_workspace_operation(
        protocol::WorkspaceRequest{7, create_op("notes"), std::nullopt},
        WorkspaceCaller{alice.did, std::nullopt}));
    custody->throw_from.store(std::numeric_limits<int>::max());
    created = answer && error_of(*answer).first.empty();
    if (created) break;
    raised = raised || !answer;
    EXPECT_EQ(node.directories(), dirs);
    EXPECT_EQ(keys_of(*wallet), wallet_keys);
    EXPECT_EQ(keys_of(*node.host), host_keys);
    EXPECT_EQ(node.run(node.state->state_workspace_list()),
              (std::vector<core::WorkspaceId>{alice.id}));
  }
  EXPECT_TRUE(created);
  EXPECT_TRUE(raised);  // some put's throw went up through genesis
}

// The wallet's own write failing once part of it landed (its blocks are stored, its head
// file is not renamed into place): Create fails, and whatever of the key the wallet holds is
// taken back with the directory genesis made.
TEST_F(WorkspaceExecutorTest, AWalletWriteThatFailedMidWayLeavesNoKeyBehind) {
  test::ExecutorNode node(rt_);
  const auto alice = node.new_wallet();
  auto wallet = node.run(node.state->registry_get(alice.id)).value();
  const auto dirs = node.directories();
  auto keys_of = [&](const workspaces::WorkspaceHandle& handle) {
    return node.run(workspaces::keyring_list_workspace_keys(handle)).value();
  };
  const auto wallet_keys = keys_of(*wallet);

  WalletHeadFault fault(workspace_data_dir(node.data_dir, alice.id) / "head");
  protocol::WorkspaceResponse failed;
  {
    zinq::fs::ScopedFileLayer installed(fault);
    failed = node.ask(create_op("notes"), alice.did);
  }
  EXPECT_EQ(error_of(failed).first, "INTERNAL");
  EXPECT_EQ(node.directories(), dirs);
  EXPECT_EQ(keys_of(*wallet), wallet_keys);

  auto retried = node.ask(create_op("notes"), alice.did);
  EXPECT_EQ(error_of(retried).first, "") << error_of(retried).second;
}

// A workspace that cannot be opened after its registration is still created: the answer says
// it is not loaded, and the warning says why. (The node here has no bouncer; the wallet stays
// open because the test holds its handle.)
TEST_F(WorkspaceExecutorTest, CreatedButNotLoaded) {
  test::ExecutorNode node(rt_);
  const auto alice = node.new_wallet();
  const auto loaded = node.ask(create_op("first"), alice.did);
  EXPECT_TRUE(payload_of<WorkspacePayload::Created>(loaded).is_loaded);
  EXPECT_TRUE(log_.with_message("workspace created but failed to load into runtime").empty());

  auto wallet = node.run(node.state->registry_get(alice.id)).value();
  auto listed = node.run(node.state->state_workspace_list());
  node.stop();
  node.start(true, true, std::nullopt, listed, /*with_bouncer=*/false);
  node.run(node.state->registry_insert(wallet));
  const auto response = node.ask(create_op("second"), alice.did);
  const auto& profile = payload_of<WorkspacePayload::Created>(response);
  EXPECT_FALSE(profile.is_loaded);
  const auto warnings = log_.with_message("workspace created but failed to load into runtime");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, telemetry::LogLevel::Warn);
  EXPECT_EQ(warnings[0].text("workspace"), profile.workspace_id.urn());
  EXPECT_TRUE(warnings[0].text("error").has_value());
  // Registered all the same: the name is taken.
  EXPECT_EQ(error_of(node.ask(create_op("Second"), alice.did)).first, "CONFLICT");
}

TEST_F(WorkspaceExecutorTest, ConcurrentCreatesOfOneNameGiveOneConflict) {
  test::ExecutorNode node(rt_);
  const auto alice = node.new_wallet();
  std::vector<runtime::JoinHandle<protocol::WorkspaceResponse>> joins;
  for (int i = 0; i < 2; ++i) {
    joins.push_back(runtime::spawn(
        rt_.executor(), node.executor->execute_workspace_operation(protocol::WorkspaceRequest{3, create_op("Shared Name"), {}},
                                                                    WorkspaceCaller{alice.did, std::nullopt})));
  }
  std::multiset<std::string> codes;
  for (auto& j : joins) codes.insert(error_of(j.blocking_join().value()).first);
  EXPECT_EQ(codes, (std::multiset<std::string>{"", "CONFLICT"}));
}

// Who sees what in List, and what Info tells each caller.
TEST_F(WorkspaceExecutorTest, ListAndInfoByCaller) {
  test::ExecutorNode node(rt_);
  const auto owner = node.new_wallet("owner");
  const auto member = node.new_wallet("member");
  const auto suspended = node.new_wallet("suspended");
  const auto stranger = node.new_wallet("stranger");
  const auto open_ws = create(node, owner.did, "Open One");
  const auto closed_ws = create(node, owner.did, "Closed One");
  {
    auto handle = node.run(node.state->registry_get(open_ws)).value();
    const auto o = core::parse_did_key(owner.did).value();
    for (const auto* who : {&member, &suspended}) {
      const auto d = core::parse_did_key(who->did).value();
      ASSERT_TRUE(node.run(workspaces::invite_member(*handle, o, d, workspaces::MemberRole::Reader)));
      ASSERT_TRUE(node.run(workspaces::accept_invitation(*handle, d)));
    }
    ASSERT_TRUE(node.run(workspaces::suspend_member(*handle, o, core::parse_did_key(suspended.did).value())));
  }
  EXPECT_EQ(error_of(node.ask(Op{Op::Unload{closed_ws}}, owner.did)).first, "");
  // Hosted only (no directory), and a workspace this node never heard of.
  const auto hosted_only = core::new_workspace_id();
  ASSERT_TRUE(node.run(workspaces::hosted_workspace_upsert(*node.host, hosted_only, workspaces::MountState::Mounted)));
  const auto missing = core::new_workspace_id();

  auto listed = [&](std::optional<std::string> did, protocol::WorkspaceFilterScope scope,
                    std::vector<WorkspaceKind> kinds = {}) {
    protocol::WorkspaceFilter filter;
    filter.caller_did = "did:key:anonymous";  // what a client claims counts for nothing
    filter.scope = scope;
    filter.kinds = std::move(kinds);
    auto response = node.ask(Op{Op::List{filter}}, std::move(did));
    const auto& list = payload_of<WorkspacePayload::WorkspaceList>(response);
    EXPECT_EQ(list.capabilities, (protocol::WorkspaceApiCapabilities{true, false, true}));
    EXPECT_EQ(list.scope, scope == protocol::WorkspaceFilterScope::All ? "all" : "mine");
    std::map<core::WorkspaceId, protocol::WorkspaceProfile> out;
    std::string last;
    for (const auto& p : list.workspaces) {
      EXPECT_LT(last, p.workspace_id.urn());  // sorted by IRI
      last = p.workspace_id.urn();
      out.emplace(p.workspace_id, p);
    }
    return out;
  };
  using Set = std::set<core::WorkspaceId>;
  auto ids = [](const std::map<core::WorkspaceId, protocol::WorkspaceProfile>& m) {
    Set s;
    for (const auto& [id, p] : m) s.insert(id);
    return s;
  };
  for (auto scope : {protocol::WorkspaceFilterScope::All, protocol::WorkspaceFilterScope::Mine}) {
    EXPECT_EQ(ids(listed(std::nullopt, scope)), Set{});
    EXPECT_EQ(ids(listed(owner.did, scope)), (Set{owner.id, open_ws, closed_ws}));
    EXPECT_EQ(ids(listed(member.did, scope)), (Set{member.id, open_ws}));
    EXPECT_EQ(ids(listed(suspended.did, scope)), (Set{suspended.id}));
    EXPECT_EQ(ids(listed(stranger.did, scope)), (Set{stranger.id}));
  }
  EXPECT_EQ(ids(listed(owner.did, protocol::WorkspaceFilterScope::All, {WorkspaceKind::Wallet})), Set{owner.id});
  EXPECT_EQ(ids(listed(owner.did, protocol::WorkspaceFilterScope::All, {WorkspaceKind::HostRoot})), Set{});

  const auto as_owner = listed(owner.did, protocol::WorkspaceFilterScope::All);
  const auto& open_profile = as_owner.at(open_ws);
  EXPECT_EQ(open_profile.caller_role, protocol::MemberRole::Owner);
  EXPECT_TRUE(open_profile.is_loaded);
  EXPECT_TRUE(open_profile.is_active);
  EXPECT_EQ(open_profile.parent_id, owner.id);
  EXPECT_EQ(open_profile.name.str(), "open-one");
  EXPECT_FALSE(as_owner.at(closed_ws).is_loaded);
  const auto as_member = listed(member.did, protocol::WorkspaceFilterScope::All);
  EXPECT_EQ(as_member.at(open_ws).caller_role, std::nullopt);

  // Info by caller and by place.
  struct InfoCase {
    const char* label;
    core::WorkspaceId id;
    std::optional<std::string> did;
    std::string code;
  };
  const std::vector<InfoCase> infos = {
      {"owner, open", open_ws, owner.did, ""},
      {"member, open", open_ws, member.did, ""},
      {"suspended member", open_ws, suspended.did, "UNAUTHORIZED"},
      {"stranger", open_ws, stranger.did, "UNAUTHORIZED"},
      {"anonymous", open_ws, std::nullopt, "UNAUTHORIZED"},
      {"owner, on disk only", closed_ws, owner.did, ""},
      {"hosted only", hosted_only, owner.did, "NOT_FOUND"},
      {"missing", missing, owner.did, "NOT_FOUND"},
  };
  for (const auto& c : infos) {
    EXPECT_EQ(error_of(node.ask(Op{Op::Info{c.id}}, c.did)).first, c.code) << c.label;
  }
  EXPECT_EQ(error_of(node.ask(Op{Op::Info{missing}}, owner.did)).second, "workspace not found: " + missing.urn());
  const auto open_detail = payload_of<WorkspacePayload::WorkspaceDetail>(node.ask(Op{Op::Info{open_ws}}, owner.did));
  EXPECT_EQ(open_detail.retention_policy, protocol::default_retention_policy());
  EXPECT_EQ(open_detail.retention_policy,
            (protocol::RetentionPolicy{protocol::RetentionPolicy::OnDemand{300}}));
  EXPECT_EQ(open_detail.member_count, 3u);
  EXPECT_EQ(open_detail.parent_id, owner.id);
  EXPECT_TRUE(open_detail.is_loaded);
  const auto closed_detail =
      payload_of<WorkspacePayload::WorkspaceDetail>(node.ask(Op{Op::Info{closed_ws}}, owner.did));
  EXPECT_FALSE(closed_detail.is_loaded);
  EXPECT_EQ(closed_detail.retention_policy, std::nullopt);
  EXPECT_EQ(closed_detail.member_count, 1u);

  // Unload and Load.
  EXPECT_EQ(error_of(node.ask(Op{Op::Unload{closed_ws}}, owner.did)),
            std::make_pair(std::string("NOT_LOADED"), "workspace " + closed_ws.urn() + " is not loaded"));
  EXPECT_EQ(error_of(node.ask(Op{Op::Unload{open_ws}}, member.did)).first, "UNAUTHORIZED");
  EXPECT_EQ(error_of(node.ask(Op{Op::Unload{missing}}, owner.did)),
            std::make_pair(std::string("NOT_FOUND"), "workspace not hosted: " + missing.urn()));
  // Not here, and a node without a catalog knows no host to pull it from.
  EXPECT_EQ(error_of(node.ask(Op{Op::Load{missing}}, owner.did)),
            std::make_pair(std::string("NOT_FOUND"), "workspace not hosted: " + missing.urn()));
  EXPECT_EQ(error_of(node.ask(Op{Op::Load{closed_ws}}, stranger.did)).first, "UNAUTHORIZED");
  const auto loaded = payload_of<WorkspacePayload::WorkspaceDetail>(node.ask(Op{Op::Load{closed_ws}}, owner.did));
  EXPECT_TRUE(loaded.is_loaded);
  // The node's operator (its own key as the peer) may unload without a membership.
  EXPECT_EQ(error_of(node.ask(Op{Op::Unload{closed_ws}}, std::nullopt, 7, node.node->node_id())).first, "");

  // Members: owners merged, every membership named by role and state.
  const auto members = payload_of<WorkspacePayload::Members>(node.ask(Op{Op::Members{open_ws}}, member.did));
  const std::set<std::vector<std::string>> got = [&] {
    std::set<std::vector<std::string>> s;
    for (const auto& m : members) s.insert({m.did, m.role, m.state});
    return s;
  }();
  EXPECT_EQ(got, (std::set<std::vector<std::string>>{{owner.did, "Owner", "Active"},
                                                     {member.did, "Reader", "Active"},
                                                     {suspended.did, "Reader", "Suspended"}}));
  EXPECT_EQ(error_of(node.ask(Op{Op::Members{open_ws}}, stranger.did)).first, "UNAUTHORIZED");

  // Hosts without a catalog: an empty list.
  EXPECT_TRUE(payload_of<WorkspacePayload::Hosts>(node.ask(Op{Op::Hosts{open_ws}}, owner.did)).empty());
}

// Aliases name a listed workspace; of two mounting candidates the one whose IRI sorts first is
// its parent.
// While a Load pulls a workspace, another Load of it is answered at once and pulls nothing;
// a Load of another workspace pulls meanwhile, and once the pull ends the next Load pulls again.
TEST_F(WorkspaceExecutorTest, OnePullOfAWorkspaceAtATime) {
  auto gated = std::make_shared<GatedPull>();
  const std::string host =
      node_identity::identity_from_secret_key(test::node_secret(0x70)).node_id().did();
  WorkspacePullServices pull;
  pull.catalog_lookup = [host](const core::WorkspaceId&) { return one_host_view(host); };
  pull.connect = [gated](const core::NodeId&) { return gated_connect(gated); };
  test::ExecutorNode node{rt_, true, true, std::nullopt, 0x40, {}, std::move(pull)};
  const auto reader = node.new_wallet("reader");
  const auto id = core::new_workspace_id();
  const auto other = core::new_workspace_id();
  const auto failed_pull = [&](const core::WorkspaceId& workspace,
                               const std::pair<std::string, std::string>& answer) {
    EXPECT_EQ(answer.first, "PULL_FAILED");
    EXPECT_TRUE(answer.second.starts_with("failed to pull workspace " + workspace.urn() + ": "))
        << answer.second;
    EXPECT_TRUE(answer.second.ends_with("no host answers in this test")) << answer.second;
  };

  auto reached = gated->reached.get_future();
  protocol::WorkspaceRequest request{7, Op{Op::Load{id}}, std::nullopt};
  WorkspaceCaller caller{reader.did, std::nullopt};
  auto first = runtime::spawn(rt_.executor(), node.executor->execute_workspace_operation(
                                                  std::move(request), std::move(caller)));
  reached.wait();
  EXPECT_EQ(error_of(node.ask(Op{Op::Load{id}}, reader.did)),
            std::make_pair(std::string("PULL_FAILED"),
                           "a pull of workspace " + id.urn() +
                               " is under way: load it again once it ends"));
  EXPECT_EQ(gated->connects.load(), 1);
  failed_pull(other, error_of(node.ask(Op{Op::Load{other}}, reader.did)));
  EXPECT_EQ(gated->connects.load(), 2);

  gated->gate.notify_one();
  auto ended = first.blocking_join();
  ASSERT_TRUE(ended.has_value());
  failed_pull(id, error_of(*ended));
  failed_pull(id, error_of(node.ask(Op{Op::Load{id}}, reader.did)));
  EXPECT_EQ(gated->connects.load(), 3);
}

TEST_F(WorkspaceExecutorTest, ListAliasesAndParents) {
  test::ExecutorNode node(rt_);
  const auto a = node.new_wallet("a");
  const auto b = node.new_wallet("b");
  const auto ws = create(node, a.did, "Plain Name");
  const auto& first = std::min(a.id, b.id);
  const auto& second = std::max(a.id, b.id);
  auto mount = [&](const core::WorkspaceId& into, std::optional<std::string> alias, std::uint32_t order) {
    std::optional<core::WorkspaceName> name;
    if (alias) name = core::workspace_name_from_text(*alias).value();
    auto m = workspaces::validate_mount_spec(ws, "main", order, MountType::Content, name, std::nullopt).value();
    ASSERT_TRUE(node.run(workspaces::upsert_workspace_mount(*node.host, into, m)));
  };
  mount(second, std::nullopt, 0);
  mount(first, "shown name", 5);
  node.run(node.state->reload_mount_table());
  protocol::WorkspaceFilter filter;
  auto response = node.ask(Op{Op::List{filter}}, a.did);
  const auto& list = payload_of<WorkspacePayload::WorkspaceList>(response).workspaces;
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.workspace_id == ws; });
  ASSERT_NE(it, list.end());
  EXPECT_EQ(it->name.str(), "shown-name");
  EXPECT_EQ(it->parent_id, first);
}

TEST(MergeOwnerMembers, DropsTheNodeAsOwnerAndAppendsMissingOwners) {
  const auto node = core::parse_did_key("did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK").value();
  const auto owner = core::parse_did_key("did:key:z6MkpTHR8VNsBxYAAWHut2Geadd9jSwuBV8xRoAnwWsdvktH").value();
  const auto reader = core::parse_did_key(kNoWalletDid).value();
  using workspaces::MemberRole;
  using workspaces::MemberState;
  const std::vector<workspaces::WorkspaceMember> rows = {{node, MemberRole::Owner, MemberState::Active},
                                                         {reader, MemberRole::Reader, MemberState::Active}};
  EXPECT_EQ(merge_owner_members(rows, {owner.text()}, node),
            (std::vector<workspaces::WorkspaceMember>{{reader, MemberRole::Reader, MemberState::Active},
                                                      {owner, MemberRole::Owner, MemberState::Active}}));
  // An owner already listed is not listed again; the node stays when it is an owner.
  EXPECT_EQ(merge_owner_members(rows, {node.text(), reader.text()}, node), rows);
  EXPECT_EQ(merge_owner_members(rows, {}, std::nullopt), rows);
}

// Mount orders, the mount records and the registry, refusals, and trees over cycles and
// diamonds.
TEST_F(WorkspaceExecutorTest, MountsAndTrees) {
  test::ExecutorNode node(rt_);
  const auto alice = node.new_wallet("alice");
  const auto bob = node.new_wallet("bob");
  const auto c1 = create(node, alice.did, "One");
  const auto c2 = create(node, alice.did, "Two");
  const auto bobs = create(node, bob.did, "Bobs");

  auto orders = [&]() {
    std::map<core::WorkspaceId, std::uint32_t> out;
    const auto response = node.ask(Op{Op::ListMounts{alice.id}}, alice.did);
    for (const auto& m : payload_of<WorkspacePayload::MountList>(response)) {
      EXPECT_EQ(m.branch, "main");
      EXPECT_EQ(m.mount_type, MountType::Content);
      out[m.source_workspace_id] = m.mount_order;
    }
    return out;
  };
  auto mounted_state = [&](const core::WorkspaceId& id) {
    return node.run(workspaces::list_hosted_workspaces(*node.host)).at(id).mount_state;
  };
  // Creation mounted both children under the wallet at order 0.
  EXPECT_EQ(orders(), (std::map<core::WorkspaceId, std::uint32_t>{{c1, 0}, {c2, 0}}));
  EXPECT_EQ(error_of(node.ask(Op{Op::Mount{alice.id, c1}}, alice.did)).first, "");
  EXPECT_EQ(orders(), (std::map<core::WorkspaceId, std::uint32_t>{{c1, 1}, {c2, 0}}));
  EXPECT_EQ(error_of(node.ask(Op{Op::Mount{alice.id, c2}}, alice.did)).first, "");
  EXPECT_EQ(orders(), (std::map<core::WorkspaceId, std::uint32_t>{{c1, 1}, {c2, 2}}));
  EXPECT_EQ(error_of(node.ask(Op{Op::Mount{alice.id, c1}}, alice.did)).first, "");
  EXPECT_EQ(orders(), (std::map<core::WorkspaceId, std::uint32_t>{{c1, 3}, {c2, 2}}));
  EXPECT_EQ(mounted_state(c1), workspaces::MountState::Mounted);

  EXPECT_EQ(error_of(node.ask(Op{Op::Unmount{alice.id, c2}}, alice.did)).first, "");
  EXPECT_EQ(orders(), (std::map<core::WorkspaceId, std::uint32_t>{{c1, 3}}));
  EXPECT_EQ(mounted_state(c2), workspaces::MountState::Unmounted);

  const auto missing = core::new_workspace_id();
  const auto no_wallet_user = std::string(kNoWalletDid);
  const auto no_wallet_id = [&] {
    auto key = core::decode_ed25519_multicodec(core::parse_did_key(kNoWalletDid).value()).value();
    return core::wallet_id_for_user(core::user_id_from_key(key)).value();
  }();
  struct Case {
    const char* label;
    Op op;
    std::optional<std::string> did;
    std::string code;
    std::string message;  // empty: not compared
  };
  const std::vector<Case> cases = {
      {"missing child", Op{Op::Mount{alice.id, missing}}, alice.did, "NOT_FOUND", "child workspace not found: " + missing.urn()},
      {"missing wallet", Op{Op::Mount{no_wallet_id, c1}}, no_wallet_user, "NOT_FOUND",
       "wallet workspace not found: " + no_wallet_id.urn()},
      {"another caller's wallet", Op{Op::Mount{bob.id, c1}}, alice.did, "UNAUTHORIZED",
       "wallet " + bob.id.urn() + " is not the caller's wallet"},
      {"a child the caller may not read", Op{Op::Mount{alice.id, bobs}}, alice.did, "UNAUTHORIZED", ""},
      {"anonymous", Op{Op::Mount{alice.id, c1}}, std::nullopt, "UNAUTHORIZED", ""},
      {"unmount from another's wallet", Op{Op::Unmount{bob.id, bobs}}, alice.did, "UNAUTHORIZED", ""},
      {"list mounts of another's wallet", Op{Op::ListMounts{bob.id}}, alice.did, "UNAUTHORIZED", ""},
      {"list mounts of a missing one", Op{Op::ListMounts{missing}}, alice.did, "NOT_FOUND",
       "workspace not found: " + missing.urn()},
      {"tree of a missing one", Op{Op::Tree{missing}}, alice.did, "NOT_FOUND", "workspace not found: " + missing.urn()},
  };
  for (const auto& c : cases) {
    auto [code, message] = error_of(node.ask(c.op, c.did));
    EXPECT_EQ(code, c.code) << c.label << ": " << message;
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message) << c.label;
    }
  }
  EXPECT_EQ(orders(), (std::map<core::WorkspaceId, std::uint32_t>{{c1, 3}}));
  EXPECT_TRUE(payload_of<WorkspacePayload::MountList>(node.ask(Op{Op::ListMounts{c2}}, alice.did)).empty());

  // Trees: A <-> B stops; A -> {B, C} -> D lists D once, under B; a mount of an unknown
  // workspace is named by its id.
  const auto a = create(node, alice.did, "A");
  const auto b = create(node, alice.did, "B");
  const auto c = create(node, alice.did, "C");
  const auto d = create(node, alice.did, "D");
  auto link = [&](const core::WorkspaceId& from, const core::WorkspaceId& to, std::uint32_t order) {
    auto m = workspaces::validate_mount_spec(to, "main", order, MountType::Content, std::nullopt, std::nullopt).value();
    ASSERT_TRUE(node.run(workspaces::upsert_workspace_mount(*node.host, from, m)));
  };
  link(a, b, 1);
  link(b, a, 1);
  node.run(node.state->reload_mount_table());
  using Entry = protocol::TreeEntry;
  EXPECT_EQ(payload_of<WorkspacePayload::WorkspaceTree>(node.ask(Op{Op::Tree{a}}, alice.did)),
            (std::vector<Entry>{{a, "a", std::nullopt, 0}, {b, "b", a, 1}}));
  ASSERT_TRUE(node.run(workspaces::remove_workspace_mount(*node.host, b, a)));
  link(a, c, 2);
  link(c, d, 1);
  link(b, d, 1);
  link(d, missing, 1);
  node.run(node.state->reload_mount_table());
  EXPECT_EQ(payload_of<WorkspacePayload::WorkspaceTree>(node.ask(Op{Op::Tree{a}}, alice.did)),
            (std::vector<Entry>{{a, "a", std::nullopt, 0},
                                {b, "b", a, 1},
                                {c, "c", a, 1},
                                {d, "d", b, 2},
                                {missing, missing.urn(), d, 3}}));
  EXPECT_EQ(payload_of<WorkspacePayload::WorkspaceTree>(node.ask(Op{Op::Tree{c2}}, alice.did)),
            (std::vector<Entry>{{c2, "two", std::nullopt, 0}}));
  EXPECT_EQ(error_of(node.ask(Op{Op::Tree{a}}, bob.did)).first, "UNAUTHORIZED");
}

// The operations built elsewhere, the DID fields parsed first, the node identity's messages.
TEST_F(WorkspaceExecutorTest, DispatchOfOtherOperations) {
  test::ExecutorNode node(rt_);
  test::ExecutorNode bare(rt_, true, /*identity=*/false);
  const auto ws = core::new_workspace_id();
  struct Case {
    test::ExecutorNode* on;
    Op op;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {&bare, Op{Op::Invite{ws, "not-a-did", "Reader"}}, "BAD_REQUEST", "invalid invitee DID: "},
      {&bare, Op{Op::Suspend{ws, "did:key:x"}}, "BAD_REQUEST", "invalid target DID: "},
      {&bare, Op{Op::Revoke{ws, "nope"}}, "BAD_REQUEST", "invalid target DID: "},
      {&bare, Op{Op::Invite{ws, std::string(kNoWalletDid), "Reader"}}, "INTERNAL", "workspace invite requires node identity"},
      {&bare, Op{Op::Delete{ws}}, "INTERNAL", "workspace delete requires node identity"},
      {&bare, Op{Op::RotateKey{ws}}, "INTERNAL", "workspace rotate-key requires node identity"},
      {&node, Op{Op::Delete{ws}}, "NOT_FOUND", "workspace not found: " + ws.urn()},
      {&node, Op{Op::Owner{ws}}, "UNAUTHORIZED", "workspace owner requires an authenticated caller"},
      {&node, Op{Op::RotateKey{ws}}, "NOT_FOUND", "workspace not found: " + ws.urn()},
      {&node, Op{Op::ListNamespaces{ws, std::nullopt}}, "UNAUTHORIZED", "workspace namespaces requires an authenticated caller"},
      {&node, Op{Op::GetOntology{ws, std::nullopt, "urn:x"}}, "UNAUTHORIZED",
       "workspace get-ontology requires an authenticated caller"},
  };
  std::uint32_t version = 40;
  for (const auto& c : cases) {
    auto [code, message] = error_of(c.on->ask(c.op, std::nullopt, ++version));
    EXPECT_EQ(code, c.code) << message;
    EXPECT_TRUE(message.starts_with(c.message)) << message;
  }
}

// Hosts asks the catalog when there is one, for a caller that may read the workspace.
TEST_F(WorkspaceExecutorTest, HostsFromTheCatalog) {
  WorkspaceCatalogHandle catalog;
  catalog.hosts_of = [](core::WorkspaceId id) -> asio::awaitable<std::vector<protocol::WorkspaceHosting>> {
    protocol::WorkspaceHosting h;
    h.workspace_id = id;
    h.is_loaded = true;
    co_return std::vector<protocol::WorkspaceHosting>{h};
  };
  test::ExecutorNode node(rt_, true, true, catalog);
  const auto alice = node.new_wallet();
  const auto ws = create(node, alice.did, "hosted");
  const auto hosts = payload_of<WorkspacePayload::Hosts>(node.ask(Op{Op::Hosts{ws}}, alice.did));
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].workspace_id, ws);
  EXPECT_EQ(error_of(node.ask(Op{Op::Hosts{ws}}, std::nullopt)).first, "UNAUTHORIZED");
}

// The service's own entry, as the workspace handler calls it: an anonymous caller, the
// connection's verified peer beside it, asked again and again. The caller handed on inside this
// entry was once freed twice, and the node's heap broke some requests later.
TEST_F(WorkspaceExecutorTest, ServiceEntryAnswersAnonymousCallersWithTheirPeer) {
  test::ExecutorNode node(rt_);
  const core::NodeId peer = core::did_to_node_id(kNoWalletDid).value();
  const auto absent = core::new_workspace_id();
  struct Case {
    Op op;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Op{Op::Info{absent}}, "NOT_FOUND", "workspace not found: " + absent.urn()},
      {Op{Op::Members{absent}}, "UNAUTHORIZED", "workspace members requires an authenticated caller"},
  };
  std::uint32_t version = 60;
  for (int round = 0; round < 8; ++round) {
    for (const auto& c : cases) {
      ++version;
      auto response = node.run(node.executor->execute(protocol::WorkspaceRequest{version, c.op, std::nullopt},
                                                      network::RequestCaller{std::nullopt, peer}));
      EXPECT_EQ(response.version, version);
      auto [code, message] = error_of(response);
      EXPECT_EQ(code, c.code) << message;
      EXPECT_TRUE(message.starts_with(c.message)) << message;
    }
  }
}

}  // namespace
}  // namespace zinq::host::workspace_executor_test
