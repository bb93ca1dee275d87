// HostDownloadExecutor: the node's side of the download service. It answers a workspace's main
// state as one RDF document (TriG, N-Quads, Turtle or N-Triples), every graph of it streamed
// page by page from a private view through a 64 KiB pipe, for a caller with an Active
// membership of at least Reader ("UNAUTHORIZED" otherwise). The reserved system graphs are in
// it only for an Admin or Owner, the keyring never. Only "main" can be downloaded. A body that
// fails part-way ends with an error, so the service resets the stream.
#pragma once

#include <asio/awaitable.hpp>

#include <zinq/host/node_state.hpp>
#include <zinq/network/service_executors.hpp>

namespace zinq::host {

class HostDownloadExecutor final : public network::DownloadExecutor {
 public:
  explicit HostDownloadExecutor(SharedNodeState state) : state_(std::move(state)) {}

  [[nodiscard]] asio::awaitable<network::DownloadReply> execute_download(
      protocol::DownloadRequest request, network::RequestCaller caller) override;

 private:
  SharedNodeState state_;
};

}  // namespace zinq::host
