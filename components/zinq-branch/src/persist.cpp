/*
 * Writes a batch of branch changes to the branches directory: changed entries first, then file
 * removals, then one directory sync if a file was removed. The batch's ticket makes flushes wait
 * for the batches numbered before them. A failure is logged as a warning and the loop goes on with
 * the next entry, so the awaiting caller gets no error back.
 */
#include <zinq/branch/persist.hpp>

#include <zinq/branch/branch_file.hpp>
#include <zinq/core/error/storage_error.hpp>
#include <zinq/fs/async_file_ops.hpp>
#include <zinq/telemetry/log.hpp>

#include "flush_hook.hpp"

namespace zinq::branch {
namespace {

constexpr const char* kTarget = "zinq_branch::manager";

// Ids reach the registry validated (a UUID after the prefix), but a batch is a plain value: a
// stem that could leave the directory is refused rather than written.
bool safe_stem(std::string_view id) {
  // The id "urn:zinq:branch:../x" has the stem "../x", whose slash would lead out of the
  // directory; a NUL would cut the path short when it is handed to the system as a C string.
  const std::string stem = branch_file_stem(id);
  return stem.find('/') == std::string::npos && stem.find('\0') == std::string::npos;
}

std::filesystem::path file_path(const std::filesystem::path& dir, std::string_view id) {
  return dir / branch_file_name(id);
}

}  // namespace

asio::awaitable<void> branch_flush_pending(PendingBatch batch) {
  if (!batch.branches_dir) co_return;
  // Waiting before the first write keeps an older snapshot of an entry from replacing a newer one
  // written by a later batch.
  co_await batch.ticket.turn();
  if (auto hook = detail::flush_hook.load(std::memory_order_relaxed)) {
    co_await hook("flush started", batch);
  }
  const std::filesystem::path& dir = *batch.branches_dir;
  for (const BranchEntry& entry : batch.entries) {
    auto bytes = serialize_branch_entry(entry);
    // One slot takes a serialization, name or write failure, so all three end in the same warning
    // below.
    std::optional<core::SystemError> failure;
    if (!bytes) {
      failure = bytes.error();
    } else if (!safe_stem(entry.id)) {
      failure = core::StorageError::Write{"failed to save branch file: invalid branch id " +
                                          entry.id};
    } else {
      const std::filesystem::path path = file_path(dir, entry.id);
      auto written = co_await fs::fs_write_atomic(path, *bytes);
      if (!written) {
        failure = core::StorageError::Write{"failed to save branch file: " +
                                            written.error().to_string()};
      }
    }
    if (failure) {
      const std::string text = failure->to_string();
      ZINQ_WARN(kTarget, "failed to persist branch entry", field("branch_id", entry.id),
                field("error", text));
    }
  }
  auto removal_failed = [](const std::string& id, const fs::FsError& error) {
    const std::string text = core::SystemError(core::StorageError::Write{
                                                   "failed to remove branch file: " +
                                                   error.to_string()})
                                 .to_string();
    ZINQ_WARN(kTarget, "failed to remove branch file", field("branch_id", id),
              field("error", text));
  };
  // The pointers stay valid because batch lives in this coroutine's frame and its removals are not
  // changed here.
  std::vector<const BranchEntry*> removed_files;
  for (const BranchEntry& removed : batch.removals) {
    if (!safe_stem(removed.id)) continue;  // no file of ours can carry that name
    const std::filesystem::path path = file_path(dir, removed.id);
    auto gone = co_await fs::fs_remove_file(path);
    if (!gone) {
      removal_failed(removed.id, gone.error());
    } else {
      removed_files.push_back(&removed);
    }
  }
  // A removal is durable only with its directory: else a power cut can bring a removed
  // branch back.
  if (!removed_files.empty()) {
    if (auto synced = co_await fs::fs_sync_dir(dir); !synced) {
      // One failed sync leaves all these removals in doubt, so it is reported once per removed
      // file.
      for (const BranchEntry* removed : removed_files) removal_failed(removed->id, synced.error());
    }
  }
  if (auto hook = detail::flush_hook.load(std::memory_order_relaxed)) {
    co_await hook("flush finished", batch);
  }
  // The turn is passed on after the sync and the finish hook, so the next batch cannot touch the
  // files while this one is still at work.
  batch.ticket.release();
}

}  // namespace zinq::branch
