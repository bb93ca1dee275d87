// The host group's bodies that act on this machine: the identities persisted here (keys), a
// node rebuilt from its identity (recover), the offline compaction run by the node program, and
// the node's service actions.

#include <filesystem>
#include <system_error>

#include "zinq/cli/detail_lines.hpp"
#include "zinq/cli/host_command.hpp"
#include "install/node_env_files.hpp"
#include "zinq/daemon/binary_install.hpp"
#include "zinq/fs/dirs.hpp"
#include "zinq/fs/identity_manifest.hpp"
#include "zinq/node_identity/credential_store.hpp"
#include "zinq/node_identity/node_secret.hpp"
#include "zinq/node_identity/rename.hpp"
#include "zinq/node_init/init_local_node.hpp"
#include "zinq/node_init/program_run.hpp"
#include "zinq/node_mgmt/selection.hpp"

namespace zinq::cli {
namespace {

using Outcome = std::expected<std::string, std::string>;

// Serves the host group's local commands: listing identities, rebuilding a node, compacting its
// store and changing its service. Each command resolves the host node directory first and stops if
// that fails. Keys reads the manifests, recover checks a manifest entry against the secret in the
// environment before it runs init, compact runs the zinq-host program, and the service actions
// build a ServiceRequest for install_daemon_service. The environment is the context's when it has
// one, else that of the process.
const node_identity::Env& env_of(const HostCallContext& ctx) {
  return ctx.env != nullptr ? *ctx.env : node_identity::ProcessEnv::instance();
}

// The same node whichever spelling the entry uses.
bool same_node(std::string_view entry_node_id, const core::NodeId& node) {
  // An entry that does not parse equals no node, so a damaged id is refused and not matched.
  auto id = node_mgmt::parse_manifest_node_id(entry_node_id);
  return id && *id == node;
}

// Empty text writes nothing, so a silent child adds no blank line. Other text gets one newline
// after it and is flushed at once.
void pass_on(std::FILE* to, const std::string& text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), to);
  std::fputc('\n', to);
  std::fflush(to);
}

}  // namespace

Outcome run_host_keys(const HostCallContext& ctx) {
  const auto& env = env_of(ctx);
  // The directory itself is not used here; the check only ends the command before any manifest is
  // read.
  if (auto hosts = node_init::host_node_dir(env); !hosts) return std::unexpected(hosts.error());
  auto dirs = fs::locate_config_dir_in(env.dir_environment());
  if (!dirs) return std::unexpected("failed to resolve config directories: " + dirs.error());
  std::string text;
  for (const auto& dir : *dirs) {
    auto manifest = fs::blocking::read_identity_manifest(dir);
    // A directory whose manifest cannot be read is passed over like one that has none, so one bad
    // file does not hide the identities in the others.
    if (!manifest || !*manifest) continue;
    const fs::IdentityManifest& m = **manifest;
    text += format_detail_line("Config", dir.string()) + "\n";
    if (m.gateway) {
      text += format_detail_line("  Gateway", m.gateway->name) + "\n";
      text += format_detail_line("    Node ID", m.gateway->node_id) + "\n";
    }
    for (const auto& host : m.host) {
      // The default is written as the node's id by init, as its name by older writers.
      const bool is_default = m.meta.default_host && (*m.meta.default_host == host.name ||
                                                      *m.meta.default_host == host.node_id);
      text += format_detail_line(is_default ? "  Node (default)" : "  Node", host.name) + "\n";
      text += format_detail_line("    Node ID", host.node_id) + "\n";
    }
  }
  // A manifest without entries still adds its Config line, so empty text means that no directory
  // gave a readable manifest. It also means the pop_back below has a final newline to drop.
  if (text.empty()) return std::string("No identity manifest found. Run `zinq install` first.");
  text.pop_back();
  return text;
}

// Chooses a manifest entry, proves that the secret belongs to it and only then calls
// init_local_node, so a wrong name or a wrong key ends the command before init runs.
asio::awaitable<Outcome> run_host_recover(HostCommand::Recover command,
    const HostCallContext& ctx) {
  // Unlike env_of this keeps the environment mutable, as it is handed on to the credential store
  // and to init. The cast gives both arms of the choice one type.
  node_identity::Env& env =
      ctx.env != nullptr ? *ctx.env : static_cast<node_identity::Env&>(
          node_identity::ProcessEnv::instance());
  auto hosts = node_init::host_node_dir(env);
  if (!hosts) co_return std::unexpected(hosts.error());
  auto config_dir = fs::locate_identity_manifest_in(env.dir_environment());
  if (!config_dir) co_return std::unexpected("failed to resolve config directory: "
      + config_dir.error());
  auto manifest = fs::blocking::read_identity_manifest(*config_dir);
  if (!manifest) co_return std::unexpected(manifest.error().to_string());
  // The outer result fails when the manifest cannot be read, the inner one is empty when there is
  // none. The two are reported apart here, while run_host_keys skips both.
  if (!*manifest) co_return std::unexpected(std::string(
      "No identity manifest found. Nothing to recover from."));
  const fs::IdentityManifest& m = **manifest;

  const fs::HostEntry* entry = nullptr;
  // The name is looked at before the id, and a name that matches nothing is an error: it never
  // falls back to the default node.
  if (command.name) {
    for (const auto& host : m.host) {
      if (host.name == *command.name) {
        entry = &host;
        break;
      }
    }
    if (entry == nullptr) {
      co_return std::unexpected("no node named \"" + *command.name + "\" in the identity manifest");
    }
  } else if (command.node_id) {
    for (const auto& host : m.host) {
      // An exact text match, so the id has to be given as the manifest spells it.
      if (host.node_id == *command.node_id) {
        entry = &host;
        break;
      }
    }
    if (entry == nullptr) {
      co_return std::unexpected("no node with ID \"" + *command.node_id
          + "\" in the identity manifest");
    }
  } else {
    // A default that matches no entry ends in the same error as having no default, so recovery
    // never picks a node by guessing.
    if (m.meta.default_host) {
      for (const auto& host : m.host) {
        if (host.name == *m.meta.default_host || host.node_id == *m.meta.default_host) {
          entry = &host;
          break;
        }
      }
    }
    if (entry == nullptr) {
      co_return std::unexpected(std::string(
          "no default node in the identity manifest; use --name or --node-id to specify which "
          "node to recover"));
    }
  }
  const fs::HostEntry chosen = *entry;

  auto secret = node_identity::node_secret_from_env(env);
  if (!secret) co_return std::unexpected("invalid " + secret.error().env_var + ": "
      + secret.error().reason);
  // An unset secret is an empty inner value, not an error of the call above, which stands for a
  // value that was refused.
  if (!*secret) {
    co_return std::unexpected(
        "ZINQ_NODE_SECRET is not set \xE2\x80\x94 load the identity env file for " +
                              chosen.name + " before recovering");
  }
  // The id is derived from the secret, and it must be the id of the chosen entry; otherwise init
  // would go on with the identity of another node than the one selected.
  const core::NodeId derived = node_identity::node_identity_from_secret(**secret);
  if (!same_node(chosen.node_id, derived)) {
    co_return std::unexpected("ZINQ_NODE_SECRET derives " + derived.did()
        + ", but manifest entry has " +
                              chosen.node_id + " \xE2\x80\x94 wrong key?");
  }
  // The count sets where the search for a free env file name starts: with two node directories it
  // begins at .env.node3, unless a numbered file already holds this node's id.
  auto nodes = node_mgmt::list_local_node_dirs(*hosts);
  if (!nodes) co_return std::unexpected(nodes.error());

  // The node's own entry on its port does not stop the run: init_local_node knows the node
  // from ZINQ_NODE_SECRET and passes over the entry of that node id in its port check.
  node_init::InitLocalNodeRequest request;
  request.host_dir = *hosts;
  request.config_dir = *config_dir;
  // The file the node's identity is in already, else a number after the nodes' own that no
  // other node's file has: init loads the file before anything else.
  request.env_file_name = node_env_file_name(hosts->parent_path(), derived, nodes->size() + 1, {});
  request.quic_port = chosen.quic_port;
  node_identity::FileCredentialStore store(env);
  node_init::InitLocalNodeContext init_ctx{env, store};
  auto initialising = node_init::init_local_node(std::move(request), std::move(init_ctx));
  auto done = co_await std::move(initialising);
  if (!done) co_return std::unexpected(done.error());
  co_return "Recovered node \"" + chosen.name + "\" (" + chosen.node_id + ").\n" + done->summary;
}

Outcome run_host_compact(const HostCallContext& ctx) {
  const auto& env = env_of(ctx);
  auto hosts = node_init::host_node_dir(env);
  if (!hosts) return std::unexpected(hosts.error());
  auto node = node_mgmt::resolve_local_node(env, *hosts, ctx.target);
  if (!node) return std::unexpected(node.error());
  auto binaries = daemon::current_binary_dir(std::nullopt);
  if (!binaries) return std::unexpected(binaries.error());
  const std::string program = (*binaries / "zinq-host").string();
  // The node program selects by name; a node the manifest does not name goes by its key id.
  std::string name = node_mgmt::key_id(*node);
  if (auto manifest = node_identity::find_identity_manifest(env)) {
    if (auto named = node_mgmt::manifest_node_name(*manifest, *node)) name = named->str();
  }
  const std::vector<std::string> args{"--node", name, "compact"};
  daemon::ProcessRunner& runner = ctx.runner != nullptr ? *ctx.runner
      : daemon::default_process_runner();
  auto ran = runner.run(program, args);
  if (!ran) return std::unexpected("failed to spawn " + program + ": " + ran.error());
  // The child's output is passed on before its exit status is judged, so its own messages are seen
  // even when the compaction fails.
  pass_on(ctx.out, ran->stdout_text);
  pass_on(ctx.err, ran->stderr_text);
  if (!ran->success()) {
    return std::unexpected("zinq-host compact exited with status " + std::to_string(
        ran->exit_code));
  }
  // Empty on success, because the program's own output has been written to ctx.out already.
  return std::string();
}

Outcome run_host_service_action(const HostCommand& command, const HostCallContext& ctx) {
  if (auto hosts = node_init::host_node_dir(env_of(ctx)); !hosts) {
    return std::unexpected(hosts.error());
  }
  using H = HostCommand;
  ServiceRequest request;
  request.role = daemon::ServiceRole::Node;
  // The target is handed on as given; no manifest lookup is done here, unlike in
  // run_gateway_service_action.
  request.node_target = ctx.target;
  if (const auto* uninstall = std::get_if<H::Uninstall>(&command.value)) {
    request.action = ServiceUninstall{};
    request.user_mode = uninstall->user;
  } else if (const auto* start = std::get_if<H::Start>(&command.value)) {
    request.action = ServiceStart{};
    request.user_mode = start->user;
  } else if (const auto* stop = std::get_if<H::Stop>(&command.value)) {
    request.action = ServiceStop{};
    request.user_mode = stop->user;
  } else {
    return std::unexpected(std::string("not a service action of the host"));
  }
  return install_daemon_service(request, ctx.places);
}

}  // namespace zinq::cli
