/*
 * Decides which nodes may use the custody service. Nodes named in the policy are parsed once at
 * construction; this machine's own nodes come from a callback and are reread when a miss coincides
 * with a changed stamp or an old read. manifest_node_ids and manifest_stamp are the callbacks
 * serve.cpp plugs in for the list and the stamp.
 */
#include "zinq/zivurerav_service/node_gate.hpp"

#include <sys/stat.h>

#include "zinq/fs/dirs.hpp"
#include "zinq/node_identity/rename.hpp"

namespace zinq::zivurerav_service {

std::optional<core::NodeId> node_id_from_any_text(std::string_view text) {
  if (auto id = core::parse_node_id_text(text)) return *id;
  return core::try_parse_node_id(text);
}

NodeGate::NodeGate(const std::vector<std::string>& allowed_nodes, ReadKnownNodes read_known_nodes,
                   std::chrono::steady_clock::duration reread_interval, ManifestStamp manifest_stamp)
    : read_known_nodes_(std::move(read_known_nodes)),
      reread_interval_(reread_interval),
      manifest_stamp_(std::move(manifest_stamp)) {
  // Text that neither parser accepts is skipped, so one bad entry doesn't void the rest.
  for (const std::string& text : allowed_nodes) {
    if (auto id = node_id_from_any_text(text)) allowed_.insert(*id);
  }
  std::lock_guard lock(mu_);
  reread_locked();
}

// The caller must hold mu_, which guards known_, the stamp and the read time.
void NodeGate::reread_locked() {
  last_read_ = std::chrono::steady_clock::now();
  // Taken before the read: a change while reading shows as a new stamp at the next ask.
  if (manifest_stamp_) stamp_at_last_read_ = manifest_stamp_();
  known_.clear();
  if (!read_known_nodes_) return;
  for (const std::string& text : read_known_nodes_()) {
    if (auto id = node_id_from_any_text(text)) known_.insert(*id);
  }
}

bool NodeGate::allows(const core::NodeId& node) {
  if (allowed_.contains(node)) return true;
  std::lock_guard lock(mu_);
  if (known_.contains(node)) return true;
  // With a one-second interval, a miss 0.4 s after the last read is refused unless the stamp
  // moved; at 1.2 s it rereads anyway.
  const bool changed = manifest_stamp_ && manifest_stamp_() != stamp_at_last_read_;
  if (!changed && last_read_ && std::chrono::steady_clock::now() - *last_read_ < reread_interval_) {
    return false;
  }
  reread_locked();
  return known_.contains(node);
}

std::vector<std::string> manifest_node_ids(const node_identity::Env& env) {
  std::vector<std::string> ids;
  auto manifest = node_identity::find_identity_manifest(env);
  if (!manifest) return ids;
  for (const auto& host : manifest->host) ids.push_back(host.node_id);
  if (manifest->gateway) ids.push_back(manifest->gateway->node_id);
  if (manifest->zivurerav) ids.push_back(manifest->zivurerav->node_id);
  return ids;
}

std::string manifest_stamp(const node_identity::Env& env) {
  std::string stamp;
  auto candidates = fs::locate_config_dir_in(env.dir_environment());
  if (!candidates) return "?";
  for (const auto& dir : *candidates) {
    struct stat st {};
    const std::string path = (dir / "identities.toml").string();
    // A failed stat still adds a mark, so a file appearing later changes the stamp: "-;" becomes
    // "dev:inode:size:seconds.nanoseconds;".
    if (::stat(path.c_str(), &st) != 0) {
      stamp += "-;";
      continue;
    }
    stamp += std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
             std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
             std::to_string(st.st_mtim.tv_nsec) + ";";
  }
  return stamp;
}

}  // namespace zinq::zivurerav_service
