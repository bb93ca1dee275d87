/*
 * Finds a wallet by id or slug, obtains its seed phrase, and keeps the wallet variables of
 * `.env.local` up to date. A phrase can come from the local wallet store, the OS keychain or a
 * typed or piped line; resolve_wallet_identity tries the store before the keychain and copies a
 * keychain phrase into the store. Edits to the env file share one pattern: open a manager in write
 * mode, change the file, and then, for the active wallet, change the in-process environment too.
 * Failures travel back as text, with context added at each level.
 */
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include <utf8proc.h>

#include "trim_blank.hpp"
#include "zinq/cli/wallet.hpp"
#include "zinq/node_identity/identity.hpp"

namespace zinq::cli {
namespace {

std::filesystem::path env_local(const std::filesystem::path& dir) { return dir / ".env.local"; }

using detail::trim_blank;

// One line from `fd` (without its line break); false at the end of input before any byte.
std::expected<std::string, std::string> read_line(int fd) {
  std::string line;
  char c = 0;
  for (;;) {
    // One byte per call, so nothing past the line break is taken from the descriptor; a larger
    // read would swallow input meant for the next reader.
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      // A signal can interrupt the read before a byte arrives; that is a retry, not a failure.
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    // End of input closes the line just as a line break does, so exhausted input yields an empty
    // string and a last line without a break is still returned.
    if (n == 0 || c == '\n') break;
    line.push_back(c);
  }
  return line;
}

std::expected<node_identity::EnvFileLoader, std::string> writing_manager(const CommandEnv& ctx) {
  auto manager = node_identity::EnvFileLoader::open(*ctx.env, node_identity::EnvFileLoader::Mode::Write);
  if (!manager) return std::unexpected("failed to initialise the env-file manager: " + manager.error());
  return manager;
}

}  // namespace

// The caller passes in the open manager, which this function neither opens nor checks;
// writing_manager supplies one in the callers below.
std::expected<void, std::string> write_env_local_var(const node_identity::EnvFileLoader& manager,
                                                     std::string_view key, std::string_view value,
                                                     const std::filesystem::path& dir) {
  return node_identity::set_env_file_var(manager, key, value, env_local(dir));
}

std::expected<void, std::string> remove_env_local_var(const node_identity::EnvFileLoader& manager,
                                                      std::string_view key, const std::filesystem::path& dir) {
  auto document = manager.read_for_edit(env_local(dir));
  if (!document) return std::unexpected(document.error());
  // When there is nothing to remove the file is not rewritten, and the call still counts as a
  // success.
  if (!document->remove(key)) return {};
  return manager.write(env_local(dir), *document);
}

// Lowercases one code point at a time, independent of locale. Both sides of a slug comparison go
// through it, so "É" (C3 89) and "é" (C3 A9) compare equal.
std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                                    static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
    // A byte that does not decode as UTF-8 is copied unchanged and skipped singly, so malformed
    // text still reaches the end of the loop.
    if (n <= 0) {
      out.push_back(text[pos++]);
      continue;
    }
    utf8proc_uint8_t buf[4];
    const auto m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(m));
    // Advance by the bytes read, not the bytes written, because case mapping can change the
    // length: the Kelvin sign takes 3 bytes and becomes a 1-byte "k".
    pos += static_cast<std::size_t>(n);
  }
  return out;
}

// The result points into `store.wallets`, so it is valid while the store lives and that list is
// unchanged. With equal slugs the first entry wins; null means no match.
const wallet_store::WalletEntry* find_wallet_by_slug(const wallet_store::WalletStore& store,
                                                     std::string_view reference) {
  const std::string wanted = unicode_lower(reference);
  for (const auto& entry : store.wallets) {
    if (unicode_lower(entry.slug) == wanted) return &entry;
  }
  return nullptr;
}

const wallet_store::WalletEntry* find_wallet(const wallet_store::WalletStore& store, std::string_view reference) {
  // An id match takes precedence. Text that parses as an id but is not in the store is still tried
  // as a slug.
  if (auto id = core::parse_workspace_id(reference)) {
    if (const auto* entry = wallet_store::wallet_store_find(store, *id)) return entry;
  }
  return find_wallet_by_slug(store, reference);
}

std::expected<std::string, std::string> wallet_seed_phrase(const wallet_store::WalletStore& store,
                                                           const wallet_store::WalletEntry& entry) {
  auto phrase = wallet_store::wallet_store_seed_phrase(store, entry);
  if (!phrase) return std::unexpected(phrase.error().to_string());
  return std::move(*phrase);
}

std::expected<std::string, std::string> read_seed_phrase_from(int fd, std::ostream& err) {
  if (::isatty(fd) == 1) {
    err << "Enter your 12-word seed phrase:\n" << std::flush;
    termios saved{};
    // The terminal mode is changed only if the current one could be read, since otherwise there
    // would be nothing to restore.
    const bool have_mode = ::tcgetattr(fd, &saved) == 0;
    if (have_mode) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      // With ECHO off the typed words stay hidden, while ECHONL still shows the Enter key's line
      // break so later output starts on a fresh line.
      quiet.c_lflag |= ECHONL;
      ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    auto line = read_line(fd);
    // Restored before the result is checked, so a failed read also leaves the terminal echoing
    // again.
    if (have_mode) ::tcsetattr(fd, TCSAFLUSH, &saved);
    if (!line) return std::unexpected("failed to read seed phrase: " + line.error());
    return trim_blank(*line);
  }
  // Piped or redirected input gets no prompt and no mode change.
  auto line = read_line(fd);
  if (!line) return std::unexpected("failed to read seed phrase from stdin: " + line.error());
  return trim_blank(*line);
}

std::expected<std::string, std::string> prompt_seed_phrase() { return read_seed_phrase_from(0, std::cerr); }

std::expected<void, std::string> store_active_wallet_env(const CommandEnv& ctx, std::string_view wallet_id) {
  auto manager = writing_manager(ctx);
  if (!manager) return std::unexpected(manager.error());
  if (auto written = write_env_local_var(*manager, kWalletVariable, wallet_id, ctx.cwd); !written) {
    return std::unexpected("failed to write ZINQ_WALLET to .env.local: " + written.error());
  }
  // Set after the file write has succeeded, so a failure leaves the running process on its
  // previous wallet.
  ctx.env->set(kWalletVariable, wallet_id);
  return {};
}

// Changes the file alone; unlike store_active_wallet_env it leaves `ctx.env` as it was.
std::expected<void, std::string> store_seed_phrase_env(const CommandEnv& ctx, std::string_view phrase) {
  auto manager = writing_manager(ctx);
  if (!manager) return std::unexpected(manager.error());
  if (auto written = write_env_local_var(*manager, kSeedPhraseVariable, phrase, ctx.cwd); !written) {
    return std::unexpected("failed to write ZINQ_SEED_PHRASE to .env.local: " + written.error());
  }
  return {};
}

std::expected<void, std::string> clear_active_wallet_env(const CommandEnv& ctx) {
  auto manager = writing_manager(ctx);
  if (!manager) return std::unexpected(manager.error());
  if (auto removed = remove_env_local_var(*manager, kWalletVariable, ctx.cwd); !removed) {
    return std::unexpected("failed to clear ZINQ_WALLET from .env.local: " + removed.error());
  }
  ctx.env->unset(kWalletVariable);
  return {};
}

std::expected<std::string, std::string> keychain_seed_phrase(const node_identity::CredentialStore& store,
                                                             std::string_view wallet_id) {
  auto entry = store.entry(kWalletCredentialService, wallet_id);
  if (!entry) return std::unexpected("failed to create keychain entry: " + entry.error());
  auto secret = (*entry)->read();
  if (!secret) return std::unexpected("seed phrase not found for wallet " + std::string(wallet_id) + ": " + secret.error());
  // The read can succeed and still hold no secret, hence the second check and the double
  // dereference below.
  if (!*secret) return std::unexpected("seed phrase not found for wallet " + std::string(wallet_id) + ": no entry");
  return std::move(**secret);
}

std::expected<void, std::string> delete_keychain_seed_phrase(const node_identity::CredentialStore& store,
                                                             std::string_view wallet_id) {
  auto entry = store.entry(kWalletCredentialService, wallet_id);
  if (!entry) return std::unexpected("failed to access keychain: " + entry.error());
  if (auto removed = (*entry)->remove(); !removed) {
    return std::unexpected("failed to remove seed phrase: " + removed.error());
  }
  return {};
}

std::expected<void, std::string> wallet_store_upsert(const node_identity::Env& env, const core::WorkspaceId& wallet_id,
                                                     std::string_view slug, std::string_view did,
                                                     std::string_view phrase) {
  auto added = wallet_store::wallet_store_add_if_absent(
      env, {wallet_id, std::string(slug), std::string(did), std::string(phrase)});
  // The success value is dropped, so callers cannot tell a new entry from one that was already
  // there.
  if (!added) return std::unexpected("failed to store wallet: " + added.error().to_string());
  return {};
}

// A store that fails to load, or lacks the wallet, leads on to the keychain. A wallet that is in
// the store but whose phrase cannot be obtained ends in an error instead.
std::expected<std::string, std::string> resolve_wallet_identity(const node_identity::Env& env,
                                                                 const node_identity::CredentialStore& credentials,
                                                                 const core::WorkspaceId& wallet_id) {
  if (auto store = wallet_store::wallet_store_load(env)) {
    if (const auto* entry = wallet_store::wallet_store_find(*store, wallet_id)) {
      auto phrase = wallet_seed_phrase(*store, *entry);
      if (!phrase) return std::unexpected("failed to decrypt seed phrase: " + phrase.error());
      return phrase;
    }
  }
  auto phrase = keychain_seed_phrase(credentials, wallet_id.urn());
  if (!phrase) return std::unexpected(phrase.error());
  // Deriving the identity both validates the phrase and provides the DID that the store entry
  // needs.
  auto identity = node_identity::user_identity_from_mnemonic(*phrase);
  if (!identity) return std::unexpected("invalid seed phrase in OS keychain: " + identity.error().to_string());
  (void)wallet_store_upsert(env, wallet_id, "", identity->did(), *phrase);
  // The copy into the store is best effort: its result is ignored, and the phrase is returned
  // either way.
  return phrase;
}

}  // namespace zinq::cli
