// CustodyHandler: the custody service's answer on "zinq/custody/1". Each accepted connection
// is served in its own task; each bidirectional stream carries one CustodyRequest frame and gets
// at most one CustodyResponse frame back. The handler checks what belongs to the protocol (who
// calls, the acceptance rule, the block size) and hands the operation to the actor.
//
// Who is served: a peer the NodeGate allows; any other peer gets Error "NODE_NOT_ALLOWED" for
// every request. Wallets: the acceptance rule judges the connection's verified did:key, and a
// put, pin or usage whose `wallet_did` names another identity is refused with
// "WALLET_NOT_ACCEPTED" (an empty `wallet_did` stands for the caller). Blocks are recorded
// under the caller's did:key.
//
// Bounds: up to `max_concurrent_streams` streams of one connection are served at once (the
// actor still orders all store work, and queued puts share one disk sync); a request must
// arrive within `request_timeout` or its stream is reset. After answering, the handler drains
// the stream's receive half so that the stream closes on both sides.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

#include "zinq/core/node_id.hpp"
#include "zinq/endpoint/endpoint.hpp"
#include "zinq/protocol/records/custody.hpp"
#include "zinq/zivurerav/custody_policy.hpp"
#include "zinq/zivurerav_service/actor.hpp"
#include "zinq/zivurerav_service/node_gate.hpp"

namespace zinq::zivurerav_service {

inline constexpr std::string_view kNodeNotAllowed = "NODE_NOT_ALLOWED";
inline constexpr std::string_view kWalletNotAccepted = "WALLET_NOT_ACCEPTED";

struct HandlerOptions {
  std::size_t max_concurrent_streams = 64;
  std::chrono::milliseconds request_timeout{30'000};
};

class CustodyHandler final : public endpoint::ProtocolHandler {
 public:
  CustodyHandler(zivurerav::CustodyPolicy policy, ZivureravHandle actor,
                 std::shared_ptr<NodeGate> gate, HandlerOptions options = {});

  [[nodiscard]] asio::awaitable<void> accept(endpoint::Connection connection) override;

  // One decoded request from `caller` (already let through the gate) to its response; never
  // fails.
  [[nodiscard]] asio::awaitable<protocol::CustodyResponse> handle_request(
      protocol::CustodyRequest request, const core::NodeId& caller) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zinq::zivurerav_service
