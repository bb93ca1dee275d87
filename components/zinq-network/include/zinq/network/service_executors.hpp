#pragma once
// The node's executors behind the workspace service ("zinq/workspace/1") and the branch
// management service ("zinq/branch/1"), and the answers they build.
//
// The host implements both; the network layer only calls them. One executor serves every
// stream of every connection, so `execute` is called from many tasks at once and must allow
// that. It takes the whole decoded request (operation, `version`, `session_token`) and the
// caller, and always yields an answer, never a failure: success and error answers alike carry
// the request's `version`. What an anonymous caller may do is the executor's decision.
//
// The caller is what the service verified, never what a request claims: the DID of the
// session behind the request's token (none for a request without a token) and the node key
// that the QUIC layer authenticated for the connection. A DID written inside a request
// (`caller_did` of a workspace listing or creation) is the client's claim and no identity; a
// node that passes a deletion on to a replica calls without a session, so its `peer` is what
// tells it apart from a user.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "zinq/core/node_id.hpp"
#include "zinq/core/workspace_id.hpp"
#include "zinq/protocol/records/admin.hpp"
#include "zinq/protocol/records/branch_mgmt.hpp"
#include "zinq/protocol/records/graph_store.hpp"
#include "zinq/protocol/records/results.hpp"
#include "zinq/protocol/records/workspace.hpp"
#include "zinq/runtime/channel.hpp"

namespace zinq::network {

struct RequestCaller {
  std::optional<std::string> did;  // the session's user; none for an anonymous request
  core::NodeId peer;               // the connection's verified node key
};

class WorkspaceExecutor {
 public:
  virtual ~WorkspaceExecutor() = default;
  [[nodiscard]] virtual asio::awaitable<protocol::WorkspaceResponse> execute(
      protocol::WorkspaceRequest request, RequestCaller caller) = 0;
};

// A merge may take long: the service keeps the stream alive with heartbeats meanwhile, and the
// merge's progress reports (logged with the current task's id) reach the client as task events.
class BranchExecutor {
 public:
  virtual ~BranchExecutor() = default;
  [[nodiscard]] virtual asio::awaitable<protocol::BranchMgmtResponse> execute(
      protocol::BranchMgmtRequest request, RequestCaller caller) = 0;
};

// The executor behind the wallet service ("zinq/wallet/1"). `caller_did` is the DID of the
// session behind the request's token (none without a valid session: creating and importing a
// wallet need none), `session_workspaces` that session's workspaces in order. A failure text
// is answered by the service as {"Error": {"INTERNAL_ERROR", text}}; a `WalletResponse`
// (its own `Error` answers included) is passed on unchanged. The operation may carry a
// recovery phrase and a `Created` answer carries one: neither may reach a log or a failure
// text.
class WalletExecutor {
 public:
  virtual ~WalletExecutor() = default;
  [[nodiscard]] virtual asio::awaitable<std::expected<protocol::WalletResponse, std::string>>
  execute_wallet_operation(protocol::WalletOperation operation,
                           std::optional<std::string> caller_did,
                           std::vector<core::WorkspaceId> session_workspaces) = 0;
};

// The document of a graph-store write as the service receives it: pieces of its bytes in
// order, then the end of the channel (the service drops its sender). A read of the stream that
// failed is sent as its text, the last value. The channel is bounded, so a writer that stages
// slowly slows the sender down instead of piling up the document.
using GraphStorePayloadPiece = std::expected<std::string, std::string>;
using GraphStorePayload = runtime::Receiver<GraphStorePayloadPiece>;

// The executor behind the graph-store service ("zinq/graph-store/1"). Each operation takes the
// decoded request (the payload of a PUT or POST comes apart, as the stream's rest or the
// request's inline `triples`) and the verified caller, and always yields the response that the
// service writes, never a failure: a refused caller is `success` false with `error_code`
// "UNAUTHORIZED". Called from many tasks at once. (`delete` is a C++ keyword, hence
// `delete_graph`.)
class GraphStoreExecutor {
 public:
  virtual ~GraphStoreExecutor() = default;
  [[nodiscard]] virtual asio::awaitable<protocol::GraphStoreResponse> get(
      protocol::GraphStoreRequest request, RequestCaller caller) = 0;
  [[nodiscard]] virtual asio::awaitable<protocol::GraphStoreResponse> head(
      protocol::GraphStoreRequest request, RequestCaller caller) = 0;
  [[nodiscard]] virtual asio::awaitable<protocol::GraphStoreResponse> put(
      protocol::GraphStoreRequest request, GraphStorePayload payload, RequestCaller caller) = 0;
  [[nodiscard]] virtual asio::awaitable<protocol::GraphStoreResponse> post(
      protocol::GraphStoreRequest request, GraphStorePayload payload, RequestCaller caller) = 0;
  [[nodiscard]] virtual asio::awaitable<protocol::GraphStoreResponse> delete_graph(
      protocol::GraphStoreRequest request, RequestCaller caller) = 0;
};

// {"version": version, "result": {"Ok": payload}}.
[[nodiscard]] protocol::WorkspaceResponse workspace_ok_response(protocol::WorkspacePayload payload,
                                                               std::uint32_t version);
// {"version": version, "result": {"Error": {"code": code, "message": message}}}.
[[nodiscard]] protocol::WorkspaceResponse workspace_error_response(std::uint32_t version,
                                                                  std::string code,
                                                                  std::string message);
[[nodiscard]] protocol::BranchMgmtResponse branch_mgmt_ok_response(
    protocol::BranchMgmtPayload payload, std::uint32_t version);
[[nodiscard]] protocol::BranchMgmtResponse branch_mgmt_error_response(std::uint32_t version,
                                                                     std::string code,
                                                                     std::string message);

}  // namespace zinq::network
