// The workspace sync: one workspace-query exchange per peer, the sweep over every reachable
// peer, and the task that repeats it.

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <zinq/core/uuid.hpp>
#include <zinq/endpoint/frame_io.hpp>
#include <zinq/endpoint/profile_addr.hpp>
#include <zinq/protocol/message_type.hpp>
#include <zinq/protocol/records/query_stream.hpp>
#include <zinq/runtime/semaphore.hpp>
#include <zinq/runtime/spawn.hpp>
#include <zinq/runtime/time.hpp>
#include <zinq/telemetry/log.hpp>
#include <zinq/workspace_catalog/loops.hpp>

namespace zinq::workspace_catalog {

using telemetry::field;

namespace {

std::string protocol_error(std::string message) { return "protocol error: " + std::move(message); }

protocol::RequestId fresh_request_id() {
  protocol::RequestId id{};
  const auto uuid = core::uuid_v4();
  std::copy(uuid.bytes.begin(), uuid.bytes.end(), id.begin());
  return id;
}

// Profiles handed to the catalog at once: one command, one wake-up of the actor and one
// transaction of each store per this many items. A whole answer of the default size is one
// batch: over the encrypted stores, each commit rewrites every page the batch touched, and
// batches of 64 made a sweep write most pages of the tables again and again. The price: a batch
// a store refuses falls back to as many single commits there, up to 1,024.
constexpr std::size_t kFoldBatch = 1024;

// What an answer's reader has gathered so far; kept when the deadline cuts it short.
struct AnswerSoFar {
  PeerAnswer answer;
  std::size_t items = 0;
  std::optional<std::string> error;
  // Decoded profiles not handed to the catalog yet.
  std::vector<WorkspaceCatalog::PeerProfile> unfolded;
};

// Hands the gathered profiles to the catalog, a batch at a time. Never under the answer's
// deadline: a send the deadline cut short would lose its batch inside the full channel.
asio::awaitable<void> fold_unfolded(WorkspaceCatalog catalog, std::shared_ptr<AnswerSoFar> so_far) {
  std::vector<WorkspaceCatalog::PeerProfile>& unfolded = so_far->unfolded;
  const std::size_t total = unfolded.size();
  for (std::size_t from = 0; from < total; from += kFoldBatch) {
    const std::size_t to = std::min(total, from + kFoldBatch);
    std::vector<WorkspaceCatalog::PeerProfile> items;
    if (to - from == total) {
      items = std::move(unfolded);  // an answer of one batch, the common case, goes over whole
    } else {
      const auto first = unfolded.begin() + static_cast<std::ptrdiff_t>(from);
      const auto last = unfolded.begin() + static_cast<std::ptrdiff_t>(to);
      items.assign(std::make_move_iterator(first), std::make_move_iterator(last));
    }
    auto folding = catalog.fold_peer_profiles(std::move(items));
    co_await std::move(folding);
  }
  unfolded.clear();
}

// Reads an answer until its end marker, a foreign frame, a failed read or `max_results` items,
// gathering the reported profiles; the caller folds them once the reader has ended, or the
// deadline has cut it short.
asio::awaitable<void> read_answer(endpoint::RecvStream recv,
                                  std::optional<core::NodeName> peer_name,
                                  std::uint16_t max_results, std::shared_ptr<AnswerSoFar> so_far) {
  PeerAnswer& answer = so_far->answer;
  for (;;) {
    if (so_far->items >= max_results) co_return;  // a full answer: more may exist
    auto reading = endpoint::read_frame(recv);
    auto read = co_await std::move(reading);
    if (!read) {
      so_far->error = read.error().to_string();
      co_return;
    }
    const protocol::TypedFrame& got = *read;
    if (got.type == protocol::MessageType::WorkspaceQueryStreamEnd) {
      answer.complete = so_far->items < max_results;
      co_return;
    }
    if (got.type != protocol::MessageType::WorkspaceQueryStreamItem) co_return;  // foreign
    ++so_far->items;
    auto item = protocol::decode_workspace_query_stream_item(got.payload);
    if (!item) continue;
    answer.reported.insert(item->profile.workspace_id);
    protocol::WorkspaceHosting hosting{item->profile.workspace_id, answer.peer, peer_name,
                                       std::nullopt, item->profile.is_loaded};
    so_far->unfolded.push_back({std::move(item->profile), std::move(hosting)});
  }
}

}  // namespace

SyncPeer sync_peer_of(const protocol::NodeProfile& profile) {
  return SyncPeer{endpoint::dial_addr_of_profile(profile), profile.name};
}

asio::awaitable<std::expected<PeerAnswer, std::string>> sync_workspaces_from_peer(
    endpoint::Endpoint endpoint, WorkspaceCatalog catalog, SyncPeer peer,
    WorkspaceSyncSettings settings) {
  protocol::WorkspaceQueryStreamRequest request;
  request.version = 1;
  request.request_id = fresh_request_id();
  request.ttl = 0;
  request.max_results = settings.max_results;

  std::string alpn = kWorkspaceQueryAlpn;
  auto connecting = endpoint.connect(peer.addr, std::move(alpn));
  auto connected = co_await runtime::timeout(settings.connect_timeout, std::move(connecting));
  if (!connected) co_return std::unexpected(protocol_error("workspace sync connect timeout"));
  if (!*connected) co_return std::unexpected(protocol_error(connected->error().to_string()));
  endpoint::Connection connection = std::move(**connected);
  // Whatever the outcome, the exchange is over when this returns.
  struct Closer {
    endpoint::Connection& c;
    ~Closer() { c.close(0, "workspace sync done"); }
  } closer{connection};

  auto opening = connection.open_bi();
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(protocol_error(opened.error().to_string()));
  endpoint::BiStream stream = std::move(*opened);
  auto writing =
      endpoint::write_frame(stream.send, protocol::MessageType::WorkspaceQueryStreamRequest, request);
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(written.error().to_string());
  auto finishing = stream.send.finish();
  auto finished = co_await std::move(finishing);
  if (!finished) co_return std::unexpected(protocol_error(finished.error().text));

  auto so_far = std::make_shared<AnswerSoFar>();
  so_far->answer.peer = connection.remote_node_id();
  // One deadline for the whole answer: a timer armed and cancelled per frame cost more than
  // reading most frames.
  auto reading = read_answer(std::move(stream.recv), peer.name, settings.max_results, so_far);
  auto timed = runtime::timeout(settings.read_deadline, std::move(reading));
  auto read = co_await std::move(timed);
  auto folding = fold_unfolded(catalog, so_far);
  co_await std::move(folding);
  if (!read) {
    // What arrived is kept; the cut-off read's own failure is not the exchange's.
    ZINQ_DEBUG(kLogTarget, "workspace sync: read timeout");
    co_return std::move(so_far->answer);
  }
  if (so_far->error) co_return std::unexpected(std::move(*so_far->error));
  co_return std::move(so_far->answer);
}

asio::awaitable<void> sweep_peer(WorkspaceCatalog catalog, endpoint::Endpoint endpoint,
                                 SyncPeer peer, WorkspaceSyncSettings settings) {
  const std::string peer_text = peer.addr.id.did();
  auto exchanging = sync_workspaces_from_peer(endpoint, catalog, peer, settings);
  auto answer = co_await std::move(exchanging);
  if (!answer) {
    ZINQ_DEBUG(kLogTarget, "workspace sync: peer probe failed", field("peer", peer_text),
               field("error", answer.error()));
    co_return;
  }
  ZINQ_DEBUG(kLogTarget, "workspace sync: peer sweep complete", field("peer", peer_text),
             field("count", static_cast<std::uint64_t>(answer->reported.size())));
  if (!answer->complete) co_return;  // a partial answer never removes anything
  auto reconciling = catalog.reconcile_peer_hostings(answer->peer, std::move(answer->reported));
  (void)co_await std::move(reconciling);
}

asio::awaitable<void> sweep_all_peers(WorkspaceCatalog catalog, node_catalog::NodeCatalog nodes,
                                      endpoint::Endpoint endpoint, WorkspaceSyncSettings settings) {
  auto listing = nodes.list_reachable();
  auto reachable = co_await std::move(listing);
  if (!reachable || reachable->empty()) co_return;
  ZINQ_INFO(kLogTarget, "workspace sync: sweeping all peers",
            field("peer_count", static_cast<std::uint64_t>(reachable->size())));
  auto executor = co_await asio::this_coro::executor;
  runtime::Semaphore limiter(std::max<std::size_t>(settings.max_concurrent_peers, 1));
  std::vector<runtime::JoinHandle<void>> tasks;
  tasks.reserve(reachable->size());
  for (const auto& profile : *reachable) {
    auto acquiring = limiter.acquire();
    auto permit = co_await std::move(acquiring);
    if (!permit) break;
    auto one = [](WorkspaceCatalog c, endpoint::Endpoint e, SyncPeer p, WorkspaceSyncSettings s,
                  runtime::SemaphorePermit held) -> asio::awaitable<void> {
      auto sweeping = sweep_peer(std::move(c), std::move(e), std::move(p), s);
      co_await std::move(sweeping);
      held.release();
    };
    tasks.push_back(runtime::spawn(executor, one(catalog, endpoint, sync_peer_of(profile), settings,
                                                 std::move(*permit))));
  }
  for (auto& task : tasks) {
    auto joining = task.join();
    (void)co_await std::move(joining);  // a task's result, or its failure, is not looked at
  }
  auto counting = catalog.workspace_count();
  const auto size = co_await std::move(counting);
  ZINQ_INFO(kLogTarget, "workspace sync: sweep complete", field("catalog_size", size));
}

asio::awaitable<void> run_workspace_sync(WorkspaceCatalog catalog, node_catalog::NodeCatalog nodes,
                                         endpoint::Endpoint endpoint,
                                         WorkspaceSyncSettings settings, LoopTiming timing) {
  auto first = sweep_all_peers(catalog, nodes, endpoint, settings);
  co_await std::move(first);
  // Created after the first sweep, with its immediate first tick let pass.
  FixedRateTimer timer(settings.period, timing);
  for (;;) {
    auto ticking = timer.tick();
    co_await std::move(ticking);
    auto sweeping = sweep_all_peers(catalog, nodes, endpoint, settings);
    co_await std::move(sweeping);
    auto evicting = catalog.evict_stale(settings.stale_after);
    const auto evicted = co_await std::move(evicting);
    if (evicted > 0) {
      ZINQ_INFO(kLogTarget, "workspace sync: evicted stale entries", field("evicted", evicted));
    }
  }
}

}  // namespace zinq::workspace_catalog
