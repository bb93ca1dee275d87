#pragma once
// Wallets on this machine and the `wallet` command group.
//
// A wallet's values live in the wallet store (every wallet known here, its seed phrase
// age-encrypted), in the working directory's `.env.local` (ZINQ_WALLET, and after create and
// import ZINQ_SEED_PHRASE, always encrypted), in the process environment (ZINQ_WALLET) and,
// read only as a fallback, in the OS credential store (service "zinq-wallet", account the
// wallet id).
//
// `create` and `import` carry a seed phrase (the node returns a new one, or receives the
// user's), so they talk only to a node on this machine: a target whose addresses are not all
// loopback is refused before anything is sent. The phrase is printed once by `create` and
// never logged.

#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zinq/cli/command_env.hpp"
#include "zinq/endpoint/endpoint_addr.hpp"
#include "zinq/node_identity/credential_store.hpp"
#include "zinq/node_identity/env_file.hpp"
#include "zinq/wallet_store/wallet_store.hpp"

namespace zinq::cli {

inline constexpr std::string_view kWalletVariable = "ZINQ_WALLET";
inline constexpr std::string_view kSeedPhraseVariable = "ZINQ_SEED_PHRASE";
inline constexpr std::string_view kWalletCredentialService = "zinq-wallet";

// ---------------------------------------------------------------------------------------
// The working directory's env file and wallet look-up.

// Sets `key` in `<dir>/.env.local` (encrypted when the loader counts it secret).
[[nodiscard]] std::expected<void, std::string> write_env_local_var(
    const node_identity::EnvFileLoader& manager, std::string_view key, std::string_view value,
    const std::filesystem::path& dir);
// Removes `key`; a file without it is left untouched (not even rewritten).
[[nodiscard]] std::expected<void, std::string> remove_env_local_var(
    const node_identity::EnvFileLoader& manager, std::string_view key, const std::filesystem::path& dir);

// By URN first (when the reference parses as one), then by slug after full Unicode
// lower-casing of both.
[[nodiscard]] const wallet_store::WalletEntry* find_wallet(const wallet_store::WalletStore& store,
                                                           std::string_view reference);
[[nodiscard]] const wallet_store::WalletEntry* find_wallet_by_slug(const wallet_store::WalletStore& store,
                                                                   std::string_view reference);
// Full Unicode lower-casing (invalid UTF-8 kept byte for byte).
[[nodiscard]] std::string unicode_lower(std::string_view text);
[[nodiscard]] std::expected<std::string, std::string> wallet_seed_phrase(const wallet_store::WalletStore& store,
                                                                         const wallet_store::WalletEntry& entry);

// ---------------------------------------------------------------------------------------
// Local wallet values.

// One line: from a terminal without echo (prompt on standard error), else from standard
// input, trimmed.
[[nodiscard]] std::expected<std::string, std::string> prompt_seed_phrase();
// The same, reading from `fd` and prompting on `err` when `fd` is a terminal.
[[nodiscard]] std::expected<std::string, std::string> read_seed_phrase_from(int fd, std::ostream& err);

[[nodiscard]] std::expected<void, std::string> store_active_wallet_env(const CommandEnv& ctx,
                                                                       std::string_view wallet_id);
[[nodiscard]] std::expected<void, std::string> store_seed_phrase_env(const CommandEnv& ctx,
                                                                     std::string_view phrase);
[[nodiscard]] std::expected<void, std::string> clear_active_wallet_env(const CommandEnv& ctx);

[[nodiscard]] std::expected<std::string, std::string> keychain_seed_phrase(
    const node_identity::CredentialStore& store, std::string_view wallet_id);
[[nodiscard]] std::expected<void, std::string> delete_keychain_seed_phrase(
    const node_identity::CredentialStore& store, std::string_view wallet_id);

// Adds the wallet unless its URN is stored already (then nothing changes). The phrase is
// given in clear and encrypted once, by the store's save.
[[nodiscard]] std::expected<void, std::string> wallet_store_upsert(const node_identity::Env& env,
                                                                   const core::WorkspaceId& wallet_id,
                                                                   std::string_view slug, std::string_view did,
                                                                   std::string_view phrase);
// The seed phrase of a wallet: the store's entry, else the OS credential store's (checked as
// a mnemonic and then copied into the store with an empty slug).
[[nodiscard]] std::expected<std::string, std::string> resolve_wallet_identity(
    const node_identity::Env& env, const node_identity::CredentialStore& credentials,
    const core::WorkspaceId& wallet_id);

// ---------------------------------------------------------------------------------------
// The wallet command group.

struct WalletCommand {
  struct Create {
    std::optional<std::string> name;
  };
  struct Import {
    std::optional<std::string> name;
  };
  struct Show {};
  struct List {};
  struct Use {
    std::string wallet;
  };
  std::variant<Create, Import, Show, List, Use> value;
};

struct WalletSubcommandSpec {
  std::string_view name;
  std::string_view help;
  std::string_view long_help;  // empty: none
};
inline constexpr std::string_view kWalletGroupHelp = "Manage the user wallet";
inline constexpr std::string_view kWalletNameHelp = "Human-readable wallet name (defaults to a random petname)";
inline constexpr std::string_view kWalletUseArgHelp = "Wallet URN or slug name";
inline constexpr WalletSubcommandSpec kWalletSubcommands[] = {
    {"create", "Create a new wallet on the connected node",
     "Create a new wallet on the connected node.\n\nThe node generates a 12-word BIP39 seed phrase, creates "
     "the wallet workspace, and returns the mnemonic. The CLI stores it in the local wallet store and sets "
     "`ZINQ_WALLET` to the wallet ID."},
    {"import", "Import an existing wallet from a BIP39 seed phrase",
     "Import an existing wallet from a BIP39 seed phrase.\n\nPrompts for the 12-word seed phrase, sends it "
     "to the node for wallet workspace recreation, then stores the phrase in the local wallet store and "
     "sets `ZINQ_WALLET`."},
    {"show", "Display wallet information (DID, root workspace, workspace count)",
     "Display wallet information (DID, root workspace, workspace count).\n\nRequires an active session."},
    {"list", "List wallet workspaces on the connected node", ""},
    {"use", "Activate a wallet from the local wallet store",
     "Activate a wallet from the local wallet store.\n\nAccepts a wallet URN or slug name. The seed phrase "
     "is retrieved from the local store \xe2\x80\x94 no interactive prompt needed."},
};

// An adjective and an animal from zinq-core's word lists, joined by "-".
[[nodiscard]] std::string generate_wallet_petname();

// True when every address of the target is a loopback address (and there is one): a node on
// this machine.
[[nodiscard]] bool is_local_node_addr(const endpoint::EndpointAddr& addr);

// Runs one wallet subcommand; the text to print or the error text.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> run_wallet_command(
    WalletCommand command, const CommandEnv& ctx);

// ---------------------------------------------------------------------------------------
// The browser sign-in's poll answer.

struct PollSuccess {
  std::string wallet_id;
  std::string wallet_name;
  friend bool operator==(const PollSuccess&, const PollSuccess&) = default;
};

// A strict JSON reader: one object ({"walletId", "walletName"}, other keys skipped, a
// duplicate or missing key an error, `walletId` checked first) or a two-string array; only
// white space after it; at most 128 levels of nesting.
[[nodiscard]] std::expected<PollSuccess, std::string> read_poll_success(std::string_view body);

}  // namespace zinq::cli
