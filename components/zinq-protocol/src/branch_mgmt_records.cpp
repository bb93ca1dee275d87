// The branch management request and response codecs, instantiated here once so that the
// service and the client include only the declarations.

#include "zinq/protocol/frame.hpp"
#include "zinq/protocol/records/branch_mgmt.hpp"

namespace zinq::protocol {

std::vector<std::uint8_t> encode_branch_mgmt_request(const BranchMgmtRequest& request) {
  return encode(request);
}
Decoded<BranchMgmtRequest> decode_branch_mgmt_request(std::span<const std::uint8_t> payload) {
  return decode<BranchMgmtRequest>(payload);
}
std::string branch_mgmt_request_text(const BranchMgmtRequest& request) {
  return diagnostic_text(request);
}
std::string branch_mgmt_operation_text(const BranchMgmtOperation& operation) {
  return diagnostic_text(operation);
}

std::vector<std::uint8_t> encode_branch_mgmt_response(const BranchMgmtResponse& response) {
  return encode(response);
}
Decoded<BranchMgmtResponse> decode_branch_mgmt_response(std::span<const std::uint8_t> payload) {
  return decode<BranchMgmtResponse>(payload);
}
std::expected<std::vector<std::uint8_t>, ProtocolError> encode_branch_mgmt_response_frame(
    const BranchMgmtResponse& response) {
  return encode_frame(MessageType::BranchMgmtResponse, response);
}

}  // namespace zinq::protocol
