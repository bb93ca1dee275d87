// The workspace catalog handle and its opening.

#include "zinq/workspace_catalog/start.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <zinq/security/secret.hpp>
#include <zinq/runtime/spawn.hpp>
#include <zinq/telemetry/log.hpp>
#include <zinq/workspace_catalog/commands.hpp>

namespace zinq::workspace_catalog {

using telemetry::field;

namespace {

// Sends a command and waits for its one answer. A stopped actor yields the fallback, whether the
// send fails or the answer never comes, so callers can't tell it from a real empty or zero result.
template <class T>
asio::awaitable<T> ask(CommandSender commands, WorkspaceCatalogCommand command,
                       runtime::OneshotReceiver<T> rx, T fallback) {
  auto sending = commands.send(std::move(command));
  auto sent = co_await std::move(sending);
  if (!sent) co_return fallback;
  auto receiving = rx.recv();
  auto got = co_await std::move(receiving);
  if (!got) co_return fallback;
  co_return std::move(*got);
}

// Completes once the send is done, not once the actor has applied the change, and store failures
// are not reported back to the caller.
asio::awaitable<void> tell(CommandSender commands, WorkspaceCatalogCommand command) {
  auto sending = commands.send(std::move(command));
  (void)co_await std::move(sending);  // a gone actor drops the change
}

}  // namespace

// The keys are drawn on the first call and stay fixed until the process ends; the static
// initialiser runs once even when threads race. Hashes made with them differ from run to run, so
// they must not be stored.
const WorkspaceHashKeys& workspace_hash_keys() {
  static const WorkspaceHashKeys keys = [] {
    std::array<std::uint8_t, 16> bytes{};
    security::random_bytes(bytes);
    WorkspaceHashKeys drawn{};
    // The first bytes fill k0 and those right after it fill k1, so the two fields together must
    // fit in the 16 bytes drawn.
    std::memcpy(&drawn.k0, bytes.data(), sizeof drawn.k0);
    std::memcpy(&drawn.k1, bytes.data() + sizeof drawn.k0, sizeof drawn.k1);
    return drawn;
  }();
  return keys;
}

// The actor overwrites last_seen with its clock and keeps the last_verified it already holds, so
// the caller's values for both are lost. The workspace also stops counting towards the peer
// profile limit.
asio::awaitable<void> WorkspaceCatalog::upsert_workspace(protocol::WorkspaceProfile profile) const {
  return tell(channels_->commands, command::Upsert{std::move(profile)});
}
// Only the profile goes; the workspace's hosting list stays until it is removed separately.
asio::awaitable<void> WorkspaceCatalog::remove_workspace(core::WorkspaceId id) const {
  return tell(channels_->commands, command::Remove{std::move(id)});
}
// An unknown id is ignored. last_seen is not touched, so verifying a workspace does not delay its
// eviction.
asio::awaitable<void> WorkspaceCatalog::mark_workspace_verified(core::WorkspaceId id) const {
  return tell(channels_->commands, command::MarkVerified{std::move(id)});
}
// A record for a node already in the list replaces the old one. A new node is dropped without
// notice once the list holds kMaxHostsPerWorkspace records.
asio::awaitable<void> WorkspaceCatalog::register_hosting(protocol::WorkspaceHosting hosting) const {
  return tell(channels_->commands, command::RegisterHosting{std::move(hosting)});
}
asio::awaitable<void> WorkspaceCatalog::remove_hosting(core::WorkspaceId id) const {
  return tell(channels_->commands, command::RemoveHosting{std::move(id)});
}
asio::awaitable<void> WorkspaceCatalog::remove_hosting_of(core::WorkspaceId id,
                                                          core::NodeId node) const {
  return tell(channels_->commands, command::RemoveHostingOf{std::move(id), std::move(node)});
}
// Finds the lists through the actor's node index. Profiles stay even when their last host goes,
// unlike in reconcile_peer_hostings.
asio::awaitable<void> WorkspaceCatalog::remove_node_hostings(core::NodeId node) const {
  return tell(channels_->commands, command::RemoveNodeHostings{std::move(node)});
}
asio::awaitable<void> WorkspaceCatalog::fold_peer_profile(
    protocol::WorkspaceProfile profile, protocol::WorkspaceHosting hosting) const {
  // One item of the batch the sync sends: a single way in for what peers report.
  std::vector<PeerProfile> items;
  items.push_back({std::move(profile), std::move(hosting)});
  return tell(channels_->commands, command::FoldPeerProfiles{std::move(items)});
}
// Items are merged in order, then written to each store as a batch, and change events go out after
// that. At the peer profile limit an unknown workspace is skipped together with its hosting
// record.
asio::awaitable<void> WorkspaceCatalog::fold_peer_profiles(std::vector<PeerProfile> items) const {
  return tell(channels_->commands, command::FoldPeerProfiles{std::move(items)});
}

// A profile must meet every criterion, so an empty list selects the whole catalog.
asio::awaitable<std::vector<protocol::WorkspaceProfile>> WorkspaceCatalog::query_workspaces(
    std::vector<protocol::WorkspaceCriterion> criteria) const {
  auto [tx, rx] = runtime::make_oneshot<std::vector<protocol::WorkspaceProfile>>();
  return ask(channels_->commands,
             WorkspaceCatalogCommand{command::Query{std::move(criteria), std::move(tx)}},
             std::move(rx), std::vector<protocol::WorkspaceProfile>{});
}
asio::awaitable<std::optional<protocol::WorkspaceProfile>> WorkspaceCatalog::get_workspace(
    core::WorkspaceId id) const {
  auto [tx, rx] = runtime::make_oneshot<std::optional<protocol::WorkspaceProfile>>();
  return ask(channels_->commands,
             WorkspaceCatalogCommand{command::Get{std::move(id), std::move(tx)}}, std::move(rx),
             std::optional<protocol::WorkspaceProfile>{});
}
asio::awaitable<std::vector<protocol::WorkspaceProfile>> WorkspaceCatalog::list_workspaces() const {
  auto [tx, rx] = runtime::make_oneshot<std::vector<protocol::WorkspaceProfile>>();
  return ask(channels_->commands, WorkspaceCatalogCommand{command::List{std::move(tx)}},
             std::move(rx), std::vector<protocol::WorkspaceProfile>{});
}
asio::awaitable<std::uint64_t> WorkspaceCatalog::workspace_count() const {
  auto [tx, rx] = runtime::make_oneshot<std::uint64_t>();
  return ask(channels_->commands, WorkspaceCatalogCommand{command::Count{std::move(tx)}},
             std::move(rx), std::uint64_t{0});
}
// Evicts profiles with no last_seen or one older than max_age, and returns how many. With a
// max_age of 60 minutes, one seen exactly 60 minutes ago stays.
asio::awaitable<std::uint64_t> WorkspaceCatalog::evict_stale(MaxAge max_age) const {
  auto [tx, rx] = runtime::make_oneshot<std::uint64_t>();
  return ask(channels_->commands,
             WorkspaceCatalogCommand{command::EvictStale{max_age, std::move(tx)}}, std::move(rx),
             std::uint64_t{0});
}
asio::awaitable<std::vector<protocol::WorkspaceHosting>> WorkspaceCatalog::hosts_of(
    core::WorkspaceId id) const {
  auto [tx, rx] = runtime::make_oneshot<std::vector<protocol::WorkspaceHosting>>();
  return ask(channels_->commands,
             WorkspaceCatalogCommand{command::HostsOf{std::move(id), std::move(tx)}},
             std::move(rx), std::vector<protocol::WorkspaceHosting>{});
}
asio::awaitable<std::vector<core::NodeId>> WorkspaceCatalog::hosting_nodes() const {
  auto [tx, rx] = runtime::make_oneshot<std::vector<core::NodeId>>();
  return ask(channels_->commands, WorkspaceCatalogCommand{command::HostingNodes{std::move(tx)}},
             std::move(rx), std::vector<core::NodeId>{});
}
// Returns the number of hosting records dropped, not of workspaces. If the peer is listed for A, B
// and C but reports only A, and B has another host, the answer is 2: B keeps its profile, while C
// loses its own for want of hosts.
asio::awaitable<std::uint64_t> WorkspaceCatalog::reconcile_peer_hostings(
    core::NodeId peer, WorkspaceKeySet reported) const {
  auto [tx, rx] = runtime::make_oneshot<std::uint64_t>();
  return ask(channels_->commands,
             WorkspaceCatalogCommand{
                 command::ReconcilePeer{std::move(peer), std::move(reported), std::move(tx)}},
             std::move(rx), std::uint64_t{0});
}

runtime::BroadcastReceiver<WorkspaceCatalogEvent> subscribe_workspace_events(
    const WorkspaceCatalog& catalog) {
  return catalog.channels()->events.subscribe();
}

WorkspaceCatalog spawn_workspace_catalog(const asio::any_io_executor& executor,
                                         WorkspaceCatalogActor actor) {
  // Copied before the actor is moved into its coroutine, so that the handle and the actor share
  // one event channel.
  auto events = actor.events;
  auto [tx, rx] = runtime::make_channel<WorkspaceCatalogCommand>(kCommandCapacity);
  runtime::spawn_detached(executor, run_actor(std::move(actor), std::move(rx)));
  return make_workspace_catalog(std::move(tx), std::move(events));
}

WorkspaceCatalog open_workspace_catalog_in_memory(const WorkspaceCatalogOptions& options) {
  WorkspaceCatalogActor actor;
  actor.clock = options.clock;
  actor.max_peer_profiles = options.max_peer_profiles;
  return spawn_workspace_catalog(options.executor, std::move(actor));
}

// Nothing is spawned until both stores are open and loaded, so an error at any step leaves no
// actor running.
std::expected<WorkspaceCatalog, NodeCatalogStoreError> open_workspace_catalog_lmdb(
    const WorkspaceCatalogOptions& options, const std::filesystem::path& catalog_dir,
    const security::Secret32& root_wmk) {
  // Both opens are tried before either result is looked at; the derived key is wiped inside.
  auto stores = open_workspace_catalog_stores_with_root_key(catalog_dir, root_wmk);
  if (!stores.workspaces) return std::unexpected(stores.workspaces.error());
  if (!stores.hostings) return std::unexpected(stores.hostings.error());

  WorkspaceCatalogActor actor;
  actor.clock = options.clock;
  actor.max_peer_profiles = options.max_peer_profiles;
  auto profiles = stores.workspaces->load_all_workspaces();
  if (!profiles) return std::unexpected(profiles.error());
  const auto now = options.clock();
  actor.workspaces.reserve(profiles->size());
  for (auto& [id, profile] : *profiles) {
    // Staleness restarts at load: a profile last seen days before a restart still gets a full
    // max_age before eviction.
    profile.last_seen = now;
    // Loaded profiles all count as learnt from peers. With a limit of 100 and 100 loaded, new peer
    // workspaces are dropped until a local upsert or a removal frees a place.
    actor.learnt_from_peers.insert(id);
    actor.workspaces.insert_or_assign(id, std::move(profile));
  }
  auto hostings = stores.hostings->load_all_hostings();
  if (!hostings) return std::unexpected(hostings.error());
  // The lists must be in place before the spawn, because the actor builds its node index from them
  // once, on construction.
  for (auto& [id, list] : *hostings) actor.hosting.insert_or_assign(id, std::move(list));
  ZINQ_INFO(kLogTarget, "workspace catalog loaded from LMDB",
            field("count", static_cast<std::uint64_t>(actor.workspaces.size())),
            field("hosting_count", static_cast<std::uint64_t>(actor.hosting.size())));
  // The stores are handed over only after loading; from here on the actor does the writing.
  actor.workspace_store.emplace(std::move(*stores.workspaces));
  actor.hosting_store.emplace(std::move(*stores.hostings));
  return spawn_workspace_catalog(options.executor, std::move(actor));
}

// Never reports failure: without a directory or key, or when opening or loading fails, the catalog
// starts empty and its changes are lost when the process ends.
WorkspaceCatalog open_workspace_catalog(const WorkspaceCatalogOptions& options,
                                        const std::optional<std::filesystem::path>& data_dir,
                                        const security::Secret32* root_wmk) {
  if (!data_dir || root_wmk == nullptr) {
    ZINQ_WARN(kLogTarget, "workspace catalog falling back to in-memory (no data path or root "
                          "workspace master key)");
    return open_workspace_catalog_in_memory(options);
  }
  auto opened = open_workspace_catalog_lmdb(options, *data_dir / "workspace-catalog", *root_wmk);
  if (opened) return std::move(*opened);
  ZINQ_WARN(kLogTarget, "failed to open workspace catalog LMDB — falling back to in-memory",
            field("error", opened.error().to_string()));
  return open_workspace_catalog_in_memory(options);
}

}  // namespace zinq::workspace_catalog
