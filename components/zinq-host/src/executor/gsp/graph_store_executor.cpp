/*
 * Serves the Graph Store operations on a workspace branch: GET streams graphs, HEAD tests for one,
 * PUT replaces, POST merges and DELETE removes. Reads go through read_target, which checks the
 * caller and yields a state at the branch head. Changes are made on a temporary write branch: it
 * is forked from the target, hydrated, altered, committed and then finalized into the target, or
 * discarded if a step fails earlier. PUT and DELETE of the same graph on the same target take
 * turns through a shared Order, and the turn must be held until the branch has landed.
 */
#include <zinq/host/graph_store_executor.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

#include <zinq/blockstore/term_id.hpp>
#include <zinq/branch/write_branch_guard.hpp>
#include <zinq/core/error/gsp_error.hpp>
#include <zinq/core/name.hpp>
#include <zinq/core/uuid.hpp>
#include <zinq/runtime/blocking.hpp>
#include <zinq/runtime/lock_now.hpp>
#include <zinq/runtime/mutex.hpp>
#include <zinq/runtime/spawn.hpp>
#include <zinq/runtime/task_context.hpp>
#include <zinq/runtime/time.hpp>
#include <zinq/statement_pipeline/gsp_description.hpp>
#include <zinq/storage/bulk_loader.hpp>
#include <zinq/storage/context_commit.hpp>
#include <zinq/storage/graph_writes.hpp>
#include <zinq/storage/load_state.hpp>
#include <zinq/storage/pipeline_steps.hpp>
#include <zinq/rdf_turtle/turtle_writer.hpp>
#include <zinq/storage/storage_context.hpp>
#include <zinq/task/registry.hpp>
#include <zinq/task/task_id.hpp>
#include <zinq/telemetry/log.hpp>
#include <zinq/workspaces/capabilities/membership.hpp>
#include <zinq/workspaces/system_vocabulary.hpp>

#include "executor/gsp/ingest.hpp"
#include "executor/stream/page_streamer.hpp"

// g++ 12 pairs Asio's coroutine frame allocation with the wrong deallocation in some of the
// coroutines below and warns; Asio allocates and frees frames through its own matched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Every awaitable below is made in a statement of its own before it is awaited: g++ 12
// destroys the temporaries of a call inside a co_await expression twice.

namespace zinq::host {

using protocol::GraphStoreResponse;
using telemetry::field;

// One graph on one target: its PUTs and DELETEs take turns, each holding the turn until its
// branch has landed.
struct HostGraphStoreExecutor::Order {
  runtime::AsyncMutex turn;
};

namespace {

using Clock = std::chrono::steady_clock;
using Cid = blockstore::Cid;

constexpr std::string_view kNoWorkspace =
    "no workspace specified \xE2\x80\x94 set the X-ZINQ-Workspace header or ?workspace= query parameter";
constexpr std::string_view kWritePrefix = "import/gsp";
constexpr std::string_view kDeletePrefix = "import/gsp-delete";
constexpr std::string_view kUnauthorized = "UNAUTHORIZED";

// Whole milliseconds, rounded down, from the steady clock, so a change of the system time cannot
// make a step look negative.
std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

GraphStoreResponse write_failure(std::string text) {
  GraphStoreResponse out;
  // The busy case is recognised by this word in the error text. Rewording such an error further
  // down would lose the SERVER_BUSY code.
  if (text.find("backpressure") != std::string::npos) out.error_code = "SERVER_BUSY";
  out.error = std::move(text);
  return out;
}

// For failed membership checks only: the error code is what sets them apart from other failures.
GraphStoreResponse refusal(std::string text) {
  GraphStoreResponse out;
  out.error = std::move(text);
  out.error_code = std::string(kUnauthorized);
  return out;
}

void report_phase(std::string_view phase) {
  // The task id is added when the request runs under a task, so its phases can be told from those
  // of other requests.
  const std::string& task = runtime::current_task_id();
  if (task.empty()) {
    ZINQ_INFO(GSP_EXECUTOR_TARGET, "", field("task.phase", phase));
  } else {
    ZINQ_INFO(GSP_EXECUTOR_TARGET, "", field("task.phase", phase), field("task.id", task));
  }
}

bool is_system_graph(const std::optional<std::string>& graph_iri) {
  // No IRI means the default graph, which is not reserved. Otherwise the text must match a
  // reserved name exactly.
  if (!graph_iri) return false;
  const auto reserved = workspaces::sys::reserved_system_graphs();
  return std::find(reserved.begin(), reserved.end(),
      std::string_view(*graph_iri)) != reserved.end();
}

// Whether the state's graph manifest lists any subject of the graph.
asio::awaitable<std::expected<bool, std::string>> graph_exists(storage::StorageContext& state,
                                                                const blockstore::TermId& graph) {
  // The postings may still be on disk or in unmerged parts. Looking a graph up before they are
  // loaded could report an existing graph as absent.
  if (state.graph_manifest.lazy() || state.graph_manifest.any_awaits_merge()) {
    auto loading = state.graph_manifest.ensure_postings_loaded();
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(loaded.error().to_string());
  }
  const storage::PostingList* members = state.graph_manifest.get_posting_list(graph);
  // A graph whose posting list is there but empty counts as absent, so removing its last subject
  // makes it not found.
  co_return members != nullptr && !members->ids.empty();
}

// The caller holds an Active membership of at least `role` (`role_name` in the refusal).
asio::awaitable<std::expected<void, std::string>> check_role(const workspaces::WorkspaceHandle& handle,
                                                             const network::RequestCaller& caller,
                                                             workspaces::MemberRole role, std::string_view role_name) {
  // An anonymous caller has no identity to look up and is refused before the membership check
  // dereferences it.
  if (!caller.did) {
    co_return std::unexpected("an anonymous caller has no " + std::string(role_name) + " membership in " +
                              handle.workspace_id().urn());
  }
  auto checking = workspaces::require_member_role(handle, *caller.did, role);
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  co_return std::expected<void, std::string>();
}

// The caller may write the workspace: an Active membership of at least Writer.
asio::awaitable<std::expected<void, std::string>> check_writer(const workspaces::WorkspaceHandle& handle,
                                                               const network::RequestCaller& caller) {
  // Hands on the awaitable of check_role without being a coroutine itself. The role name is a
  // literal, so the view of it stays valid while the check is suspended.
  return check_role(handle, caller, workspaces::MemberRole::Writer, "Writer");
}

// Ends once `client` has answered no block for `limit`: a custodian that has stopped (a store
// that hangs, a connection that no longer answers). A store that is slow but keeps answering
// never ends it, however long the commit takes.
asio::awaitable<void> custody_stalled(std::chrono::milliseconds limit,
    const blockstore::CustodyClient& client) {
  // Looking eight times per limit keeps the overshoot to about an eighth. A limit of 8000 ms is
  // looked at every 1000 ms, while one of 5 ms would divide to 0 and is raised to 1 ms so that the
  // loop does not spin.
  const auto tick = std::max<std::chrono::milliseconds>(limit / 8, std::chrono::milliseconds(1));
  std::uint64_t seen = client.blocks_answered();
  Clock::time_point moved = Clock::now();
  for (;;) {
    auto sleeping = runtime::sleep_for(tick);
    co_await std::move(sleeping);
    const std::uint64_t now_seen = client.blocks_answered();
    // Any change in the count restarts the wait. With a limit of 8 s, a store that answers one
    // block every 5 s keeps the commit going.
    if (now_seen != seen) {
      seen = now_seen;
      moved = Clock::now();
    } else if (Clock::now() - moved >= limit) {
      co_return;
    }
  }
}

// The commit, abandoned ("commit timed out") only when custody stops answering for `limit`.
template <class Awaitable>
asio::awaitable<std::expected<Cid, std::string>> bounded_commit(std::chrono::milliseconds limit,
                                                                const blockstore::CustodyClient& client,
                                                                Awaitable committing) {
  auto watching = custody_stalled(limit, client);
  // The order of the arguments matters: index 0 below is the commit and index 1 the watcher. The
  // client is held by reference, so the state that owns it must outlive this call.
  auto racing = runtime::first_of(std::move(committing), std::move(watching));
  auto raced = co_await std::move(racing);
  if (raced.index() == 1) co_return std::unexpected(std::string("commit timed out"));
  auto& committed = std::get<0>(raced);
  if (!committed) co_return std::unexpected("commit failed: " + committed.error().to_string());
  co_return *committed;
}

// The write's own branch, removed now (and its guard let go) when the write stops short.
asio::awaitable<void> discard(const workspaces::WorkspaceHandle& handle,
    workspaces::WriteBranchStart& write) {
  // The guard is dismissed after the removal, so it stays in force while the removal is under way
  // and has nothing left to do afterwards.
  auto removing = branch::remove_write_branch(handle.branch_manager(), write.name);
  co_await std::move(removing);
  write.guard.dismiss();
}

asio::awaitable<std::optional<std::string>> branch_id_of(const workspaces::WorkspaceHandle& handle,
                                                         const core::BranchName& name) {
  auto locking = handle.branch_manager().lock.lock();
  auto guard = co_await std::move(locking);
  // The pointer leads into the registry, so the urn is copied out before the guard is released. A
  // branch that is not registered gives none.
  const core::BranchId* id = handle.branch_manager().registry.branch_id_of(name);
  co_return id == nullptr ? std::nullopt : std::optional<std::string>(id->urn());
}

asio::awaitable<std::expected<storage::StorageContext, std::string>> write_state(
    const workspaces::WorkspaceHandle& handle, const std::optional<Cid>& fork_point) {
  // A target without a commit has nothing to fork from, so the write starts on an empty state with
  // an empty dictionary.
  if (!fork_point) {
    const blockstore::BlockStore& store = handle.store();
    co_return storage::new_storage_context(store, hamt::Hamt(store), storage::Dictionary{});
  }
  // Loads the target's state as of the fork point, not its current head, which may have moved
  // since the branch was made.
  auto hydrating = handle.hydrate_state_for_write(*fork_point);
  auto hydrated = co_await std::move(hydrating);
  if (!hydrated) co_return std::unexpected("view at fork point: " + hydrated.error().to_string());
  co_return std::move(*hydrated);
}

// Lands a write whose reply does not wait: logs (and sets on the write's task) a failure. It
// keeps the graph's write order, and its turn in it, until the branch has landed.
asio::awaitable<void> land_unawaited(WorkspaceHandlePtr handle, Cid commit,
    workspaces::WriteBranchStart write,
                                     core::BranchName target, std::shared_ptr<void> order, runtime::MutexGuard turn,
                                     std::string operation_id,
                                     std::string task_id, std::shared_ptr<task::TaskRegistry> tasks) {
  // Everything this needs is passed by value, since the request that started it may have been
  // answered already.
  auto finalizing = handle->finalize_write(commit, std::move(write), std::move(target), true);
  auto finalized = co_await std::move(finalizing);
  // The turn is released before the Order that owns its mutex. From here on a waiting PUT or
  // DELETE of this graph can start from the landed result.
  turn.unlock();
  order.reset();
  if (finalized) co_return;
  const std::string text = "finalize: " + finalized.error().to_string();
  ZINQ_ERROR(GSP_EXECUTOR_TARGET, "GSP write failed after it was accepted", field("operation_id",
      operation_id),
             field("error", text));
  // The client has already been told that the write was accepted, so the task's error is where it
  // can learn of the failure. Without a task the log line above is the only record.
  if (tasks && !task_id.empty()) {
    auto parsed = task::parse_task_urn(task_id);
    if (parsed) {
      auto setting = tasks->set_task_error(*parsed, text);
      co_await std::move(setting);
    }
  }
}

constexpr std::string_view kGraphNotFound = "graph not found";
constexpr std::string_view kTurtleMediaType = "text/turtle";

// Carries no error code, unlike refusal and the busy case of write_failure.
GraphStoreResponse read_failure(std::string text) {
  GraphStoreResponse out;
  out.error = std::move(text);
  return out;
}

// The caller may read the workspace: an Active membership of at least Reader.
asio::awaitable<std::expected<void, std::string>> check_reader(const workspaces::WorkspaceHandle& handle,
                                                               const network::RequestCaller& caller) {
  return check_role(handle, caller, workspaces::MemberRole::Reader, "Reader");
}

// The caller may see the reserved system graphs in a read of every graph: an Active Admin or
// Owner (the keyring stays hidden all the same).
asio::awaitable<bool> sees_system_graphs(const workspaces::WorkspaceHandle& handle,
                                         const network::RequestCaller& caller) {
  if (!caller.did) co_return false;
  auto checking = workspaces::require_member_role(handle, *caller.did,
      workspaces::MemberRole::Admin);
  auto checked = co_await std::move(checking);
  // A caller below Admin is no error here. The read goes on without the system graphs.
  co_return checked.has_value();
}

// The syntax a GET writes, by the media type byte for byte: every graph is always N-Quads or
// TriG, since N-Triples and Turtle cannot name graphs.
stream::BodySyntax get_syntax(std::string_view media, bool every_graph) {
  // The order of the tests matters: the two syntaxes that can name graphs are honoured for any
  // read, then every_graph settles the rest. "text/turtle" gives Turtle for one graph but N-Quads
  // for all of them, and "text/turtle; charset=utf-8" matches nothing, so one graph comes out as
  // N-Triples.
  if (media == "application/n-quads") return stream::BodySyntax::NQuads;
  if (media == "application/trig") return stream::BodySyntax::Trig;
  if (every_graph) return stream::BodySyntax::NQuads;
  if (media == kTurtleMediaType) return stream::BodySyntax::Turtle;
  return stream::BodySyntax::NTriples;
}

}  // namespace

std::string format_gsp_error(const core::GspError& error) { return error.to_string(); }

// A setting of zero reader threads becomes one, since payloads are read through this pool.
HostGraphStoreExecutor::HostGraphStoreExecutor(SharedNodeState state, GraphStoreSettings settings)
    : state_(std::move(state)),
      settings_(std::move(settings)),
      readers_(std::make_shared<runtime::BlockingPool>(std::max<std::size_t>(1,
          settings_.reader_threads))) {}

HostGraphStoreExecutor::~HostGraphStoreExecutor() = default;

// Shared with the download executor. The three failures (no id, an id that does not parse, a
// workspace that does not open) differ only in their text.
asio::awaitable<std::expected<WorkspaceHandlePtr, std::string>> resolve_workspace_handle(
    const SharedNodeState& state, const std::optional<std::string>& workspace_id) {
  if (!workspace_id) co_return std::unexpected(std::string(kNoWorkspace));
  auto id = core::parse_workspace_id(*workspace_id);
  if (!id) co_return std::unexpected("invalid workspace ID: " + id.error().to_string());
  auto opening = state->registry_get_or_open(*id);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected("workspace not found: " + id->urn());
  co_return std::move(*opened);
}

asio::awaitable<std::expected<core::BranchName, std::string>> resolve_target_branch(
    const workspaces::WorkspaceHandle& handle, const std::optional<core::BranchRef>& target) {
  // With no target named, the request goes to the default branch.
  const core::BranchRef ref = target.value_or(core::BranchRef(core::default_branch_name()));
  std::optional<std::string> found;
  {
    // Held for one look-up: taken at once when free, without a trip through the executor.
    auto locking = runtime::lock_now(handle.branch_manager().lock);
    auto guard = co_await std::move(locking);
    if (const branch::BranchEntry* entry = handle.branch_manager().registry.lookup_branch_by_ref(ref)) {
      // The entry is the registry's, so its name is copied before the guard ends.
      found = entry->name;
    }
  }
  if (found) {
    auto name = core::branch_name_from_text(*found);
    if (!name) co_return std::unexpected(name.error().to_string());
    co_return std::move(*name);
  }
  const auto* name = std::get_if<core::BranchName>(&ref);
  // The default branch is accepted even when the registry does not hold it, so a first write need
  // not find it there. Any other unknown branch is refused.
  if (name != nullptr && *name == core::default_branch_name()) co_return *name;
  const std::string text = name != nullptr ? name->str() : std::get<core::BranchId>(ref).urn();
  co_return std::unexpected("target branch " + text + " not found");
}

// Gives callers with the same key the same Order for as long as one of them holds it. The map
// keeps weak pointers, so it does not keep an Order alive itself, and each call sweeps out the
// expired ones to stop the map growing with old graphs.
std::shared_ptr<HostGraphStoreExecutor::Order> HostGraphStoreExecutor::order_of(const std::string& key) {
  std::lock_guard lock(orders_mu_);
  for (auto it = orders_.begin(); it != orders_.end();) {
    it = it->second.expired() ? orders_.erase(it) : std::next(it);
  }
  // A key not seen before gets an empty weak pointer from operator[], which locks to null and
  // leads to a new Order. The sweep, look-up and insertion share one lock, so two first callers
  // cannot end up with separate turns.
  std::shared_ptr<Order> order = orders_[key].lock();
  if (!order) {
    order = std::make_shared<Order>();
    orders_[key] = order;
  }
  return order;
}

// What GET and HEAD share: the opened workspace, the graph asked for and a state of their own to
// read it from.
struct HostGraphStoreExecutor::ReadTarget {
  WorkspaceHandlePtr handle;
  std::string graph_text;
  blockstore::TermId graph_id;
  std::optional<storage::StorageContext> state;  // none: the target has no head yet
};

// The target's state at its head, for a caller who may read the workspace; the response to
// answer instead when the request goes no further.
asio::awaitable<std::expected<HostGraphStoreExecutor::ReadTarget, GraphStoreResponse>>
HostGraphStoreExecutor::read_target(const protocol::GraphStoreRequest& request,
                                    const network::RequestCaller& caller) {
  // The caller's membership is checked before the graph or the branch is looked at.
  auto resolving = resolve_workspace_handle(state_, request.workspace_id);
  auto handle = co_await std::move(resolving);
  if (!handle) co_return std::unexpected(read_failure(std::move(handle.error())));
  auto checking = check_reader(**handle, caller);
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(refusal(std::move(checked.error())));
  // A system graph asked for by name reads as not found, whatever the caller's role. System graphs
  // show only in a GET of all graphs.
  if (is_system_graph(request.graph_iri)) co_return std::unexpected(read_failure(std::string(kGraphNotFound)));
  auto targeting = resolve_target_branch(**handle, request.target_branch);
  auto target = co_await std::move(targeting);
  if (!target) co_return std::unexpected(read_failure(std::move(target.error())));
  std::optional<Cid> head;
  {
    // One look-up again: taken at once when free, as the target's was.
    auto locking = runtime::lock_now((*handle)->branch_manager().lock);
    auto guard = co_await std::move(locking);
    // No head is not a failure here. It leaves the state empty, and GET and HEAD each decide what
    // that means.
    head = (*handle)->branch_manager().registry.branch_head(*target);
  }
  ReadTarget out{*handle, request.graph_iri.value_or(std::string(blockstore::kDefaultGraphIri)),
                 blockstore::graph_id_or_default(request.graph_iri), std::nullopt};
  if (head) {
    // The workspace's live state is the head of "main" once loaded: a read of it shares its
    // dictionary and indexes instead of loading a second copy of them.
    {
      auto reading = (*handle)->handle_read_context();
      auto guard = co_await std::move(reading);
      const storage::StorageContext& live = *guard;
      // Forked only when the live state stands at exactly the head just read. For another branch,
      // or a live state at some other commit, the state is loaded from the commit instead.
      if (live.head == head) out.state.emplace(storage::fork_storage_context(live));
    }
    if (out.state) co_return std::move(out);
    auto hydrating = (*handle)->hydrate_state(*head);
    auto hydrated = co_await std::move(hydrating);
    if (!hydrated) co_return std::unexpected(read_failure("load state: " + hydrated.error().to_string()));
    out.state.emplace(std::move(*hydrated));
  }
  co_return std::move(out);
}

asio::awaitable<network::GraphStoreRead> HostGraphStoreExecutor::get(protocol::GraphStoreRequest request,
                                                                    network::RequestCaller caller) {
  // Keeps the executor alive while this coroutine is suspended, because the steps below use its
  // members.
  auto self = shared_from_this();
  const std::string media = request.content_type.value_or(std::string(gsp::kNTriplesMediaType));
  const bool every_graph = !request.graph_iri;
  const stream::BodySyntax syntax = get_syntax(media, every_graph);
  // read_target takes both arguments by reference. They stay in this frame until it has been
  // awaited.
  auto targeting = read_target(request, caller);
  auto target = co_await std::move(targeting);
  if (!target) co_return network::GraphStoreRead{std::move(target.error()), nullptr, {}};
  GraphStoreResponse found;
  found.success = true;
  found.has_stream_data = true;
  // The type actually written, which may differ from the one asked for, as when Turtle is
  // requested for all graphs.
  const std::string written_type(stream::media_type_of(syntax));
  if (!target->state) {
    if (!every_graph) co_return network::GraphStoreRead{read_failure(std::string(kGraphNotFound)),
        nullptr, {}};
    // A workspace without a head has no graphs: an empty body.
    stream::BytePipe pipe = stream::make_byte_pipe();
    // Nothing is written to this pipe: its writing end goes away when this scope is left, which
    // ends the body.
    co_return network::GraphStoreRead{std::move(found), std::move(pipe.reader), written_type};
  }
  bool with_system = false;
  if (every_graph) {
    // Asked only for a read of all graphs, the one case in which system graphs could appear.
    auto asking = sees_system_graphs(*target->handle, caller);
    with_system = co_await std::move(asking);
  }
  const std::optional<blockstore::TermId> graph =
      every_graph ? std::nullopt : std::optional<blockstore::TermId>(target->graph_id);
  // Selected before the stream starts, so a failure or a missing graph can still be answered as an
  // error instead of as a broken body.
  auto selecting = stream::select_graphs(*target->state, graph, with_system);
  auto selected = co_await std::move(selecting);
  if (!selected) co_return network::GraphStoreRead{read_failure(std::move(selected.error())),
      nullptr, {}};
  // A single graph with nothing selected does not exist. For a read of all graphs an empty
  // selection is a valid, empty answer.
  if (!every_graph && selected->empty()) {
    co_return network::GraphStoreRead{read_failure(std::string(kGraphNotFound)), nullptr, {}};
  }
  stream::BytePipe pipe = stream::make_byte_pipe();
  // The state, the selection and the writer move into the task, which runs on after this reply has
  // been returned. Nothing below may use them.
  runtime::spawn_detached(target->handle->executor(),
                          stream::stream_body(std::move(*target->state), std::move(pipe.writer),
                                              std::move(*selected), syntax,
                                              stream::BodyKind::GraphStoreGet, media));
  co_return network::GraphStoreRead{std::move(found), std::move(pipe.reader), written_type};
}

asio::awaitable<GraphStoreResponse> HostGraphStoreExecutor::head(protocol::GraphStoreRequest request,
                                                                network::RequestCaller caller) {
  auto self = shared_from_this();
  auto targeting = read_target(request, caller);
  auto target = co_await std::move(targeting);
  if (!target) co_return std::move(target.error());
  // No head means no graphs, so there is nothing to test.
  if (!target->state) co_return read_failure(std::string(kGraphNotFound));
  // Only the manifest is consulted; no quads are read. A request without a graph IRI tests the
  // default graph here, where GET takes it to mean all graphs.
  auto testing = graph_exists(*target->state, target->graph_id);
  auto exists = co_await std::move(testing);
  if (!exists) co_return read_failure("ensure indexes loaded: " + exists.error());
  if (!*exists) co_return read_failure(std::string(kGraphNotFound));
  GraphStoreResponse out;
  out.success = true;
  co_return out;
}

asio::awaitable<GraphStoreResponse> HostGraphStoreExecutor::put(protocol::GraphStoreRequest request,
                                                               network::GraphStorePayload payload,
                                                               network::RequestCaller caller) {
  // PUT and POST differ only in this flag. With it set, write takes a turn, clears the graph first
  // and records a description of it.
  auto writing = write(true, std::move(request), std::move(payload), std::move(caller));
  co_return co_await std::move(writing);
}

asio::awaitable<GraphStoreResponse> HostGraphStoreExecutor::post(protocol::GraphStoreRequest request,
                                                                network::GraphStorePayload payload,
                                                                network::RequestCaller caller) {
  auto writing = write(false, std::move(request), std::move(payload), std::move(caller));
  co_return co_await std::move(writing);
}

// Runs a PUT or POST from checks to reply. After the write branch exists, steps no longer return
// on error: they set `failure`, later steps are skipped, and one place discards the branch. Keep
// new steps to that pattern, or an early return would bypass the discard.
asio::awaitable<GraphStoreResponse> HostGraphStoreExecutor::write(bool replace,
                                                                 protocol::GraphStoreRequest request,
                                                                 network::GraphStorePayload payload,
                                                                 network::RequestCaller caller) {
  auto self = shared_from_this();
  auto resolving = resolve_workspace_handle(state_, request.workspace_id);
  auto handle = co_await std::move(resolving);
  if (!handle) co_return write_failure(std::move(handle.error()));
  auto checking = check_writer(**handle, caller);
  auto checked = co_await std::move(checking);
  if (!checked) co_return refusal(std::move(checked.error()));
  auto targeting = resolve_target_branch(**handle, request.target_branch);
  auto target = co_await std::move(targeting);
  if (!target) co_return write_failure(std::move(target.error()));
  // The IRI can be dereferenced here because is_system_graph answers false without one.
  if (is_system_graph(request.graph_iri)) {
    co_return write_failure("graph " + *request.graph_iri + " is a system graph and cannot be written");
  }
  const std::string graph_text = request.graph_iri.value_or(std::string(blockstore::kDefaultGraphIri));
  const blockstore::TermId graph_id = blockstore::graph_id_or_default(request.graph_iri);
  // A reply that does not wait for the merge needs an id to report the outcome under.
  std::optional<std::string> operation_id = request.operation_id;
  // The id is made up when the client gave none. The unawaited path below dereferences it, so it
  // must be set whenever sync is off.
  if (!operation_id && (request.async_mode || !request.sync)) operation_id = core::uuid_v4().to_string();
  const bool accepted = request.async_mode || !request.sync;
  const std::string content_type = request.content_type.value_or(std::string(gsp::kNTriplesMediaType));

  const Clock::time_point total_start = Clock::now();
  report_phase("receiving");
  runtime::MutexGuard turn;
  std::shared_ptr<Order> order;
  if (replace) {
    // The key is workspace, branch and graph, parted by newlines. PUTs of two different graphs do
    // not wait for each other, and neither do PUTs of one graph to two branches.
    order = order_of((*handle)->workspace_id().urn() + '\n' + target->str() + '\n' + graph_text);
    // A POST takes no turn, since it adds to the graph and does not depend on what it replaces.
    auto waiting = order->turn.lock();
    turn = co_await std::move(waiting);
  }

  Clock::time_point step = Clock::now();
  // Begun after the turn is taken, so the fork point already includes the previous PUT or DELETE
  // of this graph. Forking earlier would leave that write's quads out of what is cleared below.
  auto beginning = (*handle)->begin_branch_write(kWritePrefix, *target);
  auto begun = co_await std::move(beginning);
  if (!begun) co_return write_failure("create branch: " + begun.error().to_string());
  // Looked up now because the write record is moved away when the branch is finalized.
  auto looking = branch_id_of(**handle, begun->name);
  const std::optional<std::string> branch_id = co_await std::move(looking);
  const std::uint64_t create_branch_ms = ms_since(step);

  // Every failure from here on removes the write branch before it answers.
  std::optional<std::string> failure;
  step = Clock::now();
  auto hydrating = write_state(**handle, begun->fork_point);
  auto state = co_await std::move(hydrating);
  const std::uint64_t hydrate_ms = ms_since(step);
  // A failed load sets `failure`, and the steps that dereference the state all test it first.
  if (!state) failure = std::move(state.error());
  if (!failure && request.graph_iri) {
    // Puts the IRI in the dictionary, so the graph's id can be turned back into text, and checks
    // it on the way. The default graph gets no entry here.
    auto interned = state->mutable_dictionary().intern_term_id(*request.graph_iri);
    if (!interned) failure = format_gsp_error(core::GspError::InvalidGraphIri{*request.graph_iri});
  }

  bool existed = false;
  step = Clock::now();
  if (!failure && replace) {
    // Tested before anything is cleared or loaded, since the answer also decides whether the reply
    // says the graph was created.
    auto testing = graph_exists(*state, graph_id);
    auto exists = co_await std::move(testing);
    if (!exists) {
      failure = "ensure indexes loaded: " + exists.error();
    } else if (*exists) {
      existed = true;
      // Clearing needs the full indexes, which is more than graph_exists had to load. A PUT of a
      // new graph skips this cost.
      auto loading = storage::ensure_indexes_loaded(*state);
      auto loaded = co_await std::move(loading);
      if (!loaded) failure = "ensure indexes loaded: " + loaded.error().to_string();
      if (!failure) {
        auto clearing = storage::clear_graph(*state, graph_id);
        auto cleared = co_await std::move(clearing);
        if (!cleared) failure = "delete existing graph: " + cleared.error();
      }
    }
  }
  // Covers the existence test and the clearing, and is close to zero for a POST.
  const std::uint64_t delete_ms = ms_since(step);

  std::optional<storage::BulkLoader> loader;
  gsp::IngestStatistics stats;
  step = Clock::now();
  if (!failure) {
    report_phase("parsing");
    storage::BulkLoadLimits limits;
    limits.buffer_quads = settings_.load_buffer_quads;
    limits.run_entries = settings_.load_run_entries;
    // Built side by side, the four indexes and the page table keep many more puts in flight:
    // the custodian syncs each group of puts once, and its groups grow with them.
    limits.build_indexes_apart = true;
    // Made after the clearing, so the loader starts from a state without the old quads.
    loader.emplace(*state, std::move(limits));
    gsp::IngestInput input{request.source, content_type, graph_text, graph_id,
                           settings_.max_payload_bytes, settings_.max_line_bytes, readers_};
    auto ingesting = gsp::ingest_rdf(std::move(input), std::move(payload), *loader);
    auto ingested = co_await std::move(ingesting);
    if (!ingested) {
      failure = std::move(ingested.error());
    } else {
      // Counts what the payload held. The description quads written below are not added to it, so
      // the reply reports the client's own triples.
      stats = std::move(*ingested);
    }
  }
  const std::uint64_t parse_insert_ms = ms_since(step);

  step = Clock::now();
  if (!failure && replace && request.graph_iri) {
    // Built after the payload is in, because it takes the ingest statistics. Only a PUT of a named
    // graph gets one; the default graph has no IRI to describe.
    auto description = statement_pipeline::build_gsp_put_dataset_description(
        *request.graph_iri, graph_id, content_type, stats, loader->context().mutable_dictionary(),
        std::chrono::system_clock::now());
    for (blockstore::EncodedQuad& quad : description) {
      // These quads go through the same loader as the payload, so the graph and its description
      // land in one commit.
      auto writing = loader->write_quad(std::move(quad));
      auto written = co_await std::move(writing);
      if (!written) {
        failure = "insert metadata: page write: " + written.error();
        break;
      }
    }
  }
  const std::uint64_t metadata_ms = ms_since(step);

  std::optional<Cid> commit;
  step = Clock::now();
  if (!failure) {
    report_phase("committing");
    const std::string_view message = replace ? "GSP PUT: replace graph" : "GSP POST: merge triples";
    // The loader is used up by the commit. The limit is on silence from the store and not on the
    // whole duration, so a large load may take longer than commit_timeout.
    auto committing = bounded_commit(settings_.commit_timeout, *state->custody_client().client(),
                                     std::move(*loader).commit(*state, message));
    auto committed = co_await std::move(committing);
    if (!committed) {
      failure = std::move(committed.error());
    } else {
      commit = *committed;
    }
  }
  const std::uint64_t commit_ms = ms_since(step);
  // The loader worked on this state, so it is dropped before the branch is discarded or finalized.
  loader.reset();

  if (failure) {
    auto discarding = discard(**handle, *begun);
    co_await std::move(discarding);
    // The branch is already gone when the client hears of the failure, so a retry starts afresh.
    co_return write_failure(std::move(*failure));
  }

  step = Clock::now();
  if (request.sync) {
    // Takes over the write record together with its guard. That is why a failure here returns
    // directly, without going through discard.
    auto finalizing = (*handle)->finalize_write(*commit, std::move(*begun), *target, true);
    auto finalized = co_await std::move(finalizing);
    if (!finalized) co_return write_failure("finalize: " + finalized.error().to_string());
  } else {
    // The turn and its Order move into the spawned task, so the next PUT of this graph waits for
    // the landing and not just for this reply. For a POST both are empty. The task id is read
    // here, while still running under the request.
    runtime::spawn((*handle)->executor(),
                   land_unawaited(*handle, *commit, std::move(*begun), *target, std::move(order),
                       std::move(turn), *operation_id,
                                  runtime::current_task_id(), settings_.tasks));
  }
  // For an unawaited write this measures only the handing over, not the landing.
  const std::uint64_t finalize_ms = ms_since(step);

  if (replace) {
    ZINQ_INFO(GSP_EXECUTOR_TARGET, "GSP PUT complete", field("graph", graph_text), field("quads",
        stats.triples),
              field("total_ms", ms_since(total_start)), field("create_branch_ms", create_branch_ms),
              field("hydrate_ms", hydrate_ms), field("delete_ms", delete_ms),
              field("parse_insert_ms", parse_insert_ms), field("metadata_ms", metadata_ms),
              field("commit_ms", commit_ms), field("finalize_ms", finalize_ms), field("existed",
                  existed));
  } else {
    ZINQ_INFO(GSP_EXECUTOR_TARGET, "GSP POST complete", field("quads", stats.triples));
  }
  GraphStoreResponse out;
  out.success = true;
  out.quad_count = stats.triples;
  // True only for a PUT of a graph that had no subjects at the fork point. A POST does not test
  // for the graph and so reports false.
  out.created = replace && !existed;
  out.accepted = accepted;
  out.branch_id = branch_id;
  out.operation_id = operation_id;
  co_return out;
}

// Removes one graph by the same route as a PUT: turn, write branch, clear, commit, finalize. There
// is no payload to load, so the state is committed directly without a bulk loader. Errors are
// collected in `failure` so that the write branch is discarded in one place.
asio::awaitable<GraphStoreResponse> HostGraphStoreExecutor::delete_graph(protocol::GraphStoreRequest request,
                                                                        network::RequestCaller caller) {
  auto self = shared_from_this();
  auto resolving = resolve_workspace_handle(state_, request.workspace_id);
  auto handle = co_await std::move(resolving);
  if (!handle) co_return read_failure(std::move(handle.error()));
  auto checking = check_writer(**handle, caller);
  auto checked = co_await std::move(checking);
  if (!checked) co_return refusal(std::move(checked.error()));
  // The branch named is the one the graph leaves, as for PUT and POST.
  auto targeting = resolve_target_branch(**handle, request.target_branch);
  auto target = co_await std::move(targeting);
  if (!target) co_return read_failure(std::move(target.error()));
  if (is_system_graph(request.graph_iri)) {
    co_return read_failure("graph " + *request.graph_iri + " is a system graph and cannot be written");
  }
  const std::string graph_text = request.graph_iri.value_or(std::string(blockstore::kDefaultGraphIri));
  const blockstore::TermId graph_id = blockstore::graph_id_or_default(request.graph_iri);

  // The same key as in write, so a DELETE also takes turns with PUTs of this graph. The Order is
  // declared before the turn and is therefore destroyed after it.
  auto order = order_of((*handle)->workspace_id().urn() + '\n' + target->str() + '\n' + graph_text);
  auto waiting = order->turn.lock();
  runtime::MutexGuard turn = co_await std::move(waiting);

  // Begun with the turn in hand, so a PUT that has just landed is part of the state searched here.
  auto beginning = (*handle)->begin_branch_write(kDeletePrefix, *target);
  auto begun = co_await std::move(beginning);
  if (!begun) co_return read_failure("create branch: " + begun.error().to_string());
  auto looking = branch_id_of(**handle, begun->name);
  const std::optional<std::string> branch_id = co_await std::move(looking);

  std::optional<std::string> failure;
  bool found = false;
  auto hydrating = write_state(**handle, begun->fork_point);
  auto state = co_await std::move(hydrating);
  if (!state) failure = std::move(state.error());
  if (!failure) {
    auto testing = graph_exists(*state, graph_id);
    auto exists = co_await std::move(testing);
    // A failed test is an error of its own and must not be taken for a missing graph, so `found`
    // is set only from an actual answer.
    if (!exists) failure = "ensure indexes loaded: " + exists.error();
    if (exists) found = *exists;
  }
  if (!failure && found) {
    // Loaded only when there is a graph to clear; a DELETE of a missing graph costs no more than
    // the existence test.
    auto loading = storage::ensure_indexes_loaded(*state);
    auto loaded = co_await std::move(loading);
    if (!loaded) failure = "ensure indexes loaded: " + loaded.error().to_string();
  }
  if (!failure && found) {
    auto clearing = storage::clear_graph(*state, graph_id);
    auto cleared = co_await std::move(clearing);
    if (!cleared) failure = "delete graph quads: " + cleared.error();
  }
  std::optional<Cid> commit;
  if (!failure && found) {
    // The same limit on a silent store as for PUT and POST. On a timeout `commit` stays empty and
    // the branch is discarded.
    auto committing = bounded_commit(settings_.commit_timeout, *state->custody_client().client(),
                                       storage::context_commit(*state, "GSP DELETE: remove graph"));
    auto committed = co_await std::move(committing);
    if (!committed) {
      failure = std::move(committed.error());
    } else {
      commit = *committed;
    }
  }
  // A missing graph also ends here: its write branch exists by now and has to be removed just as
  // after a failure.
  if (failure || !found) {
    auto discarding = discard(**handle, *begun);
    co_await std::move(discarding);
    if (failure) co_return read_failure(std::move(*failure));
    co_return read_failure("graph not found");
  }
  // Reached only with a commit. The landing is awaited whatever the request's sync and async
  // settings are, and the turn is held until this coroutine ends.
  auto finalizing = (*handle)->finalize_write(*commit, std::move(*begun), *target, true);
  auto finalized = co_await std::move(finalizing);
  if (!finalized) co_return read_failure("finalize: " + finalized.error().to_string());
  GraphStoreResponse out;
  out.success = true;
  out.branch_id = branch_id;
  co_return out;
}

}  // namespace zinq::host
