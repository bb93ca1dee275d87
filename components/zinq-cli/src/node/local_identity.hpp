#pragma once
// The identity of a node of this machine, for the services that serve only a machine's own
// nodes (the custodian) or only a node's operator (administration, logs): the node's entry in
// identities.toml and its secret, read as the node program reads it (ZINQ_NODE_SECRET, then the
// credential store). The secret stays in a Secret32 and is never shown.

#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "zinq/client_quic/client.hpp"
#include "zinq/client_quic/error.hpp"
#include "zinq/core/node_id.hpp"
#include "zinq/endpoint/endpoint_addr.hpp"
#include "zinq/node_identity/env.hpp"
#include "zinq/security/secret.hpp"

namespace zinq::cli {

struct LocalNodeIdentity {
  core::NodeId node_id;
  security::Secret32 secret;
};

// The node `wanted` when the manifest lists it (a host or the gateway), else, without `wanted`
// or when `fall_back_to_default` is set, the manifest's default host (or its only host). The
// error says what is missing: no manifest, no such node, no secret for it.
[[nodiscard]] std::expected<LocalNodeIdentity, std::string> local_node_identity(
    const std::optional<core::NodeId>& wanted, bool fall_back_to_default,
    node_identity::Env& env);

// A client of `target` on a fresh endpoint that carries the node's key (the client owns it).
[[nodiscard]] asio::awaitable<std::expected<client_quic::QuicClient, client_quic::QuicClientError>>
client_as_local_node(const LocalNodeIdentity& identity, endpoint::EndpointAddr target);

// The client re-made on the local node's key when the target is a node of this machine; the
// client unchanged otherwise (a remote node then answers with its own refusal).
[[nodiscard]] asio::awaitable<std::expected<client_quic::QuicClient, client_quic::QuicClientError>>
as_operator_when_local(client_quic::QuicClient client, node_identity::Env& env);

}  // namespace zinq::cli
