// NodeGate: which peers the custody service serves. A node is served when its id (the key its
// QUIC connection proved) is one of this machine's nodes, as listed in its identities.toml
// (hosts, gateway, custodian), or one of the policy's `allowed_nodes`. Any other peer gets
// "NODE_NOT_ALLOWED" for every request, so a stranger that reaches the port can neither read,
// fill nor drop anyone's workspace.
//
// The manifest is read when the gate is built and read again when an unknown node asks and the
// file has changed since the last read (its stamp: device, inode, size and modification time),
// so a node set up after the service started is served at once, without a restart; a flood of
// strangers costs a stat per request and no read while the file stays as it is. Without a stamp
// change the file is still read again at most once per `reread_interval` (a change that keeps
// inode, size and time within the clock's grain).
//
// allows() may block on the file system (run it on the blocking pool); safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zinq/core/node_id.hpp"
#include "zinq/node_identity/env.hpp"

namespace zinq::zivurerav_service {

class NodeGate {
 public:
  // The node id texts this machine lists now (did:key, "z6Mk..." body or 64 hex digits).
  using ReadKnownNodes = std::function<std::vector<std::string>()>;

  // A text that changes whenever the manifest changes; empty stamps mean "no stamp".
  using ManifestStamp = std::function<std::string()>;

  NodeGate(const std::vector<std::string>& allowed_nodes, ReadKnownNodes read_known_nodes,
           std::chrono::steady_clock::duration reread_interval = std::chrono::seconds(1),
           ManifestStamp manifest_stamp = nullptr);

  [[nodiscard]] bool allows(const core::NodeId& node);

 private:
  void reread_locked();

  std::mutex mu_;
  std::set<core::NodeId> allowed_;  // from the policy; fixed
  std::set<core::NodeId> known_;    // from the manifest at the last read
  ReadKnownNodes read_known_nodes_;
  std::chrono::steady_clock::duration reread_interval_;
  std::optional<std::chrono::steady_clock::time_point> last_read_;
  ManifestStamp manifest_stamp_;
  std::string stamp_at_last_read_;
};

// The stamp of every candidate identities.toml of `env` (device, inode, size, modification
// time, or "-" for a missing file): it changes when any of them is written, replaced, created
// or removed.
[[nodiscard]] std::string manifest_stamp(const node_identity::Env& env);

// The node ids of the first readable identities.toml among the candidate configuration
// directories of `env`: every host, the gateway and the custodian.
[[nodiscard]] std::vector<std::string> manifest_node_ids(const node_identity::Env& env);

// A node id text in any of its three forms, or none.
[[nodiscard]] std::optional<core::NodeId> node_id_from_any_text(std::string_view text);

}  // namespace zinq::zivurerav_service
