// A node directory as the crash test of replication keeps it: the blocks in a packfile custody
// store under "<dir>/custody", reached through a custody transport in this process, and the
// workspace's head file and branch files under "<dir>/workspaces/<uuid>". Shared by the test
// and by the receiving node it starts (zinq-host-replica-probe).
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <zinq/blockstore/block_store.hpp>
#include <zinq/custodian_client/block_client.hpp>
#include <zinq/custodian_client/transport.hpp>
#include <zinq/host/bouncer_loader.hpp>
#include <zinq/host/replication.hpp>
#include <zinq/zivurerav/custody_store.hpp>

#include "host_test_support.hpp"

namespace zinq::host::test {

inline constexpr const char* kReplicaWallet =
    "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK";

inline core::WorkspaceId kReplicaWorkspace() { return ws_id(core::WorkspaceKind::Workspace, 7); }

inline std::filesystem::path workspace_dir(const std::filesystem::path& node_dir,
                                           const core::WorkspaceId& id) {
  return workspace_storage_dir(node_dir, id);
}

// The custodian's store, in this process: each call runs to its end (durable for a put) under
// one lock, as the custodian runs one store call at a time.
class StoreCustody final : public custodian_client::CustodyTransport,
                           public std::enable_shared_from_this<StoreCustody> {
 public:
  using CidBytes = custodian_client::CidBytes;
  template <class T>
  using Result = custodian_client::TransportResult<T>;

  static std::expected<std::shared_ptr<StoreCustody>, std::string> open(
      const std::filesystem::path& node_dir) {
    std::filesystem::create_directories(node_dir / "workspaces");
    auto opened = zivurerav::CustodyStore::open(node_dir / "custody");
    if (!opened) return std::unexpected("cannot open the custody store: " +
                                        opened.error().to_string());
    return std::make_shared<StoreCustody>(std::move(*opened));
  }
  explicit StoreCustody(zivurerav::CustodyStore store) : store_(std::move(store)) {}

  blockstore::BlockStore client_for(const security::Secret32& wmk, const core::WorkspaceId& id) {
    return blockstore::BlockStore(
        custodian_client::ZivureravClient::for_workspace(wmk, shared_from_this(), id,
                                                         kReplicaWallet));
  }

  asio::awaitable<Result<void>> put(CidBytes cid, std::vector<std::uint8_t> data,
                                    core::WorkspaceId workspace_id, std::string wallet) override {
    std::lock_guard lock(mu_);
    auto put = store_.store_put_block(workspace_id.urn(), wallet, cid, data);
    if (!put) co_return std::unexpected(failure(put.error().to_string()));
    co_return Result<void>();
  }
  asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>> get(
      CidBytes cid, core::WorkspaceId workspace_id) override {
    std::lock_guard lock(mu_);
    auto has = store_.store_has_block(workspace_id.urn(), cid);
    if (!has) co_return std::unexpected(failure(has.error().to_string()));
    if (!*has) co_return std::optional<std::vector<std::uint8_t>>();
    auto got = store_.store_get_block(workspace_id.urn(), cid);
    if (!got) co_return std::unexpected(failure(got.error().to_string()));
    co_return std::optional<std::vector<std::uint8_t>>(std::move(*got));
  }
  asio::awaitable<Result<bool>> has(CidBytes cid, core::WorkspaceId workspace_id) override {
    std::lock_guard lock(mu_);
    auto has = store_.store_has_block(workspace_id.urn(), cid);
    if (!has) co_return std::unexpected(failure(has.error().to_string()));
    co_return *has;
  }
  asio::awaitable<Result<void>> flush() override { co_return Result<void>(); }
  asio::awaitable<Result<std::uint64_t>> drop_workspace(core::WorkspaceId workspace_id) override {
    std::lock_guard lock(mu_);
    auto dropped = store_.store_drop_workspace(workspace_id.urn());
    if (!dropped) co_return std::unexpected(failure(dropped.error().to_string()));
    co_return *dropped;
  }

 private:
  static core::NetworkError failure(std::string text) {
    return core::NetworkError(core::NetworkError::Protocol{std::move(text)});
  }
  std::mutex mu_;
  zivurerav::CustodyStore store_;
};

// The one workspace a receiving node hosts.
class SingleReplica final : public network::ReplicaRegistry {
 public:
  SingleReplica(std::shared_ptr<HandleReplica> replica, core::WorkspaceId id)
      : replica_(std::move(replica)), id_(std::move(id)) {}
  bool hosts_any() const override { return true; }
  asio::awaitable<std::shared_ptr<network::ReplicaWorkspace>> replica(
      const core::WorkspaceId& id) override {
    if (id == id_) co_return replica_;
    co_return nullptr;
  }

 private:
  std::shared_ptr<HandleReplica> replica_;
  core::WorkspaceId id_;
};

}  // namespace zinq::host::test
