#pragma once
// TransactionHandler: the transaction service on "zinq/transaction/1". Each bidirectional
// stream carries one exchange: one TransactionRequest frame (type 130) in, one
// TransactionResponse frame (type 131) out, then the node finishes its side. Every stream runs
// in a detached task of its own; the steps of one transaction may come on different streams
// and connections.
//
// One stream, in order:
//  - a first frame of another type is answered "PROTOCOL_ERROR" / "expected
//    TransactionRequest, got {type name}" with version 1;
//  - a payload that is no TransactionRequest gets no answer ("transaction request decode
//    failed: {}");
//  - a request without a session token, or whose token the store does not hold or holds
//    expired, is answered "UNAUTHORIZED" / "invalid or expired session token" with the
//    request's version; no executor call, no task;
//  - DEBUG "transaction request" (`caller`, `operation`);
//  - with a task registry the request is a task (transaction_begin, transaction_statement,
//    transaction_commit, transaction_rollback), submitted for the peer node with the session's
//    DID as the client key and moved to running; a task the registry refuses is answered
//    "SERVER_BUSY" with the registry's text and the request's version, and is not executed;
//  - the executor answers; an answer that would not fit one frame goes out as "INTERNAL";
//  - a recorded task ends done for Ok, failed with the answer's message for Error;
//  - the answer is written and the node's side finished.
// A stream that ends without an answer logs one ERROR "transaction stream error" with `error`.
//
// The handler is immutable and shared by every connection; its debug form is
// "TransactionHandler { .. }". Target: "zinq_network::handler::transaction".

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "zinq/core/node_id.hpp"
#include "zinq/core/system_error.hpp"
#include "zinq/endpoint/endpoint.hpp"
#include "zinq/network/service_executors.hpp"
#include "zinq/network/session_store.hpp"
#include "zinq/protocol/records/task.hpp"

namespace zinq::task {
class TaskRegistry;
using protocol::TaskKind;
}

namespace zinq::network {

inline constexpr std::string_view TRANSACTION_ALPN = "zinq/transaction/1";
inline constexpr std::string_view TRANSACTION_HANDLER_TARGET = "zinq_network::handler::transaction";

[[nodiscard]] task::TaskKind transaction_task_kind(const protocol::TransactionOperation& operation);

class TransactionHandler final : public endpoint::ProtocolHandler {
 public:
  // `executor` must not be null; `task_registry` may be (then no task is recorded).
  TransactionHandler(SessionStore sessions, std::shared_ptr<TransactionExecutor> executor,
                     std::shared_ptr<task::TaskRegistry> task_registry = nullptr);

  [[nodiscard]] asio::awaitable<void> accept(endpoint::Connection connection) override;

  [[nodiscard]] asio::awaitable<std::expected<void, core::SystemError>> handle_stream(
      core::NodeId peer, endpoint::BiStream stream) const;

  [[nodiscard]] std::string debug_text() const;

 private:
  SessionStore sessions_;
  std::shared_ptr<TransactionExecutor> executor_;
  std::shared_ptr<task::TaskRegistry> task_registry_;
};

}  // namespace zinq::network
