#pragma once
// Registering the wallet, blob, download and delegation services on a node's endpoint. The
// delegation service is always offered; the others only when the host supplies their
// executor, so that a node without one does not offer its ALPN at all. The network layer's
// start-up calls this once, beside register_workspace_services.

#include <memory>
#include <string>
#include <vector>

#include "zinq/endpoint/endpoint.hpp"
#include "zinq/network/service_executors.hpp"
#include "zinq/network/session_store.hpp"
#include "zinq/network/statement_context.hpp"
#include "zinq/network/wallet_handler.hpp"

namespace zinq::task {
class TaskRegistry;
}

namespace zinq::network {

struct NodeServiceExecutors {
  std::shared_ptr<WalletExecutor> wallet;      // "zinq/wallet/1" when present
  std::shared_ptr<BlobExecutor> blob;          // "zinq/blob/1" when present
  std::shared_ptr<DownloadExecutor> download;  // "zinq/download/1" when present
  WalletPeerPolicy wallet_policy;              // who may create or import wallets
};

// Registers "zinq/delegation/1" (keeping `default_context` alive), then a handler per
// executor present, sharing `sessions` and `task_registry` (which may be null); returns the
// ALPNs registered, in this order.
std::vector<std::string> register_node_services(endpoint::Endpoint& endpoint, const SessionStore& sessions,
                                                const NodeServiceExecutors& executors,
                                                std::shared_ptr<task::TaskRegistry> task_registry,
                                                QueryContext default_context);

}  // namespace zinq::network
