#pragma once
// Sessions: the handshake on "zinq/session/1" that proves to the local node that the user
// holds the active wallet's signing key, and the per-directory store of the token it returns.
//
// The token lives in `<scope>/.zinq/session/tok-<tag>` (0600, written atomically), where the
// tag is the first 16 hexadecimal digits of BLAKE3 of "zinq-session-v1": the same in every run,
// so any later command in the scope directory or below finds it by searching upward. A token
// is live for 300 seconds from its file's modification time (a time in the future counts as
// expired); the node is never asked.
//
// The challenge is answered by signing "zinq-session-challenge-v1", the node's 32-byte key and
// the 32 nonce bytes, never the bare bytes a node sent, so a node cannot obtain the user's
// signature over a message of its choosing; a nonce of any other length is refused.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zinq/cli/command_env.hpp"
#include "zinq/client_quic/client.hpp"
#include "zinq/client_quic/error.hpp"
#include "zinq/node_identity/identity.hpp"

namespace zinq::cli {

inline constexpr std::string_view kSessionAlpn = "zinq/session/1";
inline constexpr std::string_view kSessionTagText = "zinq-session-v1";
inline constexpr std::uint64_t kSessionLifetimeSeconds = 300;
inline constexpr std::uint16_t kLocalDaemonPort = 4242;

enum class SessionCommand { Create, Show, Destroy };

// The group's grammar, as the program's parser declares it.
struct SubcommandSpec {
  std::string_view name;
  std::string_view help;
};
inline constexpr std::string_view kSessionGroupHelp = "Session management subcommands";
inline constexpr SubcommandSpec kSessionSubcommands[] = {
    {"create", "Establish a session with the local daemon"},
    {"show", "Show current session status"},
    {"destroy", "Destroy the current session token"},
};
// The command of a subcommand word; none for another word.
[[nodiscard]] std::optional<SessionCommand> session_command_from_word(std::string_view word);

// "tok-" and the first 16 lower-case hex digits of BLAKE3("zinq-session-v1").
[[nodiscard]] std::string session_token_tag();
[[nodiscard]] std::string session_token_file_name();

struct FoundSessionToken {
  std::string token;
  std::filesystem::path path;
};

// The nearest non-empty token file at or above `dir` (white space trimmed; a blank file is
// passed over). "failed to read token file: {}".
[[nodiscard]] std::expected<std::optional<FoundSessionToken>, std::string> read_session_token_file_in(
    const std::filesystem::path& dir);
// The same from the current directory ("cannot determine current directory: {}").
[[nodiscard]] std::expected<std::optional<FoundSessionToken>, std::string> read_session_token_file();

// Whole seconds since the file was last modified; the largest value when that lies in the
// future. "cannot stat token file: file read error: {path}: {}".
[[nodiscard]] std::expected<std::uint64_t, std::string> session_token_age(const std::filesystem::path& file);

// The live token seen from `dir`: none when there is none or it is 300 seconds old or more
// (then its file is removed).
[[nodiscard]] std::expected<std::optional<std::string>, std::string> load_session_token_in(
    const std::filesystem::path& dir);
// The token that other commands attach to their requests, from the current directory.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> load_session_token();

// The identity whose key the handshake proves: ZINQ_WALLET (or, without it, ZINQ_WALLET of
// the working directory's .env.local), else the only wallet of the store (activated in
// .env.local with a notice on `err`), its seed phrase from the wallet store or the OS
// credential store.
[[nodiscard]] std::expected<node_identity::Identity, std::string> select_active_wallet(const CommandEnv& ctx);
// The did:key text of the active wallet.
[[nodiscard]] std::expected<std::string, std::string> active_wallet_display_id(const CommandEnv& ctx);

struct SessionEstablished {
  std::string session_token;
  std::uint64_t workspace_count = 0;
};

// The exchange on the client's "zinq/session/1" connection: init request, challenge, signed
// answer, result. Failures are QuicClientError (`Protocol` of the service, `Server` for the
// node's Error answer, the connection's own error).
[[nodiscard]] asio::awaitable<std::expected<SessionEstablished, client_quic::QuicClientError>>
session_handshake(client_quic::QuicClient& client, const node_identity::Identity& identity);

// What one handshake left behind: the wallet's did:key, the node's answer, the token file.
struct StoredSession {
  std::string did;
  SessionEstablished established;
  std::filesystem::path token_file;
};

// Select, connect to the local node, handshake, close the endpoint, and store the token in
// `scope`/.zinq/session (with the ignore files beside it when they are missing).
[[nodiscard]] asio::awaitable<std::expected<StoredSession, std::string>> establish_session(
    const CommandEnv& ctx, const std::filesystem::path& scope);
// establish_session in the working directory; the five confirmation lines.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> create_session(const CommandEnv& ctx);
// A new session for a command whose token is near its end: made as create_session makes one
// (same wallet selection, same handshake, same errors) and stored in the scope of the token
// file the working directory sees (the working directory itself when it sees none). The new
// token.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> renew_session(const CommandEnv& ctx);
// The program's name for create_session.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> session_create_command(
    const CommandEnv& ctx);
// Removes the token file that the working directory sees.
[[nodiscard]] std::expected<std::string, std::string> destroy_session(const CommandEnv& ctx);
// destroy_session (its outcome ignored), then create_session.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> recreate_session(const CommandEnv& ctx);
[[nodiscard]] std::expected<std::string, std::string> show_session(const CommandEnv& ctx);

[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> run_session_command(
    SessionCommand command, const CommandEnv& ctx);

}  // namespace zinq::cli
