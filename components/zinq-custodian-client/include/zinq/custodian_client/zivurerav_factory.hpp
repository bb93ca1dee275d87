#pragma once
// The node's custody wiring: one QUIC custody transport to its custodian, dialled with the
// node's own endpoint on first use, and the factory that makes every workspace's block store
// over that one transport, so a node holds at most one custody connection. Blocks a factory's
// stores put are recorded under the factory's DID (the node's did:key text).

#include <memory>
#include <span>
#include <string>

#include "zinq/blockstore/block_store.hpp"
#include "zinq/core/workspace_id.hpp"
#include "zinq/custodian_client/block_client.hpp"
#include "zinq/custodian_client/quic_transport.hpp"
#include "zinq/endpoint/endpoint.hpp"
#include "zinq/endpoint/endpoint_addr.hpp"
#include "zinq/security/secret.hpp"

namespace zinq::custodian_client {

// Keeps the endpoint handle and the custodian's address; no traffic until the first request.
[[nodiscard]] std::shared_ptr<QuicCustodyTransport> custody_transport_new(
    endpoint::Endpoint endpoint, endpoint::EndpointAddr zivurerav);

[[nodiscard]] ZivureravFactory zivurerav_factory_new(std::shared_ptr<CustodyTransport> transport,
                                                     std::string node_did);

// Asks the custodian to drop every block of a deleted workspace over the factory's transport;
// how many blocks it dropped.
[[nodiscard]] asio::awaitable<TransportResult<std::uint64_t>> zivurerav_drop_workspace(
    const ZivureravFactory& factory, core::WorkspaceId workspace_id);

// The block store of one workspace: its blocks encrypted under the data key derived from
// `wmk`, sent over the factory's transport.
[[nodiscard]] blockstore::BlockStore workspace_crypto_for(const ZivureravFactory& factory,
                                                          const security::Secret32& wmk,
                                                          core::WorkspaceId workspace_id);
// The same for a rotated workspace: `older` are its earlier keys (they open, never seal).
[[nodiscard]] blockstore::BlockStore workspace_crypto_for(const ZivureravFactory& factory,
                                                          const security::Secret32& wmk,
                                                          std::span<const security::Secret32> older,
                                                          core::WorkspaceId workspace_id);

}  // namespace zinq::custodian_client
