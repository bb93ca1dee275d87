#pragma once
// What the admin service renames besides the identity files, and how it reaches them: the host
// workspace's metadata, the node catalog's update channel and the identity-file renamer.

#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <string>
#include <variant>

#include "zinq/core/node_id.hpp"
#include "zinq/runtime/channel.hpp"

namespace zinq::node_identity {
class Env;
}

namespace zinq::network {

// A message on the node catalog's update channel.
struct NodeCatalogUpdate {
  // The node's own name changed.
  struct NodeName {
    std::string name;
  };
  std::variant<NodeName> value;
};
using NodeCatalogUpdates = runtime::Sender<NodeCatalogUpdate>;

// Renames the host workspace's metadata to the node's new name (the host's workspace executor).
class HostWorkspaceRenamer {
 public:
  virtual ~HostWorkspaceRenamer() = default;
  [[nodiscard]] virtual asio::awaitable<std::expected<void, std::string>> rename_host_workspace(
      std::string new_name) = 0;
};

// Rewrites the node's identity files (its env file and its identities.toml entry) with a new
// name; the identity error's text on failure.
using IdentityFileRenamer = std::function<asio::awaitable<std::expected<void, std::string>>(
    core::NodeId identity, std::string new_name)>;

// The renamer of a host node's identity files through `env` (which must outlive it); the file
// work runs on the pool for blocking work.
[[nodiscard]] IdentityFileRenamer host_identity_file_renamer(node_identity::Env& env);

}  // namespace zinq::network
