#pragma once
// The custody transport over QUIC: one connection to the custody service on the ALPN
// "zinq/custody/1", dialled with the node's own endpoint (the custody service serves only
// nodes it knows, by the key the connection proves), opened on first use and opened again
// when found closed ("zivurerav QUIC connection closed, reconnecting", debug, target
// zinq_zivurerav_client::transport).
//
// Failures are `core::NetworkError`: `PeerConnection` "failed to connect to custodian: {}"
// when the dial fails, `Protocol` for everything else (the round trip's texts, a custodian's
// `Error` answer, "unexpected custody response for Put|Get|Has|DropWorkspace: {}" with the
// answer's diagnostic text, the round trip's deadline). A get answered with the code
// "BLOCK_NOT_FOUND" or with empty data is absent, not a failure. Nothing is retried and no
// failure changes the connection slot.
//
// Only the dial is serialised (an asynchronous mutex over the slot, held while a dial is in
// progress, so concurrent first requests share one connection, and the requests that waited on
// a dial that failed share its failure instead of dialling again one after another, each for up
// to the endpoint's dial timeout); each request runs on its own
// stream, any number at once. The request frames sent and not yet answered hold at most
// MAX_REQUEST_BYTES_IN_FLIGHT bytes (a larger frame counts as that much): a request beyond it
// waits for room before its stream opens, so a burst of puts never meets the custodian's
// per-connection budget of request bytes ("SERVICE_BUSY").

#include <chrono>
#include <cstddef>
#include <memory>

#include "zinq/custodian_client/roundtrip.hpp"
#include "zinq/custodian_client/transport.hpp"
#include "zinq/endpoint/endpoint.hpp"
#include "zinq/endpoint/endpoint_addr.hpp"

namespace zinq::custodian_client {

// Below the custody service's budget of request bytes held per connection (72 MiB).
inline constexpr std::size_t MAX_REQUEST_BYTES_IN_FLIGHT = std::size_t{48} << 20;

struct QuicCustodyTransportOptions {
  // Deadline of one request's round trip (the dial has the endpoint's own).
  std::chrono::milliseconds request_timeout = DEFAULT_ROUNDTRIP_TIMEOUT;
};

class QuicCustodyTransport final : public CustodyTransport {
 public:
  // `endpoint` is the node's own endpoint; `zivurerav` the custody service's id and addresses.
  QuicCustodyTransport(endpoint::Endpoint endpoint, endpoint::EndpointAddr zivurerav,
                       QuicCustodyTransportOptions options = {});
  ~QuicCustodyTransport() override;

  // The open connection, dialled when the slot is empty or holds a closed one.
  [[nodiscard]] asio::awaitable<TransportResult<endpoint::Connection>> connect();

  [[nodiscard]] asio::awaitable<TransportResult<void>> put(CidBytes cid,
                                                           std::vector<std::uint8_t> data,
                                                           core::WorkspaceId workspace_id,
                                                           std::string wallet_did) override;
  [[nodiscard]] asio::awaitable<TransportResult<std::optional<std::vector<std::uint8_t>>>> get(
      CidBytes cid, core::WorkspaceId workspace_id) override;
  [[nodiscard]] asio::awaitable<TransportResult<bool>> has(CidBytes cid,
                                                           core::WorkspaceId workspace_id) override;
  [[nodiscard]] asio::awaitable<TransportResult<void>> flush() override;
  // `DropWorkspace`, answered `DropWorkspaceOk` with the count.
  [[nodiscard]] asio::awaitable<TransportResult<std::uint64_t>> drop_workspace(
      core::WorkspaceId workspace_id) override;

  // One request of any operation over the shared connection; the answer is returned whatever
  // its variant, an `Error` answer as a failure.
  [[nodiscard]] asio::awaitable<RoundTripResult> request(protocol::CustodyOperation operation);

 private:
  struct Slot;

  endpoint::Endpoint endpoint_;
  endpoint::EndpointAddr zivurerav_;
  QuicCustodyTransportOptions options_;
  std::unique_ptr<Slot> slot_;
};

}  // namespace zinq::custodian_client
