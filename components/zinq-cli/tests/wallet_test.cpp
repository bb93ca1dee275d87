// The wallet commands against a scripted wallet and session service on 127.0.0.1, the local
// wallet values (.env.local edits, look-up by URN or slug, the credential-store fallback), and
// the strict reader of the sign-in poll answer. Outside oracles: the Debian `age` tool for the
// encrypted seed phrase in .env.local.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fake_node.hpp"
#include "zinq/cli/session.hpp"
#include "zinq/cli/wallet.hpp"
#include "zinq/client_quic/service_calls.hpp"
#include "zinq/core/user_id.hpp"
#include "zinq/node_identity/age.hpp"
#include "zinq/node_identity/identity.hpp"
#include "zinq/protocol/message_type.hpp"
#include "zinq/protocol/records/admin.hpp"
#include "zinq/protocol/records/results.hpp"
#include "zinq/protocol/records/session.hpp"

namespace zinq::cli {
namespace {
namespace wallet_cases {

using protocol::MessageType;
using testing::FakeNode;
using testing::TempHome;

// Both phrases derive valid but different identities, so a test can tell a right phrase from a
// wrong one for the same wallet. The scripted wallet service accepts only this first one.
const std::string kPhrase =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
const std::string kOtherPhrase = "legal winner thank year wave sausage worth useful legal winner thank yellow";
// The session service hands this token out, and the wallet service demands it for anything other
// than create and import.
const std::string kToken = std::string(64, 'b');

// The value() call throws if the phrase is refused, so only phrases known to be valid belong here.
node_identity::Identity identity_of(const std::string& phrase) {
  return node_identity::user_identity_from_mnemonic(phrase).value();
}
// Derives the wallet id step by step: phrase to identity, public key to user id, user id to wallet
// id. Expected texts are built from this rather than from copied ids.
core::WorkspaceId wallet_of(const std::string& phrase) {
  return core::wallet_id_for_user(core::user_id_from_key(identity_of(phrase).public_key())).value();
}

// The search goes on one character after the start of each hit, so overlapping hits count too:
// "aa" occurs twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// ZINQ_SEED_PHRASE's stored value in a .env.local text.
std::string env_value(const std::string& text, const std::string& key) {
  // The first place where the key is followed by an equals sign is used, wherever it stands in the
  // text. A missing key and an empty value both come back as an empty string.
  const auto at = text.find(key + "=");
  if (at == std::string::npos) return {};
  auto end = text.find('\n', at);
  // For the key A in A="x" plus a newline, at is 0 and end is 5, so three characters are taken:
  // "x" with its quotes. On a last line without a newline, end is npos and the huge count is cut
  // to what is left.
  std::string value = text.substr(at + key.size() + 1, end - at - key.size() - 1);
  // The first character decides whether one character is taken off at both ends; escapes inside
  // the quotes are not undone.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) value = value.substr(1, value.size() - 2);
  return value;
}

// Runs each command against one scripted node that serves both the session and the wallet
// protocol, with a temporary home and project in place of the real ones. A test sets typed_phrase,
// calls run, and then looks at the returned text, the files under home and the counters. The
// handlers and the contexts capture this fixture by pointer, so neither may be used after it is
// gone.
class WalletTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The session exchange has a fixed order: initial frame, challenge, answer, token. The content
    // of the answer is not examined, so any readable frame gets the token, and a client that stops
    // half-way just ends the handler.
    node.serve(std::string(kSessionAlpn), [this](endpoint::BiStream stream) -> asio::awaitable<void> {
      auto init = co_await endpoint::read_frame(stream.recv);
      if (!init) co_return;
      const protocol::SessionChallenge challenge{std::string(64, '1')};
      (void)co_await endpoint::write_frame(stream.send, MessageType::SessionChallenge, challenge);
      auto answer = co_await endpoint::read_frame(stream.recv);
      if (!answer) co_return;
      const protocol::SessionInitResponse ok{protocol::SessionInitResponse::Ok{kToken, 2}};
      (void)co_await endpoint::write_frame(stream.send, MessageType::SessionInitResponse, ok);
      (void)co_await stream.send.finish();
    });
    node.serve(std::string(client_quic::kWalletAlpn), [this](endpoint::BiStream stream) -> asio::awaitable<void> {
      auto frame = co_await endpoint::read_frame(stream.recv);
      if (!frame) co_return;
      // The count goes up before decoding, so a test that expects zero also rules out requests
      // that could not be decoded.
      ++wallet_requests;
      auto request = protocol::decode_wallet_request(frame->payload);
      if (!request) co_return;
      // The variant needs some alternative to start with; each branch below replaces it.
      protocol::WalletResponse response{protocol::WalletResponse::Error{"BAD_REQUEST", "?"}};
      // Create returns the same fixed phrase each time, which lets the tests know the DID and
      // wallet id beforehand. A request without a name gets an empty one back.
      if (const auto* create = std::get_if<protocol::WalletOperation::Create>(&request->operation.value)) {
        response.value = protocol::WalletResponse::Created{kPhrase, identity_of(kPhrase).did(),
                                                           wallet_of(kPhrase).urn(), create->name.value_or("")};
      } else if (const auto* import = std::get_if<protocol::WalletOperation::Import>(&request->operation.value)) {
        // The phrase is noted before it is judged, so a refused import still shows what was sent.
        imported_phrase = import->mnemonic;
        if (import->mnemonic == kPhrase) {
          response.value = protocol::WalletResponse::Imported{identity_of(kPhrase).did(), wallet_of(kPhrase).urn()};
        } else {
          response.value = protocol::WalletResponse::Error{"INVALID_MNEMONIC", "invalid seed phrase"};
        }
      } else if (request->session_token == kToken) {
        // The two workspaces listed here are the source of "Workspaces: 2" in the show test.
        response.value = protocol::WalletResponse::Show{identity_of(kPhrase).did(), wallet_of(kPhrase).urn(), {"a", "b"}};
      } else {
        response.value = protocol::WalletResponse::Error{"UNAUTHORIZED", "no session"};
      }
      (void)co_await endpoint::write_frame(stream.send, MessageType::WalletResponse, response);
      (void)co_await stream.send.finish();
    });
  }

  // Both connectors lead to the same fake node, but only the target one is counted, which lets
  // tests prove that a command never tried its target. The context points into home and this
  // fixture, so it must not outlive them.
  CommandEnv context() {
    CommandEnv ctx;
    ctx.env = &home.env();
    ctx.cwd = home.project();
    ctx.connect_local = node.connector();
    auto connect = node.connector();
    ctx.connect_target = [this, connect]() {
      ++target_connects;
      return connect();
    };
    // The member is read when the command asks for a phrase, not when the context is built, so a
    // test may change typed_phrase between runs.
    ctx.read_seed_phrase = [this]() -> std::expected<std::string, std::string> { return typed_phrase; };
    ctx.print_out = [this](std::string_view t) { out << t; };
    ctx.print_err = [this](std::string_view t) { err << t; };
    return ctx;
  }

  // Each run gets a new context, so two commands in one test share only what the fixture keeps:
  // the files, the environment of home, and the counters. The value() call unwraps block_on's
  // layer and leaves the command's own success or error to the caller.
  std::expected<std::string, std::string> run(WalletCommand command) {
    return rt.block_on(run_wallet_command(std::move(command), context())).value();
  }

  // The runtime is declared before the node because members are built in this order and the node
  // is constructed with it; destruction in reverse order takes the node down first.
  runtime::Runtime rt{2};
  TempHome home;
  FakeNode node{rt};
  std::ostringstream out;
  std::ostringstream err;
  std::string typed_phrase = kPhrase;
  std::atomic<int> wallet_requests{0};
  std::atomic<int> target_connects{0};
  std::string imported_phrase;
};

// create without a name: a petname, the phrase printed once, the store entry, ZINQ_WALLET in
// clear and ZINQ_SEED_PHRASE only encrypted in .env.local (age -d gives it back), a session.
TEST_F(WalletTest, CreatePrintsThePhraseOnceAndStoresItEncrypted) {
  auto text = run({WalletCommand::Create{}});
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(count_of(*text, kPhrase), 1u) << *text;
  // The phrase has to stand alone between blank lines, directly followed by the warning.
  EXPECT_NE(text->find("=== SEED PHRASE ===\n\n" + kPhrase + "\n\nThis is the ONLY time"), std::string::npos);
  std::smatch name;
  // The match holds iterators into *text, so text must stay unchanged for as long as name is used,
  // which is down to the slug check on the store.
  ASSERT_TRUE(std::regex_search(*text, name, std::regex("^Wallet created\\.\nName:      ([a-z]+-[a-z]+)\n")));
  EXPECT_NE(text->find("DID:       " + identity_of(kPhrase).did() + "\nWallet ID: " + wallet_of(kPhrase).urn()),
            std::string::npos);
  EXPECT_NE(text->find("\n\nSession established.\n"), std::string::npos);

  auto store = wallet_store::wallet_store_load(home.env()).value();
  ASSERT_EQ(store.wallets.size(), 1u);
  // The petname shown to the user is also the slug in the store, so a later use command can find
  // the wallet by it.
  EXPECT_EQ(store.wallets[0].slug, name[1].str());
  EXPECT_EQ(wallet_seed_phrase(store, store.wallets[0]).value(), kPhrase);

  const std::string env_local = testing::read_text(home.project() / ".env.local");
  EXPECT_EQ(env_value(env_local, "ZINQ_WALLET"), wallet_of(kPhrase).urn());
  // Looking for a single word of the phrase also catches a part of it written in clear.
  EXPECT_EQ(env_local.find("abandon"), std::string::npos) << "the phrase is never in .env.local in clear";
  const std::string sealed = env_value(env_local, "ZINQ_SEED_PHRASE");
  ASSERT_TRUE(sealed.starts_with("ENC[AGE:b64:")) << env_local;
  // The command updates the environment it was given as well as the file.
  EXPECT_EQ(home.env().get("ZINQ_WALLET"), wallet_of(kPhrase).urn());
  EXPECT_TRUE(load_session_token_in(home.project()).value().has_value());

  if (!testing::have_tool("age")) GTEST_SKIP() << "age not installed";
  // The prefix "ENC[AGE:b64:" has 12 characters and the closing bracket is one more, hence size -
  // 13. For "ENC[AGE:b64:QUJD]", 17 characters long, this takes the four characters "QUJD".
  auto bytes = node_identity::age::base64_decode(sealed.substr(12, sealed.size() - 13)).value();
  // The age tool works on the raw encrypted bytes, so they are written to a file of their own; the
  // key comes from the identity file in the temporary home.
  testing::write_text(home.root() / "seed.age", std::string(bytes.begin(), bytes.end()));
  const auto opened = testing::run_command("age -d -i '" + (home.root() / "config/age/identity.txt").string() + "' '" +
                                           (home.root() / "seed.age").string() + "'");
  EXPECT_EQ(opened.out, kPhrase);
}

// A target that is not on this machine gets no request that carries or returns a phrase.
TEST_F(WalletTest, CreateAndImportRefuseARemoteNode) {
  CommandEnv ctx = context();
  // Only the target is replaced. The local connector still reaches the fake node, so the zero
  // request count at the end also shows that the commands did not turn to the local node instead.
  ctx.connect_target = []() -> asio::awaitable<std::expected<client_quic::QuicClient, std::string>> {
    auto endpoint = co_await client_quic::build_client_endpoint();
    if (!endpoint) co_return std::unexpected(endpoint.error().to_string());
    // The address lies in a range reserved for documentation, so it can never be one of this
    // machine's own.
    endpoint::EndpointAddr remote{core::zero_node_id(),
                                  {endpoint::SocketAddr(asio::ip::make_address("192.0.2.10"), 4242)}};
    auto client = client_quic::quic_client_new(*endpoint, remote);
    client.owns_endpoint = true;
    co_return std::move(client);
  };
  for (WalletCommand command : {WalletCommand{WalletCommand::Create{"x"}}, WalletCommand{WalletCommand::Import{}}}) {
    auto refused = rt.block_on(run_wallet_command(command, ctx)).value();
    ASSERT_FALSE(refused.has_value());
    // The refusal has to give the rule and also the address and port that broke it.
    EXPECT_NE(refused.error().find("talks only to a node on this machine"), std::string::npos) << refused.error();
    EXPECT_NE(refused.error().find("192.0.2.10:4242"), std::string::npos) << refused.error();
  }
  EXPECT_EQ(wallet_requests.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(home.project() / ".env.local"));
}

TEST_F(WalletTest, ImportSendsThePhraseAndKeepsAnEmptySlug) {
  // This phrase is a valid mnemonic, but the scripted service knows only kPhrase, so the refusal
  // comes from the server and its code appears in the error.
  typed_phrase = kOtherPhrase;
  auto refused = run({WalletCommand::Import{}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "server error (INVALID_MNEMONIC): invalid seed phrase");
  EXPECT_EQ(imported_phrase, kOtherPhrase);
  // A refused import must leave no trace: neither a store file nor a .env.local.
  EXPECT_FALSE(std::filesystem::exists(home.root() / ".local/state/zinq/wallets.toml"));
  EXPECT_FALSE(std::filesystem::exists(home.project() / ".env.local"));

  typed_phrase = kPhrase;
  auto text = run({WalletCommand::Import{}});
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_TRUE(text->starts_with("Wallet imported.\nDID:       " + identity_of(kPhrase).did() + "\nWallet ID: " +
                                wallet_of(kPhrase).urn() + "\n\nSession established.\n"))
      << *text;
  auto store = wallet_store::wallet_store_load(home.env()).value();
  ASSERT_EQ(store.wallets.size(), 1u);
  // Import is given no name, so the entry has an empty slug and not an invented petname.
  EXPECT_EQ(store.wallets[0].slug, "");
}

TEST_F(WalletTest, ShowNeedsALiveSessionBeforeConnecting) {
  auto refused = run({WalletCommand::Show{}});
  ASSERT_FALSE(refused.has_value());
  // The escaped bytes are the UTF-8 form of a dash.
  EXPECT_EQ(refused.error(), "no active session \xe2\x80\x94 run `zinq session create` first");
  // The missing session is noticed from the local files alone, before any connection is attempted.
  EXPECT_EQ(target_connects.load(), 0);
  // Writing the token file by hand stands for an earlier sign-in. It holds kToken, the one value
  // the scripted wallet service accepts for show.
  testing::write_text(home.project() / ".zinq/session" / session_token_file_name(), kToken);
  auto shown = run({WalletCommand::Show{}});
  ASSERT_TRUE(shown.has_value()) << shown.error();
  EXPECT_EQ(*shown, "DID:        " + identity_of(kPhrase).did() + "\nWallet ID:  " + wallet_of(kPhrase).urn() +
                        "\nWorkspaces: 2");
}

TEST_F(WalletTest, UseBySlugOrByUrnWithItsOwnPhrase) {
  // The entry is put into the store directly, so use finds the phrase there and needs no typed
  // one.
  ASSERT_TRUE(wallet_store_upsert(home.env(), wallet_of(kPhrase), "Calm-Otter", identity_of(kPhrase).did(), kPhrase));
  // The slug is matched without regard to case, but the answer shows it as it was stored.
  auto used = run({WalletCommand::Use{"cALM-oTTER"}});
  ASSERT_TRUE(used.has_value()) << used.error();
  EXPECT_EQ(*used, "Wallet activated.\nWallet:       Calm-Otter (" + wallet_of(kPhrase).urn() + ")\nDID:          " +
                       identity_of(kPhrase).did() + "\nZINQ_WALLET set in .env.local.");
  EXPECT_EQ(env_value(testing::read_text(home.project() / ".env.local"), "ZINQ_WALLET"), wallet_of(kPhrase).urn());

  auto unknown = run({WalletCommand::Use{"nobody"}});
  ASSERT_FALSE(unknown.has_value());
  // The text is tried as a slug and then as a URN, and the error names both failures.
  EXPECT_TRUE(unknown.error().starts_with("wallet not found in local store and invalid URN: ")) << unknown.error();

  // An unknown URN: the phrase comes from a pipe, and another wallet's phrase is refused.
  const auto other = wallet_of(kOtherPhrase);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The surrounding blanks and the second line must both be dropped: only the first line, trimmed,
  // is the phrase.
  const std::string typed = "  " + kPhrase + "  \nsecond line\n";
  // The text is far smaller than a pipe's buffer, so writing it all before anyone reads does not
  // block. The write end is closed next so that the reader can meet the end of the input.
  ASSERT_EQ(::write(pipe_fds[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  ::close(pipe_fds[1]);
  std::ostringstream prompt;
  auto from_pipe = read_seed_phrase_from(pipe_fds[0], prompt);
  ::close(pipe_fds[0]);
  ASSERT_TRUE(from_pipe.has_value());
  EXPECT_EQ(*from_pipe, kPhrase);
  EXPECT_EQ(prompt.str(), "") << "no prompt without a terminal";
  typed_phrase = *from_pipe;
  // A copy of the file is kept to show that the refused command changes nothing.
  const std::string before = testing::read_text(home.project() / ".env.local");
  // The phrase from the pipe belongs to the first wallet. The command derives the wallet id from
  // it, finds that it differs from the URN asked for, and names both ids.
  auto mismatch = run({WalletCommand::Use{other.urn()}});
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error(), "seed phrase does not match wallet " + other.urn() + " (derived wallet ID: " +
                                  wallet_of(kPhrase).urn() + ")");
  EXPECT_EQ(testing::read_text(home.project() / ".env.local"), before);
  EXPECT_EQ(wallet_store::wallet_store_load(home.env())->wallets.size(), 1u);

  typed_phrase = kOtherPhrase;
  auto added = run({WalletCommand::Use{other.urn()}});
  ASSERT_TRUE(added.has_value()) << added.error();
  // A wallet added by URN has no slug, so the answer has a "Wallet ID:" line in place of the slug
  // followed by the URN in brackets.
  EXPECT_EQ(*added, "Wallet activated.\nWallet ID:    " + other.urn() + "\nDID:          " +
                        identity_of(kOtherPhrase).did() + "\nZINQ_WALLET set in .env.local.");
  auto store = wallet_store::wallet_store_load(home.env()).value();
  ASSERT_EQ(store.wallets.size(), 2u);
  // The new wallet is placed after the existing one, again with an empty slug.
  EXPECT_EQ(store.wallets[1].slug, "");
  EXPECT_EQ(target_connects.load(), 0) << "use never contacts a node";
}

TEST(WalletValues, EnvLocalEditsAndLookups) {
  TempHome home;
  CommandEnv ctx;
  ctx.env = &home.env();
  ctx.cwd = home.project();
  const auto file = home.project() / ".env.local";
  ASSERT_TRUE(store_active_wallet_env(ctx, "urn:zinq:wallet:one"));
  // The second call must replace the first line rather than add another, hence the count of one
  // below. These short ids show that the text is stored without being checked as a URN.
  ASSERT_TRUE(store_active_wallet_env(ctx, "urn:zinq:wallet:two"));
  EXPECT_EQ(count_of(testing::read_text(file), "ZINQ_WALLET="), 1u);
  EXPECT_EQ(env_value(testing::read_text(file), "ZINQ_WALLET"), "urn:zinq:wallet:two");
  EXPECT_EQ(home.env().get("ZINQ_WALLET"), "urn:zinq:wallet:two");
  // Clearing has to remove the key from the file and from the environment alike.
  ASSERT_TRUE(clear_active_wallet_env(ctx));
  EXPECT_EQ(testing::read_text(file).find("ZINQ_WALLET"), std::string::npos);
  EXPECT_FALSE(home.env().contains("ZINQ_WALLET"));
  // Removing a key that is not there leaves the file as it was, its time included.
  ASSERT_EQ(testing::run_command("touch -d '2001-02-03 04:05:06' '" + file.string() + "'").status, 0);
  const auto before = std::filesystem::last_write_time(file);
  ASSERT_TRUE(clear_active_wallet_env(ctx));
  EXPECT_EQ(std::filesystem::last_write_time(file), before);

  // Look-up: URN first, then the slug after full lower-casing.
  ASSERT_TRUE(wallet_store_upsert(home.env(), wallet_of(kPhrase), "\xc3\xa9t\xc3\xa9", "did:key:a", kPhrase));
  // The second wallet's slug is the first wallet's URN, which makes that text fit both entries;
  // the test below expects the first.
  ASSERT_TRUE(wallet_store_upsert(home.env(), wallet_of(kOtherPhrase), wallet_of(kPhrase).urn(), "did:key:b", kOtherPhrase));
  auto store = wallet_store::wallet_store_load(home.env()).value();
  // The pointer is asserted first because the next line reads through it.
  ASSERT_NE(find_wallet(store, "\xc3\x89T\xc3\x89"), nullptr);
  EXPECT_EQ(find_wallet(store, "\xc3\x89T\xc3\x89")->did, "did:key:a");
  EXPECT_EQ(find_wallet(store, wallet_of(kPhrase).urn())->did, "did:key:a") << "the URN wins over a slug equal to it";
  EXPECT_EQ(find_wallet(store, "missing"), nullptr);
}

// A wallet known only to the OS credential store: its phrase is found and copied into the
// wallet store with an empty slug; the next call finds it there; purge removes the entry.
TEST(WalletValues, CredentialStoreFallback) {
  TempHome home;
  node_identity::FileCredentialStore credentials(home.env());
  ASSERT_TRUE(wallet_store::wallet_store_load(home.env(), wallet_store::StoreAccess::Write));
  const auto wallet = wallet_of(kPhrase);
  // Neither the wallet store nor the credential store knows the wallet yet, and the error begins
  // with the wallet's URN.
  auto missing = resolve_wallet_identity(home.env(), credentials, wallet);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("seed phrase not found for wallet " + wallet.urn() + ": ")) << missing.error();
  // The entry is found by service name and wallet URN together, so the look-up must use the same
  // pair.
  ASSERT_TRUE((*credentials.entry(kWalletCredentialService, wallet.urn()))->write(kPhrase));
  EXPECT_EQ(resolve_wallet_identity(home.env(), credentials, wallet).value(), kPhrase);
  auto store = wallet_store::wallet_store_load(home.env()).value();
  ASSERT_EQ(store.wallets.size(), 1u);
  EXPECT_EQ(store.wallets[0].slug, "");
  // The credential holds only the phrase, so the DID in the copied entry has to be derived from
  // it.
  EXPECT_EQ(store.wallets[0].did, identity_of(kPhrase).did());
  ASSERT_TRUE(delete_keychain_seed_phrase(credentials, wallet.urn()));
  // Reading a removed entry is a success without a value, not an error, which is why two layers
  // are unwrapped here.
  EXPECT_FALSE((*credentials.entry(kWalletCredentialService, wallet.urn()))->read().value().has_value());
  EXPECT_EQ(resolve_wallet_identity(home.env(), credentials, wallet).value(), kPhrase) << "now from the store";
  // A credential that is no mnemonic is refused.
  const auto other = wallet_of(kOtherPhrase);
  ASSERT_TRUE((*credentials.entry(kWalletCredentialService, other.urn()))->write("not a phrase"));
  // The text is checked as a mnemonic before it is used, and the error says that it came from the
  // keychain.
  EXPECT_TRUE(resolve_wallet_identity(home.env(), credentials, other).error().starts_with("invalid seed phrase in OS keychain: "));
}

TEST(WalletValues, PetnamesAreTwoLowerCaseWords) {
  // The whole name must match: one hyphen, one to ten letters before it and one to twelve after
  // it.
  const std::regex form("[a-z]{1,10}-[a-z]{1,12}");
  // A single name would show little about the word lists, so fifty are generated and the failing
  // one is printed.
  for (int i = 0; i < 50; ++i) {
    const auto name = generate_wallet_petname();
    EXPECT_TRUE(std::regex_match(name, form)) << name;
  }
}

TEST(PollSuccessReader, StrictRules) {
  // The outcome is compared as a prefix, so an error row may leave out the position that follows
  // the message.
  struct Row {
    std::string body;
    std::string outcome;  // "id|name" or an error prefix
  };
  // Unknown fields are skipped with whatever they contain, and the order of the known ones does
  // not matter. A field given twice is refused even with equal values. An array is read by
  // position, id first, and must have exactly two elements. Nesting is limited also inside skipped
  // fields: 120 brackets within the object pass and 200 do not.
  const std::vector<Row> rows = {
      {R"({"walletId":"w1","walletName":"Main","status":"done","user":{"a":[1,2.5e3,null,true]}})", "w1|Main"},
      {R"(  {"walletName":"N","walletId":"I"}  )", "I|N"},
      {R"({"walletId":"w1"})", "missing field `walletName`"},
      {R"({})", "missing field `walletId`"},
      {R"({"walletId":"w","walletId":"w","walletName":"n"})", "duplicate field `walletId`"},
      {R"({"walletId":5,"walletName":"n"})", "invalid type: integer `5`, expected a string"},
      {R"(["id","name"])", "id|name"},
      {R"(["id"])", "invalid length 1, expected struct PollSuccess with 2 elements"},
      {R"(["id","name","more"])", "trailing characters"},
      {R"([1,"name"])", "invalid type: integer `1`, expected a string"},
      {R"("text")", "invalid type"},
      {"", "EOF while parsing a value"},
      {R"({"walletId":"a","walletName":"b"} x)", "trailing characters"},
      {R"({"walletId":"\u00e9\ud83d\ude00","walletName":"b"})", "\xc3\xa9\xf0\x9f\x98\x80|b"},
      {"{\"x\":" + std::string(200, '[') + std::string(200, ']') + ",\"walletId\":\"a\",\"walletName\":\"b\"}",
       "recursion limit exceeded"},
      {"{\"x\":" + std::string(120, '[') + std::string(120, ']') + ",\"walletId\":\"a\",\"walletName\":\"b\"}", "a|b"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    auto read = read_poll_success(row.body);
    // Success and failure are brought into one string so that one comparison serves all rows.
    const std::string seen = read ? read->wallet_id + "|" + read->wallet_name : read.error();
    EXPECT_TRUE(seen.starts_with(row.outcome)) << seen;
  }
}

// A value of the wrong kind is named by its kind, whole texts included, and the position is where
// reading of that value stopped.
TEST(PollSuccessReader, WrongKindTexts) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {R"("text")", "invalid type: string, expected struct PollSuccess at line 1 column 6"},
      {"null", "invalid type: null, expected struct PollSuccess at line 1 column 4"},
      {R"({"walletId":[1],"walletName":"n"})", "invalid type: sequence, expected a string at line 1 column 15"},
      {"{\n\"walletId\":2.5e1}", "invalid type: floating point `2.5e1`, expected a string at line 2 column 16"},
  };
  for (const auto& [body, error] : rows) {
    auto read = read_poll_success(body);
    // The assertion comes first because error() may only be read when there is no value.
    ASSERT_FALSE(read) << body;
    EXPECT_EQ(read.error(), error) << body;
  }
}

}  // namespace wallet_cases
}  // namespace
}  // namespace zinq::cli
