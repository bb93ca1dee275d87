/*
 * Adapts a workspace handle to the statement pipeline's NamespaceWorkspace interface, so that a
 * system update issued there runs as a branch write on that handle.
 */
#include "zinq/workspaces/namespace_workspace.hpp"

#include <utility>

#include <zinq/workspaces/system_update.hpp>
#include <zinq/workspaces/workspace_handle.hpp>

namespace zinq::workspaces {

namespace {

class HandleNamespaces final : public statement_pipeline::NamespaceWorkspace {
 public:
  explicit HandleNamespaces(std::shared_ptr<const WorkspaceHandle> handle)
      : handle_(std::move(handle)) {}

  asio::awaitable<std::expected<void, std::string>> system_update(
      std::string update_text, std::string commit_message) override {
    // The coroutine reads `handle_` through this object, so the object has to stay alive until the
    // awaitable has finished.
    co_return co_await branch_per_write_execute(*handle_, std::move(update_text),
                                                std::move(commit_message));
  }

 private:
  std::shared_ptr<const WorkspaceHandle> handle_;
};

}  // namespace

std::shared_ptr<statement_pipeline::NamespaceWorkspace> namespace_workspace(
    std::shared_ptr<const WorkspaceHandle> handle) {
  return std::make_shared<HandleNamespaces>(std::move(handle));
}

}  // namespace zinq::workspaces
