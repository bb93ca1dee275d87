/*
 * Obtains, stores, finds and removes the session token with which a wallet identifies itself to a
 * node. To create one, select_active_wallet yields an identity, session_handshake signs the node's
 * nonce with it, and establish_session writes the returned token below `.zinq/session`. Lookups
 * walk from a directory up to the root, so a token also serves the subdirectories of its scope.
 * Expiry is not recorded in the file but judged from its modification time. The functions share no
 * state in memory; they meet in the token file, the environment and .env.local.
 */
#include "zinq/cli/session.hpp"

#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <limits>
#include <span>
#include <system_error>

#include "trim_blank.hpp"
#include "zinq/cli/wallet.hpp"
#include "zinq/client_quic/exchange.hpp"
#include "zinq/core/blake3.hpp"
#include "zinq/core/hex_text.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/fs/file_ops.hpp"
#include "zinq/node_identity/credential_store.hpp"
#include "zinq/protocol/message_type.hpp"
#include "zinq/protocol/records/session.hpp"

namespace zinq::cli {
namespace {

using client_quic::QuicClientError;

using detail::trim_blank;

// Attaches the session ALPN to the message, so that local failures of the handshake are reported
// as protocol errors, apart from refusals by the node, which use QuicClientError::server.
QuicClientError session_protocol(std::string message) {
  return QuicClientError::protocol(kSessionAlpn, std::move(message));
}

// The nonce bytes of `hex`: "odd-length hex string: {}", "invalid hex at offset {}: {}".
std::expected<std::vector<std::uint8_t>, std::string> decode_hex(std::string_view hex) {
  // Checked first because the loop reads digits in pairs; with an even size hex[i + 1] is always
  // in range.
  if (hex.size() % 2 != 0) return std::unexpected("odd-length hex string: " + std::to_string(hex.size()));
  std::vector<std::uint8_t> out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = core::hex_digit_value(hex[i]);
    const int lo = core::hex_digit_value(hex[i + 1]);
    // A negative value marks a character that is no hex digit. The offset counts characters, not
    // bytes: "00zz" is reported at offset 2.
    if (hi < 0 || lo < 0) {
      return std::unexpected("invalid hex at offset " + std::to_string(i) + ": " + std::string(hex.substr(i, 2)));
    }
    // High digit first: "7f" gives 7 * 16 + 15 = 127.
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

// Turns both ways of getting no frame into errors: a failed read, and a stream that ends cleanly
// before a frame, which arrives as an empty optional. Callers therefore hold a frame whenever the
// result has a value.
asio::awaitable<std::expected<protocol::TypedFrame, QuicClientError>> next_frame(endpoint::RecvStream& recv) {
  auto frame = co_await client_quic::read_frame_or_end(recv);
  if (!frame) co_return std::unexpected(session_protocol(client_quic::error_text_without_protocol_prefix(frame.error())));
  if (!*frame) co_return std::unexpected(session_protocol(client_quic::finished_before_frame_text()));
  co_return std::move(**frame);
}

asio::awaitable<std::expected<void, QuicClientError>> write_frame(endpoint::SendStream& send,
                                                                  const protocol::FrameBytes& frame) {
  // An encoding failure arrives inside `frame` and is reported here, which is why the handshake
  // passes its encoded frames on without testing them.
  if (!frame) co_return std::unexpected(session_protocol(client_quic::error_text_without_protocol_prefix(frame.error())));
  auto written = co_await endpoint::write_frame_bytes(send, *frame);
  if (!written) {
    co_return std::unexpected(session_protocol(client_quic::error_text_without_protocol_prefix(written.error())));
  }
  co_return std::expected<void, QuicClientError>{};
}

std::string type_name(protocol::MessageType type) { return std::string(protocol::message_type_name(type)); }

// ZINQ_WALLET of the working directory's .env.local, read without decrypting anything.
std::optional<std::string> env_local_wallet(const std::filesystem::path& dir) {
  // A file that cannot be read counts as having no wallet, so the caller moves on to the wallet
  // store without an error.
  auto document = node_identity::EnvFileLoader::without_key().read_for_edit(dir / ".env.local");
  if (!document) return std::nullopt;
  std::optional<std::string> found;
  for (auto& [key, value] : document->entries()) {
    // The loop does not stop at the first match, so the last non-empty entry wins. An empty entry
    // after a filled one does not clear it.
    if (key == kWalletVariable && !value.empty()) found = value;
  }
  return found;
}

}  // namespace

std::optional<SessionCommand> session_command_from_word(std::string_view word) {
  if (word == "create") return SessionCommand::Create;
  if (word == "show") return SessionCommand::Show;
  if (word == "destroy") return SessionCommand::Destroy;
  return std::nullopt;
}

// Hashes a fixed text, so the tag is the same on each run and writer and readers agree on it. The
// first 8 digest bytes become 16 hex digits. Changing the text would make existing token files
// impossible to find.
std::string session_token_tag() {
  const auto digest = core::blake3(kSessionTagText);
  return core::lower_hex(std::span<const std::uint8_t>(digest.data(), 8));
}

std::string session_token_file_name() { return "tok-" + session_token_tag(); }

// Returns the nearest non-blank token at or above `start`, without looking at its age; callers
// judge that. Started in /a/b, it tries /a/b, /a and then /. No token is an empty optional, while
// a file that exists but cannot be read ends the search with an error.
std::expected<std::optional<FoundSessionToken>, std::string> read_session_token_file_in(
    const std::filesystem::path& start) {
  const std::string name = session_token_file_name();
  std::filesystem::path dir = start;
  for (;;) {
    const std::filesystem::path candidate = dir / ".zinq" / "session" / name;
    std::error_code ec;
    // The error_code overload does not throw: a directory that cannot be examined counts as having
    // no token, and the walk goes on.
    if (std::filesystem::exists(candidate, ec)) {
      auto text = fs::blocking::fs_read_to_string(candidate);
      if (!text) return std::unexpected("failed to read token file: " + text.error().to_string());
      // A file without content, or with nothing left after trimming, does not hide a token further
      // up.
      if (*text) {
        std::string token = trim_blank(**text);
        if (!token.empty()) return FoundSessionToken{std::move(token), candidate};
      }
    }
    const auto parent = dir.parent_path();
    // The root is its own parent, and a relative path of one component has an empty one. Without
    // both tests the loop would not end for one of these cases.
    if (parent.empty() || parent == dir) return std::nullopt;
    dir = parent;
  }
}

std::expected<std::optional<FoundSessionToken>, std::string> read_session_token_file() {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected("cannot determine current directory: " + ec.message());
  return read_session_token_file_in(cwd);
}

// Gives the age in whole seconds, rounded down. A file dated in the future gets the largest
// possible value, so callers comparing with the lifetime treat it as expired.
std::expected<std::uint64_t, std::string> session_token_age(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    return std::unexpected("cannot stat token file: file read error: " + fs::display_path(file) + ": " +
                           std::strerror(errno));
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto mtime = st.st_mtim;
  if (mtime.tv_sec > now.tv_sec || (mtime.tv_sec == now.tv_sec && mtime.tv_nsec > now.tv_nsec)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  std::uint64_t age = static_cast<std::uint64_t>(now.tv_sec - mtime.tv_sec);
  // Takes back a second that has not fully passed: written at 100.9 and read at 103.2, the
  // difference of 3 becomes 2. It cannot go below zero, because equal seconds with a later mtime
  // were already handled as a future date.
  if (now.tv_nsec < mtime.tv_nsec) --age;
  return age;
}

// Returns the token only while it is younger than the lifetime, and deletes the file once it is
// not. After a deletion the answer is "none" even if a parent directory has a token too; only the
// next call would reach that one.
std::expected<std::optional<std::string>, std::string> load_session_token_in(const std::filesystem::path& dir) {
  auto found = read_session_token_file_in(dir);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<std::string>{};
  auto age = session_token_age((*found)->path);
  if (!age) return std::unexpected(age.error());
  if (*age < kSessionLifetimeSeconds) return std::optional<std::string>((*found)->token);
  std::error_code ec;
  // The result is ignored on purpose of the return value: the token counts as absent whether or
  // not the file could be removed.
  std::filesystem::remove((*found)->path, ec);
  return std::optional<std::string>{};
}

std::expected<std::optional<std::string>, std::string> load_session_token() {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected("cannot determine current directory: " + ec.message());
  return load_session_token_in(cwd);
}

// Looks for the wallet in three places, in order: the environment, .env.local in the working
// directory, and the store if it holds exactly one wallet. The last case also records that wallet
// as active, so this call can change files. The reference found is then turned into an id, a seed
// phrase and finally an identity.
std::expected<node_identity::Identity, std::string> select_active_wallet(const CommandEnv& ctx) {
  std::optional<std::string> reference = ctx.env->get_non_empty(kWalletVariable);
  if (!reference) reference = env_local_wallet(ctx.cwd);
  if (!reference) {
    auto store = wallet_store::wallet_store_load(*ctx.env);
    if (!store) return std::unexpected("failed to open wallet store: " + store.error().to_string());
    if (store->wallets.empty()) {
      return std::unexpected(std::string("No wallets found. Run `zinq wallet create` to create one."));
    }
    // With several wallets it does not pick one, but lists them so that the user can choose.
    if (store->wallets.size() > 1) {
      std::string text = "No active wallet. " + std::to_string(store->wallets.size()) +
                         " wallets found in the local store:\n";
      for (const auto& entry : store->wallets) text += "  " + entry.slug + " (" + entry.urn.urn() + ")\n";
      text += "\nRun `zinq wallet use <name>` to activate one.";
      return std::unexpected(std::move(text));
    }
    const auto& only = store->wallets.front();
    // If the choice cannot be recorded, the whole selection fails instead of going on with the
    // wallet for this run only.
    if (auto stored = store_active_wallet_env(ctx, only.urn.urn()); !stored) {
      return std::unexpected(stored.error());
    }
    // The callback is optional and may be unset, in which case the activation goes unannounced.
    if (ctx.print_err) ctx.print_err("Auto-activated wallet " + only.slug + " (" + only.urn.urn() + ").\n");
    reference = only.urn.urn();
  }
  // The value may also come from .env.local or from the store; the error text names the variable
  // in each case.
  auto id = core::parse_workspace_id(*reference);
  if (!id) return std::unexpected("invalid ZINQ_WALLET value: " + id.error().to_string());
  node_identity::FileCredentialStore credentials(*ctx.env);
  auto phrase = resolve_wallet_identity(*ctx.env, credentials, *id);
  if (!phrase) return std::unexpected(phrase.error());
  auto identity = node_identity::user_identity_from_mnemonic(*phrase);
  if (!identity) return std::unexpected("invalid seed phrase: " + identity.error().to_string());
  return std::move(*identity);
}

// Goes through the full selection, so even asking for the DID needs the seed phrase and may
// activate the only wallet.
std::expected<std::string, std::string> active_wallet_display_id(const CommandEnv& ctx) {
  auto identity = select_active_wallet(ctx);
  if (!identity) return std::unexpected(identity.error());
  return identity->did();
}

// Runs the exchange on a single bidirectional stream: the DID goes out, a nonce comes back, the
// signature goes out, and the node answers with a token or an error. Each step depends on the one
// before, and the first failure ends it.
asio::awaitable<std::expected<SessionEstablished, QuicClientError>> session_handshake(
    client_quic::QuicClient& client, const node_identity::Identity& identity) {
  auto connection = co_await client_quic::open_alpn_connection(client, kSessionAlpn);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto opened = co_await connection->open_bi();
  if (!opened) co_return std::unexpected(session_protocol("failed to open bi stream: " + opened.error().to_string()));
  endpoint::BiStream& stream = *opened;

  // Frames are built into named locals before they are awaited on: g++ 12 destroys some
  // temporaries of a co_await full-expression twice.
  protocol::SessionInitRequest init_request{identity.did(), std::nullopt};
  const protocol::FrameBytes init_frame = protocol::encode_session_frame(init_request);
  auto init_sent = co_await write_frame(stream.send, init_frame);
  if (!init_sent) co_return std::unexpected(std::move(init_sent.error()));

  auto first = co_await next_frame(stream.recv);
  if (!first) co_return std::unexpected(std::move(first.error()));
  std::string nonce_hex;
  // The node may refuse at once with an error response instead of a challenge. An Ok at this stage
  // is rejected, since nothing has been signed yet.
  if (first->type == protocol::MessageType::SessionChallenge) {
    auto challenge = protocol::decode_session_challenge(first->payload);
    if (!challenge) co_return std::unexpected(session_protocol("failed to decode SessionChallenge: " + challenge.error().to_string()));
    nonce_hex = std::move(challenge->nonce_hex);
  } else if (first->type == protocol::MessageType::SessionInitResponse) {
    auto answer = protocol::decode_session_init_response(first->payload);
    if (!answer) co_return std::unexpected(session_protocol("failed to decode SessionInitResponse: " + answer.error().to_string()));
    if (const auto* error = std::get_if<protocol::SessionInitResponse::Error>(&answer->value)) {
      co_return std::unexpected(QuicClientError::server(error->code, error->message));
    }
    co_return std::unexpected(session_protocol("unexpected Ok before challenge"));
  } else {
    co_return std::unexpected(session_protocol("expected SessionChallenge, got " + type_name(first->type)));
  }

  auto nonce = decode_hex(nonce_hex);
  if (!nonce) co_return std::unexpected(session_protocol("invalid nonce hex: " + nonce.error()));
  // Must come before the fixed-size span below, which takes SESSION_NONCE_BYTES from the vector
  // without a check of its own.
  if (nonce->size() != protocol::SESSION_NONCE_BYTES) {
    co_return std::unexpected(session_protocol("invalid nonce length: expected 32 bytes, got " +
                                               std::to_string(nonce->size())));
  }
  // The key is that of the node this client set out to reach, not a value from the exchange. The
  // signed message is built from it together with the nonce.
  const auto& node_key = client.target().id.bytes();
  const auto message = protocol::session_challenge_message(
      std::span<const std::uint8_t, protocol::SESSION_NODE_KEY_BYTES>(node_key.data(), protocol::SESSION_NODE_KEY_BYTES),
      std::span<const std::uint8_t, protocol::SESSION_NONCE_BYTES>(nonce->data(), protocol::SESSION_NONCE_BYTES));
  const auto signature = identity.sign(message);
  protocol::SessionChallengeResponse response{core::lower_hex(signature)};
  const protocol::FrameBytes response_frame = protocol::encode_session_frame(response);
  auto response_sent = co_await write_frame(stream.send, response_frame);
  if (!response_sent) co_return std::unexpected(std::move(response_sent.error()));

  auto second = co_await next_frame(stream.recv);
  if (!second) co_return std::unexpected(std::move(second.error()));
  if (second->type != protocol::MessageType::SessionInitResponse) {
    co_return std::unexpected(session_protocol("expected SessionInitResponse, got " + type_name(second->type)));
  }
  auto answer = protocol::decode_session_init_response(second->payload);
  if (!answer) co_return std::unexpected(session_protocol("failed to decode SessionInitResponse: " + answer.error().to_string()));
  (void)co_await stream.send.finish();
  // The sending side is finished before this test, so that happens for a refusal as well as for a
  // success. Its result is dropped because the answer has already been decoded.
  if (const auto* error = std::get_if<protocol::SessionInitResponse::Error>(&answer->value)) {
    co_return std::unexpected(QuicClientError::server(error->code, error->message));
  }
  auto& ok = std::get<protocol::SessionInitResponse::Ok>(answer->value);
  co_return SessionEstablished{std::move(ok.session_token), ok.workspace_count};
}

// The identity is settled before a connection is opened, and nothing is written below `scope`
// until the handshake has succeeded. A failed attempt thus leaves an existing token file as it
// was.
asio::awaitable<std::expected<StoredSession, std::string>> establish_session(
    const CommandEnv& ctx, const std::filesystem::path& scope) {
  auto identity = select_active_wallet(ctx);
  if (!identity) co_return std::unexpected(identity.error());
  // The error is a placeholder, needed because the result must outlive the block below. The block
  // either returns or assigns the real outcome.
  std::expected<SessionEstablished, QuicClientError> established = std::unexpected(session_protocol(""));
  {
    auto client = co_await ctx.connect_local();
    if (!client) co_return std::unexpected("cannot connect to local daemon: " + client.error());
    // Makes the client close its endpoint when it is released at the end of the block, which is
    // what the wait after it is for.
    client->owns_endpoint = true;
    established = co_await session_handshake(*client, *identity);
  }  // the client is released here, its endpoint closing in the background
  (void)co_await client_quic::await_endpoint_closes();
  // Tested only after that wait, so that the endpoint also gets its time to close when the
  // handshake failed.
  if (!established) co_return std::unexpected("session handshake failed: " + established.error().to_string());

  const auto zinq_dir = scope / ".zinq";
  const auto session_dir = zinq_dir / "session";
  if (auto made = fs::blocking::fs_create_dir_all(session_dir); !made) {
    co_return std::unexpected("failed to create " + fs::display_path(session_dir) + ": " + made.error().to_string());
  }
  // The pattern is relative to `.zinq`, where both files are placed, and covers the token
  // directory. A file that already exists is left alone, whatever it contains.
  for (const char* name : {".gitignore", ".dockerignore"}) {
    const auto file = zinq_dir / name;
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) continue;
    if (auto written = fs::blocking::fs_write(file, fs::as_bytes("session/\n")); !written) {
      co_return std::unexpected(std::string("failed to write ") + name + ": " + written.error().to_string());
    }
  }
  auto token_file = session_dir / session_token_file_name();
  // Replacing the file in one step keeps a concurrent reader from seeing half a token. The write
  // also renews the modification time, from which session_token_age counts.
  if (auto written = fs::blocking::fs_write_atomic(token_file, fs::as_bytes(established->session_token),
                                                   fs::FileSecrecy::Secret);
      !written) {
    co_return std::unexpected("failed to write session token: " + written.error().to_string());
  }
  co_return StoredSession{identity->did(), std::move(*established), std::move(token_file)};
}

asio::awaitable<std::expected<std::string, std::string>> create_session(const CommandEnv& ctx) {
  auto stored = co_await establish_session(ctx, ctx.cwd);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  const auto& token_file = stored->token_file;
  // Three steps up undo the path built by establish_session: /p/.zinq/session/tok-... leads back
  // to /p. If nothing is left, as with a relative path, the token file is shown instead.
  const auto shown_scope = token_file.parent_path().parent_path().parent_path();
  co_return "Session established.\nDID:        " + stored->did +
      "\nWorkspaces: " + std::to_string(stored->established.workspace_count) +
      "\nToken:      " + fs::display_path(token_file) +
      "\nScope:      " + fs::display_path(shown_scope.empty() ? token_file : shown_scope) + " (and subdirectories)";
}

asio::awaitable<std::expected<std::string, std::string>> renew_session(const CommandEnv& ctx) {
  // The new token goes where the old one was found, so that every directory that saw the old
  // one sees the new one; a run whose file went away in the meantime stores it as
  // `session create` would.
  std::filesystem::path scope = ctx.cwd;
  // A lookup error is treated like a missing file and leaves the working directory as scope. The
  // age plays no part: an expired token in /p still makes /p the scope for a run in /p/a/b.
  if (auto found = read_session_token_file_in(ctx.cwd); found && *found) {
    scope = (*found)->path.parent_path().parent_path().parent_path();
  }
  auto stored = co_await establish_session(ctx, scope);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // Returns the bare token for further use, not a text for the user as create_session does.
  co_return std::move(stored->established.session_token);
}

asio::awaitable<std::expected<std::string, std::string>> session_create_command(const CommandEnv& ctx) {
  co_return co_await create_session(ctx);
}

// Removes only the nearest token file and sends nothing to the node. A token in a directory
// further up becomes the one that later lookups find.
std::expected<std::string, std::string> destroy_session(const CommandEnv& ctx) {
  auto found = read_session_token_file_in(ctx.cwd);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::string("No active session to destroy.");
  if (auto removed = fs::blocking::fs_remove_file((*found)->path); !removed) {
    return std::unexpected("failed to remove token file: " + removed.error().to_string());
  }
  return "Session token removed: " + fs::display_path((*found)->path);
}

// The result of the removal is dropped, so a file that cannot be deleted does not prevent the new
// session. The new token goes to the working directory even if the old one was found further up,
// unlike in renew_session.
asio::awaitable<std::expected<std::string, std::string>> recreate_session(const CommandEnv& ctx) {
  (void)destroy_session(ctx);
  co_return co_await create_session(ctx);
}

// Only reports: an expired file is described but stays in place, whereas load_session_token_in
// would delete it.
std::expected<std::string, std::string> show_session(const CommandEnv& ctx) {
  auto found = read_session_token_file_in(ctx.cwd);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::string("No active session.");
  auto age = session_token_age((*found)->path);
  if (!age) return std::unexpected(age.error());
  const std::string path = fs::display_path((*found)->path);
  if (*age < kSessionLifetimeSeconds) {
    // Shows at most the first 16 characters, followed by an ellipsis in UTF-8, so the full token
    // does not end up on the screen. The subtraction cannot wrap, because the age is below the
    // lifetime in this branch.
    return "Active session.\nToken file: " + path + "\nToken:      " + (*found)->token.substr(0, 16) +
           "\xe2\x80\xa6\nExpires in: " + std::to_string(kSessionLifetimeSeconds - *age) + "s";
  }
  return "Session expired (token at " + path + ").\nRun `zinq session create` to re-authenticate.";
}

asio::awaitable<std::expected<std::string, std::string>> run_session_command(SessionCommand command,
                                                                              const CommandEnv& ctx) {
  switch (command) {
    case SessionCommand::Create: co_return co_await create_session(ctx);
    case SessionCommand::Show: co_return show_session(ctx);
    case SessionCommand::Destroy: co_return destroy_session(ctx);
  }
  // Reached only if `command` holds a value outside the enumerators handled above.
  co_return std::unexpected(std::string("unknown session command"));
}

}  // namespace zinq::cli
