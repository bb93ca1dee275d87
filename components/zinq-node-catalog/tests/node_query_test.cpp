// The node-query server and its forwarding, on real endpoints on 127.0.0.1: every node serves
// "zinq/node-query/1" from a scripted catalog (what its actor would answer), and the test asks
// as a client does, over its own endpoint.

#include "zinq/node_catalog/handler/node_query.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <chrono>
#include <thread>

#include <zinq/core/uuid.hpp>
#include <zinq/endpoint/frame_io.hpp>
#include <zinq/endpoint/profile_addr.hpp>
#include <zinq/node_catalog/commands.hpp>
#include <zinq/node_catalog/start.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/runtime/spawn.hpp>
#include <zinq/runtime/time.hpp>
#include <zinq/security/curve25519.hpp>
#include <zinq/security/secret.hpp>
#include <zinq/telemetry/capture.hpp>

namespace zinq::node_catalog {
namespace {

using namespace std::chrono_literals;
using endpoint::Endpoint;
using protocol::MessageType;
using protocol::NodeProfile;
using telemetry::LogCapture;
using telemetry::LogLevel;

// What a node's catalog actor answers; the test edits it between queries.
struct CatalogScript {
  // Held by the catalog coroutine while it answers a command, and by tests that edit the peer list
  // while it runs.
  std::mutex mu;
  NodeProfile local = protocol::unset_node_profile();
  // Order matters: matches are returned in it, and a forward takes its peers from it.
  std::vector<NodeProfile> peers;
  bool gone = false;  // replies dropped, as when the actor has ended
  // Lets a test show that a query was answered without looking at the peer list, by finding 0
  // here.
  std::atomic<int> list_peers_asked{0};
};

// Takes its arguments by value, so the coroutine owns them for as long as it runs. Each pass
// answers one command from the state the script has at that moment.
asio::awaitable<void> run_scripted_catalog(CommandReceiver commands,
                                           std::shared_ptr<CatalogScript> script) {
  for (;;) {
    auto receiving = commands.recv();
    auto command = co_await std::move(receiving);
    // An empty result means that no more commands can come, and ends the coroutine.
    if (!command) co_return;
    // Taken after the wait and released at the end of each pass. Holding it across a co_await
    // could block other threads, or unlock it on a thread that does not own it.
    std::lock_guard lock(script->mu);
    // Drops the command with its reply unsent; the asker learns of it by the reply never being
    // given.
    if (script->gone) continue;
    if (auto* c = std::get_if<command::GetLocalProfile>(&*command)) {
      (void)std::move(c->reply).send(script->local);
    } else if (auto* c = std::get_if<command::ListPeers>(&*command)) {
      ++script->list_peers_asked;
      (void)std::move(c->reply).send(script->peers);
    } else if (auto* c = std::get_if<command::ListReachable>(&*command)) {
      std::vector<NodeProfile> up;
      for (const auto& p : script->peers) {
        // Copies the profile, since the script's own list must remain whole for the next query.
        if (p.reachable) up.push_back(p);
      }
      (void)std::move(c->reply).send(std::move(up));
    } else if (auto* c = std::get_if<command::ListEndpointAddrs>(&*command)) {
      std::vector<protocol::PeerAddress> addrs;
      for (const auto& p : script->peers) addrs.push_back(p.addr);
      (void)std::move(c->reply).send(std::move(addrs));
    }
  }
}

// Each call draws a new secret key, so every endpoint bound with these options has an identity of
// its own.
endpoint::EndpointOptions loopback_options() {
  endpoint::EndpointOptions o;
  o.secret_key = security::Secret32::random();
  // Port 0 lets the system choose a free port, so tests can run side by side; dial_addr reads the
  // chosen one back.
  o.bind_addrs = {endpoint::SocketAddr(asio::ip::address_v4::loopback(), 0)};
  o.transport.initial_rtt = 10ms;
  o.transport.dial_timeout = 2s;
  return o;
}

// Needs an endpoint that is already bound, since the addresses come from what it is really
// listening on.
endpoint::EndpointAddr dial_addr(const Endpoint& ep) {
  endpoint::EndpointAddr a{ep.node_id(), {}};
  for (const auto& b : ep.bound_addrs()) a.addrs.emplace_back(b);
  return a;
}

// Shortens the waits that tests with silent or closing peers have to sit through. The limits not
// set here keep their defaults, and some tests override those themselves.
NodeQueryLimits quick_limits() {
  NodeQueryLimits limits;
  limits.forward_timeout = 1500ms;
  limits.item_timeout = 400ms;
  limits.close_wait = 300ms;
  return limits;
}

// The parts of one node under test. They are filled in by make_nodes, and ep must be set before
// id() is called because it is dereferenced unchecked.
struct Node {
  std::optional<Endpoint> ep;
  std::shared_ptr<CatalogScript> script = std::make_shared<CatalogScript>();
  std::shared_ptr<NodeQueryHandler> handler;
  std::optional<CommandSender> commands;

  [[nodiscard]] const core::NodeId& id() const { return ep->node_id(); }
  // Changes the flag on a copy, so one catalog can list the node as unreachable while the node
  // itself and other catalogs are unaffected.
  [[nodiscard]] NodeProfile profile(bool reachable = true) const {
    NodeProfile p = script->local;
    p.reachable = reachable;
    return p;
  }
};

// The answer an asker read: items, the end frame if one came, and how the stream ended.
struct Answer {
  std::vector<protocol::NodeQueryStreamItem> items;
  // Stays empty when the stream finished without an end frame, which is how tests recognise a
  // refused request.
  std::optional<protocol::NodeQueryStreamEnd> end;
  std::optional<std::string> error;
  // Keeps arrival order and repeats, so a node reported twice shows up twice.
  std::vector<core::NodeId> ids() const {
    std::vector<core::NodeId> out;
    for (const auto& i : items) out.push_back(i.profile.node_id);
    return out;
  }
};

// Reads until an end frame, a failed read or a frame of another type. Items read before a failure
// are kept. The stream is taken by reference and must outlive the coroutine.
asio::awaitable<Answer> read_answer(endpoint::RecvStream& recv) {
  Answer answer;
  for (;;) {
    auto reading = endpoint::read_frame(recv);
    auto frame = co_await std::move(reading);
    if (!frame) {
      answer.error = frame.error().message;
      co_return answer;
    }
    if (frame->type == MessageType::NodeQueryStreamItem) {
      answer.items.push_back(protocol::decode_node_query_stream_item(frame->payload).value());
    } else if (frame->type == MessageType::NodeQueryStreamEnd) {
      answer.end = protocol::decode_node_query_stream_end(frame->payload).value();
      co_return answer;
    } else {
      answer.error = "unexpected frame";
      co_return answer;
    }
  }
}

// Asks on a stream of its own, so one connection can carry several questions in turn. The results
// of writing and finishing are ignored: if either fails, the answer shows it. The stream lives in
// this coroutine's frame, which keeps the reference given to read_answer valid.
asio::awaitable<Answer> ask_frame_on(endpoint::Connection connection,
                                     std::vector<std::uint8_t> frame) {
  auto opening = connection.open_bi();
  auto stream = co_await std::move(opening);
  // A stream that could not be opened gives an answer with just the error set.
  if (!stream) co_return Answer{{}, {}, stream.error().to_string()};
  auto writing = endpoint::write_frame_bytes(stream->send, frame);
  (void)co_await std::move(writing);
  // Ends the sending half alone; the receiving half stays open for the answer.
  auto finishing = stream->send.finish();
  (void)co_await std::move(finishing);
  auto reading = read_answer(stream->recv);
  co_return co_await std::move(reading);
}

// For well-formed requests; the test of malformed ones encodes its frames directly.
std::vector<std::uint8_t> request_frame(const protocol::NodeQueryStreamRequest& request) {
  return protocol::encode_frame(MessageType::NodeQueryStreamRequest, request).value();
}

// Each request needs an id of its own, because a node answers an id it has already seen with an
// empty end.
protocol::RequestId random_id() {
  protocol::RequestId id{};
  const auto u = core::uuid_v4();
  std::copy(u.bytes.begin(), u.bytes.end(), id.begin());
  return id;
}

// ttl is the number of hops left: 0 keeps the query at the node that was asked. With no criteria,
// nothing is filtered out.
protocol::NodeQueryStreamRequest request(std::uint8_t ttl, std::uint16_t max_results,
                                         std::vector<protocol::NodeCriterion> criteria = {}) {
  protocol::NodeQueryStreamRequest r;
  r.request_id = random_id();
  r.criteria = std::move(criteria);
  r.ttl = ttl;
  r.max_results = max_results;
  return r;
}

// A peer that answers every stream by a script of its own: it records the requests it got.
class ScriptedPeer final : public endpoint::ProtocolHandler {
 public:
  // EndAtOnce answers with an end of count 0. Silent takes the request and writes nothing.
  // EndlessItems keeps sending items until a write fails.
  enum class Mode { EndAtOnce, Silent, EndlessItems };
  explicit ScriptedPeer(Mode mode) : mode_(mode) {}

  // Handles streams until one brings a readable request, answers that one, then waits for the
  // connection to close and records why. One connection therefore adds at most one entry to
  // requests.
  asio::awaitable<void> accept(endpoint::Connection connection) override {
    for (;;) {
      auto accepting = connection.accept_bi();
      auto stream = co_await std::move(accepting);
      if (!stream) break;
      auto reading = endpoint::read_frame(stream->recv);
      auto frame = co_await std::move(reading);
      // An unreadable frame is passed over without an answer or a record, and the next stream is
      // awaited.
      if (!frame) continue;
      auto decoded = protocol::decode_node_query_stream_request(frame->payload);
      if (!decoded) continue;
      {
        // The block ends before the next wait, so the lock is not held while the coroutine is
        // suspended.
        std::lock_guard lock(mu);
        requests.push_back(*decoded);
      }
      if (mode_ == Mode::EndAtOnce) {
        const protocol::NodeQueryStreamEnd end{decoded->request_id, 0};
        auto writing = endpoint::write_frame(stream->send, MessageType::NodeQueryStreamEnd, end);
        (void)co_await std::move(writing);
      } else if (mode_ == Mode::Silent) {
        // The stream stays open during this wait, so the asker sees neither an item nor an end and
        // has to give up by its own time limit.
        auto waiting = connection.closed();
        (void)co_await std::move(waiting);
      } else {
        // Items about nodes nobody asked for, until the reader hangs up.
        NodeProfile other = protocol::node_profile_new(
            core::node_id_from_bytes(security::ed25519_public_key(security::Secret32::random()))
                .value(),
            core::node_name_from_text("unwanted").value());
        for (;;) {
          const protocol::NodeQueryStreamItem item{decoded->request_id, other};
          auto writing =
              endpoint::write_frame(stream->send, MessageType::NodeQueryStreamItem, item);
          // A failed write is the sign that the reader has gone. It leaves the inner loop alone,
          // so the close reason is still recorded below.
          if (!co_await std::move(writing)) break;
          // Counts a frame after its write has succeeded, so the one that fails is not included.
          ++items_written;
        }
      }
      auto waiting = connection.closed();
      auto why = co_await std::move(waiting);
      std::lock_guard lock(mu);
      close_reasons.push_back(why);
      break;
    }
  }

  // The peer learns of the close on its own thread, possibly after the asker has its answer:
  // waits a while for it.
  std::vector<endpoint::ConnectionError> closes_seen() {
    // 500 rounds of 10 ms allow about five seconds.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu);
        if (!close_reasons.empty()) return close_reasons;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // When the wait runs out this may return an empty list, so the caller's size check fails
    // instead of the test hanging.
    std::lock_guard lock(mu);
    return close_reasons;
  }

  // Guards requests and close_reasons, which the connection's coroutine fills while the test
  // reads. closes_seen locks it too, so a caller must not hold it then.
  std::mutex mu;
  std::vector<protocol::NodeQueryStreamRequest> requests;
  std::vector<endpoint::ConnectionError> close_reasons;
  std::atomic<std::uint64_t> items_written{0};

 private:
  Mode mode_;
};

class NodeQueryNet : public ::testing::Test {
 protected:
  // Also called by hand in the middle of one test, to begin again with other limits. Nodes are
  // shut down first, then the scripted peers, then the client.
  void TearDown() override {
    for (auto& node : nodes) {
      node.commands.reset();
      if (node.ep) (void)rt.block_on(node.ep->shutdown());
    }
    for (auto& ep : extra) (void)rt.block_on(ep.shutdown());
    (void)rt.block_on(client->shutdown());
  }

  void SetUp() override {
    // Replaces an earlier client, which lets SetUp run a second time within a test.
    client.emplace(Endpoint::bind(rt.executor(), loopback_options()).value());
  }

  // `count` nodes with their catalogs and handlers (multiple-stream mode).
  void make_nodes(std::size_t count, NodeQueryLimits limits = quick_limits(),
                  PeerConnector connect = {}, RestartNotifier notifier = {}) {
    // Sized once before the loop, so the reference taken to each node is not invalidated by
    // growth.
    nodes.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      Node& n = nodes[i];
      // The endpoint comes first because the profile below needs its id and its bound address.
      n.ep.emplace(Endpoint::bind(rt.executor(), loopback_options()).value());
      n.script->local = protocol::node_profile_new(
          n.ep->node_id(), core::node_name_from_text("node-" + std::to_string(i)).value());
      // Other nodes dial the address in this profile when they forward, so it has to be the real
      // one.
      n.script->local.addr = endpoint::peer_address_from_endpoint_addr(dial_addr(*n.ep));
      auto [tx, rx] = runtime::make_channel<CatalogCommand>(kCommandCapacity);
      runtime::spawn_detached(rt.executor(), run_scripted_catalog(std::move(rx), n.script));
      // Copies tx, so this must stay ahead of the line that moves it into commands.
      auto catalog = make_node_catalog(tx, runtime::BroadcastSender<PeerEvent>(4));
      n.commands.emplace(std::move(tx));
      // The true selects serving many streams per connection. The handler gets a shared copy of
      // the endpoint, which it needs for forwarding.
      n.handler = std::make_shared<NodeQueryHandler>(
          catalog, std::make_shared<Endpoint>(*n.ep), notifier, true, limits, connect);
      n.ep->register_handler(std::string(NODE_QUERY_ALPN), n.handler);
    }
  }

  // `from` lists these peers in its catalog, in this order.
  void knows(std::size_t from, std::vector<std::size_t> peers) {
    std::lock_guard lock(nodes[from].script->mu);
    // Adds copies of the profiles as they are now, all marked reachable; later changes to a peer's
    // profile do not reach this list.
    for (auto p : peers) nodes[from].script->peers.push_back(nodes[p].profile());
  }

  endpoint::Connection connect_to(const Endpoint& ep) {
    auto connected = rt.block_on(client->connect(dial_addr(ep), std::string(NODE_QUERY_ALPN)));
    // The first value() is for the outcome of block_on, the second for that of the connect itself.
    return connected.value().value();
  }

  // Uses a new connection each time, but always from the same client endpoint, so to a node all
  // these calls come from one caller.
  Answer ask(std::size_t node, const protocol::NodeQueryStreamRequest& r) {
    auto conn = connect_to(*nodes[node].ep);
    Answer a = rt.block_on(ask_frame_on(conn, request_frame(r))).value();
    conn.close(0, "bye");
    return a;
  }

  // A scripted peer on an endpoint of its own, with a profile naming it.
  std::pair<std::shared_ptr<ScriptedPeer>, NodeProfile> scripted(ScriptedPeer::Mode mode) {
    auto peer = std::make_shared<ScriptedPeer>(mode);
    // The endpoint is kept in extra so that it stays alive after this returns and TearDown can
    // shut it down.
    extra.push_back(Endpoint::bind(rt.executor(), loopback_options()).value());
    extra.back().register_handler(std::string(NODE_QUERY_ALPN), peer);
    NodeProfile p = protocol::node_profile_new(extra.back().node_id(),
                                               core::node_name_from_text("scripted").value());
    p.addr = endpoint::peer_address_from_endpoint_addr(dial_addr(extra.back()));
    return {peer, p};
  }

  // Declared first and so destroyed last, after the endpoints and handlers that run on its
  // executor.
  runtime::Runtime rt{4};
  std::optional<Endpoint> client;
  std::vector<Node> nodes;
  std::vector<Endpoint> extra;
};

// Drops order and repeats. Where an exact answer matters, tests compare the number of items as
// well.
std::set<core::NodeId> as_set(const std::vector<core::NodeId>& v) { return {v.begin(), v.end()}; }

TEST_F(NodeQueryNet, OwnProfileAloneAndMaxResultsZeroAskNothingElse) {
  make_nodes(2);
  knows(0, {1});
  // The node's own profile already fills the limit of one, so the peer list need not be asked for,
  // as the counter below confirms.
  auto own = ask(0, request(0, 1));
  EXPECT_EQ(own.ids(), std::vector<core::NodeId>{nodes[0].id()});
  ASSERT_TRUE(own.end);
  EXPECT_EQ(own.end->count, 1u);
  EXPECT_EQ(own.end->request_id, own.items[0].request_id);
  EXPECT_EQ(nodes[0].script->list_peers_asked.load(), 0);

  // Zero results asked: the own profile still comes, and neither catalog nor peer is asked.
  auto zero = ask(0, request(3, 0));
  EXPECT_EQ(zero.ids(), std::vector<core::NodeId>{nodes[0].id()});
  ASSERT_TRUE(zero.end);
  EXPECT_EQ(zero.end->count, 1u);
  EXPECT_EQ(nodes[0].script->list_peers_asked.load(), 0);
  EXPECT_EQ(nodes[1].script->list_peers_asked.load(), 0);

  // Criteria that only the peers meet: the catalog's matches in its order; the own profile
  // and a catalog entry under the node's own id are left out.
  {
    std::lock_guard lock(nodes[0].script->mu);
    nodes[0].script->peers.insert(nodes[0].script->peers.begin(), nodes[0].profile());
  }
  // The asked node is called node-0 and fails this itself, so the single result has to come from
  // its catalog.
  std::vector<protocol::NodeCriterion> only_peer{
      {protocol::NodeCriterion::HasName{core::node_name_from_text("node-1").value()}}};
  auto peers = ask(0, request(0, 10, only_peer));
  EXPECT_EQ(peers.ids(), std::vector<core::NodeId>{nodes[1].id()});
  ASSERT_TRUE(peers.end);
  EXPECT_EQ(peers.end->count, 1u);
}

// With a hop count of 2, node 0 forwards with 1 to node 1, which forwards with 0 back to node 0.
// Node 0 knows the id by then, logs the duplicate and adds nothing.
TEST_F(NodeQueryNet, TwoNodesThatKnowEachOtherAnswerOnceAndLogTheCycle) {
  make_nodes(2);
  knows(0, {1});
  knows(1, {0});
  LogCapture logs;
  auto a = ask(0, request(2, 50));
  EXPECT_EQ(as_set(a.ids()), as_set({nodes[0].id(), nodes[1].id()}));
  // The set comparison alone would hide a repeated node; the size rules that out.
  EXPECT_EQ(a.items.size(), 2u);
  ASSERT_TRUE(a.end);
  EXPECT_EQ(a.end->count, 2u);
  EXPECT_FALSE(logs.with_message(kLogDuplicateRequest).empty());
}

TEST_F(NodeQueryNet, ARingOfFiveAnswersEveryNodeOnce) {
  make_nodes(5);
  // Node i lists the next one and node 4 lists node 0, which closes the ring.
  for (std::size_t i = 0; i < 5; ++i) knows(i, {(i + 1) % 5});
  LogCapture logs;
  // Nodes 1, 2, 3, 4 and again 0 receive the query with hop counts 4, 3, 2, 1 and 0, so five hops
  // are just enough to go all the way round.
  auto a = ask(0, request(5, 100));
  ASSERT_TRUE(a.end) << a.error.value_or("");
  std::set<core::NodeId> all;
  for (const auto& n : nodes) all.insert(n.id());
  EXPECT_EQ(a.items.size(), 5u);
  EXPECT_EQ(as_set(a.ids()), all);
  EXPECT_EQ(a.end->count, 5u);
  // The last hop came back to the first node, which knew the request.
  EXPECT_EQ(logs.with_message(kLogDuplicateRequest).size(), 1u);

  // The same request id once more: an empty end with that id.
  auto again = request(5, 100);
  // Puts the finished query's id in place of the new one, so this request counts as already seen.
  again.request_id = a.end->request_id;
  auto second = ask(0, again);
  EXPECT_TRUE(second.items.empty());
  ASSERT_TRUE(second.end);
  EXPECT_EQ(second.end->count, 0u);
  EXPECT_EQ(second.end->request_id, again.request_id);

  // Hop count 1: the peer answers for itself and its catalog and forwards no further.
  auto one = ask(0, request(1, 100));
  // Node 0 gives itself and node 1; node 1, asked with hop count 0, gives itself and node 2. Nodes
  // 3 and 4 lie beyond that.
  EXPECT_EQ(as_set(one.ids()), as_set({nodes[0].id(), nodes[1].id(), nodes[2].id()}));
}

// A hop count of 200 is cut to 5, and the forward carries one less, which is the 4 checked below.
// The rest of the request must arrive as it was sent, apart from the version, which is checked
// against the forwarding constant.
TEST_F(NodeQueryNet, HopCountIsCappedAndForwardsCarryOneLess) {
  make_nodes(1);
  auto [peer, profile] = scripted(ScriptedPeer::Mode::EndAtOnce);
  {
    std::lock_guard lock(nodes[0].script->mu);
    nodes[0].script->peers.push_back(profile);
  }
  auto r = request(200, 7,
                   {{protocol::NodeCriterion::RandomSample{}},
                    {protocol::NodeCriterion::Unknown{}}});
  auto a = ask(0, r);
  ASSERT_TRUE(a.end);
  // The scripted peer is itself a match from the catalog; its answer adds nothing.
  EXPECT_EQ(a.end->count, 2u);
  {
    // Held in a block of its own because closes_seen takes the same mutex; calling it while still
    // holding this lock would deadlock.
    std::lock_guard lock(peer->mu);
    ASSERT_EQ(peer->requests.size(), 1u);
    EXPECT_EQ(peer->requests[0].ttl, 4);
    EXPECT_EQ(peer->requests[0].version, NODE_QUERY_FORWARD_VERSION);
    EXPECT_EQ(peer->requests[0].request_id, r.request_id);
    // The limit is passed on whole, not reduced by the matches the node has already found.
    EXPECT_EQ(peer->requests[0].max_results, 7);
    EXPECT_EQ(peer->requests[0].criteria, r.criteria);
  }
  const auto closes = peer->closes_seen();
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].kind, endpoint::ConnectionError::Kind::ApplicationClosed);
  EXPECT_EQ(closes[0].reason, kPeerCloseReason);
}

TEST_F(NodeQueryNet, UnreachablePeersAreNeitherListedNorRelayedAndDeadOnesAreSkipped) {
  make_nodes(4);
  // Node 0 lists 1 (reachable), 2 (not reachable, but alive) and a dead address; node 1
  // reports node 2 and node 3.
  auto dead_ep = Endpoint::bind(rt.executor(), loopback_options()).value();
  NodeProfile dead = protocol::node_profile_new(dead_ep.node_id(),
                                                core::node_name_from_text("dead").value());
  dead.addr = endpoint::peer_address_from_endpoint_addr(dial_addr(dead_ep));
  (void)rt.block_on(dead_ep.shutdown());
  {
    std::lock_guard lock(nodes[0].script->mu);
    // The dead peer is listed as reachable, so it still counts as a catalog match even though
    // forwarding to it fails.
    nodes[0].script->peers = {nodes[1].profile(), nodes[2].profile(false), dead};
  }
  knows(1, {2, 3});
  LogCapture logs;
  auto a = ask(0, request(1, 100));
  ASSERT_TRUE(a.end);
  // Node 2 is missing although node 1 reports it: node 0's own catalog marks it unreachable, and
  // that also holds for relayed items. Node 3 is unknown to node 0 and passes.
  EXPECT_EQ(as_set(a.ids()), as_set({nodes[0].id(), nodes[1].id(), dead.node_id, nodes[3].id()}));
  EXPECT_EQ(a.end->count, 4u);
  std::size_t dead_logs = 0;
  // The dial may be refused or may run out of time, so either message will do, but there must be
  // one in total.
  for (const char* message : {kLogPeerConnectFailed, kLogPeerConnectTimedOut}) {
    for (const auto& e : logs.with_message(message)) {
      if (e.text("peer") == dead.node_id.did()) ++dead_logs;
    }
  }
  EXPECT_EQ(dead_logs, 1u);
}

// The handler logs a stream's failure once it has let the stream go, so the asker may see the
// stream's end just before the line is written: wait for the n-th line (a bounded wait, so a
// line that never comes still fails the test).
auto stream_errors(LogCapture& logs, std::size_t n) {
  // 2000 rounds of 5 ms limit the wait to about ten seconds.
  for (int i = 0; i < 2000 && logs.with_message(kLogStreamError).size() < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return logs.with_message(kLogStreamError);
}

// Sends three bad first frames on one connection, then good requests, to show that a failure ends
// its own stream and not the connection.
TEST_F(NodeQueryNet, WrongFirstFramesAndUndecodableRequests) {
  make_nodes(1);
  LogCapture logs;
  auto conn = connect_to(*nodes[0].ep);
  // A known type other than the request: an end of count 0 under a new random id.
  auto other = protocol::encode_frame(MessageType::StatementRequest,
                                      protocol::NodeQueryStreamEnd{random_id(), 3}).value();
  auto a = rt.block_on(ask_frame_on(conn, other)).value();
  EXPECT_TRUE(a.items.empty());
  ASSERT_TRUE(a.end);
  // The frame sent carried a count of 3, so the 0 shows that nothing was copied from its payload.
  EXPECT_EQ(a.end->count, 0u);
  EXPECT_NE(a.end->request_id, protocol::RequestId{});

  // A type byte that names no message type: the read fails, no answer, an error logged.
  std::vector<std::uint8_t> unknown{0, 0, 0, 2, 9, 0xa0};
  auto b = rt.block_on(ask_frame_on(conn, unknown)).value();
  EXPECT_FALSE(b.end);
  auto errors = stream_errors(logs, 1);
  ASSERT_EQ(errors.size(), 1u);

  // A request payload that is no request: no end frame; the text says why.
  auto garbage = protocol::encode_frame(MessageType::NodeQueryStreamRequest,
                                        protocol::NodeQueryStreamEnd{random_id(), 1}).value();
  auto c = rt.block_on(ask_frame_on(conn, garbage)).value();
  EXPECT_FALSE(c.end);
  // Waits for two lines because the capture still holds the one from the previous stream; the new
  // one is at index 1.
  errors = stream_errors(logs, 2);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[1].text("error").value_or("").find("failed to decode NodeQueryStreamRequest: "),
            std::string::npos);
  EXPECT_EQ(errors[1].level, LogLevel::Error);

  // The same connection still serves the next stream, and the one after.
  for (int i = 0; i < 3; ++i) {
    auto d = rt.block_on(ask_frame_on(conn, request_frame(request(0, 1)))).value();
    ASSERT_TRUE(d.end);
    EXPECT_EQ(d.end->count, 1u);
  }
  conn.close(0, "bye");
}

// Builds a second handler with the multiple-stream flag off. It gets no endpoint, which is enough
// here because a hop count of 0 never forwards.
TEST_F(NodeQueryNet, SingleStreamModeServesOneStreamThenCloses) {
  make_nodes(1);
  auto [tx, rx] = runtime::make_channel<CatalogCommand>(kCommandCapacity);
  // Reads from a new channel but shares node 0's script, so both handlers answer with the same
  // profile.
  runtime::spawn_detached(rt.executor(), run_scripted_catalog(std::move(rx), nodes[0].script));
  auto single = std::make_shared<NodeQueryHandler>(
      make_node_catalog(tx, runtime::BroadcastSender<PeerEvent>(4)), nullptr, RestartNotifier{},
      false, quick_limits());
  // Takes over the protocol name before the client connects, so the connection below is served by
  // this handler.
  nodes[0].ep->register_handler(std::string(NODE_QUERY_ALPN), single);
  auto conn = connect_to(*nodes[0].ep);
  auto first = rt.block_on(ask_frame_on(conn, request_frame(request(0, 1)))).value();
  ASSERT_TRUE(first.end);
  EXPECT_EQ(first.end->count, 1u);
  // The server closes the connection after its wait; no second answer comes.
  auto why = rt.block_on(conn.closed()).value();
  EXPECT_EQ(why.kind, endpoint::ConnectionError::Kind::ApplicationClosed);
}

TEST_F(NodeQueryNet, ASilentPeerLosesItsTurnAndTheNextIsRead) {
  make_nodes(3);
  auto [silent, silent_profile] = scripted(ScriptedPeer::Mode::Silent);
  {
    std::lock_guard lock(nodes[0].script->mu);
    // The silent peer is listed first, so its turn has to be given up before node 1 can
    // contribute.
    nodes[0].script->peers = {silent_profile, nodes[1].profile()};
  }
  // Node 0 does not list node 2, so finding it in the answer proves that node 1 was read after the
  // silent peer.
  knows(1, {2});
  auto a = ask(0, request(1, 100));
  ASSERT_TRUE(a.end);
  EXPECT_EQ(as_set(a.ids()),
            as_set({nodes[0].id(), silent_profile.node_id, nodes[1].id(), nodes[2].id()}));
  const auto closes = silent->closes_seen();
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].reason, kPeerCloseReason);
}

TEST_F(NodeQueryNet, EndlessNonMatchingItemsEndThePeersTurnByFramesAndByTime) {
  // Only the asked node has this name. The peer's items are all called "unwanted", so they never
  // count towards the three results and cannot end the turn that way.
  std::vector<protocol::NodeCriterion> wanted{
      {protocol::NodeCriterion::HasName{core::node_name_from_text("node-0").value()}}};
  {
    // A turn time no test waits for: only the frame bound can end this turn.
    auto limits = quick_limits();
    limits.relay_turn = std::chrono::hours(1);
    make_nodes(1, limits);
    auto [peer, profile] = scripted(ScriptedPeer::Mode::EndlessItems);
    {
      std::lock_guard lock(nodes[0].script->mu);
      nodes[0].script->peers = {profile};
    }
    auto a = ask(0, request(1, 3, wanted));
    ASSERT_TRUE(a.end);
    EXPECT_EQ(a.ids(), std::vector<core::NodeId>{nodes[0].id()});
    // The bound is the 3 results asked for plus the extra frames. The peer may have written more
    // than was read, hence at least and not exactly.
    EXPECT_GE(peer->items_written.load(), 3u + kRelayExtraFrames);
  }
  // With no frame bound to speak of, the turn's time limit ends it (a clock that moves one
  // second per look).
  TearDown();
  // The nodes are dropped after their shutdown, so make_nodes starts again with new scripts and
  // extra holds only the second peer.
  nodes.clear();
  extra.clear();
  SetUp();
  auto limits = quick_limits();
  limits.relay_extra_frames = 1'000'000'000;
  // Shared because the clock function is copied into the limits and must count on one counter, and
  // atomic because the handler looks at it from other threads.
  auto ticks = std::make_shared<std::atomic<std::int64_t>>(0);
  // Each look moves time on by one second, so a turn uses up its limit after a number of looks and
  // not after real waiting.
  limits.clock = [ticks] { return QueryClock::time_point{} + std::chrono::seconds(++*ticks); };
  make_nodes(1, limits);
  auto [peer, profile] = scripted(ScriptedPeer::Mode::EndlessItems);
  {
    std::lock_guard lock(nodes[0].script->mu);
    nodes[0].script->peers = {profile};
  }
  auto a = ask(0, request(1, 3, wanted));
  ASSERT_TRUE(a.end);
  EXPECT_EQ(a.end->count, 1u);
  // A small number of looks shows that the time limit ended the turn, long before the billion
  // frames could.
  EXPECT_LT(ticks->load(), 40);
}

// Asks ten times more than the limit allows. Every request is still answered, but the peer sees no
// more forwards than the limit.
TEST_F(NodeQueryNet, ForwardsOfOneCallerAreRateLimitedAndRequestIdsBounded) {
  auto limits = quick_limits();
  limits.max_request_ids = 8;
  make_nodes(1, limits);
  auto [peer, profile] = scripted(ScriptedPeer::Mode::EndAtOnce);
  {
    std::lock_guard lock(nodes[0].script->mu);
    nodes[0].script->peers = {profile};
  }
  auto conn = connect_to(*nodes[0].ep);
  // Criteria the peer does not meet, so the node has reason to forward every time.
  std::vector<protocol::NodeCriterion> nobody{{protocol::NodeCriterion::HasAnyNodeId{}}};
  // request() draws a new id each round; with a repeated id the node would stop at its duplicate
  // check and never reach the rate limit.
  for (std::uint32_t i = 0; i < kForwardsPerMinute + 10; ++i) {
    auto a = rt.block_on(ask_frame_on(conn, request_frame(request(3, 5, nobody)))).value();
    ASSERT_TRUE(a.end);
  }
  conn.close(0, "bye");
  {
    std::lock_guard lock(peer->mu);
    EXPECT_EQ(peer->requests.size(), kForwardsPerMinute);
  }
  // Far more than eight ids went through, so the memory is exactly at the cap set above.
  EXPECT_EQ(nodes[0].handler->seen_request_id_count(), 8u);
  // One client endpoint asked every time, so there is a window for one caller only.
  EXPECT_EQ(nodes[0].handler->rate_window_count(), 1u);
}

// Uses made-up times instead of waiting: 100,000 ids one millisecond apart span 100 seconds, well
// within the lifetime, so at first only the cap can push ids out.
TEST(NodeQueryBounds, RequestIdsExpireAndStayUnderTheirCap) {
  RequestIdMemory memory(kRequestIdLifetime, kMaxRequestIds);
  const auto t0 = QueryClock::time_point{} + 1h;
  std::vector<protocol::RequestId> ids(100'000);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ids[i] = random_id();
    ASSERT_TRUE(memory.insert(ids[i], t0 + std::chrono::milliseconds(i)));
  }
  EXPECT_EQ(memory.size(), kMaxRequestIds);
  // The newest are still known, the oldest were let go.
  EXPECT_FALSE(memory.insert(ids.back(), t0 + 100s));
  // The oldest id was pushed out by the cap, so it counts as new and is stored again with this
  // later time.
  EXPECT_TRUE(memory.insert(ids.front(), t0 + 100s));
  // Ten minutes after the last one, everything has expired but the two just inserted.
  EXPECT_TRUE(memory.insert(ids[99'998], t0 + 100s + kRequestIdLifetime));
  // The id stored again at t0 + 100s is exactly one lifetime old by now and has gone too, so an
  // age equal to the lifetime already counts as expired.
  EXPECT_EQ(memory.size(), 1u);
}

// The second argument allows windows for two callers at a time, so a third has to wait for one to
// run out.
TEST(NodeQueryBounds, ForwardRateWindowsPerCallerAndBounded) {
  ForwardRateLimit rate(kForwardsPerMinute, 2);
  const auto t0 = QueryClock::time_point{} + 1h;
  std::array<std::uint8_t, 32> seed{};
  // Fills the whole seed with n, which gives a different but repeatable id for each number.
  auto id = [&](std::uint8_t n) {
    seed.fill(n);
    const security::Secret32 secret{std::span<const std::uint8_t, 32>(seed)};
    return core::node_id_from_bytes(security::ed25519_public_key(secret)).value();
  };
  const auto a = id(1), b = id(2), c = id(3);
  // Uses up the whole allowance of a in a window that starts at t0; one second before it ends, a
  // is still refused while b has its own count.
  for (std::uint32_t i = 0; i < kForwardsPerMinute; ++i) ASSERT_TRUE(rate.allow(a, t0));
  EXPECT_FALSE(rate.allow(a, t0 + 59s));
  EXPECT_TRUE(rate.allow(b, t0 + 59s));
  // No room for a third caller until a window has run out.
  EXPECT_FALSE(rate.allow(c, t0 + 59s));
  // The window of a, open since t0, has run out and makes room. That of b began at 59 s and is
  // still running.
  EXPECT_TRUE(rate.allow(c, t0 + 61s));
  EXPECT_LE(rate.size(), 2u);
  // At 120 s the window of b, begun at 59 s, is over, so a can have a new one beside c.
  EXPECT_TRUE(rate.allow(a, t0 + 2min));
}

// A dialler that records whom it was asked to reach and fails as scripted.
struct RecordingConnector {
  // Shared, so the copies of the connector held by the handler write to the list that the test
  // reads.
  std::shared_ptr<std::vector<core::NodeId>> dialled =
      std::make_shared<std::vector<core::NodeId>>();
  // Set this before calling connector(), which copies it; a later change has no effect on a
  // connector already made.
  endpoint::ConnectionError::Kind kind = endpoint::ConnectionError::Kind::NoAddress;
  PeerConnector connector() const {
    // Captures belong to the function object and not to the coroutine's frame, so the object must
    // stay alive until the returned awaitable has finished.
    return [dialled = dialled, kind = kind](endpoint::EndpointAddr addr, std::string)
               -> asio::awaitable<std::expected<endpoint::Connection, endpoint::ConnectionError>> {
      dialled->push_back(addr.id);
      co_return std::unexpected(endpoint::ConnectionError{kind, 0, "scripted failure"});
    };
  }
};

TEST_F(NodeQueryNet, AForwardReachesAtMostSixteenPeersReachableFirst) {
  RecordingConnector recording;
  make_nodes(1, quick_limits(), recording.connector());
  std::vector<core::NodeId> reachable;
  std::vector<core::NodeId> unreachable;
  {
    std::lock_guard lock(nodes[0].script->mu);
    for (int i = 0; i < 20; ++i) {
      auto key = security::ed25519_public_key(security::Secret32::random());
      auto pid = core::node_id_from_bytes(key).value();
      NodeProfile p = protocol::node_profile_new(pid, core::node_name_from_text("far").value());
      p.addr = protocol::PeerAddress{pid, {}};
      // The first ten are unreachable and the last ten reachable, so the expected dialling order
      // differs from the order in the catalog.
      p.reachable = i >= 10;
      (p.reachable ? reachable : unreachable).push_back(pid);
      nodes[0].script->peers.push_back(p);
    }
  }
  // An empty list of ids matches nobody, so no result is found and the node has reason to forward.
  auto a = ask(0, request(2, 100, {{protocol::NodeCriterion::HasAnyNodeId{}}}));
  ASSERT_TRUE(a.end);
  std::vector<core::NodeId> expected = reachable;
  // Sixteen dials in all: the ten reachable peers, then the first six of the others, both in
  // catalog order.
  expected.insert(expected.end(), unreachable.begin(), unreachable.begin() + 6);
  EXPECT_EQ(*recording.dialled, expected);
}

// Covers the mapping of dial errors in two ways: through real forwards with a scripted failure,
// and by calling map_peer_connect_error directly.
TEST_F(NodeQueryNet, AnEndpointFailureWakesTheRestartNotifier) {
  RecordingConnector recording;
  recording.kind = endpoint::ConnectionError::Kind::EndpointCorrupted;
  auto wakes = std::make_shared<std::atomic<int>>(0);
  make_nodes(1, quick_limits(), recording.connector(), [wakes] { ++*wakes; });
  {
    std::lock_guard lock(nodes[0].script->mu);
    // Two peers fail in the same way, so two wakes and two log lines are expected: the notifier is
    // called for each failure, not once per query.
    for (int i = 0; i < 2; ++i) {
      auto pid = core::node_id_from_bytes(
                     security::ed25519_public_key(security::Secret32::random())).value();
      NodeProfile p = protocol::node_profile_new(pid, core::node_name_from_text("far").value());
      p.addr = protocol::PeerAddress{pid, {}};
      nodes[0].script->peers.push_back(p);
    }
  }
  LogCapture logs;
  auto a = ask(0, request(1, 100, {{protocol::NodeCriterion::HasAnyNodeId{}}}));
  ASSERT_TRUE(a.end);
  // The query still finishes with an end frame; the failed dials only mean that it adds no
  // results.
  EXPECT_EQ(a.end->count, 0u);
  EXPECT_EQ(wakes->load(), 2);
  auto errors = logs.with_message(kLogEndpointCorrupted);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].text("error"), "scripted failure");

  // Other connect failures neither wake it nor log the restart request.
  for (auto kind : {endpoint::ConnectionError::Kind::TimedOut,
                    endpoint::ConnectionError::Kind::NoAddress,
                    endpoint::ConnectionError::Kind::EndpointClosed,
                    endpoint::ConnectionError::Kind::Failed}) {
    auto mapped =
        map_peer_connect_error(endpoint::ConnectionError{kind, 0, "x"}, [wakes] { ++*wakes; });
    // These four kinds become the same Protocol error as a corrupted endpoint does; what differs
    // is the wake and the log line.
    EXPECT_NE(mapped.get_if<core::NetworkError::Protocol>(), nullptr);
  }
  EXPECT_EQ(wakes->load(), 2);
  // Without a notifier (the custody service) it is only logged.
  auto mapped = map_peer_connect_error(
      endpoint::ConnectionError{endpoint::ConnectionError::Kind::EndpointCorrupted, 0, "y"}, {});
  EXPECT_EQ(mapped.to_string(), "protocol error: y");
  // Two lines come from the forwards and one from the call without a notifier; the four other
  // kinds added none.
  EXPECT_EQ(logs.with_message(kLogEndpointCorrupted).size(), 3u);
}

TEST_F(NodeQueryNet, AGoneCatalogStopsTheConnectionWithoutAnEnd) {
  make_nodes(1);
  // Set before the client connects, so even the first question, for the node's own profile, gets
  // no reply.
  nodes[0].script->gone = true;
  LogCapture logs;
  auto a = ask(0, request(0, 1));
  EXPECT_FALSE(a.end);
  EXPECT_TRUE(a.items.empty());
  // Waits for the line, because the asker can see its stream end before the handler has logged the
  // failure.
  auto errors = stream_errors(logs, 1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].text("error"), kCatalogGoneText);
}

}  // namespace
}  // namespace zinq::node_catalog
