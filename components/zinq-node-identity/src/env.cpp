#include <zinq/node_identity/env.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <zinq/core/hex_key.hpp>

#include "text_util.hpp"

extern char** environ;  // NOLINT: the C library's environment

namespace zinq::node_identity {

bool is_secret_variable_name(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (std::string_view marker : {"SECRET", "KEY", "SEED", "PHRASE", "MNEMONIC"}) {
    if (upper.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> Env::get(std::string_view name) const {
  auto value = raw(name);
  if (!value || !detail::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> Env::get_non_empty(std::string_view name) const {
  auto value = get(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

fs::DirEnvironment Env::dir_environment() const {
  fs::DirEnvironment env{.zinq_config_dir = get("ZINQ_CONFIG_DIR"),
                         .xdg_config_home = get("XDG_CONFIG_HOME"),
                         .zinq_data_dir = get("ZINQ_DATA_DIR"),
                         .home = std::nullopt,
                         .current_dir = current_dir(),
                         .system_config_dir = system_config_dir()};
  if (auto home = get("HOME"); home && std::filesystem::path(*home).is_absolute()) {
    env.home = std::filesystem::path(*home);
  } else {
    env.home = fallback_home();
  }
  return env;
}

namespace {

// The bounds of the environment block the kernel wrote at exec (what /proc/<pid>/environ
// shows): fields 50 and 51 of /proc/self/stat. None when they cannot be read.
std::optional<std::pair<std::uintptr_t, std::uintptr_t>> initial_environment_block() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (field 2) may hold spaces and parentheses: count from its closing one.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  for (int number = 3; fields >> field; ++number) {
    if (number == 50) start = static_cast<std::uintptr_t>(std::stoull(field));
    if (number == 51) {
      end = static_cast<std::uintptr_t>(std::stoull(field));
      break;
    }
  }
  if (start == 0 || end <= start) return std::nullopt;
  return std::pair{start, end};
}

// The `name=value` entries of the environment that lie in the block written at exec. unsetenv
// only drops an entry's pointer, so its bytes would stay readable in /proc/<pid>/environ for
// the life of the process; the caller overwrites them once the entry is out of `environ`.
// Entries the C library allocated (setenv) are left alone: it may hand them out again.
std::vector<std::span<char>> initial_entries(const std::string& name) {
  std::vector<std::span<char>> out;
  const auto block = initial_environment_block();
  if (!block) return out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (!text.starts_with(name) || text.size() <= name.size() || text[name.size()] != '=') continue;
    const auto at = reinterpret_cast<std::uintptr_t>(*entry);
    if (at < block->first || at + text.size() > block->second) continue;
    out.emplace_back(*entry, text.size());
  }
  return out;
}

}  // namespace

// ProcessEnv

ProcessEnv& ProcessEnv::instance() {
  static ProcessEnv env;
  return env;
}

struct ProcessEnv::Deferred {
  std::function<std::optional<std::string>()> make;
  std::once_flag once;
  std::optional<std::string> value;

  ~Deferred() {
    if (value) core::wipe_key({reinterpret_cast<std::uint8_t*>(value->data()), value->size()});
  }
};

std::optional<std::string> ProcessEnv::resolve(const std::string& key,
                                               const std::shared_ptr<Deferred>& deferred) const {
  std::call_once(deferred->once, [&] {
    deferred->value = deferred->make();
    deferred->make = nullptr;
  });
  std::unique_lock lock(mu_);
  auto it = deferred_.find(key);
  if (it == deferred_.end() || it->second != deferred) {
    // Replaced meanwhile (set, unset or deferred again): that one holds, wherever it went.
    lock.unlock();
    return raw(key);
  }
  deferred_.erase(it);
  // Unset when it could not be made, so that the real environment stays hidden as for any
  // secret the overlay holds.
  overlay_[key] = deferred->value;
  return deferred->value;
}

void ProcessEnv::set_deferred(std::string_view name,
                              std::function<std::optional<std::string>()> make) {
  const std::string key(name);
  auto deferred = std::make_shared<Deferred>();
  deferred->make = std::move(make);
  std::lock_guard lock(mu_);
  if (auto it = overlay_.find(key); it != overlay_.end()) {
    if (it->second) core::wipe_key({reinterpret_cast<std::uint8_t*>(it->second->data()),
                                    it->second->size()});
    overlay_.erase(it);
  }
  deferred_.insert_or_assign(key, std::move(deferred));
}

std::optional<std::string> ProcessEnv::raw(std::string_view name) const {
  const std::string key(name);
  {
    std::unique_lock lock(mu_);
    if (auto it = overlay_.find(key); it != overlay_.end()) return it->second;
    if (auto it = deferred_.find(key); it != deferred_.end()) {
      auto deferred = it->second;
      lock.unlock();
      return resolve(key, deferred);
    }
  }
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void ProcessEnv::set(std::string_view name, std::string_view value) {
  const std::string key(name);
  std::lock_guard lock(mu_);
  deferred_.erase(key);
  if (!sealed_ && !is_secret_variable_name(name)) {
    ::setenv(key.c_str(), std::string(value).c_str(), 1);
    overlay_.erase(key);
    return;
  }
  auto& slot = overlay_[key];
  if (slot) core::wipe_key({reinterpret_cast<std::uint8_t*>(slot->data()), slot->size()});
  slot = std::string(value);
}

void ProcessEnv::unset(std::string_view name) {
  const std::string key(name);
  std::lock_guard lock(mu_);
  deferred_.erase(key);
  auto& slot = overlay_[key];
  if (slot) core::wipe_key({reinterpret_cast<std::uint8_t*>(slot->data()), slot->size()});
  slot.reset();
  // A secret leaves the real environment even after sealing: that it is gone matters more than
  // the race with getenv on other threads, and only start-up unsets secrets.
  const bool secret = is_secret_variable_name(name);
  const auto written_at_exec = secret ? initial_entries(key) : std::vector<std::span<char>>{};
  if (!sealed_ || secret) ::unsetenv(key.c_str());
  // Out of `environ` now: the whole entry, name included, becomes zero bytes.
  for (std::span<char> entry : written_at_exec) {
    core::wipe_key({reinterpret_cast<std::uint8_t*>(entry.data()), entry.size()});
  }
  if (!sealed_) overlay_.erase(key);
}

std::vector<std::string> ProcessEnv::names() const {
  // Deferred variables are made first: one that cannot be made is not set.
  std::vector<std::string> pending;
  {
    std::lock_guard lock(mu_);
    for (const auto& entry : deferred_) pending.push_back(entry.first);
  }
  for (const auto& key : pending) (void)raw(key);
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const auto eq = text.find('=');
    std::string name(text.substr(0, eq));
    if (!overlay_.contains(name)) out.push_back(std::move(name));
  }
  for (const auto& [name, value] : overlay_) {
    if (value) out.push_back(name);
  }
  return out;
}

std::expected<std::filesystem::path, std::string> ProcessEnv::current_dir() const {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  if (ec) return std::unexpected("current_dir: " + ec.message());
  return dir;
}

std::optional<std::filesystem::path> ProcessEnv::fallback_home() const {
  // Only asked when $HOME is not absolute, so the process's own rule (password database) is it.
  return fs::DirEnvironment::from_process().home;
}

void ProcessEnv::seal() {
  std::lock_guard lock(mu_);
  sealed_ = true;
}

// SnapshotEnv

std::optional<std::string> SnapshotEnv::raw(std::string_view name) const {
  if (auto it = vars_.find(name); it != vars_.end()) return it->second;
  return std::nullopt;
}

void SnapshotEnv::set(std::string_view name, std::string_view value) {
  vars_.insert_or_assign(std::string(name), std::string(value));
}

void SnapshotEnv::unset(std::string_view name) {
  if (auto it = vars_.find(name); it != vars_.end()) vars_.erase(it);
}

std::vector<std::string> SnapshotEnv::names() const {
  std::vector<std::string> out;
  for (const auto& [name, value] : vars_) out.push_back(name);
  return out;
}

void clear_secret_variables(Env& env) {
  for (const std::string& name : env.names()) {
    if (name == kNodeSecretVariable || name.starts_with(kRegionSecretPrefix)) env.unset(name);
  }
}

}  // namespace zinq::node_identity
