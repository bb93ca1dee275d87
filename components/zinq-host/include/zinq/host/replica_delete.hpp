// Passing a workspace's deletion on to the other nodes that host it: every host the workspace
// catalog lists is sent one session-less WorkspaceRequest {version 1, Delete W} on
// "zinq/workspace/1" and must answer Ok(Ack). Hosts are told one after another; each gets
// `answer_deadline` (30 s) for the whole exchange, then it is logged and the next one follows.
// Nothing fails: a host that refuses, cannot be reached or stays silent is a warning, and the
// catalog clean-up (`catalog_forget`) runs afterwards whatever happened. The replica decides
// itself whether the sending node may delete its copy (a host its own catalog lists).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/core/node_id.hpp>
#include <zinq/core/workspace_id.hpp>
#include <zinq/endpoint/connection.hpp>

namespace zinq::host {

inline constexpr std::chrono::seconds REPLICA_DELETE_DEADLINE{30};

struct ReplicaDeleteServices {
  // The node ids (text) of the workspace's hosts, in the catalog's order; unset without a
  // catalog (then nothing is sent and nothing cleaned up).
  std::function<asio::awaitable<std::vector<std::string>>(const core::WorkspaceId&)> hosts_of;
  // A connection on "zinq/workspace/1", or the "connection failed: {}" message; unset without
  // an endpoint.
  std::function<asio::awaitable<std::expected<endpoint::Connection, std::string>>(
      const core::NodeId&)>
      connect;
  // Removes the workspace and its hosting entries from the catalog.
  std::function<asio::awaitable<void>(const core::WorkspaceId&)> catalog_forget;
  std::chrono::milliseconds answer_deadline = REPLICA_DELETE_DEADLINE;
};

// The outcome of one host, for the log and for tests: empty when it acknowledged.
struct ReplicaDeleteOutcome {
  std::string node_id;
  std::string error;
};

[[nodiscard]] asio::awaitable<std::vector<ReplicaDeleteOutcome>> propagate_delete_to_replicas(
    ReplicaDeleteServices services, core::WorkspaceId workspace);

// What the deleting node runs once its own copy is gone: propagate_delete_to_replicas to
// every host the catalog lists but `self` (the catalog lists this node among the hosts of a
// workspace it holds), then the catalog clean-up.
[[nodiscard]] asio::awaitable<std::vector<ReplicaDeleteOutcome>> propagate_workspace_delete(
    ReplicaDeleteServices services, std::optional<core::NodeId> self, core::WorkspaceId workspace);

}  // namespace zinq::host
