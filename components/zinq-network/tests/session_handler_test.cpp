// The session handshake over the real endpoint on 127.0.0.1. The client's signatures come
// from python3-nacl, over the message that binds the challenge to the node's key. One table
// drives every refusal a client can provoke (answer, end of the stream, task, log line); the
// successes check the token against the store, the workspace and key count of the session,
// and that no token or key reaches a log line or stderr.

#include "zinq/network/session_handler.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "net_test_support.hpp"
#include "zinq/core/base58.hpp"
#include "zinq/core/error/network_error.hpp"
#include "zinq/core/hex_text.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/protocol/frame.hpp"
#include "zinq/protocol/records/results.hpp"
#include "zinq/protocol/records/session.hpp"
#include "zinq/task/registry.hpp"

namespace zinq::network {
namespace {

using protocol::MessageType;
using protocol::SessionInitResponse;
using Nonce = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kOtherSeed = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
constexpr const char* kWorkspace = "urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a47";

std::string did_of_key(std::span<const std::uint8_t> key, std::array<std::uint8_t, 2> prefix = {0xED, 0x01}) {
  Bytes bytes(prefix.begin(), prefix.end());
  bytes.insert(bytes.end(), key.begin(), key.end());
  return "did:key:z" + core::base58btc_encode(bytes);
}

// python3-nacl: the public key of a seed, and signatures by it.
std::string nacl_public_key(const std::string& seed) {
  return testing::run_python(
      "import sys, nacl.signing\n"
      "print(nacl.signing.SigningKey(bytes.fromhex(sys.stdin.read().strip())).verify_key.encode().hex())\n",
      seed);
}
std::string nacl_sign(const std::string& seed, std::span<const std::uint8_t> message) {
  std::string out = testing::run_python(
      "import sys, nacl.signing\n"
      "seed, message = sys.stdin.read().split()\n"
      "print(nacl.signing.SigningKey(bytes.fromhex(seed)).sign(bytes.fromhex(message)).signature.hex())\n",
      seed + " " + core::lower_hex(message));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

Bytes frame_of(MessageType type, const Bytes& payload) {
  std::vector<std::uint8_t> frame(5 + payload.size());
  const auto header = protocol::frame_header(static_cast<std::uint32_t>(payload.size() + 1));
  std::copy(header.begin(), header.end(), frame.begin());
  frame[4] = protocol::to_u8(type);
  std::copy(payload.begin(), payload.end(), frame.begin() + 5);
  return frame;
}

Bytes init_frame(std::string did, std::optional<std::string> workspace = std::nullopt) {
  return protocol::encode_session_frame(protocol::SessionInitRequest{std::move(did), std::move(workspace)}).value();
}
Bytes response_frame(std::string signature_hex) {
  return protocol::encode_session_frame(protocol::SessionChallengeResponse{std::move(signature_hex)}).value();
}

// What the node sent on one stream and how the stream ended.
struct Exchange {
  std::vector<protocol::TypedFrame> frames;
  std::string end;  // the read error that ended it
  [[nodiscard]] bool finished() const { return end.find("finished early (0 bytes read)") != std::string::npos; }
};

asio::awaitable<void> read_rest(endpoint::RecvStream& recv, Exchange& out) {
  auto frame = co_await endpoint::read_frame(recv);
  if (!frame) {
    out.end = frame.error().message;
    co_return;
  }
  out.frames.push_back(std::move(*frame));
  co_await read_rest(recv, out);
}

// Maps the challenge's nonce to the bytes of the client's second frame (none: send nothing).
using Responder = std::function<std::optional<Bytes>(const Nonce&)>;

Nonce nonce_of(const protocol::TypedFrame& frame) {
  auto challenge = protocol::decode_session_challenge(frame.payload).value();
  EXPECT_EQ(challenge.nonce_hex.size(), 64U);
  EXPECT_EQ(challenge.nonce_hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  Nonce nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) {
    nonce[i] = static_cast<std::uint8_t>(core::hex_digit_value(challenge.nonce_hex[2 * i]) << 4 |
                                         core::hex_digit_value(challenge.nonce_hex[2 * i + 1]));
  }
  return nonce;
}

asio::awaitable<Exchange> exchange(endpoint::Connection& conn, Bytes first, Responder respond) {
  Exchange out;
  auto stream = co_await conn.open_bi();
  if (!stream) throw std::runtime_error(stream.error().to_string());
  (void)co_await stream->send.write_all(first);
  auto frame = co_await endpoint::read_frame(stream->recv);
  if (!frame) {
    out.end = frame.error().message;
    co_return out;
  }
  out.frames.push_back(std::move(*frame));
  if (out.frames[0].type == MessageType::SessionChallenge && respond) {
    if (auto second = respond(nonce_of(out.frames[0]))) (void)co_await stream->send.write_all(*second);
  }
  co_await read_rest(stream->recv, out);
  co_return out;
}

// Holds keys for one DID; fails for another; none for the rest.
class FakeLoader final : public UserWmkLoader {
 public:
  asio::awaitable<std::expected<WorkspaceKeys, core::SystemError>> load_user_wmks(std::string did) override {
    ++calls;
    if (did == failing_did) co_return std::unexpected(core::SystemError(core::NetworkError::Protocol{"keyring unreadable"}));
    WorkspaceKeys keys;
    if (did == keyed_did) {
      std::array<std::uint8_t, 32> a{};
      a.fill(0x5A);
      keys.emplace(core::parse_workspace_id(kWorkspace).value(), security::Secret32(a));
      a.fill(0xC3);
      keys.emplace(core::parse_workspace_id("urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a48").value(),
                   security::Secret32(a));
    }
    co_return keys;
  }
  std::string keyed_did;
  std::string failing_did;
  std::atomic<int> calls{0};
};

class SessionHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::python_has("nacl")) GTEST_SKIP() << "python3-nacl not installed";
    public_key_hex = nacl_public_key(kSeed);
    while (!public_key_hex.empty() && public_key_hex.back() == '\n') public_key_hex.pop_back();
    Bytes key;
    for (std::size_t i = 0; i + 1 < public_key_hex.size(); i += 2) {
      key.push_back(static_cast<std::uint8_t>(core::hex_digit_value(public_key_hex[i]) << 4 |
                                              core::hex_digit_value(public_key_hex[i + 1])));
    }
    did = did_of_key(key);
    loader->keyed_did = did;
    SessionHandlerOptions options;
    // Short for the silent client's row, yet long enough for a python3-nacl signature made
    // after the challenge arrives on a loaded machine (300 ms was not).
    options.frame_read_timeout = std::chrono::seconds(2);
    net.server.register_handler(std::string(SESSION_ALPN),
                                std::make_shared<SessionHandler>(net.server.node_id(), store, loader,
                                                                 registry, options));
  }

  // The signature of the bound message for this node, in lower-case hex.
  std::string bound_signature(const Nonce& nonce, const char* seed = kSeed) {
    return nacl_sign(seed, protocol::session_challenge_message(net.server.node_id().bytes(), nonce));
  }
  Responder signing(const char* seed = kSeed) {
    return [this, seed](const Nonce& nonce) { return response_frame(bound_signature(nonce, seed)); };
  }

  // The session-create task that is new since the last call, once it has ended.
  protocol::TaskInfo next_ended_task() {
    for (;;) {
      auto tasks = rt.block_on(registry->list_tasks(task::TaskFilter{})).value();
      for (const auto& t : tasks) {
        if (seen_tasks.contains(t.id) || !task::is_end_state(t.status)) continue;
        seen_tasks.insert(t.id);
        EXPECT_EQ(t.kind, task::TaskKind::SessionCreate);
        EXPECT_EQ(t.origin.caller, net.client.node_id().did());
        return t;
      }
      std::this_thread::yield();
    }
  }

  runtime::Runtime rt{4};
  testing::LoopbackPair net{rt};
  SessionStore store;
  std::shared_ptr<FakeLoader> loader = std::make_shared<FakeLoader>();
  std::shared_ptr<task::TaskRegistry> registry = std::make_shared<task::TaskRegistry>();
  std::string public_key_hex;
  std::string did;
  std::set<std::string> seen_tasks;
};

std::string answer_text(const protocol::TypedFrame& frame) {
  if (frame.type == MessageType::StatementError) {
    auto e = protocol::decode<protocol::StatementError>(frame.payload).value();
    return "StatementError " + e.code + ": " + e.message;
  }
  if (frame.type == MessageType::SessionInitResponse) {
    auto r = protocol::decode_session_init_response(frame.payload).value();
    if (const auto* e = std::get_if<SessionInitResponse::Error>(&r.value)) return "Error " + e->code + ": " + e->message;
    return "Ok";
  }
  return std::string(protocol::message_type_name(frame.type));
}

// Every refusal, on one connection, one stream after another.
TEST_F(SessionHandlerTest, RefusalsAnswerEndAndRecordAsSpecified) {
  telemetry::LogCapture capture;
  std::array<std::uint8_t, 32> off_curve{};
  off_curve.fill(0xFF);
  std::array<std::uint8_t, 32> some_key{};
  some_key.fill(0x11);
  struct Row {
    std::string name;
    Bytes first;
    Responder respond;
    std::string answer;        // the last frame's text, prefix; empty: no answer at all
    bool challenge;            // a challenge came first
    bool finished;             // the node finished its side
    task::TaskState task;
    std::string error;         // "session stream error" text, prefix; empty: none logged
  };
  auto sig_of_length = [](std::size_t n) {
    return [n](const Nonce&) -> std::optional<Bytes> { return response_frame(std::string(n, 'a')); };
  };
  const std::vector<Row> rows = {
      {"wrong first frame", frame_of(MessageType::StatementRequest, {0xA0}), nullptr,
       "StatementError PROTOCOL_ERROR: expected SessionInitRequest, got StatementRequest", false, true,
       task::TaskState::Done, ""},
      {"no did", frame_of(MessageType::SessionInitRequest, {0xA1, 0x6C, 'w', 'o', 'r', 'k', 's', 'p', 'a', 'c', 'e', '_', 'i', 'd', 0xF6}),
       nullptr, "", false, false, task::TaskState::Failed,
       "protocol error: failed to decode SessionInitRequest: "},
      {"undecodable did", init_frame("did:key:abc"), nullptr,
       "Error INVALID_DID: cannot extract public key from DID: invalid DID: ", false, true,
       task::TaskState::Done, ""},
      {"not a did", init_frame("did:"), nullptr, "Error INVALID_DID: cannot extract public key from DID: invalid DID: ",
       false, true, task::TaskState::Done, ""},
      {"wrong multicodec", init_frame(did_of_key(some_key, {0x12, 0x34})), nullptr,
       "Error INVALID_DID: cannot extract public key from DID: invalid DID: not an Ed25519 multicodec prefix",
       false, true, task::TaskState::Done, ""},
      {"key off the curve", init_frame(did_of_key(off_curve)), nullptr,
       "Error INVALID_DID: invalid Ed25519 public key: ", false, true, task::TaskState::Done, ""},
      {"wrong second frame", init_frame(did), [](const Nonce&) -> std::optional<Bytes> {
         return Bytes{0x00, 0x00, 0x00, 0x02, 0x3C, 0xF6};
       },
       "StatementError PROTOCOL_ERROR: expected SessionChallengeResponse, got Heartbeat", true, true,
       task::TaskState::Done, ""},
      {"undecodable response", init_frame(did),
       [](const Nonce&) -> std::optional<Bytes> { return frame_of(MessageType::SessionChallengeResponse, {0xA0}); },
       "SessionChallenge", true, false, task::TaskState::Failed,
       "protocol error: failed to decode SessionChallengeResponse: "},
      {"127 digits", init_frame(did), sig_of_length(127),
       "Error INVALID_SIGNATURE: invalid signature hex length: expected 128, got 127", true, true,
       task::TaskState::Done, ""},
      {"129 digits", init_frame(did), sig_of_length(129),
       "Error INVALID_SIGNATURE: invalid signature hex length: expected 128, got 129", true, true,
       task::TaskState::Done, ""},
      {"not hexadecimal", init_frame(did),
       [](const Nonce&) -> std::optional<Bytes> { return response_frame(std::string(127, 'a') + "g"); },
       "Error INVALID_SIGNATURE: invalid hex in signature: ", true, true, task::TaskState::Done, ""},
      {"non-ASCII, 128 bytes", init_frame(did),
       [](const Nonce&) -> std::optional<Bytes> { return response_frame(std::string(126, 'a') + "\xC3\xA9"); },
       "Error INVALID_SIGNATURE: invalid hex in signature: ", true, true, task::TaskState::Done, ""},
      {"signature over the bare nonce", init_frame(did),
       [](const Nonce& nonce) -> std::optional<Bytes> { return response_frame(nacl_sign(kSeed, nonce)); },
       "Error AUTH_FAILED: signature verification failed", true, true, task::TaskState::Done, ""},
      {"signature over the nonce's hex text", init_frame(did),
       [](const Nonce& nonce) -> std::optional<Bytes> {
         const std::string text = core::lower_hex(nonce);
         return response_frame(nacl_sign(kSeed, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
       },
       "Error AUTH_FAILED: signature verification failed", true, true, task::TaskState::Done, ""},
      {"challenge relayed from another node", init_frame(did),
       [&](const Nonce& nonce) -> std::optional<Bytes> {
         return response_frame(nacl_sign(kSeed, protocol::session_challenge_message(some_key, nonce)));
       },
       "Error AUTH_FAILED: signature verification failed", true, true, task::TaskState::Done, ""},
      {"signed by another key", init_frame(did), signing(kOtherSeed),
       "Error AUTH_FAILED: signature verification failed", true, true, task::TaskState::Done, ""},
      {"silent client", Bytes{0x00, 0x00}, nullptr, "", false, false, task::TaskState::Failed,
       "protocol error: no frame arrived within 2000 ms"},
  };

  auto conn = rt.block_on(net.dial(std::string(SESSION_ALPN))).value();
  std::vector<std::string> expected_errors;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Exchange got = rt.block_on(exchange(conn, row.first, row.respond)).value();
    if (row.answer.empty()) {
      EXPECT_TRUE(got.frames.empty()) << answer_text(got.frames.at(0));
    } else {
      ASSERT_FALSE(got.frames.empty()) << got.end;
      EXPECT_EQ(got.frames.size(), row.challenge ? 2U - (row.finished ? 0 : 1) : 1U);
      EXPECT_EQ(got.frames.front().type == MessageType::SessionChallenge, row.challenge);
      const std::string text = answer_text(got.frames.back());
      EXPECT_EQ(text.substr(0, row.answer.size()), row.answer) << text;
    }
    EXPECT_EQ(got.finished(), row.finished) << got.end;
    const auto task = next_ended_task();
    EXPECT_EQ(task.status, row.task);
    if (!row.error.empty()) {
      expected_errors.push_back(row.error);
      ASSERT_TRUE(task.error.has_value());
      EXPECT_EQ(task.error->substr(0, row.error.size()), row.error) << *task.error;
    }
  }
  // A last stream on the same connection is still served, after everything before it.
  Exchange last = rt.block_on(exchange(conn, init_frame(did), signing())).value();
  ASSERT_EQ(last.frames.size(), 2U);
  EXPECT_EQ(answer_text(last.frames[1]), "Ok");
  (void)next_ended_task();

  const auto errors = capture.with_message("session stream error");
  ASSERT_EQ(errors.size(), expected_errors.size());
  for (std::size_t i = 0; i < errors.size(); ++i) {
    EXPECT_EQ(errors[i].level, telemetry::LogLevel::Error);
    const std::string text = telemetry::value_text(*errors[i].field("error"));
    EXPECT_EQ(text.substr(0, expected_errors[i].size()), expected_errors[i]) << text;
  }
  const auto refused = capture.with_message("session challenge verification failed");
  ASSERT_EQ(refused.size(), 4U);
  EXPECT_EQ(refused[0].text("did"), did);
  EXPECT_EQ(capture.with_message("accepted session connection").size(), 1U);
  EXPECT_EQ(loader->calls.load(), 1);
}

TEST_F(SessionHandlerTest, HandshakeGivesATokenTheStoreKnows) {
  telemetry::LogCapture capture;
  ::testing::internal::CaptureStderr();
  auto conn = rt.block_on(net.dial(std::string(SESSION_ALPN))).value();
  struct Case {
    std::optional<std::string> workspace;
    bool upper_case;
    std::optional<core::WorkspaceId> carried;
  };
  const core::WorkspaceId ws = core::parse_workspace_id(kWorkspace).value();
  const std::vector<Case> cases = {
      {kWorkspace, false, ws}, {std::nullopt, true, std::nullopt}, {"not a workspace", false, std::nullopt}};
  std::set<std::string> tokens;
  std::set<std::string> nonces;
  for (const auto& c : cases) {
    Exchange got = rt.block_on(exchange(conn, init_frame(did, c.workspace), [&](const Nonce& nonce) {
                     nonces.insert(core::lower_hex(nonce));
                     std::string sig = bound_signature(nonce);
                     if (c.upper_case) std::transform(sig.begin(), sig.end(), sig.begin(), ::toupper);
                     return std::optional<Bytes>(response_frame(sig));
                   })).value();
    ASSERT_EQ(got.frames.size(), 2U) << got.end;
    EXPECT_TRUE(got.finished()) << got.end;
    auto answer = protocol::decode_session_init_response(got.frames[1].payload).value();
    const auto* ok = std::get_if<SessionInitResponse::Ok>(&answer.value);
    ASSERT_NE(ok, nullptr) << answer_text(got.frames[1]);
    EXPECT_EQ(ok->workspace_count, 2U);
    EXPECT_EQ(ok->session_token.size(), 64U);
    EXPECT_EQ(ok->session_token.find_first_not_of("0123456789abcdef"), std::string::npos);
    tokens.insert(ok->session_token);
    auto session = rt.block_on(session_validate(store, ok->session_token)).value();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->did, did);
    EXPECT_EQ(session->workspace_id, c.carried);
    EXPECT_EQ(session->user_wmks.size(), 2U);
    EXPECT_EQ(next_ended_task().status, task::TaskState::Done);
  }
  EXPECT_EQ(tokens.size(), cases.size());
  EXPECT_EQ(nonces.size(), cases.size());
  EXPECT_EQ(capture.with_message("session challenge verified").size(), cases.size());

  // A user without keys, and one whose keyring cannot be read: sessions without keys.
  loader->keyed_did.clear();
  loader->failing_did = did;
  Exchange got = rt.block_on(exchange(conn, init_frame(did), signing())).value();
  ASSERT_EQ(got.frames.size(), 2U) << got.end;
  auto answer = protocol::decode_session_init_response(got.frames[1].payload).value();
  const auto& ok = std::get<SessionInitResponse::Ok>(answer.value);
  EXPECT_EQ(ok.workspace_count, 0U);
  EXPECT_TRUE(rt.block_on(session_validate(store, ok.session_token)).value());
  (void)next_ended_task();
  const auto warned = capture.with_message("failed to load user WMKs");
  ASSERT_EQ(warned.size(), 1U);
  EXPECT_EQ(warned[0].text("did"), did);
  EXPECT_EQ(warned[0].text("error"), "protocol error: keyring unreadable");
  tokens.insert(ok.session_token);

  // Nothing logged or printed holds a token or key bytes.
  const std::string logged = testing::captured_text(capture) + ::testing::internal::GetCapturedStderr();
  for (const auto& token : tokens) EXPECT_EQ(logged.find(token), std::string::npos);
  EXPECT_EQ(logged.find("5a5a5a5a"), std::string::npos);
  EXPECT_EQ(logged.find("c3c3c3c3"), std::string::npos);
  EXPECT_EQ(logged.find(kSeed), std::string::npos);
}

// Streams of one connection are served one at a time: a second handshake gets its challenge
// only after the first has ended.
TEST_F(SessionHandlerTest, ASecondStreamWaitsForTheFirst) {
  auto conn = rt.block_on(net.dial(std::string(SESSION_ALPN))).value();
  std::atomic<bool> first_answered{false};
  bool second_waited = false;
  auto result = rt.block_on([&]() -> asio::awaitable<bool> {
    auto a = co_await conn.open_bi();
    (void)co_await a->send.write_all(init_frame(did));
    auto challenge = co_await endpoint::read_frame(a->recv);
    auto b = co_await conn.open_bi();
    (void)co_await b->send.write_all(init_frame(did));
    using namespace asio::experimental::awaitable_operators;
    auto second = [&]() -> asio::awaitable<void> {
      auto frame = co_await endpoint::read_frame(b->recv);
      second_waited = frame.has_value() && frame->type == MessageType::SessionChallenge &&
                      first_answered.load();
    };
    auto first = [&]() -> asio::awaitable<void> {
      const auto signature = bound_signature(nonce_of(*challenge));
      first_answered = true;
      (void)co_await a->send.write_all(response_frame(signature));
      auto ok = co_await endpoint::read_frame(a->recv);
      EXPECT_TRUE(ok.has_value());
    };
    co_await (first() && second());
    co_return true;
  }());
  ASSERT_TRUE(result);
  EXPECT_TRUE(second_waited);
}

TEST(SessionSignatureHex, LengthAndDigits) {
  EXPECT_EQ(decode_signature_hex(std::string(128, 'A')).value()[0], 0xAA);
  EXPECT_EQ(decode_signature_hex("").error(), "invalid signature hex length: expected 128, got 0");
  EXPECT_EQ(decode_signature_hex(std::string(128, 'a').replace(5, 1, " ")).error(),
            "invalid hex in signature: invalid hexadecimal digit at position 5");
}

}  // namespace
}  // namespace zinq::network

namespace zinq::network {
namespace {

TEST(EmptyWmkLoader, AnswersNoKeysAndSaysWhy) {
  runtime::Runtime rt{1};
  telemetry::LogCapture capture;
  EmptyWmkLoader loader;
  auto keys = rt.block_on(loader.load_user_wmks("did:key:z6MkUser")).value();
  ASSERT_TRUE(keys.has_value());
  EXPECT_TRUE(keys->empty());
  const auto events = capture.with_message("no data root configured \u2014 returning empty WMK map");
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].level, telemetry::LogLevel::Debug);
}

// The event belongs to the call: a computation dropped without being awaited has logged it
// all the same, with the caller's DID, and the message is its 51 bytes.
TEST(EmptyWmkLoader, LogsWithinTheCallEvenWhenTheComputationIsDropped) {
  telemetry::LogCapture capture;
  {
    EmptyWmkLoader loader;
    auto dropped = loader.load_user_wmks("did:key:z6MkDropped");
    (void)dropped;
  }
  const auto events = capture.with_message("no data root configured \u2014 returning empty WMK map");
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].message.size(), 51U);
  EXPECT_EQ(events[0].level, telemetry::LogLevel::Debug);
  EXPECT_EQ(events[0].text("did"), "did:key:z6MkDropped");
}

}  // namespace
}  // namespace zinq::network
