/*
 * Registers the workspace and branch handlers on an endpoint, each only when its executor is set,
 * with the same session store and task registry for both, and returns the protocol names in the
 * order they were registered.
 */
#include "zinq/network/workspace_services.hpp"

#include "zinq/network/branch_mgmt_handler.hpp"
#include "zinq/network/workspace_handler.hpp"

namespace zinq::network {

std::vector<std::string> register_workspace_services(endpoint::Endpoint& endpoint,
                                                     const SessionStore& sessions,
                                                     const WorkspaceServiceExecutors& executors,
                                                     std::shared_ptr<task::TaskRegistry> task_registry) {
  std::vector<std::string> registered;
  if (executors.workspace) {
    registered.emplace_back(WORKSPACE_ALPN);
    // The name is read back from the vector just after it was added, so the endpoint and the
    // caller get the same text.
    endpoint.register_handler(registered.back(), std::make_shared<WorkspaceHandler>(
                                                     sessions, executors.workspace, task_registry));
  }
  if (executors.branch) {
    registered.emplace_back(BRANCH_MGMT_ALPN);
    endpoint.register_handler(registered.back(), std::make_shared<BranchMgmtHandler>(
                                                     sessions, executors.branch, task_registry));
  }
  return registered;
}

}  // namespace zinq::network
