/*
 * Turns the wallet document into text and back, and adds wallets to the stored file. Reading runs
 * from text prepared for toml++ through a parsed tree to typed readers, which stop at the first
 * problem and return it as a message. Loading joins the path, the age key and the document in a
 * WalletStore, and saving encrypts one new phrase, appends the entry and rewrites the whole file
 * from memory. Neither of them locks, so a caller that pairs them must hold WalletStoreLock from
 * before the load until the save returns, as wallet_store_add_if_absent does.
 */
#include "zinq/wallet_store/wallet_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include <toml++/toml.h>

#include "zinq/fs/file_ops.hpp"
#include "zinq/fs/toml_text.hpp"
#include "zinq/node_identity/credential_store.hpp"

namespace zinq::wallet_store {
namespace {

using core::WalletStoreError;

std::string missing(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string wrong_type(std::string_view key, std::string_view expected) {
  return "invalid type for `" + std::string(key) + "`: expected " + std::string(expected);
}

// The message with where toml++ found it; the column is counted in the text as written, before
// non-ASCII characters were escaped for toml++.
std::string located(const fs::PreparedToml& source, std::string message,
                    const toml::source_region& where) {
  if (where.begin.line == 0) return message;
  return message + " at line " + std::to_string(where.begin.line) + " column " +
         std::to_string(source.original_column(where.begin.line, where.begin.column));
}

std::expected<std::string, std::string> required_string(const fs::PreparedToml& source,
                                                        const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  // A missing key has no node of its own, so the message points at the table that lacks it.
  if (node == nullptr) return std::unexpected(located(source, missing(key), table.source()));
  const auto* text = node->as_string();
  // Nothing is converted: urn = 5 is a type error, not the string "5".
  if (text == nullptr) return std::unexpected(located(source, wrong_type(key, "a string"), node->source()));
  return text->get();
}

std::expected<WalletEntry, std::string> read_entry(const fs::PreparedToml& source,
                                                   const toml::table& table) {
  auto urn = required_string(source, table, "urn");
  if (!urn) return std::unexpected(urn.error());
  auto slug = required_string(source, table, "slug");
  if (!slug) return std::unexpected(slug.error());
  auto did = required_string(source, table, "did");
  if (!did) return std::unexpected(did.error());
  auto phrase = required_string(source, table, "seed_phrase");
  if (!phrase) return std::unexpected(phrase.error());
  // The URN is parsed only after all four keys were found to be strings, so an entry with both a
  // malformed URN and a missing slug reports the slug.
  auto id = core::parse_workspace_id(*urn);
  if (!id) {
    return std::unexpected(located(source, "invalid `urn`: " + id.error().to_string(),
                                   table.get("urn")->source()));
  }
  return WalletEntry{std::move(*id), std::move(*slug), std::move(*did), std::move(*phrase)};
}

std::expected<WalletStoreFile, std::string> read_document(const fs::PreparedToml& source,
                                                          const toml::table& root) {
  WalletStoreFile file;
  const toml::node* version = root.get("version");
  // The version has no default in a text, so an empty file is an error, whereas a missing file
  // loads as an empty store.
  if (version == nullptr) return std::unexpected(missing("version"));
  const auto* number = version->as_integer();
  // TOML integers are 64-bit signed, so the range is checked before the cast; 4294967296 would
  // otherwise wrap to 0.
  if (number == nullptr || number->get() < 0 ||
      number->get() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(located(source, wrong_type("version", "an unsigned 32-bit integer"), version->source()));
  }
  // Any version in range is accepted and kept, not compared with kWalletStoreVersion: a file with
  // version 7 is saved as version 7 again.
  file.version = static_cast<std::uint32_t>(number->get());
  const toml::node* wallets = root.get("wallets");
  if (wallets == nullptr) return file;
  const auto* array = wallets->as_array();
  if (array == nullptr) {
    return std::unexpected(located(source, wrong_type("wallets", "an array of tables"), wallets->source()));
  }
  for (const toml::node& element : *array) {
    const auto* table = element.as_table();
    if (table == nullptr) {
      return std::unexpected(located(source, wrong_type("wallets", "an array of tables"), element.source()));
    }
    auto entry = read_entry(source, *table);
    // One bad entry fails the whole document. If it were skipped, the next save, which writes only
    // what is in memory, would erase it from the file.
    if (!entry) return std::unexpected(entry.error());
    file.wallets.push_back(std::move(*entry));
  }
  return file;
}

// A TOML basic string: quotes and backslashes escaped, control characters as \uXXXX.
void append_basic_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass the test for
    // control characters below. As unsigned values they reach the last branch and are written raw.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04X", byte);
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// The key is written bare, without quoting or escaping, so it must be a valid TOML bare key. Only
// the value may hold arbitrary characters.
void append_key(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += " = ";
  append_basic_string(out, value);
  out += '\n';
}

}  // namespace

std::expected<std::filesystem::path, WalletStoreError> wallet_store_path(const node_identity::Env& env) {
  const auto home = env.dir_environment().home;
  // A relative home is refused too, since the store's place would then depend on the working
  // directory.
  if (!home || home->empty() || !home->is_absolute()) {
    return std::unexpected(WalletStoreError::Format{"cannot determine home directory"});
  }
  return *home / kWalletStoreRelativePath;
}

std::expected<WalletStoreFile, std::string> parse_wallet_store_text(std::string_view text) {
  // toml++ reads only the ASCII text prepared for it.
  auto prepared = fs::prepare_toml_text(text);
  if (!prepared) return std::unexpected(prepared.error());
  try {
    const toml::table root = toml::parse(prepared->text);
    return read_document(*prepared, root);
  } catch (const toml::parse_error& error) {
    // This handler must come before the general one: toml::parse_error is itself a std::exception,
    // and caught there it would lose its line and column.
    return std::unexpected(located(*prepared, std::string(error.description()), error.source()));
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

std::string wallet_store_text(const WalletStoreFile& file) {
  // The version must precede the first [[wallets]] header, because in TOML a key after a header
  // belongs to that table.
  std::string out = "version = " + std::to_string(file.version) + "\n";
  for (const WalletEntry& entry : file.wallets) {
    out += "\n[[wallets]]\n";
    append_key(out, "urn", entry.urn.urn());
    append_key(out, "slug", entry.slug);
    append_key(out, "did", entry.did);
    append_key(out, "seed_phrase", entry.seed_phrase);
  }
  return out;
}

std::expected<WalletStore, WalletStoreError> wallet_store_load(const node_identity::Env& env,
                                                               StoreAccess access) {
  auto path = wallet_store_path(env);
  if (!path) return std::unexpected(path.error());
  auto identity = node_identity::EnvFileLoader::open(
      env, access == StoreAccess::Write ? node_identity::EnvFileLoader::Mode::Write
                                        : node_identity::EnvFileLoader::Mode::Read);
  if (!identity) {
    return std::unexpected(WalletStoreError::Encryption{"failed to load AGE key: " + identity.error()});
  }
  WalletStore store{*path, kWalletStoreVersion, {}, std::move(*identity)};
  auto text = fs::blocking::fs_read_to_string(*path);
  // A failed read and a missing file are kept apart: the outer result carries the failure, the
  // empty inner one means no file. Taking a failure for an empty store would let the next save
  // replace the existing wallets.
  if (!text) return std::unexpected(WalletStoreError::Io{text.error().to_string()});
  if (!*text) return store;
  auto file = parse_wallet_store_text(**text);
  if (!file) return std::unexpected(WalletStoreError::Format{file.error()});
  store.version = file->version;
  store.wallets = std::move(file->wallets);
  return store;
}

std::expected<void, WalletStoreError> wallet_store_save(WalletStore& store, NewWallet wallet) {
  if (wallet_store_find(store, wallet.urn) != nullptr) {
    return std::unexpected(WalletStoreError::Duplicate{wallet.urn.urn()});
  }
  // Encryption comes before the append, so a failure here leaves the store unchanged. After the
  // append a failed write leaves the entry in memory, and a second save of the same wallet into
  // this store returns Duplicate without writing.
  auto sealed = store.identity.encrypt_value(wallet.seed_phrase);
  if (!sealed) return std::unexpected(WalletStoreError::Encryption{sealed.error()});
  store.wallets.push_back(
      WalletEntry{std::move(wallet.urn), std::move(wallet.slug), std::move(wallet.did), std::move(*sealed)});
  // Every entry is rendered again, but only the new phrase was encrypted above; the others are
  // written as they were loaded.
  const std::string text = wallet_store_text(WalletStoreFile{store.version, store.wallets});
  if (store.path.has_parent_path()) {
    if (auto dir = node_identity::ensure_private_dir(store.path.parent_path()); !dir) {
      return std::unexpected(WalletStoreError::Io{dir.error()});
    }
  }
  if (auto written = fs::blocking::fs_write_atomic(store.path, fs::as_bytes(text), fs::FileSecrecy::Secret);
      !written) {
    return std::unexpected(WalletStoreError::Io{written.error().to_string()});
  }
  return {};
}

// The pointer refers into store.wallets, so a later wallet_store_save, which appends to that
// vector, can leave it dangling.
const WalletEntry* wallet_store_find(const WalletStore& store, const core::WorkspaceId& urn) {
  for (const WalletEntry& entry : store.wallets) {
    if (entry.urn == urn) return &entry;
  }
  return nullptr;
}

std::expected<std::string, WalletStoreError> wallet_store_seed_phrase(const WalletStore& store,
                                                                      const WalletEntry& entry) {
  if (!entry.seed_phrase.starts_with(node_identity::kEncryptedValuePrefix)) return entry.seed_phrase;
  auto phrase = store.identity.decrypt_value(entry.seed_phrase);
  if (!phrase) return std::unexpected(WalletStoreError::Encryption{phrase.error()});
  return std::move(*phrase);
}

std::expected<WalletStoreLock, WalletStoreError> WalletStoreLock::acquire(
    const std::filesystem::path& store_path) {
  // O_CREAT makes the lock file but not its directory, which may not exist before the first wallet
  // is added.
  if (store_path.has_parent_path()) {
    if (auto dir = node_identity::ensure_private_dir(store_path.parent_path()); !dir) {
      return std::unexpected(WalletStoreError::Io{dir.error()});
    }
  }
  std::filesystem::path lock_path = store_path;
  // The suffix is appended to the file name itself, giving wallets.toml.lock. A separate file is
  // locked because each save replaces the store file, and a flock stays with the old one.
  lock_path += ".lock";
  // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor and with it the
  // lock. O_NOFOLLOW makes the open fail when the lock path is a symbolic link.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return std::unexpected(
        WalletStoreError::Io{"cannot open " + fs::display_path(lock_path) + ": " + std::strerror(errno)});
  }
  int rc = 0;
  // A signal can interrupt the blocking wait, which is no failure, so the call is repeated.
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // close() may overwrite errno, so the reason for the failed lock is saved first.
    const int saved = errno;
    ::close(fd);
    return std::unexpected(
        WalletStoreError::Io{"cannot lock " + fs::display_path(lock_path) + ": " + std::strerror(saved)});
  }
  return WalletStoreLock(fd);
}

// A moved-from lock holds -1 and closes nothing. The lock file stays on disk: if it were removed,
// one process could lock the unlinked file while another locked a new one.
WalletStoreLock::~WalletStoreLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the flock
}

std::expected<bool, WalletStoreError> wallet_store_add_if_absent(const node_identity::Env& env,
                                                                 NewWallet wallet) {
  auto path = wallet_store_path(env);
  if (!path) return std::unexpected(path.error());
  // The lock is taken before the load and lives until the function returns. If two processes could
  // both load 5 wallets and each write 6, one new wallet would be lost.
  auto lock = WalletStoreLock::acquire(*path);
  if (!lock) return std::unexpected(lock.error());
  auto store = wallet_store_load(env, StoreAccess::Write);
  if (!store) return std::unexpected(store.error());
  // Checking here turns a stored URN into a plain false; wallet_store_save would report it as a
  // Duplicate error.
  if (wallet_store_find(*store, wallet.urn) != nullptr) return false;
  if (auto saved = wallet_store_save(*store, std::move(wallet)); !saved) {
    return std::unexpected(saved.error());
  }
  return true;
}

}  // namespace zinq::wallet_store
