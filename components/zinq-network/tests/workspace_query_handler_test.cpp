// Workspace discovery over real endpoints on 127.0.0.1: nodes in one process, each with its
// own workspaces, catalog and peers injected, and scripted peers that record what they were
// sent. Covers forwarding by hop limit, cycles, result limits, the visibility of private
// workspaces per caller and source, credentials left out of forwarded requests, the window
// on a silent peer (on a clock the test moves), the removal of request ids under a contended
// lock, the peer probe and the mapping of connection failures.

#include "zinq/network/workspace_query_handler.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "service_test_support.hpp"
#include "zinq/core/name.hpp"
#include "zinq/endpoint/profile_addr.hpp"
#include "zinq/network/network_layer.hpp"
#include "zinq/protocol/records/query_stream.hpp"
#include "zinq/security/secret.hpp"

namespace zinq::network {
namespace workspace_query_test {
namespace {

using namespace testing;
using protocol::MessageType;
using protocol::RequestId;
using protocol::Visibility;
using protocol::WorkspaceCriterion;
using protocol::WorkspaceProfile;
using protocol::WorkspaceQueryStreamRequest;

constexpr const char* kOwnerDid = "did:key:z6MkjchhfUsD6mmvni8mCdXHw216Xrm9bQe2mBH1P5RDjVJG";
constexpr const char* kMemberDid = "did:key:z6MkpTHR8VNsBxYAAWHut2Geadd9jSwuBV8xRoAnwWsdvktH";
constexpr const char* kStrangerDid = kUserDid;

WorkspaceProfile workspace(const std::string& name, Visibility visibility,
                           protocol::AddrSource source = protocol::AddrSource::Local) {
  WorkspaceProfile p;
  p.workspace_id = core::new_workspace_id();
  p.name = core::workspace_name_from_text(name).value();
  p.visibility = visibility;
  p.source = source;
  p.owner_dids = {kOwnerDid};
  return p;
}

RequestId fresh_id() {
  RequestId id;
  const auto uuid = core::uuid_v4();
  std::copy(uuid.bytes.begin(), uuid.bytes.end(), id.begin());
  return id;
}

WorkspaceQueryStreamRequest query(std::uint8_t ttl, std::uint16_t max_results = 100) {
  WorkspaceQueryStreamRequest r;
  r.request_id = fresh_id();
  r.ttl = ttl;
  r.max_results = max_results;
  return r;
}

Bytes request_frame(const WorkspaceQueryStreamRequest& r) {
  return protocol::encode_frame(MessageType::WorkspaceQueryStreamRequest, r).value();
}

// What a node answered: item names in order and the end frame's count (-1: no end frame).
struct Answer {
  std::vector<std::string> names;
  std::int64_t count = -1;
  std::optional<RequestId> end_id;
  bool finished = false;
};

Answer read_answer(const StreamReply& reply) {
  Answer out;
  out.finished = reply.finished();
  for (const auto& frame : reply.frames) {
    if (frame.type == MessageType::WorkspaceQueryStreamItem) {
      auto item = protocol::decode_workspace_query_stream_item(frame.payload).value();
      out.names.push_back(std::string(item.profile.name.as_str()));
    } else if (frame.type == MessageType::WorkspaceQueryStreamEnd) {
      auto end = protocol::decode_workspace_query_stream_end(frame.payload).value();
      out.count = end.count;
      out.end_id = end.request_id;
    }
  }
  return out;
}

std::set<std::string> as_set(const std::vector<std::string>& names) {
  return {names.begin(), names.end()};
}

// A clock the test moves: a window sleep ends once the clock has passed its span.
class ManualWindow {
 public:
  WindowSleep sleep() {
    return [this](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
      runtime::Notify changed;
      std::chrono::steady_clock::duration until{};
      {
        std::lock_guard lock(mu_);
        asked_.push_back(d);
        until = now_ + d;
        listeners_.push_back(changed);
      }
      auto waiting = wait_until(until, changed);
      co_await std::move(waiting);
      ++released_;
    };
  }
  void advance(std::chrono::steady_clock::duration d) {
    std::vector<runtime::Notify> wake;
    {
      std::lock_guard lock(mu_);
      now_ += d;
      wake = listeners_;
    }
    for (auto& n : wake) n.notify_one();
  }
  std::vector<std::chrono::steady_clock::duration> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }
  int released() const { return released_.load(); }

 private:
  // Recursion rather than a loop: g++ 12 mishandles a co_await in a loop here.
  asio::awaitable<void> wait_until(std::chrono::steady_clock::duration until,
                                   runtime::Notify changed) {
    if (now() >= until) co_return;
    auto waiting = changed.notified();
    co_await std::move(waiting);
    auto again = wait_until(until, changed);
    co_await std::move(again);
  }
  std::chrono::steady_clock::duration now() const {
    std::lock_guard lock(mu_);
    return now_;
  }

  mutable std::mutex mu_;
  std::chrono::steady_clock::duration now_{};
  std::vector<std::chrono::steady_clock::duration> asked_;
  std::vector<runtime::Notify> listeners_;
  std::atomic<int> released_{0};
};

// One node's injected world.
struct World {
  std::mutex mu;
  WorkspaceProfiles own;
  WorkspaceProfiles catalog;
  std::vector<protocol::PeerAddress> peers;
  std::set<std::pair<std::string, std::string>> members;  // (workspace urn, did)
};

WorkspaceQuerySources sources_of(std::shared_ptr<World> world) {
  WorkspaceQuerySources s;
  s.own_workspaces = [world]() -> asio::awaitable<std::optional<WorkspaceProfiles>> {
    std::lock_guard lock(world->mu);
    co_return world->own;
  };
  s.catalog_query = [world](std::vector<WorkspaceCriterion> criteria)
      -> asio::awaitable<std::optional<WorkspaceProfiles>> {
    std::lock_guard lock(world->mu);
    WorkspaceProfiles out;
    for (const auto& p : world->catalog) {
      if (protocol::matches_all_criteria(criteria, p)) out.push_back(p);
    }
    co_return out;
  };
  s.is_member = [world](core::WorkspaceId id, std::string did) -> asio::awaitable<bool> {
    std::lock_guard lock(world->mu);
    co_return world->members.contains({id.urn(), did});
  };
  s.peer_addrs = [world]() -> asio::awaitable<std::optional<std::vector<protocol::PeerAddress>>> {
    std::lock_guard lock(world->mu);
    co_return world->peers;
  };
  return s;
}

struct Node {
  std::shared_ptr<endpoint::Endpoint> ep;
  std::shared_ptr<World> world = std::make_shared<World>();
  std::shared_ptr<WorkspaceQueryHandler> handler;
};

// A scripted peer: records every request it is sent and answers each with `reply`; the
// streams of one connection one after another, as a node serves them.
struct FakePeer {
  std::shared_ptr<endpoint::Endpoint> ep;
  std::mutex mu;
  std::vector<WorkspaceQueryStreamRequest> seen;
  std::vector<Bytes> reply;  // frames written after the request, in order
  bool silent = false;
  bool endless = false;     // items of new workspaces, one after another, until a write fails
  bool reset_next = false;  // the next stream is reset once its request was read
  std::vector<endpoint::Connection> accepted;  // guarded by mu
  runtime::Notify got_request;
  std::atomic<int> connections{0};

  std::size_t requests() {
    std::lock_guard lock(mu);
    return seen.size();
  }
  // Drops every connection it accepted, as a restarted peer would.
  void drop_connections() {
    std::lock_guard lock(mu);
    for (auto& c : accepted) c.close(0, "restarted");
  }
};

Bytes item_frame(const WorkspaceProfile& p);

struct Fixture {
  runtime::Runtime rt{4};
  std::shared_ptr<endpoint::Endpoint> client =
      std::make_shared<endpoint::Endpoint>(endpoint::Endpoint::bind(rt.executor(),
                                                                    loopback_options()).value());
  std::vector<std::shared_ptr<endpoint::Endpoint>> endpoints{client};
  ManualSessions sessions;
  ManualWindow window;

  ~Fixture() {
    for (auto& ep : endpoints) (void)rt.block_on(ep->shutdown());
  }

  std::shared_ptr<endpoint::Endpoint> bind() {
    auto ep = std::make_shared<endpoint::Endpoint>(
        endpoint::Endpoint::bind(rt.executor(), loopback_options()).value());
    endpoints.push_back(ep);
    return ep;
  }

  Node node(bool manual_window = false) {
    Node n;
    n.ep = bind();
    WorkspaceQuerySettings settings;
    if (manual_window) settings.sleep = window.sleep();
    n.handler = std::make_shared<WorkspaceQueryHandler>(n.ep, sources_of(n.world), sessions.store,
                                                        std::move(settings));
    n.ep->register_handler(std::string(WORKSPACE_QUERY_ALPN), n.handler);
    return n;
  }

  std::shared_ptr<FakePeer> fake_peer(
      std::optional<security::Secret32> key = std::nullopt) {
    auto peer = std::make_shared<FakePeer>();
    if (key) {
      auto options = loopback_options();
      options.secret_key = *key;
      peer->ep = std::make_shared<endpoint::Endpoint>(
          endpoint::Endpoint::bind(rt.executor(), options).value());
      endpoints.push_back(peer->ep);
    } else {
      peer->ep = bind();
    }
    std::weak_ptr<FakePeer> weak = peer;
    class Handler final : public endpoint::ProtocolHandler {
     public:
      explicit Handler(std::weak_ptr<FakePeer> peer) : peer_(std::move(peer)) {}
      asio::awaitable<void> accept(endpoint::Connection connection) override {
        auto peer = peer_.lock();
        if (!peer) co_return;
        ++peer->connections;
        {
          std::lock_guard lock(peer->mu);
          peer->accepted.push_back(connection);
        }
        for (;;) {
          auto accepting = connection.accept_bi();
          auto stream = co_await std::move(accepting);
          if (!stream) co_return;
          auto reading = endpoint::read_frame(stream->recv);
          auto frame = co_await std::move(reading);
          if (!frame) co_return;
          std::vector<Bytes> reply;
          bool silent = false;
          bool endless = false;
          bool reset = false;
          {
            std::lock_guard lock(peer->mu);
            peer->seen.push_back(
                protocol::decode_workspace_query_stream_request(frame->payload).value());
            reply = peer->reply;
            silent = peer->silent;
            endless = peer->endless;
            reset = std::exchange(peer->reset_next, false);
          }
          peer->got_request.notify_one();
          if (reset) {
            // The stream ends unanswered; the connection stays open.
            stream->send.reset(0);
            continue;
          }
          if (silent) {
            auto closing = connection.closed();
            (void)co_await std::move(closing);
            co_return;
          }
          if (endless) {
            auto writing = write_endlessly(stream->send);
            co_await std::move(writing);
            co_return;
          }
          for (const auto& bytes : reply) {
            auto writing = endpoint::write_frame_bytes(stream->send, bytes);
            auto written = co_await std::move(writing);
            if (!written) co_return;
          }
          auto finishing = stream->send.finish();
          (void)co_await std::move(finishing);
        }
      }

     private:
      std::weak_ptr<FakePeer> peer_;
    };
    peer->ep->register_handler(std::string(WORKSPACE_QUERY_ALPN), std::make_shared<Handler>(weak));
    return peer;
  }

  // Recursion rather than a loop: g++ 12 mishandles a co_await in a loop here.
  static asio::awaitable<void> write_endlessly(endpoint::SendStream& send, int next = 0) {
    const Bytes bytes = item_frame(workspace("endless-" + std::to_string(next),
                                             Visibility::Public));
    auto writing = endpoint::write_frame_bytes(send, bytes);
    auto written = co_await std::move(writing);
    if (!written) co_return;
    auto again = write_endlessly(send, next + 1);
    co_await std::move(again);
  }

  StreamReply send(const endpoint::Endpoint& to, const Bytes& frame) {
    return rt
        .block_on([&]() -> asio::awaitable<StreamReply> {
          auto connecting = client->connect(dial_addr(to), std::string(WORKSPACE_QUERY_ALPN));
          auto conn = co_await std::move(connecting);
          if (!conn) throw std::runtime_error(conn.error().to_string());
          auto replying = request_reply(*conn, frame);
          auto reply = co_await std::move(replying);
          conn->close(0, "done");
          co_return reply;
        }())
        .value();
  }

  Answer ask(const endpoint::Endpoint& to, const WorkspaceQueryStreamRequest& request) {
    return read_answer(send(to, request_frame(request)));
  }

  // The ids a node still holds once its handling has returned (it writes its end frame
  // first, so the caller may look a moment before the guard is gone).
  std::size_t seen_ids(const Node& n) {
    std::size_t left = rt.block_on(n.handler->seen_request_ids()->size()).value();
    for (int i = 0; left != 0 && i < 10'000; ++i) {
      std::this_thread::yield();
      left = rt.block_on(n.handler->seen_request_ids()->size()).value();
    }
    return left;
  }
};

protocol::PeerAddress address_of(const endpoint::Endpoint& ep) {
  return endpoint::peer_address_from_endpoint_addr(dial_addr(ep));
}

Bytes item_frame(const WorkspaceProfile& p) {
  return protocol::encode_frame(MessageType::WorkspaceQueryStreamItem,
                                protocol::WorkspaceQueryStreamItem{RequestId{}, p})
      .value();
}

Bytes end_frame(std::uint32_t count) {
  return protocol::encode_frame(MessageType::WorkspaceQueryStreamEnd,
                                protocol::WorkspaceQueryStreamEnd{RequestId{}, count})
      .value();
}

// ---- forwarding

TEST(WorkspaceQuery, TtlOneThroughAReturnsBsPublicWorkspaceOnce) {
  Fixture f;
  Node a = f.node();
  Node b = f.node();
  Node c = f.node();
  const auto b_public = workspace("b-public", Visibility::Public);
  b.world->own = {b_public, workspace("b-private", Visibility::Private)};
  b.world->catalog = {b_public};  // B's catalog knows its own workspace as well: merged
  auto c_copy = b_public;
  c_copy.source = protocol::AddrSource::Mdns;
  c.world->catalog = {c_copy};  // C describes B's workspace too: sent once
  c.world->own = {workspace("c-public", Visibility::Public)};
  a.world->peers = {address_of(*b.ep), address_of(*c.ep)};
  b.world->peers = {address_of(*c.ep)};

  const Answer got = f.ask(*a.ep, query(1));
  EXPECT_EQ(as_set(got.names), (std::set<std::string>{"b-public", "c-public"}));
  EXPECT_EQ(got.names.size(), 2U);
  EXPECT_EQ(got.count, 2);
  EXPECT_TRUE(got.finished);

  // With ttl 1 the peers answer from their own records only: B does not forward to C.
  a.world->peers = {address_of(*b.ep)};
  const Answer through_b = f.ask(*a.ep, query(1));
  EXPECT_EQ(through_b.names, (std::vector<std::string>{"b-public"}));
  EXPECT_EQ(through_b.count, 1);
  // ttl 2 reaches C through B.
  const Answer two_hops = f.ask(*a.ep, query(2));
  EXPECT_EQ(as_set(two_hops.names), (std::set<std::string>{"b-public", "c-public"}));
}

TEST(WorkspaceQuery, ForwardedRequestCarriesLowerTtlAndNoCredentials) {
  Fixture f;
  Node a = f.node();
  auto peer = f.fake_peer();
  peer->reply = {end_frame(0)};
  a.world->peers = {address_of(*peer->ep)};
  f.sessions.open(f.rt, "tok-user");

  struct Row {
    std::uint8_t ttl;
    std::optional<std::uint8_t> forwarded;  // none: the peer is not asked
  };
  for (const Row& row : {Row{0, std::nullopt}, Row{1, 0}, Row{3, 2}, Row{5, 4}, Row{200, 4}}) {
    SCOPED_TRACE(static_cast<int>(row.ttl));
    {
      std::lock_guard lock(peer->mu);
      peer->seen.clear();
    }
    auto request = query(row.ttl, 7);
    request.criteria = {WorkspaceCriterion{WorkspaceCriterion::NamePrefix{"lab"}}};
    request.session_token = "tok-user";
    request.forwarded_api_key = "api-key-1";
    const Answer got = f.ask(*a.ep, request);
    EXPECT_EQ(got.count, 0);
    std::lock_guard lock(peer->mu);
    if (!row.forwarded) {
      EXPECT_TRUE(peer->seen.empty());
      continue;
    }
    ASSERT_EQ(peer->seen.size(), 1U);
    const auto& sent = peer->seen[0];
    EXPECT_EQ(sent.ttl, *row.forwarded);
    EXPECT_EQ(sent.version, 1U);
    EXPECT_EQ(sent.request_id, request.request_id);
    EXPECT_EQ(sent.max_results, 7);
    EXPECT_EQ(sent.criteria, request.criteria);
    EXPECT_FALSE(sent.session_token.has_value());
    EXPECT_FALSE(sent.forwarded_api_key.has_value());
  }
}

TEST(WorkspaceQuery, CycleBetweenTwoNodesEndsInEmptyEnds) {
  Fixture f;
  telemetry::LogCapture capture;
  Node a = f.node();
  Node b = f.node();
  a.world->own = {workspace("a-public", Visibility::Public)};
  b.world->own = {workspace("b-public", Visibility::Public)};
  a.world->peers = {address_of(*b.ep)};
  b.world->peers = {address_of(*a.ep)};

  const Answer got = f.ask(*a.ep, query(5));
  // A's own, then B's (B's probe of A met the cycle check and got an empty end).
  EXPECT_EQ(got.names, (std::vector<std::string>{"a-public", "b-public"}));
  EXPECT_EQ(got.count, 2);
  const char* const duplicate =
      "duplicate request_id \xE2\x80\x94 cycle detected, sending empty end";
  EXPECT_EQ(capture.with_message(duplicate).size(), 1U);
  EXPECT_EQ(f.seen_ids(a), 0U);
  EXPECT_EQ(f.seen_ids(b), 0U);
  // The same id again, once the first request has ended, is served in full.
  auto again = query(5);
  const Answer first = f.ask(*a.ep, again);
  const Answer second = f.ask(*a.ep, again);
  EXPECT_EQ(first.names, second.names);
}

TEST(WorkspaceQuery, MaxResultsBoundsLocalAndForwardedItems) {
  Fixture f;
  Node a = f.node();
  auto peer = f.fake_peer();
  a.world->own = {workspace("one", Visibility::Public), workspace("two", Visibility::Public)};
  for (int i = 0; i < 6; ++i) {
    peer->reply.push_back(item_frame(workspace("peer-" + std::to_string(i), Visibility::Public)));
  }
  peer->reply.push_back(end_frame(6));
  a.world->peers = {address_of(*peer->ep)};

  struct Row {
    std::uint16_t max_results;
    std::vector<std::string> names;
    bool forwarded;
  };
  const std::vector<Row> rows = {
      {0, {}, false},
      {1, {"one"}, false},
      {2, {"one", "two"}, false},
      {4, {"one", "two", "peer-0", "peer-1"}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.max_results);
    const std::size_t before = peer->requests();
    const Answer got = f.ask(*a.ep, query(1, row.max_results));
    EXPECT_EQ(got.names, row.names);
    EXPECT_EQ(got.count, static_cast<std::int64_t>(row.names.size()));
    EXPECT_EQ(peer->requests() > before, row.forwarded);
  }
}

// Three peers answer at once, each the same workspace first: it reaches the caller once, and
// the limit holds however the probes' writes interleave.
TEST(WorkspaceQuery, ThreePeersAnsweringAtOnceFillTheLimitWithoutDuplicates) {
  Fixture f;
  Node a = f.node();
  const WorkspaceProfile shared = workspace("shared", Visibility::Public);
  std::vector<std::shared_ptr<FakePeer>> peers;
  for (int i = 0; i < 3; ++i) {
    auto& peer = peers.emplace_back(f.fake_peer());
    peer->reply = {item_frame(shared),
                   item_frame(workspace("only-" + std::to_string(i), Visibility::Public)),
                   end_frame(2)};
    a.world->peers.push_back(address_of(*peer->ep));
  }
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const Answer got = f.ask(*a.ep, query(1, 2));
    ASSERT_EQ(got.names.size(), 2U);
    EXPECT_EQ(got.names[0], "shared");
    EXPECT_NE(got.names[1], "shared");
    EXPECT_EQ(got.names[1].rfind("only-", 0), 0U) << got.names[1];
    EXPECT_EQ(got.count, 2);
    EXPECT_TRUE(got.finished);
  }
  EXPECT_EQ(f.seen_ids(a), 0U);
}

// The caller goes away while one peer streams answers and another says nothing: the first
// write that fails ends the handling, and the silent peer's probe is stopped with it (the
// window, on a clock the test never moves, would otherwise hold the handling for good).
TEST(WorkspaceQuery, ACallerGoneDuringTheFanOutEndsTheHandlingAndStopsTheProbes) {
  Fixture f;
  Node a = f.node(/*manual_window=*/true);
  auto endless = f.fake_peer();
  endless->endless = true;
  auto silent = f.fake_peer();
  silent->silent = true;
  a.world->peers = {address_of(*endless->ep), address_of(*silent->ep)};

  const auto request = query(1, 65535);
  auto asking = [&]() -> asio::awaitable<void> {
    auto connecting = f.client->connect(dial_addr(*a.ep), std::string(WORKSPACE_QUERY_ALPN));
    auto conn = co_await std::move(connecting);
    if (!conn) throw std::runtime_error(conn.error().to_string());
    auto opening = conn->open_bi();
    auto stream = co_await std::move(opening);
    if (!stream) throw std::runtime_error(stream.error().to_string());
    const Bytes bytes = request_frame(request);
    auto writing = stream->send.write_all(bytes);
    (void)co_await std::move(writing);
    auto finishing = stream->send.finish();
    (void)co_await std::move(finishing);
    auto endless_asked = endless->got_request.notified();
    co_await std::move(endless_asked);
    auto silent_asked = silent->got_request.notified();
    co_await std::move(silent_asked);
    conn->close(0, "gone");
  };
  f.rt.block_on(asking()).value();

  std::size_t left = 1;
  for (int i = 0; i < 2000 && left != 0; ++i) {
    left = f.rt.block_on(a.handler->seen_request_ids()->size()).value();
    if (left != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(left, 0U) << "the handling did not end";
  EXPECT_EQ(f.window.released(), 0);
}

TEST(WorkspaceQuery, PeerProfilesAreCheckedAgainstTheCriteria) {
  Fixture f;
  Node a = f.node();
  auto peer = f.fake_peer();
  peer->reply = {item_frame(workspace("laboratory", Visibility::Public)),
                 item_frame(workspace("kitchen", Visibility::Public)), end_frame(2)};
  a.world->peers = {address_of(*peer->ep)};
  auto request = query(1);
  request.criteria = {WorkspaceCriterion{WorkspaceCriterion::NamePrefix{"Lab"}}};
  const Answer got = f.ask(*a.ep, request);
  EXPECT_EQ(got.names, (std::vector<std::string>{"laboratory"}));
}

TEST(WorkspaceQuery, ConnectionsToPeersAreKeptAndRedialledWhenDropped) {
  Fixture f;
  Node a = f.node();
  auto peer = f.fake_peer();
  peer->reply = {item_frame(workspace("peer-ws", Visibility::Public)), end_frame(1)};
  a.world->peers = {address_of(*peer->ep)};
  const auto& idle = a.handler->probe_connections();

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(f.ask(*a.ep, query(1)).names, (std::vector<std::string>{"peer-ws"}));
  }
  // Three requests on the one connection, kept between them.
  EXPECT_EQ(peer->requests(), 3U);
  EXPECT_EQ(peer->connections.load(), 1);
  EXPECT_EQ(idle->idle(), 1U);

  // The peer drops it (a restart): the next request still gets the whole answer, dialled
  // anew.
  peer->drop_connections();
  EXPECT_EQ(f.ask(*a.ep, query(1)).names, (std::vector<std::string>{"peer-ws"}));
  EXPECT_EQ(peer->connections.load(), 2);
  EXPECT_EQ(idle->idle(), 1U);
}

// A UDP relay in front of a peer, whose address it stands for. `move_to` sends what arrives
// from then on to another endpoint and no longer passes on the old one's packets: to the
// asking node, the peer's process died without a word and a new one took its port.
class Relay {
 public:
  explicit Relay(asio::ip::udp::endpoint target)
      : front_(io_, {asio::ip::address_v4::loopback(), 0}),
        back_(io_, {asio::ip::address_v4::loopback(), 0}),
        target_(target) {
    from_client();
    from_target();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Relay() {
    io_.stop();
    thread_.join();
  }
  endpoint::SocketAddr address() const { return front_.local_endpoint(); }
  void move_to(asio::ip::udp::endpoint target) {
    asio::post(io_, [this, target] { target_ = target; });
  }

 private:
  void from_client() {
    front_.async_receive_from(asio::buffer(in_), client_, [this](std::error_code ec,
                                                                 std::size_t n) {
      if (ec) return;
      std::error_code ignored;
      back_.send_to(asio::buffer(in_.data(), n), target_, 0, ignored);
      from_client();
    });
  }
  void from_target() {
    back_.async_receive_from(asio::buffer(out_), sender_, [this](std::error_code ec,
                                                                 std::size_t n) {
      if (ec) return;
      std::error_code ignored;
      if (sender_ == target_) front_.send_to(asio::buffer(out_.data(), n), client_, 0, ignored);
      from_target();
    });
  }

  asio::io_context io_;
  asio::ip::udp::socket front_;
  asio::ip::udp::socket back_;
  asio::ip::udp::endpoint target_;  // used on the relay's thread only
  asio::ip::udp::endpoint client_;
  asio::ip::udp::endpoint sender_;
  std::array<std::uint8_t, 65536> in_{};
  std::array<std::uint8_t, 65536> out_{};
  std::thread thread_;
};

asio::ip::udp::endpoint udp_of(const endpoint::Endpoint& ep) {
  return ep.bound_addrs().front();
}

TEST(WorkspaceQuery, AnIdleConnectionPastItsAgeIsNotUsedAndThePeerIsDialledAnew) {
  Fixture f;
  Node a = f.node();
  const auto key = security::Secret32::random();
  auto before = f.fake_peer(key);
  before->reply = {item_frame(workspace("peer-ws", Visibility::Public)), end_frame(1)};
  Relay relay(udp_of(*before->ep));
  a.world->peers = {endpoint::peer_address_from_endpoint_addr(
      endpoint::EndpointAddr{before->ep->node_id(), {endpoint::TransportAddr(relay.address())}})};
  EXPECT_EQ(f.ask(*a.ep, query(1)).names, (std::vector<std::string>{"peer-ws"}));
  EXPECT_EQ(a.handler->probe_connections()->idle(), 1U);

  // The peer's process goes without closing its connection; a new one with its key answers
  // at its address. The idle connection shows no end; once it is older than the idle age it
  // is not used, and the peer is dialled anew.
  auto after = f.fake_peer(key);
  after->reply = before->reply;
  relay.move_to(udp_of(*after->ep));
  std::this_thread::sleep_for(WORKSPACE_QUERY_IDLE_AGE + std::chrono::milliseconds(200));
  EXPECT_EQ(f.ask(*a.ep, query(1)).names, (std::vector<std::string>{"peer-ws"}));
  EXPECT_EQ(after->requests(), 1U);
  EXPECT_EQ(after->connections.load(), 1);
  EXPECT_EQ(before->requests(), 1U);
}

TEST(WorkspaceQuery, AStreamResetOnAKeptConnectionIsAskedAgainOnANewOne) {
  Fixture f;
  Node a = f.node();
  auto peer = f.fake_peer();
  peer->reply = {item_frame(workspace("peer-ws", Visibility::Public)), end_frame(1)};
  a.world->peers = {address_of(*peer->ep)};
  EXPECT_EQ(f.ask(*a.ep, query(1)).names, (std::vector<std::string>{"peer-ws"}));
  ASSERT_EQ(peer->connections.load(), 1);

  // The peer reads the request and resets the stream, its connection left open: the request
  // goes once more, on a new connection.
  {
    std::lock_guard lock(peer->mu);
    peer->reset_next = true;
  }
  const std::size_t asked = peer->requests();
  EXPECT_EQ(f.ask(*a.ep, query(1)).names, (std::vector<std::string>{"peer-ws"}));
  EXPECT_EQ(peer->requests(), asked + 2);
  EXPECT_EQ(peer->connections.load(), 2);
}

TEST(WorkspacePeerProbe, IdleConnectionsPastTheirAgeAreClosed) {
  Fixture f;
  auto peer = f.fake_peer();
  auto connecting = f.client->connect(dial_addr(*peer->ep), std::string(WORKSPACE_QUERY_ALPN));
  auto connection = f.rt.block_on(std::move(connecting)).value().value();
  ProbeConnections pool(8, std::chrono::steady_clock::duration::zero());
  pool.give_back(connection);
  EXPECT_FALSE(pool.take(peer->ep->node_id()).has_value());
  EXPECT_EQ(pool.idle(), 0U);
  // It was closed, not left to its idle timeout (its end is awaited, not timed).
  (void)f.rt.block_on(connection.closed()).value();
}

TEST(WorkspaceQuery, AProbeStoppedBeforeTheEndKeepsNoConnection) {
  Fixture f;
  Node a = f.node();
  auto peer = f.fake_peer();
  for (int i = 0; i < 3; ++i) {
    peer->reply.push_back(item_frame(workspace("ws-" + std::to_string(i), Visibility::Public)));
  }
  peer->reply.push_back(end_frame(3));
  a.world->peers = {address_of(*peer->ep)};
  // Two items fill `max_results`: the probe stops with the peer's answer unread, and that
  // connection is not asked again.
  EXPECT_EQ(f.ask(*a.ep, query(1, 2)).names, (std::vector<std::string>{"ws-0", "ws-1"}));
  EXPECT_EQ(a.handler->probe_connections()->idle(), 0U);
  EXPECT_EQ(f.ask(*a.ep, query(1)).names.size(), 3U);
  EXPECT_EQ(peer->connections.load(), 2);
  EXPECT_EQ(a.handler->probe_connections()->idle(), 1U);
}

TEST(WorkspacePeerProbe, IdleConnectionsAreBoundedOldestClosedFirst) {
  Fixture f;
  std::vector<std::shared_ptr<endpoint::Endpoint>> peers;
  std::vector<endpoint::Connection> dialled;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(f.fake_peer()->ep);
    auto connecting =
        f.client->connect(dial_addr(*peers.back()), std::string(WORKSPACE_QUERY_ALPN));
    dialled.push_back(f.rt.block_on(std::move(connecting)).value().value());
  }
  ProbeConnections pool(2);
  for (const auto& c : dialled) pool.give_back(c);
  EXPECT_EQ(pool.idle(), 2U);
  EXPECT_FALSE(pool.take(peers[0]->node_id()).has_value());
  // The oldest was closed (its end is awaited, not timed).
  (void)f.rt.block_on(dialled[0].closed()).value();
  // The newest is taken out; one that ended meanwhile is never handed out.
  auto taken = pool.take(peers[2]->node_id());
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, dialled[2]);
  EXPECT_EQ(pool.idle(), 1U);
  dialled[1].close(0, "gone");
  (void)f.rt.block_on(dialled[1].closed()).value();
  EXPECT_FALSE(pool.take(peers[1]->node_id()).has_value());
  EXPECT_EQ(pool.idle(), 0U);
}

// ---- visibility

TEST(WorkspaceQuery, PrivateWorkspacesGoOnlyToOwnersAndMembers) {
  Fixture f;
  Node a = f.node();
  auto public_local = workspace("public-local", Visibility::Public);
  auto private_local = workspace("private-local", Visibility::Private);
  auto public_remote = workspace("public-remote", Visibility::Public, protocol::AddrSource::Mdns);
  auto private_remote =
      workspace("private-remote", Visibility::Private, protocol::AddrSource::Forwarded);
  a.world->own = {public_local, private_local};
  a.world->catalog = {public_remote, private_remote};
  a.world->members = {{private_local.workspace_id.urn(), kMemberDid},
                      {private_remote.workspace_id.urn(), kMemberDid}};
  for (const auto& [token, did] : {std::pair{"tok-owner", kOwnerDid},
                                   std::pair{"tok-member", kMemberDid},
                                   std::pair{"tok-stranger", kStrangerDid}}) {
    Session s{did, std::nullopt, f.sessions.store.now(), {}};
    f.rt.block_on(session_store_insert(f.sessions.store, token, std::move(s))).value();
  }

  const std::set<std::string> everything = {"public-local", "private-local", "public-remote",
                                            "private-remote"};
  const std::set<std::string> public_only = {"public-local", "public-remote"};
  struct Row {
    const char* caller;
    std::optional<std::string> token;
    std::set<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"anonymous", std::nullopt, public_only},
      {"unknown token", "tok-nobody", public_only},
      {"owner", "tok-owner", everything},
      {"member", "tok-member", everything},
      {"stranger", "tok-stranger", public_only},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.caller);
    auto request = query(0);
    request.session_token = row.token;
    const Answer got = f.ask(*a.ep, request);
    EXPECT_EQ(as_set(got.names), row.expected);
    EXPECT_EQ(got.count, static_cast<std::int64_t>(row.expected.size()));
  }
}

// ---- the window

TEST(WorkspaceQuery, SilentPeerHoldsTheEndNoLongerThanTheWindow) {
  Fixture f;
  Node a = f.node(/*manual_window=*/true);
  a.world->own = {workspace("local", Visibility::Public)};
  auto silent = f.fake_peer();
  silent->silent = true;
  a.world->peers = {address_of(*silent->ep)};

  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto reply = std::make_shared<StreamReply>();
  std::thread asker([&f, &a, answered, reply] {
    *reply = f.send(*a.ep, request_frame(query(1)));
    answered->store(true);
  });
  f.rt.block_on(silent->got_request.notified()).value();
  while (f.window.asked().empty()) std::this_thread::yield();
  ASSERT_EQ(f.window.asked(), (std::vector<std::chrono::steady_clock::duration>{
                                  WORKSPACE_QUERY_WINDOW}));
  f.window.advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(f.window.released(), 0);
  f.window.advance(std::chrono::milliseconds(1));
  asker.join();
  EXPECT_EQ(f.window.released(), 1);
  const Answer got = read_answer(*reply);
  EXPECT_EQ(got.names, (std::vector<std::string>{"local"}));
  EXPECT_EQ(got.count, 1);
  EXPECT_TRUE(got.finished);
  EXPECT_EQ(f.seen_ids(a), 0U);
}

// ---- request ids

TEST(WorkspaceQuery, TenThousandRequestsUnderAContendedLockLeaveNoIds) {
  runtime::Runtime rt{4};
  auto seen = std::make_shared<SeenRequestIds>();
  std::atomic<bool> stop{false};
  // Readers take and drop the lock over and over, so that many guards find it busy.
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto release = rt.block_on(seen->hold_read_lock()).value();
        std::this_thread::yield();
        release();
      }
    });
  }
  // A quarter of the requests end while the test itself holds the lock.
  constexpr int kRequests = 10'000;
  rt.block_on([&]() -> asio::awaitable<void> {
      for (int i = 0; i < kRequests; ++i) {
        auto entering = seen->enter(fresh_id());
        auto guard = co_await std::move(entering);
        EXPECT_TRUE(guard.has_value());
        std::function<void()> release;
        if (i % 4 == 0) {
          auto holding = seen->hold_read_lock();
          release = co_await std::move(holding);
        }
        guard.reset();
        if (release) release();
      }
    }()).value();
  stop.store(true);
  for (auto& r : readers) r.join();
  // The removals that found the lock busy run in tasks of their own: wait for them, not time.
  std::size_t left = rt.block_on(seen->size()).value();
  for (int i = 0; left != 0 && i < 100'000; ++i) {
    std::this_thread::yield();
    left = rt.block_on(seen->size()).value();
  }
  EXPECT_EQ(left, 0U);
}

TEST(WorkspaceQuery, AnIdInProgressIsRefusedAndFreedAfterwards) {
  runtime::Runtime rt{2};
  auto seen = std::make_shared<SeenRequestIds>();
  const auto id = fresh_id();
  rt.block_on([&]() -> asio::awaitable<void> {
      auto entering = seen->enter(id);
      auto first = co_await std::move(entering);
      EXPECT_TRUE(first.has_value());
      auto again = seen->enter(id);
      auto second = co_await std::move(again);
      EXPECT_FALSE(second.has_value());
      first.reset();
      auto after = seen->enter(id);
      auto third = co_await std::move(after);
      EXPECT_TRUE(third.has_value());
    }()).value();
  EXPECT_EQ(rt.block_on(seen->size()).value(), 0U);
}

// ---- frames that are no request

TEST(WorkspaceQuery, WrongFirstFrameGetsAnEmptyEndUnderAFreshId) {
  Fixture f;
  telemetry::LogCapture capture;
  Node a = f.node();
  a.world->own = {workspace("local", Visibility::Public)};
  const auto other = f.send(*a.ep, typed_frame(MessageType::WorkspaceQueryStreamEnd,
                                               protocol::encode_workspace_query_stream_end({})));
  const Answer got = read_answer(other);
  EXPECT_EQ(got.count, 0);
  ASSERT_TRUE(got.end_id.has_value());
  EXPECT_NE(*got.end_id, RequestId{});
  EXPECT_TRUE(got.names.empty());

  // A payload that is no request: no answer, one logged stream error.
  const auto bad = f.send(*a.ep, typed_frame(MessageType::WorkspaceQueryStreamRequest, {0xa0}));
  EXPECT_TRUE(bad.frames.empty());
  const auto events = logged_eventually(capture, "workspace-query stream error", 1);
  ASSERT_EQ(events.size(), 1U);
  EXPECT_NE(events[0].text("error").value_or("").find(
                "protocol error: failed to decode WorkspaceQueryStreamRequest: "),
            std::string::npos);
}

// ---- the probe

TEST(WorkspacePeerProbe, SkipsUndecodableItemsAndStopsAtTheLimit) {
  Fixture f;
  auto peer = f.fake_peer();
  const Bytes broken = typed_frame(MessageType::WorkspaceQueryStreamItem, {0x01});
  peer->reply = {broken,
                 item_frame(workspace("first", Visibility::Public)),
                 item_frame(workspace("second", Visibility::Public)),
                 item_frame(workspace("third", Visibility::Public)), end_frame(3)};
  // A peer that sent exactly `max_results` items is still read up to its end frame, and its
  // connection is kept; one cut short is not.
  struct Row {
    std::uint16_t max_results;
    std::vector<std::string> names;
    std::size_t kept;
  };
  for (const Row& row : {Row{100, {"first", "second", "third"}, 1},
                         Row{3, {"first", "second", "third"}, 1}, Row{2, {"first", "second"}, 0}}) {
    SCOPED_TRACE(row.max_results);
    auto pool = std::make_shared<ProbeConnections>();
    auto names = f.rt.block_on([&]() -> asio::awaitable<std::vector<std::string>> {
      auto [tx, rx] = runtime::make_channel<WorkspaceProfile>(32);
      auto probing = probe_peer(*f.client, address_of(*peer->ep), query(0, row.max_results),
                                std::move(tx), {}, {}, pool);
      co_await std::move(probing);
      std::vector<std::string> out;
      while (auto p = rx.try_recv()) out.push_back(std::string(p->name.as_str()));
      co_return out;
    }()).value();
    EXPECT_EQ(names, row.names);
    EXPECT_EQ(pool->idle(), row.kept);
  }
}

TEST(WorkspacePeerProbe, UnreachablePeerLogsOneFailure) {
  Fixture f;
  telemetry::LogCapture capture;
  auto gone = f.bind();
  const auto address = address_of(*gone);
  f.rt.block_on(gone->shutdown()).value();
  auto sent = f.rt.block_on([&]() -> asio::awaitable<std::size_t> {
    auto [tx, rx] = runtime::make_channel<WorkspaceProfile>(32);
    auto probing = probe_peer(*f.client, address, query(0), std::move(tx), {});
    co_await std::move(probing);
    co_return rx.size();
  }()).value();
  EXPECT_EQ(sent, 0U);
  const auto events = capture.with_message("workspace-query peer probe failed");
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].text("peer"), address.id.did());
}

// ---- connection failures

TEST(WorkspacePeerProbe, ConnectionErrorMapping) {
  telemetry::LogCapture capture;
  const endpoint::ConnectionError failure{endpoint::ConnectionError::Kind::TimedOut, 0, ""};
  struct Row {
    const char* name;
    bool corrupted;
    bool with_notifier;
    int wakes;
    std::size_t errors_logged;
  };
  for (const Row& row : {Row{"plain failure", false, true, 0, 0},
                         Row{"corrupted, notifier", true, true, 1, 1},
                         Row{"corrupted, no notifier", true, false, 0, 1}}) {
    SCOPED_TRACE(row.name);
    capture.clear();
    int wakes = 0;
    RestartNotifier notifier;
    if (row.with_notifier) notifier = [&wakes] { ++wakes; };
    // The endpoint never reports its own corruption here; a fake stands in for it.
    const EndpointCorruptionTest corrupted = [&row](const endpoint::ConnectionError&) {
      return row.corrupted;
    };
    const auto error = map_peer_connection_error(failure, notifier, corrupted);
    EXPECT_EQ(error.to_string(), "protocol error: timed out");
    EXPECT_EQ(wakes, row.wakes);
    EXPECT_EQ(capture.with_message("QUIC endpoint is corrupted; a process restart is requested")
                  .size(),
              row.errors_logged);
  }
  // Without a test, no failure counts as corruption.
  int wakes = 0;
  (void)map_peer_connection_error(failure, [&wakes] { ++wakes; });
  EXPECT_EQ(wakes, 0);
}

// ---- registration

TEST(WorkspaceQuery, RegisteredOnlyWhenAWorkspaceCatalogRuns) {
  auto id = core::parse_node_id_text("did:key:z6Mkon3Necd6NkkyfoGoHxid2znGc59LU3K7mubaRcFbLfLX")
                .value();
  const auto served = [&id](std::optional<WorkspaceQueryService> slot) {
    auto config = network_layer_config_new(0, NodeIdentityText{id.did(), id}, "quiet-heron");
    config.workspace_query = std::move(slot);
    std::size_t n = 0;
    for (const auto& row : handler_rows(config)) n += row.alpn == WORKSPACE_QUERY_ALPN;
    return n;
  };
  EXPECT_EQ(served(std::nullopt), 0U);
  EXPECT_EQ(served(WorkspaceQueryService{}), 0U);
  WorkspaceQueryService with_catalog;
  with_catalog.sources = sources_of(std::make_shared<World>());
  EXPECT_EQ(served(with_catalog), 1U);
}

}  // namespace
}  // namespace workspace_query_test
}  // namespace zinq::network
