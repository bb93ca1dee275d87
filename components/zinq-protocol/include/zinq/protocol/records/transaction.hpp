#pragma once
// The transaction request: begin a transaction on a workspace, run one statement inside it,
// commit it or roll it back. The operation is a one-entry map from the variant's name to its
// content, a map of the fields or a definite array of them in declaration order (a Begin array
// may stop after `workspace_id`). Workspace ids and branch references are parsed on read.
//
// `session_token` is a credential: diagnostic texts leave it out. The record names no sender;
// the service takes the caller from the session.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zinq/protocol/records/results.hpp"
#include "zinq/protocol/records/values.hpp"

namespace zinq::protocol {

// The alternatives of `TransactionOperation`, also reachable as TransactionOperation::Begin
// and so on.
namespace transaction_op {

struct Begin {
  core::WorkspaceId workspace_id = unset_workspace_id();
  std::optional<core::BranchRef> target_branch;
  friend bool operator==(const Begin&, const Begin&) = default;
  static constexpr auto wire() {
    return struct_variant("Begin", required("workspace_id", &Begin::workspace_id),
                          defaulted("target_branch", &Begin::target_branch).omit_when_absent());
  }
};
struct Statement {
  core::WorkspaceId workspace_id = unset_workspace_id();
  std::string transaction_id;
  StatementLanguage language = StatementLanguage::Sparql;
  std::string statement;
  friend bool operator==(const Statement&, const Statement&) = default;
  static constexpr auto wire() {
    return struct_variant("Statement", required("workspace_id", &Statement::workspace_id),
                          required("transaction_id", &Statement::transaction_id),
                          required("language", &Statement::language),
                          required("statement", &Statement::statement));
  }
};
struct Commit {
  core::WorkspaceId workspace_id = unset_workspace_id();
  std::string transaction_id;
  friend bool operator==(const Commit&, const Commit&) = default;
  static constexpr auto wire() {
    return struct_variant("Commit", required("workspace_id", &Commit::workspace_id),
                          required("transaction_id", &Commit::transaction_id));
  }
};
struct Rollback {
  core::WorkspaceId workspace_id = unset_workspace_id();
  std::string transaction_id;
  friend bool operator==(const Rollback&, const Rollback&) = default;
  static constexpr auto wire() {
    return struct_variant("Rollback", required("workspace_id", &Rollback::workspace_id),
                          required("transaction_id", &Rollback::transaction_id));
  }
};

}  // namespace transaction_op

struct TransactionOperation {
  using Begin = transaction_op::Begin;
  using Statement = transaction_op::Statement;
  using Commit = transaction_op::Commit;
  using Rollback = transaction_op::Rollback;

  std::variant<Begin, Statement, Commit, Rollback> value;

  friend bool operator==(const TransactionOperation&, const TransactionOperation&) = default;
  static constexpr auto wire() {
    return enumeration("TransactionOperation", &TransactionOperation::value).definite_arrays_only();
  }
};

// 2 entries, 3 with a session token.
struct TransactionRequest {
  std::uint32_t version = 1;
  TransactionOperation operation;
  std::optional<std::string> session_token;

  friend bool operator==(const TransactionRequest&, const TransactionRequest&) = default;
  static constexpr auto wire() {
    using T = TransactionRequest;
    return record("TransactionRequest", required("version", &T::version),
                  required("operation", &T::operation),
                  optional("session_token", &T::session_token).omit_when_absent().secret());
  }
};

[[nodiscard]] std::vector<std::uint8_t> encode_transaction_request(
    const TransactionRequest& request);
[[nodiscard]] Decoded<TransactionRequest> decode_transaction_request(
    std::span<const std::uint8_t> payload);
// The one-line text for logs; the token left out.
[[nodiscard]] std::string transaction_request_text(const TransactionRequest& request);

// Their codecs are compiled once, in the protocol library.
ZINQ_PROTOCOL_EXTERN_CODEC(TransactionOperation);
ZINQ_PROTOCOL_EXTERN_CODEC(TransactionRequest);

}  // namespace zinq::protocol
