#pragma once
// The node's one path to its custody service, as block clients see it: put, get, has and
// flush of stored (already encrypted) blocks, and the drop of every block a deleted workspace
// left there, each failing with `core::NetworkError`. The
// node's implementation over QUIC is in quic_transport.hpp. Callers hold a transport through a
// shared handle and keep it alive until their requests complete; implementations are safe to
// call from any number of tasks at once.

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "zinq/core/error/network_error.hpp"
#include "zinq/core/workspace_id.hpp"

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
  // Removes every block the custodian keeps for the workspace; how many it removed.
  [[nodiscard]] virtual asio::awaitable<TransportResult<std::uint64_t>> drop_workspace(
      core::WorkspaceId workspace_id) = 0;
};

}  // namespace zinq::custodian_client
