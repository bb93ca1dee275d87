#pragma once
// Who counts as the node's operator for the services that administer the node (admin, logs,
// everyone's tasks): a caller whose connection's verified peer key is the node's own, or whose
// live session belongs to an Active Owner of the host workspace. Sessions are not bound to
// QUIC keys, so a service without a token in its requests knows only the peer key.

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zinq/core/node_id.hpp"
#include "zinq/network/session_store.hpp"

namespace zinq::network {

inline constexpr std::string_view kOperatorRequiredCode = "UNAUTHORIZED";
inline constexpr std::string_view kOperatorRequiredMessage =
    "node administration requires the node's operator identity";

// The Active Owners of the node's host workspace (the host asks its membership graph).
class HostWorkspaceOwners {
 public:
  virtual ~HostWorkspaceOwners() = default;
  [[nodiscard]] virtual asio::awaitable<bool> is_workspace_owner(std::string did) = 0;
};

struct OperatorPolicy {
  core::NodeId node;                            // the node's own key
  std::optional<SessionStore> sessions;         // none: no session is live
  std::shared_ptr<HostWorkspaceOwners> owners;  // none: no session makes an operator
};

// The caller as the node's administration services see it: the operator, or the DID of a live
// session (none for an absent, unknown or expired token).
struct NodeCaller {
  bool is_operator = false;
  std::optional<std::string> did;
};

[[nodiscard]] asio::awaitable<NodeCaller> resolve_node_caller(OperatorPolicy policy,
                                                              core::NodeId peer,
                                                              std::optional<std::string> token);

}  // namespace zinq::network
