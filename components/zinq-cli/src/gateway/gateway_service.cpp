// The gateway's service actions: the one identity the manifest records for the gateway, handed
// to the service layer with the action.

#include "zinq/cli/gateway_command.hpp"
#include "zinq/cli/service_action.hpp"
#include "zinq/node_mgmt/selection.hpp"
#include "zinq/node_identity/rename.hpp"

namespace zinq::cli {

// Turns an uninstall, start or stop command of the gateway into a ServiceRequest and hands it to
// install_daemon_service. The command is checked before the manifest is read, so any other command
// fails without a lookup. The gateway's id comes from the manifest, and a missing manifest, a
// missing gateway entry and an id that does not parse all give the same not-found error.
std::expected<std::string, std::string> run_gateway_service_action(
    const GatewayCommand& command, const ServicePlaces& places) {
  using G = GatewayCommand;
  ServiceRequest request;
  request.role = daemon::ServiceRole::Gateway;
  if (const auto* uninstall = std::get_if<G::Uninstall>(&command.value)) {
    request.action = ServiceUninstall{};
    request.user_mode = uninstall->user;
  } else if (const auto* start = std::get_if<G::Start>(&command.value)) {
    request.action = ServiceStart{};
    request.user_mode = start->user;
  } else if (const auto* stop = std::get_if<G::Stop>(&command.value)) {
    request.action = ServiceStop{};
    request.user_mode = stop->user;
  } else {
    return std::unexpected("not a service action of the gateway");
  }
  const node_identity::Env& env =
      places.env != nullptr ? *places.env : node_identity::ProcessEnv::instance();
  const auto manifest = node_identity::find_identity_manifest(env);
  if (!manifest || !manifest->gateway) {
    return std::unexpected(std::string(kGatewayIdentityNotFound));
  }
  const auto node_id = node_mgmt::parse_manifest_node_id(manifest->gateway->node_id);
  if (!node_id) return std::unexpected(std::string(kGatewayIdentityNotFound));
  // The request carries the did() of the parsed id, so the spelling used in the manifest does not
  // reach the service layer.
  request.gateway_node_id = node_id->did();
  return install_daemon_service(request, places);
}

}  // namespace zinq::cli
