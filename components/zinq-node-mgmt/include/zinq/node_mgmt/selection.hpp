#pragma once
// Which local node a command means. One machine can hold several nodes: the host directory
// has one sub-directory per node, named by its key id ("z6Mk...") or by the 64 hexadecimal
// digits of its key, and `identities.toml` records names, ports and a default host. A node is
// chosen from an explicit reference (node id, name, name-shortid, prefix, local host:port),
// from `ZINQ_NODE`, from the manifest's default host, or from the directories themselves; an
// impossible or ambiguous choice fails with a message that lists the nodes.
//
// Short ids are the shortest prefixes (at least 4 characters) of the key body (the did:key
// text after "did:key:z6Mk") that tell the listed nodes apart.
//
// Manifest entries are matched to nodes by the node id they parse to, whichever spelling the
// entry uses (did:key text, key id or hexadecimal).
//
// These read the directory and the manifest with blocking calls: run them on the blocking
// pool from asynchronous code. Every failure is a message text.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zinq/core/name.hpp"
#include "zinq/core/node_id.hpp"
#include "zinq/core/node_ref.hpp"
#include "zinq/fs/identity_manifest.hpp"
#include "zinq/node_identity/env.hpp"

namespace zinq::node_mgmt {

// The QUIC port that marks the default node when several exist and no default is recorded.
inline constexpr std::uint16_t DEFAULT_NODE_PORT = 4244;

// The did:key text without "did:key:", and the text after "did:key:z6Mk".
[[nodiscard]] std::string key_id(const core::NodeId& id);
[[nodiscard]] std::string key_body(const core::NodeId& id);

// "did:key:" + text, parsed as a did:key.
[[nodiscard]] std::expected<core::NodeId, core::NameError> node_id_from_key_id(std::string_view text);

// A node id in any of the spellings the manifest and the node directories use: did:key text,
// 64 hexadecimal digits, or the did:key body.
[[nodiscard]] std::expected<core::NodeId, core::NameError> parse_manifest_node_id(
    std::string_view text);

// The node ids of the sub-directories named like node ids, sorted by key bytes. A missing
// directory holds no nodes; another listing failure is its message.
[[nodiscard]] std::expected<std::vector<core::NodeId>, std::string> list_local_node_dirs(
    const std::filesystem::path& host_dir);

// The manifest's host on that QUIC port: "no node found on port {} (no identities.toml)",
// "no node found on port {}", or the entry's node id (its parse error's text when it has none).
[[nodiscard]] std::expected<core::NodeId, std::string> node_for_port(const node_identity::Env& env,
                                                                     std::uint16_t port);

// The name the manifest gives the node (gateway, then custodian, then hosts in order), when it
// is a valid node name.
[[nodiscard]] std::optional<core::NodeName> manifest_node_name(const fs::IdentityManifest& manifest,
                                                               const core::NodeId& id);

[[nodiscard]] std::vector<std::string> unique_short_ids(const std::vector<core::NodeId>& nodes);
// The same over key bodies: a body shorter than 5 characters is its own short id; otherwise
// the shortest prefix of at least 4 characters that no other body starts with (the whole body
// when every length clashes).
[[nodiscard]] std::vector<std::string> unique_short_ids_of_bodies(
    const std::vector<std::string>& bodies);
// The node's short id within `nodes` when it is one of them, else the first 4 characters of
// its key body.
[[nodiscard]] std::string short_node_id(const core::NodeId& id,
                                        const std::vector<core::NodeId>& nodes);

// "Available nodes:" and a line per node: short id, manifest name, "port=" QUIC port,
// "(default)", key id (each after two spaces, the middle three only when known). "  (no nodes)"
// for none.
[[nodiscard]] std::string format_available_nodes(const std::vector<core::NodeId>& nodes,
                                                 const fs::IdentityManifest* manifest);
[[nodiscard]] std::string format_available_nodes(const node_identity::Env& env,
                                                 const std::vector<core::NodeId>& nodes);
// "Available nodes:" and a line per node: short id and key id.
[[nodiscard]] std::string format_available_nodes_short(const std::vector<core::NodeId>& nodes);

// A node id, an exact manifest name, a key prefix or a name prefix, in that order.
[[nodiscard]] std::expected<core::NodeId, std::string> resolve_node_selector(
    const node_identity::Env& env, const std::filesystem::path& host_dir, std::string_view text);

// The entry point: the reference when given, else ZINQ_NODE, the manifest's default host, or
// the directories (one node; several: the one on DEFAULT_NODE_PORT).
[[nodiscard]] std::expected<core::NodeId, std::string> resolve_local_node(
    const node_identity::Env& env, const std::filesystem::path& host_dir,
    const std::optional<core::NodeRef>& ref);

}  // namespace zinq::node_mgmt
