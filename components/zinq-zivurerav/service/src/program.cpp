/*
 * Command line of the custodian daemon: it parses the arguments, prepares the process environment,
 * then runs one subcommand. The order in zivurerav_main matters: the directory change comes first,
 * then the standard env chain, then --env-file, and only then the subcommand, which relies on all
 * three. config edits the policy file and init creates the identity, both ending at once, while
 * serve hands over to zivurerav_serve and stays there until a signal. Exit status is 2 for bad
 * usage and 1 for a failure while running.
 */
#include "zinq/zivurerav_service/program.hpp"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <asio/ip/address.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "serve.hpp"
#include "zinq/core/json_string.hpp"
#include "zinq/fs/dirs.hpp"
#include "zinq/node_identity/env_file.hpp"
#include "zinq/node_identity/identity_env.hpp"
#include "zinq/node_identity/identity_setup.hpp"
#include "zinq/telemetry/setup.hpp"
#include "zinq/zivurerav/custody_policy.hpp"

namespace zinq::zivurerav_service {
namespace {

using node_identity::ProcessEnv;
using zivurerav::CustodyPolicy;

// Values of `config set`. An empty optional means the option was not given and the stored value
// stays; a given zero is a real value and is written.
struct SetOptions {
  std::optional<std::uint64_t> max_block_bytes;
  std::optional<std::uint64_t> max_disk_bytes;
  std::optional<std::uint16_t> max_cpu_percent;  // parsed as 0..255, checked by the policy
  std::optional<std::uint64_t> price_per_gib_month;
  std::optional<std::uint64_t> price_per_byte_retrieved;
  std::optional<std::uint64_t> max_pin_duration_secs;
  std::optional<std::string> accept;
  std::optional<std::string> allow_nodes;
};

// Returns the failure status so callers can write `return report(...)`; print does the same with
// success.
int report(const std::string& message) {
  std::fprintf(stderr, "Error: %s\n", message.c_str());
  return 1;
}

int print(const std::string& text) {
  if (!text.empty()) std::printf("%s\n", text.c_str());
  return 0;
}

int run_config(const std::filesystem::path& data_dir, const std::string& action,
               const SetOptions& set) {
  // Reset is handled before the load, so a policy file that cannot be loaded does not stand in its
  // way.
  if (action == "reset") {
    if (auto saved = zivurerav::save_custody_policy(data_dir, zivurerav::default_custody_policy());
        !saved) {
      return report(saved.error().to_string());
    }
    return print("Policy reset to defaults.");
  }
  auto loaded = zivurerav::load_custody_policy(data_dir);
  if (!loaded) return report(loaded.error().to_string());
  // A load can succeed with no policy stored. The defaults then serve as the base, so show prints
  // them without writing a file, and set saves them together with the changed fields.
  CustodyPolicy policy = loaded->value_or(zivurerav::default_custody_policy());
  if (action == "show") {
    auto text = zivurerav::custody_policy_serialize(policy);
    if (!text) return report("failed to serialize policy: " + text.error());
    // Written by length and without an added newline, so the output is exactly the serialized
    // text.
    std::fwrite(text->data(), 1, text->size(), stdout);
    return 0;
  }
  if (set.max_block_bytes) policy.max_block_bytes = *set.max_block_bytes;
  if (set.max_disk_bytes) policy.max_disk_bytes = *set.max_disk_bytes;
  // The parser's range check keeps this cast lossless: 300 is refused there, where the bare cast
  // would turn it into 44. A value such as 150 gets through to here.
  if (set.max_cpu_percent) policy.max_cpu_percent = static_cast<std::uint8_t>(*set.max_cpu_percent);
  if (set.price_per_gib_month) policy.price_per_gib_month = *set.price_per_gib_month;
  if (set.price_per_byte_retrieved) policy.price_per_byte_retrieved = *set.price_per_byte_retrieved;
  if (set.max_pin_duration_secs) policy.max_pin_duration_secs = *set.max_pin_duration_secs;
  if (set.accept) policy.acceptance = zivurerav::acceptance_policy_from_text(*set.accept);
  // Replaces the whole list instead of adding to it, so nodes to be kept must be named again.
  // NodeGate takes the list when it is built, so a running daemon keeps its old one until it is
  // restarted.
  if (set.allow_nodes) policy.allowed_nodes = zivurerav::split_comma_list(*set.allow_nodes);
  if (auto saved = zivurerav::save_custody_policy(data_dir, policy); !saved) {
    return report(saved.error().to_string());
  }
  return print("Policy updated.");
}


int run_init(std::uint16_t quic_port, const std::optional<std::string>& config_dir_option,
             const std::string& env_file_name, bool json) {
  // Console only, warnings and above; the guard is dropped at once.
  (void)telemetry::init_telemetry_with_filter(telemetry::DEFAULT_WARN_FILTER, std::nullopt);
  auto& env = ProcessEnv::instance();
  auto data_dir = node_identity::zivurerav_data_dir(env);
  if (!data_dir) {
    std::fprintf(stderr, "cannot determine custodian data directory: %s\n",
                 data_dir.error().c_str());
    return 1;
  }
  // The option wins over the environment. If neither gives a directory this stays empty and
  // build_node_identity is called without one.
  std::optional<std::filesystem::path> config_dir;
  if (config_dir_option) {
    config_dir = *config_dir_option;
  } else if (auto resolved = fs::config_dir_from_env_in(env.dir_environment())) {
    config_dir = *resolved;
  }
  node_identity::FileCredentialStore store(env);
  auto identity = node_identity::build_node_identity(
      {*data_dir, config_dir, env_file_name, quic_port, node_identity::NodeKind::Zivurerav}, env,
      store);
  // Done before the result is checked, so the secret variables are cleared on the failure path
  // too.
  node_identity::clear_secret_variables(env);
  if (!identity) {
    std::fprintf(stderr, "zivurerav init failed: %s\n", identity.error().to_string().c_str());
    return 1;
  }
  if (json) {
    // json_string supplies the quotes and escaping, which is why the format has bare %s for the
    // values.
    std::printf("{\"node_id\":%s,\"key_id\":%s,\"name\":%s}\n", zinq::core::json_string(identity->did()).c_str(),
                zinq::core::json_string(identity->key_id()).c_str(), zinq::core::json_string(identity->name).c_str());
  } else {
    std::printf("Zivurerav initialized.\n  Name: %s\n  Node: %s\n  Port: %u\n",
                identity->name.c_str(), identity->did().c_str(), quic_port);
  }
  return 0;
}

// Step 4 of the entry: the values of --env-file win over everything set before.
void load_env_file_option(const std::string& path) {
  // Failures here only warn and return: the command goes on with the environment it already has.
  auto& env = ProcessEnv::instance();
  auto loader = node_identity::EnvFileLoader::open(env, node_identity::EnvFileLoader::Mode::Read);
  if (!loader) {
    std::fprintf(stderr, "[zivurerav] warning: cannot create the env-file loader for %s: %s\n",
                 path.c_str(), loader.error().c_str());
    return;
  }
  auto values = loader->load(path);
  if (!values) {
    std::fprintf(stderr, "[zivurerav] warning: failed to load %s: %s\n", path.c_str(),
                 values.error().c_str());
    return;
  }
  // Runs after the standard chain, so a name present in both ends up with the value from this
  // file.
  for (const auto& [name, value] : *values) env.set(name, value);
}

}  // namespace

int zivurerav_main(int argc, char** argv) {
  CLI::App app{"Block custody service for ZINQ — the fourth binary", "zinq-zivurerav"};
  app.set_version_flag("-V,--version", std::string(kVersionLine));
  app.require_subcommand(1);
  // Lets options of the program follow the subcommand, as in `serve -C /srv`. Subcommands inherit
  // this setting when they are created, so it must come before the add_subcommand calls.
  app.fallthrough();

  // CLI11 keeps references to these variables and fills them during parse, so each must live in
  // this scope and be read only afterwards.
  std::optional<std::string> directory;
  std::optional<std::string> env_file;
  app.add_option("-C,--directory", directory,
                 "Change to this directory before executing the subcommand. It governs where the "
                 ".env files are looked for and how relative paths resolve.")
      ->type_name("DIRECTORY");
  app.add_option("--env-file", env_file,
                 "Path of an encrypted env file holding ZINQ_NODE_SECRET, loaded before the "
                 "standard .env chain")
      ->type_name("ENV_FILE");

  auto* serve = app.add_subcommand("serve", "Start the Zivurerav daemon (foreground)");
  std::optional<std::string> serve_data_dir;
  std::uint16_t serve_port = kDefaultQuicPort;
  serve->add_option("--data-dir", serve_data_dir,
                    "Data directory for blocks and metadata. When omitted, resolved via "
                    "ZINQ_ZIVURERAV_DATA_DIR or the platform-appropriate default "
                    "(~/.local/share/zinq/zivurerav).")
      ->envname("ZINQ_ZIVURERAV_DATA_DIR")
      ->type_name("DATA_DIR");
  serve->add_option("--quic-port", serve_port, "QUIC port to bind")->type_name("QUIC_PORT");
  std::optional<std::string> bind_ip;
  serve->add_option("--bind-addr", bind_ip,
                    "IP address to bind (default: every IPv6 and IPv4 address)")
      ->type_name("ADDR");

  auto* config = app.add_subcommand("config", "Show or update the operator custody policy");
  config->require_subcommand(1);
  // Unlike serve, config takes its directory from this fixed default or its own --data-dir, with
  // no environment lookup. To edit the policy of a daemon running elsewhere, name that daemon's
  // directory.
  std::string config_data_dir(kConfigDefaultDataDir);
  config->add_option("--data-dir", config_data_dir, "Data directory containing the policy file")
      ->type_name("DATA_DIR");
  auto* show = config->add_subcommand("show", "Show the current policy (TOML)");
  auto* set = config->add_subcommand("set", "Set one or more policy fields");
  auto* reset = config->add_subcommand("reset", "Reset policy to defaults");
  SetOptions set_options;
  set->add_option("--max-block-bytes", set_options.max_block_bytes, "Maximum block size in bytes");
  set->add_option("--max-disk-bytes", set_options.max_disk_bytes, "Maximum disk space in bytes");
  set->add_option("--max-cpu-percent", set_options.max_cpu_percent, "Maximum CPU percentage (1–100)")
      ->check(CLI::Range(0, 255));
  set->add_option("--price-per-gib-month", set_options.price_per_gib_month,
                  "Price per GiB per month (tokens)");
  set->add_option("--price-per-byte-retrieved", set_options.price_per_byte_retrieved,
                  "Price per byte retrieved (tokens)");
  set->add_option("--max-pin-duration-secs", set_options.max_pin_duration_secs,
                  "Maximum pin duration in seconds");
  set->add_option("--accept", set_options.accept,
                  "Acceptance policy: \"all\", \"none\", or comma-separated wallet DIDs");
  set->add_option("--allow-nodes", set_options.allow_nodes,
                  "Node ids served besides this machine's own, comma-separated (empty: none)");

  auto* init = app.add_subcommand(
      "init",
      "Initialize the custodian identity without starting the daemon. Resolves or creates the "
      "endpoint's Ed25519 key, persists it to the credential store and the identity manifest, "
      "and writes an encrypted .env.zivurerav file.");
  std::uint16_t init_port = kDefaultQuicPort;
  std::optional<std::string> init_config_dir;
  std::string env_file_name = ".env.zivurerav";
  std::string output = "text";
  init->add_option("--quic-port", init_port, "QUIC port for the custodian")->type_name("QUIC_PORT");
  init->add_option("--config-dir", init_config_dir, "Config directory containing identities.toml")
      ->type_name("CONFIG_DIR");
  init->add_option("--env-file-name", env_file_name, "Name of the identity env file to write")
      ->type_name("ENV_FILE_NAME");
  init->add_option("--output", output, "Output format: text (default) or json")
      ->check(CLI::IsMember({"text", "json"}))
      ->type_name("OUTPUT");

  auto* version = app.add_subcommand("version", "Print version and exit");

  // No arguments at all, for the program or for `config`: that command's help, status 2.
  if (argc <= 1) {
    std::cerr << app.help();
    return 2;
  }
  // Catches only the bare word. Other incomplete forms, such as `-C /srv config`, reach the
  // parser, which reports the missing subcommand, also with status 2.
  if (argc == 2 && std::string_view(argv[1]) == "config") {
    std::cerr << config->help();
    return 2;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and the version flag arrive here as exceptions too; exit prints their text and returns
    // 0. The library's other codes, such as 106 for a missing subcommand, are folded into 2.
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }

  // Must precede the env files and any use of a path: a relative --env-file or --data-dir is
  // resolved against the new directory.
  if (directory && ::chdir(directory->c_str()) != 0) {
    std::fprintf(stderr, "fatal: cannot chdir to %s: %s\n", directory->c_str(),
                 std::strerror(errno));
    return 1;
  }
  node_identity::load_standard_env_chain(ProcessEnv::instance());
  if (env_file) load_env_file_option(*env_file);

  if (version->parsed()) {
    std::printf("%s\n", std::string(kVersionLine).c_str());
    return 0;
  }
  if (config->parsed()) {
    // The parser requires exactly one subcommand of config, so when neither show nor set was
    // parsed it must be reset.
    const std::string action = show->parsed() ? "show" : set->parsed() ? "set" : "reset";
    (void)reset;
    return run_config(config_data_dir, action, set_options);
  }
  if (init->parsed()) return run_init(init_port, init_config_dir, env_file_name, output == "json");

  std::filesystem::path data_dir;
  if (serve_data_dir) {
    data_dir = *serve_data_dir;
  } else {
    // The option's own environment lookup took place during the parse, before any env file was
    // loaded. This one sees the environment as it stands now, including what those files set.
    auto resolved = node_identity::zivurerav_data_dir(ProcessEnv::instance());
    if (!resolved) {
      std::fprintf(stderr,
                   "cannot determine custodian data directory — set --data-dir or "
                   "ZINQ_ZIVURERAV_DATA_DIR: %s\n",
                   resolved.error().c_str());
      return 1;
    }
    data_dir = *resolved;
  }
  // Left empty without --bind-addr, which makes the endpoint bind every IPv6 and IPv4 address, or
  // IPv4 alone if that fails.
  std::optional<asio::ip::address> bind_address;
  if (bind_ip) {
    std::error_code ec;
    // The error_code overload reports a malformed address without throwing, so it can end as a
    // usage error with status 2.
    bind_address = asio::ip::make_address(*bind_ip, ec);
    if (ec) {
      std::fprintf(stderr, "error: --bind-addr: %s is not an IP address\n", bind_ip->c_str());
      return 2;
    }
  }
  return zivurerav_serve(data_dir, serve_port, bind_address);
}

}  // namespace zinq::zivurerav_service
