/*
 * Wraps a payload, or an error code and message, together with a protocol version into the
 * response records for workspace, branch management and transaction requests. Payloads and strings
 * are taken by value and moved into the result, so a caller that passes an rvalue avoids a copy.
 */
#include "zinq/network/service_executors.hpp"

namespace zinq::network {

protocol::WorkspaceResponse workspace_ok_response(protocol::WorkspacePayload payload,
                                                  std::uint32_t version) {
  return {version, {protocol::WorkspaceResult::Ok{std::move(payload)}}};
}

protocol::WorkspaceResponse workspace_error_response(std::uint32_t version, std::string code,
                                                     std::string message) {
  return {version,
          {protocol::WorkspaceResult::Error{{std::move(code), std::move(message)}}}};
}

protocol::BranchMgmtResponse branch_mgmt_ok_response(protocol::BranchMgmtPayload payload,
                                                     std::uint32_t version) {
  return {version, {protocol::BranchMgmtResult::Ok{std::move(payload)}}};
}

protocol::BranchMgmtResponse branch_mgmt_error_response(std::uint32_t version, std::string code,
                                                        std::string message) {
  return {version, {protocol::BranchMgmtResult::Error{std::move(code), std::move(message)}}};
}

protocol::TransactionResponse transaction_error_response(std::uint32_t version, std::string code,
                                                         std::string message) {
  // Built field by field rather than as one braced return: the version is set first, then the
  // result's value becomes the Error alternative for TransactionPayload.
  protocol::TransactionResponse out;
  out.version = version;
  out.result.value = protocol::ResultOf<protocol::TransactionPayload>::Error{
      protocol::ResultError{std::move(code), std::move(message)}};
  return out;
}

}  // namespace zinq::network
