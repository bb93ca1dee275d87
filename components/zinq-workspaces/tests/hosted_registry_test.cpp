// The hosted-workspace registry: upserts keep what the record had, the listing reads what it
// can and leaves out what it cannot.
#include <zinq/workspaces/capabilities/hosted_registry.hpp>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/statement_pipeline/update.hpp>
#include <zinq/storage/storage_context.hpp>
#include <zinq/workspaces/system_update.hpp>
#include <zinq/workspaces/system_update_text.hpp>
#include <zinq/workspaces/system_vocabulary.hpp>

#include "../src/capabilities/cache_counts.hpp"

namespace zinq::workspaces {
namespace {

// A did:key example of the did:key method (a node id) and the Ed25519 base point in hex.
constexpr std::string_view kPeerDid = "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK";
constexpr std::string_view kPeerHex =
    "5866666666666666666666666666666666666666666666666666666666666666";

// A record of `ws` written into the host's live state itself, without a commit: the live state
// then holds a change of its own under the head it was loaded from.
asio::awaitable<bool> record_in_live_state(std::shared_ptr<WorkspaceHandle> host,
                                           core::WorkspaceId ws) {
  const std::string text = sys::compose_system_text(
      "INSERT DATA { GRAPH {} { {} a {} ; {} {} } }",
      {sys::known_iri(sys::kHostWorkspacesGraph), sys::SysIri::of(ws),
       sys::vocab(sys::term::kRegisteredWorkspace), sys::vocab(sys::term::kMountState),
       sys::SysTerm::literal("mounted")});
  auto statement = parse_sparql::parse_sparql(text);
  if (!statement) co_return false;
  auto locking = host->handle_write_context();
  auto guard = co_await std::move(locking);
  statement_pipeline::UpdateOptions options;
  options.caller = statement_pipeline::UpdateCaller::System;
  const runtime::CancellationToken token;
  auto applying = statement_pipeline::apply_update_operations(*statement, *guard, token, options);
  auto applied = co_await std::move(applying);
  co_return static_cast<bool>(applied);
}

asio::awaitable<std::optional<blockstore::Cid>> host_head(std::shared_ptr<WorkspaceHandle> host) {
  auto reading = host->handle_read_context();
  auto guard = co_await std::move(reading);
  co_return guard->head;
}

class HostedRegistryTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    auto result = rt_.block_on(std::move(task));
    EXPECT_TRUE(result.has_value()) << result.error().to_string();
    return std::move(result).value();
  }
  void ok(asio::awaitable<std::expected<void, std::string>> write) {
    auto done = run(std::move(write));
    ASSERT_TRUE(done.has_value()) << done.error();
  }
  // Triples of the workspace written directly into the registry graph.
  void insert(const core::WorkspaceId& ws, std::string_view property, const sys::SysTerm& object) {
    ok(branch_per_write_execute(
        *host_,
        sys::compose_system_text("INSERT DATA { GRAPH {} { {} {} {} } }",
                                 {sys::known_iri(sys::kHostWorkspacesGraph), sys::SysIri::of(ws),
                                  property == "a" ? sys::known_iri(sys::kRdfType) : sys::vocab(property),
                                  object}),
        "test triple"));
  }
  void record(const core::WorkspaceId& ws, std::string_view state) {
    insert(ws, "a", sys::vocab(sys::term::kRegisteredWorkspace));
    insert(ws, sys::term::kMountState, sys::SysTerm::literal(state));
  }
  static sys::SysTerm date_time(std::string_view text) {
    return sys::SysTerm::typed_literal(text, sys::known_iri(sys::kXsdDateTime));
  }
  // Every listing is checked against the ids-only read: both keep the same records.
  std::map<core::WorkspaceId, RegisteredWorkspace> list() {
    auto listed = run(list_hosted_workspaces(*host_));
    std::set<core::WorkspaceId> keys;
    for (const auto& [id, record] : listed) keys.insert(id);
    EXPECT_EQ(run(list_hosted_workspace_ids(*host_)), keys);
    return listed;
  }
  static std::int64_t secs(const std::optional<UtcTime>& t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.value().time_since_epoch()).count();
  }

  // Installs the committed state of `head` as the host's live state.
  void install(const std::optional<blockstore::Cid>& head) {
    ASSERT_TRUE(head.has_value());
    auto loaded = run(host_->hydrate_state(*head));
    ASSERT_TRUE(loaded.has_value());
    run(host_->replace_current_state(std::move(*loaded)));
  }

  runtime::Runtime rt_{4};
  std::shared_ptr<blockstore::MemoryCustodyClient> client_ =
      std::make_shared<blockstore::MemoryCustodyClient>();
  blockstore::BlockStore store_{client_};
  std::shared_ptr<WorkspaceHandle> host_ = workspace_handle_open(
      rt_.executor(), core::new_workspace_id(),
      storage::new_storage_context(store_, hamt::Hamt(store_), storage::Dictionary{}));
};

TEST_F(HostedRegistryTest, UpsertKeepsRegistrationPeersAndAccessTime) {
  const auto fresh = core::new_workspace_id();
  const auto before = std::chrono::system_clock::now();
  ok(hosted_workspace_upsert(*host_, fresh, MountState::Mounted));
  auto listed = list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[fresh].mount_state, MountState::Mounted);
  EXPECT_NEAR(static_cast<double>(secs(listed[fresh].registered_at)),
              static_cast<double>(std::chrono::system_clock::to_time_t(before)), 5.0);
  EXPECT_TRUE(listed[fresh].peer_sources.empty());
  EXPECT_FALSE(listed[fresh].last_accessed_at);

  // An older record with two peers and two access times (so each peer stands in two rows).
  const auto old = core::new_workspace_id();
  record(old, "mounted");
  insert(old, sys::term::kRegisteredAt, date_time("2020-01-02T03:04:05Z"));
  insert(old, sys::term::kPeerSource, *sys::SysIri::checked(kPeerDid));
  insert(old, sys::term::kPeerSource, *sys::SysIri::checked("urn:x:" + std::string(kPeerHex)));
  insert(old, sys::term::kPeerSource, *sys::SysIri::checked("urn:not-a-node"));
  insert(old, sys::term::kLastAccessedAt, date_time("2021-06-07T08:09:10+02:00"));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "as written" : "after an upsert");
    listed = list();
    const RegisteredWorkspace& r = listed[old];
    EXPECT_EQ(secs(r.registered_at), 1577934245);
    EXPECT_EQ(secs(r.last_accessed_at), 1623046150);
    ASSERT_EQ(r.peer_sources.size(), 1u);
    EXPECT_EQ(r.peer_sources[0].did(), kPeerDid);
    EXPECT_EQ(r.mount_state, round == 0 ? MountState::Mounted : MountState::Unmounted);
    if (round == 0) ok(hosted_workspace_upsert(*host_, old, MountState::Unmounted));
  }
  EXPECT_EQ(list()[fresh].registered_at, listed[fresh].registered_at);
}

TEST_F(HostedRegistryTest, ListingLeavesOutWhatItCannotRead) {
  const auto capital = core::new_workspace_id();
  record(capital, "Mounted");
  const auto odd_time = core::new_workspace_id();
  record(odd_time, "unmounted");
  insert(odd_time, sys::term::kRegisteredAt, date_time("last Tuesday"));
  const auto hex_peer = core::new_workspace_id();
  record(hex_peer, "mounted");
  insert(hex_peer, sys::term::kPeerSource, *sys::SysIri::checked("did:key:" + std::string(kPeerHex)));

  auto listed = list();
  EXPECT_FALSE(listed.contains(capital));
  ASSERT_TRUE(listed.contains(odd_time));
  EXPECT_FALSE(listed[odd_time].registered_at);
  EXPECT_TRUE(listed[hex_peer].peer_sources.empty());  // a did:key that does not decode

  // The upsert keeps the unreadable time: it exists.
  ok(hosted_workspace_upsert(*host_, odd_time, MountState::Mounted));
  auto kept = run(sys::system_select(
      *host_, sys::compose_system_text("SELECT ?t WHERE { GRAPH {} { {} {} ?t } }",
                                       {sys::known_iri(sys::kHostWorkspacesGraph),
                                        sys::SysIri::of(odd_time),
                                        sys::vocab(sys::term::kRegisteredAt)})));
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ(sys::binding_as_string(kept->front(), "t"), "last Tuesday");
  EXPECT_EQ(list()[odd_time].mount_state, MountState::Mounted);
}

TEST_F(HostedRegistryTest, DeleteRemovesTheRecordAndToleratesStrangers) {
  const auto a = core::new_workspace_id();
  const auto b = core::new_workspace_id();
  ok(hosted_workspace_upsert(*host_, a, MountState::Mounted));
  ok(hosted_workspace_upsert(*host_, b, MountState::Unmounted));
  ok(delete_hosted_workspace(*host_, core::new_workspace_id()));
  EXPECT_EQ(list().size(), 2u);
  ok(delete_hosted_workspace(*host_, a));
  auto listed = list();
  EXPECT_FALSE(listed.contains(a));
  EXPECT_TRUE(listed.contains(b));
}

// The ids are kept by the host's head: read at once after each write of the registry, whichever
// road wrote it, they are that write's.
TEST_F(HostedRegistryTest, KeptIdsFollowEveryWrite) {
  const auto a = core::new_workspace_id();
  const auto b = core::new_workspace_id();
  const auto c = core::new_workspace_id();
  auto ids = [&] { return run(list_hosted_workspace_ids(*host_)); };
  EXPECT_TRUE(ids().empty());
  ok(hosted_workspace_upsert(*host_, a, MountState::Mounted));
  EXPECT_EQ(ids(), (std::set<core::WorkspaceId>{a}));
  EXPECT_EQ(ids(), (std::set<core::WorkspaceId>{a}));
  ok(hosted_workspace_upsert(*host_, b, MountState::Unmounted));
  EXPECT_EQ(ids(), (std::set<core::WorkspaceId>{a, b}));
  ok(delete_hosted_workspace(*host_, a));
  EXPECT_EQ(ids(), (std::set<core::WorkspaceId>{b}));
  // Written as plain triples: a record once it has its mount state.
  insert(c, "a", sys::vocab(sys::term::kRegisteredWorkspace));
  EXPECT_EQ(ids(), (std::set<core::WorkspaceId>{b}));
  insert(c, sys::term::kMountState, sys::SysTerm::literal("mounted"));
  EXPECT_EQ(ids(), (std::set<core::WorkspaceId>{b, c}));
}

// A head's ids are read once: the second listing at one head reads nothing, a write reads again.
TEST_F(HostedRegistryTest, KeptIdsAreReadOncePerHead) {
  const auto a = core::new_workspace_id();
  ok(hosted_workspace_upsert(*host_, a, MountState::Mounted));
  const std::uint64_t before = hosted_id_reads_made();
  EXPECT_EQ(run(list_hosted_workspace_ids(*host_)), (std::set<core::WorkspaceId>{a}));
  EXPECT_EQ(hosted_id_reads_made(), before + 1);
  EXPECT_EQ(run(list_hosted_workspace_ids(*host_)), (std::set<core::WorkspaceId>{a}));
  EXPECT_EQ(hosted_id_reads_made(), before + 1);
  ok(hosted_workspace_upsert(*host_, a, MountState::Unmounted));
  EXPECT_EQ(run(list_hosted_workspace_ids(*host_)), (std::set<core::WorkspaceId>{a}));
  EXPECT_EQ(hosted_id_reads_made(), before + 2);
}

// The ids answer for the state read, whatever its head says: a live state with a record of its
// own lists it under the head it was loaded from, and what it lists is not kept for that head;
// a clean load of the head, or of an older head brought back, lists that head's own records.
TEST_F(HostedRegistryTest, KeptIdsAnswerForTheStateRead) {
  const auto a = core::new_workspace_id();
  const auto b = core::new_workspace_id();
  const auto c = core::new_workspace_id();
  auto ids = [&] { return run(list_hosted_workspace_ids(*host_)); };
  ok(hosted_workspace_upsert(*host_, a, MountState::Mounted));
  const std::optional<blockstore::Cid> first = run(host_head(host_));
  EXPECT_EQ(ids(), (std::set<core::WorkspaceId>{a}));
  ASSERT_TRUE(run(record_in_live_state(host_, c)));
  EXPECT_EQ(run(host_head(host_)), first);
  EXPECT_EQ(ids(), (std::set<core::WorkspaceId>{a, c}));
  install(first);
  EXPECT_EQ(ids(), (std::set<core::WorkspaceId>{a}));
  ok(hosted_workspace_upsert(*host_, b, MountState::Mounted));
  const std::optional<blockstore::Cid> second = run(host_head(host_));
  EXPECT_NE(second, first);
  EXPECT_EQ(ids(), (std::set<core::WorkspaceId>{a, b}));
  install(first);
  EXPECT_EQ(ids(), (std::set<core::WorkspaceId>{a}));
  install(second);
  EXPECT_EQ(ids(), (std::set<core::WorkspaceId>{a, b}));
}

// A read that fails lists nothing and is not kept: once the store answers, the same head lists
// its records.
TEST_F(HostedRegistryTest, AFailedReadIsNotKept) {
  const auto a = core::new_workspace_id();
  ok(hosted_workspace_upsert(*host_, a, MountState::Mounted));
  const std::optional<blockstore::Cid> head = run(host_head(host_));
  install(head);  // loaded from the store, its pages still to be read
  client_->fail_gets();
  EXPECT_TRUE(run(list_hosted_workspace_ids(*host_)).empty());
  client_->clear_faults();
  EXPECT_EQ(run(list_hosted_workspace_ids(*host_)), (std::set<core::WorkspaceId>{a}));
}

}  // namespace
}  // namespace zinq::workspaces
