// Renaming a node and finding the identity manifest. A node's name lives in its entry of
// "identities.toml", in ZINQ_NODE_NAME and in its identity env file; rename_node changes all
// three. Only an invalid name fails the rename: a manifest that cannot be updated is a warning
// (target "zinq_node_identity") and the rest still happens. The file work blocks; an
// asynchronous caller runs it on the pool for blocking work.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <zinq/core/node_id.hpp>
#include <zinq/fs/identity_manifest.hpp>
#include <zinq/node_identity/env.hpp>
#include <zinq/node_identity/identity_error.hpp>
#include <zinq/node_identity/node_secret.hpp>

namespace zinq::node_identity {

// Slugifies and checks the name (Manifest "invalid node name: {}" otherwise, nothing changed),
// writes it into the manifest entry whose node_id is this node's did:key text (the entries of
// `role` first, then hosts, the gateway and the custodian in that order; the first match only),
// sets ZINQ_NODE_NAME in `env` and updates the env file of `role`. Returns
// "Node {did} renamed to \"{name}\"".
[[nodiscard]] std::expected<std::string, IdentityError> rename_node(const core::NodeId& identity,
                                                                    std::string_view new_name,
                                                                    NodeKind role, Env& env);

// The first candidate configuration directory whose "identities.toml" reads and parses; files
// that are missing, unreadable or invalid are passed over silently.
[[nodiscard]] std::optional<fs::IdentityManifest> find_identity_manifest(const Env& env);

}  // namespace zinq::node_identity
