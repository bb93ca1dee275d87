// The workspace request's codec, instantiated here once so that the service and the client
// include only the declarations.

#include "zinq/protocol/records/workspace.hpp"

namespace zinq::protocol {

std::vector<std::uint8_t> encode_workspace_request(const WorkspaceRequest& request) {
  return encode(request);
}
Decoded<WorkspaceRequest> decode_workspace_request(std::span<const std::uint8_t> payload) {
  return decode<WorkspaceRequest>(payload);
}
std::vector<std::uint8_t> encode_workspace_operation(const WorkspaceOperation& operation) {
  return encode(operation);
}
Decoded<WorkspaceOperation> decode_workspace_operation(std::span<const std::uint8_t> payload) {
  return decode<WorkspaceOperation>(payload);
}
Decoded<WorkspaceOperation> decode_workspace_operation(CborReader& reader) {
  return decode_at<WorkspaceOperation>(reader);
}
std::string workspace_request_text(const WorkspaceRequest& request) {
  return diagnostic_text(request);
}

}  // namespace zinq::protocol
