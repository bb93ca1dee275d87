#include "zinq/network/wmk_loader.hpp"

#include "zinq/telemetry/log.hpp"

namespace zinq::network {

asio::awaitable<std::expected<WorkspaceKeys, core::SystemError>> EmptyWmkLoader::load_user_wmks(
    std::string did) {
  ZINQ_DEBUG("zinq_network::wmk_loader", "no data root configured \u2014 returning empty WMK map",
             field("did", did));
  co_return WorkspaceKeys{};
}

}  // namespace zinq::network
