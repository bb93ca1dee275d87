// The start and the end of every run of `zinq`.

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "zinq/cli/client_logging.hpp"
#include "zinq/cli/program.hpp"
#include "zinq/client_quic/client.hpp"
#include "zinq/node_identity/env.hpp"
#include "zinq/node_identity/env_file.hpp"
#include "zinq/runtime/runtime.hpp"
#include "zinq/security/secret.hpp"
#include "zinq/telemetry/setup.hpp"

namespace zinq::cli {
namespace {

constexpr std::size_t kThreadStackBytes = 8 * 1024 * 1024;
// A command talks to one node at a time and does its heavy work (files, generation) on the
// blocking pool. Every handler posted wakes an idle worker if there is one, so a worker per
// core only added wake-ups to each round trip.
constexpr std::size_t kNetworkWorkerThreads = 2;
// How long the exit waits for owned endpoints to tell their nodes that they close.
constexpr std::chrono::milliseconds kEndpointCloseWait{500};

// The long options whose value is the next word (an "=" form carries it in the same word).
constexpr std::string_view kValueOptions[] = {
    "--node",     "--port",       "--host",        "--ticket",         "--workspace",
    "--branch",   "--format",     "--graph",       "--graph-base",     "--staging-branch",
    "--target-branch", "--nodes", "--binaries",    "--version",        "--name",
    "--idle-ttl", "--from",       "--tail",        "--target",         "--limit",
    "--wallet",   "--kind",       "--visibility",  "--status",         "--owner",
    "--member",   "--query",      "--output",      "--filter",
    "--url",      "--language",   "--dataset",     "--universities",   "--seed",
    "--node-id",  "--capability"};

bool takes_value(std::string_view arg) {
  for (const auto option : kValueOptions) {
    if (arg == option) return true;
  }
  return false;
}

void set_thread_stack_size() {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return;
  if (::pthread_attr_setstacksize(&attr, kThreadStackBytes) == 0) {
    (void)::pthread_setattr_default_np(&attr);
  }
  ::pthread_attr_destroy(&attr);
}

// Why an env file may not be read: not a regular file of this user, or writable by others (a
// symbolic link is judged by the file it names).
std::optional<std::string> untrusted_reason(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;  // absent: nothing to say
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != ::geteuid()) return "owned by another user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by group or others";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> early_change_dir(std::span<const std::string> args) {
  std::optional<std::string> dir;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    if (arg == "-C") {
      if (i + 1 < args.size()) dir = args[++i];
      continue;
    }
    if (arg.size() >= 3 && arg.starts_with("-C")) {
      dir = arg.substr(2);
      continue;
    }
    if (takes_value(arg)) ++i;
  }
  return dir;
}

namespace {

// The age key of the env files, opened for the first value that needs it: a run whose command
// reads no secret opens no key and decrypts nothing (every value costs an X25519 agreement,
// which was a fifth of the start of a command like `version`).
// The key is the one the environment names before any env file is applied (a file's values do
// not choose the key that opens them), whenever it is first needed.
class LazyDecrypter {
 public:
  LazyDecrypter() : settings_(key_settings()) {}

  [[nodiscard]] std::expected<std::string, std::string> decrypt(std::string_view text) {
    std::call_once(opened_, [this] {
      auto opened =
          node_identity::EnvFileLoader::open(settings_, node_identity::EnvFileLoader::Mode::Read);
      loader_.emplace(opened ? *std::move(opened) : node_identity::EnvFileLoader::without_key());
    });
    return loader_->decrypt_value(text);
  }

 private:
  // The variables the key's place is found from, as they are now.
  static node_identity::SnapshotEnv key_settings() {
    const auto& env = node_identity::ProcessEnv::instance();
    std::map<std::string, std::string, std::less<>> vars;
    for (const char* name : {node_identity::kAgeIdentityFileVariable.data(), "ZINQ_CONFIG_DIR",
                             "XDG_CONFIG_HOME"}) {
      if (auto value = env.get(name)) vars.emplace(name, *std::move(value));
    }
    const auto dirs = env.dir_environment();
    if (dirs.home) vars.emplace("HOME", dirs.home->string());
    return node_identity::SnapshotEnv(std::move(vars),
                                      dirs.current_dir.value_or(std::filesystem::path("/")));
  }

  node_identity::SnapshotEnv settings_;
  std::once_flag opened_;
  std::optional<node_identity::EnvFileLoader> loader_;
};

bool is_encrypted(std::string_view value) {
  return value.starts_with(node_identity::kEncryptedValuePrefix);
}

}  // namespace

std::set<std::string, std::less<>>& env_file_variable_names() {
  static std::set<std::string, std::less<>> names;
  return names;
}

std::vector<EnvFileNotice> load_working_dir_env_files(const std::filesystem::path& dir) {
  std::vector<EnvFileNotice> notices;
  auto& env = node_identity::ProcessEnv::instance();
  auto decrypter = std::make_shared<LazyDecrypter>();
  std::set<std::string, std::less<>> deferred;  // secret names whose values wait for a read
  for (const char* name : {".env", ".env.local"}) {
    const auto file = dir / name;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) continue;
    if (auto reason = untrusted_reason(file)) {
      notices.push_back({file, *reason});
      continue;
    }
    auto values = node_identity::read_env_file_values(file);
    if (!values) continue;  // a file that cannot be read is passed over
    // Encrypted values of other names enter the real environment, so they are decrypted now;
    // one that cannot be passes the whole file over, as before.
    bool decrypted = true;
    for (auto& [key, value] : *values) {
      if (!is_encrypted(value) || node_identity::is_secret_variable_name(key)) continue;
      auto plain = decrypter->decrypt(value);
      if (!plain) {
        decrypted = false;
        break;
      }
      value = *std::move(plain);
    }
    for (auto& [key, value] : *values) {
      if (decrypted && !deferred.contains(key) && !env.contains(key)) {
        if (is_encrypted(value)) {
          // A secret name: the overlay holds it, made at its first read; one that cannot be
          // decrypted then reads as unset.
          env.set_deferred(key, [decrypter, text = value]() -> std::optional<std::string> {
            auto plain = decrypter->decrypt(text);
            if (!plain) return std::nullopt;
            return *std::move(plain);
          });
          deferred.insert(key);
        } else {
          env.set(key, value);
        }
        env_file_variable_names().insert(key);
      }
      security::secure_wipe_range(value);
    }
    if (decrypted) notices.push_back({file, {}});
  }
  return notices;
}

namespace {

int run(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);

  // 1. The early directory change.
  const auto early_dir = early_change_dir(args);
  if (early_dir && ::chdir(early_dir->c_str()) != 0) {
    const int error = errno;
    std::fprintf(stderr, "Error: Cannot change to directory %s: %s\n", early_dir->c_str(),
                 std::strerror(error));
    return 1;
  }

  // 2. The env files of the (now current) working directory.
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (!ec) {
    for (const auto& notice : load_working_dir_env_files(cwd)) {
      if (notice.reason.empty()) continue;
      std::fprintf(stderr, "warning: ignoring %s: %s\n", notice.file.c_str(),
                   notice.reason.c_str());
    }
  }

  // 3. The command line.
  auto parsed = parse_command_line(args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    return exit->status;
  }
  auto line = std::get<ParsedCommandLine>(std::move(parsed));
  node_identity::ProcessEnv::instance().seal();

  // 4. The runtime; 5. logging. A command that runs locally needs no worker threads: starting
  // them (and the memory maps they make every later unmap shoot down on each CPU) cost more than
  // the whole of `version`.
  std::unique_ptr<runtime::Runtime> runtime_owner;
  if (line.runs_locally) {
    runtime_owner = runtime::Runtime::current_thread();
  } else {
    set_thread_stack_size();
    runtime_owner = std::make_unique<runtime::Runtime>(kNetworkWorkerThreads);
  }
  runtime::Runtime& rt = *runtime_owner;
  if (auto level = local_log_level(line.globals)) {
    (void)init_cli_telemetry_level(*level);
  } else {
    (void)init_cli_telemetry_default();
  }

  // 6. The command.
  ProgramContext context = default_program_context();
  auto outcome = rt.block_on([&]() -> asio::awaitable<Outcome> {
    auto result = co_await dispatch_command(line, context, early_dir.has_value());
    // Owned endpoints close in the background: give them a moment so nodes see the close.
    (void)co_await client_quic::await_endpoint_closes(kEndpointCloseWait);
    co_return result;
  }());
  int status = 0;
  if (!outcome) {
    std::fprintf(stderr, "Error: the command's task failed: %s\n", outcome.error().to_string().c_str());
    status = 1;
  } else if (!*outcome) {
    std::fprintf(stderr, "Error: %s\n", outcome->error().c_str());
    status = 1;
  } else if (!(*outcome)->empty()) {
    std::fprintf(stdout, "%s\n", (*outcome)->c_str());
  }
  std::fflush(stdout);
  line = {};
  rt.shutdown();
  return status;
}

}  // namespace

int zinq_main(int argc, char** argv) {
  telemetry::install_telemetry_panic_hook();
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    telemetry::telemetry_panic_hook(e.what(), "zinq main");
    return 101;
  }
}

}  // namespace zinq::cli
