/*
 * Gives the statement tests a node to serve from and a client to ask with. A request is framed,
 * sent on a fresh stream and comes back as an Answer, whose accessors decode the frames by type.
 * On the server's side MemoryNode both resolves workspaces and executes statements: it records the
 * arguments it was called with, then looks up the context. Queries and updates of one id share
 * that context, so what one request inserts the next can read. The recorded lists are written
 * under the node's mutex, while the failure text and the gate are plain fields, to be set before
 * the request they are meant for is sent.
 */
#pragma once
// The statement services on a loopback endpoint with a node of the tests' own: workspaces held
// in memory, each one storage context behind its lock, queried by the real pipeline and
// updated by the real update code, plus a client that sends one request per stream and
// collects every frame of the answer.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net_test_support.hpp"
#include "zinq/blockstore/memory_custody_client.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/hamt/hamt.hpp"
#include "zinq/network/statement_handler.hpp"
#include "zinq/network/statement_results.hpp"
#include "zinq/protocol/message_type.hpp"
#include "zinq/protocol/records/statement.hpp"
#include "zinq/runtime/notify.hpp"
#include "zinq/statement_pipeline/update.hpp"
#include "zinq/storage/storage_context.hpp"
#include "zinq/task/registry.hpp"
#include "zinq/telemetry/metrics.hpp"

namespace zinq::network::testing {

// Each call makes its own custody client, so two contexts share no blocks. The tree and the
// dictionary start empty.
inline QueryContext empty_context() {
  auto client = std::make_shared<blockstore::MemoryCustodyClient>();
  blockstore::BlockStore store(client);
  auto locked = std::make_shared<LockedStorageContext>();
  locked->context = std::make_shared<storage::StorageContext>(
      storage::new_storage_context(store, hamt::Hamt(store), storage::Dictionary{}));
  return locked;
}

// Workspaces by id; "urn:zinq:workspace:forbidden" refuses everyone. Updates run the update
// code under the context's write lock, unless `fail_with` says how they fail or `gate` holds
// them until it is notified.
class MemoryNode final : public ContextResolver, public StatementExecutor {
 public:
  // Adding an id a second time puts a new empty context in place of the old one.
  QueryContext add(const std::string& id) {
    std::lock_guard lock(mu_);
    auto context = empty_context();
    workspaces_[id] = context;
    return context;
  }
  asio::awaitable<std::expected<ResolvedContext, ResolveError>> resolve(
      std::optional<std::string> workspace_id, StatementCaller caller,
      StatementAccess access) override {
    {
      // The guard ends with this block because find() locks the same mutex again, and std::mutex
      // is not recursive. Recording comes before the checks, so refused calls are listed too.
      std::lock_guard lock(mu_);
      callers.push_back(caller);
      accesses.push_back(access);
    }
    if (workspace_id == "urn:zinq:workspace:forbidden") {
      co_return std::unexpected(ResolveError{std::string(UNAUTHORIZED),
                                             caller.did + " has no Reader membership in " + *workspace_id});
    }
    // A missing id is looked up as the empty string, so it ends as not found unless a workspace
    // was added under that name.
    const std::string wanted = workspace_id.value_or("");
    auto context = find(wanted);
    if (!context) {
      co_return std::unexpected(
          ResolveError{std::string(WORKSPACE_ERROR), "workspace not found: " + workspace_id.value_or("")});
    }
    co_return ResolvedContext{context, metadata_allowed};
  }
  asio::awaitable<std::expected<void, core::SystemError>> execute_update(
      std::optional<std::string> workspace_id, std::optional<std::string> branch,
      const parse_sparql::model::SparqlStatement& statement, std::string commit_message,
      StatementCaller caller) override {
    {
      // The block must close before the waits below: a coroutine may resume on another thread, and
      // a std::mutex has to be unlocked by the thread that locked it.
      std::lock_guard lock(mu_);
      branches.push_back(branch);
      messages.push_back(commit_message);
      callers.push_back(caller);
    }
    // The wait comes before the write lock is asked for, so an update held at the gate does not
    // block queries of the workspace. The failure text is looked at after the wait, so a gated
    // update can still be made to fail.
    if (gate) co_await gate->notified();
    if (fail_with) co_return std::unexpected(core::SystemError(core::NetworkError::Protocol{*fail_with}));
    auto context = find(workspace_id.value_or(""));
    if (!context) co_return std::unexpected(core::SystemError(core::NetworkError::Protocol{"no workspace"}));
    // Held until the coroutine returns, so a reader sees the workspace either before the update or
    // after it, not halfway through.
    runtime::RwLockGuard guard = co_await context->lock.write();
    const runtime::CancellationToken token;
    const statement_pipeline::UpdateOptions options;  // named: the coroutine keeps a reference
    auto applying = statement_pipeline::execute_sparql_update(statement, *context->context, token, options);
    auto applied = co_await std::move(applying);
    if (!applied) co_return std::unexpected(core::SystemError(applied.error()));
    co_return std::expected<void, core::SystemError>();
  }
  // Branch statements change nothing here; `fail_with` alone decides whether they succeed, and the
  // gate does not hold them.
  asio::awaitable<std::expected<void, core::SystemError>> execute_branch_statement(
      std::optional<std::string> /*workspace_id*/, const parse_sparql::model::SparqlStatement& /*statement*/,
      StatementCaller caller) override {
    {
      std::lock_guard lock(mu_);
      callers.push_back(caller);
    }
    if (fail_with) co_return std::unexpected(core::SystemError(core::NetworkError::Protocol{*fail_with}));
    co_return std::expected<void, core::SystemError>();
  }

  QueryContext find(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = workspaces_.find(id);
    return it == workspaces_.end() ? nullptr : it->second;
  }

  std::mutex mu_;
  std::map<std::string, QueryContext> workspaces_;  // guarded by mu_
  std::vector<StatementCaller> callers;              // guarded by mu_
  std::vector<StatementAccess> accesses;             // guarded by mu_
  std::vector<std::optional<std::string>> branches;  // guarded by mu_
  std::vector<std::string> messages;                 // guarded by mu_
  bool metadata_allowed = false;
  // While set, updates and branch statements fail with this text inside a protocol error. A test
  // must reset it before it loads more data.
  std::optional<std::string> fail_with;
  std::shared_ptr<runtime::Notify> gate;
};

inline constexpr const char* kStatementWorkspace = "urn:zinq:workspace:0190e8a0-0000-7000-8000-000000000001";

// The frames of one answer, in order, up to the end of the stream.
struct Answer {
  std::vector<protocol::TypedFrame> frames;
  // Returns the first error frame. An answer without frames gives nullopt just as a success does,
  // so a test for a dropped request has to look at `frames`.
  [[nodiscard]] std::optional<protocol::StatementError> error() const {
    for (const auto& f : frames) {
      if (f.type == protocol::MessageType::StatementError) {
        return protocol::decode<protocol::StatementError>(f.payload).value();
      }
    }
    return std::nullopt;
  }
  [[nodiscard]] std::vector<protocol::StatementResultBatch> batches() const {
    std::vector<protocol::StatementResultBatch> out;
    for (const auto& f : frames) {
      if (f.type == protocol::MessageType::StatementResultBatch) {
        out.push_back(protocol::decode<protocol::StatementResultBatch>(f.payload).value());
      }
    }
    return out;
  }
  [[nodiscard]] std::vector<protocol::FormattedResultChunk> chunks() const {
    std::vector<protocol::FormattedResultChunk> out;
    for (const auto& f : frames) {
      if (f.type == protocol::MessageType::FormattedResultChunk) {
        out.push_back(protocol::decode<protocol::FormattedResultChunk>(f.payload).value());
      }
    }
    return out;
  }
  [[nodiscard]] std::string document() const {
    std::string out;
    for (const auto& c : chunks()) out.append(c.data.begin(), c.data.end());
    return out;
  }
  [[nodiscard]] std::size_t count(protocol::MessageType type) const {
    std::size_t n = 0;
    for (const auto& f : frames) n += f.type == type ? 1 : 0;
    return n;
  }
};

// Calls itself once per frame and stops at the first read that gives none, so the end of the
// stream and a failed read look alike to the caller.
inline asio::awaitable<void> read_all_frames(endpoint::RecvStream& recv, Answer& answer) {
  auto frame = co_await endpoint::read_frame(recv);
  if (!frame) co_return;
  answer.frames.push_back(std::move(*frame));
  co_await read_all_frames(recv, answer);
}

// Writes `bytes` (a whole first frame, then any streamed text), finishes, reads the answer.
inline asio::awaitable<Answer> exchange_bytes(endpoint::Connection& conn, std::vector<std::uint8_t> bytes) {
  auto s = co_await conn.open_bi();
  if (!s) throw std::runtime_error("open_bi failed");
  (void)co_await s->send.write_all(bytes);
  (void)co_await s->send.finish();
  // The results of the write and the finish are dropped, so a request refused before it was read
  // whole still has its answer collected.
  Answer answer;
  co_await read_all_frames(s->recv, answer);
  co_return answer;
}

inline std::vector<std::uint8_t> request_frame(const protocol::StatementRequest& request) {
  return protocol::encode_frame(protocol::MessageType::StatementRequest, request).value();
}

// Pass std::nullopt to name no workspace. The format stays unset, which asks for native row
// batches instead of a document.
inline protocol::StatementRequest sparql(std::string text, std::optional<std::string> workspace = kStatementWorkspace) {
  protocol::StatementRequest r;
  r.language = protocol::StatementLanguage::Sparql;
  r.query = std::move(text);
  r.workspace_id = std::move(workspace);
  return r;
}

// The counters add up over the whole process, other tests included, so callers compare a value
// from before with one from after.
inline std::uint64_t queries_total(std::string_view language, std::string_view status) {
  return telemetry::metrics()
      .counter("zinq_queries_total", "Statements that ran and were answered",
               {{"language", std::string(language)}, {"status", std::string(status)}})
      .value();
}

}  // namespace zinq::network::testing
