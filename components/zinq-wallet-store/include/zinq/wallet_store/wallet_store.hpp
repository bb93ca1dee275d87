#pragma once
// The wallet store: the per-user file of the wallets that this machine's user created,
// imported or activated, `<home>/.local/state/zinq/wallets.toml`:
//
//   version = 1
//
//   [[wallets]]
//   urn = "urn:zinq:wallet:<uuid>"
//   slug = "calm-otter"
//   did = "did:key:z6Mk..."
//   seed_phrase = "ENC[AGE:b64:...]"
//
// The seed phrase is never on disk in clear: it is age-encrypted to the user's age key (the
// one the encrypted env files use) once, by `wallet_store_save`. The directory is 0700, the
// file 0600 and replaced atomically, so a reader sees the old file or the new one. Two
// commands that add wallets at once are serialised by an exclusive flock on
// `wallets.toml.lock`, held around the whole load-modify-save (`WalletStoreLock`,
// `wallet_store_add_if_absent`), so neither loses the other's entry.
//
// A loaded store belongs to one command; the functions keep no state of their own.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zinq/core/error/wallet_store_error.hpp>
#include <zinq/core/workspace_id.hpp>
#include <zinq/node_identity/env.hpp>
#include <zinq/node_identity/env_file.hpp>

namespace zinq::wallet_store {

inline constexpr std::uint32_t kWalletStoreVersion = 1;
inline constexpr std::string_view kWalletStoreRelativePath = ".local/state/zinq/wallets.toml";

// One wallet as stored; `seed_phrase` is the stored text ("ENC[AGE:b64:...]" as written here).
struct WalletEntry {
  core::WorkspaceId urn;
  std::string slug;
  std::string did;
  std::string seed_phrase;

  friend bool operator==(const WalletEntry&, const WalletEntry&) = default;
};

// The document. Unknown keys are dropped on reading.
struct WalletStoreFile {
  std::uint32_t version = kWalletStoreVersion;
  std::vector<WalletEntry> wallets;

  friend bool operator==(const WalletStoreFile&, const WalletStoreFile&) = default;
};

// A wallet to add, its phrase in clear (encrypted by wallet_store_save).
struct NewWallet {
  core::WorkspaceId urn;
  std::string slug;
  std::string did;
  std::string seed_phrase;
};

// The loaded store with the age key that encrypts on save and decrypts for the callers.
struct WalletStore {
  std::filesystem::path path;
  std::uint32_t version = kWalletStoreVersion;
  std::vector<WalletEntry> wallets;
  node_identity::EnvFileLoader identity = node_identity::EnvFileLoader::without_key();
};

// How the age key is opened: a command that only reads needs the key to exist; one that may
// write creates the user's key when there is none yet (so a first `wallet create` works).
enum class StoreAccess { Read, Write };

// `<home>/.local/state/zinq/wallets.toml`; Format "cannot determine home directory" without
// a home. Touches no file.
[[nodiscard]] std::expected<std::filesystem::path, core::WalletStoreError> wallet_store_path(
    const node_identity::Env& env);

// The document of a text. Errors: the reader's message (duplicate keys, a missing key named
// "missing field `{}`", a wrong type "invalid type for `{}`: expected {}", a wallet URN that
// does not parse).
[[nodiscard]] std::expected<WalletStoreFile, std::string> parse_wallet_store_text(std::string_view text);
// The text of a document: `version` first, then one [[wallets]] table per entry with its keys
// in the order urn, slug, did, seed_phrase, all TOML basic strings.
[[nodiscard]] std::string wallet_store_text(const WalletStoreFile& file);

// Loads the whole store. Order: path, age key (Encryption "failed to load AGE key: {}", also
// when there is no file), the file (missing: version 1, no wallets; other failures Io), the
// document (Format with the reader's message). Writes nothing, except that StoreAccess::Write
// creates a missing age key.
[[nodiscard]] std::expected<WalletStore, core::WalletStoreError> wallet_store_load(
    const node_identity::Env& env, StoreAccess access = StoreAccess::Read);

// Adds `wallet` to `store` and writes the whole store. Duplicate {urn} when the store already
// holds that URN (nothing encrypted, nothing written); Encryption when the phrase cannot be
// encrypted; Io when the directory or the file cannot be written. The entry stays in `store`
// once appended, even if writing fails. The caller holds the store's lock.
[[nodiscard]] std::expected<void, core::WalletStoreError> wallet_store_save(WalletStore& store,
                                                                            NewWallet wallet);

// The first entry whose URN equals `urn` (same text, UUID and kind).
[[nodiscard]] const WalletEntry* wallet_store_find(const WalletStore& store,
                                                   const core::WorkspaceId& urn);

// The phrase of an entry in clear: decrypted with the store's key when it is encrypted, a
// plain stored value as it stands. Encryption with the facility's text on failure.
[[nodiscard]] std::expected<std::string, core::WalletStoreError> wallet_store_seed_phrase(
    const WalletStore& store, const WalletEntry& entry);

// The exclusive lock of one store file (`<store>.lock`, 0600 in the store's 0700 directory),
// held until destroyed. Blocks while another process holds it.
class WalletStoreLock {
 public:
  [[nodiscard]] static std::expected<WalletStoreLock, core::WalletStoreError> acquire(
      const std::filesystem::path& store_path);
  WalletStoreLock(WalletStoreLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  WalletStoreLock& operator=(WalletStoreLock&&) = delete;
  WalletStoreLock(const WalletStoreLock&) = delete;
  WalletStoreLock& operator=(const WalletStoreLock&) = delete;
  ~WalletStoreLock();

 private:
  explicit WalletStoreLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Under the lock: load for writing, and save `wallet` unless its URN is already stored (then
// nothing changes, whatever its slug, DID or phrase). True when it was added.
[[nodiscard]] std::expected<bool, core::WalletStoreError> wallet_store_add_if_absent(
    const node_identity::Env& env, NewWallet wallet);

}  // namespace zinq::wallet_store
