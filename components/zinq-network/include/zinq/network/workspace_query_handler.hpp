#pragma once
// WorkspaceQueryHandler: workspace discovery on "zinq/workspace-query/1". A stream carries one
// WorkspaceQueryStreamRequest (type 192); the node answers with one WorkspaceQueryStreamItem
// (type 193) per workspace profile and one WorkspaceQueryStreamEnd (type 194) carrying the
// number of items sent, then finishes its side. The streams of one connection are served one
// after another.
//
// One request, in order:
//  - a first frame of another type gets an end frame under a fresh random id, count 0;
//  - a payload that is no request gets no answer ("failed to decode
//    WorkspaceQueryStreamRequest: {}"); the accept loop logs "workspace-query stream error";
//  - a request id this node is working on already (a forwarding cycle) gets an empty end;
//  - the caller is the user of the live session its token names, else anonymous;
//  - the local answer: the node's own workspaces, then the workspace catalog's (a workspace
//    in both is sent once, the two descriptions merged), at most `max_results`. A public
//    workspace goes to everyone; a private one only to its owners and members, wherever the
//    node learnt of it;
//  - while the hop limit (min(ttl, 5)) allows and `max_results` is not reached, the request
//    goes on to every peer the node catalog lists, all asked at once, with ttl one lower and
//    without the caller's credentials (peers answer it as an anonymous one: a bearer token
//    never leaves the node that issued it). The peers' profiles are checked against the
//    criteria, sent once per workspace and counted against `max_results`; one window of 5
//    seconds covers all peers. The connections to the peers are kept for the next request
//    (`ProbeConnections`): a fan-out costs no handshakes once the peers were asked before;
//  - the end frame.
//
// Where the answers come from is injected (`WorkspaceQuerySources`): the node's own
// workspaces, the workspace catalog, the membership check and the node catalog's peers. A
// source that is missing or does not answer counts as an empty list; a missing membership
// check answers no.
//
// `seen_request_ids` holds the ids of the requests in progress; the guard of a request removes
// its id when the handling ends, in a task of its own when the lock is busy at that instant,
// so no id outlives its request. Target: "zinq_network::handler::workspace_query".

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zinq/core/node_id.hpp"
#include "zinq/core/system_error.hpp"
#include "zinq/core/workspace_id.hpp"
#include "zinq/endpoint/connection_error.hpp"
#include "zinq/endpoint/endpoint.hpp"
#include "zinq/network/session_store.hpp"
#include "zinq/protocol/records/query_stream.hpp"
#include "zinq/protocol/records/peer_address.hpp"
#include "zinq/runtime/channel.hpp"

namespace zinq::network {

inline constexpr std::string_view WORKSPACE_QUERY_ALPN = "zinq/workspace-query/1";
inline constexpr std::string_view WORKSPACE_QUERY_TARGET = "zinq_network::handler::workspace_query";
// The most hops a request may still travel, whatever its ttl says.
inline constexpr std::uint8_t WORKSPACE_QUERY_HOP_LIMIT = 5;
// One window for all peers together, from the moment the last probe started.
inline constexpr std::chrono::seconds WORKSPACE_QUERY_WINDOW{5};
inline constexpr std::size_t WORKSPACE_QUERY_CHANNEL_CAPACITY = 32;
// The idle connections to peers that a node keeps for forwarding, over all peers together.
inline constexpr std::size_t WORKSPACE_QUERY_IDLE_CONNECTIONS = 64;
// How long a connection may lie idle and still be used again. A peer that crashed or
// restarted leaves no mark on it (no close comes, and the endpoint drops it only at its 30 s
// idle timeout), so only a connection the peer answered on moments ago is trusted; the rest,
// those to peers no longer in the catalog included, are closed.
inline constexpr std::chrono::seconds WORKSPACE_QUERY_IDLE_AGE{3};

// Wakes the node's main loop to restart the process.
using RestartNotifier = std::function<void()>;
// Whether a connection failure is the endpoint's report that its own state is corrupted.
using EndpointCorruptionTest = std::function<bool(const endpoint::ConnectionError&)>;

// The network error `Protocol` with the failure's text. When the failure is the endpoint's own
// corruption (its kind `EndpointCorrupted`, or what `is_corrupted` says when given), it first logs at ERROR "QUIC endpoint is corrupted; a
// process restart is requested" (`error`) and wakes `restart` when given.
[[nodiscard]] core::SystemError map_peer_connection_error(
    const endpoint::ConnectionError& error, const RestartNotifier& restart,
    const EndpointCorruptionTest& is_corrupted = {});

using WorkspaceProfiles = std::vector<protocol::WorkspaceProfile>;

// What the service answers from and forwards to. Each may be empty.
struct WorkspaceQuerySources {
  // The workspaces this node hosts itself, every one of them (the service applies the
  // criteria; `HostedOn` holds for this node's id).
  std::function<asio::awaitable<std::optional<WorkspaceProfiles>>()> own_workspaces;
  // The workspace catalog's answer to the criteria (none: the catalog did not answer).
  std::function<asio::awaitable<std::optional<WorkspaceProfiles>>(
      std::vector<protocol::WorkspaceCriterion>)>
      catalog_query;
  // Whether the identity (did:key text) is a member of the workspace.
  std::function<asio::awaitable<bool>(core::WorkspaceId, std::string)> is_member;
  // The peers to forward to, with their addresses (none: the node catalog did not answer).
  std::function<asio::awaitable<std::optional<std::vector<protocol::PeerAddress>>>()> peer_addrs;
};

// Waits for a span of time; tests step it instead of waiting.
using WindowSleep = std::function<asio::awaitable<void>(std::chrono::steady_clock::duration)>;

// The service's slot in the network layer's configuration: registered when the workspace
// catalog's query is given. Empty `peer_addrs` and `endpoint` are filled by the start-up
// from the node catalog and the node's endpoint.
struct WorkspaceQueryService {
  WorkspaceQuerySources sources;
  std::weak_ptr<endpoint::Endpoint> endpoint;
};

struct WorkspaceQuerySettings {
  WindowSleep sleep;  // empty: the runtime's timer
  RestartNotifier restart;
  EndpointCorruptionTest endpoint_corrupted;  // empty: the endpoint's own failure kind
};

// The ids of the requests in progress, behind an asynchronous read-write lock.
class SeenRequestIds {
 public:
  struct State;

  // Removes its id when dropped: at once when the write lock is free, else in a task of its
  // own on the executor it was made on, which waits for the lock.
  class Guard {
   public:
    Guard(std::shared_ptr<State> owner, protocol::RequestId id, asio::any_io_executor executor);
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard();

   private:
    std::shared_ptr<State> owner_;
    protocol::RequestId id_;
    asio::any_io_executor executor_;
  };

  SeenRequestIds();
  ~SeenRequestIds();

  // Check-and-insert under the write lock: a guard when the id was new, none when a request
  // with it is in progress.
  [[nodiscard]] asio::awaitable<std::optional<Guard>> enter(protocol::RequestId id);
  // The ids held now (takes the read lock).
  [[nodiscard]] asio::awaitable<std::size_t> size() const;
  // Takes the read lock and holds it until the returned release runs: tests contend with it.
  [[nodiscard]] asio::awaitable<std::function<void()>> hold_read_lock() const;

 private:
  std::shared_ptr<State> state_;
};

// Connections to peers that forwarded requests left idle, kept for the next request to the
// same peer. A probe takes one for itself, so that each carries one request at a time (a
// peer serves the streams of one connection one after another, and a slow answer must not
// hold up another request's); it gives the connection back once the peer answered in full,
// and closes it instead on any failure or when the probe stops before the end. Beyond
// `capacity` idle connections the oldest is closed; connections that ended are dropped, and
// those idle longer than `max_age` are closed (on every take and give back).
class ProbeConnections {
 public:
  explicit ProbeConnections(std::size_t capacity = WORKSPACE_QUERY_IDLE_CONNECTIONS,
                            std::chrono::steady_clock::duration max_age = WORKSPACE_QUERY_IDLE_AGE);
  ProbeConnections(const ProbeConnections&) = delete;
  ProbeConnections& operator=(const ProbeConnections&) = delete;
  // Closes the idle connections.
  ~ProbeConnections();

  // An idle connection to `peer` that has not ended, taken out of the pool; the most
  // recently given back first.
  [[nodiscard]] std::optional<endpoint::Connection> take(const core::NodeId& peer);
  void give_back(endpoint::Connection connection);
  [[nodiscard]] std::size_t idle() const;

 private:
  struct Idle {
    endpoint::Connection connection;
    std::chrono::steady_clock::time_point since;
  };
  // Takes out the entries that ended or are too old; the caller closes them unlocked.
  std::vector<endpoint::Connection> prune_locked(std::chrono::steady_clock::time_point now);

  std::size_t capacity_;
  std::chrono::steady_clock::duration max_age_;
  mutable std::mutex mutex_;
  std::deque<Idle> idle_;  // oldest first; guarded by mutex_
};

// The client side of one forwarded request: connects to `peer`, sends `request` and hands
// every profile the peer streams back into `profiles`, until the peer sends anything but an
// item, `request.max_results` items have come (a peer cannot flood the service), or the
// channel closes. With `connections`, an idle connection to the peer is used when there is
// one, and the request is sent once more on a new connection when the idle one could not
// carry it (no stream, the request not written, the connection ended, or the peer reset the
// stream); a request that may have reached a peer still at work on it is never sent again,
// since the peer would take it for a cycle and answer nothing. The connection is given back after the peer's end frame (read also after the
// `max_results`th item); without, the connection is closed when the probe ends. A failure is
// logged at DEBUG "workspace-query peer probe failed" (`peer`, `error`) and never reaches the
// caller.
[[nodiscard]] asio::awaitable<void> probe_peer(endpoint::Endpoint endpoint,
                                               protocol::PeerAddress peer,
                                               protocol::WorkspaceQueryStreamRequest request,
                                               runtime::Sender<protocol::WorkspaceProfile> profiles,
                                               RestartNotifier restart,
                                               EndpointCorruptionTest endpoint_corrupted = {},
                                               std::shared_ptr<ProbeConnections> connections = {});

class WorkspaceQueryHandler final : public endpoint::ProtocolHandler {
 public:
  // The endpoint dials the peers; it is held weakly, since the endpoint keeps its handlers
  // (without it the request is answered locally only).
  WorkspaceQueryHandler(std::weak_ptr<endpoint::Endpoint> endpoint, WorkspaceQuerySources sources,
                        std::optional<SessionStore> sessions, WorkspaceQuerySettings settings = {});
  ~WorkspaceQueryHandler() override;

  asio::awaitable<void> accept(endpoint::Connection connection) override;
  [[nodiscard]] asio::awaitable<std::expected<void, core::SystemError>> handle_stream(
      endpoint::SendStream send, endpoint::RecvStream recv);

  [[nodiscard]] const std::shared_ptr<SeenRequestIds>& seen_request_ids() const;
  // The idle connections that forwarding keeps.
  [[nodiscard]] const std::shared_ptr<ProbeConnections>& probe_connections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zinq::network
