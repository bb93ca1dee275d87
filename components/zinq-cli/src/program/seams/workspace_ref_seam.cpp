// The workspace-resolution seam: until workspaces can be found by name, a reference must be the
// workspace's URN.

#include "zinq/cli/program_context.hpp"

namespace zinq::cli {

WorkspaceRefResolver workspace_ref_resolver() { return resolve_workspace_urn_only; }

}  // namespace zinq::cli
