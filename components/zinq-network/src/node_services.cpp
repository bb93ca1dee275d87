/*
 * Installs protocol handlers on one endpoint, each under its ALPN constant, and returns the ALPNs
 * registered, in order.
 */
#include "zinq/network/node_services.hpp"

#include "zinq/network/blob_handler.hpp"
#include "zinq/network/delegation_handler.hpp"
#include "zinq/network/download_handler.hpp"

namespace zinq::network {

std::vector<std::string> register_node_services(endpoint::Endpoint& endpoint, const SessionStore& sessions,
                                                const NodeServiceExecutors& executors,
                                                std::shared_ptr<task::TaskRegistry> task_registry,
                                                QueryContext default_context) {
  std::vector<std::string> registered;
  registered.emplace_back(DELEGATION_ALPN);
  // Delegation depends on no executor, so the result holds at least this one ALPN.
  endpoint.register_handler(registered.back(), std::make_shared<DelegationHandler>(std::move(default_context)));
  // An executor that is not set keeps its service off the endpoint and out of the result: with
  // only `blob` set, the list is delegation, then blob.
  if (executors.wallet) {
    registered.emplace_back(WALLET_ALPN);
    // The registry is copied, not moved, because the blob handler below is given the same one.
    endpoint.register_handler(registered.back(), std::make_shared<WalletHandler>(
                                                     sessions, executors.wallet, task_registry,
                                                     executors.wallet_policy));
  }
  if (executors.blob) {
    registered.emplace_back(BLOB_ALPN);
    endpoint.register_handler(registered.back(),
                              std::make_shared<BlobHandler>(sessions, executors.blob, task_registry));
  }
  if (executors.download) {
    registered.emplace_back(DOWNLOAD_ALPN);
    endpoint.register_handler(registered.back(), std::make_shared<DownloadHandler>(sessions, executors.download));
  }
  return registered;
}

}  // namespace zinq::network
