// Stand-ins for the node state's tests: real workspace handles over in-memory blocks, a loader
// that counts its loads and hands out prepared or fresh handles, and a custody transport that
// keeps stored blocks in memory (so a custodian factory over it makes real encrypted stores).
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <zinq/blockstore/block_store.hpp>
#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/bouncer/bouncer.hpp>
#include <zinq/core/uuid.hpp>
#include <zinq/core/workspace_id.hpp>
#include <zinq/custodian_client/transport.hpp>
#include <zinq/hamt/hamt.hpp>
#include <zinq/runtime/time.hpp>
#include <zinq/storage/storage_context.hpp>
#include <zinq/workspaces/workspace_handle.hpp>

namespace zinq::host::test {

inline core::WorkspaceId ws_id(core::WorkspaceKind kind, std::uint8_t n) {
  core::Uuid uuid{};
  uuid.bytes[0] = 0x10;
  uuid.bytes[15] = n;
  uuid.bytes[6] = 0x40;  // version 4 and the RFC variant, as random ids have
  uuid.bytes[8] = 0x80;
  return core::WorkspaceId::of(kind, uuid);
}

inline std::shared_ptr<workspaces::WorkspaceHandle> memory_handle(asio::any_io_executor executor,
                                                                  core::WorkspaceId id) {
  blockstore::BlockStore store(std::make_shared<blockstore::MemoryCustodyClient>());
  return workspaces::workspace_handle_open(
      std::move(executor), std::move(id),
      storage::new_storage_context(store, hamt::Hamt(store), storage::Dictionary{}));
}

class CountingLoader final : public bouncer::WorkspaceLoader {
 public:
  explicit CountingLoader(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  asio::awaitable<bool> is_hosted(const core::WorkspaceId& id) override {
    std::lock_guard lock(mu_);
    co_return !not_hosted_.contains(id);
  }

  asio::awaitable<std::expected<bouncer::WorkspaceHandlePtr, std::string>> load(
      const core::WorkspaceId& id) override {
    loads.fetch_add(1);
    if (delay.count() > 0) co_await runtime::sleep_for(delay);
    {
      std::lock_guard lock(mu_);
      auto it = prepared_.find(id);
      if (it != prepared_.end()) {
        auto handle = std::move(it->second);
        prepared_.erase(it);
        co_return handle;
      }
    }
    co_return memory_handle(executor_, id);
  }

  // The next load of the handle's id hands out this handle (the loader lets go of it).
  void prepare(bouncer::WorkspaceHandlePtr handle) {
    std::lock_guard lock(mu_);
    auto id = handle->workspace_id();
    prepared_[id] = std::move(handle);
  }
  void set_not_hosted(const core::WorkspaceId& id) {
    std::lock_guard lock(mu_);
    not_hosted_.insert(id);
  }

  std::atomic<int> loads{0};
  std::chrono::milliseconds delay{0};

 private:
  asio::any_io_executor executor_;
  std::mutex mu_;
  std::map<core::WorkspaceId, bouncer::WorkspaceHandlePtr> prepared_;
  std::set<core::WorkspaceId> not_hosted_;
};

// Stored blocks by workspace and content id; gets fail while `fail_gets` is set, drops while
// `fail_drops` is.
class MemoryCustodyTransport final : public custodian_client::CustodyTransport {
 public:
  using CidBytes = custodian_client::CidBytes;
  template <class T>
  using Result = custodian_client::TransportResult<T>;

  asio::awaitable<Result<void>> put(CidBytes cid, std::vector<std::uint8_t> data,
                                    core::WorkspaceId workspace_id, std::string) override {
    std::lock_guard lock(mu_);
    blocks_[{workspace_id.urn(), cid}] = std::move(data);
    puts.fetch_add(1);
    co_return Result<void>();
  }
  asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>> get(
      CidBytes cid, core::WorkspaceId workspace_id) override {
    gets.fetch_add(1);
    if (holding_gets) {
      // A held get waits, yielding, until the gets are let go or its reader is cancelled, and
      // then fails; the get of `failing_block` waits for one held get beside it, then fails.
      const bool failing = cid == failing_block;
      if (!failing) held.fetch_add(1);
      struct Leave {
        std::atomic<int>* held;
        ~Leave() {
          if (held != nullptr) held->fetch_sub(1);
        }
      } leave{failing ? nullptr : &held};
      for (;;) {
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none || !holding_gets) break;
        if (failing && held.load() > 0) break;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      co_return std::unexpected(core::NetworkError(core::NetworkError::Protocol{"custody is unreachable"}));
    }
    if (fail_gets) {
      co_return std::unexpected(core::NetworkError(core::NetworkError::Protocol{"custody is unreachable"}));
    }
    std::lock_guard lock(mu_);
    auto it = blocks_.find({workspace_id.urn(), cid});
    if (it == blocks_.end()) co_return std::optional<std::vector<std::uint8_t>>();
    co_return std::optional<std::vector<std::uint8_t>>(it->second);
  }
  asio::awaitable<Result<bool>> has(CidBytes cid, core::WorkspaceId workspace_id) override {
    std::lock_guard lock(mu_);
    co_return blocks_.contains({workspace_id.urn(), cid});
  }
  asio::awaitable<Result<void>> flush() override { co_return Result<void>(); }
  asio::awaitable<Result<std::uint64_t>> drop_workspace(core::WorkspaceId workspace_id) override {
    if (fail_drops) {
      co_return std::unexpected(
          core::NetworkError(core::NetworkError::Protocol{"custody is unreachable"}));
    }
    std::lock_guard lock(mu_);
    const auto dropped = std::erase_if(blocks_, [&](const auto& entry) {
      return entry.first.first == workspace_id.urn();
    });
    co_return static_cast<std::uint64_t>(dropped);
  }

  std::atomic<int> puts{0};
  std::atomic<int> gets{0};
  std::atomic<bool> fail_gets{false};
  std::atomic<bool> fail_drops{false};
  // While set, gets are held (see get); `held` counts the gets held now.
  std::atomic<bool> holding_gets{false};
  CidBytes failing_block{};
  std::atomic<int> held{0};

  // Forgets one stored block of the workspace; false when it held none.
  bool erase(const core::WorkspaceId& workspace_id, const CidBytes& cid) {
    std::lock_guard lock(mu_);
    return blocks_.erase({workspace_id.urn(), cid}) > 0;
  }

  // The stored bytes of every block of the workspace, by content id.
  std::map<CidBytes, std::vector<std::uint8_t>> blocks_of(const core::WorkspaceId& workspace_id) {
    std::lock_guard lock(mu_);
    std::map<CidBytes, std::vector<std::uint8_t>> out;
    for (const auto& [key, bytes] : blocks_) {
      if (key.first == workspace_id.urn()) out.emplace(key.second, bytes);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, CidBytes>, std::vector<std::uint8_t>> blocks_;
};

}  // namespace zinq::host::test
