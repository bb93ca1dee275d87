// A node state with one workspace made by genesis (its owner an Active Owner), opened through
// the bouncer, and the graph-store executor over it; the payload of a write cut into pieces of
// a given size; and the read side the checks use: the quads of a graph on main, its TriG text,
// main's head and the live branches.
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zinq/blockstore/block_store.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/bouncer/bouncer.hpp>
#include <zinq/branch/branch_entry.hpp>
#include <zinq/core/did_key.hpp>
#include <zinq/core/node_id.hpp>
#include <zinq/host/graph_store_executor.hpp>
#include <zinq/host/node_state.hpp>
#include <zinq/rdf_turtle/turtle_writer.hpp>
#include <zinq/runtime/channel.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/storage/pipeline_steps.hpp>
#include <zinq/telemetry/metrics.hpp>
#include <zinq/workspaces/capabilities/membership.hpp>
#include <zinq/workspaces/handle_builder.hpp>

#include "host_test_support.hpp"

namespace zinq::host::test {

inline constexpr std::string_view kGspOwnerDid = "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK";
inline constexpr std::string_view kGspWriterDid = "did:key:z6MkjchhfUsD6mmvni8mCdXHw216Xrm9bQe2mBH1P5RDjVJG";
inline constexpr std::string_view kGspStrangerDid = "did:key:z6MkiTBz1ymuepAQ4HEHYSF1H8quG5GLVVQR3djdX3mDooWp";

// The document in pieces of at most `step` bytes, then its end.
inline network::GraphStorePayload payload_of(std::string_view text, std::size_t step = 65'536,
                                             std::optional<std::string> failure = std::nullopt) {
  // Each piece is an owned copy, so the payload does not depend on the text after this function
  // returns.
  std::vector<std::string> pieces;
  // Empty text gives no pieces at all, and step must be above zero or the loop never ends. With 10
  // bytes and a step of 4 the pieces are 4, 4 and 2 bytes.
  for (std::size_t at = 0; at < text.size(); at += step) pieces.emplace_back(text.substr(at, step));
  // All is queued before anyone reads and the results of try_send are dropped, so the channel
  // needs room for every piece and the failure. Three pieces give a capacity of 5, of which at
  // most 4 are used.
  auto [tx, rx] = runtime::make_channel<network::GraphStorePayloadPiece>(pieces.size() + 2);
  for (std::string& piece : pieces) (void)tx.try_send(network::GraphStorePayloadPiece(std::move(piece)));
  // The failure is queued after all the pieces, so a reader gets the whole text before it meets
  // the error.
  if (failure) (void)tx.try_send(network::GraphStorePayloadPiece(std::unexpected(*failure)));
  // No end marker is sent: the sender goes out of scope here, and that ends the payload. The move
  // must be written out, because a structured binding is not moved implicitly on return.
  return std::move(rx);
}

// Runs each request to its end with block_on on a runtime of its own, so tests read as plain
// sequential code. Refusals by the executor come back inside the response; the value() calls
// around block_on unwrap only the outer result and throw if that failed.
class GspHarness {
 public:
  // With `directory` the workspace is kept there (head file, branch files).
  explicit GspHarness(blockstore::BlockStore store, GraphStoreSettings settings = {},
                      std::optional<std::filesystem::path> directory = std::nullopt)
      : rt_(4), settings_(std::move(settings)) {
    bouncer::BouncerOptions options;
    // The bouncer keeps a pointer to the registry, which is why metrics_ is declared before
    // bouncer_ and so destroyed after it.
    options.metrics = &metrics_;
    host_ = memory_handle(rt_.executor(), ws_id(core::WorkspaceKind::HostRoot, 1));
    loader_ = std::make_shared<CountingLoader>(rt_.executor());
    // The state comes before the bouncer, since both the eviction listener and the residency are
    // tied to it.
    state_ = SharedNodeState(node_state_new(host_));
    bouncer_ = std::make_shared<bouncer::Bouncer>(loader_, bouncer::BouncerConfig{}, options);
    bouncer_->set_eviction_listener(registry_eviction_listener(state_));
    (void)state_->state_install_residency(bouncer_);
    workspaces::WorkspaceHandleBuilder b{.name = "Graphs",
                                         .kind = protocol::WorkspaceKind::Workspace,
                                         .block_store = std::move(store),
                                         .directory = std::move(directory),
                                         .owner = core::parse_did_key(kGspOwnerDid).value()};
    // The outer value() unwraps block_on, the inner one the build itself. Either failure throws
    // out of the constructor, so no test runs on a half-made harness.
    handle_ = rt_.block_on(workspaces::build_workspace_handle(rt_.executor(), std::move(b))).value().value().handle;
    id_ = handle_->workspace_id().urn();
    // Without this the loader would answer the first open with a new empty workspace under the
    // same id. It hands the prepared handle out once; a second load would get such an empty one,
    // while handle_ still points at the first.
    loader_->prepare(handle_);
    executor_ = std::make_shared<HostGraphStoreExecutor>(state_, settings_);
  }

  protocol::GraphStoreRequest request(protocol::GraphStoreOperation op, std::optional<std::string> graph,
                                      std::string content_type = "application/n-triples") const {
    protocol::GraphStoreRequest r;
    r.operation = op;
    r.workspace_id = id_;
    r.graph_iri = std::move(graph);
    r.content_type = std::move(content_type);
    return r;
  }
  // Only put lets the test choose the piece size; post sends its body with the default step.
  protocol::GraphStoreResponse put(protocol::GraphStoreRequest r, std::string_view body, std::size_t step = 65'536,
                                   std::string_view who = kGspOwnerDid) {
    return rt_.block_on(executor_->put(std::move(r), payload_of(body, step), caller(who))).value();
  }
  protocol::GraphStoreResponse post(protocol::GraphStoreRequest r, std::string_view body,
                                    std::string_view who = kGspOwnerDid) {
    return rt_.block_on(executor_->post(std::move(r), payload_of(body), caller(who))).value();
  }
  protocol::GraphStoreResponse remove(protocol::GraphStoreRequest r, std::string_view who = kGspOwnerDid) {
    return rt_.block_on(executor_->delete_graph(std::move(r), caller(who))).value();
  }
  protocol::GraphStoreResponse head(protocol::GraphStoreRequest r,
                                    std::string_view who = kGspOwnerDid) {
    return rt_.block_on(executor_->head(std::move(r), caller(who))).value();
  }
  // A GET read to its end: the response, the body read so far, the media type written and
  // the body's failure (empty when it ended cleanly).
  struct ReadBack {
    protocol::GraphStoreResponse response;
    std::string body;
    std::string content_type;
    std::string error;
  };
  ReadBack get(protocol::GraphStoreRequest r, std::string_view who = kGspOwnerDid) {
    network::GraphStoreRead read = rt_.block_on(executor_->get(std::move(r), caller(who))).value();
    ReadBack out{std::move(read.response), {}, std::move(read.content_type), {}};
    // A response without a body leaves both body and error empty.
    if (!read.body) return out;
    // Longer bodies take several rounds: 20,000 bytes need at least three reads, for instance
    // 8192, 8192 and 3616.
    std::vector<std::uint8_t> buffer(8192);
    for (;;) {
      // value() unwraps only block_on; the result of the read itself stays in got, so a failure
      // partway is recorded instead of thrown, and the bytes read before it stay in out.body.
      auto got = rt_.block_on(read.body->read_some(buffer)).value();
      if (!got) {
        out.error = got.error();
        break;
      }
      // A read of zero bytes is the clean end.
      if (*got == 0) break;
      out.body.append(reinterpret_cast<const char*>(buffer.data()), *got);
    }
    return out;
  }
  // The caller as the service verified it; the peer is a node key of the test's own.
  static network::RequestCaller caller(std::string_view who) {
    network::RequestCaller c{std::nullopt, core::parse_node_id_hex(std::string(64, 'a')).value()};
    // An empty who leaves the DID unset, which makes a request from a caller with no identity.
    if (!who.empty()) c.did = std::string(who);
    return c;
  }

  // The quads of the graph on main, and the dictionary that names them.
  std::vector<blockstore::EncodedQuad> quads(std::optional<std::string> graph, std::string* trig = nullptr) {
    // The coroutine uses the lambda's reference captures, which holds only because block_on
    // finishes within this same expression. Stored and awaited later, they would dangle.
    return rt_.block_on([&]() -> asio::awaitable<std::vector<blockstore::EncodedQuad>> {
             auto reading = handle_->handle_read_context();
             auto guard = co_await std::move(reading);
             // ctx refers into the guard, so the guard has to live until the quads are filtered
             // and the TriG is written.
             const storage::StorageContext& ctx = *guard;
             const blockstore::TermId id = blockstore::graph_id_or_default(graph);
             std::vector<blockstore::TermId> subjects;
             // The manifest lists the subjects of a graph; a graph it does not know leaves the
             // list empty.
             if (const auto* members = ctx.graph_manifest.get_posting_list(id)) {
               subjects.assign(members->ids.begin(), members->ids.end());
             }
             auto loading = storage::load_page_quads(subjects, ctx.custody_client(), ctx);
             auto loaded = co_await std::move(loading);
             std::vector<blockstore::EncodedQuad> out;
             // A failed load gives an empty list and leaves trig as the caller passed it.
             if (!loaded) co_return out;
             for (auto& q : *loaded) {
               // Pages are loaded by subject, and a subject may also have quads in other graphs,
               // so those are left out here.
               if (q.graph == id) out.push_back(std::move(q));
             }
             if (trig != nullptr) *trig = rdf_turtle::write_trig(out, ctx.dictionary());
             co_return out;
           }())
        .value();
  }
  std::optional<std::string> main_head() {
    return rt_.block_on([&]() -> asio::awaitable<std::optional<std::string>> {
             auto locking = handle_->branch_manager().lock.lock();
             auto guard = co_await std::move(locking);
             const auto* entry = handle_->branch_manager().registry.lookup_branch_by_ref(
                 core::BranchRef(core::default_branch_name()));
             // Empty both when main has no entry and when its entry has no head yet. The head is
             // copied while the lock is held.
             co_return entry == nullptr ? std::nullopt : entry->head;
           }())
        .value();
  }
  std::vector<std::string> branch_names() {
    return rt_.block_on([&]() -> asio::awaitable<std::vector<std::string>> {
             auto locking = handle_->branch_manager().lock.lock();
             auto guard = co_await std::move(locking);
             std::vector<std::string> out;
             for (const auto& item : handle_->branch_manager().registry.branch_list()) {
               // Deleted branches can still be listed by the registry, so they are skipped by
               // state.
               if (item.entry->state != branch::BranchState::Deleted) out.push_back(item.entry->name);
             }
             // Sorted so that checks do not depend on the registry's order.
             std::sort(out.begin(), out.end());
             co_return out;
           }())
        .value();
  }
  // The invitation has to come first: it carries the role, and accepting names only the member.
  // Until this has run, kGspWriterDid is no member of the workspace.
  void add_writer() {
    auto owner = core::parse_did_key(kGspOwnerDid).value();
    auto writer = core::parse_did_key(kGspWriterDid).value();
    (void)rt_.block_on(workspaces::invite_member(*handle_, owner, writer, workspaces::MemberRole::Writer));
    (void)rt_.block_on(workspaces::accept_invitation(*handle_, writer));
  }

  runtime::Runtime& rt() { return rt_; }
  const SharedNodeState& state() const { return state_; }
  const std::string& id() const { return id_; }
  const WorkspaceHandlePtr& handle() const { return handle_; }
  const std::shared_ptr<HostGraphStoreExecutor>& executor() const { return executor_; }
  const std::shared_ptr<CountingLoader>& loader() const { return loader_; }

 private:
  // Declared first and so destroyed last, because the handles, the loader and the executor below
  // are made on it or run their work through it.
  runtime::Runtime rt_;
  GraphStoreSettings settings_;
  telemetry::MetricsRegistry metrics_;
  WorkspaceHandlePtr host_;
  std::shared_ptr<CountingLoader> loader_;
  SharedNodeState state_;
  std::shared_ptr<bouncer::Bouncer> bouncer_;
  WorkspaceHandlePtr handle_;
  std::string id_;
  std::shared_ptr<HostGraphStoreExecutor> executor_;
};

}  // namespace zinq::host::test
