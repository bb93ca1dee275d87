// Whether an identity (a did:key text) may be treated as a member of a workspace: it holds an
// Active membership in the workspace's own records, whatever its role, or else the host
// workspace's record of the workspace names it as an owner. Texts are compared byte for byte.
// Anything that goes wrong answers no; the check never fails.
//
// The workspace is reached only through the node state's registry (get-or-open, which loads
// through the bouncer), so a workspace opened for a check is admitted and evicted like any
// other. A workspace that cannot be opened answers no without consulting the host's records.
// No cache: every call runs one or two system queries, each under a read lock only.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include <zinq/core/workspace_id.hpp>
#include <zinq/host/node_state.hpp>

namespace zinq::host {

class MembershipChecker {
 public:
  explicit MembershipChecker(SharedNodeState state) : state_(std::move(state)) {}

  [[nodiscard]] asio::awaitable<bool> is_workspace_member(core::WorkspaceId workspace,
                                                          std::string identity) const;

 private:
  SharedNodeState state_;
};

}  // namespace zinq::host
