/*
 * Reads and writes the descriptions of workspaces (name, owner, kind) as triples in the workspaces
 * graph. Reading runs one SELECT under a read context, turns the rows into profiles keyed by
 * workspace IRI, and keeps the result per workspace handle for as long as the committed head stays
 * the same. Writing is split in two: the *_text functions compose a SPARQL update without touching
 * the store, and the coroutines beside them execute it. Writers never clear the kept listings; a
 * changed head makes the old entry miss.
 */
#include <zinq/workspaces/capabilities/metadata.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <zinq/storage/committed_state.hpp>
#include <zinq/workspaces/system_update_text.hpp>
#include <zinq/workspaces/system_vocabulary.hpp>

#include <zinq/workspaces/system_update.hpp>
#include <zinq/workspaces/workspace_handle.hpp>

#include "capabilities/bounded_cache.hpp"
#include "capabilities/cache_counts.hpp"
#include "system/read_failure.hpp"

namespace zinq::workspaces {
namespace {

namespace term = sys::term;
using sys::SysIri;
using sys::SysTerm;

// Folds only the letters A to Z, by adding 32 ('H' is 72, 'h' is 104); other bytes must match
// exactly, whatever the locale.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Only these two kinds are stored as an extra class. For the others the empty result means there
// is no type triple to write, which insert_workspace_type treats as success.
std::optional<SysIri> kind_class(WorkspaceKind kind) {
  switch (kind) {
    case WorkspaceKind::Wallet: return sys::vocab(term::kWallet);
    case WorkspaceKind::HostRoot: return sys::vocab(term::kHostRoot);
    default: return std::nullopt;
  }
}

using Listing = std::map<std::string, WorkspaceProfile>;

// The descriptions last read from a committed state of each workspace, under that state's
// head: a state never changes under its head, and every write of the descriptions moves the
// head, so a kept listing answers while the head is the same. A listing of the node's
// workspaces asks for the host's descriptions on every call, and the creation's name check,
// the detail and the member listing ask again; the store is read once per head. One listing a
// workspace: main's head only moves on, so a listing of an earlier head would never be asked
// for again. The listing is shared, so that a hit copies it outside the cache's lock.
struct KeptListing {
  blockstore::Cid head;
  std::shared_ptr<const Listing> listing;
};
using ListingsByHead = capabilities_cache::BoundedCache<std::string, KeptListing, 64>;

// Built on the first call and shared by the whole process, so entries are told apart by the
// workspace URN used as key.
ListingsByHead& listings_by_head() {
  static ListingsByHead kept;
  return kept;
}

// Counts the queries sent to the store, not the calls: an answer from the kept listing leaves it
// unchanged, while a query that then fails is still counted.
std::atomic<std::uint64_t> metadata_reads{0};

}  // namespace

std::uint64_t metadata_reads_made() { return metadata_reads.load(); }

std::optional<std::string> workspace_kind_class_iri(WorkspaceKind kind) {
  if (auto iri = kind_class(kind)) return iri->text();
  return std::nullopt;
}

// Looks only at the part after the last '#', ignoring case, so any namespace ending in "#hostroot"
// gives HostRoot. No '#' or an unknown name gives plain Workspace rather than an error. It
// recognises Derived and System too, although kind_class yields no class for them.
WorkspaceKind workspace_kind_from_class_iri(std::string_view iri) {
  const auto hash = iri.rfind('#');
  if (hash == std::string_view::npos) return WorkspaceKind::Workspace;
  const std::string_view local = iri.substr(hash + 1);
  if (equal_ignoring_ascii_case(local, "HostRoot")) return WorkspaceKind::HostRoot;
  if (equal_ignoring_ascii_case(local, "Derived")) return WorkspaceKind::Derived;
  if (equal_ignoring_ascii_case(local, "System")) return WorkspaceKind::System;
  if (equal_ignoring_ascii_case(local, "Wallet")) return WorkspaceKind::Wallet;
  return WorkspaceKind::Workspace;
}

// Fails only when the query fails; rows that can't be understood are skipped or filled with
// defaults. The handle is taken by reference and must outlive the awaited read.
asio::awaitable<std::expected<std::map<std::string, WorkspaceProfile>, std::string>>
read_workspace_metadata(const WorkspaceHandle& handle) {
  auto reading = handle.handle_read_context();
  // The guard lives until the coroutine ends, so the head compared, the data queried and the head
  // stored below all belong to the same state.
  auto guard = co_await std::move(reading);
  const storage::StorageContext& state = *guard;
  // A state with changes of its own is not the state its head names: read, never kept.
  const bool keep = storage::is_committed_state(state);
  const std::string urn = keep ? handle.workspace_id().urn() : std::string();
  if (keep) {
    std::optional<KeptListing> kept = listings_by_head().find(urn);
    // The URN alone is not enough for a hit: a listing kept under an earlier head fails this
    // comparison and is read again.
    if (kept && kept->head == *state.head) co_return *kept->listing;
  }
  ++metadata_reads;
  using sys::sys_iri;
  const std::string workspace_class = sys_iri(term::kWorkspace);
  // Only the class triple is required. Name, owner and further type are each OPTIONAL, so a
  // workspace lacking one still gives a row. The filter drops the general workspace class, which
  // would otherwise come back as a type of each workspace.
  std::string text =
      "SELECT ?ws ?name ?owner ?wsType\nWHERE {\n  GRAPH <" + std::string(sys::kWorkspacesGraph) +
      "> {\n    ?ws a <" + workspace_class + "> .\n    OPTIONAL { ?ws <" + sys_iri(term::kName) +
      "> ?name . }\n    OPTIONAL { ?ws <" + sys_iri(term::kOwner) +
      "> ?owner . }\n    OPTIONAL { ?ws a ?wsType . FILTER(?wsType != <" + workspace_class +
      ">) }\n  }\n}";
  auto selecting = sys::system_select_in(state, std::move(text));
  auto rows = co_await std::move(selecting);
  if (!rows) co_return std::unexpected(std::move(rows.error()));  // not kept: read again
  Listing listing;
  for (const auto& row : *rows) {
    auto ws = sys::binding_as_iri(row, "ws");
    if (!ws) continue;
    auto id = core::parse_workspace_id(*ws);
    if (!id) continue;
    WorkspaceProfile profile;
    profile.workspace_id = *id;
    // Stays in place when the stored name is missing or is not a valid workspace name, so a bad
    // name never hides the workspace.
    profile.name = core::default_workspace_name();
    if (auto name = sys::binding_as_string(row, "name")) {
      if (auto valid = core::workspace_name_from_text(*name)) profile.name = std::move(*valid);
    }
    if (auto owner = sys::binding_as_iri(row, "owner")) {
      // An owner that doesn't parse as a did:key is left out, and the profile then has no owner.
      if (auto did = core::parse_did_key(*owner)) profile.owner_dids.push_back(did->text());
    }
    if (auto type = sys::binding_as_iri(row, "wsType")) {
      profile.kind = workspace_kind_from_class_iri(*type);
    }
    // Rows for the same workspace are not merged: a later row replaces the whole profile of an
    // earlier one.
    listing.insert_or_assign(*ws, std::move(profile));
  }
  if (keep) listings_by_head().put(urn, {*state.head, std::make_shared<const Listing>(listing)});
  co_return listing;
}

// For callers that can do without the data: a failed read is logged and looks the same as no
// workspaces. Use read_workspace_metadata where the two must be told apart.
asio::awaitable<std::map<std::string, WorkspaceProfile>> list_workspace_metadata(
    const WorkspaceHandle& handle) {
  auto reading = read_workspace_metadata(handle);
  auto read = co_await std::move(reading);
  if (read) co_return std::move(*read);
  sys::warn_read_as_no_rows("workspace metadata", read.error());
  co_return std::map<std::string, WorkspaceProfile>{};
}

// Purely additive: if the workspace already has a name or owner, the old values stay beside the
// new ones. Use the upsert for a workspace that may already be described. The arguments fill the
// {} slots strictly in order.
std::string insert_workspace_metadata_text(const core::WorkspaceId& workspace,
                                           std::string_view name, const core::DidKey& owner) {
  return sys::compose_system_text(
      "INSERT DATA {\n  GRAPH {} {\n    {} a {} ;\n           {} {} ;\n           {} {} .\n  }\n}",
      {sys::known_iri(sys::kWorkspacesGraph), SysIri::of(workspace), sys::vocab(term::kWorkspace),
       sys::vocab(term::kName), SysTerm::literal(name), sys::vocab(term::kOwner),
       SysIri::of(owner)});
}

std::optional<std::string> insert_workspace_type_text(const core::WorkspaceId& workspace,
                                                      WorkspaceKind kind) {
  auto class_iri = kind_class(kind);
  if (!class_iri) return std::nullopt;
  return sys::compose_system_text("INSERT DATA {\n  GRAPH {} {\n    {} a {} .\n  }\n}",
                                  {sys::known_iri(sys::kWorkspacesGraph), SysIri::of(workspace),
                                   *class_iri});
}

// Replaces name and owner in one update. Each old value is matched in its own OPTIONAL, so WHERE
// yields a solution even when one or both are absent, and a DELETE pattern with an unbound
// variable is simply skipped. With an old name but no old owner, the name is removed and both new
// values are inserted. Extra type triples are untouched.
std::string upsert_workspace_metadata_text(const core::WorkspaceId& workspace,
                                           std::string_view name, const core::DidKey& owner) {
  const SysIri graph = sys::known_iri(sys::kWorkspacesGraph);
  const SysIri ws = SysIri::of(workspace);
  const SysTerm old_name = *SysTerm::variable("old_name");
  const SysTerm old_owner = *SysTerm::variable("old_owner");
  return sys::compose_system_text(
      "DELETE { GRAPH {} { {} {} {} . {} {} {} } }\n"
      "INSERT { GRAPH {} { {} a {} ; {} {} ; {} {} } }\n"
      "WHERE  { OPTIONAL { GRAPH {} { {} {} {} } } OPTIONAL { GRAPH {} { {} {} {} } } }",
      {graph, ws, sys::vocab(term::kName), old_name, ws, sys::vocab(term::kOwner), old_owner,
       graph, ws, sys::vocab(term::kWorkspace), sys::vocab(term::kName), SysTerm::literal(name),
       sys::vocab(term::kOwner), SysIri::of(owner),
       graph, ws, sys::vocab(term::kName), old_name, graph, ws, sys::vocab(term::kOwner), old_owner});
}

// Leaves the owner alone. The class triple is inserted again, so a workspace not described before
// becomes listed, with a name and no owner.
std::string rename_workspace_text(const core::WorkspaceId& workspace, std::string_view name) {
  const SysIri graph = sys::known_iri(sys::kWorkspacesGraph);
  const SysIri ws = SysIri::of(workspace);
  const SysTerm old = *SysTerm::variable("old");
  return sys::compose_system_text(
      "DELETE { GRAPH {} { {} {} {} } }\nINSERT { GRAPH {} { {} a {} ; {} {} } }\n"
      "WHERE  { OPTIONAL { GRAPH {} { {} {} {} } } }",
      {graph, ws, sys::vocab(term::kName), old, graph, ws, sys::vocab(term::kWorkspace),
       sys::vocab(term::kName), SysTerm::literal(name), graph, ws, sys::vocab(term::kName), old});
}

// Removes just the class triple. The listing query requires it, so the workspace disappears from
// listings while its name, owner and kind triples remain in the graph.
std::string delete_workspace_metadata_text(const core::WorkspaceId& workspace) {
  return sys::compose_system_text("DELETE DATA {\n  GRAPH {} {\n    {} a {} .\n  }\n}",
                                  {sys::known_iri(sys::kWorkspacesGraph), SysIri::of(workspace),
                                   sys::vocab(term::kWorkspace)});
}

asio::awaitable<std::expected<void, std::string>> insert_workspace_metadata(
    const WorkspaceHandle& handle, const core::WorkspaceId& workspace, std::string_view name,
    const core::DidKey& owner) {
  co_return co_await branch_per_write_execute(
      handle, insert_workspace_metadata_text(workspace, name, owner), "workspace metadata");
}

asio::awaitable<std::expected<void, std::string>> upsert_workspace_metadata(
    const WorkspaceHandle& handle, const core::WorkspaceId& workspace, std::string_view name,
    const core::DidKey& owner) {
  co_return co_await branch_per_write_execute(
      handle, upsert_workspace_metadata_text(workspace, name, owner), "workspace metadata");
}

asio::awaitable<std::expected<void, std::string>> insert_workspace_type(
    const WorkspaceHandle& handle, const core::WorkspaceId& workspace, WorkspaceKind kind) {
  auto text = insert_workspace_type_text(workspace, kind);
  // Nothing to store for this kind, so it succeeds without a write and the head doesn't move.
  if (!text) co_return std::expected<void, std::string>{};
  co_return co_await branch_per_write_execute(handle, *text, "workspace type");
}

// Takes a validated WorkspaceName, whereas insert and upsert accept any text, and text that isn't
// a valid name reads back as the default name.
asio::awaitable<std::expected<void, std::string>> rename_workspace(
    const WorkspaceHandle& handle, const core::WorkspaceId& workspace,
    const core::WorkspaceName& name) {
  co_return co_await branch_per_write_execute(handle, rename_workspace_text(workspace, name.str()),
                                          "rename workspace");
}

asio::awaitable<std::expected<void, std::string>> delete_workspace_metadata(
    const WorkspaceHandle& handle, const core::WorkspaceId& workspace) {
  co_return co_await branch_per_write_execute(handle, delete_workspace_metadata_text(workspace),
                                          "delete workspace metadata");
}

}  // namespace zinq::workspaces
