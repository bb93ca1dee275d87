/*
 * Builds the QUIC transport and the factory that shares it, turns a factory's workspace view into
 * a BlockStore handle, and sends workspace drops straight to the transport.
 */
#include "zinq/custodian_client/zivurerav_factory.hpp"

namespace zinq::custodian_client {

// No dial happens here: the connection opens on the first request, so an unreachable custodian
// shows up as that request's error. Timeouts stay at the option defaults.
std::shared_ptr<QuicCustodyTransport> custody_transport_new(endpoint::Endpoint endpoint,
                                                            endpoint::EndpointAddr zivurerav) {
  return std::make_shared<QuicCustodyTransport>(std::move(endpoint), std::move(zivurerav));
}

ZivureravFactory zivurerav_factory_new(std::shared_ptr<CustodyTransport> transport,
                                       std::string node_did) {
  return ZivureravFactory{std::move(transport), std::move(node_did)};
}

// The body starts only when awaited, so the factory must live until then. Over QUIC a drop is not
// sent again if its connection ends midway; the caller gets the error.
asio::awaitable<TransportResult<std::uint64_t>> zivurerav_drop_workspace(
    const ZivureravFactory& factory, core::WorkspaceId workspace_id) {
  // The transport is held here: the factory may go while the drop waits for its answer.
  std::shared_ptr<CustodyTransport> transport = factory.transport;
  // Named before the await because g++ 12 can destroy such temporaries twice.
  auto dropping = transport->drop_workspace(std::move(workspace_id));
  co_return co_await std::move(dropping);
}

blockstore::BlockStore workspace_crypto_for(const ZivureravFactory& factory,
                                            const security::Secret32& wmk,
                                            core::WorkspaceId workspace_id) {
  return blockstore::BlockStore(factory.workspace_crypto_for(wmk, std::move(workspace_id)));
}

// The span does not own the older keys, so they must stay alive during this call.
blockstore::BlockStore workspace_crypto_for(const ZivureravFactory& factory,
                                            const security::Secret32& wmk,
                                            std::span<const security::Secret32> older,
                                            core::WorkspaceId workspace_id) {
  return blockstore::BlockStore(factory.workspace_crypto_for(wmk, older, std::move(workspace_id)));
}

}  // namespace zinq::custodian_client
