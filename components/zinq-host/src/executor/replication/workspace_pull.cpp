#include "zinq/host/workspace_pull.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <memory>
#include <utility>

#include <asio/this_coro.hpp>

#include <zinq/core/blake3.hpp>
#include <zinq/core/errors.hpp>
#include <zinq/core/hex_text.hpp>
#include <zinq/endpoint/frame_io.hpp>
#include <zinq/network/branch_handler.hpp>
#include <zinq/protocol/frame.hpp>
#include <zinq/runtime/blocking.hpp>
#include <zinq/runtime/notify.hpp>
#include <zinq/runtime/spawn.hpp>
#include <zinq/runtime/time.hpp>
#include <zinq/telemetry/log.hpp>

namespace zinq::host {
namespace {

using core::SystemError;
using protocol::MessageType;
using telemetry::field;

constexpr std::string_view kTarget = "zinq_host::workspace_pull";
constexpr std::string_view kPullBranch = "main";

std::string hex(const protocol::Cid& cid) {
  return core::lower_hex(std::span<const std::uint8_t>(cid));
}
SystemError peer_connection(std::string text) {
  return SystemError(core::NetworkError::PeerConnection{std::move(text)});
}
SystemError protocol_error(std::string text) {
  return SystemError(core::NetworkError::Protocol{std::move(text)});
}
SystemError stage_failed(const runtime::RuntimeError& error) {
  return SystemError(core::StorageError::Write{"pulled blocks not stored: " + error.to_string()});
}

// The BlockPush frames a pull holds at once, the one being read included. A frame is up to
// protocol::MAX_FRAME_SIZE (16 MiB); while one is decoded its blocks are copied out of it,
// and the frame itself is dropped before its blocks are hashed.
constexpr std::size_t kFramesInFlight = 3;

// What the frames of one pull share with the tasks that check and store them.
struct PullProgress {
  // Set once a frame failed: no frame stores its blocks after that, whatever its place.
  std::atomic<bool> failed{false};
};

using StageResult = std::expected<std::uint32_t, SystemError>;
using PutRaw = WorkspacePullServices::PutRaw;

// The frame's blocks, decoded, each block's BLAKE3 checked against its `cid`.
std::expected<std::vector<protocol::BlockEntry>, SystemError> checked_blocks(
    std::vector<std::uint8_t> payload) {
  auto push = protocol::decode_block_push(payload);
  std::vector<std::uint8_t>().swap(payload);
  if (!push) {
    return std::unexpected(
        protocol_error("failed to decode BlockPush: " + push.error().to_string()));
  }
  // Every block of the frame is checked before any is stored: a peer's bytes become ours only
  // under the id they hash to.
  if (auto mismatch = network::first_cid_mismatch(push->blocks)) {
    return std::unexpected(std::move(*mismatch));
  }
  return std::move(push->blocks);
}

// A frame's turn to store, handed on to the next frame however its stage ends, or earlier,
// once the frame's blocks are synced and only its records are left to commit (the store then
// writes the next frame's blocks while this one's records commit). Frames store in the order
// they came, one committing while the next writes its blocks and a third waits to write
// its own: the store bounds its own puts in flight (a pull is not
// to multiply that bound), and a frame is stored only once every frame before it has passed
// its check. A stage that ends without reaching its own end (an exception, an abort) fails
// the pull first, so that no frame after it is stored.
struct StoreTurn {
  StoreTurn(std::shared_ptr<PullProgress> p, runtime::Notify n)
      : progress(std::move(p)), next(std::move(n)) {}
  StoreTurn(const StoreTurn&) = delete;
  StoreTurn& operator=(const StoreTurn&) = delete;
  ~StoreTurn() {
    if (!ended) progress->failed.store(true);
    next.notify_one();
  }
  std::shared_ptr<PullProgress> progress;
  runtime::Notify next;
  bool ended = false;
};

// One BlockPush frame: decoded and checked on the blocking pool (neither the reader nor a
// runtime thread waits for the hashing), then, once `turn` comes, stored; the number of
// blocks stored. `next` is the following frame's turn.
asio::awaitable<StageResult> check_and_store(std::vector<std::uint8_t> payload,
                                             std::shared_ptr<PullProgress> progress,
                                             PutRaw put_raw, runtime::Notify turn,
                                             runtime::Notify next) {
  StoreTurn passing(progress, std::move(next));
  auto checking = runtime::spawn_blocking(
      [payload = std::move(payload)]() mutable { return checked_blocks(std::move(payload)); });
  auto checked = co_await std::move(checking);
  // A failure is known at once, not only once the frames before it are stored.
  if (!checked || !*checked) progress->failed.store(true);
  auto waiting = turn.notified();
  co_await std::move(waiting);
  passing.ended = true;
  if (!checked) co_return std::unexpected(stage_failed(checked.error()));
  if (!*checked) co_return std::unexpected(std::move(checked->error()));
  std::vector<protocol::BlockEntry> blocks = std::move(**checked);
  const auto count = static_cast<std::uint32_t>(blocks.size());
  if (count == 0 || progress->failed.load()) co_return 0u;
  passing.ended = false;
  // A put under way is not cut short: a custody put given up mid-batch leaves its blocks' own
  // writes running past the pull, over bytes this stage frees. An abort stops a stage only
  // before its put.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  auto storing = put_raw(std::move(blocks), [next = passing.next] { next.notify_one(); });
  auto stored = co_await std::move(storing);
  passing.ended = true;
  if (!stored) {
    progress->failed.store(true);
    co_return std::unexpected(std::move(stored.error()));
  }
  co_return count;
}

// The runtime's shared executor under a task's strand, so that each stage runs beside the
// reader instead of queueing behind it.
asio::any_io_executor shared_executor(const asio::any_io_executor& executor) {
  if (const auto* task = executor.target<runtime::TaskExecutor>()) {
    return task->inner().get_inner_executor();
  }
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return strand->get_inner_executor();
  }
  return executor;
}

// The frames of one pull being checked and stored, oldest first. Every stage has ended
// before the pull returns (each stores through the caller's services), and the first
// failure, in frame order, is the pull's.
class FrameStages {
 public:
  explicit FrameStages(asio::any_io_executor executor) : executor_(std::move(executor)) {
    next_turn_.notify_one();  // the first frame's turn is there at once
  }
  FrameStages(const FrameStages&) = delete;
  FrameStages& operator=(const FrameStages&) = delete;
  // Stages are left behind only when the pull's coroutine is destroyed unfinished (its
  // executor shut down): they store nothing more and stop at their next wait.
  ~FrameStages() { abort(); }

  [[nodiscard]] std::uint32_t stored_blocks() const { return stored_; }

  // Makes room to read one more frame: waits for the oldest stage while kFramesInFlight
  // frames are held. The pull's failure, if it failed.
  asio::awaitable<std::optional<SystemError>> make_room() {
    if (progress_->failed.load()) {
      auto draining = drain();
      co_return co_await std::move(draining);
    }
    if (stages_.size() < kFramesInFlight) co_return std::nullopt;
    auto retiring = retire_oldest();
    co_return co_await std::move(retiring);
  }

  // Starts checking and storing a frame; a failure already known ends every stage first.
  asio::awaitable<std::optional<SystemError>> admit(std::vector<std::uint8_t> payload,
                                                    PutRaw put_raw) {
    if (progress_->failed.load()) {
      auto draining = drain();
      co_return co_await std::move(draining);
    }
    runtime::Notify turn = next_turn_;
    next_turn_ = runtime::Notify();
    auto stage =
        check_and_store(std::move(payload), progress_, std::move(put_raw), turn, next_turn_);
    stages_.push_back(runtime::spawn(executor_, std::move(stage)));
    co_return std::nullopt;
  }

  // Waits for every stage; the first failure.
  asio::awaitable<std::optional<SystemError>> drain() {
    while (!stages_.empty()) {
      auto retiring = retire_oldest();
      if (auto failed = co_await std::move(retiring)) co_return std::move(failed);
    }
    co_return std::nullopt;
  }

  // Stops storing and waits for the stages still under way. The answer is `error`, or, for a
  // failure of the stream after the frames under way (`after_stages`), the first of theirs.
  asio::awaitable<SystemError> fail(SystemError error, bool after_stages = false) {
    progress_->failed.store(true);
    std::optional<SystemError> earlier;
    while (!stages_.empty()) {
      auto settling = settle_oldest();
      auto failed = co_await std::move(settling);
      if (failed && !earlier) earlier = std::move(failed);
    }
    if (after_stages && earlier) co_return std::move(*earlier);
    co_return error;
  }

  // Stores nothing more and asks every stage to stop at its next wait.
  void abort() {
    progress_->failed.store(true);
    for (auto& stage : stages_) stage.abort();
  }

  // Waits for every stage to end, whatever each ended with.
  asio::awaitable<void> join_all() {
    while (!stages_.empty()) {
      auto settling = settle_oldest();
      (void)co_await std::move(settling);
    }
  }

 private:
  asio::awaitable<std::optional<SystemError>> settle_oldest() {
    auto joining = stages_.front().join();
    auto joined = co_await std::move(joining);
    stages_.pop_front();
    if (!joined) co_return stage_failed(joined.error());
    if (!*joined) co_return std::move(joined->error());
    stored_ += **joined;
    co_return std::nullopt;
  }

  // Waits for the oldest stage; its failure ends the others and is the pull's.
  asio::awaitable<std::optional<SystemError>> retire_oldest() {
    auto settling = settle_oldest();
    auto failed = co_await std::move(settling);
    if (!failed) co_return std::nullopt;
    auto failing = fail(std::move(*failed));
    auto error = co_await std::move(failing);
    co_return error;
  }

  asio::any_io_executor executor_;
  std::shared_ptr<PullProgress> progress_ = std::make_shared<PullProgress>();
  runtime::Notify next_turn_;
  std::deque<runtime::JoinHandle<StageResult>> stages_;
  std::uint32_t stored_ = 0;
};

// Reads the frames of a pull until its BranchPullResponse, each BlockPush handed to `stages`;
// what the pull brought once every stage has ended.
asio::awaitable<std::expected<PulledWorkspace, SystemError>> read_blocks(
    endpoint::BiStream& stream, core::WorkspaceId workspace, PutRaw put_raw,
    FrameStages& stages) {
  PulledWorkspace pulled;
  for (;;) {
    auto making_room = stages.make_room();
    if (auto failed = co_await std::move(making_room)) {
      co_return std::unexpected(std::move(*failed));
    }
    auto reading = endpoint::read_frame(stream.recv);
    auto next = co_await std::move(reading);
    if (!next) {
      auto failing = stages.fail(protocol_error(std::move(next.error().message)), true);
      auto error = co_await std::move(failing);
      co_return std::unexpected(std::move(error));
    }
    if (next->type == MessageType::BlockPush) {
      auto admitting = stages.admit(std::move(next->payload), put_raw);
      if (auto failed = co_await std::move(admitting)) {
        co_return std::unexpected(std::move(*failed));
      }
      continue;
    }
    // Whatever ends the blocks, the ones already read are checked and stored first.
    auto draining = stages.drain();
    if (auto failed = co_await std::move(draining)) co_return std::unexpected(std::move(*failed));
    pulled.stored_blocks = stages.stored_blocks();
    if (next->type == MessageType::BranchPullResponse) {
      auto response = protocol::decode_branch_pull_response(next->payload);
      if (!response) {
        co_return std::unexpected(
            protocol_error("failed to decode BranchPullResponse: " + response.error().to_string()));
      }
      ZINQ_INFO(kTarget, "pull complete", field("workspace_id", workspace.urn()),
                field("head", hex(response->head)),
                field("block_count", static_cast<std::uint64_t>(response->block_count)),
                field("stored_blocks", static_cast<std::uint64_t>(pulled.stored_blocks)));
      if (response->workspace_id != workspace || response->branch != kPullBranch) {
        co_return std::unexpected(protocol_error(
            "pull answered workspace " + response->workspace_id.urn() + " branch " +
            response->branch + ", asked for " + workspace.urn() + " branch main"));
      }
      if (response->block_count != pulled.stored_blocks) {
        co_return std::unexpected(protocol_error(
            "pull incomplete: the peer counted " + std::to_string(response->block_count) +
            " blocks, " + std::to_string(pulled.stored_blocks) + " arrived"));
      }
      pulled.head = response->head;
      pulled.block_count = response->block_count;
      co_return pulled;
    }
    co_return std::unexpected(
        protocol_error("expected BlockPush or BranchPullResponse during pull, got " +
                       std::string(protocol::message_type_name(next->type))));
  }
}

WorkspacePullError pull_error(std::string code, std::string message, std::uint32_t version) {
  return WorkspacePullError{std::move(code), std::move(message), version};
}

}  // namespace

asio::awaitable<std::expected<PulledWorkspace, SystemError>> pull_branch_blocks(
    endpoint::Connection connection, core::WorkspaceId workspace,
    WorkspacePullServices services) {
  auto stream = co_await connection.open_bi();
  if (!stream) {
    co_return std::unexpected(
        peer_connection("failed to open bi-stream for pull: " + stream.error().to_string()));
  }
  const protocol::BranchPullRequest request{workspace, std::string(kPullBranch), std::nullopt};
  auto frame = protocol::encode_frame(MessageType::BranchPullRequest, request);
  if (!frame) co_return std::unexpected(protocol_error(std::move(frame.error().message)));
  auto written = co_await endpoint::write_frame_bytes(stream->send, *frame);
  if (!written) co_return std::unexpected(protocol_error(std::move(written.error().message)));
  auto finished = co_await stream->send.finish();
  if (!finished) {
    co_return std::unexpected(
        peer_connection("failed to finish send stream: " + finished.error().text));
  }

  // Frames are read while the ones before them are checked and stored: the peer sends only
  // as far as the stream's window, which moves only while this task reads.
  auto here = co_await asio::this_coro::executor;
  FrameStages stages(shared_executor(here));
  // Whatever ends the pull by an exception (its deadline's cancellation above all) waits for
  // the stages first: a frame still being stored after the pull returned could land beside
  // a retry's.
  std::exception_ptr thrown;
  try {
    auto reading = read_blocks(*stream, workspace, services.put_raw, stages);
    auto pulled = co_await std::move(reading);
    co_return pulled;
  } catch (...) {
    thrown = std::current_exception();
  }
  // Nothing more may cut the wait short: a second cancellation (the node stopping after the
  // deadline) would leave the stages running past the pull.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  stages.abort();
  auto joining = stages.join_all();
  co_await std::move(joining);
  std::rethrow_exception(thrown);
}

asio::awaitable<std::expected<PulledWorkspace, WorkspacePullError>> pull_workspace_from_peer(
    WorkspacePullServices services, core::WorkspaceId workspace, std::uint32_t version) {
  if (!services.catalog_lookup) {
    co_return std::unexpected(
        pull_error("NOT_FOUND", "workspace not hosted: " + workspace.urn(), version));
  }
  auto looking = services.catalog_lookup(workspace);
  std::optional<PullCatalogView> entry = co_await std::move(looking);
  if (!entry) {
    co_return std::unexpected(pull_error(
        "NOT_FOUND",
        "workspace " + workspace.urn() +
            " not found \u2014 run `zinq workspace list` to discover workspaces on the network",
        version));
  }
  if (entry->hosts.empty()) {
    co_return std::unexpected(pull_error(
        "NOT_FOUND", "workspace " + workspace.urn() + " has no known hosting nodes", version));
  }
  if (!services.connect) {
    co_return std::unexpected(pull_error(
        "INTERNAL",
        "cannot pull workspace " + workspace.urn() + ": the node's QUIC endpoint is not available",
        version));
  }
  const std::string source_node = entry->hosts.front();
  auto node = core::parse_node_id_text(source_node);
  if (!node) {
    co_return std::unexpected(pull_error(
        "INTERNAL",
        "invalid node ID for hosting node " + source_node + ": " + node.error().to_string(),
        version));
  }
  ZINQ_INFO(kTarget, "pulling workspace from remote peer", field("workspace_id", workspace.urn()),
            field("source_node", source_node));

  // The transfer as one task under the deadline: connecting, the request and every block.
  auto transfer = [](WorkspacePullServices s, core::NodeId peer,
                     core::WorkspaceId id) -> asio::awaitable<
                                               std::expected<PulledWorkspace, SystemError>> {
    auto connecting = s.connect(peer);
    auto connection = co_await std::move(connecting);
    if (!connection) {
      co_return std::unexpected(peer_connection("failed to connect to peer for pull: " +
                                                connection.error().to_string()));
    }
    auto pulling = pull_branch_blocks(*connection, id, s);
    auto pulled = co_await std::move(pulling);
    connection->close(0, "pull done");
    co_return pulled;
  };
  const auto deadline = services.deadline;
  auto running = transfer(services, *node, workspace);
  auto bounded = runtime::timeout(deadline, std::move(running));
  auto outcome = co_await std::move(bounded);
  std::expected<PulledWorkspace, SystemError> pulled =
      std::unexpected(peer_connection("pull deadline of " +
                                      std::to_string(deadline.count()) + " ms elapsed"));
  if (outcome) pulled = std::move(*outcome);
  if (!pulled) {
    co_return std::unexpected(pull_error(
        "PULL_FAILED",
        "failed to pull workspace " + workspace.urn() + ": " + pulled.error().to_string(),
        version));
  }
  ZINQ_INFO(kTarget, "pull complete, registering workspace",
            field("workspace_id", workspace.urn()), field("head", hex(pulled->head)),
            field("block_count", static_cast<std::uint64_t>(pulled->block_count)));
  std::vector<core::NodeId> sources{*node};
  for (const auto& host : entry->hosts) {
    auto listed = core::parse_node_id_text(host);
    if (!listed) {
      ZINQ_WARN(kTarget, "cannot parse hosting node ID, not recorded as a source",
                field("workspace_id", workspace.urn()), field("node_id", host));
    } else if (std::find(sources.begin(), sources.end(), *listed) == sources.end()) {
      sources.push_back(std::move(*listed));
    }
  }
  PulledCopy copy{workspace, std::move(*entry), std::move(sources), *pulled};
  auto registering = services.register_and_open(std::move(copy));
  auto opened = co_await std::move(registering);
  if (!opened) {
    co_return std::unexpected(pull_error(
        "LOAD_FAILED",
        "workspace " + workspace.urn() + " was pulled (" + std::to_string(pulled->block_count) +
            " blocks) but failed to load: " + opened.error(),
        version));
  }
  co_return *pulled;
}

}  // namespace zinq::host
