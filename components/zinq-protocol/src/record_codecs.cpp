// The admin, custody, replication, hosting, listing, namespace, SHACL and term records: their codecs compiled once, here. Every other file includes the record headers,
// which declare these instantiations extern.

#include "zinq/protocol/records/admin.hpp"
#include "zinq/protocol/records/custody.hpp"
#include "zinq/protocol/records/replication.hpp"
#include "zinq/protocol/records/hosting.hpp"
#include "zinq/protocol/records/listing.hpp"
#include "zinq/protocol/records/namespace.hpp"
#include "zinq/protocol/records/shacl.hpp"
#include "zinq/protocol/records/term.hpp"

namespace zinq::protocol {

// The extern declarations keep other files from instantiating these codecs themselves, so dropping
// a line here can leave their users with unresolved symbols at link time. A new record of these
// groups needs both the extern declaration in its header and a line here, with that header
// included above so that the type is complete. C++ allows one explicit instantiation definition
// per program, so a type listed here must not be listed in another source file as well.
ZINQ_PROTOCOL_INSTANTIATE_CODEC(AdminRequest);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(AdminResponse);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(WalletOperation);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(WalletRequest);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(CustodyRequest);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(CustodyResponse);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(BlockEntry);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(BlockPush);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(BranchPullResponse);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(BranchUpdate);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(BranchAck);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(BranchPullRequest);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(WorkspaceHosting);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(WorkspaceFilter);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(WorkspaceApiCapabilities);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(MountEntry);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(TreeEntry);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(MemberEntry);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(NamespaceEntry);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(NamespaceScanSuggestion);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(NamespaceStatsEntry);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(ShaclPath);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(Component);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(NodeShape);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(PropertyShape);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(IdentityKey);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(Schema);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(Term);

}  // namespace zinq::protocol
