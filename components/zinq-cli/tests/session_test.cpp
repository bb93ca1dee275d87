// Sessions: the token store (tag, upward search, age, expiry), the wallet selection, and the
// handshake against a scripted session service and against the node's own session handler,
// both on 127.0.0.1. Outside oracles: b3sum for the tag, python3-cbor2 for the frames we send,
// openssl for the signature, touch -d for token ages.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "fake_node.hpp"
#include "zinq/cli/session.hpp"
#include "zinq/cli/wallet.hpp"
#include "zinq/core/user_id.hpp"
#include "zinq/network/session_handler.hpp"
#include "zinq/node_identity/identity.hpp"
#include "zinq/protocol/message_type.hpp"
#include "zinq/protocol/records/session.hpp"

namespace zinq::cli {
namespace {

using testing::FakeNode;
using testing::TempHome;
using protocol::MessageType;

// All identities here come from this one phrase, so the DID, the wallet id and the signing key are
// the same on each run and can be compared across helpers.
const std::string kPhrase =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
// Sixty-four characters: the first eight of 64 'a's are overwritten, not added to. The distinct
// start makes the 16-character cut in the show test visible, as 0123beefaaaaaaaa.
const std::string kToken = std::string(64, 'a').replace(0, 8, "0123beef");

node_identity::Identity test_identity() { return node_identity::user_identity_from_mnemonic(kPhrase).value(); }

// The wallet id follows from the public key by way of the user id, so a wallet stored under it
// matches the identity that the phrase yields.
core::WorkspaceId wallet_of(const node_identity::Identity& identity) {
  return core::wallet_id_for_user(core::user_id_from_key(identity.public_key())).value();
}

// Repeats one byte, so the raw nonce can be rebuilt without decoding: 0x5c gives "5c" 32 times, 64
// digits. Another byte count makes a well-formed nonce of the wrong length.
std::string nonce_hex_of(std::uint8_t fill, std::size_t bytes = 32) {
  return testing::hex_of(std::vector<std::uint8_t>(bytes, fill));
}

// Makes the file seconds_ago old as of this call; a negative value puts its time in the future.
// The fraction of the current second is kept, since dropping it would make the file up to a second
// older than asked. A failed ASSERT in here leaves this helper but not the calling test.
void set_mtime(const std::filesystem::path& file, std::int64_t seconds_ago) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  char when[48];
  // The microseconds need their zero padding: 5000 ns must become ".000005", because ".5" would be
  // read as half a second.
  std::snprintf(when, sizeof when, "%lld.%06ld", static_cast<long long>(now.tv_sec - seconds_ago), now.tv_nsec / 1000);
  ASSERT_EQ(testing::run_command("touch -d @" + std::string(when) + " '" + file.string() + "'").status, 0);
}

// The scope is the directory that holds .zinq, not .zinq itself. The text is passed on untrimmed,
// so a test can store blanks and line ends on purpose.
void write_token(const std::filesystem::path& scope, const std::string& text) {
  testing::write_text(scope / ".zinq" / "session" / session_token_file_name(), text);
}

// What the scripted session service does after the init request.
struct Script {
  // Payloads without a header, sent in this order; serve() puts the length and the type in front
  // of each.
  std::vector<std::pair<MessageType, std::vector<std::uint8_t>>> first;  // frames sent first
  // When false, the service finishes its side straight after the first frames. When true and the
  // client rejects the challenge, no answer arrives and the handler leaves without sending Ok.
  bool expect_response = true;  // then read the signed answer and send Ok
};

// The header is cut off because serve() builds its own. The frame is dereferenced unchecked, so
// the encoding must have succeeded.
std::vector<std::uint8_t> payload_of(const protocol::FrameBytes& frame) {
  // A typed frame: 4-byte length, 1-byte type, payload.
  return std::vector<std::uint8_t>(frame->begin() + 5, frame->end());
}

class SessionTest : public ::testing::Test {
 protected:
  // Plays the service's side of one handshake per stream. The script is captured by value because
  // the handler runs after serve() has returned. Tests call this again under the same ALPN and
  // count on the latest script being the one that answers.
  void serve(Script script) {
    node.serve(std::string(kSessionAlpn), [this, script](endpoint::BiStream stream) -> asio::awaitable<void> {
      // The init is recorded before anything is sent and the answer after it, so node.received()
      // holds them in that order; the signature test indexes them as 0 and 1.
      auto init = co_await endpoint::read_frame(stream.recv);
      if (!init) co_return;
      node.record(init->payload);
      for (const auto& [type, payload] : script.first) {
        // Four length bytes, filled in below, then the type. The frame is put together by hand so
        // that a script can carry payloads the encoder would not produce.
        std::vector<std::uint8_t> frame = {0, 0, 0, 0, static_cast<std::uint8_t>(type)};
        // The length covers the type byte and the payload but not its own four bytes, and goes out
        // with the high byte first. A one-byte payload gives n = 2 and the bytes 0, 0, 0, 2 before
        // the type.
        const auto n = static_cast<std::uint32_t>(payload.size() + 1);
        frame[0] = static_cast<std::uint8_t>(n >> 24);
        frame[1] = static_cast<std::uint8_t>(n >> 16);
        frame[2] = static_cast<std::uint8_t>(n >> 8);
        frame[3] = static_cast<std::uint8_t>(n);
        frame.insert(frame.end(), payload.begin(), payload.end());
        (void)co_await endpoint::write_frame_bytes(stream.send, frame);
      }
      if (script.expect_response) {
        // The answer is recorded, not judged: Ok follows whatever the client signed. The signature
        // itself is checked by openssl and by the node's own handler in later tests.
        auto answer = co_await endpoint::read_frame(stream.recv);
        if (!answer) co_return;
        node.record(answer->payload);
        // The 3 is the workspace count that the create test expects back as "Workspaces: 3".
        auto ok = protocol::encode_session_frame(protocol::SessionInitResponse{protocol::SessionInitResponse::Ok{kToken, 3}});
        (void)co_await endpoint::write_frame_bytes(stream.send, *ok);
      }
      (void)co_await stream.send.finish();
    });
  }

  // The text goes into the challenge as given, so a nonce that is not valid hex reaches the client
  // too. The script then waits for the signed answer.
  static Script challenge(const std::string& nonce_hex) {
    return {{{MessageType::SessionChallenge,
              payload_of(protocol::encode_session_frame(protocol::SessionChallenge{nonce_hex}))}},
            true};
  }

  // Both connectors lead to the same fake node, and printed text collects in out and err. The
  // result points into the fixture and its lambdas capture this, so it must not outlive the test.
  CommandEnv context() {
    CommandEnv ctx;
    ctx.env = &home.env();
    ctx.cwd = home.project();
    ctx.connect_local = node.connector();
    ctx.connect_target = node.connector();
    ctx.print_out = [this](std::string_view t) { out << t; };
    ctx.print_err = [this](std::string_view t) { err << t; };
    return ctx;
  }

  // The handshake's outcome: the token, or the error's display text.
  std::string handshake() {
    auto connect = node.connector();
    // The coroutine uses the captures stored in this lambda object, so run has to stay alive until
    // it ends; block_on below waits for that.
    auto run = [&]() -> asio::awaitable<std::string> {
      auto client = co_await connect();
      if (!client) co_return "connect: " + client.error();
      auto result = co_await session_handshake(*client, test_identity());
      // The prefix keeps a success apart from an error text, so that one string can be compared
      // for both outcomes.
      co_return result ? "token " + result->session_token : result.error().to_string();
    };
    return rt.block_on(run()).value();
  }

  // Declared ahead of node, which is built on it. Members are destroyed in reverse order, so the
  // runtime is still there when the node goes.
  runtime::Runtime rt{2};
  TempHome home;
  FakeNode node{rt};
  std::ostringstream out;
  std::ostringstream err;
};

TEST(SessionTokenStore, TagIsTheBlake3OfItsText) {
  if (!testing::have_tool("b3sum")) GTEST_SKIP() << "b3sum not installed";
  // printf '%s' writes no line end; an extra newline would be hashed as well and give another
  // digest. The first 16 hex digits, 8 bytes of the digest, are the tag.
  const auto sum = testing::run_command("printf '%s' zinq-session-v1 | b3sum --no-names");
  ASSERT_EQ(sum.status, 0);
  EXPECT_EQ(session_token_tag(), sum.out.substr(0, 16));
  EXPECT_EQ(session_token_file_name(), "tok-" + sum.out.substr(0, 16));
}

TEST(SessionTokenStore, UpwardSearchAgeAndExpiry) {
  TempHome home;
  const auto deep = home.project() / "a" / "b";
  std::filesystem::create_directories(deep);
  // The outer value() is about failures and the inner optional about presence: having no token is
  // not an error.
  EXPECT_FALSE(load_session_token_in(deep).value().has_value());

  // Found from any sub-directory; a blank file nearer is passed over; the nearest wins.
  write_token(home.project(), "  tok-in-project\n");
  // A file of nothing but white space counts as no token, so the search from a/b goes on past a to
  // the project.
  write_token(home.project() / "a", " \n\t");
  auto found = read_session_token_file_in(deep).value();
  ASSERT_TRUE(found.has_value());
  // The stored text was "  tok-in-project\n", so this also shows that the token is trimmed on
  // reading.
  EXPECT_EQ(found->token, "tok-in-project");
  EXPECT_EQ(found->path, home.project() / ".zinq/session" / session_token_file_name());
  write_token(home.project() / "a", "nearer");
  EXPECT_EQ(read_session_token_file_in(deep).value()->token, "nearer");
  // With the nearer file gone, the search from deep ends at the project's file again, whose age is
  // varied next.
  std::filesystem::remove(home.project() / "a" / ".zinq" / "session" / session_token_file_name());

  const auto file = home.project() / ".zinq/session" / session_token_file_name();
  // The limit is 300 seconds, exclusive: a token aged 299 still loads and one aged 300 does not.
  // The load has to follow within a second, or the real age reaches the limit.
  set_mtime(file, 299);
  EXPECT_EQ(load_session_token_in(deep).value(), std::optional<std::string>("tok-in-project"));
  EXPECT_TRUE(std::filesystem::exists(file));
  set_mtime(file, 300);
  EXPECT_EQ(load_session_token_in(deep).value(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file)) << "an expired token file is removed";

  // A modification time in the future is expired too.
  write_token(home.project(), "future");
  set_mtime(file, -3600);
  // The age is unsigned, so a time ahead of the clock cannot come out negative. It is reported as
  // the largest value, which lies beyond the limit and makes the load below treat the token as
  // expired.
  EXPECT_EQ(session_token_age(file).value(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(load_session_token_in(home.project()).value(), std::nullopt);

  // Asking for the age of a file that is not there is an error, not an expired token. The end of
  // the message is left open by comparing its start.
  auto missing = session_token_age(home.root() / "nothing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("cannot stat token file: file read error: ")) << missing.error();
}

TEST(SessionTokenStore, ShowAndDestroyTexts) {
  // The context has no connectors and no printers: show and destroy hand their text back as the
  // result.
  TempHome home;
  CommandEnv ctx;
  ctx.env = &home.env();
  ctx.cwd = home.project();
  EXPECT_EQ(show_session(ctx).value(), "No active session.");
  EXPECT_EQ(destroy_session(ctx).value(), "No active session to destroy.");
  write_token(home.project(), "short");
  const auto file = home.project() / ".zinq/session" / session_token_file_name();
  // An age of zero leaves the full 300 seconds. The token "short" has fewer than 16 characters, so
  // it is shown whole, yet the ellipsis still follows.
  set_mtime(file, 0);
  EXPECT_EQ(show_session(ctx).value(), "Active session.\nToken file: " + file.string() +
                                           "\nToken:      short\xe2\x80\xa6\nExpires in: 300s");
  write_token(home.project(), kToken);
  // 300 - 100 leaves 200 seconds, and the 64-character token is now cut to its first 16.
  set_mtime(file, 100);
  EXPECT_EQ(show_session(ctx).value(), "Active session.\nToken file: " + file.string() + "\nToken:      " +
                                           kToken.substr(0, 16) + "\xe2\x80\xa6\nExpires in: 200s");
  set_mtime(file, 300);
  EXPECT_EQ(show_session(ctx).value(), "Session expired (token at " + file.string() +
                                           ").\nRun `zinq session create` to re-authenticate.");
  EXPECT_TRUE(std::filesystem::exists(file)) << "show never removes";
  // Destroy works on an expired token as well: it names and removes the file instead of reporting
  // that there is no session.
  EXPECT_EQ(destroy_session(ctx).value(), "Session token removed: " + file.string());
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(SessionWalletSelection, FromEnvironmentStoreOrNothing) {
  TempHome home;
  std::ostringstream err;
  CommandEnv ctx;
  ctx.env = &home.env();
  ctx.cwd = home.project();
  ctx.print_err = [&err](std::string_view t) { err << t; };
  ASSERT_TRUE(wallet_store::wallet_store_load(home.env(), wallet_store::StoreAccess::Write));  // the age key
  EXPECT_EQ(select_active_wallet(ctx).error(), "No wallets found. Run `zinq wallet create` to create one.");

  // One stored wallet and an empty ZINQ_WALLET: activated in .env.local, with a notice.
  const auto identity = test_identity();
  const auto wallet = wallet_of(identity);
  ASSERT_TRUE(wallet_store_upsert(home.env(), wallet, "calm-otter", identity.did(), kPhrase));
  // An empty variable has to count as unset. Taken as a value it would end in the "invalid
  // ZINQ_WALLET value" error checked at the end of this test.
  home.env().set("ZINQ_WALLET", "");
  auto selected = select_active_wallet(ctx);
  ASSERT_TRUE(selected.has_value()) << selected.error();
  EXPECT_EQ(selected->did(), identity.did());
  EXPECT_EQ(err.str(), "Auto-activated wallet calm-otter (" + wallet.urn() + ").\n");
  // The choice is kept in two places: the variable serves the rest of this process, and .env.local
  // serves later ones.
  EXPECT_EQ(home.env().get("ZINQ_WALLET"), wallet.urn());
  EXPECT_NE(testing::read_text(home.project() / ".env.local").find("ZINQ_WALLET=" + wallet.urn()), std::string::npos);

  // A second process sees the wallet of .env.local without the variable.
  home.env().unset("ZINQ_WALLET");
  // With a second wallet stored, picking the sole one is no longer possible, so the success below
  // must come from .env.local.
  ASSERT_TRUE(wallet_store_upsert(home.env(), core::parse_workspace_id("urn:zinq:wallet:11111111-2222-4333-8444-555555555555").value(),
                                  "other", "did:key:z6Mkother", kPhrase));
  // Cleared so that the next check proves no second activation notice was printed.
  err.str("");
  EXPECT_EQ(select_active_wallet(ctx)->did(), identity.did());
  EXPECT_EQ(err.str(), "");

  // Two wallets and nothing that names one: the selection refuses to guess and lists both.
  std::filesystem::remove(home.project() / ".env.local");
  EXPECT_EQ(select_active_wallet(ctx).error(),
            "No active wallet. 2 wallets found in the local store:\n  calm-otter (" + wallet.urn() +
                ")\n  other (urn:zinq:wallet:11111111-2222-4333-8444-555555555555)\n\nRun `zinq wallet use <name>` to activate one.");
  // A variable that is set but cannot be parsed is an error; there is no falling back to the
  // store.
  home.env().set("ZINQ_WALLET", "urn:zinq:wallet:nope");
  EXPECT_TRUE(select_active_wallet(ctx).error().starts_with("invalid ZINQ_WALLET value: ")) << select_active_wallet(ctx).error();
}

// The frames we send, as python3-cbor2 reads them, and the signature, as openssl verifies it
// under the DID's key over the bound challenge message.
TEST_F(SessionTest, HandshakeFramesAndSignatureCheckOutside) {
  if (!testing::have_tool("openssl")) GTEST_SKIP() << "openssl not installed";
  const std::string nonce = nonce_hex_of(0x5c);
  serve(challenge(nonce));
  ASSERT_EQ(handshake(), "token " + kToken);
  const auto frames = node.received();
  ASSERT_EQ(frames.size(), 2u);
  const auto dir = home.root();
  testing::write_text(dir / "init.cbor", std::string(frames[0].begin(), frames[0].end()));
  testing::write_text(dir / "answer.cbor", std::string(frames[1].begin(), frames[1].end()));
  // The Python code contains a real line end because a for statement cannot follow an import after
  // a semicolon. Printing the items as a list shows the order of the map's keys along with their
  // values.
  const auto read = testing::run_command(
      "/usr/bin/python3 -c 'import cbor2,sys\nfor f in sys.argv[1:]: print(list(cbor2.load(open(f,\"rb\")).items()))' '" +
      (dir / "init.cbor").string() + "' '" + (dir / "answer.cbor").string() + "'");
  ASSERT_EQ(read.status, 0) << read.out;
  const auto identity = test_identity();
  const auto lines = read.out;
  EXPECT_TRUE(lines.starts_with("[('did', '" + identity.did() + "'), ('workspace_id', None)]\n")) << lines;
  const auto sig_at = lines.find("[('signature_hex', '");
  ASSERT_NE(sig_at, std::string::npos) << lines;
  // The searched text is 20 characters long, so the hex starts right behind it; 128 digits are the
  // 64 bytes of the signature.
  const std::string signature_hex = lines.substr(sig_at + 20, 128);

  // The DID's key as an SPKI PEM, the bound message and the raw signature.
  std::vector<std::uint8_t> der = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  der.insert(der.end(), identity.public_key().begin(), identity.public_key().end());
  testing::write_text(dir / "key.der", std::string(der.begin(), der.end()));
  // The signed message is the context text, the node's key bytes and the 32 raw nonce bytes, in
  // that order. The nonce goes in as bytes, not as the hex the challenge carried.
  std::string message(protocol::SESSION_CHALLENGE_CONTEXT);
  const auto& node_key = node.server.node_id().bytes();
  message.append(node_key.begin(), node_key.end());
  message.append(32, static_cast<char>(0x5c));
  testing::write_text(dir / "message", message);
  std::string sig;
  for (std::size_t i = 0; i < 128; i += 2) sig.push_back(static_cast<char>(std::stoi(signature_hex.substr(i, 2), nullptr, 16)));
  testing::write_text(dir / "sig", sig);
  // -rawin makes openssl take the file as the message itself and not as a finished digest. The
  // command is kept in a string because it runs twice, over different contents of the same message
  // file.
  const std::string verify = "openssl pkeyutl -verify -pubin -keyform DER -inkey '" + (dir / "key.der").string() +
                             "' -rawin -in '" + (dir / "message").string() + "' -sigfile '" + (dir / "sig").string() + "'";
  const auto verified = testing::run_command(verify + " 2>&1");
  EXPECT_EQ(verified.status, 0) << verified.out;
  // The bare nonce is not what was signed.
  testing::write_text(dir / "message", std::string(32, static_cast<char>(0x5c)));
  // Key, signature and command are those that just succeeded, so the failure can come only from
  // the changed message.
  EXPECT_NE(testing::run_command(verify + " >/dev/null 2>&1").status, 0);
}

TEST_F(SessionTest, HandshakeEdgeCasesGiveTheirTexts) {
  struct Row {
    std::string name;
    Script script;
    // Compared as a prefix, so a row may leave the end open, as the undecodable challenge does
    // after its colon.
    std::string outcome;
  };
  const auto frame = [](MessageType type, const protocol::FrameBytes& bytes) {
    return std::pair{type, payload_of(bytes)};
  };
  // The rows with false end before any answer is due. For "00zz" the offset counts digits, not
  // bytes, hence 2. The 16-byte nonce is valid hex and fails on length alone, and the last row
  // shows that upper-case digits are accepted.
  const std::vector<Row> rows = {
      {"Ok before the challenge",
       {{frame(MessageType::SessionInitResponse,
               protocol::encode_session_frame(protocol::SessionInitResponse{protocol::SessionInitResponse::Ok{"t", 1}}))},
        false},
       "zinq/session/1: unexpected Ok before challenge"},
      {"Error before the challenge",
       {{frame(MessageType::SessionInitResponse, protocol::encode_session_frame(protocol::SessionInitResponse{
                                                     protocol::SessionInitResponse::Error{"INVALID_DID", "bad did"}}))},
        false},
       "server error (INVALID_DID): bad did"},
      {"odd-length nonce", challenge(std::string(63, 'a')),
       "zinq/session/1: invalid nonce hex: odd-length hex string: 63"},
      {"not hex", challenge("00zz" + std::string(60, '0')), "zinq/session/1: invalid nonce hex: invalid hex at offset 2: zz"},
      {"short nonce", challenge(nonce_hex_of(1, 16)),
       "zinq/session/1: invalid nonce length: expected 32 bytes, got 16"},
      {"another frame", {{{MessageType::WalletResponse, {0xf6}}}, false},
       "zinq/session/1: expected SessionChallenge, got WalletResponse"},
      {"undecodable challenge", {{{MessageType::SessionChallenge, {0x01}}}, false},
       "zinq/session/1: failed to decode SessionChallenge: "},
      {"upper-case nonce digits", challenge(std::string(64, 'A')), "token " + kToken},
  };
  // The rows share one fixture: each puts its script in place and then makes its own connection.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    serve(row.script);
    const std::string outcome = handshake();
    EXPECT_TRUE(outcome.starts_with(row.outcome)) << outcome;
  }
}

// session create with one stored wallet: activated, the handshake made, the token stored 0600
// with the ignore files, and found from below by a later lookup.
TEST_F(SessionTest, CreateStoresTheToken) {
  serve(challenge(nonce_hex_of(7)));
  const auto identity = test_identity();
  ASSERT_TRUE(wallet_store_upsert(home.env(), wallet_of(identity), "calm-otter", identity.did(), kPhrase));
  // A file the user already has must survive: create adds the missing .gitignore but leaves this
  // one as it is.
  testing::write_text(home.project() / ".zinq" / ".dockerignore", "mine\n");
  // The outer value() belongs to block_on, the inner result to the command, whose error is a plain
  // text.
  auto created = rt.block_on(create_session(context())).value();
  ASSERT_TRUE(created.has_value()) << created.error();
  const auto file = home.project() / ".zinq/session" / session_token_file_name();
  EXPECT_EQ(*created, "Session established.\nDID:        " + identity.did() + "\nWorkspaces: 3\nToken:      " +
                          file.string() + "\nScope:      " + home.project().string() + " (and subdirectories)");
  EXPECT_EQ(testing::read_text(file), kToken);
  EXPECT_EQ(testing::mode_of(file), 0600u);
  EXPECT_EQ(testing::read_text(home.project() / ".zinq/.gitignore"), "session/\n");
  EXPECT_EQ(testing::read_text(home.project() / ".zinq/.dockerignore"), "mine\n");
  std::filesystem::create_directories(home.project() / "sub");
  EXPECT_EQ(load_session_token_in(home.project() / "sub").value(), std::optional<std::string>(kToken));
  EXPECT_EQ(err.str(), "Auto-activated wallet calm-otter (" + wallet_of(identity).urn() + ").\n");

  // recreate with a token present replaces it; a failing handshake leaves the store alone.
  testing::write_text(file, "old");
  ASSERT_TRUE(rt.block_on(recreate_session(context())).value().has_value());
  EXPECT_EQ(testing::read_text(file), kToken);
  // From here on the service refuses before any challenge, so create has no token to store.
  serve(Script{{{MessageType::SessionInitResponse,
                 payload_of(protocol::encode_session_frame(protocol::SessionInitResponse{
                     protocol::SessionInitResponse::Error{"AUTH_FAILED", "no"}}))}},
               false});
  // A marker that would be lost if create touched the file before the handshake had succeeded.
  testing::write_text(file, "kept");
  auto failed = rt.block_on(create_session(context())).value();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "session handshake failed: server error (AUTH_FAILED): no");
  EXPECT_EQ(testing::read_text(file), "kept");
}

// A renewal replaces the token where the working directory found it, so that every directory
// that saw the old one sees the new one; with no token anywhere it stores as create does.
TEST_F(SessionTest, RenewalStoresTheNewTokenWhereTheOldOneWas) {
  serve(challenge(nonce_hex_of(7)));
  const auto identity = test_identity();
  ASSERT_TRUE(wallet_store_upsert(home.env(), wallet_of(identity), "calm-otter", identity.did(), kPhrase));
  const auto sub = home.project() / "sub";
  std::filesystem::create_directories(sub);
  write_token(home.project(), "old");
  auto ctx = context();
  // The working directory lies below the one that holds the token, so the place where it was found
  // and the place where create would store differ.
  ctx.cwd = sub;
  auto renewed = rt.block_on(renew_session(ctx)).value();
  ASSERT_TRUE(renewed.has_value()) << renewed.error();
  EXPECT_EQ(*renewed, kToken);
  EXPECT_EQ(testing::read_text(home.project() / ".zinq/session" / session_token_file_name()), kToken);
  // A token written in sub would hide the project's from sub alone and leave the other directories
  // with the old one.
  EXPECT_FALSE(std::filesystem::exists(sub / ".zinq"));

  // No token is left for the upward search, so the second renewal has to fall back to the working
  // directory, sub, and write the ignore file there too.
  std::filesystem::remove_all(home.project() / ".zinq");
  renewed = rt.block_on(renew_session(ctx)).value();
  ASSERT_TRUE(renewed.has_value()) << renewed.error();
  EXPECT_EQ(testing::read_text(sub / ".zinq/session" / session_token_file_name()), kToken);
  EXPECT_EQ(testing::read_text(sub / ".zinq/.gitignore"), "session/\n");
}

// The node's own session handler accepts our answer and issues a token.
class NoKeys final : public network::UserWmkLoader {
 public:
  // Succeeds with no keys at all, so the handler can issue a token without any key storage behind
  // it.
  asio::awaitable<std::expected<network::WorkspaceKeys, core::SystemError>> load_user_wmks(std::string) override {
    co_return network::WorkspaceKeys{};
  }
};

TEST_F(SessionTest, TheNodesSessionServiceAcceptsTheHandshake) {
  // The handler is given the id of the very server the client connects to. The client signs over
  // that id, so another one would make the signature fail.
  node.serve(std::string(kSessionAlpn),
             std::make_shared<network::SessionHandler>(node.server.node_id(), network::SessionStore(),
                                                       std::make_shared<NoKeys>()));
  const std::string outcome = handshake();
  ASSERT_TRUE(outcome.starts_with("token ")) << outcome;
  // The handler chooses the token, so its value is not known here; the length is 6 for "token "
  // plus 64 characters.
  EXPECT_EQ(outcome.size(), 6u + 64u);
}

}  // namespace
}  // namespace zinq::cli
