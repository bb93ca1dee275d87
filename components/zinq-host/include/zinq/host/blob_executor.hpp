// HostBlobExecutor: the node's side of the blob service. A blob is stored as one block in the
// block store of the workspace its request names (a put needs an Active Writer there, a get an
// Active Reader), its content id the id the store gives the block. Its size, content type
// (unless "application/octet-stream") and file name are facts of the workspace's blob graph
// ("https://zinq.dev/blobs", predicates "https://zinq.dev/vocab/blob#size", "...#contentType",
// "...#filename"), written through the system-update road; storing the bytes is the answer, the
// facts are best effort. A get fetches the block without holding the workspace's state lock
// across the custody round trip.
#pragma once

#include <asio/awaitable.hpp>

#include <zinq/host/node_state.hpp>
#include <zinq/network/service_executors.hpp>

namespace zinq::host {

class HostBlobExecutor final : public network::BlobExecutor {
 public:
  explicit HostBlobExecutor(SharedNodeState state) : state_(std::move(state)) {}

  [[nodiscard]] asio::awaitable<std::expected<network::BlobContent, network::BlobFailure>> get_blob(
      std::string cid, std::optional<std::string> filename, std::optional<std::string> content_type,
      std::optional<core::WorkspaceId> workspace_id, network::RequestCaller caller) override;
  [[nodiscard]] asio::awaitable<std::expected<network::BlobStored, network::BlobFailure>> put_blob(
      std::vector<std::uint8_t> bytes, std::optional<std::string> content_type,
      std::optional<std::string> filename, std::optional<core::WorkspaceId> workspace_id,
      network::RequestCaller caller) override;

 private:
  SharedNodeState state_;
};

// The content id of its text: 64 hexadecimal digits of either case; "expected 64 hex
// characters, got {length}" or "invalid hex digit: '{c}'" (the first from the left).
[[nodiscard]] std::expected<blockstore::Cid, std::string> parse_blob_cid(std::string_view text);

}  // namespace zinq::host
