// CustodyHandler: the custody service's answer on "zinq/custody/1". Each accepted connection
// is served in its own task; each bidirectional stream carries one CustodyRequest frame and gets
// at most one CustodyResponse frame back. The handler checks what belongs to the protocol (who
// calls, the acceptance rule, the block size) and hands the operation to the actor.
//
// Who is served: a peer the NodeGate allows, judged once per connection before any stream is
// read. Any other peer gets Error "NODE_NOT_ALLOWED" on each stream it opens, one stream at a
// time, at once and without a byte of its request being read: its stream's receive half is
// stopped, so what it sends is dropped as it arrives. Wallets: the acceptance rule judges the connection's verified did:key, and a
// put, pin or usage whose `wallet_did` names another identity is refused with
// "WALLET_NOT_ACCEPTED" (an empty `wallet_did` stands for the caller). Blocks are recorded
// under the caller's did:key.
//
// Bounds: up to `max_concurrent_streams` streams of one connection are served at once (the
// actor still orders all store work, and queued puts share one disk sync). Before a request's
// body is read, its announced length is judged: beyond what a put of the policy's largest block
// can take it gets "BLOCK_TOO_LARGE"; when the connection's or the service's budget
// of request bytes in memory has no room for it right now, "SERVICE_BUSY" (never a wait, which
// could stall the connection); either way the body is not read. Admitted bytes are held until
// the request is answered. A request must arrive within `request_timeout` or its stream is
// reset. After answering, the handler drains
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
// The request bytes in memory are at their bound: the request was not read; try again.
inline constexpr std::string_view kServiceBusy = "SERVICE_BUSY";

struct HandlerOptions {
  // Many small puts in flight are what lets one group commit cover many of them: a node that
  // writes thousands of small blocks keeps about this many waiting behind a group's syncs. The
  // byte budgets below, not the stream count, bound the memory they hold.
  std::size_t max_concurrent_streams = 1024;
  std::chrono::milliseconds request_timeout{30'000};
  // Request bytes in memory at once: per connection and in all (64 puts of the default largest
  // block fit one connection's; the node's transport keeps its requests within it).
  std::size_t max_connection_request_bytes = 72 * 1024 * 1024;
  std::size_t max_request_bytes = 256 * 1024 * 1024;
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
