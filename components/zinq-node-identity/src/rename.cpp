/*
 * Renames a node in three places: its entry in the identity manifest, the node name variable in
 * the environment, and the role's env file. The new name is checked first, and only a name that
 * fails this check makes the rename fail. A manifest that can't be read, lacks the node or can't
 * be written leads to a warning, and the other two places are still updated. The manifest lookup
 * is a separate read-only query.
 */
#include <zinq/node_identity/rename.hpp>

#include <zinq/core/name.hpp>
#include <zinq/node_identity/identity_env.hpp>
#include <zinq/telemetry/log.hpp>

namespace zinq::node_identity {
namespace {

constexpr const char* kTarget = "zinq_node_identity";

// The name field of this node's entry, or null.
std::string* find_entry_name(fs::IdentityManifest& manifest, const std::string& did,
                             NodeKind role) {
  auto host = [&]() -> std::string* {
    for (auto& entry : manifest.host) {
      if (entry.node_id == did) return &entry.name;
    }
    return nullptr;
  };
  auto gateway = [&]() -> std::string* {
    return manifest.gateway && manifest.gateway->node_id == did ? &manifest.gateway->name
                                                                : nullptr;
  };
  auto zivurerav = [&]() -> std::string* {
    return manifest.zivurerav && manifest.zivurerav->node_id == did ? &manifest.zivurerav->name
                                                                    : nullptr;
  };
  std::string* found = nullptr;
  // The role is a hint for which entry to try first, not a filter. With role Gateway and an id
  // held only by the zivurerav entry, gateway, host and gateway again give null, then zivurerav
  // matches.
  if (role == NodeKind::Gateway) found = gateway();
  if (role == NodeKind::Zivurerav) found = zivurerav();
  if (found == nullptr) found = host();
  if (found == nullptr) found = gateway();
  if (found == nullptr) found = zivurerav();
  return found;
}

std::expected<void, std::string> update_manifest(const Env& env, const std::string& did,
                                                 const std::string& name, NodeKind role) {
  auto dir = fs::locate_identity_manifest_in(env.dir_environment());
  if (!dir) return std::unexpected("cannot resolve config directory: " + dir.error());
  auto read = fs::blocking::read_identity_manifest(*dir);
  if (!read) return std::unexpected("failed to read identity manifest: " + read.error().to_string());
  if (!*read) return std::unexpected("identity manifest not found");
  // A private copy is edited, since the pointer found below points into it; host must not grow or
  // shrink before the name is assigned.
  fs::IdentityManifest manifest = **read;
  std::string* entry_name = find_entry_name(manifest, did, role);
  if (entry_name == nullptr) return std::unexpected("node " + did + " not found in identity manifest");
  *entry_name = name;
  // Written to a fresh temporary file beside it and renamed over it.
  if (auto written = fs::blocking::write_identity_manifest(*dir, manifest); !written) {
    return std::unexpected("failed to write identity manifest: " + written.error().to_string());
  }
  return {};
}

}  // namespace

std::expected<std::string, IdentityError> rename_node(const core::NodeId& identity,
                                                      std::string_view new_name, NodeKind role,
                                                      Env& env) {
  auto name = core::node_name_from_text(new_name);
  if (!name) {
    return std::unexpected(IdentityError::Manifest{"invalid node name: " + name.error().to_string()});
  }
  // The manifest, the variable and the env file all get this one string, so they can't differ in
  // spelling.
  const std::string normalised(name->as_str());
  const std::string& did = identity.did();
  if (auto updated = update_manifest(env, did, normalised, role); !updated) {
    ZINQ_WARN(kTarget, "manifest update skipped: " + updated.error());
  }
  env.set(kNodeNameVariable, normalised);
  update_env_file_node_name(env, normalised, role);
  return "Node " + did + " renamed to \"" + normalised + "\"";
}

std::optional<fs::IdentityManifest> find_identity_manifest(const Env& env) {
  auto candidates = fs::locate_config_dir_in(env.dir_environment());
  if (!candidates) return std::nullopt;
  // The first directory with a readable manifest wins; a read error counts like an absent file and
  // the search goes on.
  for (const auto& dir : *candidates) {
    auto read = fs::blocking::read_identity_manifest(dir);
    if (read && *read) return **read;
  }
  return std::nullopt;
}

}  // namespace zinq::node_identity
