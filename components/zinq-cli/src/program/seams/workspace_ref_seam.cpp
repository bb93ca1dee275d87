// The workspace-resolution seam: references resolved against the node and the graph.

#include "zinq/cli/program_context.hpp"
#include "zinq/cli/workspace_resolve.hpp"

namespace zinq::cli {

WorkspaceRefResolver workspace_ref_resolver() {
  return [](client_quic::QuicClient& client, std::string ref) {
    return resolve_workspace_ref(client, std::move(ref));
  };
}

}  // namespace zinq::cli
