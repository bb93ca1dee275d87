/*
 * Holds a client's endpoint, its target node and one cached connection per ALPN, and governs when
 * the endpoint is shut down. open_alpn_connection reuses a live connection or dials a new one
 * under a time limit. Destruction and move assignment go through release, which starts a
 * background shutdown if the client owns an endpoint that is still open. A process-wide counter
 * tracks these shutdowns, so a program can wait in await_endpoint_closes before it stops the
 * executor they run on.
 */
#include "zinq/client_quic/client.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "zinq/runtime/time.hpp"

namespace zinq::client_quic {

namespace {

std::atomic<std::size_t> g_pending_closes{0};

[[noreturn]] void invariant_broken(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Counts one background close from its start until its coroutine is gone: finished, or
// destroyed unrun because its executor went away first.
struct PendingClose {
  PendingClose() { ++g_pending_closes; }
  // Moving hands over the single count: one close raises the counter to 1, the moved-from
  // temporary dies with live false, and the object in the coroutine frame brings the counter back
  // to 0.
  PendingClose(PendingClose&& other) noexcept : live(std::exchange(other.live, false)) {}
  PendingClose(const PendingClose&) = delete;
  PendingClose& operator=(const PendingClose&) = delete;
  PendingClose& operator=(PendingClose&&) = delete;
  ~PendingClose() {
    if (live) --g_pending_closes;
  }
  bool live = true;
};

// The body never touches pending. As a parameter it lives in the coroutine frame, so its
// destructor runs when the frame goes, even if the body never started.
asio::awaitable<void> close_in_background(endpoint::Endpoint endpoint, PendingClose pending) {
  co_await endpoint.shutdown();
}

}  // namespace

QuicClient::QuicClient(endpoint::Endpoint endpoint, endpoint::EndpointAddr target)
    : endpoint_(std::move(endpoint)), target_(std::move(target)) {}

QuicClient::QuicClient(QuicClient&& other) noexcept
    : session_token(std::move(other.session_token)),
      forwarded_api_key(std::move(other.forwarded_api_key)),
      workspace_id(std::move(other.workspace_id)),
      branch(std::move(other.branch)),
      reasoning(std::move(other.reasoning)),
      include_metadata(other.include_metadata),
      owns_endpoint(other.owns_endpoint),
      endpoint_(std::move(other.endpoint_)),
      target_(std::move(other.target_)),
      connections_(std::move(other.connections_)) {
  // A moved-from optional still counts as holding a value, so without this reset the source's
  // destructor would act on an endpoint it gave away.
  other.endpoint_.reset();
  other.owns_endpoint = false;
}

QuicClient& QuicClient::operator=(QuicClient&& other) noexcept {
  if (this == &other) return *this;
  // Has to come before the members are overwritten, because it works on this client's old
  // endpoint_ and owns_endpoint. The self-check above keeps it from closing the endpoint being
  // assigned.
  release();
  session_token = std::move(other.session_token);
  forwarded_api_key = std::move(other.forwarded_api_key);
  workspace_id = std::move(other.workspace_id);
  branch = std::move(other.branch);
  reasoning = std::move(other.reasoning);
  include_metadata = other.include_metadata;
  owns_endpoint = other.owns_endpoint;
  endpoint_ = std::move(other.endpoint_);
  target_ = std::move(other.target_);
  connections_ = std::move(other.connections_);
  other.endpoint_.reset();
  other.owns_endpoint = false;
  return *this;
}

QuicClient::~QuicClient() { release(); }

// A second call does nothing, since the first empties endpoint_. An endpoint that is not owned, or
// is already closed, is let go without a shutdown.
void QuicClient::release() {
  connections_.clear();
  if (!endpoint_) return;
  endpoint::Endpoint endpoint = std::move(*endpoint_);
  endpoint_.reset();
  if (!owns_endpoint || endpoint.is_closed()) return;
  // The close runs where the endpoint does: its connections learn of it from a
  // CONNECTION_CLOSE instead of waiting out their idle timeout.
  auto executor = endpoint.executor();
  // The executor is fetched in its own statement because argument evaluation order is unspecified
  // and this call also moves the endpoint. PendingClose is made here, so the close is counted
  // before release returns.
  asio::co_spawn(executor, close_in_background(std::move(endpoint), PendingClose{}), asio::detached);
}

QuicClient quic_client_new(endpoint::Endpoint endpoint, endpoint::EndpointAddr target) {
  return QuicClient(std::move(endpoint), std::move(target));
}

// Calling this once the endpoint was taken or moved out breaks a precondition and aborts the
// process.
const endpoint::Endpoint& expect_endpoint(const QuicClient& client) {
  if (!client.endpoint_) invariant_broken("endpoint consumed");
  return *client.endpoint_;
}

std::pair<endpoint::Endpoint, endpoint::EndpointAddr> take_client_endpoint(QuicClient&& client) {
  if (!client.endpoint_) invariant_broken("endpoint already consumed");
  endpoint::Endpoint endpoint = std::move(*client.endpoint_);
  // Emptied before the client is released, so release finds no endpoint and starts no shutdown;
  // closing it is now up to the caller.
  client.endpoint_.reset();
  endpoint::EndpointAddr target = client.target_;
  // Moving into a local ends the client's role here: its cached connections go when this function
  // returns, not when the caller's object dies.
  QuicClient released = std::move(client);
  return {std::move(endpoint), std::move(target)};
}

void set_client_branch(QuicClient& client, std::optional<core::BranchRef> branch) {
  client.branch = std::move(branch);
}

// The client must outlive the await, since the new connection is stored in it afterwards. Two
// overlapping calls for one ALPN may both miss the cache and dial; the later one to finish stays
// cached.
asio::awaitable<std::expected<endpoint::Connection, QuicClientError>> open_alpn_connection(
    QuicClient& client, std::string_view alpn) {
  const std::string key(alpn);
  if (auto it = client.connections_.find(key); it != client.connections_.end()) {
    if (!it->second.close_reason()) co_return it->second;
    client.connections_.erase(it);  // closed since: dial afresh
  }
  if (!client.endpoint_) invariant_broken("endpoint consumed");
  endpoint::Endpoint endpoint = *client.endpoint_;
  endpoint::EndpointAddr target = client.target_;
  // Without a direct address the endpoint's lookups (the address book, mDNS) find one.
  auto dial = [](endpoint::Endpoint ep, endpoint::EndpointAddr to, std::string proto)
      -> asio::awaitable<std::expected<endpoint::Connection, endpoint::ConnectionError>> {
    if (to.direct_addresses().empty()) co_return co_await ep.connect_node(to.id, std::move(proto));
    co_return co_await ep.connect(std::move(to), std::move(proto));
  };
  auto made = co_await runtime::timeout(kConnectLimit, dial(endpoint, target, key));
  // The outer failure means the time limit ran out; the inner one is the dial's own error.
  if (!made) {
    co_return std::unexpected(QuicClientError::connection_failed(
        "connect timed out after " + std::to_string(kConnectLimit.count()) + "s"));
  }
  if (!*made) co_return std::unexpected(QuicClientError::connection_failed(made->error().to_string()));
  client.connections_.insert_or_assign(key, **made);
  co_return std::move(**made);
}

std::size_t pending_endpoint_closes() { return g_pending_closes.load(); }

asio::awaitable<bool> await_endpoint_closes(std::chrono::milliseconds limit) {
  const auto deadline = runtime::Clock::now() + limit;
  // The count is tested before the deadline, so a limit of zero still gives true when nothing is
  // pending.
  while (g_pending_closes.load() != 0) {
    if (runtime::Clock::now() >= deadline) co_return false;
    co_await runtime::sleep_for(std::chrono::milliseconds(2));
  }
  co_return true;
}

}  // namespace zinq::client_quic
