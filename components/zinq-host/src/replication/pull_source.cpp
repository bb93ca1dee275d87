// The node's pull source over its workspace registry.

#include "zinq/host/pull_source.hpp"

#include <zinq/core/error/network_error.hpp>
#include <zinq/custodian_client/block_client.hpp>
#include <zinq/host/statement_context.hpp>
#include <zinq/workspaces/workspace_core.hpp>
#include <zinq/workspaces/workspace_handle.hpp>

namespace zinq::host {

namespace {

// Makes the error for the three refusals below: an unknown peer, a workspace that does not open,
// and one without a head. A failure while collecting blocks is passed on as it came.
core::SystemError pull_refused(std::string detail) {
  return core::SystemError(core::NetworkError::Protocol{std::move(detail)});
}

}  // namespace

std::shared_ptr<network::ReplicationStore> workspace_replication_store(
    const WorkspaceHandlePtr& handle) {
  // The lock and the context go along as pointers into core->live, so they hold good only while
  // that object exists; live itself is handed over beside them.
  const auto& core = handle->core();
  network::RawBlockGet raw;
  // Blocks of a custodian-backed workspace travel encrypted, as stored; an in-memory store
  // keeps them as given, which its plain get returns.
  if (auto client =
          std::dynamic_pointer_cast<custodian_client::ZivureravClient>(core->store.client())) {
    // The lambda holds the client by shared pointer, so the client lives as long as the returned
    // store can call it.
    raw = [client](blockstore::Cid cid) { return client->get_raw_block(cid); };
  }
  return network::storage_context_replication_store(
      network::StorageContextRef{core->live, &core->live->lock, &core->live->context, core->store},
      std::move(raw));
}

asio::awaitable<std::expected<PulledBranch, core::SystemError>> pull_source_collect(
    SharedNodeState state, PullerKnown known, core::NodeId puller,
    core::WorkspaceId workspace_id, std::optional<blockstore::Cid> since) {
  // The blocks are sealed under the workspace's key, but who holds a copy is the node's to
  // decide: a peer nobody knows gets nothing, not even whether the workspace is here.
  bool allowed = false;
  // An empty check leaves allowed false, so a source built without one refuses every peer.
  if (known) {
    auto asking = known(puller, workspace_id);
    allowed = co_await std::move(asking);
  }
  if (!allowed) {
    co_return std::unexpected(pull_refused("workspace " + workspace_id.urn() +
                                           " is not hosted by peer " +
                                           core::node_id_to_hex(puller)));
  }
  // Opening waits until the peer has passed the check, so a refused peer never causes a workspace
  // to be loaded.
  auto opening = registry_get_or_open_with(state, workspace_id);
  auto opened = co_await std::move(opening);
  if (!opened) {
    co_return std::unexpected(pull_refused("workspace not hosted: " + workspace_id.urn() + ": " +
                                           opened.error().to_string()));
  }
  auto store = workspace_replication_store(*opened);
  auto reading = store->head();
  auto head = co_await std::move(reading);
  // Without a head there is no starting point to collect blocks from, so the pull is refused
  // rather than answered with an empty branch.
  if (!head) {
    co_return std::unexpected(
        pull_refused("workspace " + workspace_id.urn() + " has no branch head"));
  }
  // The head read above is used both here and in the reply, so the blocks answer for the very head
  // that the puller is told.
  auto collecting = network::collect_catch_up_blocks(store, *head, since);
  auto blocks = co_await std::move(collecting);
  if (!blocks) co_return std::unexpected(std::move(blocks.error()));
  co_return PulledBranch{*head, std::move(*blocks)};
}

namespace {

// Fits pull_source_collect to the network layer's interface by converting the ids and the result;
// the unnamed text argument is ignored.
class HostPullSource final : public network::PullSource {
 public:
  HostPullSource(SharedNodeState state, PullerKnown known)
      : state_(std::move(state)), known_(std::move(known)) {}

  asio::awaitable<std::expected<network::PulledBranch, core::SystemError>> pull(
      const core::NodeId& puller, const core::WorkspaceId& workspace_id, const std::string&,
      std::optional<protocol::Cid> since) override {
    std::optional<blockstore::Cid> from;
    // An unset since stays unset.
    if (since) from = blockstore::Cid{*since};
    auto collecting = pull_source_collect(state_, known_, puller, workspace_id, from);
    auto collected = co_await std::move(collecting);
    if (!collected) co_return std::unexpected(std::move(collected.error()));
    // The two PulledBranch types differ in order: the host's has the head first, the network's has
    // the blocks first and takes the head as bare bytes.
    co_return network::PulledBranch{std::move(collected->blocks), collected->head.bytes};
  }

 private:
  SharedNodeState state_;
  PullerKnown known_;
};

}  // namespace

std::shared_ptr<network::PullSource> host_pull_source(SharedNodeState state, PullerKnown known) {
  return std::make_shared<HostPullSource>(std::move(state), std::move(known));
}

}  // namespace zinq::host
