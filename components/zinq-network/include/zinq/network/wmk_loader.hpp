#pragma once
// UserWmkLoader: where the session handshake gets a verified caller's workspace master keys.
// One interface for every user of it: the node's wallet-keyring loader implements it, and so
// does `EmptyWmkLoader`, which a node without a data directory uses.
//
// Implementations are shared between connections: `load_user_wmks` may run on several
// threads at once. The keys are secrets: an implementation logs none of them.

#include <asio/awaitable.hpp>

#include <expected>
#include <string>

#include "zinq/core/system_error.hpp"
#include "zinq/network/session_store.hpp"

namespace zinq::network {

class UserWmkLoader {
 public:
  virtual ~UserWmkLoader() = default;
  // The master keys of the user whose did:key text is `did` (possibly none), or why they
  // could not be read. The computation returned owns copies of what it needs: it may outlive
  // the loader and the argument, and any number may run at once, each with a map of its own.
  [[nodiscard]] virtual asio::awaitable<std::expected<WorkspaceKeys, core::SystemError>>
  load_user_wmks(std::string did) = 0;
};

// The same interface under the name the node's wiring uses for its wallet-keyring loader.
using UserKeyringLoader = UserWmkLoader;

// Always an empty map. DEBUG "no data root configured — returning empty WMK map" (`did`) is
// logged within the call, before and whether or not the computation is awaited.
class EmptyWmkLoader final : public UserWmkLoader {
 public:
  [[nodiscard]] asio::awaitable<std::expected<WorkspaceKeys, core::SystemError>> load_user_wmks(
      std::string did) override;
};

}  // namespace zinq::network
