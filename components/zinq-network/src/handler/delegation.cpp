#include "zinq/network/delegation_handler.hpp"

#include "zinq/network/handler_common.hpp"
#include "zinq/telemetry/log.hpp"

namespace zinq::network {

asio::awaitable<void> DelegationHandler::accept(endpoint::Connection connection) {
  const std::string remote = core::node_id_to_hex(connection.remote_node_id());
  ZINQ_INFO(DELEGATION_HANDLER_TARGET, "accepted connection", telemetry::field("remote", remote),
            telemetry::field("protocol", DELEGATION_ALPN));
  // Dropping the handle would leave the connection open until its idle timeout.
  connection.close(0, "");
  co_return;
}

std::string DelegationHandler::debug_text() const { return handler_debug_text("DelegationHandler"); }

}  // namespace zinq::network
