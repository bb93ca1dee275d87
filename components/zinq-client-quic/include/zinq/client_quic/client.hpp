#pragma once
// QuicClient: everything one command needs to talk to one node over QUIC. It holds the
// client's endpoint, the target node's address, the request context that the service clients
// copy into their requests, and a cache of open connections by ALPN.
//
// A client belongs to one task at a time. Its endpoint handle may be shared with other
// clients (a second client on the same endpoint for another node); only a client that owns
// its endpoint (`owns_endpoint`, set where the endpoint was built for that client alone)
// closes it when released. The close runs in the background on the endpoint's executor; a
// program awaits `await_endpoint_closes` before it exits so that nodes see the connection
// close instead of keeping it until their idle timeout.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "zinq/client_quic/error.hpp"
#include "zinq/core/branch_id.hpp"
#include "zinq/endpoint/connection.hpp"
#include "zinq/endpoint/endpoint.hpp"
#include "zinq/endpoint/endpoint_addr.hpp"
#include "zinq/protocol/records/results.hpp"

namespace zinq::client_quic {

// The limit on making one connection.
inline constexpr std::chrono::seconds kConnectLimit{10};

class QuicClient {
 public:
  QuicClient(endpoint::Endpoint endpoint, endpoint::EndpointAddr target);
  QuicClient(QuicClient&& other) noexcept;
  QuicClient& operator=(QuicClient&& other) noexcept;
  QuicClient(const QuicClient&) = delete;
  QuicClient& operator=(const QuicClient&) = delete;
  // Release: an owned endpoint still held is closed in the background.
  ~QuicClient();

  // The request context, filled in by the command before its first request.
  std::optional<std::string> session_token;
  std::optional<std::string> forwarded_api_key;
  std::optional<std::string> workspace_id;
  std::optional<core::BranchRef> branch;
  std::set<protocol::ReasoningProfile> reasoning;
  bool include_metadata = false;
  bool owns_endpoint = false;

  [[nodiscard]] const endpoint::EndpointAddr& target() const { return target_; }
  [[nodiscard]] bool has_endpoint() const { return endpoint_.has_value(); }
  [[nodiscard]] std::size_t cached_connections() const { return connections_.size(); }

 private:
  friend const endpoint::Endpoint& expect_endpoint(const QuicClient& client);
  friend std::pair<endpoint::Endpoint, endpoint::EndpointAddr> take_client_endpoint(
      QuicClient&& client);
  friend asio::awaitable<std::expected<endpoint::Connection, QuicClientError>>
  open_alpn_connection(QuicClient& client, std::string_view alpn);
  void release();

  std::optional<endpoint::Endpoint> endpoint_;
  endpoint::EndpointAddr target_;
  std::unordered_map<std::string, endpoint::Connection> connections_;
};

// A client of `target` on `endpoint`, with an empty context and cache; connects nothing.
[[nodiscard]] QuicClient quic_client_new(endpoint::Endpoint endpoint,
                                         endpoint::EndpointAddr target);

// The client's endpoint handle; aborts with "endpoint consumed" once it was taken.
[[nodiscard]] const endpoint::Endpoint& expect_endpoint(const QuicClient& client);

// Takes the endpoint and a copy of the target out of the client, which is then released
// without touching the endpoint. Aborts with "endpoint already consumed" the second time.
[[nodiscard]] std::pair<endpoint::Endpoint, endpoint::EndpointAddr> take_client_endpoint(
    QuicClient&& client);

// Replaces the branch that statement requests address.
void set_client_branch(QuicClient& client, std::optional<core::BranchRef> branch);

// The connection to the client's target for `alpn`: the cached one while it is open, else a
// new one (cached for later calls, replacing a closed one), dialled within kConnectLimit.
// `ConnectionFailed` "connect timed out after 10s" or the endpoint's connect error text.
[[nodiscard]] asio::awaitable<std::expected<endpoint::Connection, QuicClientError>>
open_alpn_connection(QuicClient& client, std::string_view alpn);

// Background closes of released owning clients still running.
[[nodiscard]] std::size_t pending_endpoint_closes();
// Waits until every background close has finished, or `limit` has passed; true when none is
// left.
[[nodiscard]] asio::awaitable<bool> await_endpoint_closes(
    std::chrono::milliseconds limit = std::chrono::milliseconds(250));

}  // namespace zinq::client_quic
