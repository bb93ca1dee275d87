#pragma once
// The node's executors behind the workspace service ("zinq/workspace/1"), the branch
// management service ("zinq/branch/1"), the wallet, blob and download services, and the
// answers they build.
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

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zinq/core/node_id.hpp"
#include "zinq/core/workspace_id.hpp"
#include "zinq/protocol/records/admin.hpp"
#include "zinq/protocol/records/download.hpp"
#include "zinq/protocol/records/branch_mgmt.hpp"
#include "zinq/protocol/records/graph_store.hpp"
#include "zinq/protocol/records/results.hpp"
#include "zinq/protocol/records/transaction.hpp"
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

// An error the blob executor answers with: the service sends it as {"Error": {code, message}}
// ("INVALID_CID", "NOT_FOUND", "STORE_ERROR", "FORBIDDEN", ...).
struct BlobFailure {
  std::string code;
  std::string message;
};

// A fetched blob: all its bytes, the content type (the one asked for, else the stored one,
// else "application/octet-stream") and the file name (the one asked for, else the stored
// one, if any).
struct BlobContent {
  std::vector<std::uint8_t> bytes;
  std::string content_type;
  std::optional<std::string> filename;
};

// A stored blob: its content id (64 lower-case hexadecimal digits), its size, and the content
// type and file name as described (no content type for "application/octet-stream").
struct BlobStored {
  std::string cid;
  std::uint64_t size = 0;
  std::optional<std::string> content_type;
  std::optional<std::string> filename;
};

// The executor behind the blob service ("zinq/blob/1"), called concurrently from every
// stream. `caller` is the session's user (none without a token) and the connection's node
// key; `workspace_id` the workspace the request names, if any. Whether the caller may read
// or store in it is the executor's decision.
class BlobExecutor {
 public:
  virtual ~BlobExecutor() = default;
  [[nodiscard]] virtual asio::awaitable<std::expected<BlobContent, BlobFailure>> get_blob(
      std::string cid, std::optional<std::string> filename, std::optional<std::string> content_type,
      std::optional<core::WorkspaceId> workspace_id, RequestCaller caller) = 0;
  [[nodiscard]] virtual asio::awaitable<std::expected<BlobStored, BlobFailure>> put_blob(
      std::vector<std::uint8_t> bytes, std::optional<std::string> content_type,
      std::optional<std::string> filename, std::optional<core::WorkspaceId> workspace_id,
      RequestCaller caller) = 0;
};

// The serialised body of a download, read in chunks: up to `out.size()` bytes, 0 at its end,
// or why it failed (the service then resets the stream, so the client sees the body cut).
class DownloadBody {
 public:
  virtual ~DownloadBody() = default;
  [[nodiscard]] virtual asio::awaitable<std::expected<std::size_t, std::string>> read_some(
      std::span<std::uint8_t> out) = 0;
};

// What the download executor answers: failures travel inside it (`success` false, `error`
// set); the body, when there is one, follows the answer.
struct DownloadReply {
  bool success = false;
  std::string content_type;
  std::optional<std::string> error;
  std::unique_ptr<DownloadBody> body;
};

// The executor behind the download service ("zinq/download/1"), shared by every stream and
// called concurrently. `caller` as for the blob executor: a download needs a membership of the
// workspace, which the executor checks.
class DownloadExecutor {
 public:
  virtual ~DownloadExecutor() = default;
  [[nodiscard]] virtual asio::awaitable<DownloadReply> execute_download(
      protocol::DownloadRequest request, RequestCaller caller) = 0;
};

// The document of a graph-store write as the service receives it: pieces of its bytes in
// order, then the end of the channel (the service drops its sender). A read of the stream that
// failed is sent as its text, the last value. The channel is bounded, so a writer that stages
// slowly slows the sender down instead of piling up the document.
using GraphStorePayloadPiece = std::expected<std::string, std::string>;
using GraphStorePayload = runtime::Receiver<GraphStorePayloadPiece>;

// What a graph read answers: the response the service writes and, for a GET that found its
// graph, the serialised graph, which the service sends after the response as plain bytes up to
// the end of the stream (a body whose read fails resets the stream instead), and the media
// type of the syntax it is written in.
struct GraphStoreRead {
  protocol::GraphStoreResponse response;
  std::unique_ptr<DownloadBody> body;
  std::string content_type;
};

// The executor behind the graph-store service ("zinq/graph-store/1"). Each operation takes the
// decoded request (the payload of a PUT or POST comes apart, as the stream's rest or the
// request's inline `triples`) and the verified caller, and always yields the response that the
// service writes, never a failure: a refused caller is `success` false with `error_code`
// "UNAUTHORIZED". Called from many tasks at once. (`delete` is a C++ keyword, hence
// `delete_graph`.) The caller's `did` is the session's user, else the peer node's did:key.
class GraphStoreExecutor {
 public:
  virtual ~GraphStoreExecutor() = default;
  [[nodiscard]] virtual asio::awaitable<GraphStoreRead> get(protocol::GraphStoreRequest request,
                                                            RequestCaller caller) = 0;
  [[nodiscard]] virtual asio::awaitable<protocol::GraphStoreResponse> head(
      protocol::GraphStoreRequest request, RequestCaller caller) = 0;
  [[nodiscard]] virtual asio::awaitable<protocol::GraphStoreResponse> put(
      protocol::GraphStoreRequest request, GraphStorePayload payload, RequestCaller caller) = 0;
  [[nodiscard]] virtual asio::awaitable<protocol::GraphStoreResponse> post(
      protocol::GraphStoreRequest request, GraphStorePayload payload, RequestCaller caller) = 0;
  [[nodiscard]] virtual asio::awaitable<protocol::GraphStoreResponse> delete_graph(
      protocol::GraphStoreRequest request, RequestCaller caller) = 0;
};

// The executor behind the transaction service ("zinq/transaction/1"). `caller_did` is the
// DID of the session behind the request's token: the service answers a request without a
// live session itself and never calls the executor for it. The answer carries the request's
// version; every failure is an Error answer, never a failed future. Called from many tasks at
// once.
class TransactionExecutor {
 public:
  virtual ~TransactionExecutor() = default;
  [[nodiscard]] virtual asio::awaitable<protocol::TransactionResponse> execute_transaction_request(
      protocol::TransactionRequest request, std::optional<std::string> caller_did) = 0;
};

// {"version": version, "result": {"Error": {"code": code, "message": message}}}.
[[nodiscard]] protocol::TransactionResponse transaction_error_response(std::uint32_t version,
                                                                      std::string code,
                                                                      std::string message);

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
