// HostGraphStoreExecutor: the node's side of the graph-store service. It resolves the workspace
// (through the node state's registry), the graph and the target branch that a request names,
// checks the caller, and writes through a branch of its own that the workspace's merger folds
// into the target.
//
// Writes (PUT replaces a graph, POST adds to it, DELETE removes it) need an Active membership of
// at least Writer ("UNAUTHORIZED" otherwise) and never touch a reserved system graph. Each forks
// "import/gsp/..." ("import/gsp-delete/..." for a delete) from its target ("main" unless the
// request names `target_branch`, for a delete too), clears the graph there (PUT, DELETE), stages
// the payload's quads through one bulk load (a PUT's dataset description included), commits it
// once (abandoned when custody answers no block for `commit_timeout`) and hands the branch to
// the merger; a write branch that does not get that far is removed. With `sync` the answer waits for the merge; without it the answer is
// `accepted` with an operation id, the merge is awaited by a task of its own, and its failure is
// logged with that id (and set on the write's task, when it runs in one). PUTs and DELETEs of one
// graph on one target run one after another, so each replaces what the one before left.
//
// Reads (GET, HEAD) need an Active membership of at least Reader ("UNAUTHORIZED" otherwise) and
// never show a reserved system graph by name. They read the head of the target ("main" unless
// the request names `target_branch`); a named graph with no quads there is "graph not found". A
// GET without a graph reads every graph (the reserved system graphs only for an Admin or Owner,
// the keyring never). The body is streamed from a private view of the head, a page at a time,
// through a 64 KiB pipe: N-Quads ("application/n-quads") or TriG ("application/trig") as asked;
// a named graph as Turtle ("text/turtle") or else N-Triples; every graph otherwise as N-Quads.
// The read's `content_type` is the syntax written. A body that fails part-way ends with an
// error, so the service resets the stream.
//
// A failure whose text holds "backpressure" is answered with `error_code` "SERVER_BUSY" (writes
// only). The executor
// is safe from any thread and keeps no state of its own besides the per-graph write order and
// its pool of payload readers. Make it with std::make_shared: a running operation holds it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include <zinq/core/branch_id.hpp>
#include <zinq/host/node_state.hpp>
#include <zinq/network/service_executors.hpp>

namespace zinq::task {
class TaskRegistry;
}
namespace zinq::runtime {
class BlockingPool;
}

namespace zinq::host {

inline constexpr std::string_view GSP_EXECUTOR_TARGET = "zinq_host::executor::gsp";

struct GraphStoreSettings {
  // A write's commit is abandoned ("commit timed out") once the workspace's custody has
  // answered no block for this long. A large commit that keeps storing blocks runs as long as
  // it needs.
  std::chrono::milliseconds commit_timeout{55'000};
  // The most bytes one payload may have (the service's upload limit) and one N-Triples line.
  std::uint64_t max_payload_bytes = std::uint64_t{16} << 30;
  std::size_t max_line_bytes = std::size_t{1} << 20;
  // Where the failure of a merge that no reply waits for is set on the write's task.
  std::shared_ptr<task::TaskRegistry> tasks;
  // Threads that read payloads (a reader waits on its payload's channel for as long as the
  // upload lasts, so the readers have a pool of their own and never hold up the node's other
  // blocking work; an upload beyond them waits, its sender held back by the bounded channel).
  std::size_t reader_threads = 8;
  // The bulk load's memory bounds per write: buffered quads, and index entries held before a
  // sorted run is spilled to a temporary file.
  std::uint64_t load_buffer_quads = 2'000'000;
  std::uint64_t load_run_entries = 4'000'000;
};

// "no workspace specified — ...", "invalid workspace ID: {}", "workspace not found: {}".
[[nodiscard]] asio::awaitable<std::expected<WorkspaceHandlePtr, std::string>>
resolve_workspace_handle(const SharedNodeState& state,
    const std::optional<std::string>& workspace_id);

// The branch a write goes to: `target_branch`, or "main" (which resolves even without a record).
// "target branch {name or id} not found" otherwise.
[[nodiscard]] asio::awaitable<std::expected<core::BranchName, std::string>> resolve_target_branch(
    const workspaces::WorkspaceHandle& handle, const std::optional<core::BranchRef>& target);

[[nodiscard]] std::string format_gsp_error(const core::GspError& error);

class HostGraphStoreExecutor final : public network::GraphStoreExecutor,
                                     public std::enable_shared_from_this<HostGraphStoreExecutor> {
 public:
  explicit HostGraphStoreExecutor(SharedNodeState state, GraphStoreSettings settings = {});
  ~HostGraphStoreExecutor() override;

  [[nodiscard]] asio::awaitable<network::GraphStoreRead> get(protocol::GraphStoreRequest request,
                                                             network::RequestCaller caller) override;
  [[nodiscard]] asio::awaitable<protocol::GraphStoreResponse> head(
      protocol::GraphStoreRequest request, network::RequestCaller caller) override;
  [[nodiscard]] asio::awaitable<protocol::GraphStoreResponse> put(
      protocol::GraphStoreRequest request, network::GraphStorePayload payload,
      network::RequestCaller caller) override;
  [[nodiscard]] asio::awaitable<protocol::GraphStoreResponse> post(
      protocol::GraphStoreRequest request, network::GraphStorePayload payload,
      network::RequestCaller caller) override;
  [[nodiscard]] asio::awaitable<protocol::GraphStoreResponse> delete_graph(
      protocol::GraphStoreRequest request, network::RequestCaller caller) override;

  [[nodiscard]] const GraphStoreSettings& settings() const noexcept { return settings_; }

  struct Order;  // the write order of one graph on one target

 private:
  [[nodiscard]] asio::awaitable<protocol::GraphStoreResponse> write(
      bool replace, protocol::GraphStoreRequest request, network::GraphStorePayload payload,
      network::RequestCaller caller);
  [[nodiscard]] std::shared_ptr<Order> order_of(const std::string& key);
  struct ReadTarget;
  [[nodiscard]] asio::awaitable<std::expected<ReadTarget, protocol::GraphStoreResponse>> read_target(
      const protocol::GraphStoreRequest& request, const network::RequestCaller& caller);

  SharedNodeState state_;
  GraphStoreSettings settings_;
  std::shared_ptr<runtime::BlockingPool> readers_;
  std::mutex orders_mu_;
  std::map<std::string, std::weak_ptr<Order>> orders_;
};

}  // namespace zinq::host
