// The request exchange and the item stream against the scripted stub node on 127.0.0.1: every
// way an answer can go wrong (wrong kind, undecodable payload, a frame cut short, a reset, a
// clean FIN, a lost connection), the request as the node received it (read by python3-cbor2),
// the connection cache, two clients on one endpoint, owned release, taking the endpoint out,
// and the 10-second connect limit.

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "stub_process.hpp"
#include "zinq/client_quic/client.hpp"
#include "zinq/client_quic/endpoints.hpp"
#include "zinq/client_quic/exchange.hpp"
#include "zinq/runtime/runtime.hpp"

namespace zinq::client_quic {
namespace {

using protocol::MessageType;
using testing::frame_step;
using testing::StubNode;
using nlohmann::json;

using Request = std::map<std::string, std::uint64_t>;

// CBOR of the texts used as answers and items.
const std::string kHi = "626869";  // "hi"
const std::string kA = "6161";     // "a"
const std::string kB = "6162";     // "b"

// Single answers on one stub node, streamed answers on another.
json exchange_scripts() {
  // Each key is an ALPN and each value the steps the stub plays on it. In t/cut the length prefix
  // 0000000a announces ten bytes, but only three follow before the FIN, so the failure falls in
  // the payload read. In t/bad-payload the kind is right, but 01 is a CBOR integer where text is
  // expected.
  return {
      {"t/ok", json::array({frame_step(191, kHi)})},
      {"t/delayed", json::array({json{{"delay_ms", 150}}, frame_step(191, kHi)})},
      {"t/wrong-kind", json::array({frame_step(101, kHi)})},
      {"t/bad-payload", json::array({frame_step(191, "01")})},
      {"t/cut", json::array({json{{"bytes_hex", "0000000abf6268"}}, json{{"fin", true}}})},
      {"t/reset", json::array({json{{"reset", 3}}})},
      {"t/fin", json::array({json{{"fin", true}}})},
      {"t/close", json::array({json{{"close", 7}, {"reason", "going away"}}})},
  };
}

json stream_scripts() {
  // Kind 173 is an item and 174 the end frame, whose payload f6 is CBOR null. s/cut announces
  // three bytes after its first item and sends two. The 50 ms delays leave time for the first item
  // to be read before the reset or close takes effect.
  return {
      {"s/ok", json::array({frame_step(173, kA), frame_step(173, kB), frame_step(174, "f6")})},
      {"s/fin", json::array({frame_step(173, kA), json{{"fin", true}}})},
      {"s/cut", json::array({frame_step(173, kA), json{{"bytes_hex", "00000003ad61"}}, json{{"fin", true}}})},
      {"s/reset", json::array({frame_step(173, kA), json{{"delay_ms", 50}}, json{{"reset", 5}}})},
      {"s/close", json::array({frame_step(173, kA), json{{"delay_ms", 50}}, json{{"close", 9}}})},
      {"s/wrong", json::array({frame_step(173, kA), frame_step(191, kHi)})},
      {"s/bad", json::array({frame_step(173, "01")})},
  };
}

// Two stub nodes serve the whole suite, while the runtime and the clients are made anew for each
// test. A test that stops a shared stub has to put a running one back for the tests after it.
class StubExchange : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new std::filesystem::path(testing::make_temp_dir("zinq-client-exchange"));
    // The record directory has to exist before the stub that writes into it starts. The second
    // stub gets no record_dir, as no test reads back what it received.
    std::filesystem::create_directories(*dir / "rec");
    stub = new StubNode(*dir, {{"record_dir", (*dir / "rec").string()}, {"alpns", exchange_scripts()}});
    streams = new StubNode(*dir, {{"alpns", stream_scripts()}});
  }
  static void TearDownTestSuite() {
    // Both stubs go before the directory they were given is removed.
    delete stub;
    delete streams;
    std::filesystem::remove_all(*dir);
    delete dir;
  }

  // The default argument is evaluated at each call, so a client made after `stub` has been
  // replaced dials the new node and not the old one.
  QuicClient new_client(const StubNode* node = stub) {
    // The outer value() unwraps what block_on gives, the inner one the result of building the
    // endpoint; a failure of either throws and so fails the test.
    auto endpoint = rt.block_on(build_client_endpoint()).value().value();
    QuicClient client = quic_client_new(endpoint, node->addr());
    // With ownership set, dropping the client also closes its endpoint, so the tests need no
    // shutdown of their own. Clients made directly with quic_client_new leave that to the test.
    client.owns_endpoint = true;
    return client;
  }

  // The answer, or the error's display text.
  std::string exchange(QuicClient& client, const std::string& alpn) {
    auto r = rt.block_on(request_exchange<std::string>(client, alpn, MessageType::TaskRequest,
                                                       Request{{"version", 1}},
                                                       MessageType::TaskResponse))
                 .value();
    // The "answer " prefix keeps a decoded text apart from an error text, so one string comparison
    // covers both outcomes.
    return r ? "answer " + *r : r.error().to_string();
  }

  // Every item, then "end" or the error's display text.
  static asio::awaitable<std::vector<std::string>> read_items(QuicClient& client, std::string alpn) {
    // This coroutine holds the client by reference, so the client must outlive it; stream()
    // ensures that by blocking until the coroutine is done. The ALPN is taken by value and lives
    // in the coroutine frame.
    std::vector<std::string> seen;
    Request request;
    request["ttl"] = 1;
    auto opened = co_await open_item_stream<std::string>(
        client, alpn, MessageType::NodeQueryStreamRequest, request,
        MessageType::NodeQueryStreamItem, MessageType::NodeQueryStreamEnd);
    // A stream that can't be opened yields a list holding just the error, so callers can't assume
    // that an item comes first.
    if (!opened) {
      seen.push_back(opened.error().to_string());
      co_return seen;
    }
    for (;;) {
      // next() has three outcomes: an error, an empty optional for the end of the stream, or an
      // item. The error test must come first, because looking at the optional inside is only valid
      // on success.
      auto item = co_await opened->next();
      if (!item) {
        seen.push_back(item.error().to_string());
        co_return seen;
      }
      if (!*item) {
        seen.emplace_back("end");
        co_return seen;
      }
      // The first star unwraps the expected, the second the optional; both were checked above.
      seen.push_back(**item);
    }
  }
  std::vector<std::string> stream(QuicClient& client, const std::string& alpn) {
    return rt.block_on(read_items(client, alpn)).value();
  }

  // Built per test and destroyed after the test body, so clients that are locals of a test are
  // released while the runtime still exists.
  runtime::Runtime rt{2};
  static inline std::filesystem::path* dir = nullptr;
  static inline StubNode* stub = nullptr;
  static inline StubNode* streams = nullptr;
};

// One client runs all rows, and as connections are kept per ALPN, the one lost in t/close does not
// disturb the row after it. t/unknown is in no script, so connecting itself fails and the error
// carries no ALPN prefix.
TEST_F(StubExchange, RequestExchangeOutcomes) {
  QuicClient client = new_client();
  struct Row {
    std::string alpn;
    std::string outcome;  // exact, or a prefix when `prefix`
    bool prefix = false;
  };
  // An exact text also pins the stage of the failure: t/fin ends before any byte and fails on the
  // frame length, whereas t/cut gets past the length and fails on the payload.
  const Row rows[] = {
      {"t/ok", "answer hi"},
      {"t/delayed", "answer hi"},
      {"t/wrong-kind", "t/wrong-kind: expected TaskResponse, got WorkspaceResponse"},
      {"t/bad-payload", "t/bad-payload: failed to decode TaskResponse: ", true},
      {"t/cut", "t/cut: failed to read frame payload: stream finished early", true},
      {"t/reset", "t/reset: failed to read frame length: stream reset by peer: error 3"},
      {"t/fin", "t/fin: failed to read frame length: stream finished early (0 bytes read)"},
      {"t/close", "t/close: failed to read frame length: ", true},
      {"t/unknown", "connection failed: ", true},
  };
  for (const auto& row : rows) {
    const std::string got = exchange(client, row.alpn);
    if (row.prefix) {
      EXPECT_TRUE(got.starts_with(row.outcome)) << row.alpn << ": " << got;
    } else {
      EXPECT_EQ(got, row.outcome) << row.alpn;
    }
  }
}

// Items already delivered stay delivered when the stream fails later; the failure is then the last
// entry in place of "end". For s/reset the list is "a" followed by the reset error with code 5.
TEST_F(StubExchange, ItemStreamEndsOnlyAtEndFrameOrCleanFin) {
  QuicClient client = new_client(streams);
  using V = std::vector<std::string>;
  EXPECT_EQ(stream(client, "s/ok"), (V{"a", "b", "end"}));
  EXPECT_EQ(stream(client, "s/fin"), (V{"a", "end"}));
  const auto cut = stream(client, "s/cut");
  // The size is asserted, not just expected, because the next line indexes the second entry.
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_TRUE(cut[1].starts_with("s/cut: failed to read frame payload: stream finished early")) << cut[1];
  EXPECT_EQ(stream(client, "s/reset"),
            (V{"a", "s/reset: failed to read frame length: stream reset by peer: error 5"}));
  const auto lost = stream(client, "s/close");
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_TRUE(lost[1].starts_with("s/close: failed to read frame length: ")) << lost[1];
  EXPECT_NE(lost[1], "end");
  EXPECT_EQ(stream(client, "s/wrong"),
            (V{"a", "s/wrong: expected NodeQueryStreamItem or NodeQueryStreamEnd, got TaskResponse"}));
  // Here the very first item can't be decoded, so the error is the only entry.
  const auto bad = stream(client, "s/bad");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_TRUE(bad[0].starts_with("s/bad: failed to decode NodeQueryStreamItem: ")) << bad[0];
}

TEST_F(StubExchange, NodeReceivesTheRequestAsWritten) {
  // The skip comes before the shared stub is stopped, so a machine without cbor2 leaves it running
  // for the other tests.
  if (std::system("/usr/bin/python3 -c 'import cbor2' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-cbor2 not installed";
  }
  QuicClient client = new_client();
  ASSERT_EQ(exchange(client, "t/ok"), "answer hi");
  stub->stop();  // the record is complete once the stub has gone
  // The stub is shared, so the record may hold requests of other tests; the script keeps the t/ok
  // rows and decodes the payload file of the last one. Kind 190 is the TaskRequest that exchange()
  // sends.
  const std::string script =
      "import cbor2, json, sys, os\n"
      "d = sys.argv[1]\n"
      "rows = [json.loads(l) for l in open(os.path.join(d, 'received.jsonl'))]\n"
      "rows = [r for r in rows if r.get('alpn') == 't/ok']\n"
      "assert rows and all(r['kind'] == 190 for r in rows), rows\n"
      "v = cbor2.load(open(os.path.join(d, rows[-1]['file']), 'rb'))\n"
      "assert v == {'version': 1}, v\n";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(*dir / "check.py") << script;
  const std::string cmd = "/usr/bin/python3 " + (*dir / "check.py").string() + " " + (*dir / "rec").string();
  // A failed Python assert ends the script with a non-zero status. This is an EXPECT so that the
  // restart of the stub below is reached even when the check fails.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  delete stub;
  stub = new StubNode(*dir, {{"record_dir", (*dir / "rec").string()}, {"alpns", exchange_scripts()}});
}

TEST_F(StubExchange, ConnectionsAreCachedPerAlpnAndReplacedOnceClosed) {
  QuicClient client = new_client();
  auto first = rt.block_on(open_alpn_connection(client, "t/ok")).value().value();
  auto again = rt.block_on(open_alpn_connection(client, "t/ok")).value().value();
  // Equality here means the same connection: the second open returned the cached one and did not
  // dial again.
  EXPECT_TRUE(first == again);
  ASSERT_EQ(exchange(client, "t/ok"), "answer hi");
  (void)rt.block_on(open_alpn_connection(client, "t/delayed")).value().value();
  // Two ALPNs have been opened, t/ok and t/delayed. The exchange on t/ok in between reused its
  // connection, so the count is 2 and not 3.
  EXPECT_EQ(client.cached_connections(), 2u);
  // The node closes the connection each time; each exchange gets a new one, and each sees the
  // close as the failure of its read.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(exchange(client, "t/close").starts_with("t/close: failed to read frame length: "));
  }
  // Closing is followed by a wait on closed(), so that the next exchange meets a connection
  // already seen as closed and has to replace it.
  first.close(0, "done");
  (void)rt.block_on(first.closed());
  EXPECT_EQ(exchange(client, "t/ok"), "answer hi");
  auto replaced = rt.block_on(open_alpn_connection(client, "t/ok")).value().value();
  EXPECT_FALSE(replaced == first);
}

TEST_F(StubExchange, TwoClientsOnOneEndpoint) {
  auto endpoint = rt.block_on(build_client_endpoint()).value().value();
  {
    // The inner scope ends both clients before the last check, which shows that neither of them
    // closed the endpoint. The test therefore shuts it down itself.
    QuicClient a = quic_client_new(endpoint, stub->addr());
    QuicClient b = quic_client_new(endpoint, stub->addr());
    EXPECT_EQ(exchange(a, "t/ok"), "answer hi");
    EXPECT_EQ(exchange(b, "t/ok"), "answer hi");
    { QuicClient gone = std::move(a); }  // not owned: the endpoint stays
    EXPECT_FALSE(endpoint.is_closed());
    EXPECT_EQ(exchange(b, "t/delayed"), "answer hi");
  }
  EXPECT_FALSE(endpoint.is_closed());
  (void)rt.block_on(endpoint.shutdown());
}

TEST_F(StubExchange, OwnedReleaseClosesTheEndpointInTheBackground) {
  // This handle outlives the client, so the endpoint's state can still be asked once the client is
  // gone.
  std::optional<endpoint::Endpoint> kept;
  {
    QuicClient client = new_client();
    ASSERT_EQ(exchange(client, "t/ok"), "answer hi");
    kept = expect_endpoint(client);
  }
  // Leaving the scope only starts the close, so the test waits up to five seconds for it before it
  // looks at the count and the endpoint.
  EXPECT_TRUE(rt.block_on(await_endpoint_closes(std::chrono::seconds(5))).value());
  EXPECT_EQ(pending_endpoint_closes(), 0u);
  EXPECT_TRUE(kept->is_closed());
}

TEST_F(StubExchange, TakeClientEndpoint) {
  QuicClient client = new_client();
  // Node id and target are copied out first, because the client is moved from two lines below.
  const auto node = expect_endpoint(client).node_id();
  const endpoint::EndpointAddr target = client.target();
  // new_client() set owns_endpoint, so this also shows that taking the endpoint out ends the
  // client's duty to close it.
  auto [endpoint, taken_target] = take_client_endpoint(std::move(client));
  EXPECT_EQ(endpoint.node_id(), node);
  EXPECT_EQ(taken_target, target);
  EXPECT_EQ(taken_target, stub->addr());
  // The released client did not close what was taken out.
  EXPECT_EQ(pending_endpoint_closes(), 0u);
  EXPECT_FALSE(endpoint.is_closed());
  QuicClient reused = quic_client_new(endpoint, taken_target);
  EXPECT_EQ(exchange(reused, "t/ok"), "answer hi");
  (void)rt.block_on(endpoint.shutdown());
}

TEST(ClientConnect, NewClientHasAnEmptyContext) {
  runtime::Runtime rt{1};
  auto endpoint = rt.block_on(build_client_endpoint()).value().value();
  QuicClient client = quic_client_new(endpoint, {core::zero_node_id(), {}});
  // The four optionals are tested together: the expression is false only if all of them are empty.
  EXPECT_FALSE(client.session_token || client.forwarded_api_key || client.workspace_id || client.branch);
  EXPECT_TRUE(client.reasoning.empty());
  EXPECT_FALSE(client.include_metadata);
  EXPECT_FALSE(client.owns_endpoint);
  EXPECT_EQ(client.cached_connections(), 0u);
  set_client_branch(client, core::parse_branch_ref("main").value());
  EXPECT_TRUE(client.branch.has_value());
  (void)rt.block_on(endpoint.shutdown());
}

TEST(ClientConnect, TakingTheEndpointTwiceIsAProgrammingError) {
  // The runtime starts threads, and a plain fork copies only the calling one. The threadsafe style
  // runs the test afresh in a new process instead.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The second call on the same moved-from client is the one meant to die. That a first call
  // succeeds is shown by TakeClientEndpoint above.
  EXPECT_DEATH(
      {
        runtime::Runtime rt{1};
        auto endpoint = rt.block_on(build_client_endpoint()).value().value();
        QuicClient client = quic_client_new(endpoint, {core::zero_node_id(), {}});
        (void)take_client_endpoint(std::move(client));
        (void)take_client_endpoint(std::move(client));
      },
      "endpoint already consumed");
}

TEST(ClientConnect, SilentTargetHitsTheTenSecondLimit) {
  runtime::Runtime rt{2};
  // A UDP port that takes datagrams and never answers.
  asio::io_context io;
  // Port 0 lets the system pick a free port. The socket stays open for the whole test, so the port
  // remains bound while the client dials it; nothing ever reads from it.
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t port = silent.local_endpoint().port();
  auto endpoint = rt.block_on(build_client_endpoint()).value().value();
  QuicClient client = quic_client_new(
      endpoint,
      {core::parse_node_id_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a").value(),
       {endpoint::SocketAddr(asio::ip::address_v4::loopback(), port)}});
  // The limit is waited out in real time, so this test takes about ten seconds.
  auto made = rt.block_on(open_alpn_connection(client, "zinq/workspace/1")).value();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().to_string(), "connection failed: connect timed out after 10s");
  (void)rt.block_on(endpoint.shutdown());
}

}  // namespace
}  // namespace zinq::client_quic
