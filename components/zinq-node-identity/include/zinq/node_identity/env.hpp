// Env: how identity set-up reads and changes its environment variables. The process form reads
// the real environment through an in-process overlay; the snapshot form is a plain map, so
// tests exercise every rule without touching the process.
//
// Secrets never enter the real environment: a variable whose name marks it as secret (see
// is_secret_variable_name) is set in the overlay only, where child processes and /proc cannot
// see it. Other variables set before `seal()` also go into the real environment (start-up, one
// thread); after `seal()` every change stays in the overlay, since setenv races with getenv on
// other threads. clear_secret_variables drops the node secret from both places once start-up
// is done.
//
// ProcessEnv is safe to use from several threads (the overlay is guarded); SnapshotEnv is a
// value like a std::map.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zinq/fs/dirs.hpp>

namespace zinq::node_identity {

inline constexpr std::string_view kNodeSecretVariable = "ZINQ_NODE_SECRET";
inline constexpr std::string_view kRegionVariable = "FLY_REGION";
inline constexpr std::string_view kRegionSecretPrefix = "ZINQ_DOZO_KEY_";
inline constexpr std::string_view kNodeNameVariable = "ZINQ_NODE_NAME";

// True when the name, upper-cased, holds SECRET, KEY, SEED, PHRASE or MNEMONIC: its value is
// secret material. The env-file loader encrypts such values and the process env keeps them
// out of the real environment.
[[nodiscard]] bool is_secret_variable_name(std::string_view name);

class Env {
 public:
  virtual ~Env() = default;

  // The value's bytes, absent when the variable is unset.
  [[nodiscard]] virtual std::optional<std::string> raw(std::string_view name) const = 0;
  virtual void set(std::string_view name, std::string_view value) = 0;
  virtual void unset(std::string_view name) = 0;
  // Every set variable's name.
  [[nodiscard]] virtual std::vector<std::string> names() const = 0;
  // The working directory, or "current_dir: {}" with the system's text.
  [[nodiscard]] virtual std::expected<std::filesystem::path, std::string> current_dir() const = 0;
  // The user's home directory when $HOME is not an absolute path (the password database).
  [[nodiscard]] virtual std::optional<std::filesystem::path> fallback_home() const = 0;
  // The system-wide configuration directory (the last candidate for identities.toml).
  [[nodiscard]] virtual std::filesystem::path system_config_dir() const { return "/etc/zinq"; }

  // The value when it is set and valid UTF-8; an unset or non-UTF-8 variable is absent.
  [[nodiscard]] std::optional<std::string> get(std::string_view name) const;
  // As get, and an empty value counts as absent too.
  [[nodiscard]] std::optional<std::string> get_non_empty(std::string_view name) const;
  // Set at all, whatever its value (even empty or not UTF-8).
  [[nodiscard]] bool contains(std::string_view name) const { return raw(name).has_value(); }
  // What the directory resolvers of zinq-fs read, taken from this environment.
  [[nodiscard]] fs::DirEnvironment dir_environment() const;
};

// The real environment behind an overlay. One per process: use ProcessEnv::instance().
class ProcessEnv final : public Env {
 public:
  [[nodiscard]] static ProcessEnv& instance();

  [[nodiscard]] std::optional<std::string> raw(std::string_view name) const override;
  void set(std::string_view name, std::string_view value) override;
  void unset(std::string_view name) override;
  [[nodiscard]] std::vector<std::string> names() const override;
  [[nodiscard]] std::expected<std::filesystem::path, std::string> current_dir() const override;
  [[nodiscard]] std::optional<std::filesystem::path> fallback_home() const override;

  // From now on the real environment is left alone (call once start-up has finished).
  void seal();

  // Sets the secret variable `name` (overlay only) to a value made at its first read, so that an
  // encrypted value is decrypted only by a run that reads it. `make` runs once, without the
  // environment's lock held (it may read other variables); when it gives nothing the variable
  // reads as unset. A later set or unset replaces it.
  void set_deferred(std::string_view name, std::function<std::optional<std::string>()> make);

 private:
  struct Deferred;

  ProcessEnv() = default;
  // The value of a deferred variable, made now if it was not yet.
  [[nodiscard]] std::optional<std::string> resolve(const std::string& key,
                                                   const std::shared_ptr<Deferred>& deferred) const;

  mutable std::mutex mu_;
  // Variables whose values are made at their first read; a name is never in both maps.
  mutable std::map<std::string, std::shared_ptr<Deferred>, std::less<>> deferred_;
  // An entry without a value hides the real variable (it was unset here).
  mutable std::map<std::string, std::optional<std::string>, std::less<>> overlay_;
  bool sealed_ = false;
};

// A map of variables with a fixed working directory; nothing outside it is consulted.
class SnapshotEnv final : public Env {
 public:
  SnapshotEnv() = default;
  explicit SnapshotEnv(std::map<std::string, std::string, std::less<>> vars,
                       std::filesystem::path cwd = "/")
      : vars_(std::move(vars)), cwd_(std::move(cwd)) {}

  [[nodiscard]] std::optional<std::string> raw(std::string_view name) const override;
  void set(std::string_view name, std::string_view value) override;
  void unset(std::string_view name) override;
  [[nodiscard]] std::vector<std::string> names() const override;
  [[nodiscard]] std::expected<std::filesystem::path, std::string> current_dir() const override {
    return cwd_;
  }
  [[nodiscard]] std::optional<std::filesystem::path> fallback_home() const override {
    return std::nullopt;
  }
  [[nodiscard]] std::filesystem::path system_config_dir() const override {
    return system_config_dir_;
  }
  void set_system_config_dir(std::filesystem::path dir) { system_config_dir_ = std::move(dir); }

  [[nodiscard]] const std::map<std::string, std::string, std::less<>>& vars() const {
    return vars_;
  }

 private:
  std::map<std::string, std::string, std::less<>> vars_;
  std::filesystem::path cwd_;
  std::filesystem::path system_config_dir_ = "/etc/zinq";
};

// Unsets ZINQ_NODE_SECRET and every ZINQ_DOZO_KEY_* variable. The node's start-up calls it
// once the secret has been resolved and stored, so the secret stays in no environment.
void clear_secret_variables(Env& env);

}  // namespace zinq::node_identity
