#include <algorithm>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>

#include <zinq/core/error/network_error.hpp>
#include <zinq/runtime/blocking.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/runtime/spawn.hpp>
#include <zinq/storage/commit_record.hpp>
#include <zinq/storage/context_commit.hpp>
#include <zinq/storage/dictionary_blocks.hpp>
#include <zinq/telemetry/log.hpp>

namespace zinq::storage {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Where a commit's time went, for its log event.
struct CommitTimes {
  std::uint64_t hamt_persist_ms = 0;
  std::uint64_t indexes_persist_ms = 0;
};

// Whole seconds since the epoch followed by "s"; a clock before 1970 gives "0s".
std::string unix_seconds_text() {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  return std::to_string(seconds < 0 ? 0 : seconds) + "s";
}

// The memory of the last commit record written, for the next one. A record names every block
// its commit stored, so one of a large update runs to megabytes whose fresh pages would be
// faulted in again by every such commit; records larger than the cap are not kept.
class RecordBuffers {
 public:
  static blockstore::Bytes take() {
    std::lock_guard lock(mutex_);
    return std::exchange(spare_, {});
  }
  static void give_back(blockstore::Bytes bytes) {
    if (bytes.capacity() > kMaxKept) return;
    std::lock_guard lock(mutex_);
    if (bytes.capacity() > spare_.capacity()) spare_ = std::move(bytes);
  }

 private:
  static constexpr std::size_t kMaxKept = std::size_t{64} << 20;
  static inline std::mutex mutex_;
  static inline blockstore::Bytes spare_;
};

void append(std::vector<blockstore::Cid>& to, const std::vector<blockstore::Cid>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// What differs between an ordinary commit and a merge commit.
struct CommitShape {
  // Also the parent the notice names.
  std::optional<blockstore::Cid> parent;
  std::optional<blockstore::Cid> merge_parent;
  std::uint64_t depth = 0;
  // A merge stores its dictionary whatever changed, and logs the index sizes before persisting.
  bool merge = false;
  std::optional<std::string> author_did;
};

// A commit after writes of at least this many blocks stores its page table on a thread of its
// own beside the indexes (persist_state), when the custody client may be called from any
// thread: a large write changes most of the table, whose storing otherwise waits for theirs.
constexpr std::size_t kBlocksForATableThread = 4096;

asio::awaitable<hamt::HamtResult<hamt::PersistResult>> persist_page_table(hamt::Hamt& table,
                                                                         bool own_thread) {
  if (!own_thread) co_return co_await table.persist();
  // The job is a named local: g++ 12 destroys a non-trivial temporary of a co_await
  // expression twice.
  auto job = [&table] { return runtime::Runtime::current_thread()->block_on(table.persist()); };
  auto done = co_await runtime::spawn_blocking(runtime::default_blocking_pool(), std::move(job));
  if (done && *done) co_return std::move(**done);
  const std::string why = !done ? done.error().to_string() : done->error().to_string();
  co_return std::unexpected(core::StorageError(
      core::StorageError::Write{"page table persist task failed: " + why}));
}

// What a commit stores after its page table: the dictionary (when changed) and the indexes.
struct DictionaryAndIndexes {
  std::vector<blockstore::Cid> dictionary_blocks;
  PersistStateOutput indexes;
};

asio::awaitable<std::expected<DictionaryAndIndexes, core::SystemError>> persist_dictionary_and_indexes(
    StorageContext& context, const CommitShape& shape) {
  DictionaryAndIndexes out;
  // An unchanged dictionary is already stored under its root: re-encoding a large one per
  // commit would cost more than the change it records.
  if (shape.merge || context.dictionary_changed() || !context.dictionary_root()) {
    auto written = co_await serialize_dictionary(context.shared_dictionary(), context.custody_client());
    if (!written) co_return std::unexpected(std::move(written.error()));
    out.dictionary_blocks = std::move(written->written);
    context.mark_dictionary_stored(written->cid);
  }
  if (shape.merge) {
    ZINQ_INFO("zinq_storage", "commit_merge: index sizes before persist",
              telemetry::field("pred_hamt", context.predicate_index.hamt().entry_count()),
              telemetry::field("obj_hamt", context.object_index.hamt().entry_count()),
              telemetry::field("manifest_hamt", context.graph_manifest.hamt().entry_count()),
              telemetry::field("po_hamt", context.po_index.hamt().entry_count()));
  }
  auto indexes = co_await persist_state(context);
  if (!indexes) co_return std::unexpected(std::move(indexes.error()));
  out.indexes = std::move(*indexes);
  co_return out;
}

// Everything a commit stores before its record, or the first failure.
asio::awaitable<std::expected<Commit, core::SystemError>> persist_parts(
    StorageContext& context, const CommitShape& shape, std::vector<blockstore::Cid>& blocks,
    CommitTimes& times) {
  Commit commit;
  const auto table_start = Clock::now();
  std::optional<runtime::JoinHandle<hamt::HamtResult<hamt::PersistResult>>> table_task;
  if (blocks.size() >= kBlocksForATableThread &&
      context.custody_client().client()->serves_any_thread()) {
    table_task = runtime::spawn(co_await asio::this_coro::executor,
                                persist_page_table(context.page_table, true));
  } else {
    auto table = co_await context.page_table.persist();
    if (!table) co_return std::unexpected(std::move(table.error()));
    commit.root.page_table = table->descriptor;
    append(blocks, table->stored);
    times.hamt_persist_ms = ms_since(table_start);
  }
  // The rest may fail while the table is still being stored beside it: the table is waited
  // for all the same, and its blocks are listed first, as when it is stored first.
  auto rest = co_await persist_dictionary_and_indexes(context, shape);
  if (table_task) {
    auto joined = co_await table_task->join();
    if (!joined) {
      co_return std::unexpected(core::StorageError(core::StorageError::Write{
          "page table persist task failed: " + joined.error().to_string()}));
    }
    if (!*joined) co_return std::unexpected(std::move(joined->error()));
    commit.root.page_table = (*joined)->descriptor;
    append(blocks, (*joined)->stored);
    times.hamt_persist_ms = ms_since(table_start);
  }
  if (!rest) co_return std::unexpected(std::move(rest.error()));
  append(blocks, rest->dictionary_blocks);
  commit.root.dictionary = context.dictionary_root();
  const PersistStateOutput& indexes = rest->indexes;
  commit.root.graph_manifest = indexes.graph_manifest;
  commit.root.predicate_index = indexes.predicate_index;
  commit.root.object_index = indexes.object_index;
  commit.root.po_index = indexes.po_index;
  append(blocks, indexes.blocks);
  times.indexes_persist_ms = indexes.elapsed_ms;
  co_return commit;
}

// The sequence both commits share: refusals, persist, record, head, caches, notice.
asio::awaitable<std::expected<blockstore::Cid, core::SystemError>> run_commit(
    StorageContext& context, const CommitShape& shape, std::string_view message,
    CommitTimes& times, StateRoot* root_out = nullptr) {
  if (context.poisoned()) {
    co_return std::unexpected(core::StorageError(core::StorageError::Write{
        std::string(kPoisonedContextText)}));
  }
  // Refused before anything changes while the replication service is behind.
  const std::size_t pending = context.commit_events.pending();
  if (pending >= kCommitNoticeHighWater) {
    co_return std::unexpected(core::NetworkError(core::NetworkError::ReplicationBackpressure{
        context.commit_events.pending(), kCommitNoticeHighWater}));
  }
  // The blocks listed before this commit stay the first `taken` of the list it grows; on a
  // failure the context gets them back from there rather than from a copy made up front.
  std::vector<blockstore::Cid> blocks = std::exchange(context.changed_blocks, {});
  const std::size_t taken = blocks.size();

  auto parts = co_await persist_parts(context, shape, blocks, times);
  std::expected<blockstore::Cid, core::SystemError> stored =
      parts ? std::expected<blockstore::Cid, core::SystemError>{}
            : std::unexpected(std::move(parts.error()));
  // The records written, each with the run of `blocks` it lists ([begin, end)).
  struct Record {
    blockstore::Cid cid;
    std::optional<blockstore::Cid> parent;
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  std::vector<Record> records;
  std::uint64_t depth = shape.depth;
  if (parts) {
    Commit commit = std::move(*parts);
    commit.timestamp = unix_seconds_text();
    commit.message = std::string(message);
    commit.author_did = shape.author_did;
    if (root_out != nullptr) *root_out = commit.root;
    // A record names every block of its commit, and must itself stay a block the custodian
    // takes: a list too long for one record is split over a chain of records of the same
    // state, each the parent of the next and naming the next run of blocks; the last one is
    // the head and carries the merge parent. A reader walking the parents finds every block.
    const auto fit = commit_blocks_per_record(commit);
    if (!fit) stored = std::unexpected(std::move(fit.error()));
    // A client writing behind its caller answers puts before they are durable: every block
    // the records name is made durable before the first record is stored, and the records
    // before the head moves.
    blockstore::BlockResult<void> flushed{};
    if (stored) flushed = co_await context.custody_client().flush();
    std::optional<blockstore::Cid> parent = shape.parent;
    std::size_t at = 0;
    while (stored && flushed) {
      const std::size_t n = std::min(*fit, blocks.size() - at);
      const bool last = at + n == blocks.size();
      commit.parent = parent;
      commit.merge_parent = last ? shape.merge_parent : std::nullopt;
      commit.depth = depth;
      commit.changed_blocks.clear();
      commit.changed_blocks.reserve(n);
      for (std::size_t i = at; i < at + n; ++i) commit.changed_blocks.emplace_back(std::nullopt, blocks[i]);
      auto bytes = write_commit_json(commit, RecordBuffers::take());
      if (!bytes) {
        stored = std::unexpected(std::move(bytes.error()));
        break;
      }
      auto put = co_await context.custody_client().put(*bytes);
      RecordBuffers::give_back(std::move(*bytes));
      if (!put) {
        flushed = std::unexpected(std::move(put.error()));
        break;
      }
      records.push_back({*put, parent, at, at + n});
      parent = *put;
      at += n;
      if (last) break;
      ++depth;
    }
    if (stored && flushed) flushed = co_await context.custody_client().flush();
    if (stored && !flushed) stored = std::unexpected(core::SystemError(std::move(flushed.error())));
    if (stored) stored = records.back().cid;
  }
  if (!stored) {
    // Blocks may be stored that no commit names: the context keeps the list it had and
    // refuses to commit again.
    blocks.resize(taken);
    context.changed_blocks = std::move(blocks);
    context.poison();
    co_return std::unexpected(std::move(stored.error()));
  }

  context.head = *stored;
  context.head_depth = depth;
  // The caches hold only what the blocks give again; a poisoned lock costs nothing here.
  (void)context.clear_caches();
  // One notice per record, in order: its blocks, then the record itself.
  for (const Record& record : records) {
    std::vector<blockstore::Cid> listed;
    if (records.size() == 1) {
      listed = std::move(blocks);
    } else {
      listed.assign(blocks.begin() + static_cast<std::ptrdiff_t>(record.begin),
                    blocks.begin() + static_cast<std::ptrdiff_t>(record.end));
    }
    listed.push_back(record.cid);
    context.commit_events.send(CommitNotice{std::move(listed), record.cid, record.parent});
  }
  co_return *stored;
}

}  // namespace

asio::awaitable<std::expected<blockstore::Cid, core::SystemError>> context_commit(
    StorageContext& context, std::string_view message) {
  StateRoot root;
  co_return co_await context_commit(context, message, root);
}

namespace {

asio::awaitable<std::expected<blockstore::Cid, core::SystemError>> commit_on_head(
    StorageContext& context, std::string_view message, StateRoot& root,
    std::optional<std::string> author_did) {
  const auto start = Clock::now();
  const CommitShape shape{.parent = context.head,
                          .merge_parent = std::nullopt,
                          .depth = context.head ? context.head_depth + 1 : 0,
                          .merge = false,
                          .author_did = std::move(author_did)};
  CommitTimes times;
  StateRoot written;
  auto committed = co_await run_commit(context, shape, message, times, &written);
  if (committed) root = written;
  if (committed) {
    ZINQ_INFO("zinq_storage", "context::commit",
              telemetry::field("total_commit_ms", ms_since(start)),
              telemetry::field("hamt_persist_ms", times.hamt_persist_ms),
              telemetry::field("indexes_persist_ms", times.indexes_persist_ms),
              telemetry::field("hamt_entries", context.page_table.entry_count()));
  }
  co_return committed;
}

}  // namespace

asio::awaitable<std::expected<blockstore::Cid, core::SystemError>> context_commit(
    StorageContext& context, std::string_view message, StateRoot& root) {
  co_return co_await commit_on_head(context, message, root, std::nullopt);
}

asio::awaitable<std::expected<blockstore::Cid, core::SystemError>> context_commit_authored(
    StorageContext& context, std::string_view message, std::string_view author_did) {
  StateRoot root;
  co_return co_await commit_on_head(context, message, root, std::string(author_did));
}

asio::awaitable<std::expected<blockstore::Cid, core::SystemError>> commit_merge(
    StorageContext& context, blockstore::Cid parent, blockstore::Cid merge_parent,
    std::string_view message) {
  const CommitShape shape{.parent = parent,
                          .merge_parent = merge_parent,
                          .depth = context.head_depth + 1,
                          .merge = true};
  CommitTimes times;
  co_return co_await run_commit(context, shape, message, times);
}

}  // namespace zinq::storage
