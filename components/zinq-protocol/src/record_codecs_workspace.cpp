// The workspace protocol and the workspace query stream: their codecs compiled once, here. Every other file includes the record headers,
// which declare these instantiations extern.

#include "zinq/protocol/records/workspace.hpp"
#include "zinq/protocol/records/query_stream.hpp"

namespace zinq::protocol {

ZINQ_PROTOCOL_INSTANTIATE_CODEC(RetentionPolicy);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(WorkspaceOperation);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(WorkspaceRequest);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(WorkspaceProfile);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(WorkspacePayload);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(WorkspaceResponse);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(WorkspaceCriterion);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(WorkspaceQueryStreamRequest);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(WorkspaceQueryStreamItem);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(WorkspaceQueryStreamEnd);

}  // namespace zinq::protocol
