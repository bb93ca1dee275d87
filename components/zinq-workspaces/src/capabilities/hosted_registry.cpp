/*
 * Keeps a host's registry of workspaces as triples in one system graph of the host's own store,
 * and reads it back. The id listing answers from a process-wide cache when the host's state is a
 * committed one, while the full listing queries the store on each call. Both skip rows whose id or
 * mount state can't be read, and both turn a failed query into an empty result. Registering and
 * removing a workspace are each one update text run through branch_per_write_execute, whose error
 * goes back to the caller.
 */
#include "zinq/workspaces/capabilities/hosted_registry.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <zinq/storage/committed_state.hpp>
#include <zinq/storage/storage_utils.hpp>
#include <zinq/workspaces/system_update.hpp>
#include <zinq/workspaces/system_update_text.hpp>
#include <zinq/workspaces/system_vocabulary.hpp>

#include "capabilities/bounded_cache.hpp"
#include "capabilities/cache_counts.hpp"
#include "system/read_failure.hpp"

namespace zinq::workspaces {
namespace {

// The stored spelling of a state. mount_state_from_text must accept exactly these words: a record
// with another spelling vanishes from both listings.
std::string_view mount_state_text(MountState state) {
  return state == MountState::Mounted ? "mounted" : "unmounted";
}

// Compared byte for byte, so "Mounted" gives none.
std::optional<MountState> mount_state_from_text(std::string_view text) {
  if (text == "mounted") return MountState::Mounted;
  if (text == "unmounted") return MountState::Unmounted;
  return std::nullopt;
}

// Sets `slot` from the row's literal `variable` when it is empty and the literal reads as an
// RFC 3339 date-time: the first readable value wins.
void take_time(std::optional<UtcTime>& slot, const sys::Solution& row, std::string_view variable) {
  if (slot) return;
  if (auto text = sys::binding_as_string(row, variable)) slot = parse_rfc3339_utc(*text);
}

// Type and mount state are required, the rest optional. Optional values multiply the rows: two
// peers and two registration times for one workspace give four rows, which list_hosted_workspaces
// folds into one record.
std::string registry_select_text() {
  return sys::compose_system_text(
      "SELECT ?workspace ?mountState ?peerSource ?registeredAt ?lastAccessedAt\n"
      "WHERE {\n"
      "  GRAPH {} {\n"
      "    ?workspace a {} ;\n"
      "               {} ?mountState .\n"
      "    OPTIONAL { ?workspace {} ?peerSource . }\n"
      "    OPTIONAL { ?workspace {} ?registeredAt . }\n"
      "    OPTIONAL { ?workspace {} ?lastAccessedAt . }\n"
      "  }\n"
      "}",
      {sys::known_iri(sys::kHostWorkspacesGraph), sys::vocab(sys::term::kRegisteredWorkspace),
       sys::vocab(sys::term::kMountState), sys::vocab(sys::term::kPeerSource),
       sys::vocab(sys::term::kRegisteredAt), sys::vocab(sys::term::kLastAccessedAt)});
}

// Has the required patterns of registry_select_text but not its optional ones, so peers and times
// don't multiply the rows.
std::string registry_ids_select_text() {
  return sys::compose_system_text(
      "SELECT ?workspace ?mountState\n"
      "WHERE {\n"
      "  GRAPH {} {\n"
      "    ?workspace a {} ;\n"
      "               {} ?mountState .\n"
      "  }\n"
      "}",
      {sys::known_iri(sys::kHostWorkspacesGraph), sys::vocab(sys::term::kRegisteredWorkspace),
       sys::vocab(sys::term::kMountState)});
}

// The ids read from a committed state of a host, by (host, head): a state never changes under
// its head, and any write of the registry moves the head, so a kept answer is the one a read
// would give. A listing asks for the ids on every call; the store is read once per head. The
// set is shared, so that a hit copies it outside the cache's lock.
using HostedIds = std::shared_ptr<const std::set<core::WorkspaceId>>;
using HostedIdsKey = std::tuple<std::string, blockstore::Cid>;
using HostedIdsByHead = capabilities_cache::BoundedCache<HostedIdsKey, HostedIds, 64>;

// One cache for all hosts of the process, built on first use. With 64 answers kept, the next put
// empties it before inserting.
HostedIdsByHead& hosted_ids_by_head() {
  static HostedIdsByHead kept;
  return kept;
}

// Counted before the query runs, so a failed read counts too.
std::atomic<std::uint64_t> hosted_id_reads{0};

}  // namespace

asio::awaitable<std::set<core::WorkspaceId>> list_hosted_workspace_ids(
    const WorkspaceHandle& host) {
  // The guard lives until the function returns, so the head in the key and the rows read belong to
  // the same state. That is also why the query uses system_select_in on this state instead of
  // taking a guard of its own.
  auto reading = host.handle_read_context();
  auto guard = co_await std::move(reading);
  const storage::StorageContext& state = *guard;
  // A state with changes of its own is not the state its head names: read, never kept.
  std::optional<HostedIdsKey> key;
  if (storage::is_committed_state(state)) key.emplace(host.workspace_id().urn(), *state.head);
  if (key) {
    // The first star opens the optional, the second the shared pointer; the caller gets a copy of
    // the set, so changing it leaves the kept one alone.
    if (std::optional<HostedIds> kept = hosted_ids_by_head().find(*key)) co_return **kept;
  }
  ++hosted_id_reads;
  auto selecting = sys::system_select_in(state, registry_ids_select_text());
  auto read = co_await std::move(selecting);
  if (!read) {
    sys::warn_read_as_no_rows("hosted workspace ids", read.error());
    co_return std::set<core::WorkspaceId>{};  // not kept: the next call reads again
  }
  const std::vector<sys::Solution>& rows = *read;
  std::set<core::WorkspaceId> ids;
  for (const sys::Solution& row : rows) {
    // The same records the full listing keeps: a readable id and mount state.
    auto iri = sys::binding_as_iri(row, "workspace");
    if (!iri) continue;
    auto state_text = sys::binding_as_string(row, "mountState");
    // The mount state is only checked for being readable: unmounted workspaces are listed too.
    if (!state_text || !mount_state_from_text(*state_text)) continue;
    auto workspace = core::parse_workspace_id(*iri);
    if (!workspace) continue;
    ids.insert(std::move(*workspace));
  }
  if (key) {
    // The set is copied because ids is still returned below. An empty set from a successful read
    // is kept as well.
    hosted_ids_by_head().put(std::move(*key),
                             std::make_shared<const std::set<core::WorkspaceId>>(ids));
  }
  co_return ids;
}

std::uint64_t hosted_id_reads_made() { return hosted_id_reads.load(); }

asio::awaitable<std::map<core::WorkspaceId, RegisteredWorkspace>> list_hosted_workspaces(
    const WorkspaceHandle& host) {
  const std::string text = registry_select_text();
  auto rows = co_await sys::system_select_lenient(host, text, "hosted workspace registry");
  std::map<core::WorkspaceId, RegisteredWorkspace> registry;
  for (const sys::Solution& row : rows) {
    auto iri = sys::binding_as_iri(row, "workspace");
    if (!iri) continue;
    auto workspace = core::parse_workspace_id(*iri);
    if (!workspace) continue;
    auto state_text = sys::binding_as_string(row, "mountState");
    if (!state_text) continue;
    auto state = mount_state_from_text(*state_text);
    if (!state) continue;
    // Reached only once id and state are readable, so a skipped row leaves no blank record behind.
    // Later rows of the same workspace find the same record; if their states differ, the last row
    // wins, unlike the times.
    RegisteredWorkspace& record = registry[*workspace];
    record.mount_state = *state;
    if (auto peer = sys::binding_as_iri(row, "peerSource")) {
      if (auto node = core::parse_node_id_text(*peer)) {
        // Rows repeat a peer when another optional has several values, so each node is added once.
        // An unreadable peer is dropped without losing the record.
        if (std::find(record.peer_sources.begin(), record.peer_sources.end(), *node) ==
            record.peer_sources.end()) {
          record.peer_sources.push_back(*node);
        }
      }
    }
    take_time(record.registered_at, row, "registeredAt");
    take_time(record.last_accessed_at, row, "lastAccessedAt");
  }
  co_return registry;
}

// Replaces all triples that have the workspace as subject. WHERE is matched before anything is
// deleted, so peers, last access and an earlier registration time are carried over; other
// properties are lost. An unbound variable writes no triple, and COALESCE falls back to `now` only
// when no registration time exists.
std::string hosted_workspace_upsert_text(const core::WorkspaceId& workspace, MountState state,
                                         std::string_view now) {
  const auto graph = sys::known_iri(sys::kHostWorkspacesGraph);
  const auto ws = sys::SysIri::of(workspace);
  // The 21 values fill the {} marks by position, so a mark added to the text needs its value at
  // the same place in the list.
  return sys::compose_system_text(
      "DELETE {\n"
      "  GRAPH {} {\n"
      "    {} ?p ?o .\n"
      "  }\n"
      "}\n"
      "INSERT {\n"
      "  GRAPH {} {\n"
      "    {} a {} ;\n"
      "                     {} {} ;\n"
      "                     {} ?registeredAt .\n"
      "    {} {} ?peerSource .\n"
      "    {} {} ?lastAccessedAt .\n"
      "  }\n"
      "}\n"
      "WHERE {\n"
      "  GRAPH {} {\n"
      "    OPTIONAL { {} ?p ?o . }\n"
      "    OPTIONAL { {} {} ?existingRegisteredAt . }\n"
      "    OPTIONAL { {} {} ?peerSource . }\n"
      "    OPTIONAL { {} {} ?lastAccessedAt . }\n"
      "  }\n"
      "  BIND(COALESCE(?existingRegisteredAt, {}) AS ?registeredAt)\n"
      "}",
      {graph, ws, graph, ws, sys::vocab(sys::term::kRegisteredWorkspace),
       sys::vocab(sys::term::kMountState), sys::SysTerm::literal(mount_state_text(state)),
       sys::vocab(sys::term::kRegisteredAt), ws, sys::vocab(sys::term::kPeerSource), ws,
       sys::vocab(sys::term::kLastAccessedAt), graph, ws, ws, sys::vocab(sys::term::kRegisteredAt),
       ws, sys::vocab(sys::term::kPeerSource), ws, sys::vocab(sys::term::kLastAccessedAt),
       sys::SysTerm::typed_literal(now, sys::known_iri(sys::kXsdDateTime))});
}

asio::awaitable<std::expected<void, std::string>> hosted_workspace_upsert(
    const WorkspaceHandle& host, const core::WorkspaceId& workspace, MountState state) {
  const std::string now = storage::format_utc_timestamp(std::chrono::system_clock::now());
  co_return co_await branch_per_write_execute(
      host, hosted_workspace_upsert_text(workspace, state, now), "hosted workspace upsert");
}

// Matches the workspace as subject only; triples naming it as object stay. An unregistered
// workspace matches nothing.
std::string delete_hosted_workspace_text(const core::WorkspaceId& workspace) {
  const auto graph = sys::known_iri(sys::kHostWorkspacesGraph);
  const auto ws = sys::SysIri::of(workspace);
  return sys::compose_system_text(
      "DELETE { GRAPH {} { {} ?p ?o . } }\nWHERE  { GRAPH {} { {} ?p ?o . } }", {graph, ws, graph, ws});
}

asio::awaitable<std::expected<void, std::string>> delete_hosted_workspace(
    const WorkspaceHandle& host, const core::WorkspaceId& workspace) {
  co_return co_await branch_per_write_execute(host, delete_hosted_workspace_text(workspace),
                                              "delete hosted workspace");
}

}  // namespace zinq::workspaces
