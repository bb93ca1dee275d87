/*
 * Runs the four operations of a transaction (begin, statement, commit, rollback) against a
 * workspace. Begin forks a write branch, loads a storage state for it and puts both in a record in
 * the workspace's transaction table; statements then work on that state under the record's id,
 * until commit lands it on the target branch or rollback removes the branch. The table's mutex
 * guards the map of records and each record's own lock serialises the work on its state. Idle
 * records have no timer of their own: they are swept when a begin or a look-up by id passes
 * through the table.
 */
#include <zinq/host/transaction_executor.hpp>

#include <array>
#include <utility>
#include <vector>

#include <zinq/blockstore/cid.hpp>
#include <zinq/core/hex_text.hpp>
#include <zinq/hamt/hamt.hpp>
#include <zinq/host/graph_store_executor.hpp>
#include <zinq/runtime/cancellation.hpp>
#include <zinq/runtime/lock_now.hpp>
#include <zinq/runtime/mutex.hpp>
#include <zinq/security/secret.hpp>
#include <zinq/statement_pipeline/transaction_statement.hpp>
#include <zinq/storage/context_commit.hpp>
#include <zinq/storage/storage_context.hpp>
#include <zinq/telemetry/log.hpp>
#include <zinq/workspaces/capabilities/membership.hpp>
#include <zinq/workspaces/transaction_table.hpp>

// g++ 12 pairs Asio's coroutine frame allocation with the wrong deallocation in some of the
// coroutines below and warns; Asio allocates and frees frames through its own matched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Every awaitable below is made in a statement of its own before it is awaited, and every value
// handed to a coroutine is named first: g++ 12 destroys such temporaries twice.

namespace zinq::host {

using protocol::TransactionResponse;
using telemetry::field;

namespace {

using Clock = std::chrono::steady_clock;
using Op = protocol::TransactionOperation;
using Record = workspaces::TransactionRecord;
using RecordPtr = std::shared_ptr<Record>;
using Records = std::vector<RecordPtr>;

constexpr std::string_view kNotFound = "NOT_FOUND";
constexpr std::string_view kBeginFailed = "BEGIN_FAILED";
constexpr std::string_view kCommitFailed = "COMMIT_FAILED";
// Sent alike for an unknown id, another caller's id and a transaction that closed in the meantime,
// so the answer does not tell them apart.
constexpr std::string_view kNoTransaction = "no active transaction";
constexpr std::string_view kWritePrefix = "txn";
constexpr std::string_view kCommitMessage = "SPARQL transaction commit via QUIC";

TransactionResponse failed(std::uint32_t version, std::string_view code, std::string message) {
  return network::transaction_error_response(version, std::string(code), std::move(message));
}

TransactionResponse answered(std::uint32_t version, protocol::TransactionPayload payload) {
  TransactionResponse out;
  out.version = version;
  out.result.value = protocol::ResultOf<protocol::TransactionPayload>::Ok{std::move(payload)};
  return out;
}

// 16 random bytes as 32 lower-case hexadecimal digits.
std::string new_transaction_id() {
  std::array<std::uint8_t, 16> bytes{};
  security::random_bytes(bytes);
  return core::lower_hex(bytes);
}

// Raw count in the clock's own period, the unit that last_used is kept in and that expired()
// compares.
std::int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

statement_pipeline::StatementLanguage pipeline_language(protocol::StatementLanguage language) {
  switch (language) {
    case protocol::StatementLanguage::Sparql: return statement_pipeline::StatementLanguage::Sparql;
    case protocol::StatementLanguage::Cypher: return statement_pipeline::StatementLanguage::Cypher;
    case protocol::StatementLanguage::Gql: return statement_pipeline::StatementLanguage::Gql;
  }
  // Reached only by a value outside the three enumerators, which is then treated as Sparql.
  return statement_pipeline::StatementLanguage::Sparql;
}

// The context of one request: the node's settings and the workspace's table.
struct Step {
  const TransactionSettings& settings;
  WorkspaceHandlePtr handle;

  workspaces::TransactionTable& table() const { return handle->transactions(); }
  [[nodiscard]] bool expired(const Record& record, Clock::time_point now) const {
    // A record with a statement running or waiting for its lock does not expire, however old its
    // last use. The comparison is strict: with a timeout of 60 s and a last use at 100 s, the
    // record is kept at 160 s and expires just after.
    return record.busy.load() == 0 &&
           now.time_since_epoch().count() - record.last_used.load() >
               std::chrono::duration_cast<Clock::duration>(settings.idle_timeout).count();
  }
  // With the table's mutex held: the records idle past the timeout, taken out of the table.
  Records take_expired(Clock::time_point now) const {
    // The records are only collected here. Dropping one waits for its lock and deletes a branch,
    // which the caller does after letting go of the table's mutex.
    Records out;
    auto& records = table().records;
    for (auto it = records.begin(); it != records.end();) {
      if (expired(*it->second, now)) {
        // The pointer is moved out before the erase destroys its entry; erase then gives the next
        // position, so the iterator is not advanced twice.
        out.push_back(std::move(it->second));
        it = records.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }
};

// Closes a record under its lock (after the operation working on it, if any) and removes its
// write branch, the branch files written.
asio::awaitable<void> drop_record(WorkspaceHandlePtr handle, RecordPtr record) {
  auto locking = runtime::lock_now(record->lock);
  auto guard = co_await std::move(locking);
  // Tells a statement that found the record earlier and is still waiting for its lock that the
  // transaction is over.
  record->closed = true;
  core::BranchName branch = record->write_branch;
  auto removing = handle->handle_delete_branch(std::move(branch));
  co_await std::move(removing);
}

// One after another (recursion rather than a loop: g++ 12 mishandles locals of a loop body
// spanning co_await).
asio::awaitable<void> drop_expired(WorkspaceHandlePtr handle, std::shared_ptr<Records> records, std::size_t at) {
  // Ends the recursion: with two records the calls run at 0 and 1, and the one at 2 returns at
  // once.
  if (at >= records->size()) co_return;
  // A reference into the shared vector, which each step hands on whole, so it stays valid while
  // this record is dropped.
  const RecordPtr& record = (*records)[at];
  ZINQ_WARN(TRANSACTION_EXECUTOR_TARGET, "idle transaction dropped", field("transaction_id", record->transaction_id),
            field("branch", record->write_branch.str()));
  auto dropping = drop_record(handle, record);
  co_await std::move(dropping);
  auto rest = drop_expired(std::move(handle), std::move(records), at + 1);
  co_await std::move(rest);
}

// Takes records that have already left the table, so no new request can find them while they are
// being closed. The vector goes behind a shared pointer so that each recursive step passes on the
// pointer and not the records.
asio::awaitable<void> drop_all(WorkspaceHandlePtr handle, Records records) {
  if (records.empty()) co_return;
  auto dropping = drop_expired(std::move(handle), std::make_shared<Records>(std::move(records)), 0);
  co_await std::move(dropping);
}

// The caller's record of `id`, marked busy; none when no open transaction of the caller has
// that id. With `take`, the record leaves the table. Expired records are dropped on the way.
asio::awaitable<RecordPtr> find_record(const Step& step, const std::string& id, const std::string& caller, bool take) {
  RecordPtr found;
  Records expired;
  {
    auto locking = runtime::lock_now(step.table().mutex);
    auto guard = co_await std::move(locking);
    const Clock::time_point now = step.settings.clock();
    // The sweep comes before the look-up, so a transaction idle past the timeout is gone even for
    // the owner who asks for it now.
    expired = step.take_expired(now);
    auto it = step.table().records.find(id);
    if (it != step.table().records.end() && it->second->owner_did == caller) {
      found = it->second;
      // Taking the record out under the mutex means that of two commits or rollbacks racing on one
      // id, only one gets it. Its busy count need not rise, since sweeps look only at what is in
      // the table.
      if (take) {
        step.table().records.erase(it);
      } else {
        // Raised while the table's mutex is still held: otherwise a sweep could take the record
        // before the statement gets its lock. The statement lowers it again when it is done.
        ++found->busy;
      }
    }
  }
  // Runs after the mutex is released, so other requests can use the table while branches are being
  // deleted.
  auto dropping = drop_all(step.handle, std::move(expired));
  co_await std::move(dropping);
  co_return found;
}

asio::awaitable<std::optional<WorkspaceHandlePtr>> resolve(const SharedNodeState& state, const core::WorkspaceId& id) {
  core::WorkspaceId wanted = id;
  auto opening = state->registry_get_or_open(std::move(wanted));
  auto opened = co_await std::move(opening);
  // The reason for the failed opening is not passed on; the request is answered as workspace not
  // found.
  if (!opened) co_return std::nullopt;
  co_return std::move(*opened);
}

std::string workspace_missing(const core::WorkspaceId& id) { return "workspace " + id.urn() + " not found"; }

asio::awaitable<std::expected<storage::StorageContext, std::string>> working_state(
    const workspaces::WorkspaceHandle& handle, const std::optional<blockstore::Cid>& fork_point) {
  // Without a fork point there is no commit to load, so the transaction starts from an empty index
  // and dictionary over the workspace's store.
  if (!fork_point) {
    const blockstore::BlockStore& store = handle.store();
    co_return storage::new_storage_context(store, hamt::Hamt(store), storage::Dictionary{});
  }
  // The fork point is most often main's head, whose state the handle holds loaded: a fork of
  // it shares its dictionary and index nodes, where a load would read and decode them all again.
  {
    auto reading = handle.handle_read_context();
    auto live = co_await std::move(reading);
    // Works only when the live head equals the fork point; any other commit has to be loaded
    // below. The block ends the use of the live state before that load starts.
    if (live->head == fork_point) co_return storage::fork_storage_context(*live);
  }
  const blockstore::Cid commit = *fork_point;
  auto hydrating = handle.hydrate_state(commit);
  auto hydrated = co_await std::move(hydrating);
  if (!hydrated) co_return std::unexpected(hydrated.error().to_string());
  co_return std::move(*hydrated);
}

asio::awaitable<TransactionResponse> begin(const Step& step, std::uint32_t version, Op::Begin op, std::string caller) {
  std::string who = caller;
  // The role is checked once, when the transaction opens. The later operations go by the owner
  // recorded with the transaction.
  auto checking = workspaces::require_member_role(*step.handle, std::move(who), workspaces::MemberRole::Writer);
  auto checked = co_await std::move(checking);
  if (!checked) co_return failed(version, "UNAUTHORIZED", std::move(checked.error()));

  auto targeting = resolve_target_branch(*step.handle, op.target_branch);
  auto target = co_await std::move(targeting);
  if (!target) {
    const std::string& text = target.error();
    // The code is chosen from the wording of the error: "target branch dev not found" gives
    // NOT_FOUND, any other text BEGIN_FAILED. A change to the wording in resolve_target_branch
    // must be followed here.
    const bool missing = text.starts_with("target branch ") && text.ends_with(" not found");
    co_return failed(version, missing ? kNotFound : kBeginFailed, text);
  }

  // The limit is looked at before the branch is made and again when the record goes in.
  auto counting = [&step, &caller]() {
    // Walks the whole table, so it must run with the table's mutex held, as both uses below do.
    std::size_t open = 0;
    for (const auto& [id, record] : step.table().records) {
      if (record->owner_did == caller) ++open;
    }
    return open;
  };
  Records expired;
  bool over = false;
  {
    auto locking = runtime::lock_now(step.table().mutex);
    auto guard = co_await std::move(locking);
    // Expired records go first, so a caller's forgotten transactions do not count against the
    // limit.
    expired = step.take_expired(step.settings.clock());
    // With a limit of 3, a caller who has 3 open is refused and one who has 2 goes on.
    over = counting() >= step.settings.max_open_per_caller;
  }
  auto dropping = drop_all(step.handle, std::move(expired));
  co_await std::move(dropping);
  if (over) co_return failed(version, kBeginFailed, "too many open transactions");

  core::BranchName target_name = *target;
  auto beginning = step.handle->begin_branch_write(kWritePrefix, std::move(target_name));
  auto begun = co_await std::move(beginning);
  if (!begun) co_return failed(version, kBeginFailed, begun.error().to_string());
  // From here the branch is this transaction's: removed explicitly when it does not open.
  begun->guard.dismiss();

  auto loading = working_state(*step.handle, begun->fork_point);
  auto loaded = co_await std::move(loading);
  if (!loaded) {
    // The guard no longer covers the branch, so each failing exit after the dismissal has to
    // delete it by hand, here and when the limit is hit below.
    core::BranchName branch = begun->name;
    auto removing = step.handle->handle_delete_branch(std::move(branch));
    co_await std::move(removing);
    co_return failed(version, kBeginFailed, std::move(loaded.error()));
  }

  const std::string id = new_transaction_id();
  auto record = std::make_shared<Record>(id, caller, *target, begun->name, begun->fork_point, std::move(*loaded));
  // Stamped before the record enters the table, so the first sweep that sees it measures from now.
  record->last_used = ticks(step.settings.clock());
  bool inserted = false;
  {
    auto locking = runtime::lock_now(step.table().mutex);
    auto guard = co_await std::move(locking);
    // Other begins of the same caller may have passed the first check while this one made its
    // branch and loaded its state. With a limit of 3 and 2 open, two such begins both get this
    // far; the first inserts the third record, the second counts 3 and is refused.
    if (counting() < step.settings.max_open_per_caller) {
      step.table().records.insert_or_assign(id, record);
      inserted = true;
    }
  }
  if (!inserted) {
    core::BranchName branch = begun->name;
    auto removing = step.handle->handle_delete_branch(std::move(branch));
    co_await std::move(removing);
    co_return failed(version, kBeginFailed, "too many open transactions");
  }
  ZINQ_INFO(TRANSACTION_EXECUTOR_TARGET, "transaction started via QUIC", field("transaction_id", id),
            field("branch", begun->name.str()));
  co_return answered(version, {protocol::TransactionPayload::Started{id}});
}

asio::awaitable<TransactionResponse> statement(const Step& step, std::uint32_t version, Op::Statement op,
                                               std::string caller) {
  auto finding = find_record(step, op.transaction_id, caller, false);
  RecordPtr record = co_await std::move(finding);
  if (!record) co_return failed(version, kNotFound, std::string(kNoTransaction));
  // Only a starting value: it is replaced when the statement runs, and a closed record is answered
  // before it is looked at.
  statement_pipeline::StatementOutcome outcome = statement_pipeline::StatementFailed{std::string(kNoTransaction)};
  bool closed = false;
  {
    auto locking = runtime::lock_now(record->lock);
    auto guard = co_await std::move(locking);
    // A commit or rollback takes the record out whatever its busy count, so it may have closed the
    // record while this statement waited for the lock.
    closed = record->closed;
    if (!closed) {
      const runtime::CancellationToken cancellation;
      // Works on the record's own state under its lock, so the statements of one transaction run
      // one at a time and the next one starts from the state this one leaves.
      auto running = statement_pipeline::execute_transaction_statement(
          op.statement, pipeline_language(op.language), record->state, cancellation);
      outcome = co_await std::move(running);
    }
    // The time is stored before the count is lowered: a sweep that ran between the two in the
    // other order would see an idle record with its old time and could drop it.
    record->last_used = ticks(step.settings.clock());
    --record->busy;
  }
  if (closed) co_return failed(version, kNotFound, std::string(kNoTransaction));
  if (std::holds_alternative<statement_pipeline::StatementUpdated>(outcome)) {
    co_return answered(version, {protocol::TransactionPayload::StatementOk{}});
  }
  if (auto* table = std::get_if<statement_pipeline::StatementTable>(&outcome)) {
    protocol::StatementResultBatch batch;
    batch.variables = std::move(table->table.columns);
    batch.rows = std::move(table->table.rows);
    co_return answered(version, {protocol::TransactionPayload::StatementResult{std::move(batch)}});
  }
  // The record is still in the table, so a failed statement does not end the transaction; the
  // caller can send another, commit or roll back.
  co_return failed(version, "EXECUTION_ERROR", std::get<statement_pipeline::StatementFailed>(outcome).message);
}

// Text for the log line of a commit only. An identifier the outcome lacks is printed as empty.
std::string outcome_text(const workspaces::WriteOutcome& outcome) {
  if (outcome.kind == workspaces::WriteOutcome::Kind::Bootstrapped) {
    return "Bootstrapped { commit_cid: " + (outcome.landed ? blockstore::cid_hex(*outcome.landed) : std::string()) +
           " }";
  }
  return "Accepted { branch_id: " + (outcome.branch_id ? outcome.branch_id->urn() : std::string()) + " }";
}

asio::awaitable<TransactionResponse> commit(const Step& step, std::uint32_t version, Op::Commit op, std::string caller) {
  // Taken out of the table at once, so a second commit of the same id is answered NOT_FOUND, also
  // when this one fails.
  auto finding = find_record(step, op.transaction_id, caller, true);
  RecordPtr record = co_await std::move(finding);
  if (!record) co_return failed(version, kNotFound, std::string(kNoTransaction));
  // Closed from here whatever happens; a failure removes the write branch.
  std::optional<std::string> failure;
  std::optional<blockstore::Cid> landed_commit;
  std::optional<workspaces::WriteOutcome> outcome;
  {
    auto locking = runtime::lock_now(record->lock);
    auto guard = co_await std::move(locking);
    // Set before the state is committed and moved away below, so a statement that gets the lock
    // afterwards does not run on it.
    record->closed = true;
    // Makes a commit of the transaction's state; the target branch comes into play only with
    // finalize_write below.
    auto committing = storage::context_commit(record->state, kCommitMessage);
    auto committed = co_await std::move(committing);
    if (!committed) {
      failure = committed.error().to_string();
    } else {
      landed_commit = *committed;
      // Copied, not moved: the record's branch name is needed again for the clean-up and the log.
      core::BranchName branch = record->write_branch;
      core::BranchName target = record->target;
      // The head the transaction was forked from, kept since begin and handed over along with the
      // new commit.
      std::optional<blockstore::Cid> base = record->base_head;
      // The record is closed: its committed state goes with the commit, so that a target
      // that has not moved takes it as its live state instead of loading it again.
      auto state = std::make_shared<const storage::StorageContext>(std::move(record->state));
      auto finalizing = step.handle->finalize_write(*committed, std::move(branch),
                                                    std::move(target), base, true,
                                                    std::move(state));
      auto finalized = co_await std::move(finalizing);
      if (!finalized) {
        failure = finalized.error().to_string();
      } else {
        outcome = *finalized;
      }
    }
  }
  // The two ways to fail, making the commit and finalising it, meet here with the record's lock
  // released. The transaction is over for the caller, who has to begin a new one.
  if (failure) {
    core::BranchName branch = record->write_branch;
    auto removing = step.handle->handle_delete_branch(std::move(branch));
    co_await std::move(removing);
    ZINQ_WARN(TRANSACTION_EXECUTOR_TARGET, "transaction commit failed", field("transaction_id", record->transaction_id),
              field("error", *failure));
    co_return failed(version, kCommitFailed, std::move(*failure));
  }
  // Set whenever there is no failure. The answer names the commit made from the transaction's
  // state, whatever kind of outcome finalising reported.
  const std::string commit_hex = blockstore::cid_hex(*landed_commit);
  ZINQ_INFO(TRANSACTION_EXECUTOR_TARGET, "transaction committed via QUIC", field("transaction_id", record->transaction_id),
            field("branch", record->write_branch.str()), field("commit", commit_hex),
            field("outcome", outcome_text(*outcome)));
  co_return answered(version, {protocol::TransactionPayload::Committed{commit_hex}});
}

asio::awaitable<TransactionResponse> rollback(const Step& step, std::uint32_t version, Op::Rollback op,
                                              std::string caller) {
  auto finding = find_record(step, op.transaction_id, caller, true);
  RecordPtr record = co_await std::move(finding);
  if (!record) co_return failed(version, kNotFound, std::string(kNoTransaction));
  // Waits for the record's lock, so a statement already running finishes first and its changes go
  // with the branch.
  auto dropping = drop_record(step.handle, record);
  co_await std::move(dropping);
  ZINQ_INFO(TRANSACTION_EXECUTOR_TARGET, "transaction rolled back via QUIC", field("transaction_id", record->transaction_id));
  co_return answered(version, {protocol::TransactionPayload::RolledBack{}});
}

// Compiles only while each operation kind has a workspace_id. The reference points into the
// operation, so the caller copies it before moving the operation's parts out.
const core::WorkspaceId& workspace_of(const Op& operation) {
  return std::visit([](const auto& op) -> const core::WorkspaceId& { return op.workspace_id; }, operation.value);
}

}  // namespace

HostTransactionExecutor::HostTransactionExecutor(SharedNodeState state, TransactionSettings settings)
    : state_(std::move(state)), settings_(std::move(settings)) {}

asio::awaitable<TransactionResponse> HostTransactionExecutor::execute_transaction_request(
    protocol::TransactionRequest request, std::optional<std::string> caller_did) {
  // Keeps the executor alive across the awaits below, as the step refers to its settings_ member.
  auto self = shared_from_this();
  const std::uint32_t version = request.version;
  if (!caller_did) co_return failed(version, "UNAUTHORIZED", "invalid or expired session token");
  const core::WorkspaceId workspace = workspace_of(request.operation);
  auto resolving = resolve(state_, workspace);
  std::optional<WorkspaceHandlePtr> handle = co_await std::move(resolving);
  if (!handle) co_return failed(version, kNotFound, workspace_missing(workspace));
  // Lives in this coroutine's frame, which outlasts the operation awaited below; that is why the
  // operations can take it by reference.
  const Step step{settings_, std::move(*handle)};
  std::string caller = std::move(*caller_did);
  if (auto* op = std::get_if<Op::Begin>(&request.operation.value)) {
    Op::Begin args = std::move(*op);
    auto running = begin(step, version, std::move(args), std::move(caller));
    co_return co_await std::move(running);
  }
  if (auto* op = std::get_if<Op::Statement>(&request.operation.value)) {
    Op::Statement args = std::move(*op);
    auto running = statement(step, version, std::move(args), std::move(caller));
    co_return co_await std::move(running);
  }
  if (auto* op = std::get_if<Op::Commit>(&request.operation.value)) {
    Op::Commit args = std::move(*op);
    auto running = commit(step, version, std::move(args), std::move(caller));
    co_return co_await std::move(running);
  }
  // The kind left after the three tests. A further kind added to the variant would make std::get
  // throw here until it gets a test of its own.
  Op::Rollback args = std::get<Op::Rollback>(std::move(request.operation.value));
  auto running = rollback(step, version, std::move(args), std::move(caller));
  co_return co_await std::move(running);
}

}  // namespace zinq::host
