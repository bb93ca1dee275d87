// Carrying a PendingBatch to disk: every snapshot becomes its branch file, replaced atomically
// (unique temporary file, fsync, rename, directory fsync), then the files of removed branches
// are deleted. Batches of one registry are written one after another in the order they were
// taken (see pending_batch.hpp), so the newest snapshot of a branch is the one that stays.
#pragma once

#include <asio/awaitable.hpp>

#include <zinq/branch/pending_batch.hpp>

namespace zinq::branch {

// Never fails: each failure is logged at warn under "zinq_branch::manager" ("failed to persist
// branch entry" / "failed to remove branch file", fields branch_id and error) and skipped. A
// batch without a directory is dropped. Call it after releasing the registry's lock.
asio::awaitable<void> branch_flush_pending(PendingBatch batch);

}  // namespace zinq::branch
