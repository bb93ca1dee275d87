#include "zinq/cli/service_action.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <zinq/core/node_id.hpp>
#include <zinq/daemon/binary_install.hpp>
#include <zinq/fs/file_ops.hpp>
#include <zinq/fs/fs_error.hpp>
#include <zinq/node_identity/rename.hpp>
#include <zinq/node_mgmt/selection.hpp>

#include "zinq/cli/table.hpp"

#include "install/node_env_files.hpp"

namespace zinq::cli {
namespace {

using daemon::ServiceMode;
using daemon::ServiceRole;

std::string key_body(std::string_view did) {
  if (did.starts_with(core::kDidKeyPrefix)) did.remove_prefix(core::kDidKeyPrefix.size());
  return std::string(did);
}

// A file descriptor closed when it goes out of scope.
struct OpenFile {
  explicit OpenFile(int opened) : fd(opened) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
  [[nodiscard]] int get() const { return fd; }
  int fd;
};

// The identity env files a service may be given: its own identity, never the user's other
// env files (".env.local" holds wallet secrets).
bool is_identity_env_file_name(std::string_view name) {
  return name == ".env.gateway" || name == ".env.zivurerav" ||
         is_numbered_node_env_file_name(name);
}

// The base of the services' data, honouring the mode when it falls back to a default.
std::expected<std::filesystem::path, std::string> base_dir(
    const node_identity::Env& env, bool user_mode, const std::filesystem::path& system_base) {
  return daemon::service_base_dir_in(env.dir_environment(), user_mode, system_base);
}

std::expected<std::filesystem::path, std::string> role_dir(
    const node_identity::Env& env, std::string_view variable, std::string_view sub_dir,
    bool user_mode, const std::filesystem::path& system_base) {
  if (auto value = env.get(variable)) {
    std::filesystem::path dir(*value);
    if (dir.is_absolute()) return dir;
    auto cwd = env.current_dir();
    if (!cwd) return std::unexpected(cwd.error());
    return *cwd / dir;
  }
  auto base = base_dir(env, user_mode, system_base);
  if (!base) return std::unexpected(base.error());
  return *base / sub_dir;
}

std::string display_name(ServiceRole role, const std::string& node_key,
                         std::optional<std::uint16_t> port) {
  switch (role) {
    case ServiceRole::Node:
      return "ZINQ Node (" + node_key + ")";
    case ServiceRole::Gateway:
      return "ZINQ Gateway (port " + (port ? std::to_string(*port) : std::string("?")) + ")";
    case ServiceRole::Zivurerav:
      return "ZINQ Zivurerav (" + node_key + ")";
  }
  return {};
}

std::string append_version_lines(std::string text, const std::optional<std::string>& version) {
  if (!version) return text;
  text += "\n" + daemon::format_detail_line("Version", *version);
  text += "\n" + daemon::format_detail_line("Build", kBuildNumber);
  return text;
}

std::optional<std::uint16_t> manifest_quic_port(const fs::IdentityManifest& manifest,
                                                const core::NodeId& id) {
  for (const fs::HostEntry& host : manifest.host) {
    auto parsed = node_mgmt::parse_manifest_node_id(host.node_id);
    if (parsed && *parsed == id) return host.quic_port;
  }
  if (manifest.zivurerav) {
    auto parsed = node_mgmt::parse_manifest_node_id(manifest.zivurerav->node_id);
    if (parsed && *parsed == id) return manifest.zivurerav->quic_port;
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::string, std::string> install_daemon_service(const ServiceRequest& request,
                                                               const ServicePlaces& places) {
  node_identity::Env& env = places.env ? *places.env : node_identity::ProcessEnv::instance();
  daemon::ProcessRunner& runner = places.runner ? *places.runner : daemon::default_process_runner();
  const bool root = places.is_root.value_or(::geteuid() == 0);
  const ServiceMode mode = request.user_mode || !root ? ServiceMode::User : ServiceMode::System;
  const bool user_mode = mode == ServiceMode::User;
  const ServiceRole role = request.role;
  const bool installing = std::holds_alternative<ServiceInstall>(request.action);

  // Preparation: the identity and the data directory of the service.
  auto base = base_dir(env, user_mode, places.system_base);
  if (!base) return std::unexpected(base.error());
  const std::filesystem::path host_dir = *base / "host";
  std::string node_key;
  std::filesystem::path data_dir;
  std::optional<std::uint16_t> port;
  if (role == ServiceRole::Node) {
    auto node = node_mgmt::resolve_local_node(env, host_dir, request.node_target);
    if (!node) return std::unexpected(node.error());
    node_key = key_body(node->did());
    data_dir = host_dir / node_key;
  } else {
    if (!request.gateway_node_id) {
      return std::unexpected(std::string("gateway_node_id is required for ") +
                             (role == ServiceRole::Gateway ? "gateway" : "custodian") +
                             " service actions");
    }
    node_key = key_body(*request.gateway_node_id);
    auto dir =
        role == ServiceRole::Gateway
            ? role_dir(env, "ZINQ_GATEWAY_DATA_DIR", "gateway", user_mode, places.system_base)
            : role_dir(env, "ZINQ_ZIVURERAV_DATA_DIR", "zivurerav", user_mode, places.system_base);
    if (!dir) return std::unexpected(dir.error());
    data_dir = *dir;
    if (role == ServiceRole::Gateway) port = request.gateway_port.value_or(kDefaultGatewayPort);
  }

  const std::string name = daemon::service_name(role, node_key);
  std::filesystem::path unit_dir;
  if (places.unit_dir) {
    unit_dir = *places.unit_dir;
  } else {
    auto dir = daemon::default_unit_dir(mode);
    if (!dir) return std::unexpected(dir.error());
    unit_dir = *dir;
  }
  daemon::ServiceController control(runner, mode, unit_dir);
  // A service installed before keeps what it has: its files belong to the service account (a
  // copy made now would be root's and unreadable to it), its program may be running and a
  // gateway holds its port.
  bool already_installed = false;
  if (installing) {
    auto exists = control.service_exists(name);
    if (!exists) return std::unexpected(exists.error());
    already_installed = *exists;
    // Only the service's own identity file may go to its data directory, installed or not.
    if (request.env_source_dir && request.env_file_name &&
        !is_identity_env_file_name(*request.env_file_name)) {
      return std::unexpected("not an identity env file: " + *request.env_file_name);
    }
  }

  std::vector<std::string> copied_env;
  if (installing && !already_installed) {
    if (role == ServiceRole::Gateway) {
      (void)daemon::wait_for_port_free(*port, 50);
      if (auto free = daemon::check_port_free(*port); !free) return std::unexpected(free.error());
    }
    if (auto made = fs::blocking::fs_create_dir_all(data_dir, user_mode ? 0700 : 0750); !made) {
      return std::unexpected("failed to create " + fs::display_path(data_dir) + ": " +
                             made.error().detail);
    }
    if (request.env_source_dir && request.env_file_name) {
      const std::string& file_name = *request.env_file_name;
      const std::filesystem::path source = *request.env_source_dir / file_name;
      const std::filesystem::path destination = data_dir / file_name;
      struct stat st {};
      if (source.lexically_normal() == destination.lexically_normal()) {
        // The init wrote it where the service reads it (the custodian's and the gateway's own
        // directories): it is not written again, only kept private to its owner. The mode is
        // set on the file opened, never through a link (in system mode the directory belongs
        // to the service account); nothing was copied, so the summary lists none.
        const OpenFile file(
            ::open(destination.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (file.get() < 0 && errno != ENOENT) {
          return std::unexpected("failed to open " + fs::display_path(destination) + ": " +
                                 fs::os_error_text(errno));
        }
        if (file.get() >= 0) {
          if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return std::unexpected("not a regular file: " + fs::display_path(destination));
          }
          if (::fchmod(file.get(), 0600) != 0) {
            return std::unexpected("failed to set the mode of " +
                                   fs::display_path(destination) + ": " +
                                   fs::os_error_text(errno));
          }
        }
      } else if (::stat(source.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        // A secret: the copy is private to its owner before and after it lands.
        auto bytes = fs::blocking::fs_read(source);
        if (!bytes) {
          return std::unexpected("failed to copy " + fs::display_path(source) + " to " +
                                 fs::display_path(destination) + ": " + bytes.error().detail);
        }
        if (auto written =
                fs::blocking::fs_write_atomic(destination, *bytes, fs::FileSecrecy::Secret);
            !written) {
          return std::unexpected("failed to copy " + fs::display_path(source) + " to " +
                                 fs::display_path(destination) + ": " + written.error().detail);
        }
        copied_env.push_back(file_name);
      }
    }
  }

  // The service phase.
  std::filesystem::path install_dir;
  if (places.install_dir) {
    install_dir = *places.install_dir;
  } else {
    auto dir = daemon::default_install_dir(mode);
    if (!dir) return std::unexpected(dir.error());
    install_dir = *dir;
  }
  const daemon::BinaryKind kind = daemon::binary_kind_of(role);
  // Only a new install copies the program; the other actions use the one installed (copying
  // over it would replace what a running service executes).
  std::expected<std::filesystem::path, std::string> executable =
      daemon::program_files_dir(install_dir, daemon::binary_program_name(kind));
  if (installing && !already_installed) {
    auto source_dir = daemon::current_binary_dir(places.binaries_dir);
    if (!source_dir) return std::unexpected(source_dir.error());
    executable = daemon::install_binaries(runner, *source_dir, kind, mode, install_dir);
    if (!executable) return std::unexpected(executable.error());
  }

  daemon::ServiceDefinition definition;
  definition.name = name;
  definition.display_name = display_name(role, node_key, port);
  definition.executable = *executable;
  definition.node_key = node_key;
  definition.data_dir = data_dir;
  if (const auto* install = std::get_if<ServiceInstall>(&request.action)) {
    definition.extra_args = install->extra_args;
  }
  definition.gateway_port = port;
  definition.role = role;
  // The service runs without this shell's environment: it is told where its data and
  // identities lie, as this install resolved them.
  definition.environment.emplace_back("ZINQ_DATA_DIR", base->string());
  if (auto config = env.get("ZINQ_CONFIG_DIR"))
    definition.environment.emplace_back("ZINQ_CONFIG_DIR", *config);
  if (role == ServiceRole::Gateway)
    definition.environment.emplace_back("ZINQ_GATEWAY_DATA_DIR", data_dir.string());
  if (role == ServiceRole::Node && !already_installed) {
    // A node needs its custodian: it starts after the custodian's unit when one is installed.
    for (const std::string& custodian : control.installed_services(ServiceRole::Zivurerav)) {
      definition.after_units.push_back(custodian);
    }
  }

  if (const auto* install = std::get_if<ServiceInstall>(&request.action)) {
    if (!already_installed) {
      // Found absent above: it is not asked about again.
      auto created = control.create_absent_service(definition, install->start);
      if (!created) return std::unexpected(created.error());
    }

    Table table = new_table();
    auto row = [&](std::string label, std::string value) {
      table.add_row({Cell(std::move(label)), Cell(std::move(value))});
    };
    const std::string did = std::string(core::kDidKeyPrefix) + node_key;
    auto parsed = core::did_to_node_id(did);
    std::optional<fs::IdentityManifest> manifest = node_identity::find_identity_manifest(env);
    if (parsed) {
      if (manifest) {
        if (auto node_name = node_mgmt::manifest_node_name(*manifest, *parsed)) {
          row("Node Name", node_name->str());
        }
      }
      row("Node ID", parsed->did());
    }
    if (role == ServiceRole::Gateway) {
      row("Port", already_installed ? "unchanged (already installed)" : std::to_string(*port));
    } else if (manifest && parsed) {
      if (auto quic = manifest_quic_port(*manifest, *parsed))
        row("QUIC Port", std::to_string(*quic));
    }
    row("Service", name);
    row("Binary", fs::display_path(*executable));
    row("Data Dir", fs::display_path(data_dir));
    row("Started", already_installed ? "no (already installed)" : install->start ? "yes" : "no");
    if (request.version) row("Version", *request.version + "." + std::string(kBuildNumber));
    if (!copied_env.empty()) {
      std::string names;
      for (const std::string& file : copied_env) names += (names.empty() ? "" : ", ") + file;
      row("Env", names + " (copied to data dir)");
    }
    return "Installed systemd " + std::string(daemon::role_text(role)) + " service (" +
           std::string(daemon::mode_text(mode)) + " mode):\n" + table.render();
  }

  std::expected<std::string, std::string> answer;
  if (std::holds_alternative<ServiceUninstall>(request.action)) {
    answer = control.uninstall_service(definition);
  } else if (std::holds_alternative<ServiceStart>(request.action)) {
    answer = control.start_service(definition);
  } else if (std::holds_alternative<ServiceStop>(request.action)) {
    answer = control.stop_service(definition);
  } else {
    answer = control.service_status(definition);
  }
  if (!answer) return std::unexpected(answer.error());
  // The program goes with the last service of its kind: the other nodes run the same one.
  if (std::holds_alternative<ServiceUninstall>(request.action) &&
      control.installed_services(role).empty()) {
    const std::filesystem::path installed =
        daemon::program_files_dir(install_dir, daemon::binary_program_name(kind));
    if (auto removed = fs::blocking::fs_remove_file(installed); !removed) {
      return std::unexpected("failed to remove " + fs::display_path(installed) + ": " +
                             removed.error().detail);
    }
  }
  return append_version_lines(std::move(*answer), request.version);
}

}  // namespace zinq::cli
