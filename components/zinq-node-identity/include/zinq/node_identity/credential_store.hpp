// The credential store that keeps a node's secret between runs: entries addressed by a service
// name and a user name (the node's did:key text). On Linux it is a directory of small files,
// one per entry: `<config dir>/credentials/<hex of "user.service">`, the directory 0700 and
// every file 0600, replaced atomically. A file that is a symbolic link, belongs to another user
// or is open to group or others is refused, never read.
//
// Entries are read and written on the calling thread; two writers of one entry leave one of
// the two values.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <zinq/node_identity/env.hpp>

namespace zinq::node_identity {

// The service name of the current entry.
inline constexpr std::string_view kCredentialService = "zinq";
// Entries an earlier release wrote per role; read, never written.
inline constexpr std::string_view kLegacyNodeCredentialService = "zinq-node";
inline constexpr std::string_view kLegacyGatewayCredentialService = "zinq-gateway";

class CredentialEntry {
 public:
  virtual ~CredentialEntry() = default;
  // The stored value; absent when the entry does not exist. Errors are the store's own texts.
  [[nodiscard]] virtual std::expected<std::optional<std::string>, std::string> read() const = 0;
  // Creates the entry or replaces its value.
  [[nodiscard]] virtual std::expected<void, std::string> write(std::string_view value) const = 0;
  // Deletes the entry; true when there was one to delete.
  [[nodiscard]] virtual std::expected<bool, std::string> remove() const = 0;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // A handle on one entry, or the store's text why it cannot be reached.
  [[nodiscard]] virtual std::expected<std::unique_ptr<CredentialEntry>, std::string> entry(
      std::string_view service, std::string_view user) const = 0;
};

// The file-backed store. The configuration directory is resolved from `env` whenever an entry
// is made (ZINQ_CONFIG_DIR, else the user's configuration directory).
class FileCredentialStore final : public CredentialStore {
 public:
  explicit FileCredentialStore(const Env& env) : env_(env) {}
  [[nodiscard]] std::expected<std::unique_ptr<CredentialEntry>, std::string> entry(
      std::string_view service, std::string_view user) const override;

  // The file of an entry below a configuration directory.
  [[nodiscard]] static std::filesystem::path entry_path(const std::filesystem::path& config_dir,
                                                        std::string_view service,
                                                        std::string_view user);

 private:
  const Env& env_;
};

// Reads a small secret-holding file: absent when missing; an error text when it is a symbolic
// link, not a regular file, not owned by this user, or readable or writable by group or
// others. Shared by the credential store and the age identity file.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_private_file(
    const std::filesystem::path& file);

// Creates `dir` and its missing parents with mode 0700 and makes `dir` itself 0700.
[[nodiscard]] std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace zinq::node_identity
