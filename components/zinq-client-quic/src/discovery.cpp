/*
 * Finds a node and hands back a client aimed at it, either from local discovery sockets, whose
 * entries already carry a profile, or from mDNS events awaited on a freshly built endpoint. The
 * socket functions pick a matching entry and share one step that builds an endpoint for it. The
 * mDNS functions build first, subscribe, wait under a time limit and give that same endpoint to
 * the client they return. Returned clients are marked as owning their endpoint. The state shared
 * between calls is the mutex-guarded observer, which is told of a lookup once the subscription to
 * it exists.
 */
#include "zinq/client_quic/discovery.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>

#include "zinq/client_quic/endpoints.hpp"
#include "zinq/endpoint/profile_addr.hpp"
#include "zinq/runtime/time.hpp"
#include "zinq/telemetry/log.hpp"

namespace zinq::client_quic {

namespace {

constexpr std::string_view kTarget = "zinq_client_quic";
using telemetry::field;

std::mutex g_observer_mutex;
MdnsEndpointObserver g_observer;

// Copies the observer under the lock and calls it after the lock is released, so an observer that
// itself calls set_mdns_endpoint_observer does not deadlock on the non-recursive mutex.
void observe(const std::shared_ptr<mdns::MdnsLookup>& lookup) {
  MdnsEndpointObserver observer;
  {
    std::lock_guard lock(g_observer_mutex);
    observer = g_observer;
  }
  if (observer) observer(lookup);
}

// Waits for a discovered event that `wanted` accepts. Gives the scheduler a turn now and then
// so that a burst of events does not hold the thread.
template <class Wanted>
asio::awaitable<std::optional<endpoint::EndpointInfo>> first_discovered(mdns::MdnsEventStream& events,
                                                                        Wanted wanted) {
  unsigned taken = 0;
  for (;;) {
    auto event = co_await events.next();
    if (!event) co_return std::nullopt;
    // The event is held by value, so it survives this suspension and is still tested afterwards.
    // Unwanted events count too: the 64th, the 128th and so on give up the turn.
    if (++taken % 64 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (const auto* found = std::get_if<mdns::MdnsDiscovered>(&*event); found && wanted(found->info)) {
      co_return found->info;
    }
  }
}

bool has_port(const endpoint::EndpointAddr& addr, std::uint16_t port) {
  auto direct = addr.direct_addresses();
  return std::any_of(direct.begin(), direct.end(),
                     [&](const endpoint::SocketAddr& a) { return a.port() == port; });
}

// `found` is used by reference after a suspension, so the caller must keep the entry alive until
// the await ends. Both callers await inside the loop over their own list.
asio::awaitable<std::expected<QuicClient, QuicClientError>> client_of_profile(
    const discovery_socket::DiscoveredSocket& found) {
  auto target = endpoint::localize_unspecified_addrs(
      endpoint::endpoint_addr_from_peer_address(found.profile.addr));
  auto endpoint = co_await build_client_endpoint();
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  ZINQ_INFO(kTarget, "connected to local node via discovery socket", field("key_id", found.key_id),
            field("node_id", found.profile.node_id.did()));
  QuicClient client = quic_client_new(std::move(*endpoint), std::move(target));
  client.owns_endpoint = true;
  co_return std::move(client);
}

}  // namespace

void set_mdns_endpoint_observer(MdnsEndpointObserver observer) {
  std::lock_guard lock(g_observer_mutex);
  g_observer = std::move(observer);
}

std::string duration_text(std::chrono::milliseconds d) {
  // Whole seconds are shortened: 3000 gives "3s" and 0 gives "0s", while 1500 stays "1500ms".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

asio::awaitable<std::expected<endpoint::EndpointInfo, QuicClientError>> await_mdns_discovery(
    mdns::MdnsEventStream& events) {
  // There is no time limit here: the wait ends with a discovery or with the stream, so callers
  // wrap it in runtime::timeout.
  auto found = co_await first_discovered(events, [](const endpoint::EndpointInfo&) { return true; });
  if (!found) co_return std::unexpected(QuicClientError::discovery("mDNS stream ended without finding a server"));
  co_return std::move(*found);
}

asio::awaitable<std::expected<endpoint::EndpointInfo, QuicClientError>> await_mdns_target(
    mdns::MdnsEventStream& events, const core::NodeId& id) {
  auto found = co_await first_discovered(
      events, [&](const endpoint::EndpointInfo& info) { return info.addr.id.bytes() == id.bytes(); });
  if (!found) {
    co_return std::unexpected(QuicClientError::discovery("mDNS stream ended without finding the target node"));
  }
  co_return std::move(*found);
}

asio::awaitable<std::expected<QuicClient, QuicClientError>> connect_via_discovery_socket(
    std::string_view alpn, const discovery_socket::DiscoveryOptions& options,
    std::optional<std::uint16_t> port) {
  auto found = co_await discovery_socket::discover_local_nodes(options);
  for (const auto& entry : found) {
    if (entry.kind != discovery_socket::DiscoverySocketKind::Node) continue;
    const auto& alpns = entry.profile.supported_alpns;
    if (std::find(alpns.begin(), alpns.end(), alpn) == alpns.end()) continue;
    // The addresses are localized just as client_of_profile does it, so the port is compared with
    // the addresses the client will be given. Without a port this test is skipped.
    if (port && !has_port(endpoint::localize_unspecified_addrs(
                              endpoint::endpoint_addr_from_peer_address(entry.profile.addr)),
                          *port)) {
      continue;
    }
    // The first match decides. If its client cannot be built, that error is the answer and later
    // entries are not tried.
    co_return co_await client_of_profile(entry);
  }
  co_return std::unexpected(QuicClientError::discovery("no node found via discovery socket"));
}

asio::awaitable<std::optional<QuicClient>> connect_via_node_socket(
    const core::NodeId& id, const discovery_socket::DiscoveryOptions& options) {
  const std::string key_id = discovery_socket::key_id_of(id);
  auto found = co_await discovery_socket::discover_local_nodes(options);
  for (const auto& entry : found) {
    if (entry.kind != discovery_socket::DiscoverySocketKind::Node || entry.key_id != key_id) continue;
    auto client = co_await client_of_profile(entry);
    if (client) co_return std::move(*client);
    // A match whose client cannot be built looks the same to the caller as no match; the error
    // itself is dropped.
    co_return std::nullopt;
  }
  co_return std::nullopt;
}

asio::awaitable<std::expected<QuicClient, QuicClientError>> discover_node_mdns(
    std::string alpn, MdnsDiscoveryOptions options) {
  auto building = build_client_endpoint_mdns(false, options.secret_key);
  auto built = co_await std::move(building);
  if (!built) co_return std::unexpected(std::move(built.error()));
  endpoint::Endpoint endpoint = std::move(built->endpoint);
  auto subscription = built->mdns->subscribe();
  observe(built->mdns);
  // The result has two layers: an empty outer one means options.wait ran out, an inner error means
  // the event stream ended. The limit covers this wait alone, not the node query after it.
  auto peer = co_await runtime::timeout(options.wait, await_mdns_discovery(*subscription));
  if (!peer || !*peer) {
    co_await endpoint.shutdown();
    if (!peer) {
      co_return std::unexpected(QuicClientError::discovery("no ZINQ server found on local network (timed out)"));
    }
    co_return std::unexpected(std::move(peer->error()));
  }
  std::vector<protocol::NodeProfile> profiles;
  {
    // This client works on the same endpoint but is not marked here as its owner, because the
    // endpoint is needed again for the final client. The block ends its life before the endpoint
    // is moved away.
    QuicClient through = quic_client_new(endpoint, (*peer)->addr);
    std::expected<std::vector<protocol::NodeProfile>, QuicClientError> answer =
        std::unexpected(QuicClientError::discovery("node-query client not available"));
    if (options.node_query) answer = co_await options.node_query(through, alpn);
    if (answer) {
      ZINQ_INFO(kTarget, "node-query discover returned results", field("count", answer->size()));
      profiles = std::move(*answer);
    } else {
      // A failed query is not returned as such: it leaves `profiles` empty, so the caller gets the
      // "no node serving" error and the cause is found in the log alone.
      ZINQ_WARN(kTarget, "node-query discover failed", field("error", answer.error().to_string()));
    }
  }
  subscription.reset();
  if (profiles.empty()) {
    co_await endpoint.shutdown();
    co_return std::unexpected(QuicClientError::discovery("no node serving " + alpn + " found via node-query"));
  }
  // The target is the first profile's node, which need not be the peer that answered the query. It
  // is given by id with an empty address list.
  QuicClient client = quic_client_new(std::move(endpoint), endpoint::EndpointAddr{profiles.front().node_id, {}});
  client.owns_endpoint = true;
  co_return std::move(client);
}

asio::awaitable<std::expected<QuicClient, QuicClientError>> discover_node_by_id(
    core::NodeId id, std::chrono::milliseconds wait) {
  auto built = co_await build_client_endpoint_mdns(true);
  if (!built) co_return std::unexpected(std::move(built.error()));
  endpoint::Endpoint endpoint = std::move(built->endpoint);
  auto subscription = built->mdns->subscribe();
  observe(built->mdns);
  // `id` is a parameter held in this coroutine's frame, so the reference passed on stays valid for
  // the whole wait.
  auto found = co_await runtime::timeout(wait, await_mdns_target(*subscription, id));
  subscription.reset();
  if (!found || !*found) {
    endpoint.close();
    if (!found) {
      co_return std::unexpected(QuicClientError::discovery(
          "node " + core::node_id_to_hex(id) + " not found via mDNS (timed out after " +
          duration_text(wait) + ")"));
    }
    co_return std::unexpected(std::move(found->error()));
  }
  QuicClient client = quic_client_new(std::move(endpoint), std::move((*found)->addr));
  client.owns_endpoint = true;
  co_return std::move(client);
}

}  // namespace zinq::client_quic
