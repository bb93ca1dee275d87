#pragma once
// The workspace catalog's two stores: `WorkspaceStore` keeps one `WorkspaceProfile` per
// workspace in the table "workspaces" of the catalog directory, `HostingStore` the list of
// `WorkspaceHosting` records of each workspace (a CBOR array, never empty: an emptied list is
// deleted) in the table "hosting" of "workspace-catalog-hosts" beside it. Both are encrypted
// catalog tables of 256 MiB keyed by the workspace id's text, with one key derived from the
// root workspace master key (security::derive_discovery_store_key).
//
// One owner at a time; every write is its own transaction, but for the batches, which are one
// transaction each (all of the batch stored and deleted, or none of it). Errors are
// NodeCatalogStoreError: StoreOpen from opening, StoreTransaction from everything else.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <zinq/catalog_core/catalog_store.hpp>
#include <zinq/core/workspace_id.hpp>
#include <zinq/protocol/instant.hpp>
#include <zinq/protocol/records/hosting.hpp>
#include <zinq/protocol/records/workspace.hpp>
#include <zinq/security/secret.hpp>

namespace zinq::workspace_catalog {

using catalog_core::NodeCatalogStoreError;

inline constexpr std::size_t kWorkspaceCatalogMapSize = 268'435'456;
inline constexpr const char* kWorkspacesTable = "workspaces";
inline constexpr const char* kHostingTable = "hosting";

// The hosting environment's directory: "workspace-catalog-hosts" beside the catalog
// directory, or inside it when it has no parent.
[[nodiscard]] std::filesystem::path hosting_store_directory(const std::filesystem::path& catalog_dir);

class WorkspaceStore {
 public:
  explicit WorkspaceStore(std::shared_ptr<catalog_core::CatalogTable> table) : table_(std::move(table)) {}

  [[nodiscard]] std::expected<std::vector<std::pair<core::WorkspaceId, protocol::WorkspaceProfile>>,
                              NodeCatalogStoreError>
  load_all_workspaces() const;
  [[nodiscard]] std::expected<void, NodeCatalogStoreError> put_workspace(
      const core::WorkspaceId& id, const protocol::WorkspaceProfile& profile);
  // Each profile under its own `workspace_id`, stored as put_workspace stores it.
  [[nodiscard]] std::expected<void, NodeCatalogStoreError> put_workspaces(
      std::span<const protocol::WorkspaceProfile* const> profiles);
  // The same, and the ids of `erased` deleted, in one transaction.
  [[nodiscard]] std::expected<void, NodeCatalogStoreError> write_workspaces(
      std::span<const protocol::WorkspaceProfile* const> profiles,
      std::span<const core::WorkspaceId> erased);
  // Rewrites the stored profile with `last_verified` = `time`; false (nothing written) when
  // the workspace is not stored.
  [[nodiscard]] std::expected<bool, NodeCatalogStoreError> update_verification(
      const core::WorkspaceId& id, protocol::Instant time);
  [[nodiscard]] std::expected<bool, NodeCatalogStoreError> delete_catalog_key(const core::WorkspaceId& id);
  [[nodiscard]] std::expected<bool, NodeCatalogStoreError> flush(
      std::chrono::steady_clock::duration interval = std::chrono::seconds(1));
  // The same, the disk write done on the process's blocking pool while the caller goes on
  // (catalog_core::CatalogTable::flush_in_background); false when no sync was started.
  bool flush_in_background(std::chrono::steady_clock::duration interval = std::chrono::seconds(1));

 private:
  std::shared_ptr<catalog_core::CatalogTable> table_;
};

class HostingStore {
 public:
  explicit HostingStore(std::shared_ptr<catalog_core::CatalogTable> table) : table_(std::move(table)) {}

  [[nodiscard]] std::expected<
      std::vector<std::pair<core::WorkspaceId, std::vector<protocol::WorkspaceHosting>>>,
      NodeCatalogStoreError>
  load_all_hostings() const;
  // `hostings` must not be empty: an empty list is stored by deleting the key.
  [[nodiscard]] std::expected<void, NodeCatalogStoreError> put_hostings(
      const core::WorkspaceId& id, const std::vector<protocol::WorkspaceHosting>& hostings);
  // Several workspaces' lists, stored as put_hostings stores each; none may be empty.
  struct List {
    const core::WorkspaceId* id;
    const std::vector<protocol::WorkspaceHosting>* hostings;
  };
  [[nodiscard]] std::expected<void, NodeCatalogStoreError> put_hosting_lists(
      std::span<const List> lists);
  // The same, and the keys of `erased` deleted (lists emptied or gone), in one transaction.
  [[nodiscard]] std::expected<void, NodeCatalogStoreError> write_hosting_lists(
      std::span<const List> lists, std::span<const core::WorkspaceId> erased);
  [[nodiscard]] std::expected<bool, NodeCatalogStoreError> delete_catalog_key(const core::WorkspaceId& id);
  [[nodiscard]] std::expected<bool, NodeCatalogStoreError> flush(
      std::chrono::steady_clock::duration interval = std::chrono::seconds(1));
  // The same, the disk write done on the process's blocking pool while the caller goes on
  // (catalog_core::CatalogTable::flush_in_background); false when no sync was started.
  bool flush_in_background(std::chrono::steady_clock::duration interval = std::chrono::seconds(1));

 private:
  std::shared_ptr<catalog_core::CatalogTable> table_;
};

// Each opens (and, when it holds a foreign store, wipes and reopens) its environment; `key`
// is left as it is.
[[nodiscard]] std::expected<WorkspaceStore, NodeCatalogStoreError> open_workspace_store(
    const std::filesystem::path& directory, const security::Secret32& key);
[[nodiscard]] std::expected<HostingStore, NodeCatalogStoreError> open_hosting_store(
    const std::filesystem::path& directory, const security::Secret32& key);

// Both stores of a catalog directory, each opened on its own (one failing leaves the other);
// `key` is overwritten with zeros once both attempts have returned.
struct WorkspaceCatalogStores {
  std::expected<WorkspaceStore, NodeCatalogStoreError> workspaces;
  std::expected<HostingStore, NodeCatalogStoreError> hostings;
};
[[nodiscard]] WorkspaceCatalogStores open_workspace_catalog_stores(
    const std::filesystem::path& catalog_dir, security::Secret32& key);

// The same with the key derived from the root workspace master key
// (security::derive_discovery_store_key); the derived key is wiped once both opens returned.
[[nodiscard]] WorkspaceCatalogStores open_workspace_catalog_stores_with_root_key(
    const std::filesystem::path& catalog_dir, const security::Secret32& root_wmk);

// Hosting lists as stored: a definite CBOR array of hosting maps.
[[nodiscard]] std::vector<std::uint8_t> encode_hosting_list(
    const std::vector<protocol::WorkspaceHosting>& hostings);
[[nodiscard]] protocol::Decoded<std::vector<protocol::WorkspaceHosting>> decode_hosting_list(
    std::span<const std::uint8_t> bytes);

}  // namespace zinq::workspace_catalog
