#include "zinq/network/workspace_query_handler.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>
#include <utility>

#include "executors.hpp"
#include "zinq/core/uuid.hpp"
#include "zinq/core/error/network_error.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/endpoint/profile_addr.hpp"
#include "zinq/protocol/frame.hpp"
#include "zinq/runtime/lock_now.hpp"
#include "zinq/runtime/notify.hpp"
#include "zinq/runtime/rwlock.hpp"
#include "zinq/runtime/spawn.hpp"
#include "zinq/runtime/time.hpp"
#include "zinq/telemetry/log.hpp"

// g++ 12 pairs Asio's coroutine frame allocation with the wrong deallocation in one of the
// coroutines below and warns; Asio allocates and frees frames through its own matched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Every awaitable below is made in a statement of its own before it is awaited: g++ 12
// destroys the temporaries of a call inside a co_await expression twice.

namespace zinq::network {

using protocol::MessageType;
using protocol::RequestId;
using protocol::WorkspaceCriterion;
using protocol::WorkspaceProfile;
using protocol::WorkspaceQueryStreamEnd;
using protocol::WorkspaceQueryStreamItem;
using protocol::WorkspaceQueryStreamRequest;
using telemetry::field;

namespace workspace_query_detail {

using Outcome = std::expected<void, core::SystemError>;

std::string request_id_text(const RequestId& id) {
  std::string out;
  hex_encode(std::span<const std::uint8_t>(id.data(), id.size()), out);
  return out;
}

core::SystemError protocol_failure(std::string text) {
  return core::SystemError(core::NetworkError::Protocol{std::move(text)});
}

bool is_owner(const WorkspaceProfile& profile, std::string_view did) {
  return std::find(profile.owner_dids.begin(), profile.owner_dids.end(), did) !=
         profile.owner_dids.end();
}

WindowSleep runtime_sleep() {
  return [](std::chrono::steady_clock::duration d) { return runtime::sleep_for(d); };
}

}  // namespace workspace_query_detail

// ---- connection failures

core::SystemError map_peer_connection_error(const endpoint::ConnectionError& error,
                                            const RestartNotifier& restart,
                                            const EndpointCorruptionTest& is_corrupted) {
  using namespace workspace_query_detail;
  std::string text = error.to_string();
  const bool corrupted = is_corrupted
                             ? is_corrupted(error)
                             : error.kind == endpoint::ConnectionError::Kind::EndpointCorrupted;
  if (corrupted) {
    ZINQ_ERROR(WORKSPACE_QUERY_TARGET, "QUIC endpoint is corrupted; a process restart is requested",
               field("error", text));
    if (restart) restart();
  }
  return protocol_failure(std::move(text));
}

// ---- request ids in progress

struct SeenRequestIds::State {
  runtime::AsyncRwLock lock;
  std::set<RequestId> ids;  // guarded by lock
};

namespace workspace_query_detail {

// The removal that found the lock busy: it waits for the lock in a task of its own.
asio::awaitable<void> remove_when_free(std::shared_ptr<SeenRequestIds::State> state, RequestId id) {
  auto writing = state->lock.write();
  auto guard = co_await std::move(writing);
  state->ids.erase(id);
}

}  // namespace workspace_query_detail

SeenRequestIds::Guard::Guard(std::shared_ptr<State> owner, RequestId id,
                             asio::any_io_executor executor)
    : owner_(std::move(owner)), id_(id), executor_(std::move(executor)) {}

SeenRequestIds::Guard::Guard(Guard&& other) noexcept
    : owner_(std::move(other.owner_)), id_(other.id_), executor_(std::move(other.executor_)) {}

SeenRequestIds::Guard::~Guard() {
  if (!owner_) return;
  if (auto writing = owner_->lock.try_write()) {
    owner_->ids.erase(id_);
    return;
  }
  auto removing = workspace_query_detail::remove_when_free(std::move(owner_), id_);
  runtime::spawn_detached(executor_, std::move(removing));
}

SeenRequestIds::SeenRequestIds() : state_(std::make_shared<State>()) {}
SeenRequestIds::~SeenRequestIds() = default;

asio::awaitable<std::optional<SeenRequestIds::Guard>> SeenRequestIds::enter(RequestId id) {
  auto state = state_;
  auto executor = co_await asio::this_coro::executor;
  auto writing = state->lock.write();
  auto guard = co_await std::move(writing);
  const bool fresh = state->ids.insert(id).second;
  guard.unlock();
  if (!fresh) co_return std::nullopt;
  co_return Guard(std::move(state), id, std::move(executor));
}

asio::awaitable<std::size_t> SeenRequestIds::size() const {
  auto state = state_;
  auto reading = state->lock.read();
  auto guard = co_await std::move(reading);
  co_return state->ids.size();
}

asio::awaitable<std::function<void()>> SeenRequestIds::hold_read_lock() const {
  auto state = state_;
  auto reading = state->lock.read();
  auto held = co_await std::move(reading);
  auto guard = std::make_shared<runtime::RwLockGuard>(std::move(held));
  co_return [guard] { guard->unlock(); };
}

// ---- idle connections to peers

ProbeConnections::ProbeConnections(std::size_t capacity,
                                   std::chrono::steady_clock::duration max_age)
    : capacity_(capacity), max_age_(max_age) {}

ProbeConnections::~ProbeConnections() {
  // A dropped handle would leave the connection open until its idle timeout, which
  // keep-alives never reach.
  for (auto& entry : idle_) entry.connection.close(0, "done");
}

std::vector<endpoint::Connection> ProbeConnections::prune_locked(
    std::chrono::steady_clock::time_point now) {
  std::vector<endpoint::Connection> out;
  std::erase_if(idle_, [&](Idle& entry) {
    const bool ended = entry.connection.close_reason().has_value();
    if (!ended && now - entry.since < max_age_) return false;
    if (!ended) out.push_back(std::move(entry.connection));
    return true;
  });
  return out;
}

std::optional<endpoint::Connection> ProbeConnections::take(const core::NodeId& peer) {
  std::vector<endpoint::Connection> stale;
  std::optional<endpoint::Connection> taken;
  {
    std::lock_guard lock(mutex_);
    stale = prune_locked(std::chrono::steady_clock::now());
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->connection.remote_node_id() != peer) continue;
      taken = std::move(it->connection);
      idle_.erase(std::next(it).base());
      break;
    }
  }
  for (auto& connection : stale) connection.close(0, "idle too long");
  return taken;
}

void ProbeConnections::give_back(endpoint::Connection connection) {
  std::vector<endpoint::Connection> closing;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    closing = prune_locked(now);
    idle_.push_back(Idle{std::move(connection), now});
    if (idle_.size() > capacity_) {
      closing.push_back(std::move(idle_.front().connection));
      idle_.pop_front();
    }
  }
  for (auto& c : closing) c.close(0, "done");
}

std::size_t ProbeConnections::idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

// ---- the peer probe

namespace workspace_query_detail {

enum class ProbeEnd : std::uint8_t {
  Answered,  // the peer's end frame came: the connection is ready for another request
  Stopped,   // the limit was reached or the service stopped listening
  Failed,
};
struct ProbeAttempt {
  ProbeEnd end = ProbeEnd::Failed;
  bool sent = false;       // the request was written and finished
  bool handed_on = false;  // a profile went into the channel
  bool reset = false;      // the peer reset the stream
  std::string error;
};

using FrameRead = std::expected<protocol::TypedFrame, protocol::ProtocolError>;

// Takes one profile a peer answered; false when the probe is to read no more.
using ProfileSink = std::function<asio::awaitable<bool>(WorkspaceProfile)>;

// A sink that hands each profile to `take` with `target`: `take` is a free coroutine, so the
// lambda only makes its awaitable and owns no coroutine frame itself.
template <class Target>
ProfileSink sink_into(asio::awaitable<bool> (*take)(Target, WorkspaceProfile), Target target) {
  return [take, target](WorkspaceProfile profile) { return take(target, std::move(profile)); };
}

asio::awaitable<bool> send_to_channel(runtime::Sender<WorkspaceProfile>* profiles,
                                      WorkspaceProfile profile) {
  auto sending = profiles->send(std::move(profile));
  auto sent = co_await std::move(sending);
  co_return sent.has_value();
}

// The request on a new stream of `connection`, and the answers into `sink`.
asio::awaitable<ProbeAttempt> ask_peer(endpoint::Connection& connection,
                                       const WorkspaceQueryStreamRequest& request,
                                       const ProfileSink& sink) {
  ProbeAttempt out;
  auto opening = connection.open_bi();
  auto stream = co_await std::move(opening);
  if (!stream) {
    out.error = protocol_failure(stream.error().to_string()).to_string();
    co_return out;
  }
  auto writing = endpoint::write_frame(stream->send, MessageType::WorkspaceQueryStreamRequest,
                                       request);
  auto written = co_await std::move(writing);
  if (!written) {
    out.error = written.error().to_string();
    co_return out;
  }
  auto finishing = stream->send.finish();
  auto finished = co_await std::move(finishing);
  if (!finished) {
    out.error = protocol_failure(finished.error().text).to_string();
    co_return out;
  }
  out.sent = true;
  // A peer answers at most `max_results` items; more are not read, but the frame after the
  // last is, so that a peer that sent exactly that many ends its answer and keeps its
  // connection.
  std::uint32_t taken = 0;
  for (;;) {
    auto reading = endpoint::read_frame(stream->recv);
    auto frame = co_await std::move(reading);
    if (!frame) {
      out.error = frame.error().to_string();
      out.reset = out.error.find("stream reset by peer") != std::string::npos;
      co_return out;
    }
    if (frame->type != MessageType::WorkspaceQueryStreamItem) {
      out.end = ProbeEnd::Answered;
      co_return out;
    }
    if (taken >= request.max_results) break;
    auto item = protocol::decode_workspace_query_stream_item(frame->payload);
    if (!item) continue;
    ++taken;
    out.handed_on = true;
    auto sending = sink(std::move(item->profile));
    const bool sent = co_await std::move(sending);
    if (!sent) break;
  }
  out.end = ProbeEnd::Stopped;
  co_return out;
}

// Whether a request on an idle connection is worth sending again on a new one. The peer may
// have dropped or lost the connection; but a request that reached it must not be repeated
// when it could still be at work on it: it would take the same id for a cycle and answer
// with an empty end, its profiles lost while the probe counts it answered. So only when
// nothing was read and either nothing reached the peer, the connection ended, or the peer
// reset the stream (its work on it is over, and the id with it). A peer that restarted since
// its last answer is left to the idle age: past it the connection is not used again; within
// it, one query can wait out its window for that peer.
bool worth_dialling_again(const ProbeAttempt& attempt, const endpoint::Connection& connection) {
  if (attempt.handed_on) return false;
  if (attempt.end != ProbeEnd::Failed) return false;
  return !attempt.sent || attempt.reset || connection.close_reason().has_value();
}

// The probe's connection: given back to the pool when the peer answered in full, else
// closed, however the probe ends (aborted at the window included).
struct HeldConnection {
  std::shared_ptr<ProbeConnections> pool;
  std::optional<endpoint::Connection> connection;
  bool reusable = false;

  void close() {
    if (connection) connection->close(0, "done");
    connection.reset();
  }
  ~HeldConnection() {
    if (connection && reusable && pool) {
      pool->give_back(std::move(*connection));
      return;
    }
    close();
  }
};

asio::awaitable<void> probe_into(endpoint::Endpoint endpoint, protocol::PeerAddress peer,
                                 WorkspaceQueryStreamRequest request, ProfileSink sink,
                                 RestartNotifier restart,
                                 EndpointCorruptionTest endpoint_corrupted,
                                 std::shared_ptr<ProbeConnections> connections) {
  const std::string peer_text = peer.id.did();
  HeldConnection held{connections, std::nullopt, false};
  if (connections) held.connection = connections->take(peer.id);
  bool pooled = held.connection.has_value();
  for (;;) {
    if (!held.connection) {
      auto dial = endpoint::endpoint_addr_from_peer_address(peer);
      auto connecting = endpoint.connect(std::move(dial), std::string(WORKSPACE_QUERY_ALPN));
      auto connection = co_await std::move(connecting);
      if (!connection) {
        const auto error = map_peer_connection_error(connection.error(), restart,
                                                     endpoint_corrupted);
        ZINQ_DEBUG(WORKSPACE_QUERY_TARGET, "workspace-query peer probe failed",
                   field("peer", peer_text), field("error", error.to_string()));
        co_return;
      }
      held.connection = std::move(*connection);
    }
    auto asking = ask_peer(*held.connection, request, sink);
    const ProbeAttempt attempt = co_await std::move(asking);
    if (pooled && worth_dialling_again(attempt, *held.connection)) {
      ZINQ_DEBUG(WORKSPACE_QUERY_TARGET, "idle workspace-query connection failed, dialling again",
                 field("peer", peer_text), field("error", attempt.error));
      held.close();
      pooled = false;
      continue;
    }
    held.reusable = attempt.end == ProbeEnd::Answered;
    if (attempt.end == ProbeEnd::Failed) {
      ZINQ_DEBUG(WORKSPACE_QUERY_TARGET, "workspace-query peer probe failed",
                 field("peer", peer_text), field("error", attempt.error));
    }
    co_return;
  }
}

}  // namespace workspace_query_detail

asio::awaitable<void> probe_peer(endpoint::Endpoint endpoint, protocol::PeerAddress peer,
                                 WorkspaceQueryStreamRequest request,
                                 runtime::Sender<WorkspaceProfile> profiles,
                                 RestartNotifier restart,
                                 EndpointCorruptionTest endpoint_corrupted,
                                 std::shared_ptr<ProbeConnections> connections) {
  using namespace workspace_query_detail;
  ProfileSink sink = sink_into(&send_to_channel, &profiles);
  auto probing = probe_into(std::move(endpoint), std::move(peer), std::move(request),
                            std::move(sink), std::move(restart), std::move(endpoint_corrupted),
                            std::move(connections));
  co_await std::move(probing);
}

// ---- the service

struct WorkspaceQueryHandler::State {
  std::weak_ptr<endpoint::Endpoint> endpoint;
  WorkspaceQuerySources sources;
  std::optional<SessionStore> sessions;
  WorkspaceQuerySettings settings;
  std::shared_ptr<SeenRequestIds> seen = std::make_shared<SeenRequestIds>();
  std::shared_ptr<ProbeConnections> connections = std::make_shared<ProbeConnections>();
};

namespace workspace_query_detail {

using HandlerState = WorkspaceQueryHandler::State;

asio::awaitable<bool> caller_is_member(const HandlerState& state, const WorkspaceProfile& profile,
                                       const std::string& did) {
  if (is_owner(profile, did)) co_return true;
  if (!state.sources.is_member) co_return false;
  auto asking = state.sources.is_member(profile.workspace_id, did);
  co_return co_await std::move(asking);
}

// A public workspace goes to everyone; a private one only to its owners and members, however
// the node learnt of it.
asio::awaitable<bool> visible_to(const HandlerState& state, const WorkspaceProfile& profile,
                                 const std::optional<std::string>& caller) {
  if (profile.visibility == protocol::Visibility::Public) co_return true;
  if (!caller) co_return false;
  auto asking = caller_is_member(state, profile, *caller);
  co_return co_await std::move(asking);
}

// The criteria against one of the node's own workspaces: it is hosted here, and membership is
// asked of the node's records.
asio::awaitable<bool> own_workspace_matches(const HandlerState& state,
                                            const std::vector<WorkspaceCriterion>& criteria,
                                            const WorkspaceProfile& profile,
                                            const std::optional<core::NodeId>& own_id) {
  for (const auto& criterion : criteria) {
    if (const auto* hosted = std::get_if<WorkspaceCriterion::HostedOn>(&criterion.value)) {
      if (!own_id || hosted->value.id != *own_id) co_return false;
      continue;
    }
    if (const auto* member = std::get_if<WorkspaceCriterion::HasMember>(&criterion.value)) {
      auto asking = caller_is_member(state, profile, member->value);
      const bool is = co_await std::move(asking);
      if (!is) co_return false;
      continue;
    }
    if (!protocol::matches_criterion(criterion, profile)) co_return false;
  }
  co_return true;
}

// The node's own workspaces that match, then the catalog's; one entry per workspace.
asio::awaitable<WorkspaceProfiles> local_answer(std::shared_ptr<HandlerState> state,
                                                std::vector<WorkspaceCriterion> criteria) {
  WorkspaceProfiles out;
  std::optional<core::NodeId> own_id;
  if (auto ep = state->endpoint.lock()) own_id = ep->node_id();
  if (state->sources.own_workspaces) {
    auto asking = state->sources.own_workspaces();
    auto own = co_await std::move(asking);
    for (auto& profile : own.value_or(WorkspaceProfiles{})) {
      profile.source = protocol::AddrSource::Local;
      auto checking = own_workspace_matches(*state, criteria, profile, own_id);
      const bool matches = co_await std::move(checking);
      if (matches) out.push_back(std::move(profile));
    }
  }
  if (state->sources.catalog_query) {
    auto asking = state->sources.catalog_query(criteria);
    auto listed = co_await std::move(asking);
    for (auto& profile : listed.value_or(WorkspaceProfiles{})) {
      auto same = std::find_if(out.begin(), out.end(), [&profile](const WorkspaceProfile& p) {
        return p.workspace_id == profile.workspace_id;
      });
      if (same != out.end()) {
        protocol::merge_workspace_profile(*same, profile);
      } else {
        out.push_back(std::move(profile));
      }
    }
  }
  co_return out;
}

asio::awaitable<bool> write_item(endpoint::SendStream& send, const RequestId& id,
                                 const WorkspaceProfile& profile) {
  const WorkspaceQueryStreamItem item{id, profile};
  auto writing = endpoint::write_frame(send, MessageType::WorkspaceQueryStreamItem, item);
  auto written = co_await std::move(writing);
  co_return written.has_value();
}

asio::awaitable<void> write_end(endpoint::SendStream& send, const RequestId& id,
                                std::uint32_t count) {
  const WorkspaceQueryStreamEnd end{id, count};
  auto writing = endpoint::write_frame(send, MessageType::WorkspaceQueryStreamEnd, end);
  (void)co_await std::move(writing);
  auto finishing = send.finish();
  (void)co_await std::move(finishing);
}

asio::awaitable<void> raise_after(WindowSleep sleep, std::chrono::steady_clock::duration window,
                                  runtime::Notify expired) {
  auto sleeping = sleep(window);
  co_await std::move(sleeping);
  expired.notify_one();
}

// The peers' answers on their way to the caller. Each probe writes what it reads to the
// caller's stream itself, under the lock, so that an answer costs no hand-off to another task
// on another thread; the lock keeps the frames whole and in one order. The request's parts the
// probes read are the relay's own: only `send` is borrowed, and no probe writes to it once
// forward left (see ProbesStop).
struct Relay {
  Relay(endpoint::SendStream& send, const WorkspaceQueryStreamRequest& request,
        std::uint32_t count, std::size_t probes)
      : send(send),
        criteria(request.criteria),
        request_id(request.request_id),
        max_results(request.max_results),
        count(count),
        probes_left(probes) {}

  endpoint::SendStream& send;
  const std::vector<WorkspaceCriterion> criteria;
  const RequestId request_id;
  const std::uint32_t max_results;
  runtime::AsyncRwLock lock;
  std::set<core::WorkspaceId> taken;  // guarded by lock
  std::uint32_t count;                // guarded by lock
  bool closed = false;                // guarded by lock: nothing more is written
  // Set by forward before it waits for the lock to close the relay: the probes queued on the
  // lock ahead of it write nothing once they hold it.
  std::atomic<bool> closing = false;
  std::atomic<std::size_t> probes_left;
  // The forwarding is over: `max_results` reached, a write failed, the last probe ended or
  // the window closed.
  runtime::Notify over;
};

// Profiles of the same workspace from several peers are sent once; the peers checked
// membership against their own records, so `HasMember` is theirs to answer.
asio::awaitable<bool> relay_profile(std::shared_ptr<Relay> relay, WorkspaceProfile profile) {
  static const protocol::CriterionFacts peer_facts{
      [](const WorkspaceProfile&, std::string_view) { return true; }};
  if (!protocol::matches_all_criteria(relay->criteria, profile, &peer_facts)) {
    co_return true;
  }
  if (relay->closing.load()) co_return false;
  auto locking = runtime::write_now(relay->lock);
  auto held = co_await std::move(locking);
  if (relay->closed || relay->closing.load()) co_return false;
  if (!relay->taken.insert(profile.workspace_id).second) co_return true;
  auto writing = write_item(relay->send, relay->request_id, profile);
  const bool written = co_await std::move(writing);
  if (written) ++relay->count;
  if (written && relay->count < relay->max_results) co_return true;
  relay->closed = true;
  relay->over.notify_one();
  co_return false;
}

// Counts a probe out however it ends, aborted included; the last one ends the forwarding.
struct ProbeLeft {
  std::shared_ptr<Relay> relay;
  ~ProbeLeft() {
    if (relay->probes_left.fetch_sub(1) == 1) relay->over.notify_one();
  }
};

asio::awaitable<void> relayed_probe(endpoint::Endpoint endpoint, protocol::PeerAddress peer,
                                    WorkspaceQueryStreamRequest request,
                                    std::shared_ptr<Relay> relay, RestartNotifier restart,
                                    EndpointCorruptionTest endpoint_corrupted,
                                    std::shared_ptr<ProbeConnections> connections) {
  const ProbeLeft left{relay};
  ProfileSink sink = sink_into(&relay_profile, relay);
  auto probing = probe_into(std::move(endpoint), std::move(peer), std::move(request),
                            std::move(sink), std::move(restart), std::move(endpoint_corrupted),
                            std::move(connections));
  co_await std::move(probing);
}

// However forward leaves, cancelled included, its probes are told to stop: none writes to the
// caller's stream once it holds the lock, and each ends at its next wait. Forward's own end
// joins them too; one that unwinds cannot wait, and the relay they share keeps the rest alive.
struct ProbesStop {
  std::shared_ptr<Relay> relay;
  std::vector<runtime::JoinHandle<void>>& probes;
  runtime::JoinHandle<void>& window;
  ~ProbesStop() {
    relay->closing.store(true);
    window.abort();
    for (auto& probe : probes) probe.abort();
  }
};

// Forwards the request to the peers, whose probes send on what they return, until
// `max_results`, the window's end or the last probe's end.
asio::awaitable<void> forward(std::shared_ptr<HandlerState> state, endpoint::SendStream& send,
                              const WorkspaceQueryStreamRequest& request, std::uint8_t hops,
                              std::uint32_t& count) {
  auto ep = state->endpoint.lock();
  if (!ep || !state->sources.peer_addrs) co_return;
  auto asking = state->sources.peer_addrs();
  auto peers = co_await std::move(asking);
  if (!peers || peers->empty()) co_return;

  // Peers answer the forwarded request as an anonymous caller's: the caller's credentials stay
  // with this node.
  WorkspaceQueryStreamRequest forwarded{.version = 1,
                                        .request_id = request.request_id,
                                        .criteria = request.criteria,
                                        .ttl = static_cast<std::uint8_t>(hops - 1),
                                        .max_results = request.max_results,
                                        .session_token = std::nullopt,
                                        .forwarded_api_key = std::nullopt};
  // The probes run beside each other on the runtime's threads, not queued one after another
  // on this stream's strand.
  auto here = co_await asio::this_coro::executor;
  const auto executor = detail::shared_executor(here);
  auto relay = std::make_shared<Relay>(send, request, count, peers->size());
  std::vector<runtime::JoinHandle<void>> probes;
  runtime::JoinHandle<void> window;
  const ProbesStop stop{relay, probes, window};
  probes.reserve(peers->size());
  for (auto& peer : *peers) {
    probes.push_back(runtime::spawn(
        executor, relayed_probe(*ep, std::move(peer), forwarded, relay, state->settings.restart,
                                state->settings.endpoint_corrupted, state->connections)));
  }
  ep.reset();
  const WindowSleep sleep = state->settings.sleep ? state->settings.sleep : runtime_sleep();
  window = runtime::spawn(executor, raise_after(sleep, WORKSPACE_QUERY_WINDOW, relay->over));

  auto waiting = relay->over.notified();
  co_await std::move(waiting);
  relay->closing.store(true);
  {
    // No probe writes past this point: one that is writing finishes its frame first.
    auto locking = relay->lock.write();
    auto held = co_await std::move(locking);
    if (!relay->closed && relay->probes_left.load() > 0 && relay->count < relay->max_results) {
      ZINQ_DEBUG(WORKSPACE_QUERY_TARGET, "workspace-query peer probes wall-clock timeout");
    }
    relay->closed = true;
    count = relay->count;
  }
  window.abort();
  for (auto& probe : probes) probe.abort();
  // No probe outlives the request.
  for (auto& probe : probes) {
    auto joining = probe.join();
    (void)co_await std::move(joining);
  }
  auto joining = window.join();
  (void)co_await std::move(joining);
}

asio::awaitable<Outcome> handle(std::shared_ptr<HandlerState> state, endpoint::SendStream send,
                                endpoint::RecvStream recv) {
  auto reading = endpoint::read_frame(recv);
  auto frame = co_await std::move(reading);
  if (!frame) co_return std::unexpected(protocol_failure(frame.error().message));
  if (frame->type != MessageType::WorkspaceQueryStreamRequest) {
    RequestId fresh;
    const auto uuid = core::uuid_v4();
    std::copy(uuid.bytes.begin(), uuid.bytes.end(), fresh.begin());
    auto ending = write_end(send, fresh, 0);
    co_await std::move(ending);
    co_return Outcome();
  }
  auto decoded = protocol::decode_workspace_query_stream_request(frame->payload);
  if (!decoded) {
    co_return std::unexpected(protocol_failure("failed to decode WorkspaceQueryStreamRequest: " +
                                               decoded.error().to_string()));
  }
  const WorkspaceQueryStreamRequest request = std::move(*decoded);

  auto entering = state->seen->enter(request.request_id);
  auto guard = co_await std::move(entering);
  if (!guard) {
    ZINQ_DEBUG(WORKSPACE_QUERY_TARGET,
               "duplicate request_id \xE2\x80\x94 cycle detected, sending empty end",
               field("request_id", request_id_text(request.request_id)));
    auto ending = write_end(send, request.request_id, 0);
    co_await std::move(ending);
    co_return Outcome();
  }

  std::optional<std::string> caller;
  if (request.session_token && state->sessions) {
    auto validating = session_validate(*state->sessions, *request.session_token);
    auto session = co_await std::move(validating);
    if (session) caller = session->did;
  }
  const std::uint8_t hops = std::min(request.ttl, WORKSPACE_QUERY_HOP_LIMIT);
  std::uint32_t count = 0;

  auto answering = local_answer(state, request.criteria);
  const auto local = co_await std::move(answering);
  for (const auto& profile : local) {
    if (count >= request.max_results) break;
    auto checking = visible_to(*state, profile, caller);
    const bool visible = co_await std::move(checking);
    if (!visible) continue;
    auto writing = write_item(send, request.request_id, profile);
    const bool written = co_await std::move(writing);
    if (!written) co_return Outcome();
    ++count;
  }

  if (hops > 0 && count < request.max_results) {
    auto forwarding = forward(state, send, request, hops, count);
    co_await std::move(forwarding);
  }
  auto ending = write_end(send, request.request_id, count);
  co_await std::move(ending);
  co_return Outcome();
}

}  // namespace workspace_query_detail

WorkspaceQueryHandler::WorkspaceQueryHandler(std::weak_ptr<endpoint::Endpoint> endpoint,
                                             WorkspaceQuerySources sources,
                                             std::optional<SessionStore> sessions,
                                             WorkspaceQuerySettings settings)
    : state_(std::make_shared<State>(State{std::move(endpoint), std::move(sources),
                                           std::move(sessions), std::move(settings)})) {}

WorkspaceQueryHandler::~WorkspaceQueryHandler() = default;

const std::shared_ptr<SeenRequestIds>& WorkspaceQueryHandler::seen_request_ids() const {
  return state_->seen;
}

const std::shared_ptr<ProbeConnections>& WorkspaceQueryHandler::probe_connections() const {
  return state_->connections;
}

asio::awaitable<std::expected<void, core::SystemError>> WorkspaceQueryHandler::handle_stream(
    endpoint::SendStream send, endpoint::RecvStream recv) {
  auto handling = workspace_query_detail::handle(state_, std::move(send), std::move(recv));
  co_return co_await std::move(handling);
}

asio::awaitable<void> WorkspaceQueryHandler::accept(endpoint::Connection connection) {
  auto state = state_;
  ZINQ_INFO(WORKSPACE_QUERY_TARGET, "accepted connection",
            field("remote", connection.remote_node_id().did()),
            field("protocol", std::string(WORKSPACE_QUERY_ALPN)));
  for (;;) {
    auto accepting = connection.accept_bi();
    auto stream = co_await std::move(accepting);
    if (!stream) co_return;
    auto handling = workspace_query_detail::handle(state, std::move(stream->send), std::move(stream->recv));
    auto outcome = co_await std::move(handling);
    if (!outcome) {
      ZINQ_ERROR(WORKSPACE_QUERY_TARGET, "workspace-query stream error",
                 field("error", outcome.error().to_string()));
    }
  }
}

}  // namespace zinq::network
