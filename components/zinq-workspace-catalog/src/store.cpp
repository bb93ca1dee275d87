/*
 * Keeps the workspace catalog on disk in two encrypted LMDB tables, one of workspace profiles and
 * one of hosting lists, both keyed by the workspace id's URN text. Opening yields a store object
 * around a shared table, and the loads read a whole table back into id and value pairs. Single
 * writes go straight to the table, while batched ones are encoded in full first and then handed
 * over in one call together with their erasures. Table errors come back as NodeCatalogStoreError
 * values, with opening failures kept apart from later ones.
 */
#include "zinq/workspace_catalog/store.hpp"

#include <functional>
#include <string>

#include <asio/post.hpp>

#include <zinq/fs/file_ops.hpp>
#include <zinq/runtime/blocking.hpp>
#include <zinq/security/key_hierarchy.hpp>
#include <zinq/protocol/record_codec.hpp>
#include <zinq/telemetry/log.hpp>

namespace zinq::workspace_catalog {
namespace {

constexpr const char* kTarget = "zinq_workspace_catalog::store";

// Wraps the table's own text for failures after opening; open_table uses store_open instead, so a
// caller can tell the two stages apart.
NodeCatalogStoreError transaction(std::string text) {
  return NodeCatalogStoreError::store_transaction(std::move(text));
}

// `opened` is the message logged on success, which lets both stores share this function and still
// be told apart in the log.
std::expected<std::shared_ptr<catalog_core::CatalogTable>, NodeCatalogStoreError> open_table(
    const std::filesystem::path& directory, const security::Secret32& key, const char* table,
    const char* opened) {
  auto t = catalog_core::open_catalog_store(directory, key, table, kWorkspaceCatalogMapSize, 1);
  if (!t) return std::unexpected(NodeCatalogStoreError::store_open(std::move(t.error())));
  ZINQ_INFO(kTarget, opened, telemetry::field("path", fs::display_path(directory)));
  return std::move(*t);
}

// The whole table, each key parsed as a workspace id and each value by `read`.
template <class T, class Read>
std::expected<std::vector<std::pair<core::WorkspaceId, T>>, NodeCatalogStoreError> load_table(
    const catalog_core::CatalogTable& table, Read&& read) {
  // All or nothing: one key that does not parse or one value that does not decode fails the whole
  // load, and the pairs gathered so far are dropped. An empty table gives an empty vector, not an
  // error.
  auto records = table.load_all();
  if (!records) return std::unexpected(transaction(std::move(records.error())));
  std::vector<std::pair<core::WorkspaceId, T>> out;
  out.reserve(records->size());
  for (auto& record : *records) {
    auto id = core::parse_workspace_id(record.key);
    if (!id) return std::unexpected(transaction("iterator step failed: " + id.error().to_string()));
    auto value = read(record.value);
    if (!value) return std::unexpected(transaction("iterator step failed: " + value.error().to_string()));
    out.emplace_back(std::move(*id), std::move(*value));
  }
  return out;
}

// A store's sync runs on the blocking pool: the actor writes on while the disk catches up.
bool sync_on_blocking_pool(catalog_core::CatalogTable& table,
                           std::chrono::steady_clock::duration interval) {
  // The table decides whether a sync is due and gets a function for posting the job, so the disk
  // work does not run on the calling thread. Its bool is passed on as it is.
  return table.flush_in_background(
      [](std::function<void()> job) {
        asio::post(runtime::default_blocking_pool().executor(), std::move(job));
      },
      interval);
}

}  // namespace

// Places the hosting store beside the catalog, not inside it: "/data/catalog" gives
// "/data/workspace-catalog-hosts". A bare "catalog" has no parent path, so the result is
// "catalog/workspace-catalog-hosts". With a trailing slash, "/data/catalog/" has "/data/catalog"
// as its parent, and the store lands inside that directory.
std::filesystem::path hosting_store_directory(const std::filesystem::path& catalog_dir) {
  const auto parent = catalog_dir.parent_path();
  if (parent.empty()) return catalog_dir / "workspace-catalog-hosts";
  return parent / "workspace-catalog-hosts";
}

// A workspace's hostings form one record, so changing a single hosting means writing the whole
// list again.
std::vector<std::uint8_t> encode_hosting_list(const std::vector<protocol::WorkspaceHosting>& hostings) {
  return protocol::encode(hostings);
}

protocol::Decoded<std::vector<protocol::WorkspaceHosting>> decode_hosting_list(
    std::span<const std::uint8_t> bytes) {
  return protocol::decode<std::vector<protocol::WorkspaceHosting>>(bytes);
}

// The id in each pair is parsed from the table key; it is not compared with the workspace_id
// inside the decoded profile.
std::expected<std::vector<std::pair<core::WorkspaceId, protocol::WorkspaceProfile>>,
              NodeCatalogStoreError>
WorkspaceStore::load_all_workspaces() const {
  return load_table<protocol::WorkspaceProfile>(
      *table_, [](std::span<const std::uint8_t> v) { return protocol::decode_workspace_profile(v); });
}

// The record goes under the id passed in, whereas write_workspaces takes the key from the
// profile's own workspace_id. Callers should pass matching values, or the two paths will address
// different records.
std::expected<void, NodeCatalogStoreError> WorkspaceStore::put_workspace(
    const core::WorkspaceId& id, const protocol::WorkspaceProfile& profile) {
  std::vector<std::uint8_t> bytes;
  protocol::encode_workspace_profile(profile, bytes);
  if (auto r = table_->put(id.urn(), bytes); !r) return std::unexpected(transaction(std::move(r.error())));
  return {};
}

namespace {

// Keys and encoded records of a batch, kept alive while the table writes them.
class Batch {
 public:
  explicit Batch(std::size_t size) {
    keys_.reserve(size);
    values_.reserve(size);
  }
  // keys_ and values_ grow together, and write pairs them by index, so nothing may be added to one
  // without the other.
  void add(const core::WorkspaceId& id, std::vector<std::uint8_t> value) {
    keys_.push_back(id.urn());
    values_.push_back(std::move(value));
  }
  void erase(std::span<const core::WorkspaceId> ids) {
    erased_.reserve(ids.size());
    for (const auto& id : ids) erased_.push_back(id.urn());
  }
  std::expected<void, NodeCatalogStoreError> write(catalog_core::CatalogTable& table) const {
    std::vector<catalog_core::CatalogTable::Write> writes;
    writes.reserve(keys_.size());
    for (std::size_t i = 0; i < keys_.size(); ++i) writes.push_back({keys_[i], values_[i]});
    // These views point into erased_, which must not change until write_batch has returned.
    const std::vector<std::string_view> erasures(erased_.begin(), erased_.end());
    if (auto r = table.write_batch(writes, erasures); !r) {
      return std::unexpected(transaction(std::move(r.error())));
    }
    return {};
  }

 private:
  std::vector<std::string> keys_;
  std::vector<std::vector<std::uint8_t>> values_;
  std::vector<std::string> erased_;
};

}  // namespace

std::expected<void, NodeCatalogStoreError> WorkspaceStore::put_workspaces(
    std::span<const protocol::WorkspaceProfile* const> profiles) {
  return write_workspaces(profiles, {});
}

// Every profile is encoded before the table is touched. The pointers must not be null, and the
// spans are only read during the call.
std::expected<void, NodeCatalogStoreError> WorkspaceStore::write_workspaces(
    std::span<const protocol::WorkspaceProfile* const> profiles,
    std::span<const core::WorkspaceId> erased) {
  Batch batch(profiles.size());
  batch.erase(erased);
  for (const protocol::WorkspaceProfile* profile : profiles) {
    std::vector<std::uint8_t> bytes;
    protocol::encode_workspace_profile(*profile, bytes);
    batch.add(profile->workspace_id, std::move(bytes));
  }
  return batch.write(*table_);
}

// Reads, changes and rewrites the record inside one table update, so every decoded field except
// last_verified goes back with the value it had in the store. A stored record that does not decode
// yields an error instead of new bytes. The bool is the table's own answer.
std::expected<bool, NodeCatalogStoreError> WorkspaceStore::update_verification(
    const core::WorkspaceId& id, protocol::Instant time) {
  const std::string key = id.urn();
  auto r = table_->update(key, [&](std::span<const std::uint8_t> stored)
                                   -> std::expected<std::vector<std::uint8_t>, std::string> {
    auto profile = protocol::decode_workspace_profile(stored);
    if (!profile) return std::unexpected("get failed for " + key + ": " + profile.error().to_string());
    profile->last_verified = time;
    std::vector<std::uint8_t> bytes;
    protocol::encode_workspace_profile(*profile, bytes);
    return bytes;
  });
  if (!r) return std::unexpected(transaction(std::move(r.error())));
  return *r;
}

std::expected<bool, NodeCatalogStoreError> WorkspaceStore::delete_catalog_key(const core::WorkspaceId& id) {
  auto r = table_->erase(id.urn());
  if (!r) return std::unexpected(transaction(std::move(r.error())));
  return *r;
}

// Runs the flush in the calling thread and reports its error, unlike flush_in_background, which
// returns only a bool.
std::expected<bool, NodeCatalogStoreError> WorkspaceStore::flush(std::chrono::steady_clock::duration interval) {
  auto r = table_->flush(interval);
  if (!r) return std::unexpected(transaction(std::move(r.error())));
  return *r;
}

bool WorkspaceStore::flush_in_background(std::chrono::steady_clock::duration interval) {
  return sync_on_blocking_pool(*table_, interval);
}

std::expected<std::vector<std::pair<core::WorkspaceId, std::vector<protocol::WorkspaceHosting>>>,
              NodeCatalogStoreError>
HostingStore::load_all_hostings() const {
  return load_table<std::vector<protocol::WorkspaceHosting>>(*table_, decode_hosting_list);
}

std::expected<void, NodeCatalogStoreError> HostingStore::put_hostings(
    const core::WorkspaceId& id, const std::vector<protocol::WorkspaceHosting>& hostings) {
  // An empty list is refused, not stored: a workspace that has lost its last hosting has to be
  // removed with delete_catalog_key or through the erased ids of a batch.
  if (hostings.empty()) {
    return std::unexpected(transaction("put failed for " + id.urn() + ": empty hosting list"));
  }
  auto bytes = encode_hosting_list(hostings);
  if (auto r = table_->put(id.urn(), bytes); !r) return std::unexpected(transaction(std::move(r.error())));
  return {};
}

std::expected<void, NodeCatalogStoreError> HostingStore::put_hosting_lists(
    std::span<const List> lists) {
  return write_hosting_lists(lists, {});
}

std::expected<void, NodeCatalogStoreError> HostingStore::write_hosting_lists(
    std::span<const List> lists, std::span<const core::WorkspaceId> erased) {
  Batch batch(lists.size());
  batch.erase(erased);
  for (const List& list : lists) {
    // One empty list refuses the whole batch, erasures included, because the return comes before
    // batch.write. With three lists of which the second is empty, the first has been encoded but
    // nothing has reached the table.
    if (list.hostings->empty()) {
      return std::unexpected(
          transaction("put failed for " + list.id->urn() + ": empty hosting list"));
    }
    batch.add(*list.id, encode_hosting_list(*list.hostings));
  }
  return batch.write(*table_);
}

std::expected<bool, NodeCatalogStoreError> HostingStore::delete_catalog_key(const core::WorkspaceId& id) {
  auto r = table_->erase(id.urn());
  if (!r) return std::unexpected(transaction(std::move(r.error())));
  return *r;
}

std::expected<bool, NodeCatalogStoreError> HostingStore::flush(std::chrono::steady_clock::duration interval) {
  auto r = table_->flush(interval);
  if (!r) return std::unexpected(transaction(std::move(r.error())));
  return *r;
}

bool HostingStore::flush_in_background(std::chrono::steady_clock::duration interval) {
  return sync_on_blocking_pool(*table_, interval);
}

std::expected<WorkspaceStore, NodeCatalogStoreError> open_workspace_store(
    const std::filesystem::path& directory, const security::Secret32& key) {
  auto t = open_table(directory, key, kWorkspacesTable, "encrypted workspace catalog LMDB store opened");
  if (!t) return std::unexpected(std::move(t.error()));
  return WorkspaceStore(std::move(*t));
}

std::expected<HostingStore, NodeCatalogStoreError> open_hosting_store(
    const std::filesystem::path& directory, const security::Secret32& key) {
  auto t = open_table(directory, key, kHostingTable, "encrypted workspace hosting LMDB store opened");
  if (!t) return std::unexpected(std::move(t.error()));
  return HostingStore(std::move(*t));
}

// The two stores open independently: each member holds its own result, so one may fail while the
// other is usable. The caller's key is consumed by this call.
WorkspaceCatalogStores open_workspace_catalog_stores(const std::filesystem::path& catalog_dir,
                                                     security::Secret32& key) {
  WorkspaceCatalogStores out{open_workspace_store(catalog_dir, key),
                             open_hosting_store(hosting_store_directory(catalog_dir), key)};
  // Must come after both opens, which the braced initializer runs in order. The wipe happens
  // whether or not they succeeded, so a retry needs a fresh key.
  key.wipe();
  return out;
}

WorkspaceCatalogStores open_workspace_catalog_stores_with_root_key(const std::filesystem::path& catalog_dir,
                                                                  const security::Secret32& root_wmk) {
  // The derived key is a local copy that the call below wipes; root_wmk itself stays unchanged.
  auto key = security::derive_discovery_store_key(root_wmk);
  return open_workspace_catalog_stores(catalog_dir, key);
}

}  // namespace zinq::workspace_catalog
