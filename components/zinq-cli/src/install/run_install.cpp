/*
 * Sets up the programs and their systemd services in one run. run_install settles the mode and
 * directories, copies the programs, then for the custodian, the nodes and the gateway in that
 * order runs the installed program's init as a child process, reads the identity from its JSON
 * output and passes it to install_daemon_service. The order matters: an init runs from the install
 * directory, so the copy comes first, and a started custodian is waited for before a node's init.
 * The first hard error ends the run and leaves the services already installed in place; the age
 * key, the legacy migration and the socket wait can fail without ending it.
 */
#include "zinq/cli/install_command.hpp"

#include <unistd.h>

#include <array>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include <zinq/core/node_id.hpp>
#include <zinq/security/secret.hpp>
#include <zinq/telemetry/log.hpp>
#include "zinq/cli/age_key.hpp"
#include "zinq/cli/legacy_node_dirs.hpp"
#include "install/node_env_files.hpp"
#include <zinq/daemon/service_control.hpp>
#include <zinq/core/node_ref.hpp>
#include <zinq/daemon/binary_install.hpp>
#include <zinq/discovery_socket/discovery_socket.hpp>
#include <zinq/fs/dirs.hpp>
#include <zinq/fs/file_ops.hpp>
#include <zinq/fs/fs_error.hpp>
#include <zinq/node_mgmt/selection.hpp>
#include <zinq/node_identity/rename.hpp>

namespace zinq::cli {
namespace {

using daemon::BinaryKind;
using daemon::ServiceMode;
using daemon::ServiceRole;

constexpr std::string_view kVersion = "0.12.3";
// Fixed: target_port does not move the custodian. Default node ports count up from the next
// number, so three nodes take 4244, 4245 and 4246 and none meets 4243.
constexpr std::uint16_t kCustodianQuicPort = 4243;
constexpr std::uint16_t kFirstNodePort = 4244;

// What stays the same for each init of one install. The runner is held by reference and must
// outlive this struct.
struct InitRun {
  daemon::ProcessRunner& runner;
  std::filesystem::path install_dir;
  std::filesystem::path base_dir;  // the services' data base, handed to every init
  std::vector<std::string> unset_variables;  // beside the node identity variables
};

// The installing user's age key as the system key file, for the services' account. Nothing
// here ends the install; the key never reaches a message.
void provision_age_key(const node_identity::Env& env) {
  auto key = discover_age_key(env);
  // Having no key is an ordinary case, so it passes without a log line.
  if (!key) return;
  const std::filesystem::path file = env.system_config_dir() / "age.key";
  auto provisioned = provision_system_age_key(file, *key, std::string(daemon::kServiceUser));
  // Wiped before the result is looked at, so the key leaves memory whether or not the write
  // succeeded.
  security::secure_wipe_range(*key);
  if (!provisioned) {
    ZINQ_WARN("zinq_cli", "failed to write system age key", telemetry::field("error", provisioned.error()));
  } else if (*provisioned == AgeKeyProvision::Written) {
    ZINQ_INFO("zinq_cli", "provisioned system age key", telemetry::field("path", file.string()));
  }
}

// Runs the installed copy of a program's init and returns the identity it printed. The programs
// must already be in install_dir. A failure to spawn, a failing exit and unreadable output each
// give their own message, and the second carries the child's stderr.
std::expected<InitOutput, std::string> run_program_init(const InitRun& run,
                                                        std::string_view program,
                                                        const std::filesystem::path& working_dir,
                                                        const std::vector<std::string>& args) {
  // The child starts in this directory, so it has to exist first. The callers later name the same
  // directory as the place to find the env file the init was told to write.
  if (auto made = fs::blocking::fs_create_dir_all(working_dir, 0700); !made) {
    return std::unexpected("failed to create working dir " + fs::display_path(working_dir) + ": " +
                           made.error().detail);
  }
  daemon::RunOptions options;
  options.working_dir = working_dir;
  // An init may ask its operator something; it reads what the client itself was given.
  options.inherit_stdin = true;
  // The child would otherwise inherit these from the caller's shell, and an identity set there
  // could stand in for the one this init is to set up.
  for (std::string_view name : kNodeIdentityVariables) options.unset_env.emplace_back(name);
  // In system mode these are the env file path variables that run_install has already dropped from
  // its own env; the child must not see them either.
  for (const std::string& name : run.unset_variables) options.unset_env.push_back(name);
  // Each init puts its node where its service will look for it.
  options.set_env.emplace_back("ZINQ_DATA_DIR", run.base_dir.string());
  const std::filesystem::path file = daemon::program_files_dir(run.install_dir, program);
  auto output = run.runner.run_with(file.string(), args, options);
  if (!output) {
    return std::unexpected("failed to spawn " + std::string(program) + " init: " + output.error());
  }
  if (!output->success()) {
    return std::unexpected(std::string(program) + " init failed:\n" + output->stderr_text);
  }
  auto parsed = parse_init_output(output->stdout_text);
  if (!parsed) {
    return std::unexpected("failed to parse " + std::string(program) +
                           " init output: " + parsed.error() + "\nraw: " + output->stdout_text);
  }
  return parsed;
}

}  // namespace

// Accepts one JSON object with the string members node_id, key_id and name; other members are
// ignored. Malformed or empty text, a repeated outer member, a missing one or one that is not a
// string gives an error text and no partial result.
std::expected<InitOutput, std::string> parse_init_output(std::string_view text) {
  // Duplicate members are caught by the parser's callback before the object is built.
  std::vector<std::set<std::string>> seen;
  std::string duplicate;
  auto check = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& value) {
    if (event == nlohmann::json::parse_event_t::object_start) seen.emplace_back();
    if (event == nlohmann::json::parse_event_t::object_end && !seen.empty()) seen.pop_back();
    // The parser reports the outermost object's keys at depth 1, so {"name":"a","name":"b"} is
    // refused while a repeat inside a nested object passes. Without this check the library would
    // quietly keep one of the two values.
    if (event == nlohmann::json::parse_event_t::key && !seen.empty() && depth == 1) {
      if (!seen.back().insert(value.get<std::string>()).second && duplicate.empty()) {
        duplicate = value.get<std::string>();
      }
    }
    // Returning false would make the parser drop the value from the document; the callback only
    // observes.
    return true;
  };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text, check);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!duplicate.empty()) return std::unexpected("duplicate field `" + duplicate + "`");
  // Text such as [] or 3 is valid JSON and gets this far. Without this test the lookup below would
  // call it a missing field.
  if (!doc.is_object()) return std::unexpected(std::string("expected an object"));
  InitOutput out;
  // The pairs point into `out`, and their order decides which problem is reported first when
  // several members are wrong.
  for (auto [field, target] : {std::pair{"node_id", &out.node_id}, std::pair{"key_id", &out.key_id},
                               std::pair{"name", &out.name}}) {
    auto it = doc.find(field);
    if (it == doc.end()) return std::unexpected(std::string("missing field `") + field + "`");
    if (!it->is_string())
      return std::unexpected(std::string("field `") + field + "` is not a string");
    *target = it->get<std::string>();
  }
  return out;
}

// Fills in the three hooks with the real file system, sleep and clock; the other members keep
// their defaults. The steady clock keeps the deadline right when the wall clock is changed.
CustodianSocketWait real_custodian_socket_wait() {
  CustodianSocketWait wait;
  wait.exists = [](const std::filesystem::path& path) {
    // With an error code the check does not throw; a path that cannot be examined counts as not
    // there yet.
    std::error_code ec;
    return std::filesystem::exists(path, ec);
  };
  wait.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  wait.now = [] { return std::chrono::steady_clock::now(); };
  return wait;
}

// Polls until the socket exists or the limit has passed, and prints nothing when it is there at
// once. The limit is tested only after a pause and a look, so the wait can overrun it by part of
// an interval: with a limit of 1000 ms and an interval of 300 ms it looks at 300, 600, 900 and
// 1200 ms, prints three dots and then gives up.
bool wait_for_custodian_socket(const std::filesystem::path& socket,
                               const CustodianSocketWait& wait) {
  if (wait.exists(socket)) return true;
  auto say = [&](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), wait.out);
    // The progress text has no line end, so it could sit in the buffer unseen without the flush.
    std::fflush(wait.out);
  };
  say("Waiting for custodian to start...");
  const auto deadline = wait.now() + wait.limit;
  for (;;) {
    wait.pause(wait.interval);
    // Looked at before the deadline, so a socket that appears during the last pause still counts
    // as ready.
    if (wait.exists(socket)) {
      say(" ready.\n");
      return true;
    }
    if (wait.now() >= deadline) {
      say(" timed out (30 s).\nwarning: custodian socket not found \xE2\x80\x94 host init may fail "
          "if the custodian is not running\n");
      return false;
    }
    say(".");
  }
}

std::expected<std::string, std::string> run_install(const InstallOptions& options,
                                                    const ServicePlaces& given) {
  // A copy of the caller's places, filled in with what is resolved here, so that
  // install_daemon_service works with the same env, runner and directories instead of resolving
  // them again.
  ServicePlaces places = given;
  if (options.binaries) places.binaries_dir = *options.binaries;
  node_identity::Env& env = places.env ? *places.env : node_identity::ProcessEnv::instance();
  daemon::ProcessRunner& runner = places.runner ? *places.runner : daemon::default_process_runner();
  places.env = &env;
  places.runner = &runner;
  const bool root = places.is_root.value_or(::geteuid() == 0);
  // System mode needs both root and no request for user mode; anyone else gets user mode without
  // an error.
  const ServiceMode mode = options.user || !root ? ServiceMode::User : ServiceMode::System;
  const bool user_mode = mode == ServiceMode::User;
  std::vector<std::string> ignored;
  if (!user_mode) {
    for (const std::string& name : options.env_file_path_variables) {
      env.unset(name);
      ignored.push_back(name);
    }
  }

  // Each "only" option switches off the other two roles; with none set all three are installed.
  const bool want_node = !options.gateway_only && !options.zivurerav_only;
  const bool want_gateway = !options.node_only && !options.zivurerav_only;
  const bool want_custodian = !options.node_only && !options.gateway_only;

  // 1-3: the programs. The gateway is not built from this tree: it is needed (and copied) only
  // when a gateway is installed.
  auto source = daemon::current_binary_dir(places.binaries_dir);
  if (!source) return std::unexpected(source.error());
  // Checked before anything is written, so an incomplete set of programs leaves the disk as it
  // was.
  if (auto check = daemon::missing_binaries(*source, want_gateway); !check) {
    return std::unexpected(check.error());
  }
  std::filesystem::path install_dir;
  if (places.install_dir) {
    install_dir = *places.install_dir;
  } else {
    auto dir = daemon::default_install_dir(mode);
    if (!dir) return std::unexpected(dir.error());
    install_dir = *dir;
  }
  places.install_dir = install_dir;
  // A user's program installed from this very build (a node after the custodian) stays as it
  // is instead of being written and synced again.
  std::vector<BinaryKind> to_copy;
  // System mode copies each wanted program every time. In user mode a second run from the same
  // build can leave this list empty.
  for (BinaryKind kind : daemon::kAllBinaryKinds) {
    if (kind == BinaryKind::Gateway && !want_gateway) continue;
    const std::string program(daemon::binary_program_name(kind));
    if (user_mode &&
        daemon::installed_program_is_current(*source / program,
                                             daemon::program_files_dir(install_dir, program))) {
      continue;
    }
    to_copy.push_back(kind);
  }
  if (auto installed = daemon::install_programs(runner, *source, to_copy, mode, install_dir);
      !installed) {
    return std::unexpected(installed.error());
  }
  // The services now run the installed copies.
  places.binaries_dir = install_dir;

  // 4: one identities.toml for every program. System services find it in the system directory.
  std::filesystem::path config_dir;
  // An explicit directory wins in both modes. Whatever is chosen goes to each init as
  // --config-dir, which is what makes them share one manifest.
  if (auto set = env.get("ZINQ_CONFIG_DIR")) {
    config_dir = *set;
  } else if (!user_mode) {
    config_dir = env.system_config_dir();
  } else {
    auto dir = fs::config_dir_from_env_in(env.dir_environment());
    if (!dir) return std::unexpected("failed to resolve config directory: " + dir.error());
    config_dir = *dir;
  }
  if (auto made = fs::blocking::fs_create_dir_all(config_dir, 0700); !made) {
    return std::unexpected("failed to create config directory: " + made.error().to_string());
  }
  const std::string config_text = fs::display_path(config_dir);

  auto base = daemon::service_base_dir_in(env.dir_environment(), user_mode, places.system_base);
  if (!base) return std::unexpected(base.error());
  // 6: in system mode the services read their encrypted env values with the system key.
  if (!user_mode) provision_age_key(env);

  const InitRun init{runner, install_dir, *base, ignored};
  // Called after each service is in place, so when a later step fails the caller's list still
  // tells what was installed.
  auto record = [&](InstalledService service) {
    if (options.installed != nullptr) options.installed->push_back(std::move(service));
  };
  std::vector<std::string> results;

  // A set variable wins, and a relative value is taken from the current directory: "gw" in /srv
  // gives /srv/gw. install_daemon_service resolves its data directory by the same rule; while the
  // two agree, the init's env file already lies where the service reads it and is not copied.
  auto role_dir = [&](std::string_view variable,
                      std::string_view sub) -> std::expected<std::filesystem::path, std::string> {
    if (auto value = env.get(variable)) {
      std::filesystem::path dir(*value);
      if (dir.is_absolute()) return dir;
      auto cwd = env.current_dir();
      if (!cwd) return std::unexpected(cwd.error());
      return *cwd / dir;
    }
    return *base / sub;
  };

  // 7: the custodian, first: the nodes' init may need it.
  if (want_custodian) {
    auto dir = role_dir("ZINQ_ZIVURERAV_DATA_DIR", "zivurerav");
    if (!dir) return std::unexpected(dir.error());
    auto made =
        run_program_init(init, "zinq-zivurerav", *dir,
                         {"init", "--quic-port", std::to_string(kCustodianQuicPort), "--config-dir",
                          config_text, "--env-file-name", ".env.zivurerav", "--output", "json"});
    if (!made) return std::unexpected(made.error());
    auto id = core::parse_node_id_text(made->node_id);
    if (!id) return std::unexpected("invalid custodian DID: " + id.error().to_string());
    ServiceRequest request;
    request.action = ServiceInstall{!options.no_start, {}};
    request.role = ServiceRole::Zivurerav;
    request.user_mode = options.user;
    // Despite its name this field also carries the custodian's identity; install_daemon_service
    // refuses either role without it.
    request.gateway_node_id = id->did();
    request.env_source_dir = *dir;
    request.env_file_name = ".env.zivurerav";
    request.version = std::string(kVersion);
    auto text = install_daemon_service(request, places);
    if (!text) return std::unexpected(text.error());
    results.push_back(std::move(*text));
    record({made->name, id->did(), "zinq-zivurerav", ServiceRole::Zivurerav, user_mode});
    // A service that was not started creates no socket to wait for. A timeout prints a warning and
    // the install goes on.
    if (!options.no_start) {
      const std::filesystem::path dir =
          options.discovery_dir.value_or(discovery_socket::default_discovery_dir());
      // The socket's name comes from the custodian's own key, so it can be built only after the
      // init has answered.
      const auto socket = discovery_socket::build_discovery_socket_name(
          dir, discovery_socket::key_id_of(*id), discovery_socket::DiscoverySocketKind::Zivurerav);
      const CustodianSocketWait real =
          options.custodian_wait == nullptr ? real_custodian_socket_wait() : CustodianSocketWait{};
      (void)wait_for_custodian_socket(socket.path, options.custodian_wait != nullptr
                                                       ? *options.custodian_wait : real);
    }
  }

  // 8: the nodes, by rising port.
  if (want_node) {
    // Done before the nodes are looked up by port. A failure is only logged.
    if (auto migrated = migrate_legacy_node_dirs(*base / "host"); !migrated) {
      ZINQ_WARN("zinq_cli", "legacy node migration: " + migrated.error());
    }
    const std::uint16_t first = options.target_port.value_or(kFirstNodePort);
    // A node already on its port keeps the file its identity is in; a new node gets a name no
    // other node's file has (a node on another port may hold ".env.node1").
    std::set<std::string> env_files_taken;
    for (std::uint16_t i = 0; i < options.nodes; ++i) {
      const std::uint16_t port = static_cast<std::uint16_t>(first + i);
      // A port that already has a node gets no second init, so a repeated install keeps that
      // node's identity and only sees to its service.
      auto known = node_mgmt::node_for_port(env, port);
      const std::optional<core::NodeId> known_node =
          known ? std::optional<core::NodeId>(*known) : std::nullopt;
      const std::string env_file = node_env_file_name(*base, known_node, 1, env_files_taken);
      // Noted for known and new nodes alike, so no later round picks the name again. If
      // ".env.node1" belongs to a node on another port, two new nodes get ".env.node2" and
      // ".env.node3", provided those are free.
      env_files_taken.insert(env_file);
      std::optional<core::NodeId> node;
      std::string name;
      bool fresh = false;
      if (known) {
        node = *known;
        // The key id serves as the name until the manifest offers a better one.
        name = node_mgmt::key_id(*known);
        if (auto manifest = node_identity::find_identity_manifest(env)) {
          if (auto named = node_mgmt::manifest_node_name(*manifest, *known)) name = named->str();
        }
      } else {
        // Unlike the other roles, a node's init runs in the shared base, since its own directory
        // is named after a key that does not exist yet. install_daemon_service then copies the env
        // file from the base to host/ and that key.
        auto made =
            run_program_init(init, "zinq-host", *base,
                             {"init", "--port", std::to_string(port), "--config-dir", config_text,
                              "--env-file-name", env_file, "--output", "json"});
        if (!made) return std::unexpected(made.error());
        auto id = core::parse_node_id_text(made->node_id);
        if (!id) return std::unexpected("invalid node DID: " + id.error().to_string());
        node = *id;
        name = made->name;
        fresh = true;
      }
      ServiceRequest request;
      request.action = ServiceInstall{!options.no_start, {}};
      request.role = ServiceRole::Node;
      request.user_mode = options.user;
      request.node_target = core::NodeRef{core::NodeRef::Id{*node}};
      request.env_source_dir = *base;
      request.env_file_name = env_file;
      request.version = std::string(kVersion);
      auto text = install_daemon_service(request, places);
      if (!text) return std::unexpected(text.error());
      // Swaps the first line for one that mentions the init and keeps the table: "Installed
      // systemd … (system mode):" becomes "Node initialized and installed as service (system
      // mode):". This leans on the wording of install_daemon_service; if its opening changes, the
      // text passes through unaltered.
      if (fresh && text->starts_with("Installed ")) {
        const std::string mode_words =
            text->find("system mode") != std::string::npos ? "system mode" : "user mode";
        const auto line_break = text->find('\n');
        const std::string rest = line_break == std::string::npos ? "" : text->substr(line_break);
        results.push_back("Node initialized and installed as service (" + mode_words + "):" + rest);
      } else {
        results.push_back(std::move(*text));
      }
      record({name, node->did(), "zinq-host", ServiceRole::Node, user_mode});
    }
  }

  // 9: the gateway.
  if (want_gateway) {
    const std::uint16_t port = options.target_port.value_or(kDefaultGatewayPort);
    auto dir = role_dir("ZINQ_GATEWAY_DATA_DIR", "gateway");
    if (!dir) return std::unexpected(dir.error());
    // The port option belongs to the gateway program itself and so stands before the init
    // subcommand. The same port goes into the request below, where install_daemon_service checks
    // that it is free before a new service is created.
    auto made =
        run_program_init(init, "zinq-gateway", *dir,
                         {"--http-port=" + std::to_string(port), "init", "--config-dir",
                          config_text, "--env-file-name", ".env.gateway", "--output", "json"});
    if (!made) return std::unexpected(made.error());
    auto id = core::parse_node_id_text(made->node_id);
    if (!id) return std::unexpected("invalid gateway DID: " + id.error().to_string());
    ServiceRequest request;
    request.action = ServiceInstall{!options.no_start, {}};
    request.role = ServiceRole::Gateway;
    request.user_mode = options.user;
    request.gateway_node_id = id->did();
    request.gateway_port = port;
    request.env_source_dir = *dir;
    request.env_file_name = ".env.gateway";
    request.version = std::string(kVersion);
    auto text = install_daemon_service(request, places);
    if (!text) return std::unexpected(text.error());
    results.push_back(std::move(*text));
    record({made->name, id->did(), "zinq-gateway", ServiceRole::Gateway, user_mode});
  }

  // One text per service in the order of installation, parted by a line end, with none added after
  // the last.
  std::string summary;
  for (const std::string& result : results) {
    if (!summary.empty()) summary += '\n';
    summary += result;
  }
  return summary;
}

}  // namespace zinq::cli
