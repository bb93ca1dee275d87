// The workspace request's codec, instantiated here once so that the service and the client
// include only the declarations.

#include "zinq/protocol/frame.hpp"
#include "zinq/protocol/records/workspace.hpp"

namespace zinq::protocol {

// Thin named wrappers that tie the generic encode, decode and diagnostic_text templates to the
// workspace records. Nothing is checked or changed here, so a decoder's failure reaches the caller
// untouched in its Decoded result.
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
// Takes a reader the caller already holds and goes through decode_at, where the overload above
// starts from a payload of its own.
Decoded<WorkspaceOperation> decode_workspace_operation(CborReader& reader) {
  return decode_at<WorkspaceOperation>(reader);
}
std::string workspace_request_text(const WorkspaceRequest& request) {
  return diagnostic_text(request);
}
std::string workspace_operation_text(const WorkspaceOperation& operation) {
  return diagnostic_text(operation);
}
std::vector<std::uint8_t> encode_workspace_response(const WorkspaceResponse& response) {
  return encode(response);
}
// Unlike the plain encoders above, framing can fail, so callers must check for a ProtocolError
// before using the bytes.
std::expected<std::vector<std::uint8_t>, ProtocolError> encode_workspace_response_frame(
    const WorkspaceResponse& response) {
  return encode_frame(MessageType::WorkspaceResponse, response);
}

}  // namespace zinq::protocol
