/*
 * Asks the other hosts of a workspace to delete it, one after another, and returns an outcome for
 * each host tried or skipped. The outer entry point narrows the host listing so that this node
 * does not call itself, then hands over to the loop. Every failed exchange becomes a text in that
 * host's outcome, so one bad host does not stop the rest. The catalog is told to forget the
 * workspace last, after the host list has been read and used.
 */
#include "zinq/host/replica_delete.hpp"

#include <utility>

#include <zinq/endpoint/frame_io.hpp>
#include <zinq/network/workspace_handler.hpp>
#include <zinq/protocol/frame.hpp>
#include <zinq/protocol/records/workspace.hpp>
#include <zinq/runtime/time.hpp>
#include <zinq/telemetry/log.hpp>

namespace zinq::host {
namespace {

using protocol::MessageType;
using telemetry::field;

constexpr std::string_view kTarget = "zinq_host::replica_delete";
// A failed exchange's text names the protocol it failed in.
std::string protocol_text(std::string text) {
  return std::string(network::WORKSPACE_ALPN) + ": " + text;
}

// One host: the request, the answer; the error text, empty on Ack.
asio::awaitable<std::string> delete_at(ReplicaDeleteServices services, core::NodeId node,
                                       core::WorkspaceId workspace) {
  auto connecting = services.connect(node);
  auto connection = co_await std::move(connecting);
  // No stream exists yet, so this text goes without the protocol name that later transport errors
  // carry.
  if (!connection) co_return "connection failed: " + connection.error();
  auto stream = co_await connection->open_bi();
  if (!stream) {
    connection->close(0, "delete sent");
    co_return protocol_text("failed to open bi stream: " + stream.error().to_string());
  }
  const protocol::WorkspaceRequest request{
      1, protocol::WorkspaceOperation{protocol::WorkspaceOperation::Delete{workspace}},
      std::nullopt};
  const auto frame = protocol::encode_frame(MessageType::WorkspaceRequest, request);
  // Once the stream is open, the first failing step fills this text and skips the remaining ones,
  // so every path reaches the single close at the end.
  std::string error;
  if (!frame) {
    error = protocol_text(frame.error().message);
  } else if (auto written = co_await endpoint::write_frame_bytes(stream->send, *frame); !written) {
    // Finishing the send side tells the host that the request is complete; the answer is read only
    // after that.
    error = protocol_text(written.error().message);
  } else if (auto finished = co_await stream->send.finish(); !finished) {
    error = protocol_text("failed to finish send stream: " + finished.error().text);
  } else {
    auto answer = co_await endpoint::read_frame(stream->recv);
    if (!answer) {
      error = protocol_text(answer.error().message);
    } else if (answer->type != MessageType::WorkspaceResponse) {
      error = protocol_text("expected WorkspaceResponse, got " +
                            std::string(protocol::message_type_name(answer->type)));
    } else if (auto response = protocol::decode_workspace_response(answer->payload); !response) {
      error = protocol_text("failed to decode WorkspaceResponse: " + response.error().to_string());
    } else if (const auto* failed =
                   std::get_if<protocol::WorkspaceResult::Error>(&response->result.value)) {
      // A refusal by the host keeps its own code and message: code "BUSY" with message "try later"
      // gives "server error (BUSY): try later".
      error = "server error (" + failed->value.code + "): " + failed->value.message;
    } else {
      const auto& ok = std::get<protocol::WorkspaceResult::Ok>(response->result.value);
      // Only an Ack counts as success; an Ok result with any other payload is reported as an
      // error.
      if (!std::holds_alternative<protocol::WorkspacePayload::Ack>(ok.value.value)) {
        error = protocol_text("expected Ack payload, got " + protocol::diagnostic_text(ok.value));
      }
    }
  }
  connection->close(0, "delete sent");
  co_return error;
}

// The listed hosts but this node, in the catalog's order; texts that name no node stay for
// the warning.
asio::awaitable<std::vector<std::string>> other_hosts(
    std::function<asio::awaitable<std::vector<std::string>>(const core::WorkspaceId&)> hosts_of,
    core::NodeId self, core::WorkspaceId workspace) {
  auto listing = hosts_of(workspace);
  std::vector<std::string> hosts = co_await std::move(listing);
  std::erase_if(hosts, [&](const std::string& host) {
    // A text that does not parse gives an empty node, so the predicate is false and the entry is
    // kept.
    auto node = core::parse_node_id_text(host);
    return node && *node == self;
  });
  co_return hosts;
}

}  // namespace

asio::awaitable<std::vector<ReplicaDeleteOutcome>> propagate_workspace_delete(
    ReplicaDeleteServices services, std::optional<core::NodeId> self, core::WorkspaceId workspace) {
  // A missing hosts_of is left missing. Wrapping it would produce a callable that is not empty,
  // and the check for a missing listing in propagate_delete_to_replicas would no longer see it.
  if (self && services.hosts_of) {
    services.hosts_of = [listed = std::move(services.hosts_of),
                         me = *self](const core::WorkspaceId& id) {
      // The listing function and id are handed to the coroutine by value, so it does not depend on
      // this lambda while suspended.
      return other_hosts(listed, me, id);
    };
  }
  auto telling = propagate_delete_to_replicas(std::move(services), std::move(workspace));
  co_return co_await std::move(telling);
}

asio::awaitable<std::vector<ReplicaDeleteOutcome>> propagate_delete_to_replicas(
    ReplicaDeleteServices services, core::WorkspaceId workspace) {
  std::vector<ReplicaDeleteOutcome> outcomes;
  // Without a listing nothing happens at all, and catalog_forget is not called either. Without
  // connect, by contrast, only the calls to hosts are skipped.
  if (!services.hosts_of) co_return outcomes;
  if (!services.connect) {
    ZINQ_DEBUG(kTarget, "no peer endpoint: workspace delete is not propagated",
               field("workspace_id", workspace.urn()));
  } else {
    auto listing = services.hosts_of(workspace);
    const std::vector<std::string> hosts = co_await std::move(listing);
    if (!hosts.empty()) {
      ZINQ_INFO(kTarget, "propagating workspace delete to replica nodes",
                field("workspace_id", workspace.urn()),
                field("replica_count", static_cast<std::uint64_t>(hosts.size())));
    }
    for (const auto& host : hosts) {
      auto node = core::parse_node_id_text(host);
      if (!node) {
        ZINQ_WARN(kTarget, "cannot parse replica node ID, skipping",
                  field("workspace_id", workspace.urn()), field("node_id", host));
        outcomes.push_back({host, "cannot parse replica node ID"});
        continue;
      }
      // A host that takes the request and never answers must not hold the deletion (and the
      // catalog clean-up after it) for good.
      const auto deadline = services.answer_deadline;
      // services is copied for each exchange because the loop and the catalog step still need it.
      auto exchange = delete_at(services, *node, workspace);
      auto bounded = runtime::timeout(deadline, std::move(exchange));
      auto answered = co_await std::move(bounded);
      // An empty answered means the deadline passed first. The division drops fractions, so a
      // count of 2500 reads as "2s".
      std::string error = answered ? std::move(*answered)
                                   : "no answer within " +
                                         std::to_string(deadline.count() / 1000) + "s";
      if (error.empty()) {
        ZINQ_INFO(kTarget, "workspace delete propagated to replica",
                  field("workspace_id", workspace.urn()), field("node_id", host));
      } else {
        ZINQ_WARN(kTarget, "failed to propagate workspace delete: " + error,
                  field("workspace_id", workspace.urn()), field("node_id", host));
      }
      // Recorded for successes too, where the error text is empty.
      outcomes.push_back({host, std::move(error)});
    }
  }
  // Runs whatever the outcomes were, including when some hosts failed or none could be contacted.
  if (services.catalog_forget) {
    auto forgetting = services.catalog_forget(workspace);
    co_await std::move(forgetting);
  }
  co_return outcomes;
}

}  // namespace zinq::host
