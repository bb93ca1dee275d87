// The block client and its QUIC transport against a stub custody service on the real QUIC
// endpoint on 127.0.0.1: blocks stored and fetched, what counts as absent, the checks of each
// answer, fetched bytes checked against the content id, one shared connection, the reconnect
// after a restart, a burst of puts caught by the custodian's end sharing one failed dial, an
// unreachable custodian and a silent one.

#include "zinq/custodian_client/block_client.hpp"
#include "zinq/custodian_client/quic_transport.hpp"
#include "zinq/custodian_client/zivurerav_factory.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "stub_custodian.hpp"
#include "zinq/runtime/runtime.hpp"
#include "zinq/runtime/spawn.hpp"
#include "zinq/telemetry/capture.hpp"

namespace zinq::custodian_client {
namespace {

using protocol::CustodyResponse;
using testing::StubCustodian;

core::WorkspaceId workspace(std::string_view uuid) {
  return core::parse_workspace_id("urn:zinq:workspace:" + std::string(uuid)).value();
}
const core::WorkspaceId kWorkspaceA = workspace("0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a47");
const core::WorkspaceId kWorkspaceB = workspace("0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a48");

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

class CustodyOverQuic : public ::testing::Test {
 protected:
  void SetUp() override {
    start_stub();
    node.emplace(endpoint::Endpoint::bind(rt.executor(), testing::loopback_options(node_key)).value());
  }
  void TearDown() override {
    clients.clear();
    transport.reset();
    (void)rt.block_on(node->shutdown());
    if (server) (void)rt.block_on(server->shutdown());
  }

  void start_stub(std::uint16_t port = 0) {
    server.emplace(
        endpoint::Endpoint::bind(rt.executor(), testing::loopback_options(stub_key, port)).value());
    server->register_handler(std::string(protocol::CUSTODY_ALPN), stub);
  }
  std::uint16_t stop_stub() {
    const auto port = server->bound_addrs().front().port();
    (void)rt.block_on(server->shutdown());
    server.reset();
    return port;
  }

  std::shared_ptr<QuicCustodyTransport> make_transport(QuicCustodyTransportOptions options = {}) {
    transport = std::make_shared<QuicCustodyTransport>(*node, testing::address_of(*server), options);
    return transport;
  }
  std::shared_ptr<ZivureravClient> client_for(const security::Secret32& wmk,
                                              const core::WorkspaceId& ws) {
    if (!transport) make_transport();
    clients.push_back(ZivureravClient::for_workspace(wmk, transport, ws, "did:key:z6MkNode"));
    return clients.back();
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return rt.block_on(std::move(task)).value();
  }

  runtime::Runtime rt{2};
  security::Secret32 stub_key = security::Secret32::random();
  security::Secret32 node_key = security::Secret32::random();
  std::shared_ptr<StubCustodian> stub = std::make_shared<StubCustodian>();
  std::optional<endpoint::Endpoint> server;
  std::optional<endpoint::Endpoint> node;
  std::shared_ptr<QuicCustodyTransport> transport;
  std::vector<std::shared_ptr<ZivureravClient>> clients;
};

TEST_F(CustodyOverQuic, BlocksGoEncryptedAndComeBackVerified) {
  const auto wmk_a = security::Secret32::random();
  auto a = client_for(wmk_a, kWorkspaceA);
  auto a_again = client_for(wmk_a, kWorkspaceA);
  auto b = client_for(security::Secret32::random(), kWorkspaceB);
  const auto plaintext = bytes_of("a block of workspace A");

  const auto cid = run(a->put_block(plaintext)).value();
  EXPECT_EQ(run(a_again->put_block(plaintext)).value(), cid);  // deterministic
  EXPECT_NE(run(b->put_block(plaintext)).value(), cid);        // another key, another id

  auto raw = run(a->get_raw_block(cid)).value();
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ((*raw)->size(), plaintext.size() + 16);
  EXPECT_EQ(compute_block_cid(**raw), cid);
  // Stored form moves between clients of one workspace unchanged.
  EXPECT_EQ(run(a_again->put_raw_block(**raw)).value(), cid);
  auto got = run(a_again->get_block(cid)).value();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, plaintext);
  EXPECT_TRUE(run(transport->has(cid.bytes, kWorkspaceA)).value());

  // The empty block is 16 stored bytes and comes back empty, not absent.
  const auto empty_cid = run(a->put_block({})).value();
  EXPECT_EQ((*run(a->get_raw_block(empty_cid)).value())->size(), 16u);
  auto empty = run(a->get_block(empty_cid)).value();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE((*empty)->empty());

  // Not held: absent, for get and raw get; has says false.
  const auto unknown = compute_block_cid(bytes_of("never stored"));
  EXPECT_FALSE(run(a->get_block(unknown)).value().has_value());
  EXPECT_FALSE(run(a->get_raw_block(unknown)).value().has_value());
  EXPECT_FALSE(run(transport->has(unknown.bytes, kWorkspaceA)).value());

  // Another workspace's block decrypts under no other key.
  auto foreign = run(b->get_block(cid));
  ASSERT_FALSE(foreign.has_value());
  const auto* security = foreign.error().get_if<core::SecurityError>();
  ASSERT_NE(security, nullptr);
  EXPECT_TRUE(std::holds_alternative<core::SecurityError::Decryption>(security->value));

  // A batch keeps puts in flight together; its ids are those of single puts.
  std::vector<std::vector<std::uint8_t>> blocks;
  for (int i = 0; i < 150; ++i) blocks.push_back(bytes_of("batch block " + std::to_string(i)));
  std::vector<std::span<const std::uint8_t>> spans(blocks.begin(), blocks.end());
  auto batch = run(a->put_blocks(spans));
  ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
  const auto& cids = *batch;
  ASSERT_EQ(cids.size(), blocks.size());
  for (std::size_t i = 0; i < blocks.size(); i += 37) {
    EXPECT_EQ(cids[i], run(a_again->put_block(blocks[i])).value());
    EXPECT_EQ(**run(a->get_block(cids[i])).value(), blocks[i]);
  }
}

// What each operation makes of an answer: the stub gives the same answer to every request.
TEST_F(CustodyOverQuic, EachAnswerIsCheckedAgainstItsRequest) {
  auto a = client_for(security::Secret32::random(), kWorkspaceA);
  const auto stored = *encrypt_block(security::BlockCipher(security::Secret64::random()), bytes_of("x"));
  const auto other = *encrypt_block(security::BlockCipher(security::Secret64::random()), bytes_of("y"));
  const auto short_bytes = bytes_of("fifteen bytes!!");
  const auto cid = compute_block_cid(stored);
  std::string other_list;
  for (auto b : other) other_list += (other_list.empty() ? "" : ", ") + std::to_string(b);

  auto outcome = [](const auto& result) -> std::string {
    if (result) return "ok";
    return result.error().to_string();
  };
  struct Row {
    CustodyResponse answer;
    std::string put, get, has, drop;
  };
  const Row rows[] = {
      {{CustodyResponse::GetOk{{1, 2}}},
       "protocol error: unexpected custody response for Put: GetOk { data: [1, 2] }",
       "CID verification failed: expected " + blockstore::cid_hex(cid) + ", got " +
           blockstore::cid_hex(compute_block_cid(std::vector<std::uint8_t>{1, 2})),
       "protocol error: unexpected custody response for Has: GetOk { data: [1, 2] }",
       "protocol error: unexpected custody response for DropWorkspace: GetOk { data: [1, 2] }"},
      {{CustodyResponse::GetOk{}}, "protocol error: unexpected custody response for Put: GetOk { data: [] }",
       "absent", "protocol error: unexpected custody response for Has: GetOk { data: [] }",
       "protocol error: unexpected custody response for DropWorkspace: GetOk { data: [] }"},
      {{CustodyResponse::Error{"BLOCK_NOT_FOUND", "gone"}},
       "protocol error: zivurerav error [BLOCK_NOT_FOUND]: gone", "absent",
       "protocol error: zivurerav error [BLOCK_NOT_FOUND]: gone",
       "protocol error: zivurerav error [BLOCK_NOT_FOUND]: gone"},
      {{CustodyResponse::Error{"BLOCK_TOO_LARGE", "block of 9 bytes exceeds 8"}},
       "protocol error: zivurerav error [BLOCK_TOO_LARGE]: block of 9 bytes exceeds 8",
       "protocol error: zivurerav error [BLOCK_TOO_LARGE]: block of 9 bytes exceeds 8",
       "protocol error: zivurerav error [BLOCK_TOO_LARGE]: block of 9 bytes exceeds 8",
       "protocol error: zivurerav error [BLOCK_TOO_LARGE]: block of 9 bytes exceeds 8"},
      {{CustodyResponse::HasOk{true}},
       "protocol error: unexpected custody response for Put: HasOk { exists: true }",
       "protocol error: unexpected custody response for Get: HasOk { exists: true }", "true",
       "protocol error: unexpected custody response for DropWorkspace: HasOk { exists: true }"},
      {{CustodyResponse::PutOk{}}, "ok", "protocol error: unexpected custody response for Get: PutOk",
       "protocol error: unexpected custody response for Has: PutOk",
       "protocol error: unexpected custody response for DropWorkspace: PutOk"},
      {{CustodyResponse::DropWorkspaceOk{7}},
       "protocol error: unexpected custody response for Put: DropWorkspaceOk { deleted_count: 7 }",
       "protocol error: unexpected custody response for Get: DropWorkspaceOk { deleted_count: 7 }",
       "protocol error: unexpected custody response for Has: DropWorkspaceOk { deleted_count: 7 }",
       "7"},
      // Another block's bytes are refused before decryption, never taken as absent.
      {{CustodyResponse::GetOk{other}}, "protocol error: unexpected custody response for Put: GetOk { data: [" + other_list + "] }",
       "CID verification failed: expected " + blockstore::cid_hex(cid) + ", got " +
           blockstore::cid_hex(compute_block_cid(other)),
       "protocol error: unexpected custody response for Has: GetOk { data: [" + other_list + "] }",
       "protocol error: unexpected custody response for DropWorkspace: GetOk { data: [" +
           other_list + "] }"},
  };
  for (const auto& row : rows) {
    stub->answer_with(row.answer);
    const std::string label = protocol::diagnostic_text(row.answer);
    EXPECT_EQ(outcome(run(transport->put(cid.bytes, stored, kWorkspaceA, "did:key:z6MkNode"))), row.put)
        << label;
    auto got = run(a->get_raw_block(cid));
    EXPECT_EQ(got && !*got ? "absent" : outcome(got), row.get) << label;
    auto has = run(transport->has(cid.bytes, kWorkspaceA));
    EXPECT_EQ(has ? (*has ? "true" : "false") : has.error().to_string(), row.has) << label;
    auto dropped = run(transport->drop_workspace(kWorkspaceA));
    EXPECT_EQ(dropped ? std::to_string(*dropped) : dropped.error().to_string(), row.drop) << label;
  }
  // Other operations go over the same connection; the answer comes back whatever it is.
  stub->answer_with(CustodyResponse{CustodyResponse::DropWorkspaceOk{7}});
  auto dropped = run(transport->request({protocol::CustodyOperation::DropWorkspace{kWorkspaceA}}));
  ASSERT_TRUE(dropped.has_value()) << dropped.error().to_string();
  EXPECT_EQ(protocol::diagnostic_text(*dropped), "DropWorkspaceOk { deleted_count: 7 }");
  // Bytes that match their id but are too short to be a stored block fail to decrypt.
  stub->answer_with(CustodyResponse{CustodyResponse::GetOk{short_bytes}});
  auto too_short = run(a->get_block(compute_block_cid(short_bytes)));
  ASSERT_FALSE(too_short.has_value());
  EXPECT_NE(too_short.error().get_if<core::SecurityError>(), nullptr);
}

TEST_F(CustodyOverQuic, ConcurrentFirstRequestsShareOneConnection) {
  telemetry::LogCapture capture;
  auto a = client_for(security::Secret32::random(), kWorkspaceA);
  std::vector<std::vector<std::uint8_t>> blocks;
  for (int i = 0; i < 100; ++i) blocks.push_back(bytes_of("first " + std::to_string(i)));
  std::vector<runtime::JoinHandle<blockstore::BlockResult<blockstore::Cid>>> puts;
  for (const auto& block : blocks) puts.push_back(runtime::spawn(rt.executor(), a->put_block(block)));
  for (auto& put : puts) EXPECT_TRUE(put.blocking_join().value().has_value());
  EXPECT_EQ(stub->connections.load(), 1);
  EXPECT_TRUE(capture.with_message("zivurerav QUIC connection closed, reconnecting").empty());
}

TEST_F(CustodyOverQuic, ARestartedCustodianIsDialledAgain) {
  const auto wmk = security::Secret32::random();
  auto writer = client_for(wmk, kWorkspaceA);
  auto a = client_for(wmk, kWorkspaceA);  // holds nothing yet: its get goes to the custodian
  const auto cid = run(writer->put_block(bytes_of("before"))).value();
  auto first = run(transport->connect()).value();
  const auto port = stop_stub();
  (void)run(runtime::timeout(std::chrono::seconds(3), first.closed()));
  ASSERT_TRUE(first.close_reason().has_value());
  start_stub(port);

  telemetry::LogCapture capture;
  EXPECT_EQ(**run(a->get_block(cid)).value(), bytes_of("before"));
  EXPECT_EQ(capture.with_message("zivurerav QUIC connection closed, reconnecting").size(), 1u);
  EXPECT_EQ(capture.with_message("zivurerav QUIC connection closed, reconnecting")[0].target,
            "zinq_zivurerav_client::transport");
  EXPECT_EQ(stub->connections.load(), 2);
}

asio::awaitable<std::vector<std::uint8_t>> fetched(std::shared_ptr<ZivureravClient> client,
                                                   blockstore::Cid cid) {
  auto getting = client->get_block(cid);
  auto got = co_await std::move(getting);
  if (!got || !*got || !**got) co_return std::vector<std::uint8_t>{};
  co_return std::vector<std::uint8_t>(***got);
}

// The custodian goes while a get waits for its answer, and is back on its port: the get goes
// again on a new connection instead of failing with the old one.
TEST_F(CustodyOverQuic, ARequestCaughtByItsConnectionsEndGoesAgainOnANewOne) {
  const auto wmk = security::Secret32::random();
  auto writer = client_for(wmk, kWorkspaceA);
  auto a = client_for(wmk, kWorkspaceA);  // holds nothing yet: its get goes to the custodian
  const auto cid = run(writer->put_block(bytes_of("before"))).value();
  stub->set_silent(true);
  auto getting = runtime::spawn(rt.executor(), fetched(a, cid));
  for (int i = 0; i < 2000 && stub->unanswered.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(stub->unanswered.load(), 1);
  const auto port = stop_stub();
  stub->set_silent(false);
  start_stub(port);
  EXPECT_EQ(rt.block_on(getting.join()).value().value(), bytes_of("before"));
  EXPECT_EQ(stub->connections.load(), 2);
}

asio::awaitable<blockstore::BlockResult<std::vector<blockstore::Cid>>> put_all(
    std::shared_ptr<ZivureravClient> client, std::vector<std::vector<std::uint8_t>> blocks) {
  std::vector<std::span<const std::uint8_t>> spans(blocks.begin(), blocks.end());
  auto putting = client->put_blocks(spans);
  co_return co_await std::move(putting);
}

// The QUIC connections dialled to a UDP port while it is open: the distinct destination ids of
// the Initial packets that reach it (a dial's retransmissions keep their first one).
class DialCounter {
 public:
  explicit DialCounter(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval wait{0, 50'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    reader_ = std::thread([this] { read(); });
  }
  ~DialCounter() {
    stop_ = true;
    reader_.join();
    ::close(fd_);
  }
  [[nodiscard]] bool bound() const { return bound_; }
  std::size_t dials() {
    std::lock_guard lock(mutex_);
    return ids_.size();
  }

 private:
  void read() {
    std::array<std::uint8_t, 2048> packet{};
    while (!stop_) {
      const auto n = ::recv(fd_, packet.data(), packet.size(), 0);
      // A long header (first bit set) of type Initial; its destination id follows the version.
      if (n < 6 || (packet[0] & 0x80) == 0 || (packet[0] & 0x30) != 0) continue;
      const std::size_t length = packet[5];
      if (static_cast<std::size_t>(n) < 6 + length) continue;
      std::lock_guard lock(mutex_);
      ids_.emplace(reinterpret_cast<const char*>(packet.data() + 6), length);
    }
  }

  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::set<std::string> ids_;  // guarded by mutex_
  std::thread reader_;
};

// The custodian goes while a batch of puts waits for its answers: every put goes again, and
// all of them take the failure of the one dial they waited on, instead of dialling one after
// another for a dial timeout each. None of the failed puts counts as an answer of the store.
TEST_F(CustodyOverQuic, PutsCaughtByTheCustodiansEndShareOneFailedDial) {
  auto options = testing::loopback_options(node_key);
  options.transport.dial_timeout = std::chrono::milliseconds(1000);
  auto hasty = endpoint::Endpoint::bind(rt.executor(), options).value();
  transport = std::make_shared<QuicCustodyTransport>(hasty, testing::address_of(*server));
  auto a = client_for(security::Secret32::random(), kWorkspaceA);
  ASSERT_TRUE(run(a->put_block(bytes_of("opens the connection"))).has_value());
  const std::uint64_t answered = a->blocks_answered();
  stub->set_silent(true);
  constexpr int kPuts = 12;
  std::vector<std::vector<std::uint8_t>> blocks;
  for (int i = 0; i < kPuts; ++i) blocks.push_back(bytes_of("block " + std::to_string(i)));
  auto putting = runtime::spawn(rt.executor(), put_all(a, std::move(blocks)));
  for (int i = 0; i < 2000 && stub->unanswered.load() < kPuts; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(stub->unanswered.load(), kPuts);
  std::optional<DialCounter> counter;
  counter.emplace(stop_stub());
  ASSERT_TRUE(counter->bound());
  auto put = rt.block_on(putting.join()).value().value();
  ASSERT_FALSE(put.has_value());
  EXPECT_TRUE(put.error().to_string().find("failed to connect to custodian: ") != std::string::npos)
      << put.error().to_string();
  EXPECT_EQ(counter->dials(), 1u);
  EXPECT_EQ(a->blocks_answered(), answered);
  counter.reset();
  clients.clear();
  transport.reset();
  (void)rt.block_on(hasty.shutdown());
}

TEST_F(CustodyOverQuic, AnUnreachableCustodianIsAPeerConnectionFailure) {
  auto options = testing::loopback_options(node_key);
  options.transport.dial_timeout = std::chrono::milliseconds(300);
  auto hasty = endpoint::Endpoint::bind(rt.executor(), options).value();
  const auto addr = testing::address_of(*server);
  (void)stop_stub();
  auto lonely = std::make_shared<QuicCustodyTransport>(hasty, addr);
  for (int attempt = 0; attempt < 2; ++attempt) {  // each request dials afresh
    auto r = run(lonely->has(protocol::Cid{}, kWorkspaceA));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().get_if<core::NetworkError::PeerConnection>(), nullptr);
    EXPECT_TRUE(r.error().to_string().starts_with("peer connection error: failed to connect to custodian: "))
        << r.error().to_string();
  }
  EXPECT_TRUE(run(lonely->flush()).has_value());
  (void)rt.block_on(hasty.shutdown());
}

TEST_F(CustodyOverQuic, ASilentCustodianMeetsTheRequestDeadline) {
  make_transport(QuicCustodyTransportOptions{std::chrono::milliseconds(1000)});
  auto a = client_for(security::Secret32::random(), kWorkspaceA);
  stub->set_silent(true);
  auto r = run(a->get_block(compute_block_cid(bytes_of("anything"))));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "protocol error: custody request timed out after 1 s");
}

}  // namespace
}  // namespace zinq::custodian_client

namespace zinq::custodian_client {
namespace {

// The factory's stores: one transport (one connection) for every workspace, puts recorded
// under the node's DID, each workspace's blocks under its own key.
TEST_F(CustodyOverQuic, FactoryStoresShareTheTransportAndCarryTheNodeDid) {
  auto factory = zivurerav_factory_new(custody_transport_new(*node, testing::address_of(*server)),
                                       "did:key:z6MkFactoryNode");
  const auto wmk = security::Secret32::random();
  auto a = workspace_crypto_for(factory, wmk, kWorkspaceA);
  auto a_again = workspace_crypto_for(factory, wmk, kWorkspaceA);
  auto b = workspace_crypto_for(factory, security::Secret32::random(), kWorkspaceB);
  const auto plaintext = bytes_of("a block through the factory");

  const auto cid = run(a.put(plaintext)).value();
  EXPECT_EQ(**run(a_again.get(cid)).value(), plaintext);
  EXPECT_NE(run(b.put(plaintext)).value(), cid);
  EXPECT_FALSE(run(b.get(cid)).has_value());  // another key does not decrypt it
  EXPECT_EQ(stub->connections.load(), 1);
  EXPECT_EQ(stub->put_wallets(),
            (std::vector<std::string>{"did:key:z6MkFactoryNode", "did:key:z6MkFactoryNode"}));
}

// A client built from a rotated workspace's keys at once: the newest seals as a client of it
// alone would, and every earlier key opens what it sealed.
TEST_F(CustodyOverQuic, AClientOfEarlierKeysOpensWhatEachSealed) {
  const auto a = security::Secret32::random();
  const auto b = security::Secret32::random();
  const auto c = security::Secret32::random();
  const auto first = bytes_of("sealed under the first key");
  const auto second = bytes_of("sealed under the second key");
  const auto cid_a = run(client_for(a, kWorkspaceA)->put_block(first)).value();
  const auto cid_b = run(client_for(b, kWorkspaceA)->put_block(second)).value();
  const auto newest = bytes_of("sealed under the newest key");
  const auto cid_c = run(client_for(c, kWorkspaceA)->put_block(newest)).value();

  const std::array<security::Secret32, 2> older{a, b};
  auto rotated = ZivureravClient::for_workspace(c, older, transport, kWorkspaceA, "did:key:z6MkNode");
  EXPECT_EQ(rotated->key_count(), 3u);
  EXPECT_EQ(run(rotated->put_block(newest)).value(), cid_c);
  EXPECT_EQ(**run(rotated->get_block(cid_a)).value(), first);
  EXPECT_EQ(**run(rotated->get_block(cid_b)).value(), second);
  EXPECT_EQ(**run(rotated->get_block(cid_c)).value(), newest);
  EXPECT_FALSE(run(client_for(a, kWorkspaceA)->get_block(cid_c)).has_value());
}

}  // namespace
}  // namespace zinq::custodian_client
