// BouncerLoader: how the node's bouncer opens a hosted workspace. A load finds the workspace's
// master key (the host workspace's keyring first, then the keyrings of the wallets mounted
// into the host workspace, in mount order), binds the key and the id to the node's custodian
// factory, and opens the handle from the workspace's directory: the committed state its head
// file names, or an empty state when it has none; branch files play no part, the branch
// registry starts in memory. The bouncer owns every handle the loader returns; the loader
// keeps no state between loads.
//
// A workspace lives in <data_dir>/workspaces/<uuid>. The kind of an id is not part of that
// path, so an id whose UUID the node already records under another kind (the host workspace,
// a listed, registered or mounted workspace) is not hosted: two ids never share a directory.
//
// No master key, and no text holding one, goes into a log event or a failure text. Safe to
// call from any number of tasks at once; it holds the node state weakly (the state holds the
// bouncer, which holds the loader).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/bouncer/loader.hpp>
#include <zinq/core/workspace_id.hpp>
#include <zinq/host/node_state.hpp>
#include <zinq/workspaces/master_key.hpp>

namespace zinq::host {

inline constexpr std::string_view kBouncerLoaderTarget = "zinq_host::service::bouncer_loader";

// data_dir / "workspaces" / the id's UUID in its 36-character lower-case form, whatever its kind.
[[nodiscard]] std::filesystem::path workspace_storage_dir(const std::filesystem::path& data_dir,
                                                          const core::WorkspaceId& id);

class BouncerLoader final : public bouncer::WorkspaceLoader {
 public:
  BouncerLoader(std::filesystem::path data_dir, std::weak_ptr<NodeState> state);

  // The workspace's directory exists and no other kind of id with its UUID is recorded.
  [[nodiscard]] asio::awaitable<bool> is_hosted(const core::WorkspaceId& id) override;
  // bouncer_load_workspace: INFO events with task.phase "resolving_wmk", then (once the key and
  // the factory are there) "opening_blockstore". Failures: the key's ("no WMK found for {} in
  // any keyring", the host keyring's lookup text), "zivurerav factory not configured — cannot
  // load workspace", "failed to read head file: {}", "invalid head CID: {}", "failed to load
  // branch state: {}".
  [[nodiscard]] asio::awaitable<std::expected<bouncer::WorkspaceHandlePtr, std::string>> load(
      const core::WorkspaceId& id) override;

  // The first keyring entry for the workspace: host keyring, then mounted wallets (a wallet's
  // own key only in the host keyring).
  [[nodiscard]] asio::awaitable<std::expected<workspaces::WorkspaceMasterKey, std::string>>
  resolve_workspace_master_key(const core::WorkspaceId& id);
  // The wallets mounted into the host workspace, in ascending mount order.
  [[nodiscard]] asio::awaitable<std::vector<core::WorkspaceId>> mounted_wallet_ids();

  [[nodiscard]] const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  // constant after construction
  std::filesystem::path data_dir_;
  std::weak_ptr<NodeState> state_;
};

// Opens the workspace kept in `directory` over `store`: the state its head file names, or an
// empty one. With `keep_directory` the handle keeps its branches in the directory's branch
// files and rewrites the head file as "main" moves; without, the workspace is only read here
// (branches in memory) and nothing is written to the directory. Fails with "failed to read
// head file: {}", "invalid head CID: {}", "failed to load branch state: {}" or the opening of
// the branch files' own error.
[[nodiscard]] asio::awaitable<std::expected<bouncer::WorkspaceHandlePtr, std::string>>
open_workspace_from_head(asio::any_io_executor executor, core::WorkspaceId id,
                         blockstore::BlockStore store, std::filesystem::path directory,
                         bool keep_directory);

}  // namespace zinq::host
