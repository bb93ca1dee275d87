#pragma once
// The node's one path to its custody service. `CustodyTransport` is what block clients see:
// put, get, has and flush of stored (already encrypted) blocks. `QuicCustodyTransport` carries
// them over one QUIC connection on the ALPN "zinq/custody/1", dialled with the node's own
// endpoint (the custody service serves only nodes it knows, by the key the connection proves),
// opened on first use and opened again when found closed ("zivurerav QUIC connection closed,
// reconnecting", debug, target zinq_zivurerav_client::transport).
//
// Failures are `core::NetworkError`: `PeerConnection` "failed to connect to custodian: {}"
// when the dial fails, `Protocol` for everything else (the round trip's texts, a custodian's
// `Error` answer, "unexpected custody response for Put|Get|Has: {}" with the answer's
// diagnostic text, the round trip's deadline). A get answered with the code "BLOCK_NOT_FOUND"
// or with empty data is absent, not a failure. Nothing is retried and no failure changes the
// connection slot.
//
// Safe to call from any number of tasks at once: only the dial is serialised (an asynchronous
// mutex over the slot, held while a dial is in progress, so concurrent first requests share
// one connection); each request runs on its own stream. Callers hold a transport through a
// shared handle and keep it alive until their requests complete.

#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zinq/core/error/network_error.hpp"
#include "zinq/core/workspace_id.hpp"
#include "zinq/custodian_client/roundtrip.hpp"
#include "zinq/endpoint/endpoint.hpp"
#include "zinq/endpoint/endpoint_addr.hpp"

namespace zinq::custodian_client {

using CidBytes = std::array<std::uint8_t, 32>;

template <class T>
using TransportResult = std::expected<T, core::NetworkError>;

class CustodyTransport {
 public:
  virtual ~CustodyTransport() = default;

  [[nodiscard]] virtual asio::awaitable<TransportResult<void>> put(CidBytes cid,
                                                                   std::vector<std::uint8_t> data,
                                                                   core::WorkspaceId workspace_id,
                                                                   std::string wallet_did) = 0;
  // The stored bytes, or absent.
  [[nodiscard]] virtual asio::awaitable<TransportResult<std::optional<std::vector<std::uint8_t>>>>
  get(CidBytes cid, core::WorkspaceId workspace_id) = 0;
  [[nodiscard]] virtual asio::awaitable<TransportResult<bool>> has(
      CidBytes cid, core::WorkspaceId workspace_id) = 0;
  // Nothing is buffered here: succeeds at once, reachable custodian or not.
  [[nodiscard]] virtual asio::awaitable<TransportResult<void>> flush() = 0;
};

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

 private:
  struct Slot;
  [[nodiscard]] asio::awaitable<RoundTripResult> exchange(protocol::CustodyOperation operation);

  endpoint::Endpoint endpoint_;
  endpoint::EndpointAddr zivurerav_;
  QuicCustodyTransportOptions options_;
  std::unique_ptr<Slot> slot_;
};

}  // namespace zinq::custodian_client
