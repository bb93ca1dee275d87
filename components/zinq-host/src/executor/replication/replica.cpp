/*
 * Puts blocks and branch heads that come from a peer into a workspace held on this node. The
 * registry resolves a workspace id to a replica, which pairs the open handle with two functions,
 * open and put_raw, chosen by the kind of client behind the handle's block store. Blocks must be
 * stored before the head that refers to them is installed, because installing first loads the
 * state under that head from the same store. The main branch moves only if it still stands where
 * the caller expects it.
 */
#include "zinq/host/replication.hpp"

#include <utility>

#include <zinq/blockstore/cid.hpp>
#include <zinq/branch/finalize_queue.hpp>
#include <zinq/branch/persist.hpp>
#include <zinq/core/errors.hpp>
#include <zinq/core/name.hpp>
#include <zinq/custodian_client/block_client.hpp>
#include <zinq/packfile_client/packfile_custody_client.hpp>
#include <zinq/storage/commit_record.hpp>
#include <zinq/storage/load_state.hpp>
#include <zinq/telemetry/log.hpp>
#include <zinq/workspaces/head_file.hpp>
#include <zinq/workspaces/merge_and_advance.hpp>
#include <zinq/workspaces/workspace_handle.hpp>

namespace zinq::host {
namespace {

using blockstore::Cid;
using core::SystemError;
using telemetry::field;

constexpr std::string_view kReplicaTarget = "zinq_host::replication";

Cid to_store_cid(const protocol::Cid& cid) { return Cid{cid}; }
protocol::Cid to_wire_cid(const Cid& cid) { return cid.bytes; }
std::optional<protocol::Cid> to_wire_cid(const std::optional<Cid>& cid) {
  if (!cid) return std::nullopt;
  return cid->bytes;
}

// The blocks' bytes as spans, in order, for a batch put.
std::vector<std::span<const std::uint8_t>> spans_of(
    const std::vector<protocol::BlockEntry>& blocks) {
  // The spans point into the given entries, so that vector must outlive the result and stay
  // unchanged while it is in use.
  std::vector<std::span<const std::uint8_t>> out;
  out.reserve(blocks.size());
  for (const auto& b : blocks) out.emplace_back(b.data);
  return out;
}

// Takes client and blocks by value: the spans are read while the coroutine is suspended in the
// put, so its own frame has to keep the bytes alive. The two functions below rely on the same
// thing.
asio::awaitable<std::expected<void, SystemError>> put_raw_through(
    std::shared_ptr<custodian_client::ZivureravClient> client,
    std::vector<protocol::BlockEntry> blocks) {
  const auto spans = spans_of(blocks);
  auto putting = client->put_raw_blocks(spans);
  auto put = co_await std::move(putting);
  if (!put) co_return std::unexpected(std::move(put.error()));
  co_return std::expected<void, SystemError>();
}

asio::awaitable<std::expected<void, SystemError>> put_as_given(
    blockstore::BlockStore store, std::vector<protocol::BlockEntry> blocks) {
  const auto spans = spans_of(blocks);
  auto putting = store.put_many(spans);
  auto put = co_await std::move(putting);
  if (!put) co_return std::unexpected(std::move(put.error()));
  co_return std::expected<void, SystemError>();
}

// The blocks come checked against their cids (see StoredBlockAccess::put_raw): the packfile
// client stores them under those cids without hashing them a second time, unless it writes
// behind, where its writer checks what it takes.
asio::awaitable<std::expected<void, SystemError>> put_checked_through(
    std::shared_ptr<packfile_client::PackfileCustodyClient> client,
    std::vector<protocol::BlockEntry> blocks, std::function<void()> placed) {
  const auto spans = spans_of(blocks);
  // Built from the same vector in the same order as the spans, so that cids[i] belongs to
  // spans[i].
  std::vector<Cid> cids;
  cids.reserve(blocks.size());
  for (const auto& b : blocks) cids.push_back(to_store_cid(b.cid));
  auto putting = client->put_checked_blocks(spans, cids, std::move(placed));
  auto put = co_await std::move(putting);
  if (!put) co_return std::unexpected(std::move(put.error()));
  co_return std::expected<void, SystemError>();
}

}  // namespace

// Tries the known client types in turn and falls back to the plain store. The returned functions
// capture the client pointer or a copy of the store, so they remain usable after the reference
// passed in has gone.
StoredBlockAccess stored_block_access(const blockstore::BlockStore& store) {
  StoredBlockAccess access;
  // Blocks behind this client are kept sealed, so reading one means opening it with the client,
  // while a block that arrives already sealed must go in raw or it would be sealed twice.
  if (auto client = std::dynamic_pointer_cast<custodian_client::ZivureravClient>(store.client())) {
    access.open = [client](std::span<const std::uint8_t> stored)
        -> std::expected<blockstore::Bytes, SystemError> {
      auto plain = client->open_stored(stored);
      if (!plain) return std::unexpected(SystemError(std::move(plain.error())));
      return std::move(*plain);
    };
    // The second argument is ignored here and in the fallback at the end; only the packfile branch
    // passes the placed callback on.
    access.put_raw = [client](std::vector<protocol::BlockEntry> blocks, std::function<void()>) {
      return put_raw_through(client, std::move(blocks));
    };
    return access;
  }
  // For every other client the stored bytes are taken to be the plain bytes, so opening is a copy
  // and cannot fail.
  access.open = [](std::span<const std::uint8_t> stored)
      -> std::expected<blockstore::Bytes, SystemError> {
    return blockstore::Bytes(stored.begin(), stored.end());
  };
  if (auto packfile =
          std::dynamic_pointer_cast<packfile_client::PackfileCustodyClient>(store.client())) {
    access.put_raw = [packfile](std::vector<protocol::BlockEntry> blocks,
                                std::function<void()> placed) {
      return put_checked_through(packfile, std::move(blocks), std::move(placed));
    };
    return access;
  }
  access.put_raw = [store](std::vector<protocol::BlockEntry> blocks, std::function<void()>) {
    return put_as_given(store, std::move(blocks));
  };
  return access;
}

// Compare and swap for main. If expected is A but main stands at B, the result is {false, B}: an
// ordinary answer carrying the actual head, not an error. On success the result is {true, none}.
asio::awaitable<std::expected<network::ReplicaInstall, SystemError>> install_replicated_head(
    const workspaces::WorkspaceHandle& handle, std::optional<Cid> expected, Cid new_head) {
  const workspaces::WorkspaceCore& core = *handle.core();
  // The whole state first, outside every lock: readers keep the old one meanwhile, and a load
  // that fails leaves everything as it was.
  auto loading = storage::load_state_root(handle.store(), new_head, false);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));

  const core::BranchName main = core::default_branch_name();
  // The slot stays in this local until the function returns, so it spans the head change, the
  // flush, the live state and the head file. It is acquired before the branches lock, and that
  // order should stay the same.
  auto acquiring = branch::finalize_queue_acquire(*core.finalize_queue, main.str(), 0);
  auto slot = co_await std::move(acquiring);
  if (!slot) co_return std::unexpected(std::move(slot.error()));

  // Declared outside the block so that the batch outlives the lock: it is filled under the guard
  // and flushed after the guard is released.
  branch::PendingBatch batch;
  {
    auto guard = co_await core.branches->lock.lock();
    auto& registry = core.branches->registry;
    const std::optional<Cid> current = registry.branch_head(main);
    // Comparing and moving happen under one guard, so the head cannot change between them. Both
    // sides may be empty, which means main has no head yet.
    if (current != expected) {
      co_return network::ReplicaInstall{false, to_wire_cid(current)};
    }
    // There are three cases. With expected A, the head is swapped from A. With nothing expected
    // but main already registered, it is swapped from empty. Only when main is not registered at
    // all is it created with new_head.
    if (expected || registry.branch_id_of(main) != nullptr) {
      auto moved = registry.branch_compare_and_swap_head(main, expected, new_head);
      if (!moved) co_return std::unexpected(std::move(moved.error()));
    } else {
      auto made = registry.branch_bootstrap_main(new_head);
      if (!made) co_return std::unexpected(std::move(made.error()));
    }
    // Taken under the same guard as the head change, so no other change can come between the two.
    batch = registry.branch_take_pending();
  }
  auto flushing = branch::branch_flush_pending(std::move(batch));
  co_await std::move(flushing);
  // The result does not affect the outcome: the head has already moved, and the install is
  // reported whatever this call returns.
  auto installing = workspaces::install_live_state_if_head(core, new_head, std::move(*loaded));
  (void)co_await std::move(installing);
  // A workspace without a directory has no head file to write. An error returned from here does
  // not take the head back: the registry already stands at new_head.
  if (core.directory) {
    auto writing = workspaces::write_workspace_head_file(*core.directory,
                                                         blockstore::cid_hex(new_head));
    auto written = co_await std::move(writing);
    if (!written) {
      co_return std::unexpected(SystemError(core::StorageError::Write{written.error()}));
    }
  }
  ZINQ_INFO(kReplicaTarget, "replicated head installed",
            field("workspace_id", handle.workspace_id().urn()),
            field("head", blockstore::cid_hex(new_head)));
  co_return network::ReplicaInstall{true, std::nullopt};
}

HandleReplica::HandleReplica(WorkspaceHandlePtr handle, StoredBlockAccess access)
    : handle_(std::move(handle)), access_(std::move(access)) {}

asio::awaitable<std::optional<protocol::Cid>> HandleReplica::main_head() {
  std::optional<Cid> head;
  {
    // The head is copied out under the lock and converted after it is released.
    auto guard = co_await handle_->branch_manager().lock.lock();
    head = handle_->branch_manager().registry.branch_head(core::default_branch_name());
  }
  co_return to_wire_cid(head);
}

// Expects the block in its stored form and opens it before parsing. A block that cannot be opened
// or parsed is an error, never a commit without links; either link may be empty in a good commit.
std::expected<network::ReplicaCommitLinks, SystemError> HandleReplica::commit_links(
    std::span<const std::uint8_t> stored) {
  auto plain = access_.open(stored);
  if (!plain) return std::unexpected(std::move(plain.error()));
  auto commit = storage::read_commit_json(*plain);
  if (!commit) {
    return std::unexpected(
        SystemError(core::StorageError::Read{"commit deserialization failed: " +
                                             commit.error().message}));
  }
  return network::ReplicaCommitLinks{to_wire_cid(commit->parent),
                                     to_wire_cid(commit->merge_parent)};
}

asio::awaitable<std::expected<void, SystemError>> HandleReplica::store_blocks(
    std::vector<protocol::BlockEntry> blocks) {
  if (blocks.empty()) co_return std::expected<void, SystemError>();
  // The empty function means that nobody is to be told when the blocks are placed.
  auto putting = access_.put_raw(std::move(blocks), {});
  co_return co_await std::move(putting);
}

asio::awaitable<std::expected<network::ReplicaInstall, SystemError>> HandleReplica::install_head(
    std::optional<protocol::Cid> expected, protocol::Cid new_head) {
  std::optional<Cid> from;
  if (expected) from = to_store_cid(*expected);
  auto installing = install_replicated_head(*handle_, from, to_store_cid(new_head));
  co_return co_await std::move(installing);
}

// Returns null both when the workspace is not hosted here and when it is hosted but fails to open;
// only the second case is logged.
asio::awaitable<std::shared_ptr<network::ReplicaWorkspace>> NodeReplicaRegistry::replica(
    const core::WorkspaceId& workspace_id) {
  WorkspaceHandlePtr handle;
  if (workspace_id == state_->host_workspace_id()) {
    handle = state_->host_workspace();
  } else {
    // Checked before opening, so an id this node does not host never reaches registry_get_or_open.
    const bool hosted = co_await state_->state_contains_workspace(workspace_id);
    if (!hosted) co_return nullptr;
    auto opening = state_->registry_get_or_open(workspace_id);
    auto opened = co_await std::move(opening);
    if (!opened) {
      ZINQ_WARN(kReplicaTarget, "hosted workspace could not be opened for replication",
                field("workspace_id", workspace_id.urn()),
                field("error", opened.error().to_string()));
      co_return nullptr;
    }
    handle = std::move(*opened);
  }
  // Made in its own statement because the next one moves the handle away, and the order in which
  // arguments are evaluated is not fixed.
  StoredBlockAccess access = stored_block_access(handle->store());
  co_return std::make_shared<HandleReplica>(std::move(handle), std::move(access));
}

network::BranchHandlerConfig branch_replication_config(
    SharedNodeState state, network::ReplicationPeerCheck peer_allowed,
    std::shared_ptr<network::PullSource> pull_source, std::size_t max_pending_bytes) {
  network::BranchHandlerConfig config;
  // Must be read before the next line, which moves state away.
  config.host_workspace_id = state->host_workspace_id();
  config.replicas = std::make_shared<NodeReplicaRegistry>(std::move(state));
  config.pull_source = std::move(pull_source);
  config.peer_allowed = std::move(peer_allowed);
  config.max_pending_bytes = max_pending_bytes;
  return config;
}

}  // namespace zinq::host
