/*
 * Carries out the wallet commands: create, import, show, list and use. run_wallet_command picks
 * the handler, and process_command_env supplies the real directory, terminal and connection that
 * the handlers reach through CommandEnv. Create and import share one path: connect, insist on a
 * local node, ask it, then save the wallet, the environment values and a new session in that
 * order. Use works without a node, from the local store or a typed seed phrase. Handlers return
 * the text to show, or the error as text.
 */
#include <cstdio>

#include "zinq/cli/session.hpp"
#include "zinq/cli/wallet.hpp"
#include "zinq/cli/workspace_list.hpp"
#include "zinq/client_quic/connect.hpp"
#include "zinq/client_quic/service_calls.hpp"
#include "zinq/core/node_ref.hpp"
#include "zinq/core/user_id.hpp"
#include "zinq/node_identity/identity.hpp"
#include "zinq/protocol/records/admin.hpp"
#include "zinq/protocol/records/hosting.hpp"

namespace zinq::cli {
namespace {

using Result = std::expected<std::string, std::string>;

// Joins the addresses with commas; the separator is left out while the text is still empty. A
// target without addresses gives "no address", so the refusal below still reads as a full
// sentence.
std::string addr_text(const endpoint::EndpointAddr& addr) {
  std::string out;
  for (const auto& a : addr.addrs) out += (out.empty() ? "" : ", ") + endpoint::to_string(a);
  return out.empty() ? std::string("no address") : out;
}

// Refuses a node that is not on this machine: a seed phrase must not cross the network.
std::expected<void, std::string> require_local(const client_quic::QuicClient& client, std::string_view what) {
  // Has to run after connecting and before the request is sent. For import the request carries the
  // phrase, and for create the answer does, so a later check would come too late.
  if (is_local_node_addr(client.target())) return {};
  return std::unexpected("wallet " + std::string(what) +
                         " talks only to a node on this machine, so that the seed phrase never crosses the "
                         "network; the target node is at " + addr_text(client.target()));
}

// Folds two kinds of failure into one text: the call itself failing, and an answer that carries an
// error. Callers then only need to check that the answer is of the kind they asked for.
asio::awaitable<std::expected<protocol::WalletResponse, std::string>> ask(client_quic::QuicClient& client,
                                                                         protocol::WalletRequest request) {
  auto answer = co_await client_quic::wallet_request(client, std::move(request));
  if (!answer) co_return std::unexpected(answer.error().to_string());
  if (auto error = client_quic::answer_error(*answer)) co_return std::unexpected(error->to_string());
  co_return std::move(*answer);
}

asio::awaitable<Result> run_create(const WalletCommand::Create& command, const CommandEnv& ctx) {
  const std::string name = command.name ? *command.name : generate_wallet_petname();
  // Declared outside the block so that the reply outlives the client, which is destroyed at the
  // closing brace, before the session is created anew.
  protocol::WalletResponse::Created created;
  {
    auto client = co_await ctx.connect_target();
    if (!client) co_return std::unexpected(client.error());
    if (auto local = require_local(*client, "create"); !local) co_return std::unexpected(local.error());
    // The second field, the session token, is left empty: creating a wallet does not need a
    // session, and import works the same way.
    protocol::WalletRequest request{protocol::WalletOperation{protocol::WalletOperation::Create{name}}, std::nullopt};
    auto answer = co_await ask(*client, std::move(request));
    if (!answer) co_return std::unexpected(answer.error());
    auto* reply = std::get_if<protocol::WalletResponse::Created>(&answer->value);
    if (reply == nullptr) co_return std::unexpected(std::string("unexpected response to Create"));
    created = std::move(*reply);
  }
  // The ID is parsed before anything is saved, so a malformed answer changes nothing on this
  // machine.
  auto id = core::parse_workspace_id(created.root_workspace_id);
  if (!id) co_return std::unexpected("the node answered an invalid wallet id: " + id.error().to_string());
  // The store comes first: if writing an environment value or creating the session fails
  // afterwards, the seed phrase is already saved in the wallet store.
  if (auto stored = wallet_store_upsert(*ctx.env, *id, created.name, created.did, created.mnemonic); !stored) {
    co_return std::unexpected(stored.error());
  }
  if (auto set = store_active_wallet_env(ctx, id->urn()); !set) co_return std::unexpected(set.error());
  if (auto set = store_seed_phrase_env(ctx, created.mnemonic); !set) co_return std::unexpected(set.error());
  auto session = co_await recreate_session(ctx);
  if (!session) co_return std::unexpected(session.error());
  co_return "Wallet created.\nName:      " + created.name + "\nDID:       " + created.did +
      "\nWallet ID: " + id->urn() + "\n\n=== SEED PHRASE ===\n\n" + created.mnemonic +
      "\n\nThis is the ONLY time you will see this. Store it securely.\n\n" + *session;
}

asio::awaitable<Result> run_import(const WalletCommand::Import& command, const CommandEnv& ctx) {
  // The phrase is read before connecting, so no connection sits open while the user types. The
  // test for a local node still comes before the phrase is sent.
  auto phrase = ctx.read_seed_phrase ? ctx.read_seed_phrase() : prompt_seed_phrase();
  if (!phrase) co_return std::unexpected(phrase.error());
  protocol::WalletResponse::Imported imported;
  {
    auto client = co_await ctx.connect_target();
    if (!client) co_return std::unexpected(client.error());
    if (auto local = require_local(*client, "import"); !local) co_return std::unexpected(local.error());
    protocol::WalletRequest request{protocol::WalletOperation{protocol::WalletOperation::Import{*phrase, command.name}},
                                    std::nullopt};
    auto answer = co_await ask(*client, std::move(request));
    if (!answer) co_return std::unexpected(answer.error());
    auto* reply = std::get_if<protocol::WalletResponse::Imported>(&answer->value);
    if (reply == nullptr) co_return std::unexpected(std::string("unexpected response to Import"));
    imported = std::move(*reply);
  }
  auto id = core::parse_workspace_id(imported.root_workspace_id);
  if (!id) co_return std::unexpected("the node answered an invalid wallet id: " + id.error().to_string());
  // The store gets the phrase the user typed, since it is the input here and not part of the reply
  // as it is for create. A missing name is stored as an empty string.
  if (auto stored = wallet_store_upsert(*ctx.env, *id, command.name.value_or(""), imported.did, *phrase); !stored) {
    co_return std::unexpected(stored.error());
  }
  if (auto set = store_active_wallet_env(ctx, id->urn()); !set) co_return std::unexpected(set.error());
  if (auto set = store_seed_phrase_env(ctx, *phrase); !set) co_return std::unexpected(set.error());
  auto session = co_await recreate_session(ctx);
  if (!session) co_return std::unexpected(session.error());
  co_return "Wallet imported.\nDID:       " + imported.did + "\nWallet ID: " + id->urn() + "\n\n" + *session;
}

asio::awaitable<Result> run_show(const CommandEnv& ctx) {
  auto token = load_session_token_in(ctx.cwd);
  if (!token) co_return std::unexpected(token.error());
  // Loading can fail, or succeed and find no token; the two cases get different messages. Only
  // after both checks is **token valid.
  if (!*token) co_return std::unexpected(std::string("no active session \xe2\x80\x94 run `zinq session create` first"));
  auto client = co_await ctx.connect_target();
  if (!client) co_return std::unexpected(client.error());
  protocol::WalletRequest request{protocol::WalletOperation{protocol::WalletOperation::Show{}}, **token};
  auto answer = co_await ask(*client, std::move(request));
  if (!answer) co_return std::unexpected(answer.error());
  const auto* shown = std::get_if<protocol::WalletResponse::Show>(&answer->value);
  if (shown == nullptr) co_return std::unexpected(std::string("unexpected response to Show"));
  co_return "DID:        " + shown->did + "\nWallet ID:  " + shown->root_workspace_id +
      "\nWorkspaces: " + std::to_string(shown->workspace_ids.size());
}

asio::awaitable<Result> run_list(const CommandEnv& ctx) {
  auto client = co_await ctx.connect_target();
  if (!client) co_return std::unexpected(client.error());
  // Unlike show, the list goes ahead without a token: one that is missing or cannot be loaded is
  // simply not set on the client.
  if (auto token = load_session_token_in(ctx.cwd); token && *token) client->session_token = **token;
  protocol::WorkspaceFilter filter;
  auto listed = co_await client_quic::request_workspace_list(*client, std::move(filter));
  if (!listed) co_return std::unexpected(listed.error().to_string());
  // Points into listed->workspaces to avoid copying profiles; listed must stay alive and unchanged
  // while these pointers are in use.
  std::vector<const protocol::WorkspaceProfile*> wallets;
  for (const auto& profile : listed->workspaces) {
    if (profile.workspace_id.kind() == core::WorkspaceKind::Wallet) wallets.push_back(&profile);
  }
  // In JSON mode each wallet is printed as a line of its own and the returned text is empty. With
  // no wallets nothing is printed, not even the "No wallets found." text, so the output holds only
  // rows.
  if (ctx.json) {
    for (const auto* profile : wallets) {
      if (ctx.print_out) {
        ctx.print_out(workspace_row_serialize(*profile) + "\n");
      }
    }
    co_return std::string();
  }
  if (wallets.empty()) co_return std::string("No wallets found.");
  std::string text;
  for (const auto* profile : wallets) {
    if (!text.empty()) text += '\n';
    text += profile->workspace_id.urn() + "  " + std::string(profile->name.as_str());
  }
  co_return text;
}

// Activates a wallet in one of two ways. One found in the local store uses its saved phrase;
// otherwise the argument must be a valid ID and the user supplies the phrase. Neither way contacts
// a node or creates a session.
Result run_use(const WalletCommand::Use& command, const CommandEnv& ctx) {
  auto store = wallet_store::wallet_store_load(*ctx.env);
  if (!store) return std::unexpected("failed to open wallet store: " + store.error().to_string());
  if (const auto* entry = find_wallet(*store, command.wallet)) {
    auto phrase = wallet_seed_phrase(*store, *entry);
    if (!phrase) return std::unexpected("failed to decrypt seed phrase: " + phrase.error());
    // The phrase is needed here to derive the DID shown to the user. A phrase that yields no
    // identity stops the command before the active wallet is changed.
    auto identity = node_identity::user_identity_from_mnemonic(*phrase);
    if (!identity) return std::unexpected("invalid seed phrase: " + identity.error().to_string());
    if (auto set = store_active_wallet_env(ctx, entry->urn.urn()); !set) return std::unexpected(set.error());
    return "Wallet activated.\nWallet:       " + entry->slug + " (" + entry->urn.urn() + ")\nDID:          " +
           identity->did() + "\nZINQ_WALLET set in .env.local.";
  }
  // Only a full ID works from here on, because a short name can be matched only against the store.
  auto id = core::parse_workspace_id(command.wallet);
  if (!id) return std::unexpected("wallet not found in local store and invalid URN: " + id.error().to_string());
  auto phrase = ctx.read_seed_phrase ? ctx.read_seed_phrase() : prompt_seed_phrase();
  if (!phrase) return std::unexpected(phrase.error());
  auto identity = node_identity::user_identity_from_mnemonic(*phrase);
  if (!identity) return std::unexpected("invalid seed phrase: " + identity.error().to_string());
  // Derives the wallet ID from the phrase's public key and compares it with the one requested.
  // Without this test a valid phrase of another wallet would be saved under this ID.
  auto derived = core::wallet_id_for_user(core::user_id_from_key(identity->public_key()));
  if (!derived) return std::unexpected("invalid seed phrase: " + derived.error().to_string());
  if (!(*derived == *id)) {
    return std::unexpected("seed phrase does not match wallet " + id->urn() + " (derived wallet ID: " +
                           derived->urn() + ")");
  }
  (void)wallet_store_upsert(*ctx.env, *id, "", identity->did(), *phrase);
  if (auto set = store_active_wallet_env(ctx, id->urn()); !set) return std::unexpected(set.error());
  return "Wallet activated.\nWallet ID:    " + id->urn() + "\nDID:          " + identity->did() +
         "\nZINQ_WALLET set in .env.local.";
}

}  // namespace

// Uses the node name generator but joins the words with hyphens: quiet_fox would become quiet-fox.
std::string generate_wallet_petname() {
  std::string name = core::generate_node_name().to_string();
  for (char& c : name) {
    if (c == '_') c = '-';
  }
  return name;
}

bool is_local_node_addr(const endpoint::EndpointAddr& addr) {
  // An empty list proves nothing about where the node is, and without this line the loop would be
  // skipped and the answer would be true.
  if (addr.addrs.empty()) return false;
  for (const auto& transport : addr.addrs) {
    const auto* socket = std::get_if<endpoint::SocketAddr>(&transport);
    // One address that is not loopback, or not a socket address at all, is enough to refuse: a
    // loopback address listed beside a LAN address gives false, since the connection might use
    // either.
    if (socket == nullptr || !socket->address().is_loopback()) return false;
  }
  return true;
}

// The command is taken by value so that it lives in this coroutine's frame while the handlers hold
// references into it. The context is only borrowed and must outlive the awaited call.
asio::awaitable<std::expected<std::string, std::string>> run_wallet_command(WalletCommand command,
                                                                            const CommandEnv& ctx) {
  if (auto* create = std::get_if<WalletCommand::Create>(&command.value)) co_return co_await run_create(*create, ctx);
  if (auto* import = std::get_if<WalletCommand::Import>(&command.value)) co_return co_await run_import(*import, ctx);
  if (std::holds_alternative<WalletCommand::Show>(command.value)) co_return co_await run_show(ctx);
  if (std::holds_alternative<WalletCommand::List>(command.value)) co_return co_await run_list(ctx);
  // Use is the one alternative left after the tests above. A new kind of command needs its own
  // test before this line, or std::get throws.
  co_return run_use(std::get<WalletCommand::Use>(command.value), ctx);
}

std::expected<CommandEnv, std::string> process_command_env() {
  std::error_code ec;
  // The error_code form reports a deleted or unreadable working directory as an ordinary error
  // instead of an exception.
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected("cannot determine working directory: " + ec.message());
  CommandEnv ctx;
  // Points at the process-wide instance, so the context does not own it and may be copied freely.
  ctx.env = &node_identity::ProcessEnv::instance();
  ctx.cwd = std::move(cwd);
  ctx.connect_local = []() -> asio::awaitable<std::expected<client_quic::QuicClient, std::string>> {
    co_return co_await client_quic::connect_to_node(core::localhost_address(kLocalDaemonPort));
  };
  ctx.read_seed_phrase = [] { return prompt_seed_phrase(); };
  ctx.print_out = [](std::string_view text) {
    // Written by length because a string_view need not end in a null. The flush makes each piece
    // of text appear at once, even when the output goes to a pipe.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  ctx.print_err = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
  return ctx;
}

}  // namespace zinq::cli
