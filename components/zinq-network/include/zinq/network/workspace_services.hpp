#pragma once
// Registering the workspace and branch management services on a node's endpoint: each only
// when the host supplies its executor, so that a node without one does not offer its ALPN at
// all (a client asking for it fails in the handshake). The network layer's start-up calls this
// with what the host built.

#include <memory>
#include <string>
#include <vector>

#include "zinq/endpoint/endpoint.hpp"
#include "zinq/network/service_executors.hpp"
#include "zinq/network/session_store.hpp"

namespace zinq::task {
class TaskRegistry;
}

namespace zinq::network {

struct WorkspaceServiceExecutors {
  std::shared_ptr<WorkspaceExecutor> workspace;  // "zinq/workspace/1" when present
  std::shared_ptr<BranchExecutor> branch;        // "zinq/branch/1" when present
};

// Registers a handler per executor present, sharing `sessions` and `task_registry` (which may
// be null); returns the ALPNs registered, in this order.
std::vector<std::string> register_workspace_services(endpoint::Endpoint& endpoint,
                                                     const SessionStore& sessions,
                                                     const WorkspaceServiceExecutors& executors,
                                                     std::shared_ptr<task::TaskRegistry> task_registry);

}  // namespace zinq::network
