// Genesis of a workspace and the commit-time membership check: what the first commit holds,
// the head file, the master key, and the check's answers on memberships written but not yet
// committed.

#include <zinq/workspaces/handle_builder.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/hamt/hamt.hpp>
#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/statement_pipeline/pipeline.hpp>
#include <zinq/statement_pipeline/update.hpp>
#include <zinq/storage/commit_record.hpp>

#include "durable_steps.hpp"

namespace zinq::workspaces::genesis_test {
namespace {

constexpr std::string_view kSys = "https://zinq.dev/vocab/sys#";
constexpr std::string_view kOwner = "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK";

// The local part is appended as it stands, so it may hold slashes: sys("role/Owner") is the prefix
// followed by role/Owner. No angle brackets are added; query and insert texts put them on
// themselves, while expected rows use the bare result.
std::string sys(std::string_view local) { return std::string(kSys) + std::string(local); }

// Fixture for the genesis tests: builder() gives the smallest builder, a test sets the fields it
// is about, genesis() runs it, and rows() reads the resulting state back through a SELECT.
class GenesisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs and tests apart. The path is only chosen here and
    // whatever is left there is removed, but nothing is created, so a test can tell from its
    // existence whether a genesis wrote to disk.
    dir_ = std::filesystem::temp_directory_path() /
           ("zinq-genesis-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Directory, kind, workspace id and master key are left unset, so each test shows what genesis
  // does without them or sets them itself.
  WorkspaceHandleBuilder builder(std::string name) {
    return WorkspaceHandleBuilder{.name = std::move(name),
                                  .block_store = store_,
                                  .owner = core::parse_did_key(kOwner).value()};
  }
  GenesisResult genesis(WorkspaceHandleBuilder b) {
    // The first unwrap is for the outcome of block_on, the later one for the outcome of the build.
    // The check between them is an EXPECT because ASSERT returns void and cannot be used in a
    // function that returns a value.
    auto result = rt_.block_on(build_workspace_handle(rt_.executor(), std::move(b))).value();
    EXPECT_TRUE(result.has_value()) << result.error();
    return std::move(result).value();
  }
  // Rows of `select` on the handle's current state, each as "var=value" texts joined by " ".
  std::vector<std::string> rows(const WorkspaceHandle& handle, const std::string& select) {
    // The guard stays in the coroutine frame until rows_of has finished, so the whole query runs
    // under one read context. Capturing by reference is sound because block_on returns only after
    // the coroutine ends, while the closure and the arguments still exist.
    return rt_.block_on([&]() -> asio::awaitable<std::vector<std::string>> {
      auto guard = co_await handle.handle_read_context();
      co_return co_await rows_of(*guard, select);
    }()).value();
  }
  static asio::awaitable<std::vector<std::string>> rows_of(const storage::StorageContext& context,
                                                           const std::string& select) {
    const runtime::CancellationToken token;
    auto run = co_await statement_pipeline::execute_query(context, select, {}, token);
    std::vector<std::string> out;
    // A failed query becomes a single row starting with "error: ", so the comparison in the test
    // fails and shows the message.
    if (!run) co_return std::vector<std::string>{"error: " + run.error().to_string()};
    // Only a SELECT fits here: std::get throws if the result holds another alternative than
    // solutions.
    for (const auto& row : std::get<statement_pipeline::SolutionsResult>(run->result).rows) {
      std::string line;
      // Each pair ends with a space, the last one too, so expected texts end with a space as well.
      // A value that is neither an IRI nor a literal adds nothing to the line.
      for (const auto& [name, value] : row) {
        if (const auto* iri = std::get_if<algebra::IriRef>(&value)) {
          line += name + "=" + std::string(iri->full().text()) + " ";
        } else if (const auto* literal = std::get_if<algebra::PatternLiteral>(&value)) {
          // The literal's value goes in raw, without escaping, so a name with quotes in it shows
          // them unchanged between the outer quotes.
          line += name + "=\"" + literal->value + "\" ";
        }
      }
      out.push_back(line);
    }
    // A SELECT without ORDER BY promises no row order; sorting lets tests compare whole vectors,
    // for example Wallet before Workspace.
    std::ranges::sort(out);
    co_return out;
  }

  runtime::Runtime rt_{2};
  std::shared_ptr<blockstore::MemoryCustodyClient> client_ =
      std::make_shared<blockstore::MemoryCustodyClient>();
  // Must stay declared after client_, because members are initialised in declaration order and
  // this one is built from it.
  blockstore::BlockStore store_{client_};
  std::filesystem::path dir_;
};

TEST_F(GenesisTest, FirstCommitHoldsTheDescriptionAndTheOwnersMembership) {
  const std::string name = "Team \"Q\" \\ notes";
  auto b = builder(name);
  b.kind = protocol::WorkspaceKind::Wallet;
  auto result = genesis(std::move(b));
  const auto& handle = *result.handle;
  const std::string ws = handle.workspace_id().urn();

  EXPECT_EQ(rows(handle, "SELECT ?name ?owner WHERE { GRAPH <urn:zinq:workspaces> { <" + ws + "> <" +
                             sys("name") + "> ?name ; <" + sys("owner") + "> ?owner } }"),
            std::vector<std::string>{"name=\"" + name + "\" owner=" + std::string(kOwner) + " "});
  // A wallet has its own class and Workspace; comparing the whole list also rules out a third.
  EXPECT_EQ(rows(handle, "SELECT ?t WHERE { GRAPH <urn:zinq:workspaces> { <" + ws + "> a ?t } }"),
            (std::vector<std::string>{"t=" + sys("Wallet") + " ", "t=" + sys("Workspace") + " "}));
  // The owner stands both as the member and as the one who invited. All the triples must be on one
  // node for a row to appear, and the size check guards the indexing below.
  const auto membership = rows(
      handle, "SELECT ?m ?role ?state ?by WHERE { GRAPH <urn:zinq:workspaces> { ?m a <" +
                  sys("Membership") + "> ; <" + sys("identity") + "> <" + std::string(kOwner) +
                  "> ; <" + sys("role") + "> ?role ; <" + sys("state") + "> ?state ; <" +
                  sys("invitedBy") + "> ?by } }");
  ASSERT_EQ(membership.size(), 1u);
  // The membership node is named after the workspace's uuid. The space at the end of the searched
  // text closes the match, so a longer name that merely starts with the uuid would not pass.
  EXPECT_NE(membership[0].find("m=" + sys("membership/") + handle.workspace_id().uuid().to_string() +
                               " "),
            std::string::npos);
  EXPECT_NE(membership[0].find("role=" + sys("role/Owner")), std::string::npos);
  EXPECT_NE(membership[0].find("state=" + sys("state/Active")), std::string::npos);
  EXPECT_NE(membership[0].find("by=" + std::string(kOwner)), std::string::npos);

  // "main" is at the genesis commit, whose author is the owner; nothing went to disk.
  auto head = rt_.block_on([&]() -> asio::awaitable<std::optional<Cid>> {
    // The registry is read under the branch manager's lock, which the guard holds until the head
    // has been copied out.
    auto guard = co_await handle.branch_manager().lock.lock();
    co_return handle.branch_manager().registry.branch_head(core::default_branch_name());
  }()).value();
  ASSERT_TRUE(head.has_value());
  auto bytes = rt_.block_on(store_.get(*head)).value().value().value();
  auto commit = storage::read_commit_json(*bytes).value();
  EXPECT_EQ(commit.message, "genesis");
  EXPECT_EQ(commit.author_did, std::string(kOwner));
  EXPECT_FALSE(commit.parent.has_value());
  EXPECT_EQ(commit.depth, 0u);
  EXPECT_FALSE(handle.directory().has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_));
}

TEST_F(GenesisTest, DirectoryGetsTheHeadFileAndAPlainWorkspaceOneClass) {
  auto b = builder("plain");
  // Neither level exists yet, so genesis has to create the parents too.
  b.directory = dir_ / "nested" / "ws";
  auto result = genesis(std::move(b));
  std::ifstream in(dir_ / "nested" / "ws" / "head", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string head = text.str();
  // Exactly 64 characters leaves no room for a trailing newline. The size is checked first because
  // all_of is true for an empty text, which a missing file would give.
  ASSERT_EQ(head.size(), 64u);
  EXPECT_TRUE(std::ranges::all_of(head, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  }));
  EXPECT_EQ(result.handle->directory(), dir_ / "nested" / "ws");
  const std::string ws = result.handle->workspace_id().urn();
  EXPECT_EQ(rows(*result.handle,
                 "SELECT ?t WHERE { GRAPH <urn:zinq:workspaces> { <" + ws + "> a ?t } }"),
            std::vector<std::string>{"t=" + sys("Workspace") + " "});
  // An existing directory is accepted.
  auto again = builder("again");
  // The directory already holds the head file of the first genesis. The check is the EXPECT inside
  // genesis(), so the result is dropped.
  again.directory = dir_ / "nested" / "ws";
  genesis(std::move(again));
}

// A genesis into a new directory makes the head file durable and, with the same one sync of
// the workspace directory, the branches directory beside it; the workspace directory's own
// entry is synced once in its parent, which a genesis into a directory already there leaves be.
TEST_F(GenesisTest, ADirectorysGenesisSyncsTheWorkspaceDirectoryOnce) {
  std::filesystem::create_directories(dir_);
  // Resolves symbolic links in the temporary path, so that the recorded paths and the expected
  // ones can be compared as strings. canonical needs an existing path, hence the create before it.
  const std::filesystem::path root = std::filesystem::canonical(dir_);
  std::filesystem::create_directories(root / "there");
  const struct {
    std::string name;
    bool syncs_parent;
  } cases[] = {{"new", true}, {"there", false}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const std::filesystem::path ws = root / row.name;
    auto b = builder("synced");
    b.directory = ws;
    test::DurableSteps recorder;
    // The recorder lives for one turn of the loop, so the previous layer is put back right after
    // the genesis, before the recorder is destroyed.
    fs::FileLayer* previous = fs::install_file_layer(&recorder);
    auto result = genesis(std::move(b));
    fs::install_file_layer(previous);
    // Whole maps are compared, so a second sync of a target or a sync of another path fails too.
    // "new" expects three entries, the head file, the workspace directory and its parent; "there"
    // expects the first two.
    std::map<std::string, int> expected = {{(ws / "head").string(), 1}, {ws.string(), 1}};
    if (row.syncs_parent) expected[root.string()] = 1;
    EXPECT_EQ(test::synced_by_target(recorder.steps()), expected);
    EXPECT_TRUE(std::filesystem::is_directory(ws / "branches"));
    const std::vector<test::DurableSteps::Step> steps = recorder.steps();
    // The map above holds counts without order, so the last step is checked separately; ASSERT
    // stops the test before back() on an empty vector.
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back().kind, "fsync");  // the head's directory sync comes last
    EXPECT_EQ(steps.back().path, ws.string());
  }
}

// Three geneses: id and key together are both kept, an id alone is replaced along with a new key,
// and a key alone is replaced.
TEST_F(GenesisTest, IdAndKeyAreKeptOnlyTogether) {
  const auto id = core::new_workspace_id();
  const auto key = WorkspaceMasterKey::random();
  auto both = builder("both");
  both.workspace_id = id;
  both.master_key = key;
  auto kept = genesis(std::move(both));
  EXPECT_EQ(kept.handle->workspace_id(), id);
  // EXPECT_TRUE on the comparison, unlike EXPECT_EQ, does not print the operands on failure, which
  // keeps key bytes out of the test output.
  EXPECT_TRUE(kept.master_key == key);

  auto id_only = builder("id only");
  id_only.workspace_id = id;
  auto fresh = genesis(std::move(id_only));
  EXPECT_NE(fresh.handle->workspace_id(), id);
  EXPECT_FALSE(fresh.master_key == key);
  // Differing from the given key is not enough: a key left default-constructed would pass that
  // too.
  EXPECT_FALSE(fresh.master_key == WorkspaceMasterKey());

  auto key_only = builder("key only");
  key_only.master_key = key;
  EXPECT_FALSE(genesis(std::move(key_only)).master_key == key);
}

// The check on a state holding the given memberships of kOwner (node, role, state), written
// and not committed.
std::string check(runtime::Runtime& rt, blockstore::BlockStore store,
                  const std::vector<std::array<std::string, 3>>& memberships) {
  // Every outcome comes back as text. Setup failures carry "parse: " or "apply: " in front, so
  // they cannot be mistaken for an answer of the check itself.
  return rt.block_on([&]() -> asio::awaitable<std::string> {
    // Each call starts from an empty state, so cases sharing the store do not see each other's
    // memberships.
    auto context = storage::new_storage_context(store, hamt::Hamt(store), storage::Dictionary{});
    std::string text = "INSERT DATA { GRAPH <urn:zinq:workspaces> {";
    for (const auto& [node, role, state] : memberships) {
      text += " <" + sys(node) + "> a <" + sys("Membership") + "> ; <" + sys("identity") + "> <" +
              std::string(kOwner) + ">";
      // An empty role leaves the triple out: {"membership/a", "", "state/Active"} gives a node
      // with class, identity and state only. An empty list inserts nothing, and the check then
      // runs on a state without memberships.
      if (!role.empty()) text += " ; <" + sys("role") + "> <" + sys(role) + ">";
      text += " ; <" + sys("state") + "> <" + sys(state) + "> .";
    }
    text += " } }";
    auto statement = parse_sparql::parse_sparql(text);
    if (!statement) co_return "parse: " + statement.error();
    statement_pipeline::UpdateOptions options;
    options.caller = statement_pipeline::UpdateCaller::System;
    const runtime::CancellationToken token;
    auto applied =
        co_await statement_pipeline::apply_update_operations(*statement, context, token, options);
    if (!applied) co_return "apply: " + applied.error().to_string();
    auto checked = co_await check_commit_membership(context, core::parse_did_key(kOwner).value());
    co_return checked ? std::string("ok") : checked.error().to_string();
  }()).value();
}

TEST_F(GenesisTest, CommitCheckWeighsEveryMembershipOfTheAuthor) {
  using M = std::vector<std::array<std::string, 3>>;
  // Common start of the state refusals; each case adds the full state IRI and the closing
  // parenthesis.
  const std::string not_active = "execution error: commit not allowed: membership not Active (state ";
  struct Case {
    M memberships;
    std::string expected;
  };
  // Errors are compared as whole texts, so the reason counts and not just the refusal. Suspended
  // and Revoked differ: a suspended node next to an Active Writer refuses by state, while a
  // revoked Owner next to an Active Reader is passed over and the refusal names the Reader role.
  const std::vector<Case> cases = {
      {{{"membership/a", "role/Owner", "state/Active"}}, "ok"},
      {{{"membership/a", "role/Admin", "state/Active"}}, "ok"},
      {{{"membership/a", "role/Writer", "state/Active"}}, "ok"},
      {{{"membership/a", "role/Reader", "state/Active"}},
       "execution error: commit not allowed: role " + sys("role/Reader") +
           " is not Writer or above"},
      {{{"membership/a", "role/Owner", "state/Suspended"}}, not_active + sys("state/Suspended") + ")"},
      {{{"membership/a", "role/Writer", "state/PendingInvitation"}},
       not_active + sys("state/PendingInvitation") + ")"},
      {{}, "execution error: commit not allowed: no membership for " + std::string(kOwner)},
      // a node without its role triple is no membership
      {{{"membership/a", "", "state/Active"}},
       "execution error: commit not allowed: no membership for " + std::string(kOwner)},
      // a suspension on another node wins, whichever node comes first
      {{{"membership/a", "role/Writer", "state/Active"}, {"membership/b", "role/Reader", "state/Suspended"}},
       not_active + sys("state/Suspended") + ")"},
      {{{"membership/b", "role/Reader", "state/Suspended"}, {"membership/a", "role/Writer", "state/Active"}},
       not_active + sys("state/Suspended") + ")"},
      // the highest Active role counts
      {{{"membership/a", "role/Reader", "state/Active"}, {"membership/b", "role/Writer", "state/Active"}},
       "ok"},
      // a revoked grant next to a live Reader membership does not let a write through
      {{{"membership/a", "role/Owner", "state/Revoked"}, {"membership/b", "role/Reader", "state/Active"}},
       "execution error: commit not allowed: role " + sys("role/Reader") +
           " is not Writer or above"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(rt_, store_, c.memberships), c.expected) << c.memberships.size();
  }
}

}  // namespace
}  // namespace zinq::workspaces::genesis_test
