#include "zinq/host/workspace_pull.hpp"

#include <algorithm>
#include <utility>

#include <zinq/core/blake3.hpp>
#include <zinq/core/errors.hpp>
#include <zinq/core/hex_text.hpp>
#include <zinq/endpoint/frame_io.hpp>
#include <zinq/network/branch_handler.hpp>
#include <zinq/protocol/frame.hpp>
#include <zinq/runtime/time.hpp>
#include <zinq/telemetry/log.hpp>

namespace zinq::host {
namespace {

using core::SystemError;
using protocol::MessageType;
using telemetry::field;

constexpr std::string_view kTarget = "zinq_host::workspace_pull";
constexpr std::string_view kPullBranch = "main";

std::string hex(const protocol::Cid& cid) {
  return core::lower_hex(std::span<const std::uint8_t>(cid));
}
SystemError peer_connection(std::string text) {
  return SystemError(core::NetworkError::PeerConnection{std::move(text)});
}
SystemError protocol_error(std::string text) {
  return SystemError(core::NetworkError::Protocol{std::move(text)});
}
WorkspacePullError pull_error(std::string code, std::string message, std::uint32_t version) {
  return WorkspacePullError{std::move(code), std::move(message), version};
}

}  // namespace

asio::awaitable<std::expected<PulledWorkspace, SystemError>> pull_branch_blocks(
    endpoint::Connection connection, core::WorkspaceId workspace,
    WorkspacePullServices services) {
  auto stream = co_await connection.open_bi();
  if (!stream) {
    co_return std::unexpected(
        peer_connection("failed to open bi-stream for pull: " + stream.error().to_string()));
  }
  const protocol::BranchPullRequest request{workspace, std::string(kPullBranch), std::nullopt};
  auto frame = protocol::encode_frame(MessageType::BranchPullRequest, request);
  if (!frame) co_return std::unexpected(protocol_error(std::move(frame.error().message)));
  auto written = co_await endpoint::write_frame_bytes(stream->send, *frame);
  if (!written) co_return std::unexpected(protocol_error(std::move(written.error().message)));
  auto finished = co_await stream->send.finish();
  if (!finished) {
    co_return std::unexpected(
        peer_connection("failed to finish send stream: " + finished.error().text));
  }

  PulledWorkspace pulled;
  for (;;) {
    auto next = co_await endpoint::read_frame(stream->recv);
    if (!next) co_return std::unexpected(protocol_error(std::move(next.error().message)));
    if (next->type == MessageType::BlockPush) {
      auto push = protocol::decode_block_push(next->payload);
      if (!push) {
        co_return std::unexpected(
            protocol_error("failed to decode BlockPush: " + push.error().to_string()));
      }
      // Every block of the frame is checked before any is stored: a peer's bytes become ours
      // only under the id they hash to.
      if (auto mismatch = network::first_cid_mismatch(push->blocks)) {
        co_return std::unexpected(std::move(*mismatch));
      }
      const auto count = static_cast<std::uint32_t>(push->blocks.size());
      if (count == 0) continue;
      auto storing = services.put_raw(std::move(push->blocks));
      auto stored = co_await std::move(storing);
      if (!stored) co_return std::unexpected(std::move(stored.error()));
      pulled.stored_blocks += count;
      continue;
    }
    if (next->type == MessageType::BranchPullResponse) {
      auto response = protocol::decode_branch_pull_response(next->payload);
      if (!response) {
        co_return std::unexpected(
            protocol_error("failed to decode BranchPullResponse: " + response.error().to_string()));
      }
      ZINQ_INFO(kTarget, "pull complete", field("workspace_id", workspace.urn()),
                field("head", hex(response->head)),
                field("block_count", static_cast<std::uint64_t>(response->block_count)),
                field("stored_blocks", static_cast<std::uint64_t>(pulled.stored_blocks)));
      if (response->workspace_id != workspace || response->branch != kPullBranch) {
        co_return std::unexpected(protocol_error(
            "pull answered workspace " + response->workspace_id.urn() + " branch " +
            response->branch + ", asked for " + workspace.urn() + " branch main"));
      }
      if (response->block_count != pulled.stored_blocks) {
        co_return std::unexpected(protocol_error(
            "pull incomplete: the peer counted " + std::to_string(response->block_count) +
            " blocks, " + std::to_string(pulled.stored_blocks) + " arrived"));
      }
      pulled.head = response->head;
      pulled.block_count = response->block_count;
      co_return pulled;
    }
    co_return std::unexpected(
        protocol_error("expected BlockPush or BranchPullResponse during pull, got " +
                       std::string(protocol::message_type_name(next->type))));
  }
}

asio::awaitable<std::expected<PulledWorkspace, WorkspacePullError>> pull_workspace_from_peer(
    WorkspacePullServices services, core::WorkspaceId workspace, std::uint32_t version) {
  if (!services.catalog_lookup) {
    co_return std::unexpected(
        pull_error("NOT_FOUND", "workspace not hosted: " + workspace.urn(), version));
  }
  auto looking = services.catalog_lookup(workspace);
  std::optional<PullCatalogView> entry = co_await std::move(looking);
  if (!entry) {
    co_return std::unexpected(pull_error(
        "NOT_FOUND",
        "workspace " + workspace.urn() +
            " not found \u2014 run `zinq workspace list` to discover workspaces on the network",
        version));
  }
  if (entry->hosts.empty()) {
    co_return std::unexpected(pull_error(
        "NOT_FOUND", "workspace " + workspace.urn() + " has no known hosting nodes", version));
  }
  if (!services.connect) {
    co_return std::unexpected(pull_error(
        "INTERNAL",
        "cannot pull workspace " + workspace.urn() + ": the node's QUIC endpoint is not available",
        version));
  }
  const std::string source_node = entry->hosts.front();
  auto node = core::parse_node_id_text(source_node);
  if (!node) {
    co_return std::unexpected(pull_error(
        "INTERNAL",
        "invalid node ID for hosting node " + source_node + ": " + node.error().to_string(),
        version));
  }
  ZINQ_INFO(kTarget, "pulling workspace from remote peer", field("workspace_id", workspace.urn()),
            field("source_node", source_node));

  // The transfer as one task under the deadline: connecting, the request and every block.
  auto transfer = [](WorkspacePullServices s, core::NodeId peer,
                     core::WorkspaceId id) -> asio::awaitable<
                                               std::expected<PulledWorkspace, SystemError>> {
    auto connecting = s.connect(peer);
    auto connection = co_await std::move(connecting);
    if (!connection) {
      co_return std::unexpected(peer_connection("failed to connect to peer for pull: " +
                                                connection.error().to_string()));
    }
    auto pulling = pull_branch_blocks(*connection, id, s);
    auto pulled = co_await std::move(pulling);
    connection->close(0, "pull done");
    co_return pulled;
  };
  const auto deadline = services.deadline;
  auto running = transfer(services, *node, workspace);
  auto bounded = runtime::timeout(deadline, std::move(running));
  auto outcome = co_await std::move(bounded);
  std::expected<PulledWorkspace, SystemError> pulled =
      std::unexpected(peer_connection("pull deadline of " +
                                      std::to_string(deadline.count()) + " ms elapsed"));
  if (outcome) pulled = std::move(*outcome);
  if (!pulled) {
    co_return std::unexpected(pull_error(
        "PULL_FAILED",
        "failed to pull workspace " + workspace.urn() + ": " + pulled.error().to_string(),
        version));
  }
  ZINQ_INFO(kTarget, "pull complete, registering workspace",
            field("workspace_id", workspace.urn()), field("head", hex(pulled->head)),
            field("block_count", static_cast<std::uint64_t>(pulled->block_count)));
  std::vector<core::NodeId> sources{*node};
  for (const auto& host : entry->hosts) {
    auto listed = core::parse_node_id_text(host);
    if (!listed) {
      ZINQ_WARN(kTarget, "cannot parse hosting node ID, not recorded as a source",
                field("workspace_id", workspace.urn()), field("node_id", host));
    } else if (std::find(sources.begin(), sources.end(), *listed) == sources.end()) {
      sources.push_back(std::move(*listed));
    }
  }
  PulledCopy copy{workspace, std::move(*entry), std::move(sources), *pulled};
  auto registering = services.register_and_open(std::move(copy));
  auto opened = co_await std::move(registering);
  if (!opened) {
    co_return std::unexpected(pull_error(
        "LOAD_FAILED",
        "workspace " + workspace.urn() + " was pulled (" + std::to_string(pulled->block_count) +
            " blocks) but failed to load: " + opened.error(),
        version));
  }
  co_return *pulled;
}

}  // namespace zinq::host
