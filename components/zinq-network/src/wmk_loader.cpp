#include "zinq/network/wmk_loader.hpp"

#include "zinq/telemetry/log.hpp"

namespace zinq::network {

namespace {

asio::awaitable<std::expected<WorkspaceKeys, core::SystemError>> no_keys() { co_return WorkspaceKeys{}; }

}  // namespace

// Not a coroutine itself: the event belongs to the call, so it is logged even when the
// computation is dropped without being awaited.
asio::awaitable<std::expected<WorkspaceKeys, core::SystemError>> EmptyWmkLoader::load_user_wmks(
    std::string did) {
  ZINQ_DEBUG("zinq_network::wmk_loader", "no data root configured \u2014 returning empty WMK map",
             field("did", did));
  return no_keys();
}

}  // namespace zinq::network
