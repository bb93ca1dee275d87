// The workspace Load of a workspace this node does not hold: the pull from a hosting peer,
// with the node's own custody and registration behind it.

#include <utility>

#include <zinq/blockstore/block_store.hpp>
#include <zinq/core/did_key.hpp>
#include <zinq/core/name.hpp>
#include <zinq/custodian_client/block_client.hpp>
#include <zinq/host/replication.hpp>
#include <zinq/host/workspace_executor.hpp>
#include <zinq/security/block_cipher.hpp>
#include <zinq/security/secret.hpp>

namespace zinq::host {
namespace {

using network::workspace_error_response;

// The copy's registration: under the host workspace, never under the wallet of whoever asked
// for the Load (a stranger's Load would mount it in that wallet for good); owned by nobody the
// node could name. A catalog profile is what a peer says
// of the workspace: an owner it names would pass every Owner check here before the copy's own
// membership is read. Who may read or own the copy is that membership's word alone, read once
// it is open.
asio::awaitable<std::expected<void, std::string>> register_pulled_copy(
    std::filesystem::path data_dir, SharedNodeState state, PulledCopy copy) {
  core::DidKey owner = core::anonymous_did();
  std::string name = copy.entry.name;
  if (name.empty()) name = core::default_workspace_name().str();
  auto registering = register_pulled_workspace(
      *state, std::move(data_dir), copy.workspace, blockstore::Cid{copy.pulled.head},
      std::move(copy.sources), std::move(owner), std::move(name), copy.entry.kind);
  co_return co_await std::move(registering);
}

}  // namespace

asio::awaitable<std::optional<WorkspaceResponse>> pull_workspace_for_load(
    std::filesystem::path data_dir, SharedNodeState state, WorkspacePullServices pull,
    core::WorkspaceId workspace_id, std::uint32_t version) {
  const auto& factory = state->zivurerav_factory();
  if (!factory) {
    co_return workspace_error_response(
        version, "INTERNAL", "zivurerav factory not configured \u2014 cannot pull workspace");
  }
  // The blocks arrive sealed and are stored as they are, under the workspace's own id (where
  // its block client looks for them once it opens): raw puts neither seal nor open, so the
  // client's cipher is never used and none of the workspace's keys is needed here.
  auto raw = std::make_shared<custodian_client::ZivureravClient>(
      factory->transport, workspace_id, factory->wallet_did,
      security::BlockCipher(security::Secret64::random()), 0);
  pull.put_raw = stored_block_access(blockstore::BlockStore(std::move(raw))).put_raw;
  pull.register_and_open = [data_dir, state](PulledCopy copy) {
    return register_pulled_copy(data_dir, state, std::move(copy));
  };
  auto pulling = pull_workspace_from_peer(std::move(pull), std::move(workspace_id), version);
  auto pulled = co_await std::move(pulling);
  if (!pulled) {
    co_return workspace_error_response(version, std::move(pulled.error().code),
                                       std::move(pulled.error().message));
  }
  co_return std::nullopt;
}

}  // namespace zinq::host
