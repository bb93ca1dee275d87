#pragma once
// The public key with which the client dials a node: the node id's 32 key bytes.

#include "zinq/core/node_id.hpp"

namespace zinq::node_mgmt {

[[nodiscard]] inline core::Ed25519PublicKey node_id_public_key(const core::NodeId& id) {
  return id.bytes();
}

}  // namespace zinq::node_mgmt
