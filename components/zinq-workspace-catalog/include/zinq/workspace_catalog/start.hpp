#pragma once
// Opening the workspace catalog once per run of the node: from its two encrypted stores under
// the data directory (profiles in "workspace-catalog", hosting lists in
// "workspace-catalog-hosts", one key derived from the root workspace master key), or in memory
// when either input is missing or a store cannot be opened or read. The files are never
// touched when reading fails: the next start tries them again.
//
// Loaded profiles count as seen at start-up: their `last_seen` is the opening time.

#include <asio/any_io_executor.hpp>

#include <expected>
#include <filesystem>
#include <optional>

#include <zinq/security/secret.hpp>
#include <zinq/workspace_catalog/actor.hpp>
#include <zinq/workspace_catalog/workspace_catalog.hpp>

namespace zinq::workspace_catalog {

struct WorkspaceCatalogOptions {
  asio::any_io_executor executor;
  UtcClock clock = system_utc_clock();
  std::size_t max_peer_profiles = kMaxPeerProfiles;
};

// Never fails: falls back to memory with a WARN.
[[nodiscard]] WorkspaceCatalog open_workspace_catalog(
    const WorkspaceCatalogOptions& options, const std::optional<std::filesystem::path>& data_dir,
    const security::Secret32* root_wmk);
[[nodiscard]] std::expected<WorkspaceCatalog, NodeCatalogStoreError> open_workspace_catalog_lmdb(
    const WorkspaceCatalogOptions& options, const std::filesystem::path& catalog_dir,
    const security::Secret32& root_wmk);
[[nodiscard]] WorkspaceCatalog open_workspace_catalog_in_memory(
    const WorkspaceCatalogOptions& options);

// Starts the actor over `actor` and gives its handle.
[[nodiscard]] WorkspaceCatalog spawn_workspace_catalog(const asio::any_io_executor& executor,
                                                       WorkspaceCatalogActor actor);

// What the catalog announces, from now on.
[[nodiscard]] runtime::BroadcastReceiver<WorkspaceCatalogEvent> subscribe_workspace_events(
    const WorkspaceCatalog& catalog);

}  // namespace zinq::workspace_catalog
