/*
 * Finds the env file that belongs to a node role, loads it into the environment, checks whether it
 * already records a given identity and changes the node name in it. The path comes from the role's
 * own directory variable or else from the shared data directory. Loading and renaming are best
 * effort: they return nothing, so the caller goes on after a missing file or a failed step, and
 * load and write errors go to the debug log.
 */
#include <zinq/node_identity/identity_env.hpp>

#include <sys/stat.h>

#include <zinq/fs/file_ops.hpp>
#include <zinq/node_identity/identity_setup.hpp>
#include <zinq/telemetry/log.hpp>

namespace zinq::node_identity {
namespace {

constexpr const char* kTarget = "zinq_node_identity";

std::expected<std::filesystem::path, std::string> role_data_dir(const Env& env,
                                                                std::string_view variable,
                                                                std::string_view sub_dir) {
  // A set variable names the role's directory itself, so sub_dir is added only to the shared data
  // directory. A relative value is resolved against the current directory: "gw" under /srv becomes
  // /srv/gw.
  if (auto value = env.get(variable)) {
    std::filesystem::path dir(*value);
    if (dir.is_absolute()) return dir;
    auto cwd = env.current_dir();
    if (!cwd) return std::unexpected(cwd.error());
    return *cwd / dir;
  }
  auto data_dir = fs::resolve_data_dir_in(env.dir_environment());
  if (!data_dir) return std::unexpected(data_dir.error());
  return *data_dir / sub_dir;
}

// Success of stat shows that the file exists and its path can be searched, not that its contents
// may be read.
bool metadata_readable(const std::filesystem::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0;
}

}  // namespace

std::expected<std::filesystem::path, std::string> gateway_data_dir(const Env& env) {
  return role_data_dir(env, "ZINQ_GATEWAY_DATA_DIR", "gateway");
}

std::expected<std::filesystem::path, std::string> zivurerav_data_dir(const Env& env) {
  return role_data_dir(env, "ZINQ_ZIVURERAV_DATA_DIR", "zivurerav");
}

std::expected<std::filesystem::path, std::string> identity_env_file_for(const Env& env,
                                                                        NodeKind role) {
  switch (role) {
    case NodeKind::Gateway: {
      auto dir = gateway_data_dir(env);
      if (!dir) return std::unexpected(dir.error());
      return *dir / kGatewayEnvFileName;
    }
    case NodeKind::Zivurerav: {
      auto dir = zivurerav_data_dir(env);
      if (!dir) return std::unexpected(dir.error());
      return *dir / kZivureravEnvFileName;
    }
    // A host's file lies directly in the shared data directory, with no variable or subdirectory
    // of its own.
    case NodeKind::Host:
      break;
  }
  auto dir = fs::resolve_data_dir_in(env.dir_environment());
  if (!dir) return std::unexpected(dir.error());
  return *dir / kHostEnvFileName;
}

void load_identity_env_file(Env& env, const std::filesystem::path& directory,
                            std::string_view file_name) {
  const std::filesystem::path file = directory / file_name;
  if (!metadata_readable(file)) return;
  auto loader = EnvFileLoader::open(env, EnvFileLoader::Mode::Read);
  if (!loader) return;
  const std::string path = fs::display_path(file);
  auto vars = loader->load(file);
  if (!vars) {
    ZINQ_DEBUG(kTarget, "failed to load identity env file", field("path", path),
               field("error", vars.error()));
    return;
  }
  // Bound by reference so that the wipe clears the loaded strings themselves, once env.set has
  // been given the value. Each value is wiped, whichever variable it belongs to.
  for (auto& [name, value] : *vars) {
    env.set(name, value);
    security::secure_wipe_range(value);
  }
  ZINQ_DEBUG(kTarget, "loaded identity env file", field("path", path));
}

// True only if each of the three variables occurs exactly once and matches. A duplicate key makes
// its count 2 and so gives false even when both values agree; write_env_file then writes the file
// anew.
bool env_file_holds_identity(const EnvFileLoader& loader, const EnvFileDocument& document,
                             std::string_view did, std::string_view name,
                             const security::Secret32& secret) {
  int ids = 0;
  int names = 0;
  int secrets = 0;
  bool same = true;
  for (auto& [key, value] : document.entries()) {
    if (key == kNodeIdVariable) {
      ++ids;
      same = same && value == did;
    } else if (key == kNodeNameVariable) {
      ++names;
      same = same && value == name;
    } else if (key == kNodeSecretVariable) {
      ++secrets;
      // A secret in clear does not open (not an encrypted value), so the next start seals it.
      if (!same) continue;
      auto opened = loader.decrypt_value(value);
      if (!opened) {
        same = false;
        continue;
      }
      // The opened text is wiped once parsed. Plain assignment to same loses no earlier mismatch,
      // because this point is reached only while same is true.
      auto parsed = parse_credential_value(*opened);
      security::secure_wipe_range(*opened);
      same = parsed && *parsed == secret;
    }
  }
  return same && ids == 1 && names == 1 && secrets == 1;
}

void update_env_file_node_name(Env& env, std::string_view name, NodeKind role) {
  // The file first, so that a role without an env file gets no age key made for it.
  auto file = identity_env_file_for(env, role);
  if (!file || !metadata_readable(*file)) return;
  auto loader = EnvFileLoader::open(env, EnvFileLoader::Mode::Write);
  if (!loader) return;
  const std::string path = fs::display_path(*file);
  if (auto done = set_env_file_var(*loader, kNodeNameVariable, name, *file); !done) {
    ZINQ_DEBUG(kTarget, "failed to update ZINQ_NODE_NAME in env file", field("path", path),
               field("error", done.error()));
    return;
  }
  ZINQ_INFO(kTarget, "updated ZINQ_NODE_NAME in env file", field("path", path));
}

}  // namespace zinq::node_identity
