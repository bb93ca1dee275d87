#include <chrono>
#include <string>
#include <utility>

#include <zinq/core/error/network_error.hpp>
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

void append(std::vector<blockstore::Cid>& to, const std::vector<blockstore::Cid>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// Everything a commit stores before its record, or the first failure.
asio::awaitable<std::expected<Commit, core::SystemError>> persist_parts(
    StorageContext& context, std::vector<blockstore::Cid>& blocks, CommitTimes& times) {
  Commit commit;
  const auto table_start = Clock::now();
  auto table = co_await context.page_table.persist();
  if (!table) co_return std::unexpected(std::move(table.error()));
  commit.root.page_table = table->descriptor;
  append(blocks, table->stored);
  times.hamt_persist_ms = ms_since(table_start);

  // An unchanged dictionary is already stored under its root: re-encoding a large one per
  // commit would cost more than the change it records.
  if (context.dictionary_changed() || !context.dictionary_root()) {
    auto written = co_await serialize_dictionary(context.dictionary(), context.custody_client());
    if (!written) co_return std::unexpected(std::move(written.error()));
    append(blocks, written->written);
    context.mark_dictionary_stored(written->cid);
  }
  commit.root.dictionary = context.dictionary_root();

  auto indexes = co_await persist_state(context);
  if (!indexes) co_return std::unexpected(std::move(indexes.error()));
  commit.root.graph_manifest = indexes->graph_manifest;
  commit.root.predicate_index = indexes->predicate_index;
  commit.root.object_index = indexes->object_index;
  commit.root.po_index = indexes->po_index;
  append(blocks, indexes->blocks);
  times.indexes_persist_ms = indexes->elapsed_ms;
  co_return commit;
}

}  // namespace

asio::awaitable<std::expected<blockstore::Cid, core::SystemError>> context_commit(
    StorageContext& context, std::string_view message) {
  const auto start = Clock::now();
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
  const std::optional<blockstore::Cid> parent = context.head;
  const std::vector<blockstore::Cid> taken = std::exchange(context.changed_blocks, {});
  std::vector<blockstore::Cid> blocks = taken;

  CommitTimes times;
  auto parts = co_await persist_parts(context, blocks, times);
  std::expected<blockstore::Cid, core::SystemError> stored =
      parts ? std::expected<blockstore::Cid, core::SystemError>{}
            : std::unexpected(std::move(parts.error()));
  Commit commit;
  if (parts) {
    commit = std::move(*parts);
    commit.parent = parent;
    commit.timestamp = unix_seconds_text();
    commit.message = std::string(message);
    commit.depth = parent ? context.head_depth + 1 : 0;
    commit.changed_blocks.reserve(blocks.size());
    for (const auto& cid : blocks) commit.changed_blocks.emplace_back(std::nullopt, cid);
    auto bytes = write_commit_json(commit);
    if (!bytes) {
      stored = std::unexpected(std::move(bytes.error()));
    } else {
      auto put = co_await context.custody_client().put(*bytes);
      if (put) {
        stored = *put;
      } else {
        stored = std::unexpected(core::SystemError(std::move(put.error())));
      }
    }
  }
  if (!stored) {
    // Blocks may be stored that no commit names: the context keeps the list it had and
    // refuses to commit again.
    context.changed_blocks = taken;
    context.poison();
    co_return std::unexpected(std::move(stored.error()));
  }

  context.head = *stored;
  context.head_depth = commit.depth;
  blocks.push_back(*stored);
  // The caches hold only what the blocks give again; a poisoned lock costs nothing here.
  (void)context.clear_caches();
  ZINQ_INFO("zinq_storage", "context::commit", telemetry::field("total_commit_ms", ms_since(start)),
            telemetry::field("hamt_persist_ms", times.hamt_persist_ms),
            telemetry::field("indexes_persist_ms", times.indexes_persist_ms),
            telemetry::field("hamt_entries", context.page_table.entry_count()));
  context.commit_events.send(CommitNotice{std::move(blocks), *stored, parent});
  co_return *stored;
}

}  // namespace zinq::storage
