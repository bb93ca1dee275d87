// The capability modules on a workspace made by genesis: descriptions, retention policy,
// mounts and memberships, each written as a system update and read back through its listing.

#include <zinq/workspaces/capabilities/membership.hpp>
#include <zinq/workspaces/capabilities/metadata.hpp>
#include <zinq/workspaces/capabilities/mounts.hpp>
#include <zinq/workspaces/capabilities/retention.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/hamt/hamt.hpp>
#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/runtime/mutex.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/runtime/spawn.hpp>
#include <zinq/statement_pipeline/pipeline.hpp>
#include <zinq/statement_pipeline/update.hpp>
#include <zinq/storage/context_commit.hpp>
#include <zinq/workspaces/handle_builder.hpp>
#include <zinq/workspaces/system_update.hpp>
#include <zinq/workspaces/system_vocabulary.hpp>

#include "../src/capabilities/cache_counts.hpp"
#include "workspace_test_util.hpp"

namespace zinq::workspaces {
namespace {

// Runs the workspace capability functions against handles kept in an in-memory block store, and
// checks what they answer, the exact wording of refusals, and how often the caches go back to the
// store. The fixture opens a new workspace owned by kOwner for each test; a test changes it
// through the capability calls and reads it back through a listing or a role check. The coroutine
// helpers before the fixture take other roads: an update applied without a commit, or a revoke
// that lands by a merge. The read counters take no handle, so the tests compare differences and
// not absolute values.
constexpr std::string_view kOwner = "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK";
// Neither this identity nor kWriter has a membership after genesis. A test that needs one has to
// invite it and have the invitation accepted.
constexpr std::string_view kAdmin = "did:key:z6MkiTBz1ymuepAQ4HEHYSF1H8quG5GLVVQR3djdX3mDooWp";
constexpr std::string_view kWriter = "did:key:z6MkjchhfUsD6mmvni8mCdXHw216Xrm9bQe2mBH1P5RDjVJG";

// value() throws when the text does not parse, so a mistyped constant ends the test here and not
// in a later comparison.
core::DidKey did(std::string_view text) { return core::parse_did_key(text).value(); }
// Takes the bare uuid and puts the ordinary workspace prefix before it. A wallet id has another
// prefix and has to be parsed from its full text, as the mounts test does.
core::WorkspaceId ws_id(std::string_view uuid) {
  return core::parse_workspace_id("urn:zinq:workspace:" + std::string(uuid)).value();
}

// Applies a system update to `context` as it is, without a commit.
asio::awaitable<bool> apply_system_text(storage::StorageContext& context, std::string text) {
  auto statement = parse_sparql::parse_sparql(text);
  // A text that does not parse and an update that fails both come back as false. The error itself
  // is dropped, so callers can only assert on success.
  if (!statement) co_return false;
  statement_pipeline::UpdateOptions options;
  options.caller = statement_pipeline::UpdateCaller::System;
  // Nothing cancels this token. As a local of the coroutine it lives in the frame until the update
  // has been awaited.
  const runtime::CancellationToken token;
  auto applying = statement_pipeline::apply_update_operations(*statement, context, token, options);
  auto applied = co_await std::move(applying);
  co_return static_cast<bool>(applied);
}

// The text is built for a move out of Active, so the tests that use it first invite the member and
// have the invitation accepted.
std::string revoke_text(const core::DidKey& who) {
  return update_membership_state_text(who, MemberState::Active, MemberState::Revoked);
}

// Applies `text` to the live state itself: the live state then holds a change of its own under
// main's head.
asio::awaitable<bool> apply_in_live_state(std::shared_ptr<WorkspaceHandle> handle,
                                          std::string text) {
  // The write guard stays in the coroutine frame until the update is done, so the live state is
  // locked throughout. No context_commit follows, which is why the head stays where it was while
  // the triples under it change.
  auto locking = handle->handle_write_context();
  auto guard = co_await std::move(locking);
  auto applying = apply_system_text(*guard, std::move(text));
  co_return co_await std::move(applying);
}

// Revokes `who` in the live state itself.
asio::awaitable<bool> revoke_in_live_state(std::shared_ptr<WorkspaceHandle> handle,
                                           core::DidKey who) {
  auto applying = apply_in_live_state(std::move(handle), revoke_text(who));
  co_return co_await std::move(applying);
}

asio::awaitable<std::optional<Cid>> live_head(std::shared_ptr<WorkspaceHandle> handle) {
  // The head is copied out while the read guard is held, so the caller can compare it later
  // without a lock. It may be empty, and the tests assert that it is set before loading a state
  // from it.
  auto reading = handle->handle_read_context();
  auto guard = co_await std::move(reading);
  co_return guard->head;
}

// Revokes `who` on a write branch forked from main's head, and lands a data write on "main"
// before that branch is finalized: the revoke lands by a three-way merge.
asio::awaitable<std::expected<void, std::string>> revoke_across_a_write(
    const WorkspaceHandle& handle, core::DidKey who) {
  using Failed = std::unexpected<std::string>;
  // The branch is opened before the data write further down, so its fork point is main's head
  // without that write. Opened after it, the branch would already contain the write and there
  // would be nothing to merge.
  auto starting = handle.begin_branch_write("update", core::default_branch_name());
  auto start = co_await std::move(starting);
  // Without a fork point there is no commit to load a state from, so this counts as a failure just
  // as a refused start does.
  if (!start || !start->fork_point) co_return Failed("no write branch forked from main");
  // The revoke is made on a state loaded from the fork point and not on the live one, so main does
  // not see it until the branch is finalized.
  auto loading = handle.hydrate_state_for_write(*start->fork_point);
  auto state = co_await std::move(loading);
  if (!state) co_return Failed(state.error().to_string());
  auto applying = apply_system_text(*state, revoke_text(who));
  const bool applied = co_await std::move(applying);
  if (!applied) co_return Failed("revoke not applied");
  auto committing = storage::context_commit(*state, "revoke");
  auto commit = co_await std::move(committing);
  if (!commit) co_return Failed(commit.error().to_string());
  test::Facts beside{{9, "beside"}};
  // This moves main past the fork point while the branch is still open. The two sides have then
  // diverged: the revoke on one, the extra fact on the other.
  auto writing = test::land_write(handle, std::move(beside));
  auto written = co_await std::move(writing);
  if (!written) co_return Failed(written.error().to_string());
  // The started write is moved into finalize_write, so start must not be used after this call.
  auto finalizing =
      handle.finalize_write(*commit, std::move(*start), core::default_branch_name(), true);
  auto outcome = co_await std::move(finalizing);
  if (!outcome) co_return Failed(outcome.error().to_string());
  // Three commits have to be told apart. Landing on the revoke's own commit would mean main simply
  // moved forward to it; landing on the data write would mean main stayed without the revoke. A
  // third id is what a merge of the two gives, so the other cases are reported as errors.
  if (!outcome->landed || *outcome->landed == *commit || *outcome->landed == *written) {
    co_return Failed("the revoke did not land by a merge");
  }
  co_return std::expected<void, std::string>{};
}

using Standings = std::vector<std::optional<MemberStanding>>;

// Lets go of `held`, then waits for `checking`: a check started while the lock was held.
asio::awaitable<Standings> release_then_join(std::optional<runtime::MutexGuard> held,
                                             runtime::JoinHandle<Standings> checking) {
  // The lock has to go before the join. The check being joined needs that same lock, so joining
  // first would wait for a task that cannot finish.
  held.reset();
  auto joining = checking.join();
  auto joined = co_await std::move(joining);
  co_return std::move(joined).value();
}

// GoogleTest builds a new fixture object for each test, so no test sees the store or the workspace
// of another. Within one test, the handles made by genesis and raw share store_, and a fault set
// on client_ reaches them all.
class CapabilitiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = genesis("Team Notes", protocol::WorkspaceKind::Wallet);
  }

  std::shared_ptr<WorkspaceHandle> genesis(std::string name, protocol::WorkspaceKind kind) {
    WorkspaceHandleBuilder b{.name = std::move(name), .kind = kind, .block_store = store_,
                             .owner = did(kOwner)};
    // The first value() unwraps what the runtime returns, the second the result of building the
    // workspace. A failure in either throws, so SetUp does not go on with a null handle.
    return rt_.block_on(build_workspace_handle(rt_.executor(), std::move(b)))
        .value()
        .value()
        .handle;
  }
  // Blocks the test thread until the coroutine has finished, which makes the steps of a test
  // strictly sequential. Only the runtime's own result is unwrapped; an error returned by a
  // capability stays inside T for the test to look at.
  template <class T>
  T run(asio::awaitable<T> task) {
    return rt_.block_on(std::move(task)).value();
  }
  // Folds success and refusal into one string, so a single EXPECT_EQ checks the outcome together
  // with the exact message, and a failing test prints the refusal.
  std::string ok(asio::awaitable<std::expected<void, std::string>> task) {
    auto result = run(std::move(task));
    return result ? "ok" : result.error();
  }
  // A handle over a state holding exactly the triples of `insert` (raw, as stored elsewhere).
  std::shared_ptr<WorkspaceHandle> raw(const std::string& insert) {
    // The coroutine is a lambda that captures by reference, and its closure is a temporary. That
    // holds only because run blocks until the coroutine is done, within the same full expression;
    // handing the awaitable out to be run later would leave the captures dangling.
    return run([&]() -> asio::awaitable<std::shared_ptr<WorkspaceHandle>> {
      // Starts from an empty map and an empty dictionary, so nothing that genesis writes is
      // present: no name, no owner, no kind.
      auto context = storage::new_storage_context(store_, hamt::Hamt(store_), storage::Dictionary{});
      auto statement = parse_sparql::parse_sparql(insert).value();
      statement_pipeline::UpdateOptions options;
      options.caller = statement_pipeline::UpdateCaller::System;
      const runtime::CancellationToken token;
      // EXPECT and not ASSERT, because the ASSERT macros contain a plain return, which a coroutine
      // body may not have. A failure is therefore recorded and the function carries on.
      EXPECT_TRUE(co_await statement_pipeline::apply_update_operations(statement, context, token,
                                                                       options));
      EXPECT_TRUE(co_await storage::context_commit(context, "raw"));
      // The handle gets a fresh id that has nothing to do with the ids inside the inserted
      // triples. Callers have to pass the id they want to read, as the retention test does.
      co_return workspace_handle_open(rt_.executor(), core::new_workspace_id(), std::move(context));
    }());
  }
  // Counts raw result rows. A listing may hide a leftover triple behind the one it picks, so the
  // tests use this to show that a replaced value is really gone.
  std::size_t count(const WorkspaceHandle& handle, const std::string& select) {
    return run(sys::system_select(handle, select)).value().size();
  }

  // Members are destroyed in reverse order, so the runtime goes last, after the handle that was
  // built on its executor.
  runtime::Runtime rt_{2};
  std::shared_ptr<blockstore::MemoryCustodyClient> client_ =
      std::make_shared<blockstore::MemoryCustodyClient>();
  // Has to stay below client_, since members are initialized in the order they are declared and
  // this one is built from the client.
  blockstore::BlockStore store_{client_};
  std::shared_ptr<WorkspaceHandle> handle_;
};

TEST_F(CapabilitiesTest, MetadataListsWhatGenesisWroteAndFollowsRenames) {
  const auto& id = handle_->workspace_id();
  auto listing = run(list_workspace_metadata(*handle_));
  ASSERT_EQ(listing.size(), 1u);
  const auto& profile = listing.at(id.urn());
  EXPECT_EQ(profile.workspace_id, id);
  EXPECT_EQ(profile.name.str(), "team-notes");
  EXPECT_EQ(profile.owner_dids, std::vector<std::string>{std::string(kOwner)});
  EXPECT_EQ(profile.kind, protocol::WorkspaceKind::Wallet);
  // Stays 0 although the lifecycle test finds the owner among the listed members, so this field
  // must not be taken for the length of list_workspace_members.
  EXPECT_EQ(profile.member_count, 0u);
  EXPECT_FALSE(profile.retention_policy.has_value());

  // Deleting empties the listing, yet the rename that follows brings the entry back together with
  // its owner. So the deletion does not remove what the owner is listed from, and a rename has to
  // work when there is no earlier name to replace.
  EXPECT_EQ(ok(delete_workspace_metadata(*handle_, id)), "ok");
  EXPECT_TRUE(run(list_workspace_metadata(*handle_)).empty());
  EXPECT_EQ(ok(rename_workspace(*handle_, id, core::workspace_name_from_text("Renamed").value())),
            "ok");
  listing = run(list_workspace_metadata(*handle_));
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing.at(id.urn()).name.str(), "renamed");
  EXPECT_EQ(listing.at(id.urn()).owner_dids, std::vector<std::string>{std::string(kOwner)});

  // Another workspace described here: kinds without a class write nothing.
  const auto other = ws_id("0190c0de-0000-7000-8000-0000000000b1");
  // The quote and the backslash would end or distort a SPARQL literal if they went in unescaped.
  // The listing gives x-y-z, one hyphen for each of the two characters.
  EXPECT_EQ(ok(insert_workspace_metadata(*handle_, other, "x\"y\\z", did(kAdmin))), "ok");
  EXPECT_EQ(ok(insert_workspace_type(*handle_, other, protocol::WorkspaceKind::System)), "ok");
  listing = run(list_workspace_metadata(*handle_));
  EXPECT_EQ(listing.at(other.urn()).name.str(), "x-y-z");
  // Workspace is what the listing answers when no class is stored. HostRoot, inserted next, does
  // have a class, and so shows up as itself.
  EXPECT_EQ(listing.at(other.urn()).kind, protocol::WorkspaceKind::Workspace);
  EXPECT_EQ(ok(insert_workspace_type(*handle_, other, protocol::WorkspaceKind::HostRoot)), "ok");
  EXPECT_EQ(run(list_workspace_metadata(*handle_)).at(other.urn()).kind,
            protocol::WorkspaceKind::HostRoot);
}

// The names in a listing of descriptions, sorted.
std::vector<std::string> listed_names(const std::map<std::string, protocol::WorkspaceProfile>& listing) {
  std::vector<std::string> names;
  for (const auto& [iri, profile] : listing) names.push_back(profile.name.str());
  // The map is ordered by workspace IRI, which says nothing about the order of names. Sorting lets
  // a test with several descriptions compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// A head's descriptions are read once: a second listing at one head reads nothing, a write
// reads again. A live state holding a description of its own, not committed, is listed as it
// is, and what is listed from it is not kept for its head: a clean load of that head lists the
// head's own descriptions.
TEST_F(CapabilitiesTest, MetadataIsReadOncePerHeadAndAnswersForTheStateRead) {
  const auto& id = handle_->workspace_id();
  auto names = [&] { return listed_names(run(list_workspace_metadata(*handle_))); };
  // Taken as a baseline before the first listing. The checks that follow expect +1 after the first
  // listing, still +1 after the second, and +2 once the rename has moved the head; the rename
  // itself adds no read of its own.
  const std::uint64_t before = metadata_reads_made();
  EXPECT_EQ(names(), std::vector<std::string>{"team-notes"});
  EXPECT_EQ(metadata_reads_made(), before + 1);
  EXPECT_EQ(names(), std::vector<std::string>{"team-notes"});
  EXPECT_EQ(metadata_reads_made(), before + 1);
  ASSERT_EQ(ok(rename_workspace(*handle_, id, core::workspace_name_from_text("Renamed").value())),
            "ok");
  EXPECT_EQ(names(), std::vector<std::string>{"renamed"});
  EXPECT_EQ(metadata_reads_made(), before + 2);

  const std::optional<Cid> head = run(live_head(handle_));
  ASSERT_TRUE(head.has_value());
  // Loaded and set aside before the live state is changed, so that the same head can later be put
  // back without the uncommitted description.
  storage::StorageContext clean = run(handle_->hydrate_state(*head)).value();
  const auto other = ws_id("0190c0de-0000-7000-8000-0000000000b2");
  ASSERT_TRUE(run(apply_in_live_state(handle_, insert_workspace_metadata_text(other, "Beside",
                                                                               did(kAdmin)))));
  // The head is the same while the triples differ, which is the case a cache keyed by head alone
  // gets wrong: the answer already kept for this head is just "renamed".
  EXPECT_EQ(run(live_head(handle_)), head);
  EXPECT_EQ(names(), (std::vector<std::string>{"beside", "renamed"}));
  EXPECT_EQ(names(), (std::vector<std::string>{"beside", "renamed"}));
  run(handle_->replace_current_state(std::move(clean)));
  // Had either of the two listings above been stored under the head, "beside" would still appear
  // here, because the clean state has the very same head.
  EXPECT_EQ(names(), std::vector<std::string>{"renamed"});
}

// A read that fails is not kept: once the store answers again, the head's descriptions are
// read and listed.
TEST_F(CapabilitiesTest, AFailedMetadataReadIsNotKept) {
  // The write gives main a head at which this test has not listed anything yet. Otherwise an
  // answer already kept could hide the failing store.
  ASSERT_EQ(ok(insert_workspace_metadata(*handle_, ws_id("0190c0de-0000-7000-8000-0000000000b3"),
                                         "Another", did(kAdmin))),
            "ok");
  const std::optional<Cid> head = run(live_head(handle_));
  ASSERT_TRUE(head.has_value());
  // Loaded from the store, its pages still to be read.
  run(handle_->replace_current_state(run(handle_->hydrate_state(*head)).value()));
  // The faults are switched on only after the state has been loaded, since loading a head needs
  // the store as well.
  client_->fail_gets();
  // Uses read_workspace_metadata because it returns an expected that can carry the failure;
  // list_workspace_metadata returns the bare map.
  EXPECT_FALSE(run(read_workspace_metadata(*handle_)).has_value());
  client_->clear_faults();
  EXPECT_EQ(listed_names(run(read_workspace_metadata(*handle_)).value()),
            (std::vector<std::string>{"another", "team-notes"}));
}

TEST_F(CapabilitiesTest, KindFromClassIgnoresNamespaceAndCase) {
  // The part after the # is matched without regard to case, whatever stands before it: hostroot,
  // DERIVED and System each find their kind under a made-up namespace.
  EXPECT_EQ(workspace_kind_from_class_iri("urn:x#hostroot"), protocol::WorkspaceKind::HostRoot);
  EXPECT_EQ(workspace_kind_from_class_iri("urn:x#DERIVED"), protocol::WorkspaceKind::Derived);
  EXPECT_EQ(workspace_kind_from_class_iri("urn:x#System"), protocol::WorkspaceKind::System);
  // The name is compared as a whole. Wallets merely begins with a known kind, and so falls back to
  // Workspace.
  EXPECT_EQ(workspace_kind_from_class_iri("urn:x#Wallets"), protocol::WorkspaceKind::Workspace);
  // A bare name without a # is not taken for a class, even though it spells a kind exactly.
  EXPECT_EQ(workspace_kind_from_class_iri("Wallet"), protocol::WorkspaceKind::Workspace);
}

TEST_F(CapabilitiesTest, RetentionPolicyStoresOnlyTheVariant) {
  const auto& id = handle_->workspace_id();
  // Nothing has been written yet, so this is the default. It matters below, where an OnDemand
  // policy of 60 seconds reads back as 300: the duration is not stored, and the reader fills in
  // the default one.
  EXPECT_EQ(protocol::retention_policy_text(run(read_retention_policy(*handle_, id))),
            "OnDemand(300s)");
  EXPECT_EQ(ok(write_retention_policy(*handle_, id,
                                      RetentionPolicy{RetentionPolicy::OnDemand{60}})),
            "ok");
  EXPECT_EQ(protocol::retention_policy_text(run(read_retention_policy(*handle_, id))),
            "OnDemand(300s)");
  EXPECT_EQ(ok(write_retention_policy(*handle_, id,
                                      RetentionPolicy{RetentionPolicy::AlwaysLoaded{}})),
            "ok");
  EXPECT_EQ(protocol::retention_policy_text(run(read_retention_policy(*handle_, id))),
            "AlwaysLoaded");
  // Two policies have been written by now. One row shows that the second replaced the first; with
  // two rows the reader could still have happened to pick the right one.
  EXPECT_EQ(count(*handle_, "SELECT ?p WHERE { GRAPH <urn:zinq:workspaces> { <" + id.urn() + "> <" +
                                sys::sys_iri(sys::term::kRetentionPolicy) + "> ?p } }"),
            1u);
  // A policy IRI differing only in case reads as the default.
  auto odd = raw("INSERT DATA { GRAPH <urn:zinq:workspaces> { <" + id.urn() + "> <" +
                 sys::sys_iri(sys::term::kRetentionPolicy) + "> <" +
                 sys::sys_iri("retentionPolicy/alwaysloaded") + "> } }");
  EXPECT_EQ(protocol::retention_policy_text(run(read_retention_policy(*odd, id))),
            "OnDemand(300s)");
}

TEST_F(CapabilitiesTest, MountsUpsertReplaceAndList) {
  const auto a = ws_id("0190c0de-0000-7000-8000-0000000000a1");
  const auto b = ws_id("0190c0de-0000-7000-8000-0000000000b2");
  // The branch consists of a space, a tab and a multi-byte UTF-8 character, and still counts as
  // empty, so trimming goes beyond ASCII blanks.
  EXPECT_EQ(validate_mount_spec(b, " \t\xE2\x80\x83", 0, MountType::Content, std::nullopt,
                                std::nullopt)
                .error(),
            "workspace mount branch cannot be empty");
  auto first = validate_mount_spec(b, " main ", 3, MountType::Ontology,
                                   core::workspace_name_from_text("Alias One").value(),
                                   "pin \"quoted\" \\ cid")
                   .value();
  // The node is named by the mounting workspace and the source workspace, in that order. Branch,
  // order, type and alias are not part of it, so a second mount of the same pair lands on the same
  // node and replaces the first.
  EXPECT_EQ(mount_iri(a, first),
            "urn:zinq:mount:0190c0de-0000-7000-8000-0000000000a1:0190c0de-0000-7000-8000-0000000000b2");
  EXPECT_EQ(ok(upsert_workspace_mount(*handle_, a, first)), "ok");
  auto listing = run(list_workspace_mounts(*handle_));
  ASSERT_EQ(listing.at(a).size(), 1u);
  // Compares the whole spec, including the pin with its quotes and backslash, so the escaping has
  // to survive the way into the update text and back.
  EXPECT_EQ(listing.at(a)[0], first);

  // Has neither alias nor pin, unlike the first. An upsert that only overwrote the values it was
  // given would leave the old two behind.
  auto second = validate_mount_spec(b, "dev", 9, MountType::Derived, std::nullopt, std::nullopt)
                    .value();
  EXPECT_EQ(ok(upsert_workspace_mount(*handle_, a, second)), "ok");
  listing = run(list_workspace_mounts(*handle_));
  ASSERT_EQ(listing.at(a).size(), 1u);
  EXPECT_EQ(listing.at(a)[0], second);
  // Four triples are left: source, branch, order and type. A fifth or sixth would be the alias or
  // the pin of the first mount.
  EXPECT_EQ(count(*handle_, "SELECT ?p ?o WHERE { GRAPH <urn:zinq:workspaces> { <" +
                                mount_iri(a, second) + "> ?p ?o } }"),
            4u);

  // A wallet keeps its whole id in the node IRI.
  const auto wallet = core::parse_workspace_id(
                          "urn:zinq:wallet:0190c0de-0000-7000-8000-0000000000c3")
                          .value();
  EXPECT_EQ(mount_iri(wallet, second),
            "urn:zinq:mount:urn:zinq:wallet:0190c0de-0000-7000-8000-0000000000c3:"
            "0190c0de-0000-7000-8000-0000000000b2");

  EXPECT_EQ(ok(remove_workspace_mount(*handle_, a, b)), "ok");
  EXPECT_TRUE(run(list_workspace_mounts(*handle_)).empty());
  // Removing a mount that is no longer there succeeds too, so callers may repeat a removal.
  EXPECT_EQ(ok(remove_workspace_mount(*handle_, a, b)), "ok");
}

TEST_F(CapabilitiesTest, MountListingReadsOrdersStrictly) {
  const std::string a = "urn:zinq:workspace:0190c0de-0000-7000-8000-0000000000a1";
  std::string insert = "INSERT DATA { GRAPH <urn:zinq:workspaces> {";
  // Of these six, two are valid. "+7" reads as 7, and 4294967295 is the largest 32-bit unsigned
  // value. 4294967296 is one too many, "-1" is negative, "+" has no digits and "7x" has something
  // after them. These four mounts drop out of the listing altogether and do not get a default
  // order.
  const std::vector<std::string> orders = {"+7", "-1", "4294967296", "+", "4294967295", "7x"};
  for (std::size_t i = 0; i < orders.size(); ++i) {
    const std::string node = "urn:zinq:mount:n" + std::to_string(i);
    // Each order gets its own node and its own source workspace, so no mount can replace another.
    // The triples are inserted raw because a mount spec holds its order as a number and could not
    // carry most of these texts.
    insert += " <" + a + "> <" + sys::sys_iri(sys::term::kLinkedWorkspace) + "> <" + node + "> . <" +
              node + "> <" + sys::sys_iri(sys::term::kSourceWorkspace) +
              "> <urn:zinq:workspace:0190c0de-0000-7000-8000-00000000000" + std::to_string(i) +
              "> ; <" + sys::sys_iri(sys::term::kBranch) + "> \"main\" ; <" +
              sys::sys_iri(sys::term::kMountOrder) + "> \"" + orders[i] + "\" ; <" +
              sys::sys_iri(sys::term::kMountType) + "> <" + sys::sys_iri("mountType/Schema") +
              "> ; <" + sys::sys_iri(sys::term::kMountAlias) + "> \"!!!\" .";
  }
  insert += " } }";
  auto handle = raw(insert);
  auto listing = run(list_workspace_mounts(*handle));
  std::vector<std::uint32_t> listed;
  // If the workspace were not listed, operator[] would give an empty vector, and the comparison
  // after the loop would report the missing orders.
  for (const auto& mount : listing[core::parse_workspace_id(a).value()]) {
    listed.push_back(mount.mount_order);
    // An alias text that yields no name is dropped by itself; the mount is still listed.
    EXPECT_FALSE(mount.alias.has_value());
  }
  // Sorted here, so the test does not depend on the order in which the mounts are listed.
  std::ranges::sort(listed);
  EXPECT_EQ(listed, (std::vector<std::uint32_t>{7, 4294967295u}));
}

TEST_F(CapabilitiesTest, MembershipLifecycle) {
  const auto owner = did(kOwner), admin = did(kAdmin), writer = did(kWriter);
  EXPECT_TRUE(run(is_workspace_owner(*handle_, owner)));
  EXPECT_EQ(run(workspace_owner(*handle_, handle_->workspace_id())), owner);

  // The acting identity comes first and the one acted on second. The admin is still a stranger
  // here, so the invitation is refused.
  EXPECT_EQ(ok(invite_member(*handle_, admin, writer, MemberRole::Writer)),
            "Only Admin or Owner can invite members.");
  EXPECT_EQ(ok(invite_member(*handle_, owner, admin, MemberRole::Admin)), "ok");
  EXPECT_EQ(ok(invite_member(*handle_, owner, admin, MemberRole::Admin)),
            std::string(kAdmin) + " already has a membership (state PendingInvitation).");
  EXPECT_EQ(run(membership_state_of(*handle_, admin)), MemberState::PendingInvitation);
  // The role is already Admin, but the state is only PendingInvitation. Both have to fit before
  // the identity can act.
  EXPECT_FALSE(run(is_active_admin_or_owner(*handle_, admin)));
  EXPECT_EQ(ok(accept_invitation(*handle_, admin)), "ok");
  EXPECT_TRUE(run(is_active_admin_or_owner(*handle_, admin)));
  EXPECT_FALSE(run(is_workspace_owner(*handle_, admin)));
  EXPECT_EQ(ok(require_owner_for_delete(*handle_, admin)),
            "Only a workspace Owner can delete the workspace.");
  EXPECT_EQ(ok(require_owner_for_key_rotation(*handle_, owner)), "ok");

  // An active Admin may invite, but not hand out a role above its own. The same invitation as
  // Writer goes through next.
  EXPECT_EQ(ok(invite_member(*handle_, admin, writer, MemberRole::Owner)),
            "Only an Owner can invite members as Owner.");
  EXPECT_EQ(ok(invite_member(*handle_, admin, writer, MemberRole::Writer)), "ok");
  EXPECT_EQ(ok(accept_invitation(*handle_, writer)), "ok");
  EXPECT_EQ(ok(accept_invitation(*handle_, writer)),
            "cannot accept: membership state is Active (expected PendingInvitation)");
  // The owner from genesis, the admin and the writer.
  EXPECT_EQ(run(list_workspace_members(*handle_)).size(), 3u);

  // The target's role counts as well as the actor's: an Admin may suspend the writer further down,
  // but not an Owner.
  EXPECT_EQ(ok(suspend_member(*handle_, admin, owner)), "Only an Owner can suspend an Owner.");
  // The actor has every right here. What stops the call is that no active Owner would be left.
  EXPECT_EQ(ok(revoke_member(*handle_, owner, owner)), "cannot revoke the last active Owner.");
  EXPECT_EQ(ok(suspend_member(*handle_, writer, admin)), "Only Admin or Owner can suspend members.");
  EXPECT_EQ(ok(suspend_member(*handle_, admin, writer)), "ok");
  EXPECT_EQ(run(membership_state_of(*handle_, writer)), MemberState::Suspended);
  EXPECT_EQ(ok(reactivate_member(*handle_, admin, writer)), "ok");
  EXPECT_EQ(ok(revoke_member(*handle_, admin, writer)), "ok");
  EXPECT_EQ(ok(revoke_member(*handle_, admin, writer)), std::string(kWriter) + " is already revoked.");
  // A revoked identity may be invited again.
  EXPECT_EQ(ok(invite_member(*handle_, admin, writer, MemberRole::Reader)), "ok");
  // Declining ends in Revoked, the same state a revocation leaves, and does not remove the
  // membership.
  EXPECT_EQ(ok(decline_invitation(*handle_, writer)), "ok");
  EXPECT_EQ(run(membership_state_of(*handle_, writer)), MemberState::Revoked);
}

// The role check of statements follows every membership change, although its answers are kept
// per head of "main": each change moves the head.
TEST_F(CapabilitiesTest, RequireMemberRoleFollowsTheMemberships) {
  const auto owner = did(kOwner), writer = did(kWriter);
  auto role = [&](std::string_view who, MemberRole r) {
    auto checked = run(require_member_role(*handle_, std::string(who), r));
    // Shows the role held and not the role asked for, so an owner checked for Reader gives "ok
    // Owner". A refusal names the role asked for.
    return checked ? std::string("ok ") + std::string(member_role_name(checked->role)) : checked.error();
  };
  const std::string ws = handle_->workspace_id().urn();
  EXPECT_EQ(role(kOwner, MemberRole::Owner), "ok Owner");
  EXPECT_EQ(role(kOwner, MemberRole::Reader), "ok Owner");
  EXPECT_EQ(role(kWriter, MemberRole::Reader), std::string(kWriter) + " has no Reader membership in " + ws);
  // A caller that is not a DID gets the ordinary refusal, not a parse error of its own.
  EXPECT_EQ(role("not a did", MemberRole::Reader), "not a did has no Reader membership in " + ws);
  EXPECT_EQ(ok(invite_member(*handle_, owner, writer, MemberRole::Writer)), "ok");
  // Invited is not yet a member.
  EXPECT_EQ(role(kWriter, MemberRole::Reader), std::string(kWriter) + " has no Reader membership in " + ws);
  EXPECT_EQ(ok(accept_invitation(*handle_, writer)), "ok");
  EXPECT_EQ(role(kWriter, MemberRole::Writer), "ok Writer");
  EXPECT_EQ(role(kWriter, MemberRole::Owner), std::string(kWriter) + " has no Owner membership in " + ws);
  EXPECT_EQ(ok(suspend_member(*handle_, owner, writer)), "ok");
  EXPECT_EQ(role(kWriter, MemberRole::Reader), std::string(kWriter) + " has no Reader membership in " + ws);
}

// The check of one caller in many workspaces answers for each, in order, as the check of one
// workspace does: owner, Active at too low a role, suspended, invited, stranger; the same
// workspace twice; a workspace changed since its last check (read again, not taken from before).
TEST_F(CapabilitiesTest, RequireMemberRolesAnswersAsTheOneWorkspaceCheck) {
  const auto owner = did(kOwner), writer = did(kWriter);
  struct Case {
    std::string name;
    std::function<std::string(const std::shared_ptr<WorkspaceHandle>&)> make;  // "" or a refusal
  };
  auto active = [&](const std::shared_ptr<WorkspaceHandle>& h, MemberRole r) {
    EXPECT_EQ(ok(invite_member(*h, owner, writer, r)), "ok");
    EXPECT_EQ(ok(accept_invitation(*h, writer)), "ok");
  };
  const std::vector<Case> cases = {
      {"writer", [&](const auto& h) { active(h, MemberRole::Writer); return std::string(); }},
      {"reader", [&](const auto& h) { active(h, MemberRole::Reader); return std::string("no"); }},
      {"suspended",
       [&](const auto& h) {
         active(h, MemberRole::Admin);
         // The writer was made an Admin first, a role above the one asked for, so only the
         // suspension can explain the refusal.
         EXPECT_EQ(ok(suspend_member(*h, owner, writer)), "ok");
         return std::string("no");
       }},
      {"invited",
       [&](const auto& h) {
         EXPECT_EQ(ok(invite_member(*h, owner, writer, MemberRole::Writer)), "ok");
         return std::string("no");
       }},
      {"stranger", [&](const auto&) { return std::string("no"); }},
      {"owner", [&](const auto&) { return std::string(); }},
      {"writer too", [&](const auto& h) { active(h, MemberRole::Writer); return std::string(); }},
  };
  // The position in handles follows cases: 0 writer, 1 reader, 2 suspended, 3 invited, 4 stranger,
  // 5 owner, 6 writer too. The row lists below use these numbers.
  std::vector<std::shared_ptr<WorkspaceHandle>> handles;
  std::vector<std::string> callers;
  for (const Case& c : cases) {
    auto h = genesis("Roles " + c.name, protocol::WorkspaceKind::Workspace);
    (void)c.make(h);
    handles.push_back(h);
    callers.push_back(c.name == "owner" ? std::string(kOwner) : std::string(kWriter));
  }
  auto one_by_one = [&](std::size_t i) {
    auto checked = run(require_member_role(*handles[i], callers[i], MemberRole::Writer));
    return checked ? std::optional<MemberRole>(checked->role) : std::nullopt;
  };
  auto together = [&](const core::DidKey& who, const std::vector<std::size_t>& rows) {
    std::vector<const WorkspaceHandle*> asked;
    // The check gets raw pointers; the shared pointers in handles keep the workspaces alive while
    // it runs.
    for (std::size_t i : rows) asked.push_back(handles[i].get());
    std::vector<std::optional<MemberRole>> roles;
    for (const auto& standing : run(require_member_roles(asked, who, MemberRole::Writer))) {
      roles.push_back(standing ? std::optional<MemberRole>(standing->role) : std::nullopt);
    }
    return roles;
  };
  // The writer's workspaces, first together before any single check (nothing kept: every
  // answer read from the store), then one by one from what the first check kept.
  const std::vector<std::size_t> rows = {0, 1, 2, 3, 4, 0};
  // Matches the rows one by one. Workspace 0 is asked first and last and has to be granted both
  // times, so a repeated workspace may not be merged away.
  const std::vector<std::optional<MemberRole>> expected = {MemberRole::Writer, std::nullopt,
                                                           std::nullopt,       std::nullopt,
                                                           std::nullopt,       MemberRole::Writer};
  EXPECT_EQ(together(writer, rows), expected);
  std::vector<std::optional<MemberRole>> single;
  for (std::size_t i : rows) single.push_back(one_by_one(i));
  EXPECT_EQ(single, expected);
  // Workspace 0 answers Owner here and Writer for the writer, so what is kept for a workspace must
  // also be told apart by caller.
  EXPECT_EQ(together(did(kOwner), {5, 0}),
            (std::vector<std::optional<MemberRole>>{MemberRole::Owner, MemberRole::Owner}));
  // A membership that changed since the last check is read again; the one beside it stands.
  ASSERT_EQ(ok(suspend_member(*handles[0], owner, writer)), "ok");
  EXPECT_EQ(together(writer, {0, 6}),
            (std::vector<std::optional<MemberRole>>{std::nullopt, MemberRole::Writer}));
  // The single check has to refuse as well, and not fall back on the Writer answer it gave before
  // the suspension.
  EXPECT_EQ(one_by_one(0), std::nullopt);
}

// The role check's answers outlive commits that leave the system graph alone, and no commit
// that takes a membership away, whichever road it comes by: a Writer known to the cache is
// refused right after each such commit.
TEST_F(CapabilitiesTest, RequireMemberRoleAnswersLastUntilTheMembershipsChange) {
  const auto owner = did(kOwner), writer = did(kWriter);
  using Road = std::function<asio::awaitable<std::expected<void, std::string>>(WorkspaceHandle&)>;
  const std::string identity = "<" + sys::sys_iri(sys::term::kIdentity) + ">";
  const std::string state = "<" + sys::sys_iri(sys::term::kState) + ">";
  const std::string graph = "GRAPH <" + std::string(sys::kWorkspacesGraph) + ">";
  // In DELETE WHERE the pattern is also what gets deleted, so this removes the identity and state
  // triples of the writer's membership and leaves anything else on the node.
  const std::string node = "{ " + graph + " { ?m " + identity + " <" + std::string(kWriter) +
                           "> ; " + state + " ?s } }";
  struct Case {
    std::string name;
    Road road;
  };
  const std::vector<Case> cases = {
      {"revoked", [&](WorkspaceHandle& h) { return revoke_member(h, owner, writer); }},
      {"suspended", [&](WorkspaceHandle& h) { return suspend_member(h, owner, writer); }},
      {"state moved by a system update",
       [&](WorkspaceHandle& h) {
         return update_membership_state(h, writer, MemberState::Active, MemberState::Revoked);
       }},
      {"node deleted by an update of the system graph",
       [&](WorkspaceHandle& h) {
         // Goes past the membership functions altogether, so the cache cannot rely on them to tell
         // it that a membership has changed.
         return branch_per_write_execute(h, "DELETE WHERE " + node, "delete membership");
       }},
      {"revoked on a branch that a data write overtakes",
       [&](WorkspaceHandle& h) { return revoke_across_a_write(h, writer); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto handle = genesis("Team " + c.name, protocol::WorkspaceKind::Wallet);
    const std::string refused =
        std::string(kWriter) + " has no Writer membership in " + handle->workspace_id().urn();
    auto role = [&] {
      auto checked = run(require_member_role(*handle, std::string(kWriter), MemberRole::Writer));
      return checked ? std::string("ok") : checked.error();
    };
    ASSERT_EQ(ok(invite_member(*handle, owner, writer, MemberRole::Writer)), "ok");
    ASSERT_EQ(ok(accept_invitation(*handle, writer)), "ok");
    // Puts the granted answer into the cache. Without it the count taken next would not yet
    // include the first read, and the data writes would seem to cause one.
    ASSERT_EQ(role(), "ok");
    // Data written into "main" moves its head and leaves the answer where it was.
    const std::uint64_t known = membership_reads_made();
    for (int n = 0; n < 3; ++n) {
      ASSERT_TRUE(run(test::land_write(*handle, {{n, c.name}})).has_value());
      EXPECT_EQ(role(), "ok");
    }
    EXPECT_EQ(membership_reads_made(), known);
    ASSERT_EQ(ok(c.road(*handle)), "ok");
    EXPECT_EQ(role(), refused);
    // Exactly one more read for each road, taken by the refused check. That holds for the merge
    // too, although it brings both a data write and a revoke into main.
    EXPECT_EQ(membership_reads_made(), known + 1);
  }
}

// A live state holding a membership change of its own, not committed, is read as it is, and
// what is read from it is not kept for its head: a clean load of that head answers by the
// head's own memberships.
TEST_F(CapabilitiesTest, AStateWithChangesOfItsOwnLeavesItsHeadsAnswersAlone) {
  const auto owner = did(kOwner), writer = did(kWriter);
  ASSERT_EQ(ok(invite_member(*handle_, owner, writer, MemberRole::Writer)), "ok");
  ASSERT_EQ(ok(accept_invitation(*handle_, writer)), "ok");
  auto role = [&] {
    auto checked = run(require_member_role(*handle_, std::string(kWriter), MemberRole::Writer));
    return checked ? std::string("ok") : checked.error();
  };
  const std::optional<Cid> head = run(live_head(handle_));
  ASSERT_TRUE(head.has_value());
  // Loaded before the live revoke and put back at the end. No role check has run at this head yet,
  // so the first answer for it is read from the changed state.
  storage::StorageContext clean = run(handle_->hydrate_state(*head)).value();
  ASSERT_TRUE(run(revoke_in_live_state(handle_, writer)));
  EXPECT_EQ(run(live_head(handle_)), head);
  EXPECT_EQ(role(), std::string(kWriter) + " has no Writer membership in " +
                        handle_->workspace_id().urn());
  run(handle_->replace_current_state(std::move(clean)));
  // If the refusal had been kept for the head, the clean state would be refused too, since both
  // stand at the same commit.
  EXPECT_EQ(role(), "ok");
}

// A listing's second check at the same heads finds every standing kept by its head and reads
// nothing; a check that finds a workspace's branch lock held waits for it and answers the same.
TEST_F(CapabilitiesTest, RequireMemberRolesFindsTheStandingsKeptByHead) {
  const auto owner = did(kOwner), writer = did(kWriter);
  auto member = genesis("Kept member", protocol::WorkspaceKind::Workspace);
  ASSERT_EQ(ok(invite_member(*member, owner, writer, MemberRole::Writer)), "ok");
  ASSERT_EQ(ok(accept_invitation(*member, writer)), "ok");
  auto stranger = genesis("Kept stranger", protocol::WorkspaceKind::Workspace);
  // The writer has a membership only in the first of the three. The handles are owned by this
  // test, which also joins the spawned check, so the pointers stay valid for it.
  const std::vector<const WorkspaceHandle*> asked = {member.get(), stranger.get(), handle_.get()};
  auto roles = [](const Standings& granted) {
    std::vector<std::optional<MemberRole>> out;
    for (const auto& standing : granted) {
      out.push_back(standing ? std::optional<MemberRole>(standing->role) : std::nullopt);
    }
    return out;
  };
  const std::vector<std::optional<MemberRole>> expected = {MemberRole::Writer, std::nullopt,
                                                           std::nullopt};
  EXPECT_EQ(roles(run(require_member_roles(asked, writer, MemberRole::Writer))), expected);
  // Both counters are taken after the first check, which has already read and kept the standings.
  const std::uint64_t reads = membership_reads_made();
  const std::uint64_t hits = standings_found_by_head();
  EXPECT_EQ(roles(run(require_member_roles(asked, writer, MemberRole::Writer))), expected);
  // Three workspaces give three hits although two of them refuse: having no membership is kept as
  // an answer as well.
  EXPECT_EQ(standings_found_by_head(), hits + asked.size());
  EXPECT_EQ(membership_reads_made(), reads);

  // On a loop of its own, the check runs only once the loop does, so it finds the lock held.
  auto loop = runtime::Runtime::current_thread();
  // Taken before the check is spawned. The guard is then moved into release_then_join, which gives
  // it up once the loop is running.
  std::optional<runtime::MutexGuard> held = member->branch_manager().lock.try_lock();
  ASSERT_TRUE(held.has_value());
  runtime::JoinHandle<Standings> checking =
      runtime::spawn(loop->executor(), require_member_roles(asked, writer, MemberRole::Writer));
  auto waited = loop->block_on(release_then_join(std::move(held), std::move(checking)));
  ASSERT_TRUE(waited.has_value());
  EXPECT_EQ(roles(*waited), expected);
  // The head read after the wait is the one the standings are kept by.
  EXPECT_EQ(standings_found_by_head(), hits + 2 * asked.size());
  EXPECT_EQ(membership_reads_made(), reads);
}

}  // namespace
}  // namespace zinq::workspaces
