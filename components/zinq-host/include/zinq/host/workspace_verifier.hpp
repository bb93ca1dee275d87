// Whether this node knows a workspace, for the workspace catalog's verification sweep: the
// workspace is in the node state's workspace list, or else a handle for it is open in the
// workspace registry. Only in-memory state is read: nothing is opened, no graph is read, and
// the answer never fails. The two read locks are taken one after the other, never together.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include <zinq/core/workspace_id.hpp>
#include <zinq/host/node_state.hpp>
#include <zinq/workspace_catalog/verifier.hpp>

namespace zinq::host {

class WorkspaceVerifier final : public workspace_catalog::WorkspaceVerifier {
 public:
  explicit WorkspaceVerifier(SharedNodeState state) : state_(std::move(state)) {}

  [[nodiscard]] asio::awaitable<bool> is_workspace_known(core::WorkspaceId id) const;
  [[nodiscard]] asio::awaitable<bool> verify(core::WorkspaceId id) override {
    return is_workspace_known(std::move(id));
  }

 private:
  SharedNodeState state_;
};

}  // namespace zinq::host
