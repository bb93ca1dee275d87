/*
 * Runs the node's command line: version, init, destroy and compact give a text to print or an
 * error, and a serve runs until its main loop ends. run_subcommand picks the branch, and the
 * commands on an existing node go through local_node, which turns the --node choice into an id and
 * a directory. Serve and destroy meet at the PID file in that directory: its lock, held through
 * the run or the removal, keeps them from working on one node at once. Failures travel back as
 * strings in std::unexpected, so a caller sees one error type.
 */
#include <zinq/host/subcommands.hpp>

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iostream>
#include <system_error>

#include <zinq/fs/dirs.hpp>
#include <zinq/fs/file_ops.hpp>
#include <zinq/fs/identity_manifest.hpp>
#include <zinq/host/entry.hpp>
#include <zinq/host/pid_lock.hpp>
#include <zinq/host/serve.hpp>
#include <zinq/node_identity/credential_store.hpp>
#include <zinq/node_identity/node_secret.hpp>
#include <zinq/node_identity/rename.hpp>
#include <zinq/node_init/init_local_node.hpp>
#include <zinq/node_init/program_run.hpp>
#include <zinq/node_mgmt/selection.hpp>
#include <zinq/telemetry/log.hpp>

namespace zinq::host {
namespace {

constexpr const char* kTarget = "zinq_host";
using Failure = std::unexpected<std::string>;
using Outcome = std::expected<std::string, std::string>;

// Cuts ASCII white space from both ends and keeps what lies inside: " 42\n" becomes "42". Text of
// nothing but white space gives an empty string, which the callers treat as no match or no pid.
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return std::string(text.substr(first, last - first + 1));
}

// Digits only after one optional "+", and it fits 32 bits.
std::optional<std::uint32_t> parse_pid(std::string_view text) {
  // One sign is dropped here, so "+17" reads as 17, while "++17" still fails in the digit loop.
  // The empty check comes after this step because a lone "+" leaves nothing to parse.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // With digits alone left, overflow is what can still fail: 4294967295 is accepted, and
  // 4294967296 gives out_of_range and so no pid.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// The chosen node with its paths. node_dir is derived from host_dir and the node's DID, so the
// three fields belong together and must not be changed one by one.
struct LocalNode {
  std::filesystem::path host_dir;
  core::NodeId node;
  std::filesystem::path node_dir;
};

std::expected<LocalNode, std::string> local_node(const Cli& cli, node_identity::Env& env) {
  auto host_dir = node_init::host_node_dir(env);
  if (!host_dir) return Failure(host_dir.error());
  auto reference = node_ref_from_globals(cli);
  if (!reference) return Failure("invalid --node: " + reference.error().to_string());
  auto node = node_mgmt::resolve_local_node(env, *host_dir, *reference);
  if (!node) return Failure(node.error());
  // Must come before the return, which moves the id out of node; the DID is read from it here.
  auto node_dir = node_init::node_dir_for_id(*host_dir, node->did());
  return LocalNode{*host_dir, *std::move(node), std::move(node_dir)};
}

// After a destroy: where the node's identity still lives, so the user can remove it too.
void report_remaining_identity(const node_identity::Env& env, const LocalNode& local) {
  std::vector<std::string> places;
  // Without a config directory the manifest and the credential store are skipped, but the env
  // files below are still searched.
  if (auto config_dir = fs::config_dir_from_env_in(env.dir_environment())) {
    const auto manifest_path = fs::identity_manifest_path(*config_dir);
    // Two tests in one: the read succeeded, and it found a manifest. Neither failure is reported,
    // since the node's data is already gone and this is only advice.
    if (auto manifest = fs::blocking::read_identity_manifest(*config_dir); manifest && *manifest) {
      for (const auto& host : (*manifest)->host) {
        if (node_init::names_node(host.node_id, local.node)) {
          places.push_back("its entry in " + manifest_path.string());
          // One mention of the manifest is enough, however many entries match.
          break;
        }
      }
    }
    const auto credential = node_identity::FileCredentialStore::entry_path(
        *config_dir, node_identity::kCredentialService, local.node.did());
    std::error_code ec;
    // The error_code form keeps an unreadable path from throwing; it then counts as absent.
    if (std::filesystem::exists(credential, ec)) {
      places.push_back("its secret in the credential store, " + credential.string());
    }
  }
  // Identity env files name the node in clear; the secret beside it stays sealed.
  std::error_code ec;
  const auto data_dir = local.host_dir.parent_path();
  // If the directory cannot be opened, ec makes this an end iterator and the loop body does not
  // run.
  for (const auto& entry : std::filesystem::directory_iterator(data_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(".env")) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      // The whole trimmed line must match, so indentation or a CR at the end does no harm, but a
      // longer id that begins with this DID is not taken for it.
      if (trim(line) == "ZINQ_NODE_ID=" + local.node.did()) {
        places.push_back("its identity env file " + entry.path().string());
        break;
      }
    }
  }
  if (places.empty()) return;
  std::string text = "The identity of node " + local.node.did() + " remains:";
  for (const auto& place : places) text += "\n  " + place;
  std::fprintf(stderr, "%s\n", text.c_str());
}

// Refuses in order: no directory, a pid on file, a held lock, no confirmation. Removal starts
// after the last of these, and an earlier refusal leaves the node's data as it was.
Outcome run_destroy(const Cli& cli, const DestroyCommand& destroy, node_identity::Env& env) {
  auto local = local_node(cli, env);
  if (!local) return Failure(local.error());
  const auto& dir = local->node_dir;
  std::error_code ec;
  // symlink_status looks at the path itself, so a link whose target is gone still counts as
  // existing.
  if (!std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) {
    return Failure("Data directory does not exist: " + dir.string());
  }
  const auto pid_file = dir / std::string(kPidFileName);
  std::optional<std::string> content;
  // Content stays unset when the file is absent or unreadable. An empty file sets it to "", which
  // parses as no pid and so goes on to the lock.
  if (auto read = fs::blocking::fs_read_to_string(pid_file); read && *read) content = trim(**read);
  if (content) {
    // A number in the file is enough to refuse, before the lock is tried, and it gives the user
    // the pid to stop.
    if (auto pid = parse_pid(*content)) {
      const std::string n = std::to_string(*pid);
      return Failure("A zinq server (PID " + n + ") is still running on " + dir.string() +
                     ". Stop it first with Ctrl-C or `kill " + n + "`.");
    }
  }
  // A serving node holds the lock; this one is held until the directory is gone, so no node
  // starts serving from it meanwhile.
  auto lock = PidFileLock::acquire_existing(pid_file);
  // Catches the server that the pid test cannot: serve may hold its PID file empty when the disk
  // had no room for the number.
  if (!lock) {
    return Failure("A zinq server is still running on " + dir.string() + " (" + lock.error() +
                   "). Stop it first with Ctrl-C.");
  }
  // Reached with content only if it was no pid and nobody held the lock. The text is logged before
  // the file goes, as it is lost afterwards.
  if (content) {
    ZINQ_WARN(kTarget, "removing PID file with invalid content", field("path", pid_file.string()),
              field("content", *content));
    (void)fs::blocking::fs_remove_file(pid_file);
  }
  if (!destroy.yes) {
    // Without a terminal nobody can answer the prompt, so a script has to pass --yes.
    if (::isatty(STDIN_FILENO) == 0) {
      return Failure(
          "Refusing to destroy without confirmation. Pass --yes to skip the interactive prompt.");
    }
    std::fprintf(stderr,
                 "This will permanently destroy all data in:\n\n  %s\n\nType \"destroy\" to "
                 "confirm: ",
                 dir.c_str());
    std::fflush(stderr);
    std::string answer;
    // End of input is not a read error: the answer stays empty and the next check aborts. Only a
    // bad stream is reported as a failure to read.
    if (!std::getline(std::cin, answer) && std::cin.bad()) {
      return Failure("Failed to read confirmation: " + std::string(std::strerror(errno)));
    }
    if (trim(answer) != "destroy") return Failure("Aborted.");
  }
  if (auto removed = fs::blocking::fs_remove_dir_all(dir); !removed) {
    return Failure("Failed to remove " + dir.string() + ": " + removed.error().to_string());
  }
  // Runs after the removal, and can, because it uses the node id and host_dir held in memory and
  // reads nothing from the removed directory.
  report_remaining_identity(env, *local);
  return "\nDestroyed " + dir.string() + ".";
}

// Settles host directory, config directory, env file name and port, then hands them to
// init_local_node. Values given on the command line win over derived ones.
asio::awaitable<Outcome> run_init(const Cli& cli, const InitCommand& init,
                                  node_identity::Env& env) {
  auto host_dir = node_init::host_node_dir(env);
  if (!host_dir) co_return Failure(host_dir.error());
  std::filesystem::path config_dir;
  if (init.config_dir) {
    config_dir = *init.config_dir;
  } else {
    auto resolved = fs::config_dir_from_env_in(env.dir_environment());
    if (!resolved) co_return Failure("failed to resolve config directory: " + resolved.error());
    config_dir = *resolved;
  }
  if (auto made = fs::blocking::ensure_config_dir(config_dir); !made) {
    co_return Failure("failed to create config directory: " + made.error().to_string());
  }
  std::string env_file_name;
  if (init.env_file_name) {
    env_file_name = *init.env_file_name;
  } else {
    auto nodes = node_mgmt::list_local_node_dirs(*host_dir);
    if (!nodes) co_return Failure(nodes.error());
    // Numbered by the node directories present before this one is made: with two there, the name
    // is ".env.node3".
    env_file_name = ".env.node" + std::to_string(nodes->size() + 1);
  }
  node_identity::FileCredentialStore store(env);
  // Named before the co_await: GCC 12 mishandles temporaries inside one.
  node_init::InitLocalNodeRequest request{*host_dir, config_dir, env_file_name, init_port(cli)};
  node_init::InitLocalNodeContext context{.env = env, .store = store};
  auto result = co_await node_init::init_local_node(std::move(request), std::move(context));
  if (!result) co_return Failure(result.error());
  if (init.output == InitOutputFormat::Json) co_return node_init::init_output_to_json(result->output);
  co_return result->summary;
}

}  // namespace

// The first port given wins: init's own option, then the global one, then the value init->port
// holds by default. With no init option and a global port of 5000 the result is 5000. Other
// commands get the default host port.
std::uint16_t init_port(const Cli& cli) {
  const auto* init = std::get_if<InitCommand>(&cli.command);
  if (init == nullptr) return node_init::kDefaultHostQuicPort;
  if (init->port_option) return init->port;
  if (cli.quic_port_option && cli.quic_port) return *cli.quic_port;
  return init->port;
}

// Gathers what a serve needs and starts nothing. The port comes from the manifest and the secret
// from where the node's identity is kept, so a node lacking either is refused here, before the PID
// file is touched.
std::expected<ServeConfig, std::string> prepare_serve(const Cli& cli, node_identity::Env& env) {
  const auto* serve = std::get_if<ServeCommand>(&cli.command);
  if (serve == nullptr) return Failure("not a serve command");
  auto local = local_node(cli, env);
  if (!local) return Failure(local.error());
  // Stays empty both when there is no manifest and when no entry names this node; one error covers
  // the two. The first matching entry decides.
  std::optional<std::uint16_t> port;
  if (auto manifest = node_identity::find_identity_manifest(env)) {
    for (const auto& host : manifest->host) {
      if (node_init::names_node(host.node_id, local->node)) {
        port = host.quic_port;
        break;
      }
    }
  }
  if (!port) return Failure("no port entry in identities.toml for node " + local->node.did());
  node_identity::FileCredentialStore store(env);
  // Found again, never made afresh: a missing secret must not turn this into another node.
  auto secret = node_identity::resolve_node_secret(local->node, node_identity::NodeKind::Host, env,
                                                   store);
  // Taken: the secret stays in no environment, where children and /proc could read it.
  node_identity::clear_secret_variables(env);
  // Tested after the clearing above, so the variables are gone even when the secret could not be
  // resolved.
  if (!secret) return Failure(secret.error().to_string());
  return ServeConfig{
      .host_dir = local->host_dir,
      .bind_host = serve->host,
      .node = local->node,
      .secret = *secret,
      .quic_port = *port,
      .relay = !serve->no_relay,
      .include_link_local = serve->include_link_local,
      .include_docker = serve->include_docker,
      .advertise_cgnat = !serve->no_cgnat,
      .advertise_private = !serve->no_private,
      .advertise_public = !serve->no_public,
  };
}

// The coroutine keeps cli and env by reference, so both must outlive the awaited result. Commands
// not matched by the branches fall through to prepare_serve, which refuses what is not a serve.
asio::awaitable<std::expected<std::string, std::string>> run_subcommand(const Cli& cli,
                                                                        node_identity::Env& env,
                                                                        asio::any_io_executor pool,
                                                                        ServeLogs logs) {
  if (std::holds_alternative<VersionCommand>(cli.command)) co_return host_version_text();
  if (const auto* init = std::get_if<InitCommand>(&cli.command)) {
    co_return co_await run_init(cli, *init, env);
  }
  if (const auto* destroy = std::get_if<DestroyCommand>(&cli.command)) {
    co_return run_destroy(cli, *destroy, env);
  }
  if (std::holds_alternative<CompactCommand>(cli.command)) {
    auto local = local_node(cli, env);
    if (!local) co_return Failure(local.error());
    co_return std::string(
        "Block compaction is handled automatically by the Zivurerav — no action needed.");
  }
  auto config = prepare_serve(cli, env);
  if (!config) co_return Failure(config.error());
  // Worked out while config is still whole; it is moved into the main loop further down.
  const auto node_dir = node_init::node_dir_for_id(config->host_dir, config->node.did());
  const auto pid_file = node_dir / std::string(kPidFileName);
  auto lock = PidFileLock::acquire(pid_file);
  if (!lock) co_return Failure("cannot serve node " + config->node.did() + ": " + lock.error());
  if (!lock->wrote_pid()) {
    ZINQ_WARN(kTarget, "no room on the disk for the process id in the PID file; it is held empty",
              field("path", pid_file.string()));
  }
  // The lock is held for the whole run: a second serve of this node and `destroy` refuse.
  ServeHooks hooks{.pool = pool, .discovery = {}, .logs = std::move(logs)};
  std::optional<core::NodeId> expected_custodian;
  if (auto manifest = node_identity::find_identity_manifest(env); manifest && manifest->zivurerav) {
    // A custodian id that does not parse is dropped without an error, and the wait is then built
    // with no expected id.
    if (auto id = core::parse_node_id_text(manifest->zivurerav->node_id)) expected_custodian = *id;
  }
  hooks.discovery.wait = node_init::local_custodian_wait(expected_custodian);
  // The result is stored before returning, and the lock, a local of this coroutine, is released
  // after the loop has ended.
  auto served = co_await serve_main_loop(*std::move(config), std::move(hooks));
  co_return served;
}

}  // namespace zinq::host
