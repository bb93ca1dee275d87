// The namespace registry's view of an open workspace: the registry's writes become system
// updates of the workspace (system_update.hpp), each on a write branch of its own and landed in
// "main" before the call returns, never a write into the live state beside main's head.
#pragma once

#include <memory>

#include <zinq/statement_pipeline/namespaces.hpp>

namespace zinq::workspaces {

class WorkspaceHandle;

[[nodiscard]] std::shared_ptr<statement_pipeline::NamespaceWorkspace> namespace_workspace(
    std::shared_ptr<const WorkspaceHandle> handle);

}  // namespace zinq::workspaces
